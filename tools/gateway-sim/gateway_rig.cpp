/*
 * Builds a virtual gateway with everything around it and drives it in virtual time. The Rig
 * constructor starts the configuration server, makes the board and the modem and puts listeners on
 * the maintenance port, and add_field_devices then turns the configuration document into simulated
 * Modbus slaves and DL/T 645 meters on one shared bus. Characters pass from the board to the log,
 * the bridges and the devices through sinks linked by plain pointers, so Rig owns those objects
 * and keeps them in place. The JSON helpers put cJSON back on the host's allocator before they
 * parse, because its hooks are shared by the whole process.
 */
#include "gateway_rig.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "board/usart.h"

namespace rig {

void host_cjson() {
    // A null argument sets cJSON's hooks back to the C library's malloc, free and realloc.
    cJSON_InitHooks(nullptr);
}

HostJson::HostJson(const std::string& text) {
    host_cjson();
    // A text that does not parse leaves root_ null. The getters still work then, because cJSON's
    // lookups and type checks accept null: text() gives "", number() its default and size() 0.
    root_ = cJSON_Parse(text.c_str());
}

HostJson::~HostJson() {
    // The hooks may have been changed since the constructor ran, and the tree must go back to the
    // allocator it came from.
    host_cjson();
    cJSON_Delete(root_);
}

std::string HostJson::text(const char* key) const {
    cJSON* v = cJSON_GetObjectItemCaseSensitive(root_, key);
    return cJSON_IsString(v) ? v->valuestring : "";
}

int HostJson::number(const char* key, int def) const {
    cJSON* v = cJSON_GetObjectItemCaseSensitive(root_, key);
    // valueint drops any fraction, so a member of 8.7 reads as 8.
    return cJSON_IsNumber(v) ? v->valueint : def;
}

int HostJson::size() const {
    // cJSON counts the children of an object as well as of an array, so for a document this is the
    // number of its top-level members.
    return cJSON_GetArraySize(root_);
}

std::string default_elf_path() {
    return GW_TARGET_ELF;
}

std::string example_document() {
    std::ifstream in(GW_EXAMPLE_DOCUMENT);
    std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be read gives an empty text, which does not parse, so the result is then
    // empty too.
    return serve_form(doc);
}

std::string serve_form(const std::string& document, const std::string& host, uint16_t port) {
    host_cjson();
    cJSON* root = cJSON_Parse(document.c_str());
    if (root == nullptr || !cJSON_IsObject(root)) {
        // cJSON_Delete ignores null, so this one path serves both a failed parse and a valid text
        // that is not an object.
        cJSON_Delete(root);
        return {};
    }
    if (!host.empty()) {
        // Adding to a cJSON object appends without looking for the same key, so the old members
        // must go first or the text would carry each key twice.
        cJSON_DeleteItemFromObjectCaseSensitive(root, "host");
        cJSON_DeleteItemFromObjectCaseSensitive(root, "port");
        // The gateway's own "deviceId" must stay the first one in the text: put the broker after
        // it, ahead of the device list.
        cJSON* list = cJSON_DetachItemFromObjectCaseSensitive(root, "deviceList");
        cJSON_AddStringToObject(root, "host", host.c_str());
        cJSON_AddNumberToObject(root, "port", port);
        // The detached list belongs to nobody until it is added back to root, which then frees it
        // with the rest.
        if (list != nullptr) {
            cJSON_AddItemToObject(root, "deviceList", list);
        }
    }
    char* text = cJSON_PrintUnformatted(root);
    std::string out = text;
    cJSON_free(text);
    cJSON_Delete(root);
    return out;
}

std::string with_interval(const std::string& doc, long interval_ms) {
    rig::host_cjson();
    cJSON* root = cJSON_Parse(doc.c_str());
    if (root == nullptr) {
        return doc;
    }
    cJSON* value = cJSON_CreateNumber(static_cast<double>(interval_ms));
    if (cJSON_GetObjectItemCaseSensitive(root, "inboundTime") != nullptr) {
        // Both branches hand the new number over to root, so deleting root frees it. Replacing
        // also frees the old number and keeps its place among the members, while adding puts it
        // last.
        cJSON_ReplaceItemInObjectCaseSensitive(root, "inboundTime", value);
    } else {
        cJSON_AddItemToObject(root, "inboundTime", value);
    }
    char* text = cJSON_PrintUnformatted(root);
    std::string out = text;
    cJSON_free(text);
    cJSON_Delete(root);
    return out;
}

void MaintenanceLog::on_char(const sim::WireChar& c) {
    // The port is always read at 115200 baud, 8 data bits, no parity and 1 stop bit, whatever the
    // sender was set to.
    sim::Received r = sim::decode(c, sim::Frame{115200, 8, sim::Parity::kNone, 1});
    const auto b = static_cast<uint8_t>(r.value);
    // The raw byte is kept before the splitter sorts it, so `bytes` also holds handshake bytes and
    // line ends. It grows until clear() is called.
    bytes.push_back(static_cast<char>(b));
    std::string text;
    switch (splitter_.feed(b, text)) {
        case gwmaint::LineSplitter::Kind::kHandshake:
            ++handshake_bytes;
            break;
        case gwmaint::LineSplitter::Kind::kStartMarker:
            ready_.push_back(sched_.now());
            if (on_ready) {
                on_ready(sched_.now());
            }
            break;
        case gwmaint::LineSplitter::Kind::kLine:
            add_line(std::move(text));
            break;
        case gwmaint::LineSplitter::Kind::kNone:
            break;
    }
}

void MaintenanceLog::chip_restarted() {
    std::string text;
    // Whatever the splitter still holds of an unfinished line becomes a line of its own, stamped
    // with the time of the restart.
    if (splitter_.flush(text)) {
        add_line(std::move(text));
    }
}

void MaintenanceLog::add_line(std::string text) {
    lines_.push_back({sched_.now(), std::move(text)});
    if (on_line) {
        // The line is stored before the callback runs, so a callback that reads lines() finds it
        // there. The reference points into the vector and ends with its next growth or clear(), so
        // a callback that needs the line later must copy it.
        on_line(lines_.back());
    }
}

// The order matters: the server comes first because its port is mapped in the modem, the board
// comes before the parts that use its scheduler and ports, and the log before the tee that
// includes it.
Rig::Rig(RigOptions options) : options_(std::move(options)) {
    if (options_.start_config_server) {
        server_ = std::make_unique<ConfigServer>(options_.document);
        server_->start();
    }
    sim::BoardConfig cfg;
    cfg.unique_id = options_.unique_id;
    cfg.realtime = options_.realtime;
    cfg.vcd_path = options_.vcd_path;
    cfg.serial_log_path = options_.serial_log_path;
    cfg.elf_path = options_.elf_path;
    cfg.precise_core = options_.precise_core;
    if (options_.fwdgt_prestarted) {
        cfg.fwdgt_prestarted = true;
        cfg.fwdgt_prescaler = 6;
        cfg.fwdgt_reload = options_.fwdgt_reload;
    }
    board_ = std::make_unique<sim::Board>(cfg);
    modem_ = std::make_unique<sim::Modem>(board_->scheduler());
    if (!options_.modem_folder.empty()) {
        modem_->use_folder(options_.modem_folder);
    }
    // The two calls join the two directions of the line: the first gives the modem the port to
    // talk to, the second makes the modem the listener to what the board sends.
    modem_->connect(board_->usart(0));
    board_->usart(0)->connect_tx(modem_.get());
    modem_->attach_pins(board_->pins());
    modem_->set_paced(options_.realtime);
    if (server_) {
        // The firmware asks for the configured host name, and this mapping leads it to the port of
        // the local server.
        modem_->map_host(options_.config_host, server_->port());
    }
    log_ = std::make_unique<MaintenanceLog>(board_->scheduler());
    board_->usart(2)->connect_tx(log_.get());
    // The callback keeps `this`, so it looks up log_ at the moment of the reset and not now.
    board_->on_reset([this](const sim::ResetRecord&) { log_->chip_restarted(); });
    // The log recorder keeps hearing the port; a program on a terminal or a device hears it too.
    auto tee = std::make_unique<sim::SerialTee>();
    tee->to = {log_.get()};
    if (options_.maintenance_pty) {
        maintenance_pty_ = std::make_unique<sim::PtyBridge>(
            board_->scheduler(), "maintenance", sim::Frame{115200, 8, sim::Parity::kNone, 1});
        // A bridge that fails to open stays as an object but is neither connected nor added to the
        // tee, and pty_paths() leaves it out.
        if (maintenance_pty_->open()) {
            if (options_.realtime) {
                maintenance_pty_->serve_from_loop();
            }
            maintenance_pty_->connect(board_->usart(2));
            tee->to.push_back(maintenance_pty_.get());
        }
    }
    add_maintenance_device();
    if (maintenance_device_ && maintenance_device_->is_open()) {
        tee->to.push_back(maintenance_device_.get());
    }
    // With the log as the one listener the direct connection made above stays and the tee is
    // dropped. Otherwise the tee takes the log's place on the port and passes characters on to it.
    if (tee->to.size() > 1) {
        board_->usart(2)->connect_tx(tee.get());
        // Moving the unique_ptr does not move the tee itself, so the pointer just given to the
        // port stays good.
        maintenance_tee_ = std::move(tee);
    }
    // The bus is needed for simulated devices as well as for a bridge alone, so any of the three
    // options brings it in.
    if (options_.field_devices || options_.rs485_pty || !options_.rs485_device.empty()) {
        add_field_devices();
    }
}

namespace {

// Line settings of the RS-485 bus from the document, 9600 8N1 where members are absent. A checkBit
// of 1 means odd and 2 even, with any other value giving no parity; a stopBit other than 2 gives
// one stop bit.
sim::Frame bus_frame(const HostJson& doc) {
    sim::Frame f;
    f.baud = static_cast<uint32_t>(doc.number("baudrate", 9600));
    f.data_bits = static_cast<uint8_t>(doc.number("dataBit", 8));
    int check = doc.number("checkBit", 0);
    f.parity = check == 1   ? sim::Parity::kOdd
               : check == 2 ? sim::Parity::kEven
                            : sim::Parity::kNone;
    f.stop_bits = doc.number("stopBit", 1) == 2 ? 2 : 1;
    return f;
}

// How a simulated device of the document paces its replies, from the document's optional
// last member "simulation": {"<deviceId>": {"pauseUs": N, "pauseEvery": N, "clockPpm": N,
// "echo": true, "turnaroundMs": N}, ...}. It stands after the device list, where the
// firmware's parser, which searches the text for its keys, never looks. Unset members keep the
// model's defaults; false when the device has none.
struct DevicePacing {
    sim::WirePacing wire;
    // A negative value means that the document sets no turnaround, and the caller then leaves the
    // model's own.
    long turnaround_ms = -1;
};
bool device_pacing(cJSON* root, const std::string& device_id, DevicePacing& out) {
    // The lookups can be nested because cJSON returns null for a member of null, so a document
    // without "simulation" ends at the check below with `out` untouched.
    cJSON* s = cJSON_GetObjectItemCaseSensitive(
        cJSON_GetObjectItemCaseSensitive(root, "simulation"), device_id.c_str());
    if (!cJSON_IsObject(s)) {
        return false;
    }
    auto number = [&](const char* key, double fallback) {
        cJSON* v = cJSON_GetObjectItemCaseSensitive(s, key);
        return cJSON_IsNumber(v) ? v->valuedouble : fallback;
    };
    // Negative numbers are raised to 0 before the cast, since converting a negative double to an
    // unsigned type is undefined. The next line likewise keeps the interval at 1 or more.
    out.wire.pause = sim::from_us(static_cast<uint64_t>(std::max(0.0, number("pauseUs", 0))));
    out.wire.every = static_cast<unsigned>(std::max(1.0, number("pauseEvery", 1)));
    // The limit is 100000 parts per million, a clock 10 % fast or slow.
    out.wire.clock_ppm =
        static_cast<int32_t>(std::clamp(number("clockPpm", 0), -100000.0, 100000.0));
    out.wire.echo = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(s, "echo"));
    out.turnaround_ms = static_cast<long>(number("turnaroundMs", -1));
    return true;
}

// Turns printed hexadecimal digits into six bytes in printed order: "210220003011" gives 21 02 20
// 00 30 11. Shorter text is filled with zero bytes at the end, and an odd last digit or anything
// past twelve digits is ignored.
std::vector<uint8_t> address_bytes(const std::string& digits) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < digits.size() && out.size() < 6; i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    out.resize(6, 0);
    return out;
}

