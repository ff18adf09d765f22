// The firmware's own parser runs on the compact form of the document inside the firmware heap,
// with the download buffer and the start-up's two small buffers taken first, exactly as at
// start-up; the document's values, read with cJSON, are then compared with the model.
#include "check_document.h"

#include <cjson/cJSON.h>

#include <cstdint>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <map>
#include <set>
#include <sstream>

#include "device_message.h"
#include "chip_parse.h"
#include "ec800m.h"
#include "heap.h"

namespace gwcheck {
namespace {

// The firmware's download buffer and the largest document it takes with the modem's framing.
constexpr size_t kDownloadBuffer = BufferSize;
constexpr size_t kDocumentMax = HTTP_DOCUMENT_MAX;
// Used only for the closing estimate of whether one telemetry report can outgrow a single message;
// nothing here allocates this much.
constexpr size_t kTelemetryBuffer = 25600;
constexpr size_t kLongestEntry = 113;

// The search for the terminator is bounded by N, so a field filled to its last byte yields all N
// characters instead of reading past the array.
template <size_t N>
std::string text(const uint8_t (&field)[N]) {
    const void* nul = std::memchr(field, 0, N);
    size_t n = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - field) : N;
    return std::string(reinterpret_cast<const char*>(field), n);
}

// Two upper-case digits per byte, high half first and in storage order: 0x1A, 0x05 gives "1A05".
// The meter address check depends on the upper case and on leading zeros being kept.
std::string hex(const uint8_t* b, size_t n) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

const char* protocol_name(int code) {
    switch (code) {
        case DLT645_07:
            return "DL/T 645-2007";
        case DLT645_97:
            return "DL/T 645-1997";
        case MODBUS:
            return "Modbus RTU";
        default:
            return "unknown";
    }
}

// Pads on the right and never cuts. Text of w characters or more comes back unchanged, so a long
// name pushes the later columns of its table row to the right rather than losing characters.
std::string pad(std::string s, size_t w) {
    if (s.size() < w) {
        s.append(w - s.size(), ' ');
    }
    return s;
}

// Collects findings into a report owned by the caller. Only a reference is held, so the report has
// to outlive the checker.
class Checker {
  public:
    explicit Checker(Report& r) : r_(r) {}

    void problem(const std::string& where, const std::string& what) {
        r_.problems.push_back(where + ": " + what);
    }
    void note(const std::string& s) { r_.notes.push_back(s); }

    // A text member against the field it went into. `printed` is the member's value as the
    // compact document writes it (escapes and all): the parser copies that, up to the first
    // double quote, and interprets no escape.
    template <size_t N>
    void text_member(const std::string& where, cJSON* obj, const char* key,
                     const uint8_t (&field)[N], bool command_line) {
        cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, key);
        if (v == nullptr) {
            // The parser's search runs on past the object: what it found is a later member.
            problem(where, std::string("\"") + key + "\" is missing; " +
                               (field[0] == 0 ? std::string("left empty")
                                              : "the parser took \"" + text(field) +
                                                    "\" from a later object's member"));
            return;
        }
        if (!cJSON_IsString(v)) {
            problem(where, std::string("\"") + key + "\" is not a text; left empty");
            return;
        }
        std::string want = v->valuestring;
        std::string got = text(field);
        std::string printed = printed_text(v);
        const std::string head = std::string("\"") + key + "\" \"" + want + "\"";
        // Tested before the equality below, because a brace is worth reporting even when this
        // field itself was read correctly: the members after it are the ones at risk.
        if (want.find('}') != std::string::npos) {
            problem(where, head + " holds a closing brace, where the parser ends the object");
        }
        // A plain match needs no look at the escapes. Empty on both sides also lands here and is
        // still reported, since an empty text is of no use in these members.
        if (want == got) {
            if (want.empty()) {
                problem(where, std::string("\"") + key + "\" is empty");
            }
            return;
        }
        const size_t quote = printed.find("\\\"");
        const std::string kept =
            quote == std::string::npos ? printed : printed.substr(0, quote + 1);
        bool ctl = false;
        for (unsigned char c : kept) {
            ctl = ctl || c < 0x20 || c == 0x7F;
        }
        // One byte of the field is reserved for the terminator, so a 32-byte field takes 31
        // characters. The length is that of the written form: an escaped backslash counts as two,
        // and a value that looks short enough can still be rejected.
        if (kept.size() > N - 1) {
            problem(where, head + " rejected, field left empty: " + std::to_string(kept.size()) +
                               " characters as written, at most " + std::to_string(N - 1) + " fit");
        } else if (kept.empty()) {
            problem(where, head + " rejected, field left empty: it begins with a double quote");
        } else if (got.empty() && command_line) {
            problem(where, head +
                               " rejected, field left empty: holds a control character, which "
                               "would change a modem command line");
        } else if (got != kept) {
            // The length fits but the field holds something other than the predicted text, so what
            // was read is quoted as it stands. From here on, the later branches can rely on the
            // field being exactly the written form.
            problem(where, head + ": the parser read \"" + got + "\"");
        } else if (quote != std::string::npos) {
            problem(where, head + " cut at its double quote: the gateway holds \"" + got + "\"");
        } else if (command_line) {
            // With no double quote and a field equal to the written form, only escapes can explain
            // the difference: the value a\b is held as a\\b. In a command line that changes what
            // is sent, so it is a problem; for other members the same case is only a note.
            problem(where, head + " is kept with its escape sequences as written, \"" + got +
                               "\", and goes so into the modem command line");
        } else {
            note(where + ": " + head + " is kept with its escape sequences as written, \"" + got +
                 "\": the telemetry shows the text as the document means it, but a command "
                 "names it only as written");
        }
    }

