/*
 * Drives and observes a simulated gateway through commands and a stream of JSON events. The
 * constructor reads the points from the configuration document and hooks into the rig; those hooks
 * and poll(), which compares counters with what it last saw, fill a bounded history and call the
 * listeners. Typed lines and JSON bodies both become positional arguments for one dispatcher,
 * which calls a handler from the command table. The caller alternates run(slice) and poll():
 * during an upload a worker thread talks to the maintenance port, and poll() reports its notes and
 * joins it.
 */
#include "control.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <sstream>

#include "board/board.h"
#include "board/pins.h"
#include "board/usart.h"
#include "devices/dlt645_meter.h"
#include "devices/modbus_slave.h"
#include "devices/modem.h"
#include "devices/rs485_bus.h"
#include "frames.h"
#include "gw_maint.h"
#include "maint_stream.h"

namespace control {

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    char t[8];
                    std::snprintf(t, sizeof t, "\\u%04x", c);
                    out += t;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

namespace {

std::string seconds(sim::Cycles at) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", static_cast<double>(at) / sim::kCoreHz);
    return b;
}

Answer fail(const std::string& text) {
    return {false, text, ""};
}

// Accepts the text only if strtod uses all of it and the result is finite: 21.5 passes, while an
// empty string, 21.5C, inf and nan fail. v is overwritten even when the answer is false.
bool number(const std::string& s, double& v) {
    char* end = nullptr;
    v = std::strtod(s.c_str(), &end);
    return !s.empty() && end != nullptr && *end == '\0' && std::isfinite(v);
}

// The RS-485 wire as a listener hears it, cut into frames at a silence of 3.5 characters or
// where the talker changes (the gateway talks while its driver is enabled).
class BusMonitor : public sim::SerialSink {
  public:
    BusMonitor(sim::Rs485Bus& bus, std::function<void(sim::Cycles, std::vector<uint8_t>, bool)> fn)
        : bus_(bus), fn_(std::move(fn)) {}
    void on_char(const sim::WireChar& c) override {
        const bool gateway = bus_.driver_enabled();
        // The test comes before the new character is stored, since the bytes held belong to the
        // frame before it. With characters of 1000 cycles, one that starts more than 3500 cycles
        // after the last one ended opens a new frame; exactly 3500 still continues the old one.
        if (!bytes_.empty() && (gateway != gateway_ || c.start > last_ + gap(c))) {
            flush();
        }
        if (bytes_.empty()) {
            start_ = c.start;
            gateway_ = gateway;
        }
        bytes_.push_back(static_cast<uint8_t>(c.payload));
        last_ = c.end;
        char_time_ = c.end - c.start;
    }
    // Ends the frame under way when the line has been silent long enough at `now`.
    void look(sim::Cycles now) {
        // on_char() can end a frame only when another character comes, so poll() calls this to get
        // the last frame of an exchange handed over. The limit is the same 3.5 character times,
        // taken from the last character received.
        if (!bytes_.empty() && now > last_ + char_time_ * 7 / 2) {
            flush();
        }
    }

  private:
    static sim::Cycles gap(const sim::WireChar& c) { return (c.end - c.start) * 7 / 2; }
    void flush() {
        // A copy of the exact size; the buffer keeps its room for the next frame.
        fn_(start_, bytes_, gateway_);
        bytes_.clear();
    }
    sim::Rs485Bus& bus_;
    std::function<void(sim::Cycles, std::vector<uint8_t>, bool)> fn_;
    std::vector<uint8_t> bytes_;
    sim::Cycles start_ = 0, last_ = 0, char_time_ = 0;
    bool gateway_ = false;
};

int json_int(cJSON* o, const char* key, int def) {
    cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsNumber(v) ? v->valueint : def;
}
std::string json_text(cJSON* o, const char* key) {
    cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsString(v) ? v->valuestring : "";
}

}  // namespace

