// The soak: one gateway on the virtual board (as fast as it goes) against a real mosquitto, a
// real configuration server and the simulated field devices, for days of virtual time, under a
// seeded schedule of faults:
//   - broker outages of 1 s to 10 min at random times, the first during the start-up; some of
//     them with a listener on the broker's port that accepts TCP and never speaks MQTT;
//   - the configuration server down for a while (boots in that time use the stored copy);
//   - a Modbus slave that stops answering for a while; a meter whose replies carry a bad
//     checksum for a while;
//   - bursts of read and write commands;
//   - readings of the field devices that move every few minutes;
//   - in a run of 26 days or more, a stretch of some 25 days without a fault that restarts the
//     gateway, so that its millisecond counter (0 to 2147483646 ms, 24.86 days) starts again
//     from 0 inside the run.
//
// The run only records what happened at the gateway's edges (the modem's hand-overs to the
// broker, what the subscriber received, the requests the slaves heard, the board's resets, the
// start-up byte, the process's memory) beside what the soak itself did (its schedule, its
// commands, the readings it gave the devices). The account is then drawn from that record alone,
// never from what the gateway says about itself: expected cycles from the virtual clock, the
// document's interval and the schedule; every command's reply; every write on the bus; every
// published value against the device's own value at the time of its read; bounds on restarts,
// reply latencies and memory. Whatever it cannot explain is "unexplained", grouped by kind.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace soak {

// Faults planted in the world around the firmware (the device models, the modem), never in the
// firmware, for showing that the account sees them.
enum class WorldMutant : uint8_t {
    kNone,
    kValueOffByOne,       // a slave holds one unit more than the value the soak gave it
    kPublishStopsAtBoot,  // from the second restart on, the modem refuses every publish
    kSlowRestart,         // from the first restart on, the modem takes minutes to come up
};

struct Options {
    double days = 30;
    uint64_t seed = 1;
    WorldMutant mutant = WorldMutant::kNone;
    // Progress lines (one per virtual day) to this stream, when set.
    std::ostream* progress = nullptr;
};

struct Window {
    double from = 0;
    double to = 0;
    bool overlaps(double a, double b) const { return from <= b && to >= a; }
    bool contains(double t) const { return t >= from && t <= to; }
};

// What the soak planned and did.
struct Outage {
    Window w;
    bool silent = false;
};

enum class PointKind : uint8_t { kRegister, kCoil, kMeter };

// One read point of the document, with the history of the value its device held.
struct Point {
    std::string device;
    std::string key;
    PointKind kind = PointKind::kRegister;
    uint8_t slave = 0;
    uint16_t reg = 0;
    int bytes = 2;       // registers: 2 or 4
    int decimals = 0;    // registers: the document's precision; meters: the item's decimals
    uint32_t item = 0;   // meters: the data identifier
    bool first = false;  // the meter's first point (what a read command returns)
    std::vector<std::pair<double, double>> truth;  // (from, value), in time order
};

struct SentCommand {
    std::string id;
    double at = 0;  // published to the broker
    char action = '0';
    std::string device;
    std::string identifier;
    int parameter = 0;
    // Writes: what the bus must carry for it.
    uint8_t slave = 0;
    uint8_t function = 0;
    uint16_t reg = 0;
    uint16_t wire_value = 0;
};

// What the gateway did, as seen at its edges.
// One entry of a telemetry message, kept small: a month of them stays in the record.
struct Reading {
    int32_t point = -1;    // index in Record::points
    int32_t decimals = 0;  // printed; -1 when not a number
    double value = 0;
};

struct Telemetry {
    double at = 0;  // handed to the broker by the modem (or refused)
    bool sent = false;
    bool delivered = false;
    double delivered_at = 0;  // the subscriber had it (the soak waits for it after each step)
    uint64_t order = 0;       // place among the subscriber's messages
    bool parsed = true;
    std::vector<Reading> readings;
    std::vector<std::string> unknown;  // "device key" of entries that name no configured point
};