// Plausible starting values for a holding register named `key`.
uint16_t initial_register(const std::string& key, int precise) {
    double v = 100;
    // The fragments leave out the first letter so that "temperature" and "roomTemperature" both
    // match. The first match wins: a key with both "emperature" and "etpoint" starts at 23.5.
    if (key.find("emperature") != std::string::npos) {
        v = 23.5;
    } else if (key.find("umidity") != std::string::npos) {
        v = 45.6;
    } else if (key.find("etpoint") != std::string::npos) {
        v = 22.0;
    } else if (key.find("requency") != std::string::npos) {
        v = 50.0;
    } else if (key.find("urrent") != std::string::npos) {
        v = 12.3;
    } else if (key.find("ault") != std::string::npos) {
        v = 0;
    }
    // The register holds the value as an integer scaled by `precise` decimal places: 23.5 with a
    // precise of 1 is stored as 235, with 2 as 2350.
    return static_cast<uint16_t>(std::lround(v * std::pow(10.0, precise)));
}

// The addresses a device of the document answers at, for the user: "Modbus slave 1" or
// "DL/T 645-2007 meter 210220003011".
std::string real_device_line(cJSON* dev, const std::string& name, int code) {
    // Many points of a device share one address, and the set names it once. It sorts as text, so
    // "Modbus slave 10" comes before "Modbus slave 2".
    std::set<std::string> at;
    for (const char* list : {"sensorData", "commandData"}) {
        cJSON* p = nullptr;
        cJSON_ArrayForEach(p, cJSON_GetObjectItemCaseSensitive(dev, list)) {
            cJSON* a =
                cJSON_GetObjectItemCaseSensitive(p, code == 3 ? "slaveAddress" : "deviceID645");
            if (code == 3 && cJSON_IsNumber(a)) {
                at.insert("Modbus slave " + std::to_string(a->valueint));
            } else if ((code == 1 || code == 2) && cJSON_IsString(a)) {
                at.insert(std::string("DL/T 645-") + (code == 1 ? "2007" : "1997") + " meter " +
                          a->valuestring);
            }
        }
    }
    std::string line = "real, not simulated: " + name;
    std::string sep = " (";
    for (const auto& a : at) {
        line += sep + a;
        sep = ", ";
    }
    // The opening bracket comes with the first address, so without any address there is none to
    // close.
    return at.empty() ? line : line + ")";
}