// The hooks installed here capture this, so the object must stay in place for as long as the board
// runs. Handlers already set on the log and the modem are kept and called first.
Control::Control(rig::Rig& rig, Peers peers) : rig_(rig), peers_(std::move(peers)) {
    {
        rig::HostJson doc(rig_.document());
        device_id_ = doc.text("deviceId");
        command_topic_ = doc.text("commandTopic");
        message_topic_ = doc.text("messageTopic");
        cJSON* dev = nullptr;
        cJSON_ArrayForEach(dev, cJSON_GetObjectItemCaseSensitive(doc.get(), "deviceList")) {
            const std::string name = json_text(dev, "deviceId");
            const int protocol = json_int(dev, "protocol", 0);
            // sensorData goes first, so a point found in both lists keeps the fields of its read
            // entry, including rFunctionCode, by which set() tells coils from registers. The
            // commandData entry then only adds the write flag.
            for (const char* list : {"sensorData", "commandData"}) {
                const bool read = list[0] == 's';
                cJSON* p = nullptr;
                cJSON_ArrayForEach(p, cJSON_GetObjectItemCaseSensitive(dev, list)) {
                    Point pt;
                    pt.device = name;
                    pt.identifier = json_text(p, "identifier");
                    pt.protocol = protocol;
                    pt.slave = json_int(p, "slaveAddress", 0);
                    pt.function = json_int(p, read ? "rFunctionCode" : "wFunctionCode", 0);
                    pt.reg = json_int(p, "registerAddress", 0);
                    pt.bytes = json_int(p, "registerByteNum", 2);
                    pt.precise = json_int(p, "precise", 0);
                    pt.meter = json_text(p, "deviceID645");
                    cJSON* code = cJSON_GetObjectItemCaseSensitive(p, "identifier645");
                    // Taken from the double because cJSON clips valueint at the int limit:
                    // 4000000000 would come out as 2147483647.
                    pt.code = cJSON_IsNumber(code) ? static_cast<uint32_t>(code->valuedouble) : 0;
                    // Device and identifier together name a point. The pointer found here is used
                    // at once, before a later push_back() can move the elements.
                    Point* same = nullptr;
                    for (auto& q : points_) {
                        if (q.device == pt.device && q.identifier == pt.identifier) {
                            same = &q;
                        }
                    }
                    if (same == nullptr) {
                        points_.push_back(pt);
                        same = &points_.back();
                    }
                    (read ? same->read : same->write) = true;
                }
            }
        }
    }
    phase_ = "power-up";
    factor_ = rig_.board().pace_factor();
    build_table();

    sim::Board& board = rig_.board();
    // Every board signal, as it changes.
    for (const auto& sig : sim::kBoardSignals) {
        // The unchanging part of the event is built once per signal and shared, so a pin change
        // that nobody listens to captures only a pointer and a level.
        auto head = std::make_shared<const std::string>(
            "\"name\":" + json_string(sig.name) + ",\"peripheral\":" + json_string(sig.peripheral) +
            ",\"level\":");
        board.pins().watch(sig.pin, [this, head](bool level) {
            emit_lazy(rig_.board().now(), "pin",
                      [head, level] { return *head + (level ? "1" : "0"); });
        });
    }
    auto log_prev = rig_.log().on_line;
    rig_.log().on_line = [this, log_prev](const rig::MaintenanceLog::Line& l) {
        if (log_prev) {
            log_prev(l);
        }
        emit(l.at, "log", "\"text\":" + json_string(l.text));
    };
    auto publish_prev = rig_.modem().on_publish;
    rig_.modem().on_publish = [this, publish_prev](const std::string& topic,
                                                   const std::string& payload, bool sent) {
        if (publish_prev) {
            publish_prev(topic, payload, sent);
        }
        if (topic != message_topic_) {
            return;
        }
        const sim::Cycles at = rig_.board().now();
        // A payload on the message topic that contains "action" counts as a reply to a command.
        // Only telemetry that was sent replaces the copy shown by status; unsent telemetry still
        // gives an event, with sent false.
        const bool reply = payload.find("\"action\"") != std::string::npos;
        if (!reply && sent) {
            last_telemetry_ = payload;
            last_telemetry_at_ = at;
        }
        emit(at, reply ? "reply" : "telemetry",
             "\"payload\":" + json_string(payload) + ",\"sent\":" + (sent ? "true" : "false"));
    };
    board.on_reset([this](const sim::ResetRecord& r) {
        emit(r.at, "reset",
             "\"cause\":" + json_string(sim::to_string(r.cause)) +
                 ",\"detail\":" + json_string(r.detail));
        set_phase("power-up");
    });
    if (rig_.bus() != nullptr) {
        // join() gets a bare pointer, so monitor_ must keep the object alive after this block.
        // Frames are decoded only when their event text is wanted; until then the event shares the
        // raw bytes.
        auto monitor = std::make_unique<BusMonitor>(
            *rig_.bus(), [this](sim::Cycles at, std::vector<uint8_t> bytes, bool request) {
                auto frame = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
                emit_lazy(at, "frame", [frame, request] {
                    const DecodedFrame d = decode_frame(*frame, request);
                    return std::string("\"dir\":\"") + (request ? "request" : "reply") +
                           "\",\"protocol\":" + json_string(d.protocol) +
                           ",\"text\":" + json_string(d.text) + "," + d.json;
                });
            });
        rig_.bus()->join("monitor", monitor.get(), [] { return false; });
        monitor_ = std::move(monitor);
    }
}

Control::~Control() {
    // The worker may still be inside upload(), so the cancel flag and the close come before the
    // join, which waits for it to return. Destroying a std::thread that is still joinable would
    // end the program.
    if (uploader_.joinable()) {
        cancel_upload_ = true;
        stream_->close();
        uploader_.join();
    }
}

namespace {

// fields holds ready-made JSON members without braces. A phase event at 1.5 s gives
// {"t":1.500,"kind":"phase","phase":"running"}; with empty fields the comma before them is left
// out too.
std::string event_json(sim::Cycles at, const std::string& kind, const std::string& fields) {
    return "{\"t\":" + seconds(at) + ",\"kind\":" + json_string(kind) +
           (fields.empty() ? "" : "," + fields) + "}";
}

}  // namespace

// history_ and unwritten_ run in step, one entry each per event, so both must be trimmed and
// extended together. The empty function added here marks the text as already written. The oldest
// event is dropped once kHistory are held.
void Control::emit(sim::Cycles at, const std::string& kind, const std::string& fields) {
    if (history_.size() >= kHistory) {
        history_.pop_front();
        unwritten_.pop_front();
    }
    history_.push_back(Event{at, kind, event_json(at, kind, fields)});
    unwritten_.emplace_back();
    for (auto& fn : listeners_) {
        fn(history_.back());
    }
}

// Puts off building the text while nobody listens: the function is stored, and history() calls it
// later. It must therefore own what it uses, by value or shared pointer, and not refer to locals
// of the caller.
void Control::emit_lazy(sim::Cycles at, const char* kind, std::function<std::string()> fields) {
    if (!listeners_.empty()) {
        emit(at, kind, fields());
        return;
    }
    if (history_.size() >= kHistory) {
        history_.pop_front();
        unwritten_.pop_front();
    }
    history_.push_back(Event{at, kind, {}});
    unwritten_.push_back(std::move(fields));
}