    // The value of a text member as the compact document writes it, without its quotes.
    static std::string printed_text(cJSON* v) {
        // The printed text is allocated by cJSON and must be copied before it is released. If
        // printing fails, a pair of quotes stands in, which strips down to an empty text below.
        char* p = cJSON_PrintUnformatted(v);
        std::string s = p != nullptr ? p : "\"\"";
        cJSON_free(p);
        return s.size() >= 2 ? s.substr(1, s.size() - 2) : std::string();
    }

    // An integer member against the field it went into (`bits` wide, unsigned).
    void int_member(const std::string& where, cJSON* obj, const char* key, uint32_t got,
                    unsigned bits) {
        // The lookup is by exact case, so a member spelled with different capitals counts as
        // missing.
        cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, key);
        if (v == nullptr) {
            problem(where, std::string("\"") + key + "\" is missing; " +
                               (got == 0 ? std::string("reads as 0")
                                         : "the parser took " + std::to_string(got) +
                                               " from a later object's member"));
            return;
        }
        if (!cJSON_IsNumber(v)) {
            problem(where, std::string("\"") + key + "\" is not a number; reads as 0");
            return;
        }
        // The double is used rather than cJSON's own int, which is clamped to the int range. An
        // unsigned 32-bit value such as 4294967295 would otherwise be misjudged, while a double
        // holds it exactly.
        double d = v->valuedouble;
        int64_t i = static_cast<int64_t>(d);
        // Converting to an integer and back exposes a fraction: 2.5 becomes 2, and 2.0 differs
        // from 2.5. The range test below then works on whole numbers only.
        if (static_cast<double>(i) != d) {
            problem(where, std::string("\"") + key + "\" is not an integer; the parser read " +
                               std::to_string(got));
            return;
        }
        // The largest value the field can hold: 255 for 8 bits, 65535 for 16. Negative values are
        // caught before the unsigned comparison, where they would turn into huge numbers. A port
        // of 70000 is therefore reported together with the number the parser stored.
        uint64_t mask = bits >= 32 ? 0xFFFFFFFFull : ((1ull << bits) - 1);
        if (i < 0 || static_cast<uint64_t>(i) > mask) {
            problem(where, std::string("\"") + key + "\" " + std::to_string(i) + " does not fit " +
                               std::to_string(bits) + " bits; cut to " + std::to_string(got));
        }
    }

  private:
    Report& r_;
};