// In a run faster than real time, holds virtual time after each request the gateway puts on the
// bus that no simulated device answers, until the program on the pseudo-terminal has answered or
// `limit` has passed on the wall clock, so that its answer comes in time and to the request it
// belongs to. Requests to a simulated device, and the devices' answers,
// pass without a hold: nobody on the terminal is expected to answer them.
class AnswerHold : public sim::SerialSink {
  public:
    AnswerHold(sim::PtyBridge& bridge, sim::Rs485Bus& bus, std::chrono::milliseconds limit,
               std::function<bool(const std::vector<uint8_t>&)> answered_by_model)
        : bridge_(bridge),
          bus_(bus),
          limit_(limit),
          answered_by_model_(std::move(answered_by_model)) {
        // The bridge asks this object how long the answer will be. The callback keeps `this`, so
        // the object must stay at its address while the bridge can call it.
        bridge_.set_answer_length([this](const std::vector<uint8_t>& a) { return length_of(a); });
    }

    void on_char(const sim::WireChar& c) override {
        if (bus_.driver_enabled()) {
            // The gateway talks; a pause of two characters or more begins another request.
            if (c.start > last_end_ + 2 * c.frame.char_time()) {
                request_.clear();
            }
            last_end_ = c.end;
            request_.push_back(static_cast<uint8_t>(c.payload));
            // This is judged again at every character, on the request as far as it has come. Until
            // the second 0x68 of a DL/T 645 request arrives, its first byte is taken for a Modbus
            // address, so the hold may change within a frame; what counts is its state after the
            // last character.
            bridge_.set_hold(answered_by_model_(request_) ? std::chrono::milliseconds(0) : limit_);
        } else {
            bridge_.set_hold(std::chrono::milliseconds(0));
        }
        // The hold is set before the character is passed on, so the bridge already has the right
        // limit when it sees it.
        bridge_.on_char(c);
    }
    void on_start(const sim::WireChar& c) override { bridge_.on_start(c); }