// Writes the texts that emit_lazy() put off, once per event, then hands out the deque itself.
// Clearing the function marks the text as written and frees what it held, such as the bytes of a
// frame.
const std::deque<Event>& Control::history() const {
    for (size_t i = 0; i < history_.size(); ++i) {
        if (unwritten_[i]) {
            history_[i].json = event_json(history_[i].at, history_[i].kind, unwritten_[i]());
            unwritten_[i] = nullptr;
        }
    }
    return history_;
}

// Repeating the current phase makes no event, so callers may report a phase as often as they see
// it.
void Control::set_phase(const std::string& phase) {
    if (phase == phase_) {
        return;
    }
    phase_ = phase;
    emit(rig_.board().now(), "phase", "\"phase\":" + json_string(phase));
}

// Finds what has changed since the last call by comparing counters and flags. Modem events carry
// the time the modem recorded; phase and upload events get the board's present time, so they are
// only as exact as the slices are short.
void Control::poll() {
    sim::Modem& modem = rig_.modem();
    const auto& lines = modem.lines();
    // modem_seen_ is the index of the first line not yet reported, so each line becomes one event
    // and a call with nothing new costs one comparison.
    for (; modem_seen_ < lines.size(); ++modem_seen_) {
        emit(lines[modem_seen_].at, "modem", "\"text\":" + json_string(lines[modem_seen_].text));
    }
    if (modem.boots() != boots_seen_) {
        boots_seen_ = modem.boots();
        emit(modem.booted_at(), "modem", "\"text\":\"RDY\",\"ready\":true");
        set_phase("configuration download");
    }
    // (The requests are copied only when there are new ones: this runs after every slice.)
    if (rig_.config_server() != nullptr && rig_.config_server()->request_count() > config_seen_) {
        const auto requests = rig_.config_server()->requests();
        for (; config_seen_ < requests.size(); ++config_seen_) {
            const std::string& path = requests[config_seen_];
            // Keeps what follows the last slash: /config/abc gives abc. Without a slash rfind()
            // returns npos, and npos + 1 wraps to 0, so the whole path is kept.
            url_id_ = path.substr(path.rfind('/') + 1);
            set_phase("MQTT connection");
        }
    }
    if (modem.mqtt_connected() != mqtt_seen_) {
        mqtt_seen_ = modem.mqtt_connected();
        emit(modem.mqtt_changed_at(), "mqtt",
             std::string("\"connected\":") + (mqtt_seen_ ? "true" : "false"));
    }
    const auto& marks = rig_.log().ready_marks();
    if (marks.size() > ready_seen_) {
        ready_seen_ = marks.size();
        set_phase("running");
    }
    if (upload_running_) {
        std::vector<UploadNote> notes;
        {
            // Only the swap happens under the lock, so the worker is not held up while listeners
            // handle the events.
            std::lock_guard<std::mutex> lock(upload_mu_);
            notes.swap(upload_notes_);
        }
        for (const auto& n : notes) {
            std::string fields =
                "\"block\":" + std::to_string(n.blocks) + ",\"total\":" + std::to_string(n.total);
            if (n.done) {
                fields = std::string("\"done\":true,\"ok\":") + (n.ok ? "true" : "false") +
                         ",\"blocks\":" + std::to_string(n.blocks) +
                         ",\"total\":" + std::to_string(n.total) +
                         ",\"text\":" + json_string(n.text);
            }
            emit(rig_.board().now(), "upload", fields);
            // The worker adds its done note last and has only the close of the stream left after
            // it, so the join waits for no more than that.
            if (n.done) {
                finish_upload();
            }
        }
    }
    // The constructor fills monitor_ with a BusMonitor, which is what makes this cast valid.
    if (monitor_) {
        static_cast<BusMonitor*>(monitor_.get())->look(rig_.board().now());
    }
}

