// One control surface of a running gateway: the operations a user has on the board, its models
// and its peers, defined once as a table of commands with named arguments and a typed answer,
// and the events the board pushes as they happen, stamped with its virtual time.
//
// The console, the HTTP/JSON API and the browser page are faces over this table; none of them
// holds logic of its own. The control does no I/O: it acts on the rig it is given, and reaches
// the peers outside the process (the broker, a publisher) through the hooks of `Peers`.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <atomic>
#include <mutex>
#include <thread>

#include "board/sim_time.h"
#include "devices/rs485_bus.h"
#include "gateway_rig.h"

namespace control {

// The answer to one command: whether it was carried out, one line for a person, and the details
// as a JSON value ("" when there are none).
struct Answer {
    bool ok = true;
    std::string text;
    std::string json;
};

// Something that happened on the board: its virtual time, its kind ("log", "telemetry", "reply",
// "frame", "pin", "modem", "mqtt", "reset", "phase", "upload", "peer", "time") and a JSON object
// with the kind's fields, "t" and "kind" included.
struct Event {
    sim::Cycles at = 0;
    std::string kind;
    std::string json;
};

struct Arg {
    std::string name;
    bool optional = false;
    bool rest = false;  // takes the rest of a console line (a JSON text)
};

struct Command {
    std::string name;
    std::vector<Arg> args;
    std::string help;
    std::function<Answer(const std::vector<std::string>&)> run;
};

// What lies outside the rig: hooks the owner provides (an empty one: not offered).
struct Peers {
    // Takes the broker down (false) or up (true); true when that worked.
    std::function<bool(bool up)> broker;
    // Publishes one message (a command on the command topic), without waiting for the broker.
    std::function<void(const std::string& topic, const std::string& payload)> publish;
    // Reads an image file for `upload FILE`: empty when `image` holds it, else why not.
    std::function<std::string(const std::string& path, std::vector<uint8_t>& image)> load_image;
};

// A point of the configuration document: what the firmware reads or writes at a device.
struct Point {
    std::string device;
    std::string identifier;
    int protocol = 0;  // the document's code: 1 DL/T 645-2007, 2 DL/T 645-1997, 3 Modbus
    bool read = false;
    bool write = false;
    // Modbus: slave, function, register, bytes, decimals; DL/T 645: the meter and identifier.
    int slave = 0;
    int function = 0;
    int reg = 0;
    int bytes = 2;
    int precise = 0;
    std::string meter;
    uint32_t code = 0;
};

// JSON text of a string, quoted and escaped.
std::string json_string(const std::string& s);

class Control {
  public:
    Control(rig::Rig& rig, Peers peers);
    ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    const std::vector<Command>& commands() const { return commands_; }
    // A console line: the command's name, then its arguments separated by blanks.
    Answer run_line(const std::string& line);
    // A command with its arguments in order.
    Answer run(const std::string& name, const std::vector<std::string>& args);
    // A command with its arguments as a JSON object of named values (strings or numbers).
    Answer run_json(const std::string& name, const std::string& body);
    // Starts an image transfer over the maintenance port: gateway-maint's uploader, on a thread
    // of its own, progress and result as events.
    Answer upload(std::vector<uint8_t> image);
    // Runs the board for `slice` of virtual time; during an upload only while the uploader
    // waits for the gateway (it holds virtual time while it has the word).
    void run(sim::Cycles slice);

    // Called for every event from now on.
    void subscribe(std::function<void(const Event&)> fn) { listeners_.push_back(std::move(fn)); }
    // The latest events (at most `kHistory`), oldest first: what a face that comes late shows.
    const std::deque<Event>& history() const;
    static constexpr size_t kHistory = 400;

    // Looks at what the board did since the last call (the modem's lines, the start-up's
    // progress, a frame that has ended): the owner calls it after every run slice.
    void poll();
    // The owner has cleared the modem's lines and the log's marks (after a poll()).
    void forget_seen() {
        modem_seen_ = 0;
        ready_seen_ = 0;
    }
    // Whether the owner should hold virtual time (the user paused it).
    bool paused() const { return paused_; }
    const std::vector<Point>& points() const { return points_; }
    // The gateway's identity: the document's "deviceId" and the identifier in the
    // configuration URL (empty until the firmware asked for its document).
    std::string device_id() const { return device_id_; }
    std::string url_identifier() const { return url_id_; }
    std::string phase() const { return phase_; }

  private:
    void build_table();
    void emit(sim::Cycles at, const std::string& kind, const std::string& fields);
    // As emit, for the frequent kinds (pins, frames): with no one listening, the event's text is
    // written only when history() is read, so that a fast run does not format thousands of
    // events a virtual minute that drop out of the history unread.
    void emit_lazy(sim::Cycles at, const char* kind, std::function<std::string()> fields);
    void set_phase(const std::string& phase);
    std::string status_json() const;
    std::string pins_json() const;
    const Point* find_point(const std::string& device, const std::string& identifier,
                            bool writable) const;
    Answer key(const std::vector<std::string>& a);
    Answer set(const std::vector<std::string>& a);
    Answer fault(const std::vector<std::string>& a);
    Answer send(const std::vector<std::string>& a);
    Answer publish(const std::string& payload);
    Answer upload_file(const std::vector<std::string>& a);
    Answer time(const std::vector<std::string>& a);
    void attach_pc();

    rig::Rig& rig_;
    Peers peers_;
    std::vector<Command> commands_;
    std::vector<Point> points_;
    std::string device_id_, url_id_, command_topic_, message_topic_;
    std::vector<std::function<void(const Event&)>> listeners_;
    mutable std::deque<Event> history_;
    // Beside each event of the history: its fields still to be written (empty when written).
    mutable std::deque<std::function<std::string()>> unwritten_;
    std::string phase_;
    std::string last_telemetry_;
    sim::Cycles last_telemetry_at_ = 0;
    size_t modem_seen_ = 0;
    unsigned boots_seen_ = 0;
    bool mqtt_seen_ = false;
    size_t ready_seen_ = 0;
    size_t config_seen_ = 0;
    bool broker_up_ = true;
    bool config_up_ = true;
    bool paused_ = false;
    double factor_ = 1;
    unsigned message_id_ = 0;
    std::unique_ptr<sim::Event> key_release_;
    void finish_upload();
    std::unique_ptr<class MaintenanceStream> stream_;
    std::unique_ptr<sim::SerialSink> stream_tee_;
    std::unique_ptr<sim::SerialSink> monitor_;
    bool upload_running_ = false;
    std::thread uploader_;
    std::atomic<bool> cancel_upload_{false};
    // What the uploader's thread reports, taken by poll() on the board's thread.
    std::mutex upload_mu_;
    struct UploadNote {
        bool done;
        bool ok;
        size_t blocks, total;
        std::string text;
    };
    std::vector<UploadNote> upload_notes_;
    std::map<std::string, std::string> faults_;          // device -> fault in force
    std::map<const void*, sim::WirePacing> own_pacing_;  // a model's pacing before a fault
};

}  // namespace control