  private:
    // The length of the answer to request_ as its first bytes announce it: for DL/T 645 by its
    // length byte (after up to four wake-up bytes), for Modbus RTU by the function code and byte
    // count of the reply (an exception 5 bytes, a write's echo 8). 0 when they cannot tell.
    size_t length_of(const std::vector<uint8_t>& a) const {
        size_t i = 0;
        while (i < request_.size() && i < 4 && request_[i] == 0xFE) {
            ++i;
        }
        // The request decides the protocol, since an answer's first bytes alone could belong to
        // either.
        if (request_.size() >= i + 8 && request_[i] == 0x68 && request_[i + 7] == 0x68) {
            size_t s = 0;
            while (s < a.size() && s < 4 && a[s] == 0xFE) {
                ++s;
            }
            if (s == a.size()) {
                // Nothing but wake-up bytes has come, so at least one more byte is needed to go
                // on.
                return s + 1;
            }
            if (a[s] != 0x68) {
                return 0;
            }
            // The length byte stands at offset 9 from the first 0x68, and the frame has 12 bytes
            // besides its data. With four wake-up bytes and 8 data bytes that makes 4 + 12 + 8 =
            // 24. Before the length byte is there, the result asks for just enough bytes to
            // include it.
            return a.size() > s + 9 ? s + 12 + a[s + 9] : s + 10;
        }
        if (a.size() < 2) {
            return 2;
        }
        const uint8_t function = a[1];
        if ((function & 0x80) != 0) {
            return 5;
        }
        switch (function) {
            case 1:
            case 2:
            case 3:
            case 4:
                // Address, function, byte count and a two-byte CRC make 5 bytes around the data: a
                // reply with two registers has a count of 4 and is 9 bytes long.
                return a.size() < 3 ? 3 : 5 + size_t{a[2]};
            case 5:
            case 6:
            case 15:
            case 16:
                return 8;
            default:
                return 0;
        }
    }