// Fills the table used for dispatch, argument parsing and help. An argument entry is its name,
// then whether it may be left out, then whether it takes the rest of the line. Optional arguments
// have to come last, because run() supplies missing values at the end only.
void Control::build_table() {
    auto none = [](std::string name, std::string help, std::function<Answer()> fn) {
        return Command{std::move(name), {}, std::move(help), [fn](const std::vector<std::string>&) {
                           return fn();
                       }};
    };
    commands_ = {
        none("help", "lists the commands",
             [this] {
                 // Reads commands_ when called, not while the table is being built, so the list is
                 // complete and includes help itself.
                 std::string text, json;
                 for (const auto& c : commands_) {
                     std::string args, names;
                     for (const auto& a : c.args) {
                         args += " " + std::string(a.optional ? "[" : "") + a.name +
                                 (a.optional ? "]" : "");
                         names += (names.empty() ? "" : ",") + json_string(a.name);
                     }
                     text += (text.empty() ? "" : "; ") + c.name + args;
                     json += std::string(json.empty() ? "" : ",") +
                             "{\"name\":" + json_string(c.name) + ",\"args\":[" + names +
                             "],\"usage\":" + json_string(c.name + args) +
                             ",\"help\":" + json_string(c.help) + "}";
                 }
                 return Answer{true, text, "[" + json + "]"};
             }),
        none("status", "gateway id, start-up phase, last telemetry, resets and their causes",
             [this] {
                 std::string text =
                     device_id_ + " (" +
                     (url_id_.empty() ? std::string("identifier not yet asked") : url_id_) + "), " +
                     phase_ + ", " + std::to_string(rig_.board().reset_count()) + " resets, at " +
                     seconds(rig_.board().now()) + " s";
                 return Answer{true, text, status_json()};
             }),
        {"key",
         {{"action"}, {"ms", true}},
         "the recovery key: press, release, click (press, release 100 ms later) or hold MS",
         [this](const std::vector<std::string>& a) { return key(a); }},
        none("led", "the LED as the firmware drives it",
             [this] {
                 const bool on = rig_.board().pins().level(sim::Pin{'B', 11});
                 return Answer{true, std::string("LED ") + (on ? "on" : "off"),
                               std::string("{\"led\":") + (on ? "1" : "0") + "}"};
             }),
        none("pins", "the level of every board signal",
             [this] {
                 std::string text;
                 for (const auto& s : sim::kBoardSignals) {
                     text += (text.empty() ? "" : " ") + std::string(s.name) + "=" +
                             (rig_.board().pins().level(s.pin) ? "1" : "0");
                 }
                 return Answer{true, text, pins_json()};
             }),
        none("modem", "the modem's state: powered, running, boots, MQTT link",
             [this] {
                 sim::Modem& m = rig_.modem();
                 std::string text = std::string(m.powered() ? "powered" : "unpowered") + ", " +
                                    (m.running() ? "running" : "off") + ", " +
                                    std::to_string(m.boots()) + " boots, MQTT " +
                                    (m.mqtt_connected() ? "connected" : "not connected");
                 std::string json = std::string("{\"powered\":") +
                                    (m.powered() ? "true" : "false") +
                                    ",\"running\":" + (m.running() ? "true" : "false") +
                                    ",\"boots\":" + std::to_string(m.boots()) +
                                    ",\"mqtt\":" + (m.mqtt_connected() ? "true" : "false") + "}";
                 return Answer{true, text, json};
             }),
        none("points", "the devices and points of the configuration document",
             [this] {
                 std::string text, json;
                 for (const auto& p : points_) {
                     // A point that can be read and written ends in rw, a write-only one in w and
                     // a read-only one in r.
                     text += (text.empty() ? "" : ", ") + p.device + " " + p.identifier +
                             (p.read ? " r" : " ") + (p.write ? "w" : "");
                     json += std::string(json.empty() ? "" : ",") +
                             "{\"device\":" + json_string(p.device) +
                             ",\"point\":" + json_string(p.identifier) +
                             ",\"protocol\":" + std::to_string(p.protocol) +
                             ",\"read\":" + (p.read ? "true" : "false") +
                             ",\"write\":" + (p.write ? "true" : "false") + "}";
                 }
                 return Answer{true, text, "[" + json + "]"};
             }),
        {"set",
         {{"device"}, {"point"}, {"value"}},
         "sets a simulated reading and keeps it (value auto: back to the slow wave)",
         [this](const std::vector<std::string>& a) { return set(a); }},
        {"fault",
         {{"device"}, {"kind"}},
         "puts a simulated device in a fault (silent, crc, slow, pausing, garbage, short) or out "
         "of it (none)",
         [this](const std::vector<std::string>& a) { return fault(a); }},
        {"broker",
         {{"state"}},
         "takes the MQTT broker down or up",
         [this](const std::vector<std::string>& a) {
             // The function is empty when the broker is not the runner's own. broker_up_ changes
             // only after the call has succeeded, so status does not show a change that failed.
             if (!peers_.broker) {
                 return fail("the broker is not the runner's own (--broker)");
             }
             if (a[0] != "up" && a[0] != "down") {
                 return fail("broker: say up or down");
             }
             const bool up = a[0] == "up";
             if (!peers_.broker(up)) {
                 return fail("the broker did not come up");
             }
             broker_up_ = up;
             emit(rig_.board().now(), "peer",
                  std::string("\"peer\":\"broker\",\"up\":") + (up ? "true" : "false"));
             return Answer{true, std::string("broker ") + a[0], ""};
         }},
        {"config",
         {{"state"}},
         "takes the configuration server down or up",
         [this](const std::vector<std::string>& a) {
             if (rig_.config_server() == nullptr) {
                 return fail("no configuration server runs");
             }
             if (a[0] != "up" && a[0] != "down") {
                 return fail("config: say up or down");
             }
             const bool up = a[0] == "up";
             // start() and stop() are called only on a real change of state. Asking for the state
             // it already has still answers ok and gives an event.
             if (up && !config_up_) {
                 if (!rig_.config_server()->start()) {
                     return fail("the configuration server did not come up");
                 }
             } else if (!up && config_up_) {
                 rig_.config_server()->stop();
             }
             config_up_ = up;
             emit(rig_.board().now(), "peer",
                  std::string("\"peer\":\"config\",\"up\":") + (up ? "true" : "false"));
             return Answer{true, std::string("configuration server ") + a[0], ""};
         }},
        {"send",
         {{"device"}, {"point"}, {"action"}, {"value", true}},
         "sends a command on the command topic: read, or write VALUE; the reply comes as an event",
         [this](const std::vector<std::string>& a) { return send(a); }},
        {"publish",
         {{"json", false, true}},
         "publishes this text on the command topic",
         [this](const std::vector<std::string>& a) { return publish(a[0]); }},
        {"upload",
         {{"file"}},
         "sends an image file to the gateway over the maintenance port (XMODEM)",
         [this](const std::vector<std::string>& a) { return upload_file(a); }},
        {"time",
         {{"mode"}, {"factor", true}},
         "pause, resume, real [K] (K times real time) or fast (as fast as possible)",
         [this](const std::vector<std::string>& a) { return time(a); }},
    };
}

// Typed and JSON commands both end here. The number of arguments is checked, then the list is
// filled up with empty strings to its declared length, so a handler may index each argument it
// declares: send D P read has 3 arguments of 4 and arrives with an empty a[3].
Answer Control::run(const std::string& name, const std::vector<std::string>& args) {
    for (const auto& c : commands_) {
        if (c.name != name) {
            continue;
        }
        size_t needed = 0;
        for (const auto& a : c.args) {
            needed += a.optional ? 0 : 1;
        }
        std::string usage = c.name;
        for (const auto& a : c.args) {
            usage += " " + (a.optional ? "[" + a.name + "]" : a.name);
        }
        if (args.size() < needed || args.size() > c.args.size()) {
            return fail("usage: " + usage);
        }
        std::vector<std::string> full = args;
        full.resize(c.args.size());
        return c.run(full);
    }
    return fail("unknown command '" + name + "' (help lists them)");
}