// What the port makes of a bit rate: the chip's divider counts sixteenths of the 54 MHz bus
// clock per bit, rounded, in 16 bits; field devices speak the standard rates only.
void baudrate_use(Checker& c, uint32_t baud) {
    static const uint32_t kStandard[] = {300,   600,   1200,  2400,  4800,   9600,
                                         14400, 19200, 38400, 57600, 115200, 230400};
    constexpr uint64_t kBusClock = 54000000;
    const uint64_t divider = (kBusClock + baud / 2) / baud;
    const uint64_t held = divider & 0xFFFF;
    std::ostringstream why;
    if (held < 16) {
        why << "\"baudrate\" " << baud << ": the port cannot run that fast (at most "
            << kBusClock / 16 << " bit/s); its divider is set to " << held
            << ", and the line does not work";
        c.problem("gateway", why.str());
        return;
    }
    const double actual = static_cast<double>(kBusClock) / static_cast<double>(held);
    const double error = (actual - baud) / baud * 100.0;
    bool standard = false;
    for (uint32_t s : kStandard) {
        standard = standard || s == baud;
    }
    if (divider > 0xFFFF || std::fabs(error) > 2.0) {
        why << "\"baudrate\" " << baud << ": the port runs at " << static_cast<uint64_t>(actual)
            << " bit/s instead (" << (error > 0 ? "+" : "") << static_cast<int>(error)
            << " %), no device can follow";
        c.problem("gateway", why.str());
    } else if (!standard) {
        why << "\"baudrate\" " << baud << " is no standard rate (300 to 230400 bit/s): the port "
            << "runs at it, but field devices are set to standard rates";
        c.problem("gateway", why.str());
    }
}

// What the main loop does with the interval.
void inbound_time_use(Checker& c, cJSON* root, uint32_t ms) {
    cJSON* v = cJSON_GetObjectItemCaseSensitive(root, "inboundTime");
    const double written = cJSON_IsNumber(v) ? v->valuedouble : 0.0;
    std::ostringstream why;
    if (ms == 0) {
        c.problem("gateway",
                  "\"inboundTime\" 0: the gateway acquires and publishes back to back and "
                  "handles no commands at all");
    } else if (written < 0) {
        why << "\"inboundTime\" " << static_cast<int64_t>(written) << " is taken as " << ms
            << " ms: the gateway waits " << std::fixed << std::setprecision(1) << ms / 86400000.0
            << " days between acquisitions";
        c.problem("gateway", why.str());
    } else if (ms > 86400000U) {
        why << "\"inboundTime\" " << ms << " ms: the gateway waits " << std::fixed
            << std::setprecision(1) << ms / 86400000.0 << " days between acquisitions";
        c.problem("gateway", why.str());
    } else if (ms < 1000U) {
        c.note("inboundTime " + std::to_string(ms) +
               " ms is below a second: it takes one whole slice, so a cycle every second");
    }
}

// Writes the line settings in the usual short form: bit rate 9600, 8 data bits, checkBit 0 and
// stopBit 1 give "9600 8N1". Values outside the known ones fall back to N and 1 here. The int cast
// makes a byte-wide field print as a number instead of a character.
std::string frame_name(const GATEWAY_PARAMS& g) {
    std::ostringstream s;
    s << g.baudrate << " " << int(g.dataBits)
      << (g.checkBit == 1   ? "O"
          : g.checkBit == 2 ? "E"
                            : "N")
      << (g.stopBit == 2 ? 2 : 1);
    return s.str();
}

}  // namespace