    sim::PtyBridge& bridge_;
    sim::Rs485Bus& bus_;
    std::chrono::milliseconds limit_;
    std::function<bool(const std::vector<uint8_t>&)> answered_by_model_;
    std::vector<uint8_t> request_;
    sim::Cycles last_end_ = 0;
};

}  // namespace

bool Rig::is_real(const std::string& device_id) const {
    return options_.all_devices_real || options_.real_devices.count(device_id) != 0;
}

bool Rig::answered_by_model(const std::vector<uint8_t>& req) const {
    // DL/T 645: wake-up bytes, 0x68, six address bytes (least significant first), 0x68.
    size_t i = 0;
    while (i < req.size() && i < 4 && req[i] == 0xFE) {
        ++i;
    }
    if (req.size() >= i + 8 && req[i] == 0x68 && req[i + 7] == 0x68) {
        const std::vector<uint8_t> wire(req.begin() + static_cast<long>(i) + 1,
                                        req.begin() + static_cast<long>(i) + 7);
        // Six bytes of 0xAA address any meter, so one simulated meter is enough to answer.
        const bool wildcard = wire == std::vector<uint8_t>(6, 0xAA);
        for (const auto& m : meters_) {
            std::vector<uint8_t> a = address_bytes(m.first);
            // address_bytes() gives the printed order, most significant byte first, while the wire
            // carries the reverse. Meter 210220003011 is therefore sought as 11 30 00 20 02 21.
            if (wildcard || std::equal(a.rbegin(), a.rend(), wire.begin())) {
                return true;
            }
        }
        return false;
    }
    // Modbus RTU: the slave address first; nobody answers a broadcast (0).
    if (req.empty()) {
        return false;
    }
    if (req[0] == 0) {
        // True here means that there is no answer to wait for, so a broadcast does not hold
        // virtual time.
        return true;
    }
    for (const auto& s : slaves_) {
        if (s->address() == req[0]) {
            return true;
        }
    }
    return false;
}