// Splits at white space, with no quoting, so only an argument marked rest can hold spaces. An
// unknown name leaves cmd null; the words are still split, and run() gives the error.
Answer Control::run_line(const std::string& line) {
    std::istringstream in(line);
    std::string name;
    if (!(in >> name)) {
        return fail("empty line (help lists the commands)");
    }
    const Command* cmd = nullptr;
    for (const auto& c : commands_) {
        cmd = c.name == name ? &c : cmd;
    }
    std::vector<std::string> args;
    for (std::string w; in >> std::ws && in.peek() != EOF;) {
        // The last declared argument takes the remainder as it stands: publish {"a": 1} gives the
        // single argument {"a": 1}. std::ws has already removed the spaces before it.
        if (cmd != nullptr && args.size() + 1 == cmd->args.size() && cmd->args.back().rest) {
            std::getline(in, w);
            args.push_back(w);
            break;
        }
        in >> w;
        args.push_back(w);
    }
    return run(name, args);
}

// Takes the arguments by name from a JSON object and puts them in the declared order for run(). An
// empty body counts as an empty object, so commands without arguments need none; fields the
// command does not declare are ignored.
Answer Control::run_json(const std::string& name, const std::string& body) {
    const Command* cmd = nullptr;
    for (const auto& c : commands_) {
        cmd = c.name == name ? &c : cmd;
    }
    if (cmd == nullptr) {
        return fail("unknown command '" + name + "' (help lists them)");
    }
    std::vector<std::string> args;
    rig::HostJson doc(body.empty() ? "{}" : body);
    if (!doc || !cJSON_IsObject(doc.get())) {
        return fail("the body is not a JSON object");
    }
    for (const auto& a : cmd->args) {
        cJSON* v = cJSON_GetObjectItemCaseSensitive(doc.get(), a.name.c_str());
        if (v == nullptr) {
            break;  // the rest are left out (run() says whether that may be)
        }
        if (cJSON_IsString(v)) {
            args.push_back(v->valuestring);
        } else if (cJSON_IsNumber(v)) {
            char b[40];
            // Fifteen digits turn 21.5 back into 21.5 and 3 into 3, without the binary noise that
            // more digits could show.
            std::snprintf(b, sizeof b, "%.15g", v->valuedouble);
            args.push_back(b);
        } else {
            return fail(a.name + ": a string or a number");
        }
    }
    return run(name, args);
}

std::string Control::pins_json() const {
    std::string json;
    for (const auto& s : sim::kBoardSignals) {
        json += std::string(json.empty() ? "" : ",") + json_string(s.name) + ":" +
                (rig_.board().pins().level(s.pin) ? "1" : "0");
    }
    return "{" + json + "}";
}

// The last telemetry goes in as a string and not as a nested object, so a reader has to parse it a
// second time to get at its values.
std::string Control::status_json() const {
    std::string resets;
    const auto& rs = rig_.board().resets();
    // Starts at 1, so the first record is not listed: three records give two entries.
    for (size_t i = 1; i < rs.size(); ++i) {
        resets += std::string(resets.empty() ? "" : ",") + "{\"t\":" + seconds(rs[i].at) +
                  ",\"cause\":" + json_string(sim::to_string(rs[i].cause)) +
                  ",\"detail\":" + json_string(rs[i].detail) + "}";
    }
    std::string faults;
    for (const auto& [d, f] : faults_) {
        faults += std::string(faults.empty() ? "" : ",") + json_string(d) + ":" + json_string(f);
    }
    return "{\"deviceId\":" + json_string(device_id_) + ",\"identifier\":" + json_string(url_id_) +
           ",\"phase\":" + json_string(phase_) + ",\"t\":" + seconds(rig_.board().now()) +
           ",\"telemetry\":" + json_string(last_telemetry_) +
           ",\"telemetryAt\":" + seconds(last_telemetry_at_) + ",\"resets\":[" + resets +
           "],\"pins\":" + pins_json() + ",\"broker\":" + (broker_up_ ? "true" : "false") +
           ",\"config\":" + (config_up_ ? "true" : "false") + ",\"faults\":{" + faults +
           "},\"paused\":" + (paused_ ? "true" : "false") +
           ",\"factor\":" + std::to_string(factor_) +
           ",\"upload\":" + (upload_running_ ? "true" : "false") +
           ",\"commandTopic\":" + json_string(command_topic_) +
           ",\"messageTopic\":" + json_string(message_topic_) + "}";
}