struct Reply {
    double at = 0;
    bool sent = false;
    bool delivered = false;
    double delivered_at = 0;
    uint64_t order = 0;
    std::string id, action, identifier, device;
    int state = -1;
    bool has_parameter = false;
    int parameter = 0;
    bool has_value = false;
    double value = 0;
    int value_decimals = 0;
};

struct Write {
    double at = 0;  // end of the request on the wire
    uint8_t slave = 0;
    uint8_t function = 0;
    uint16_t reg = 0;
    uint16_t value = 0;
};

struct Reset {
    double at = 0;
    bool software = true;  // the chip's own reset request
    std::string cause;
};

struct Stray {
    double at = 0;
    std::string what;
};

struct Record {
    // The world.
    uint64_t seed = 0;
    double end = 0;
    double interval = 60;
    std::vector<Outage> outages;
    std::vector<Window> config_down;
    std::map<std::string, std::vector<Window>> device_faults;  // by device id
    std::vector<Point> points;
    std::vector<SentCommand> commands;
    uint64_t command_bursts = 0;
    // The edges.
    std::vector<Telemetry> telemetry;
    std::vector<Reply> replies;
    std::vector<Write> writes;
    std::vector<Reset> resets;                    // after the power-on
    std::vector<double> ready;                    // start-up byte on the maintenance port
    std::vector<Stray> strays;                    // delivered but never published, or unreadable
    std::vector<std::pair<double, long>> rss_kb;  // (virtual s, resident kB)
    std::vector<long> record_kb;                  // beside each: the record's own share
    long peak_rss_kb = 0;
    double wall_seconds = 0;
    std::vector<std::string> setup_failures;  // peers that did not come up
};

// The design's bounds the account holds the gateway to.
struct Bounds {
    double startup_s = 0;       // reset to start-up byte, every wait at its time-out
    double attempt_s = 0;       // one broker connection attempt that fails
    double retry_first_s = 10;  // waits between attempts: first, doubling, at most
    double retry_max_s = 300;
    double detect_s = 5;       // broker gone to the restart it causes
    double acquisition_s = 0;  // one acquisition cycle, every read at its time-out
    double cycle_max_s = 0;    // longest pass of the loop outside a fault window
    double cycle_min_s = 0;    // shortest
    double reply_s = 0;        // command published to its reply handed to the broker
    double delivery_s = 0;     // handed to the broker to the subscriber's copy (one soak step)
    double rss_peak_mib = 0;
    double rss_growth_mib = 0;  // besides the record's own
};
Bounds bounds_for(const Record& r);

struct Account {
    // Unexplained, by kind: how many and the first few, each with its virtual time.
    struct Kind {
        uint64_t count = 0;
        std::vector<std::string> first;
    };
    std::map<std::string, Kind> unexplained;
    uint64_t total() const;
    // Figures.
    uint64_t expected_stretch_cycles = 0;  // cycles the stretches outside windows must hold
    uint64_t cycles_delivered = 0;
    uint64_t cycles_in_windows = 0;  // delivered inside a window
    uint64_t not_delivered_excused = 0;
    uint64_t points_missing_excused = 0;
    uint64_t values_checked = 0;
    uint64_t commands_replied = 0;
    uint64_t commands_excused = 0;
    uint64_t writes_matched = 0;
    uint64_t resets_explained = 0;
    double longest_restart_s = 0;
    double longest_reply_s = 0;
    double longest_cycle_s = 0;
    double longest_delivery_s = 0;
    double window_s = 0;  // virtual time inside windows
    double rss_growth_mib = 0;
    std::string text;  // the printed account
};

// Runs the soak and records it.
Record record(const Options& options);
// Draws the account from a record.
Account account(const Record& r);

// A fault planted in a recorded event stream.
struct StreamMutant {
    std::string name;
    std::string kind;  // the kind of unexplained it must give at least
    // Changes the record; false when the record holds nothing it can change.
    std::function<bool(Record&)> apply;
};
const std::vector<StreamMutant>& stream_mutants();

const char* to_string(WorldMutant m);
bool parse_mutant(const std::string& name, WorldMutant& m);

}  // namespace soak