void Rig::join_rs485_pty() {
    // At wall-clock pace the program on the terminal has its normal time to answer, so the bridge
    // joins the bus without a hold.
    if (options_.realtime) {
        bus_->join(*rs485_pty_);
        return;
    }
    auto hold = std::make_unique<AnswerHold>(
        *rs485_pty_, *bus_, options_.answer_hold,
        [this](const std::vector<uint8_t>& r) { return answered_by_model(r); });
    sim::PtyBridge* b = rs485_pty_.get();
    // The hold listens to the bus in the bridge's place and passes characters on, while what the
    // bridge sends goes straight to the bus. The lambda keeps the plain pointer `b`, because the
    // bridge itself belongs to the rig.
    b->connect(bus_->join("pty", hold.get(), [b] { return b->tx().busy(); }));
    rs485_hold_ = std::move(hold);
}

void Rig::add_maintenance_device() {
    if (options_.maintenance_device.empty()) {
        return;
    }
    maintenance_device_ = std::make_unique<SerialDevice>(
        board_->scheduler(), "maintenance-device", sim::Frame{115200, 8, sim::Parity::kNone, 1});
    // A device that did not open is kept unconnected, so that serial_devices() can still show it
    // with its error.
    if (maintenance_device_->open(options_.maintenance_device)) {
        maintenance_device_->connect(board_->usart(2));
    }
}

// Lists the devices that were asked for, whether they opened or not; one that was not asked for
// has no entry.
std::vector<std::pair<std::string, const SerialDevice*>> Rig::serial_devices() const {
    std::vector<std::pair<std::string, const SerialDevice*>> out;
    if (rs485_device_) {
        out.emplace_back("rs485", rs485_device_.get());
    }
    if (maintenance_device_) {
        out.emplace_back("maintenance", maintenance_device_.get());
    }
    return out;
}