// The key pulls PA1 low while pressed. click and hold press at once and leave the release to an
// event on the board's scheduler, so the wait counts in virtual time and the answer comes back
// before the key is up.
Answer Control::key(const std::vector<std::string>& a) {
    sim::Board& board = rig_.board();
    const sim::Pin pin{'A', 1};
    // The event is made on first use and reused after that. Its handler captures pin by value and
    // reaches the board through this, because it runs after key() has returned.
    auto release_in = [&](sim::Cycles after) {
        if (!key_release_) {
            key_release_ =
                std::make_unique<sim::Event>(board.scheduler(), "key.release",
                                             [this, pin] { rig_.board().pins().drive(pin, true); });
        }
        key_release_->schedule_in(after);
    };
    if (a[0] == "press") {
        board.pins().drive(pin, false);
        return {true, "key pressed", ""};
    }
    if (a[0] == "release") {
        board.pins().drive(pin, true);
        return {true, "key released", ""};
    }
    if (a[0] == "click") {
        board.pins().drive(pin, false);
        release_in(sim::from_ms(100));
        return {true, "key pressed, released in 100 ms", ""};
    }
    if (a[0] == "hold") {
        double ms = 0;
        // A missing MS arrives as an empty string and fails in number(). The upper bound of
        // 3600000 ms is one hour.
        if (!number(a[1], ms) || ms <= 0 || ms > 3.6e6) {
            return fail("key hold MS: a time in milliseconds, up to an hour");
        }
        board.pins().drive(pin, false);
        release_in(sim::from_us(static_cast<uint64_t>(ms * 1000)));
        return {true, "key held for " + a[1] + " ms", ""};
    }
    return fail("key: press, release, click or hold MS");
}

// Gives null when the point exists but does not allow the wanted direction. The pointer leads into
// points_, so it lasts only while nothing is added there.
const Point* Control::find_point(const std::string& device, const std::string& identifier,
                                 bool writable) const {
    for (const auto& p : points_) {
        if (p.device == device && p.identifier == identifier && (writable ? p.write : p.read)) {
            return &p;
        }
    }
    return nullptr;
}

// Sets a reading in the model behind a read point and marks it as held, or with auto only lifts
// the hold. Protocol 3 goes to a Modbus slave, any other number to a meter. The checks come before
// the hold, so a refused value leaves the hold as it was.
Answer Control::set(const std::vector<std::string>& a) {
    const Point* p = find_point(a[0], a[1], false);
    if (p == nullptr) {
        return fail("no read point '" + a[1] + "' at device '" + a[0] + "' (points lists them)");
    }
    const bool release = a[2] == "auto";
    double v = 0;
    if (!release && !number(a[2], v)) {
        return fail("set: the value must be a number or auto");
    }
    if (p->protocol == 3) {
        sim::ModbusSlave* s = rig_.slave(static_cast<uint8_t>(p->slave));
        if (s == nullptr) {
            return fail(a[0] + " is not simulated");
        }
        const unsigned reg = static_cast<unsigned>(p->reg);
        // Function code 1 reads coils, where any nonzero value means on; the scaling and the range
        // test below are for registers alone.
        if (p->function == 1) {
            rig_.hold_coil(static_cast<uint8_t>(p->slave), reg, !release);
            if (!release) {
                s->set_coil(reg, v != 0);
            }
        } else {
            // The register holds the reading without its decimal point: 21.5 with one decimal
            // becomes 215. Rounding corrects products that land just beside the whole number.
            const double raw = std::round(v * std::pow(10.0, p->precise));
            const bool wide = p->bytes == 4;
            // A value passes if it fits as either signed or unsigned: -32768 to 65535 for one
            // register, -2147483648 to 4294967295 for two. With one decimal, 6553.5 is thus the
            // largest reading for one register.
            if (!release &&
                (wide ? raw < -2147483648.0 || raw > 4294967295.0 : raw < -32768 || raw > 65535)) {
                return fail(a[2] + " does not fit the point's " + std::to_string(p->bytes) +
                            " bytes with " + std::to_string(p->precise) + " decimals");
            }
            rig_.hold_register(static_cast<uint8_t>(p->slave), reg, !release);
            if (wide) {
                rig_.hold_register(static_cast<uint8_t>(p->slave), reg + 1, !release);
            }
            if (!release) {
                // Goes through int64_t because converting a negative double straight to an
                // unsigned type is undefined. The result is the two's complement pattern: -5
                // becomes 0xFFFFFFFB, and its low half 0xFFFB is right for a single register as
                // well.
                const auto n = static_cast<uint32_t>(static_cast<int64_t>(raw));
                // High word first: 70000 is 0x00011170, so reg gets 1 and reg + 1 gets 0x1170.
                if (wide) {
                    s->set_register(reg, static_cast<uint16_t>(n >> 16));
                    s->set_register(reg + 1, static_cast<uint16_t>(n));
                } else {
                    s->set_register(reg, static_cast<uint16_t>(n));
                }
            }
        }
    } else {
        sim::Dlt645Meter* m = rig_.meter(p->meter);
        if (m == nullptr) {
            return fail(a[0] + " is not simulated");
        }
        if (!release && !m->set_value(p->code, v)) {
            return fail("the meter cannot hold " + a[2] + " at that identifier");
        }
        rig_.hold_item(p->meter, p->code, !release);
    }
    if (release) {
        return {true, a[0] + " " + a[1] + " follows its slow wave again", ""};
    }
    return {true, a[0] + " " + a[1] + " = " + a[2], ""};
}