Report check_document(const std::string& document, const std::string& chip_elf) {
    Report r;
    cJSON* root = cJSON_Parse(document.c_str());
    if (root == nullptr || !cJSON_IsObject(root)) {
        cJSON_Delete(root);
        return r;
    }
    r.readable = true;
    char* compact = cJSON_PrintUnformatted(root);
    r.compact = compact;
    cJSON_free(compact);
    Checker c(r);

    std::memset(&gateway_config_params, 0, sizeof gateway_config_params);
    // Said last: whose parser answered.
    std::string host_note;
    bool downloaded = r.compact.size() <= kDocumentMax;
    if (!downloaded) {
        c.problem("document", std::to_string(r.compact.size()) +
                                  " bytes in compact form: the download takes at most " +
                                  std::to_string(kDocumentMax) +
                                  " (the modem's CONNECT line and trailer share its " +
                                  std::to_string(kDownloadBuffer) +
                                  "-byte buffer); the download would be rejected and the "
                                  "gateway would start without a configuration");
    } else {
        ChipParse chip;
        if (!chip_elf.empty()) {
            chip = chip_parse(chip_elf, r.compact, &gateway_config_params);
        }
        r.chip = chip.ran;
        bool stopped = chip.stopped;
        if (!chip.ran) {
            // The host build's parser, in the firmware heap with the download buffer taken
            // first as at start-up; its records have the host's 64-bit layout, so it may take
            // fewer points than the chip.
            host_note = "the chip image could not be run (" +
                        (chip_elf.empty() ? std::string("none given") : chip.error) +
                        "): the host build's parser answers, and its 64-bit records take more "
                        "heap than the chip's: build the chip image (make gd32)";
            std::memset(&gateway_config_params, 0, sizeof gateway_config_params);
            gw_fw_heap_reset();
            char* buf = static_cast<char*>(gw_fw_malloc(kDownloadBuffer));
            if (buf != nullptr) {
                std::memset(buf, 0, kDownloadBuffer);
                std::memcpy(buf, r.compact.data(), r.compact.size());
                addGatewayParams(buf);
                stopped = gw_fw_heap_peak() + 64 >= 64 * 1024;
            }
            gw_fw_free(buf);
        }
        if (stopped) {
            c.problem("document",
                      "the configuration does not fit the heap beside the download "
                      "buffer; the parse stopped part way");
        }
    }
    const GATEWAY_PARAMS& g = gateway_config_params;

    // --- the gateway record ---
    const std::string gw = "gateway";
    r.table.push_back("gateway record");
    r.table.push_back("  deviceId      " + text(g.deviceId));
    r.table.push_back("  broker        " + text(g.host) + ":" + std::to_string(g.port));
    r.table.push_back("  commandTopic  " + text(g.commandTopic));
    r.table.push_back("  messageTopic  " + text(g.messageTopic));
    r.table.push_back("  inboundTime   " + std::to_string(g.inboundTime) + " ms (" +
                      std::to_string((uint64_t{g.inboundTime} + 999) / 1000) +
                      " one-second slices)");
    r.table.push_back("  pollTime      " + std::to_string(g.pollTime) + " (kept, unused)");
    r.table.push_back("  RS-485        " + frame_name(g));
    if (downloaded) {
        c.text_member(gw, root, "deviceId", g.deviceId, true);
        c.text_member(gw, root, "host", g.host, true);
        c.text_member(gw, root, "commandTopic", g.commandTopic, true);
        c.text_member(gw, root, "messageTopic", g.messageTopic, true);
        c.int_member(gw, root, "port", g.port, 16);
        c.int_member(gw, root, "inboundTime", g.inboundTime, 32);
        c.int_member(gw, root, "pollTime", g.pollTime, 32);
        c.int_member(gw, root, "baudrate", g.baudrate, 32);
        c.int_member(gw, root, "dataBit", g.dataBits, 8);
        c.int_member(gw, root, "stopBit", g.stopBit, 8);
        c.int_member(gw, root, "checkBit", g.checkBit, 8);
        if (g.port == 0) {
            c.problem(gw, "broker port 0: the MQTT connection cannot open");
        }
        if (g.baudrate == 0) {
            c.problem(gw, "RS-485 bit rate 0");
        } else {
            baudrate_use(c, g.baudrate);
        }
        inbound_time_use(c, root, g.inboundTime);
        if (g.dataBits != 8 && g.dataBits != 7 && g.dataBits != 9) {
            c.problem(gw, "\"dataBit\" " + std::to_string(g.dataBits) +
                              " is no word length of "
                              "the port");
        }
        if (g.inboundTime % 1000 != 0) {
            c.note("inboundTime " + std::to_string(g.inboundTime) +
                   " ms is not whole seconds: the remainder takes a whole slice");
        }
    }

    // --- the devices ---
    cJSON* list = cJSON_GetObjectItemCaseSensitive(root, "deviceList");
    int doc_devices = cJSON_IsArray(list) ? cJSON_GetArraySize(list) : 0;
    if (downloaded && !cJSON_IsArray(list)) {
        c.problem(gw, "\"deviceList\" is missing: no field devices");
    }
    int index = 0;
    size_t entries = 0;
    std::set<std::string> device_ids;
    for (const DEVICE_PARAMS* d = g.device_params; d != nullptr; d = d->nextDevice, ++index) {
        cJSON* dj = cJSON_GetArrayItem(list, index);
        std::string where =
            "device " + std::to_string(index + 1) + " \"" + text(d->deviceID) + "\"";
        std::ostringstream head;
        head << "device " << (index + 1) << "  " << pad(text(d->deviceID), 20)
             << protocol_name(d->protocol);
        if (d->protocol == MODBUS) {
            head << ", byte order " << (d->MDBbigLittleFormat == 1 ? "AB" : "BA");
        }
        r.table.push_back(head.str());
        if (dj != nullptr) {
            c.text_member(where, dj, "deviceId", d->deviceID, false);
            c.int_member(where, dj, "protocol", d->protocol, 8);
        }
        if (!device_ids.insert(text(d->deviceID)).second) {
            c.problem(where, "the same deviceId as an earlier device: commands reach the first");
        }
        if (d->protocol != MODBUS && d->protocol != DLT645_07 && d->protocol != DLT645_97) {
            c.problem(where, "protocol " + std::to_string(d->protocol) +
                                 " is none of 1, 2, 3: the device is never read");
            continue;
        }
        if (d->params == nullptr) {
            continue;
        }
        cJSON* sensors =
            dj != nullptr ? cJSON_GetObjectItemCaseSensitive(dj, "sensorData") : nullptr;
        cJSON* commands =
            dj != nullptr ? cJSON_GetObjectItemCaseSensitive(dj, "commandData") : nullptr;
        int k = 0;
        int reads = 0;
        std::set<std::string> keys;
        if (d->protocol == MODBUS) {
            r.table.push_back("    read point            fc slave address bytes precise");
            for (const READ_MODBUS_COMMAND* p = d->params->node_read_modbus_command; p != nullptr;
                 p = p->nextParams, ++k) {
                std::ostringstream l;
                l << "    " << pad(text(p->keyword), 22) << pad(std::to_string(p->functionCode), 3)
                  << pad(std::to_string(p->slaveAddress), 6)
                  << pad(std::to_string(p->registerAddress), 8)
                  << pad(std::to_string(p->registerByteNum), 6) << int(p->decimalPoint);
                r.table.push_back(l.str());
                std::string pw = where + " read point \"" + text(p->keyword) + "\"";
                cJSON* pj = cJSON_GetArrayItem(sensors, k);
                if (pj != nullptr) {
                    c.text_member(pw, pj, "identifier", p->keyword, false);
                    c.int_member(pw, pj, "rFunctionCode", p->functionCode, 8);
                    c.int_member(pw, pj, "slaveAddress", p->slaveAddress, 8);
                    c.int_member(pw, pj, "registerAddress", p->registerAddress, 16);
                    c.int_member(pw, pj, "registerByteNum", p->registerByteNum, 16);
                    c.int_member(pw, pj, "precise", p->decimalPoint, 8);
                }
                if (p->functionCode != 1 && p->functionCode != 3) {
                    c.problem(pw, "function code " + std::to_string(p->functionCode) +
                                      " is neither 1 nor 3: never read");
                } else if (p->functionCode == 3 && p->registerByteNum != 2 &&
                           p->registerByteNum != 4) {
                    c.problem(pw, "registerByteNum " + std::to_string(p->registerByteNum) +
                                      " is neither 2 nor 4: never read");
                } else {
                    ++entries;
                }
                if (p->functionCode == 1 && p->registerByteNum / 2 > 16) {
                    c.problem(pw, "registerByteNum " + std::to_string(p->registerByteNum) +
                                      " asks for more than 16 coils: only 16 are read");
                }
                if (p->functionCode == 1 && p->registerByteNum / 2 == 0) {
                    c.problem(pw, "registerByteNum below 2 asks for no coil");
                }
                if (!keys.insert(text(p->keyword)).second) {
                    c.problem(pw,
                              "the same identifier as an earlier point: commands reach the "
                              "first");
                }
            }
            reads = k;
            k = 0;
            keys.clear();
            r.table.push_back("    write command         fc slave address");
            for (const WRITE_MODBUS_COMMAND* w = d->params->node_write_modbus_command; w != nullptr;
                 w = w->nextParams, ++k) {
                std::ostringstream l;
                l << "    " << pad(text(w->keyword), 22) << pad(std::to_string(w->functionCode), 3)
                  << pad(std::to_string(w->slaveAddress), 6) << w->registerAddress;
                r.table.push_back(l.str());
                std::string pw = where + " write command \"" + text(w->keyword) + "\"";
                cJSON* wj = cJSON_GetArrayItem(commands, k);
                if (wj != nullptr) {
                    c.text_member(pw, wj, "identifier", w->keyword, false);
                    c.int_member(pw, wj, "wFunctionCode", w->functionCode, 8);
                    c.int_member(pw, wj, "slaveAddress", w->slaveAddress, 8);
                    c.int_member(pw, wj, "registerAddress", w->registerAddress, 16);
                }
                if (w->functionCode != 5 && w->functionCode != 6) {
                    c.problem(pw, "function code " + std::to_string(w->functionCode) +
                                      " is neither 5 nor 6: commands get state 0");
                }
                if (!keys.insert(text(w->keyword)).second) {
                    c.problem(pw,
                              "the same identifier as an earlier command: commands reach "
                              "the first");
                }
            }
            if (k == 0) {
                c.note(where + ": no write commands; a write to it is answered with state 0");
            }
        } else {
            r.table.push_back("    read point            meter address  data identifier");
            for (const READ_DLT645_COMMAND* p = d->params->node_read_dlt645_command; p != nullptr;
                 p = p->nextParams, ++k) {
                char di[16];
                std::snprintf(di, sizeof di, "%08X", static_cast<unsigned>(p->Identification));
                r.table.push_back("    " + pad(text(p->keyword), 22) +
                                  pad(hex(p->deviceID645, 6), 15) + di);
                std::string pw = where + " read point \"" + text(p->keyword) + "\"";
                cJSON* pj = cJSON_GetArrayItem(sensors, k);
                if (pj != nullptr) {
                    c.text_member(pw, pj, "identifier", p->keyword, false);
                    c.int_member(pw, pj, "identifier645", p->Identification, 32);
                    cJSON* a = cJSON_GetObjectItemCaseSensitive(pj, "deviceID645");
                    std::string want = cJSON_IsString(a) ? a->valuestring : "";
                    std::string upper;
                    for (char ch : want) {
                        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                    }
                    if (upper != hex(p->deviceID645, 6)) {
                        c.problem(pw, "\"deviceID645\" \"" + want +
                                          "\" is not 12 hexadecimal digits; address left "
                                          "000000000000");
                    }
                }
                if (d->protocol == DLT645_97 && p->Identification > 0xFFFF) {
                    c.problem(pw, "a DL/T 645-1997 data identifier has two bytes; " +
                                      std::string(di) + " has more");
                }
                ++entries;
            }
            reads = k;
        }
        if (reads == 0) {
            c.problem(where, "no read points of its kind");
        }
    }
    if (downloaded && index != doc_devices) {
        c.problem(gw, std::to_string(doc_devices) + " devices in the document, " +
                          std::to_string(index) + " parsed");
    }
    size_t header = 26 + text(g.deviceId).size();
    if (entries * kLongestEntry + header + 2 > kTelemetryBuffer) {
        c.note(std::to_string(entries) + " reported points: a telemetry report can exceed one " +
               std::to_string(kTelemetryBuffer) + "-byte message and then goes out in several");
    }
    if (!host_note.empty()) {
        c.note(host_note);
    }
    cJSON_Delete(root);
    return r;
}

}  // namespace gwcheck