void Rig::add_field_devices() {
    HostJson doc(options_.document);
    // Without a readable document there are no line settings, so no bus is made and bus() stays
    // null.
    if (!doc) {
        return;
    }
    const sim::Frame frame = bus_frame(doc);
    // The bus must exist before the bridges and devices below, which all join it.
    bus_ = std::make_unique<sim::Rs485Bus>(board_->scheduler());
    bus_->attach_gateway(*board_);
    if (options_.rs485_pty) {
        rs485_pty_ = std::make_unique<sim::PtyBridge>(board_->scheduler(), "rs485", frame);
        if (rs485_pty_->open()) {
            join_rs485_pty();
            if (options_.realtime) {
                rs485_pty_->serve_from_loop();
            }
        }
    }
    if (!options_.rs485_device.empty()) {
        rs485_device_ = std::make_unique<SerialDevice>(board_->scheduler(), "rs485-device", frame);
        if (rs485_device_->open(options_.rs485_device)) {
            SerialDevice* d = rs485_device_.get();
            d->connect(bus_->join("rs485-device", d, [d] { return d->tx().busy(); }));
        }
    }
    // With simulation off the bus carries just the bridges, and the device list is not read, so
    // both summaries stay empty.
    if (!options_.field_devices) {
        return;
    }
    cJSON* dev = nullptr;
    cJSON_ArrayForEach(dev, cJSON_GetObjectItemCaseSensitive(doc.get(), "deviceList")) {
        cJSON* id = cJSON_GetObjectItemCaseSensitive(dev, "deviceId");
        cJSON* proto = cJSON_GetObjectItemCaseSensitive(dev, "protocol");
        std::string name = cJSON_IsString(id) ? id->valuestring : "?";
        int code = cJSON_IsNumber(proto) ? proto->valueint : 0;
        cJSON* p = nullptr;
        // A real device gets no model, so answered_by_model() finds no match for its requests
        // unless a simulated device shares the address.
        if (is_real(name)) {
            real_.push_back(real_device_line(dev, name, code));
            continue;
        }
        DevicePacing pacing;
        const bool paced = device_pacing(doc.get(), name, pacing);
        if (code == 3) {
            auto add_point = [&](cJSON* point, bool read) {
                cJSON* a = cJSON_GetObjectItemCaseSensitive(point, "slaveAddress");
                if (!cJSON_IsNumber(a)) {
                    return;
                }
                uint8_t addr = static_cast<uint8_t>(a->valueint);
                sim::ModbusSlave* s = slave(addr);
                // Points that name the same address share one slave, even across devices of the
                // document. The name and pacing come from the device that named the address first.
                if (s == nullptr) {
                    slaves_.push_back(std::make_unique<sim::ModbusSlave>(
                        board_->scheduler(), name + "@" + std::to_string(addr), addr, frame, 65536,
                        65536));
                    s = slaves_.back().get();
                    s->connect(*bus_);
                    if (paced) {
                        s->set_pacing(pacing.wire);
                        if (pacing.turnaround_ms >= 0) {
                            s->set_turnaround(
                                sim::from_ms(static_cast<uint64_t>(pacing.turnaround_ms)));
                        }
                    }
                    devices_.push_back("Modbus slave " + std::to_string(addr) + " (" + name +
                                       ") at " + frame.to_string());
                }
                // A command point makes sure that its slave exists but gives it no starting value.
                if (!read) {
                    return;
                }
                cJSON* fc = cJSON_GetObjectItemCaseSensitive(point, "rFunctionCode");
                cJSON* reg = cJSON_GetObjectItemCaseSensitive(point, "registerAddress");
                cJSON* key = cJSON_GetObjectItemCaseSensitive(point, "identifier");
                cJSON* pr = cJSON_GetObjectItemCaseSensitive(point, "precise");
                cJSON* bytes = cJSON_GetObjectItemCaseSensitive(point, "registerByteNum");
                if (!cJSON_IsNumber(fc) || !cJSON_IsNumber(reg) || reg->valueint > 65535 ||
                    reg->valueint < 0) {
                    return;
                }
                if (fc->valueint == 3) {
                    std::string k = cJSON_IsString(key) ? key->valuestring : "";
                    int precise = cJSON_IsNumber(pr) ? pr->valueint : 0;
                    // Four bytes fill two registers: 0 and then 1234 read as 1234 with the high
                    // word first. Register 65535 has no neighbour, so it is set as a single
                    // register.
                    if (cJSON_IsNumber(bytes) && bytes->valueint == 4 && reg->valueint < 65535) {
                        s->set_register(static_cast<unsigned>(reg->valueint), 0);
                        s->set_register(static_cast<unsigned>(reg->valueint) + 1, 1234);
                    } else {
                        s->set_register(static_cast<unsigned>(reg->valueint),
                                        initial_register(k, precise));
                    }
                } else if (fc->valueint == 1) {
                    s->set_coil(static_cast<unsigned>(reg->valueint), true);
                }
            };
            cJSON_ArrayForEach(p, cJSON_GetObjectItemCaseSensitive(dev, "sensorData")) {
                add_point(p, true);
            }
            cJSON_ArrayForEach(p, cJSON_GetObjectItemCaseSensitive(dev, "commandData")) {
                add_point(p, false);
            }
        } else if (code == 1 || code == 2) {
            cJSON_ArrayForEach(p, cJSON_GetObjectItemCaseSensitive(dev, "sensorData")) {
                cJSON* a = cJSON_GetObjectItemCaseSensitive(p, "deviceID645");
                // Several points usually read the same meter; the first makes it and the others
                // are skipped.
                if (!cJSON_IsString(a) || meter(a->valuestring) != nullptr) {
                    continue;
                }
                auto m = std::make_unique<sim::Dlt645Meter>(
                    board_->scheduler(), name,
                    code == 1 ? sim::Dlt645Meter::Edition::k2007 : sim::Dlt645Meter::Edition::k1997,
                    address_bytes(a->valuestring), frame);
                m->connect(*bus_);
                if (paced) {
                    m->set_pacing(pacing.wire);
                    if (pacing.turnaround_ms >= 0) {
                        m->set_turnaround(
                            sim::from_ms(static_cast<uint64_t>(pacing.turnaround_ms)));
                    }
                }
                devices_.push_back(std::string("DL/T 645-") + (code == 1 ? "2007" : "1997") +
                                   " meter " + a->valuestring + " (" + name + ") at " +
                                   frame.to_string());
                // The key is the address exactly as the document writes it, and meter(),
                // answered_by_model() and the held items all go by that text.
                meters_.emplace_back(a->valuestring, std::move(m));
            }
        }
    }
}