// Applies the fault to the simulated models behind all the device's points, so a model reached by
// several points is set several times with the same values. A kind other than pausing also puts
// back the model's own pacing.
Answer Control::fault(const std::vector<std::string>& a) {
    // "pausing" is no reply fault but the wire's pacing: the reply stops for ten character
    // times after every three bytes (longer than t3.5, so that a Modbus master sees the reply
    // end; DL/T 645 sets no limit on such gaps). The device's own pacing comes back with "none".
    static const struct {
        const char* name;
        sim::ModbusSlave::Fault modbus;
        sim::Dlt645Meter::Fault meter;
    } kinds[] = {
        {"none", sim::ModbusSlave::Fault::kNone, sim::Dlt645Meter::Fault::kNone},
        {"silent", sim::ModbusSlave::Fault::kSilent, sim::Dlt645Meter::Fault::kSilent},
        {"crc", sim::ModbusSlave::Fault::kBadCrc, sim::Dlt645Meter::Fault::kBadChecksum},
        {"slow", sim::ModbusSlave::Fault::kLate, sim::Dlt645Meter::Fault::kLate},
        {"pausing", sim::ModbusSlave::Fault::kNone, sim::Dlt645Meter::Fault::kNone},
        {"garbage", sim::ModbusSlave::Fault::kGarbage, sim::Dlt645Meter::Fault::kGarbage},
        {"short", sim::ModbusSlave::Fault::kShort, sim::Dlt645Meter::Fault::kShort},
    };
    // The struct has no name, so decltype supplies the pointer type; null means that no row
    // matched.
    const auto* kind = static_cast<decltype(&kinds[0])>(nullptr);
    for (const auto& k : kinds) {
        kind = a[1] == k.name ? &k : kind;
    }
    if (kind == nullptr) {
        return fail("fault: none, silent, crc, slow, pausing, garbage or short");
    }
    const bool pausing = a[1] == "pausing";
    // emplace() keeps the first entry for a model, which is the pacing it had before this method
    // first changed it. A second pausing thus does not store the altered pacing as the model's
    // own. own is a copy, so the stored entry stays unchanged.
    auto pacing = [&](const void* model, const sim::WirePacing& now, const sim::Frame& f) {
        auto own = own_pacing_.emplace(model, now).first->second;
        if (pausing) {
            own.pause = f.char_time() * 10;
            own.every = 3;
        }
        return own;
    };
    // known and hit separate two errors: a device the document does not name, and one it names but
    // no model stands for.
    unsigned hit = 0;
    bool known = false;
    for (const auto& p : points_) {
        if (p.device != a[0]) {
            continue;
        }
        known = true;
        if (p.protocol == 3) {
            if (auto* s = rig_.slave(static_cast<uint8_t>(p.slave))) {
                s->set_fault(kind->modbus);
                s->set_pacing(pacing(s, s->pacing(), s->frame()));
                ++hit;
            }
        } else if (auto* m = rig_.meter(p.meter)) {
            m->set_fault(kind->meter);
            m->set_pacing(pacing(m, m->pacing(), m->frame()));
            ++hit;
        }
    }
    if (!known) {
        return fail("no device '" + a[0] + "' in the document (points lists them)");
    }
    if (hit == 0) {
        return fail(a[0] + " is not simulated");
    }
    // faults_ lists only devices in a fault, so status has no entry for the others.
    if (a[1] == "none") {
        faults_.erase(a[0]);
    } else {
        faults_[a[0]] = a[1];
    }
    emit(rig_.board().now(), "fault",
         "\"device\":" + json_string(a[0]) + ",\"fault\":" + json_string(a[1]));
    return {true, a[0] + (a[1] == "none" ? " answers normally" : " " + a[1]), ""};
}

// Builds the command as JSON and publishes it, with action "0" for write and "1" for read. Reading
// point temp of device m1 with id 7 gives
// {"action":"1","identifier":"temp","deviceId":"m1","messageId":"7"}. An ok answer means only that
// the text went to the publisher; it says nothing of the gateway's reply.
Answer Control::send(const std::vector<std::string>& a) {
    const bool write = a[2] == "write";
    if (!write && a[2] != "read") {
        return fail("send: the action is read or write");
    }
    double v = 0;
    if (write && !number(a[3], v)) {
        return fail("send ... write VALUE: the value must be a number");
    }
    if (!write && !a[3].empty()) {
        return fail("send ... read takes no value");
    }
    // What the firmware does with a device or point it does not know is its business: it
    // answers with state 0, so the command goes out as asked.
    const std::string id = std::to_string(++message_id_);
    std::string json = "{\"action\":\"" + std::string(write ? "0" : "1") +
                       "\",\"identifier\":" + json_string(a[1]) +
                       ",\"deviceId\":" + json_string(a[0]);
    if (write) {
        json += ",\"parameter\":" + a[3];
    }
    json += ",\"messageId\":" + json_string(id) + "}";
    Answer r = publish(json);
    if (r.ok) {
        r.json = "{\"messageId\":" + json_string(id) + ",\"payload\":" + json_string(json) + "}";
    }
    return r;
}

// Hands the text on as it is, without checking that it is JSON. The publisher and the topic are
// both tested first, so a refused message leaves no command event.
Answer Control::publish(const std::string& payload) {
    if (!peers_.publish) {
        return fail("no publisher");
    }
    if (command_topic_.empty()) {
        return fail("the document names no command topic");
    }
    peers_.publish(command_topic_, payload);
    // A fast run would otherwise run on past the message while the broker hands it over; the
    // modem's next look waits for it (a paced run takes it as it comes).
    rig_.modem().hold_mqtt(2000);
    emit(rig_.board().now(), "command", "\"payload\":" + json_string(payload));
    return {true, "published on " + command_topic_ + ": " + payload, ""};
}

// Connects the host's end of the maintenance port at the first upload and leaves it connected for
// later ones. A tee on the output of USART 2 feeds both the log and the stream, so the log goes on
// receiving during a transfer.
void Control::attach_pc() {
    if (stream_) {
        return;
    }
    sim::Board& board = rig_.board();
    stream_ = std::make_unique<MaintenanceStream>(board.scheduler(), board.usart(2));
    auto tee = std::make_unique<sim::SerialTee>();
    tee->to = {&rig_.log(), stream_.get()};
    board.usart(2)->connect_tx(tee.get());
    // connect_tx() was given a bare pointer, so the tee must stay alive in stream_tee_.
    stream_tee_ = std::move(tee);
}

