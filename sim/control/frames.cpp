/*
 * Turns wire bytes into one line of text and a run of JSON members, finding the protocol by trial.
 * The first byte decides whether the DL/T 645 decoder is tried; it leaves the protocol empty when
 * the framing does not match, and the Modbus decoder then takes whatever has at least four bytes.
 * A wrong checksum does not reject a frame: it is decoded all the same and marked in both outputs.
 * The JSON is joined by hand, so a decoder's first member has no leading comma and each later one
 * brings its own.
 */
#include "frames.h"

#include <cstdio>

#include "control.h"
#include "devices/dlt645_meter.h"
#include "devices/modbus_slave.h"

namespace control {

namespace {

std::string hex(const std::vector<uint8_t>& b) {
    std::string out;
    char t[4];
    for (uint8_t v : b) {
        std::snprintf(t, sizeof t, "%s%02X", out.empty() ? "" : " ", v);
        out += t;
    }
    return out;
}

const char* function_name(unsigned f) {
    switch (f) {
        case 1:
            return "read coils";
        case 3:
            return "read holding registers";
        case 5:
            return "write single coil";
        case 6:
            return "write single register";
        default:
            return "function";
    }
}

// Exception codes of the Modbus application protocol (V1.1b3, section 7).
const char* exception_name(unsigned code) {
    switch (code) {
        case 1:
            return "illegal function";
        case 2:
            return "illegal data address";
        case 3:
            return "illegal data value";
        case 4:
            return "slave device failure";
        case 6:
            return "slave device busy";
        default:
            return "exception";
    }
}

// Reads slave and function without a length check, relying on decode_frame to pass at least four
// bytes. Each branch below tests the length before it calls word(), which reads big-endian and
// checks no bounds.
DecodedFrame modbus(const std::vector<uint8_t>& b, bool request) {
    DecodedFrame d;
    d.protocol = "modbus";
    // The CRC covers all but the last two bytes and travels low byte first. The size test has to
    // come first, as it guards the subtraction and the indexes.
    const bool crc_ok = b.size() >= 4 && sim::ModbusSlave::crc16(b.data(), b.size() - 2) ==
                                             (b[b.size() - 2] | b[b.size() - 1] << 8);
    const unsigned slave = b[0], f = b[1];
    auto word = [&](size_t i) { return static_cast<unsigned>(b[i] << 8 | b[i + 1]); };
    std::string text = "slave " + std::to_string(slave) + " ";
    d.json = "\"slave\":" + std::to_string(slave) + ",\"function\":" + std::to_string(f & 0x7F);
    if ((f & 0x80) != 0 && b.size() >= 5) {
        text += std::string(function_name(f & 0x7F)) + ": exception " + std::to_string(b[2]) +
                " (" + exception_name(b[2]) + ")";
        d.json += ",\"exception\":" + std::to_string(b[2]);
    } else if (request && b.size() >= 8) {
        const unsigned reg = word(2), n = word(4);
        d.json += ",\"register\":" + std::to_string(reg);
        if (f == 1 || f == 3) {
            text += std::string(function_name(f)) + " " + std::to_string(reg) + " x" +
                    std::to_string(n);
            d.json += ",\"count\":" + std::to_string(n);
        } else {
            text += std::string(function_name(f)) + " " + std::to_string(reg) + " = " +
                    std::to_string(n);
            d.json += ",\"value\":" + std::to_string(n);
        }
    } else if (!request && (f == 1 || f == 3) && b.size() >= 5 && b.size() >= 5u + b[2]) {
        std::string values;
        if (f == 3) {
            // b[2] counts data bytes, so they lie at 3 to 2 + b[2]. With b[2] = 4 the registers
            // start at 3 and 5; an odd last byte is left out.
            for (size_t i = 3; i + 1 < 3u + b[2]; i += 2) {
                values += (values.empty() ? "" : ",") + std::to_string(word(i));
            }
        } else {
            // Coils are packed lowest bit first, and all bits of a data byte are listed, padding
            // included: a single 0x05 gives 1,0,1,0,0,0,0,0.
            for (size_t i = 0; i < 8u * b[2]; ++i) {
                values +=
                    (values.empty() ? "" : ",") + std::to_string((b[3 + i / 8] >> (i % 8)) & 1);
            }
        }
        text += std::string(function_name(f)) + ": " + values;
        d.json += ",\"values\":[" + values + "]";
    } else if (!request && (f == 5 || f == 6) && b.size() >= 8) {
        text += std::string(function_name(f)) + " " + std::to_string(word(2)) + " = " +
                std::to_string(word(4)) + " done";
        d.json +=
            ",\"register\":" + std::to_string(word(2)) + ",\"value\":" + std::to_string(word(4));
    } else {
        text += function_name(f);
    }
    if (!crc_ok) {
        text += " (bad CRC)";
    }
    d.json += std::string(",\"crc_ok\":") + (crc_ok ? "true" : "false");
    d.text = text;
    return d;
}

DecodedFrame dlt645(const std::vector<uint8_t>& in) {
    DecodedFrame d;
    size_t s = 0;
    while (s < in.size() && in[s] == 0xFE) {
        ++s;  // wake-up bytes
    }
    // Twelve bytes make the shortest frame: two 0x68 marks, six address bytes, control, length,
    // checksum and end mark. On a mismatch the empty protocol lets decode_frame go on to Modbus,
    // where 0x68 can be slave 104.
    if (in.size() < s + 12 || in[s] != 0x68 || in[s + 7] != 0x68) {
        return d;
    }
    d.protocol = "dlt645";
    const uint8_t* f = &in[s];
    char meter[13];
    // The address travels least significant byte first, hence f[6] down to f[1]; twelve digits and
    // the terminator fill the buffer exactly.
    std::snprintf(meter, sizeof meter, "%02X%02X%02X%02X%02X%02X", f[6], f[5], f[4], f[3], f[2],
                  f[1]);
    const unsigned ctrl = f[8], len = f[9];
    d.json = std::string("\"meter\":\"") + meter + "\",\"control\":" + std::to_string(ctrl);
    std::string text = std::string("meter ") + meter + " ";
    // The length byte comes from the wire, so it must be checked before the data, checksum and end
    // mark are indexed with it.
    if (in.size() < s + 12 + len) {
        d.text = text + "cut frame";
        d.json += ",\"cut\":true";
        return d;
    }
    std::vector<uint8_t> data;
    for (unsigned i = 0; i < len; ++i) {
        // Data bytes travel with 0x33 added. The cast makes the subtraction wrap, so 0x32 becomes
        // 0xFF.
        data.push_back(static_cast<uint8_t>(f[10 + i] - 0x33));
    }
    // The sum, modulo 256, starts at the first 0x68, so wake-up bytes stay out, and takes the data
    // as sent, with the 0x33 still in it.
    uint8_t cs = 0;
    for (unsigned i = 0; i < 10 + len; ++i) {
        cs = static_cast<uint8_t>(cs + f[i]);
    }
    const bool cs_ok = cs == f[10 + len] && f[11 + len] == 0x16;
    // Masking drops the reply flag 0x80 and the error flag 0x40, so a request 0x11 and its reply
    // 0x91 share one base. 0x11 is the 2007 read, with a four-byte identifier; 0x01 is the 1997
    // read, with two bytes.
    const unsigned base = ctrl & 0x1F;
    const bool y2007 = base == 0x11;
    const size_t id_len = y2007 ? 4 : 2;
    if ((ctrl & 0x40) != 0) {
        const unsigned err = data.empty() ? 0 : data[0];
        text += "abnormal reply, error " + std::to_string(err);
        d.json += ",\"error\":" + std::to_string(err);
    } else if ((base == 0x11 || base == 0x01) && data.size() >= id_len) {
        uint32_t id = 0;
        // Least significant byte first: data 00 01 01 02 gives 02010100.
        for (size_t i = id_len; i-- > 0;) {
            id = id << 8 | data[i];
        }
        char ids[12];
        std::snprintf(ids, sizeof ids, y2007 ? "%08X" : "%04X", id);
        d.json += std::string(",\"id\":\"") + ids + "\"";
        if ((ctrl & 0x80) == 0) {
            text += std::string("read ") + ids;
        } else {
            // The value: BCD, least significant byte first, the first element of a block, with
            // the meter model's scale; an item without one shows all its digits.
            using Edition = sim::Dlt645Meter::Edition;
            const Edition e = y2007 ? Edition::k2007 : Edition::k1997;
            sim::Dlt645Scale scale{0, 0, false};
            const bool known = sim::dlt645_scale(e, sim::dlt645_first_element(e, id), scale);
            const size_t all = data.size() - id_len;
            const size_t n = known && scale.bytes < all ? scale.bytes : all;
            // A short value has no top byte and so no sign.
            const bool sign = known && scale.sign && n == scale.bytes;
            const int dec = known ? static_cast<int>(scale.decimals) : 0;
            std::string digits;
            bool negative = false;
            // Goes from the top byte down so that the digits come out in reading order. The sign
            // bit is cleared before printing, else it would show up in the first digit.
            for (size_t i = n; i-- > 0;) {
                uint8_t v = data[id_len + i];
                if (i == n - 1 && sign) {
                    negative = (v & 0x80) != 0;
                    v &= 0x7F;
                }
                char t[3];
                std::snprintf(t, sizeof t, "%02X", v);
                digits += t;
            }
            if (dec > 0 && static_cast<size_t>(dec) < digits.size()) {
                digits.insert(digits.size() - static_cast<size_t>(dec), ".");
            }
            // Stripping spares the zero before the point and the last digit: 000.5 becomes 0.5 and
            // 0000 becomes 0. Value bytes 05 22 with one decimal come out as 220.5.
            size_t lead = 0;
            while (lead + 1 < digits.size() && digits[lead] == '0' && digits[lead + 1] != '.') {
                ++lead;
            }
            std::string value = (negative ? "-" : "") + digits.substr(lead);
            text += std::string(ids) + " = " + value;
            d.json += ",\"value\":" + json_string(value);
        }
    } else {
        text += "control " + std::to_string(ctrl);
    }
    if (!cs_ok) {
        text += " (bad checksum)";
    }
    d.json += std::string(",\"checksum_ok\":") + (cs_ok ? "true" : "false");
    d.text = text;
    return d;
}

}  // namespace

DecodedFrame decode_frame(const std::vector<uint8_t>& bytes, bool request) {
    DecodedFrame d;
    if (!bytes.empty() && (bytes[0] == 0xFE || bytes[0] == 0x68)) {
        d = dlt645(bytes);
    }
    if (d.protocol.empty() && bytes.size() >= 4) {
        d = modbus(bytes, request);
    }
    if (d.protocol.empty()) {
        d.text = "unknown bytes";
        d.json = "\"unknown\":true";
    }
    d.json += ",\"bytes\":" + json_string(hex(bytes));
    return d;
}

}  // namespace control