sim::ModbusSlave* Rig::slave(uint8_t address) {
    for (auto& s : slaves_) {
        if (s->address() == address) {
            // The slaves are held by unique_ptr, so this pointer stays good when the vector grows,
            // for as long as the rig lives.
            return s.get();
        }
    }
    return nullptr;
}

sim::Dlt645Meter* Rig::meter(const std::string& digits) {
    for (auto& [d, m] : meters_) {
        if (d == digits) {
            return m.get();
        }
    }
    return nullptr;
}

std::vector<std::pair<std::string, std::string>> Rig::pty_paths() const {
    std::vector<std::pair<std::string, std::string>> out;
    if (rs485_pty_ && rs485_pty_->is_open()) {
        out.emplace_back("rs485", rs485_pty_->path());
    }
    if (maintenance_pty_ && maintenance_pty_->is_open()) {
        out.emplace_back("maintenance", maintenance_pty_->path());
    }
    return out;
}

void Rig::animate() {
    // Seconds of virtual time. The readings follow from this time alone, not from the last
    // reading, so calling twice at one moment or after a long gap gives the same values.
    const double t = static_cast<double>(board_->now()) / sim::kCoreHz;
    // Slow waves around the starting values: a reading changes from one cycle to the next.
    for (auto& s : slaves_) {
        for (unsigned r : {0u, 1u}) {
            uint16_t base = r == 0 ? 235 : 456;
            if (held_registers_.count({s->address(), r}) == 0) {
                // Register 0 swings between 220 and 250 and register 1 between 441 and 471, over
                // about 377 s. Adding `r` to the angle keeps the two out of step: at time 0 they
                // stand at 235 and 469. These values replace the starting ones unless the register
                // is held.
                s->set_register(
                    r, static_cast<uint16_t>(base + std::lround(15 * std::sin(t / 60 + r))));
            }
        }
        if (held_coils_.count({s->address(), 0}) == 0) {
            // On for the first 120 s of every 240 s: at 300 s the remainder is 60 and the coil is
            // on, at 130 s it is off.
            s->set_coil(0, std::fmod(t, 240) < 120);
        }
    }
    auto wave = [&](const std::string& d, sim::Dlt645Meter& m, uint32_t code, double v) {
        if (held_items_.count({d, code}) == 0) {
            m.set_value(code, v);
        }
    };
    for (auto& [d, m] : meters_) {
        if (m->edition() == sim::Dlt645Meter::Edition::k2007) {
            wave(d, *m, 0x02010100, 220.5 + 3 * std::sin(t / 45));
            // This item only climbs, by 2.5 an hour, as a counter does: two hours after the start
            // it stands at 15239.56.
            wave(d, *m, 0x00000000, 15234.56 + t / 3600.0 * 2.5);
        } else {
            wave(d, *m, 0xB611, 221 + 2 * std::sin(t / 50));
        }
    }
}

void Rig::hold_register(uint8_t slave, unsigned reg, bool held) {
    // insert() and erase() return different types, and the casts to void let both stand in one
    // conditional. Holding twice or releasing what was not held changes nothing.
    held ? void(held_registers_.insert({slave, reg})) : void(held_registers_.erase({slave, reg}));
}

void Rig::hold_coil(uint8_t slave, unsigned coil, bool held) {
    held ? void(held_coils_.insert({slave, coil})) : void(held_coils_.erase({slave, coil}));
}

void Rig::hold_item(const std::string& meter, uint32_t code, bool held) {
    // `meter` must be written as in the document, because animate() compares it as text.
    held ? void(held_items_.insert({meter, code})) : void(held_items_.erase({meter, code}));
}

// Members go in reverse order of declaration, so the bridges, devices, bus, log and modem are
// destroyed before the board whose scheduler they were given.
Rig::~Rig() = default;

bool Rig::run_until(const std::function<bool()>& pred, sim::Cycles limit, sim::Cycles step) {
    const sim::Cycles end = board_->now() + limit;
    // The condition is checked between steps, so it can be noticed up to one step late. The last
    // step is cut to fit: a limit of 120 ms with steps of 50 runs 50, 50 and 20.
    while (board_->now() < end) {
        if (pred()) {
            return true;
        }
        board_->run_for(std::min(step, end - board_->now()));
    }
    // One more check covers the last step, and with a limit of 0 it is the only one.
    return pred();
}

}  // namespace rig