// Starts the transfer on a worker thread and returns at once; progress and result arrive through
// poll() while the caller goes on calling run(slice). The tests come first, so a refusal changes
// nothing.
Answer Control::upload(std::vector<uint8_t> image) {
    if (image.empty()) {
        return fail("upload: the image is empty");
    }
    if (image.size() > gwmaint::max_image_bytes()) {
        return fail("upload: " + std::to_string(image.size()) +
                    " bytes is more than one transfer "
                    "can carry (" +
                    std::to_string(gwmaint::max_image_bytes()) + ")");
    }
    for (const auto& [what, path] : rig_.pty_paths()) {
        if (what == "maintenance") {
            return fail("the maintenance port is bridged to " + path + ": upload from there");
        }
    }
    if (upload_running_) {
        return fail("an image transfer is under way");
    }
    attach_pc();
    stream_->open();
    cancel_upload_ = false;
    upload_running_ = true;
    set_phase("image transfer");
    // Read before the image is moved into the thread, which leaves the vector here empty. The
    // block count rounds up: two full blocks and one byte more make 3.
    const size_t bytes = image.size();
    const size_t total = (bytes + gwmaint::kBlockBytes - 1) / gwmaint::kBlockBytes;
    emit(rig_.board().now(), "upload",
         "\"block\":0,\"total\":" + std::to_string(total) + ",\"bytes\":" + std::to_string(bytes));
    // Assigning to a std::thread that is still joinable would end the program; finish_upload()
    // joins before it clears upload_running_, which was tested above. The worker uses the stream,
    // the cancel flag and the notes, and leaves the board and the listeners to the caller's
    // thread.
    uploader_ = std::thread([this, image = std::move(image), total] {
        gwmaint::Uploader up(*stream_);
        up.set_cancel_flag(&cancel_upload_);
        size_t blocks = 0;
        // blocks is used by the worker alone and needs no lock, whereas upload_notes_ is shared
        // with poll().
        up.on_progress([this, &blocks](const gwmaint::Progress& p) {
            blocks = p.blocks_done;
            std::lock_guard<std::mutex> lock(upload_mu_);
            upload_notes_.push_back({false, false, p.blocks_done, p.blocks_total, {}});
        });
        const gwmaint::UploadResult r = up.upload(image);
        // The result first, then the close: while the stream is open the tool has the word and
        // the board waits, so a fast board cannot run past the end before the result is there.
        {
            std::lock_guard<std::mutex> lock(upload_mu_);
            upload_notes_.push_back({true, r == gwmaint::UploadResult::kRestarted, blocks, total,
                                     gwmaint::Uploader::describe(r)});
        }
        stream_->close();
    });
    return {true,
            "uploading " + std::to_string(bytes) + " bytes in " + std::to_string(total) + " blocks",
            ""};
}

// The join comes before the flag falls, because upload() takes a false flag to mean that uploader_
// is free for a new thread.
void Control::finish_upload() {
    if (uploader_.joinable()) {
        uploader_.join();
    }
    upload_running_ = false;
}

// Moves the board on by one slice. During an upload the worker and the board take turns: while the
// tool has the word the board waits for it, and otherwise the board runs until the word passes
// back or the slice is used up.
void Control::run(sim::Cycles slice) {
    sim::Board& board = rig_.board();
    if (!upload_running_) {
        board.run_for(slice);
        return;
    }
    const sim::Cycles end = board.now() + slice;
    while (board.now() < end) {
        // The board runs on without the tool only when the tool has the word and the wait for it
        // fails, and then by 10 ms at most and not past the end of the slice.
        if (stream_->tool_has_word() && !stream_->wait_for_tool(2000)) {
            // The tool is slow to answer: the gateway's time goes on, as on a real line.
            board.run_for(std::min<sim::Cycles>(end - board.now(), sim::from_ms(10)));
            continue;
        }
        board.run_until([this] { return stream_->tool_has_word(); }, end - board.now());
    }
}

// load_image() answers with the reason for a failure; an empty string means that image can be
// used.
Answer Control::upload_file(const std::vector<std::string>& a) {
    if (!peers_.load_image) {
        return fail("no files here: send the image's bytes");
    }
    std::vector<uint8_t> image;
    const std::string why = peers_.load_image(a[0], image);
    if (!why.empty()) {
        return fail(why);
    }
    return upload(std::move(image));
}

// factor_ is the chosen pace, with 0 for no pacing, and paused_ is kept apart from it, so resume
// returns to the pace chosen before. Pausing only sets the flag: run(slice) does not look at it,
// so holding back the slices is up to its caller.
Answer Control::time(const std::vector<std::string>& a) {
    sim::Board& board = rig_.board();
    std::string text;
    if (a[0] == "pause") {
        paused_ = true;
        text = "paused at " + seconds(board.now()) + " s";
    } else if (a[0] == "resume") {
        paused_ = false;
        board.set_pace(factor_);
        text = "running";
    } else if (a[0] == "fast") {
        factor_ = 0;
        board.set_pace(0);
        text = "as fast as possible";
    } else if (a[0] == "real") {
        double k = 1;
        // Without K the factor stays 1. Zero is refused here because a factor of 0 stands for
        // fast.
        if (!a[1].empty() && (!number(a[1], k) || k <= 0 || k > 1000)) {
            return fail("time real K: a factor above 0, up to 1000");
        }
        factor_ = k;
        board.set_pace(k);
        text = a[1].empty() ? "real time" : a[1] + " times real time";
    } else {
        return fail("time: pause, resume, real [K] or fast");
    }
    // The modem takes what comes from the broker by the board's pace: the same as the board's.
    rig_.modem().set_paced(board.pace_factor() > 0);
    emit(board.now(), "time",
         std::string("\"paused\":") + (paused_ ? "true" : "false") +
             ",\"factor\":" + std::to_string(factor_));
    return {true, text, ""};
}

}  // namespace control
