// The soak's run: the schedule, the world it drives and the record of the gateway's edges.
#include "soak.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <thread>

#include "board/board.h"
#include "gateway_rig.h"
#include "peers.h"

namespace soak {

namespace {

using sim::Cycles;
using sim::from_ms;
using Clock = std::chrono::steady_clock;

constexpr double kDay = 86400.0;
// Virtual time a message handed to the broker may wait for the subscriber's copy before the run
// holds until it comes (the account's delivery bound adds one step of the run to it).
constexpr double kDeliveryWaitS = 600;
// Wall-clock bound of a wait for the real broker and subscriber.
constexpr auto kWall = std::chrono::seconds(30);
// The devices' readings move this often: more often than a cycle, so that every acquisition
// window holds a value the one before could not have read.
constexpr double kValueStepS = 20;

double secs(Cycles c) {
    return static_cast<double>(c) / static_cast<double>(sim::kCoreHz);
}
// The cast cuts off the fraction, so the result may lie a little before s; run() adds a cycle to
// make up for it.
Cycles at_s(double s) {
    return static_cast<Cycles>(s * static_cast<double>(sim::kCoreHz));
}

// Finds the line that starts with the key and reads the number behind it: "VmRSS:" on the line
// "VmRSS:   123456 kB" gives 123456. The result is 0 when the file cannot be read or has no such
// line.
long resident_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::atol(line.c_str() + std::string(key).size());
        }
    }
    return 0;
}

// DL/T 645 data formats of the items a meter point may name (decimals of the item's value, and
// whether it may be negative), from the standard's tables: energies XXXXXX.XX, voltages XXX.X
// (2007) or XXX (1997), currents XXX.XXX or XX.XX, powers XX.XXXX, frequency XX.XX.
struct ItemFormat {
    int decimals;
    double lo, hi, step;  // the range the soak gives it, on a grid of `step`
    // A cumulative item starts from lo and grows by random steps, without regard to hi, which is
    // why its hi is 0.
    bool cumulative;
};
ItemFormat item_format(bool edition_2007, uint32_t code) {
    if (edition_2007) {
        if ((code >> 24) == 0x00) {
            return {2, 10000, 0, 0.01, true};
        }
        // Tested before the switch: the second byte of this code is 0x80, which would otherwise
        // fall to the default and get four decimals.
        if (code == 0x02800002) {
            return {2, 49.80, 50.20, 0.01, false};
        }
        switch ((code >> 16) & 0xFF) {
            case 0x01:
                return {1, 200.0, 240.0, 0.1, false};
            case 0x02:
                return {3, -50.0, 50.0, 0.01, false};
            default:
                return {4, -20.0, 20.0, 0.01, false};
        }
    }
    // Dropping the last hex digit puts the codes of one quantity together: 0xB611, 0xB612 and
    // 0xB613 all become 0xB61.
    switch (code >> 4) {
        case 0xB61:
            return {0, 200, 240, 1, false};
        case 0xB62:
            return {2, 0, 50.0, 0.01, false};
        case 0xB63:
            return {4, 0, 20.0, 0.01, false};
        default:
            return {2, 10000, 0, 0.01, true};
    }
}

// Protocol 3 devices use slaves, which lists each address once; the others use meter. A device
// whose points name different meter addresses keeps the last one.
struct DeviceInfo {
    std::string id;
    int protocol = 0;
    std::string meter;  // DL/T 645 address digits
    std::vector<uint8_t> slaves;
};

// Something a command can be made from: action '1' asks for a coil or a meter item, '0' writes.
// Slave, function and register stay 0 for a meter.
struct CommandTemplate {
    char action;
    std::string device, identifier;
    uint8_t slave = 0, function = 0;
    uint16_t reg = 0;
};

enum class Kind : uint8_t {
    kBrokerDown,
    kBrokerUp,
    kConfigDown,
    kConfigUp,
    kDeviceFault,
    kDeviceBack,
    kCommands,
    kValues,
};

// Events compare by time alone, so the sorts must be stable to keep simultaneous events in the
// order they were added.
struct Event {
    double at;
    Kind kind;
    // An index into the outages or the devices, or the number of commands in a burst, depending on
    // the kind; 0 where the kind needs nothing.
    int arg;
    bool operator<(const Event& o) const { return at < o.at; }
};

struct Raw {
    double at;
    std::string payload;
    bool sent;
};

// One object makes one run. The board moves virtual time, and its callbacks only note what
// happened; between two steps run() parses those notes, matches them with the subscriber's lines
// and applies the events that are due. Everything observed ends up in r_.
class Soak {
  public:
    explicit Soak(const Options& o) : o_(o), rng_(o.seed) {}
    Record run();

  private:
    void read_document();
    void schedule();
    void apply(const Event& e);
    void set_values(bool first);
    void send_commands(int n);
    void digest();
    void drain();
    void settle();
    void await_deliveries();
    void scan_writes();
    void progress();
    size_t record_bytes() const;
    double now() const { return secs(gw_->board().now()); }
    double exp_gap(double mean) { return std::exponential_distribution<double>(1.0 / mean)(rng_); }
    // Draws evenly on a logarithmic scale, so short times are as well covered as long ones:
    // between 1 and 600, half the draws fall below about 24.5. Both limits must be above zero.
    double log_uniform(double lo, double hi) {
        return std::exp(std::uniform_real_distribution<double>(std::log(lo), std::log(hi))(rng_));
    }
    // Both ends can come up: 49.80 to 50.20 in steps of 0.01 gives n = 40 and 41 possible values.
    // Rounding n matters, as the division may land just under 40.
    double grid(double lo, double hi, double step) {
        const long n = std::lround((hi - lo) / step);
        return lo + step * static_cast<double>(std::uniform_int_distribution<long>(0, n)(rng_));
    }

    Options o_;
    // The one source of chance for schedule, values and commands. A draw added, removed or moved
    // changes what follows it for the same seed.
    std::mt19937_64 rng_;
    Record r_;
    std::string doc_, topic_, command_topic_;
    std::vector<DeviceInfo> devices_;
    std::vector<CommandTemplate> templates_;
    std::vector<Event> events_;

    std::unique_ptr<rig::Broker> broker_;
    std::unique_ptr<rig::SilentListener> silent_;
    std::unique_ptr<rig::Subscriber> sub_;
    // The callbacks set in run() capture this object and write to its members, so the rig must not
    // run on without it.
    std::unique_ptr<rig::Rig> gw_;

    std::vector<Raw> raw_;  // handed over by the modem inside the board's run, not yet parsed
    // Published, not yet delivered: payload -> (reply?, index in the record).
    std::multimap<std::string, std::pair<bool, size_t>> pending_;
    std::map<std::string, bool> received_;  // command id -> the modem printed it
    // One count for telemetry and replies together, so their delivery order can be compared across
    // both.
    uint64_t delivered_ = 0;
    unsigned next_command_ = 0;
    // True from a reset until the log reports ready, and before the first boot; no commands are
    // sent meanwhile.
    bool booting_ = true;
    int config_down_depth_ = 0;
    // For each slave, the end of the latest request already looked at, so that scan_writes() takes
    // a request once.
    std::map<uint8_t, Cycles> writes_seen_until_;
    double next_progress_ = 0;
    double next_rss_ = 0;
    // A running sum, so that record_bytes() need not walk through a month of messages.
    size_t readings_bytes_ = 0;
};

// --- set-up --------------------------------------------------------------------------------------

void Soak::read_document() {
    // The broker must be running by now, since its port is written into the document the gateway
    // will read.
    doc_ = rig::serve_form(rig::example_document(), "127.0.0.1", broker_->port());
    rig::HostJson d(doc_);
    topic_ = d.text("messageTopic");
    command_topic_ = d.text("commandTopic");
    r_.interval = d.number("inboundTime", 60000) / 1000.0;
    // A member that is missing or of another type gives the default, and text() gives an empty
    // string, so an incomplete entry does not stop the reading.
    auto num = [](cJSON* o, const char* k, int def) {
        cJSON* v = cJSON_GetObjectItemCaseSensitive(o, k);
        return cJSON_IsNumber(v) ? v->valueint : def;
    };
    auto text = [](cJSON* o, const char* k) {
        cJSON* v = cJSON_GetObjectItemCaseSensitive(o, k);
        return std::string(cJSON_IsString(v) ? v->valuestring : "");
    };
    cJSON* dev = nullptr;
    cJSON_ArrayForEach(dev, cJSON_GetObjectItemCaseSensitive(d.get(), "deviceList")) {
        DeviceInfo x;
        x.id = text(dev, "deviceId");
        x.protocol = num(dev, "protocol", 0);
        cJSON* p = nullptr;
        bool first = true;
        cJSON_ArrayForEach(p, cJSON_GetObjectItemCaseSensitive(dev, "sensorData")) {
            Point pt;
            pt.device = x.id;
            pt.key = text(p, "identifier");
            if (x.protocol == 3) {
                pt.slave = static_cast<uint8_t>(num(p, "slaveAddress", 0));
                pt.reg = static_cast<uint16_t>(num(p, "registerAddress", 0));
                // Read function 1 makes a coil and anything else a register. Coils have no
                // decimals, whatever the document says.
                pt.kind = num(p, "rFunctionCode", 3) == 1 ? PointKind::kCoil : PointKind::kRegister;
                pt.bytes = num(p, "registerByteNum", 2);
                pt.decimals = pt.kind == PointKind::kCoil ? 0 : num(p, "precise", 0);
                if (std::find(x.slaves.begin(), x.slaves.end(), pt.slave) == x.slaves.end()) {
                    x.slaves.push_back(pt.slave);
                }
                // Among the points of a slave, coils alone get a query command; registers are
                // covered by telemetry and by the writes below.
                if (pt.kind == PointKind::kCoil) {
                    templates_.push_back({'1', x.id, pt.key, pt.slave, 1, pt.reg});
                }
            } else {
                pt.kind = PointKind::kMeter;
                pt.item = static_cast<uint32_t>(num(p, "identifier645", 0));
                pt.decimals = item_format(x.protocol == 1, pt.item).decimals;
                pt.first = first;
                x.meter = text(p, "deviceID645");
                // A meter device gets a single query command, for its first point.
                if (first) {
                    templates_.push_back({'1', x.id, pt.key, 0, 0, 0});
                }
            }
            first = false;
            r_.points.push_back(pt);
        }
        cJSON_ArrayForEach(p, cJSON_GetObjectItemCaseSensitive(dev, "commandData")) {
            // Write commands come from a list of their own and may name a register that no read
            // point covers. Function 6, a single register, is assumed when none is given.
            templates_.push_back({'0', x.id, text(p, "identifier"),
                                  static_cast<uint8_t>(num(p, "slaveAddress", 0)),
                                  static_cast<uint8_t>(num(p, "wFunctionCode", 6)),
                                  static_cast<uint16_t>(num(p, "registerAddress", 0))});
        }
        devices_.push_back(x);
    }
}

// Faults that restart the gateway (broker outages) come in the first day and a half and, in a
// run of 26 days or more, in the last two and a half: the stretch between them is long enough
// for the millisecond counter to start again. The others come all through the run.
void Soak::schedule() {
    const double end = r_.end;
    const bool long_run = end >= 26 * kDay;
    // A run of 30 days has outages up to day 1.5 and again from day 27.5, with 26 days between. A
    // shorter run has them throughout, and the tail is not used.
    const double head_end = long_run ? 1.5 * kDay : end;
    const double tail_from = long_run ? end - 2.5 * kDay : end;
    // Keeps short runs eventful: with a mean of 5400 s and 10 parts, a run of six hours (21600 s)
    // uses 2160 s instead.
    auto mean = [&](double m, double parts) { return std::min(m, end / parts); };

    // The first outage during the start-up, then at random.
    double t = std::uniform_real_distribution<double>(3, 15)(rng_);
    unsigned k = 0;
    auto add_outages = [&](double until) {
        while (true) {
            const double d = log_uniform(1, 600);
            // An outage must end two minutes before the limit, which leaves room for the recovery.
            // The first one that does not fit ends the series; no shorter one is tried.
            if (t + d > until - 120) {
                break;
            }
            // Counting from 0, outages 3, 7, 11 and so on are silent, and 1, 4, 7 and so on take
            // the configuration server along until two minutes after the broker's return. The
            // count goes on from the head into the tail.
            Outage o{{t, t + d}, k % 4 == 3};
            if (k % 3 == 1) {
                // The restart this outage causes boots without the configuration server.
                r_.config_down.push_back({t, t + d + 120});
            }
            ++k;
            r_.outages.push_back(o);
            t = t + d + 60 + exp_gap(mean(90 * 60, 10));
        }
    };
    add_outages(head_end);
    if (long_run) {
        t = tail_from + exp_gap(3600);
        add_outages(end);
    }
    // Done after both series are complete; the index in each event is how apply() finds its outage
    // again.
    for (size_t i = 0; i < r_.outages.size(); ++i) {
        events_.push_back({r_.outages[i].w.from, Kind::kBrokerDown, static_cast<int>(i)});
        events_.push_back({r_.outages[i].w.to, Kind::kBrokerUp, static_cast<int>(i)});
    }
    // Drawn independently of the outages, so these windows may overlap the ones added above, and
    // apply() has to count them.
    for (t = exp_gap(mean(8 * 3600, 3)); t < end - 600; t += exp_gap(mean(8 * 3600, 3))) {
        const double d = log_uniform(600, 3600);
        r_.config_down.push_back({t, t + d});
        t += d;
    }
    for (const auto& w : r_.config_down) {
        events_.push_back({w.from, Kind::kConfigDown, 0});
        events_.push_back({w.to, Kind::kConfigUp, 0});
    }
    std::vector<int> slaves, meters;
    for (size_t i = 0; i < devices_.size(); ++i) {
        (devices_[i].protocol == 3 ? slaves : meters).push_back(static_cast<int>(i));
    }
    auto add_faults = [&](const std::vector<int>& which, double m, double lo, double hi) {
        if (which.empty()) {
            return;
        }
        // The next fault is drawn from the end of the last, so faults within one group do not
        // overlap, and the limit of end - hi lets the longest one finish inside the run. Slaves
        // and meters may be disturbed at the same time.
        for (t = exp_gap(m); t < end - hi; t += exp_gap(m)) {
            const int dev = which[std::uniform_int_distribution<size_t>(0, which.size() - 1)(rng_)];
            const double d = log_uniform(lo, hi);
            r_.device_faults[devices_[static_cast<size_t>(dev)].id].push_back({t, t + d});
            events_.push_back({t, Kind::kDeviceFault, dev});
            events_.push_back({t + d, Kind::kDeviceBack, dev});
            t += d;
        }
    };
    add_faults(slaves, mean(4 * 3600, 5), 60, 1800);
    add_faults(meters, mean(6 * 3600, 4), 60, 1200);
    // Bursts keep clear of the first ten minutes and the last fifteen, so the gateway has had time
    // to start and the last replies have time to arrive.
    for (t = 600 + exp_gap(mean(2 * 3600, 8)); t < end - 900; t += exp_gap(mean(2 * 3600, 8))) {
        events_.push_back({t, Kind::kCommands, std::uniform_int_distribution<int>(2, 6)(rng_)});
    }
    for (t = std::uniform_real_distribution<double>(0, kValueStepS)(rng_); t < end;
         t += kValueStepS) {
        events_.push_back({t, Kind::kValues, 0});
    }
    std::stable_sort(events_.begin(), events_.end());
}

// Gives every read point that no command writes a new value (the first time, every point).
void Soak::set_values(bool first) {
    const double t = first ? 0 : now();
    for (auto& p : r_.points) {
        // A point counts as written when a write command names its slave and register in the same
        // table, function 5 being for coils. It gets a value at the start only; later random
        // values would overwrite what the gateway wrote.
        const bool written = std::any_of(templates_.begin(), templates_.end(), [&](const auto& c) {
            return c.action == '0' && c.slave == p.slave &&
                   (c.function == 5) == (p.kind == PointKind::kCoil) && c.reg == p.reg &&
                   p.kind != PointKind::kMeter;
        });
        if (!first && written) {
            continue;
        }
        double v = 0;
        if (p.kind == PointKind::kCoil) {
            const bool on = std::uniform_int_distribution<int>(0, 1)(rng_) == 1;
            gw_->slave(p.slave)->set_coil(p.reg, on);
            v = on ? 1 : 0;
        } else if (p.kind == PointKind::kRegister) {
            // Four-byte values start at 65536, so the upper word is never 0 and both registers
            // matter to the result.
            const uint32_t raw = p.bytes == 4
                                     ? std::uniform_int_distribution<uint32_t>(65536, 999999)(rng_)
                                     : std::uniform_int_distribution<uint32_t>(0, 9999)(rng_);
            // The truth is the value as it should be reported: 2315 with one decimal is 231.5.
            v = raw / std::pow(10.0, p.decimals);
            uint32_t held = raw;
            // The device holds one unit more than the truth records, from the first hour on and at
            // the first point alone.
            if (o_.mutant == WorldMutant::kValueOffByOne && t >= 3600 && &p == &r_.points[0]) {
                held = raw + 1;
            }
            sim::ModbusSlave* s = gw_->slave(p.slave);
            if (p.bytes == 4) {
                // The upper word goes to the lower register: 70000 is stored as 1 and 4464.
                s->set_register(p.reg, static_cast<uint16_t>(held >> 16));
                s->set_register(p.reg + 1u, static_cast<uint16_t>(held));
            } else {
                s->set_register(p.reg, static_cast<uint16_t>(held));
            }
        } else {
            // The search succeeds, because each point was made from an entry of devices_.
            const DeviceInfo* d = nullptr;
            for (const auto& x : devices_) {
                d = x.id == p.device ? &x : d;
            }
            const ItemFormat f = item_format(d->protocol == 1, p.item);
            if (f.cumulative) {
                // The first value depends on the point's index: index 2 starts at 12000. Later
                // ones add 0 to 2 to the last truth, so the total does not fall, and truth.back()
                // exists because the first pass gave every point a value.
                v = first ? f.lo + 1000.0 * static_cast<double>(&p - &r_.points[0])
                          : p.truth.back().second + grid(0, 2.0, f.step);
            } else {
                v = grid(f.lo, f.hi, f.step);
            }
            // Puts the value back on its grid, so that rounding errors do not pile up over
            // thousands of additions.
            v = std::round(v / f.step) * f.step;
            gw_->meter(d->meter)->set_value(p.item, v);
        }
        // Appended as virtual time goes on, which keeps each point's history in time order.
        p.truth.emplace_back(t, v);
    }
}

// --- the run ------------------------------------------------------------------------------------

Record Soak::run() {
    const auto wall0 = Clock::now();
    r_.seed = o_.seed;
    r_.end = o_.days * kDay;
    broker_ = std::make_unique<rig::Broker>();
    if (!broker_->start()) {
        r_.setup_failures.push_back("mosquitto did not start");
        return r_;
    }
    read_document();
    schedule();
    rig::RigOptions ro;
    ro.document = doc_;
    gw_ = std::make_unique<rig::Rig>(ro);
    // Replies use the same topic as telemetry; digest() tells them apart. Parsing waits until the
    // board has stopped.
    gw_->modem().on_publish = [this](const std::string& t, const std::string& p, bool sent) {
        if (t == topic_) {
            raw_.push_back({now(), p, sent});
        }
    };
    gw_->modem().on_receive = [this](const std::string& t, const std::string& p) {
        if (t != command_topic_) {
            return;
        }
        // No cJSON here: this runs inside the board's run, where cJSON allocates for the
        // firmware.
        const std::string key = "\"messageId\":\"";
        // Matches the exact spelling, without spaces, that send_commands() writes, and takes the
        // id up to the next quote.
        const size_t at = p.find(key);
        if (at != std::string::npos) {
            const size_t from = at + key.size();
            const size_t to = p.find('"', from);
            if (to != std::string::npos) {
                received_[p.substr(from, to - from)] = true;
            }
        }
    };
    gw_->log().on_ready = [this](sim::Cycles at) {
        r_.ready.push_back(secs(at));
        booting_ = false;
    };
    gw_->board().on_reset([this](const sim::ResetRecord& rec) {
        r_.resets.push_back(
            {secs(rec.at), rec.cause == sim::ResetCause::kSoftware, sim::to_string(rec.cause)});
        booting_ = true;
        // Equality makes this happen once, at the second reset: the publish command joins the
        // modem's failing commands and is not taken out again.
        if (o_.mutant == WorldMutant::kPublishStopsAtBoot && r_.resets.size() == 2) {
            gw_->modem().faults().error_cmds.insert("+QMTPUBEX");
        }
        // Set at the first reset and left so, hence the modem's boot time is 240 s from that
        // restart on.
        if (o_.mutant == WorldMutant::kSlowRestart && r_.resets.size() == 1) {
            gw_->modem().timing().boot_time = sim::from_s(240);
        }
    });
    // The subscriber is up before the gateway boots, so that it does not miss the first message.
    sub_ = std::make_unique<rig::Subscriber>("127.0.0.1", broker_->port(), topic_);
    if (!sub_->ok()) {
        r_.setup_failures.push_back("the subscriber did not come up");
        return r_;
    }
    rig::host_cjson();
    // The devices need their values before the boot; otherwise the first acquisition could read
    // something the truth does not hold.
    set_values(true);
    gw_->boot();

    size_t next = 0;
    double last_cleanup = 0;
    while (now() < r_.end) {
        // A step lasts at most a minute and stops at the next event: at 100 s with an event due at
        // 130 s, it runs to 130 s.
        double until = std::min(r_.end, now() + 60);
        if (next < events_.size()) {
            until = std::min(until, events_[next].at);
        }
        const Cycles target = at_s(until) + 1;  // never short of `until` by a rounding
        // A command burst moves virtual time itself, so the next event may already be due; the
        // step is then left out instead of computing a negative length.
        if (target > gw_->board().now()) {
            gw_->board().run_for(target - gw_->board().now());
        }
        scan_writes();
        // What the modem handed over reaches the subscriber before virtual time goes on, so
        // that its delivery time says when the broker passed it on.
        await_deliveries();
        // The index moves on before apply() runs, because a postponed burst adds an event and
        // sorts the list again. The new event lies a minute ahead, so the events already applied
        // stay in front of the index.
        while (next < events_.size() && events_[next].at <= now()) {
            apply(events_[next++]);
        }
        drain();
        // The modem, the log and the bus keep traces of what they did. Emptied hourly, they do not
        // grow through the run and pass for a leak in the memory samples.
        if (now() - last_cleanup >= 3600) {
            gw_->modem().clear_lines();
            gw_->modem().clear_sent();
            gw_->log().clear();
            if (gw_->bus() != nullptr) {
                gw_->bus()->clear_trace();
            }
            last_cleanup = now();
        }
        progress();
    }
    // Comes before the last measurements and before the gateway is released, so that the final
    // messages can still be matched.
    settle();
    r_.rss_kb.emplace_back(now(), resident_kb("VmRSS:"));
    r_.record_kb.push_back(static_cast<long>(record_bytes() / 1024));
    // VmHWM is the highest resident size the process has had, so it also catches peaks between the
    // hourly samples.
    r_.peak_rss_kb = resident_kb("VmHWM:");
    r_.wall_seconds = std::chrono::duration<double>(Clock::now() - wall0).count();
    gw_.reset();
    return r_;
}

void Soak::progress() {
    // The two lists grow together, here and at the end of run(), so equal indexes belong to the
    // same moment.
    if (now() >= next_rss_) {
        r_.rss_kb.emplace_back(now(), resident_kb("VmRSS:"));
        r_.record_kb.push_back(static_cast<long>(record_bytes() / 1024));
        next_rss_ += 3600;
    }
    if (now() < next_progress_) {
        return;
    }
    if (o_.progress != nullptr) {
        *o_.progress << "soak: day " << static_cast<int>(now() / kDay + 0.5) << ", "
                     << r_.telemetry.size() << " telemetry messages, " << r_.resets.size()
                     << " restarts, rss " << resident_kb("VmRSS:") / 1024 << " MiB" << std::endl;
    }
    // Every quarter of a day for runs under ten days; a run of 30 days reports every three days.
    next_progress_ += std::max(kDay / 4, std::floor(o_.days / 10) * kDay);
}

// What the record itself holds on the heap (a month of it is some tens of MiB), so that the
// account can tell the simulation's memory from the record's.
size_t Soak::record_bytes() const {
    // Counts capacity, not size, because the spare room of a grown vector takes memory as well.
    size_t n = r_.telemetry.capacity() * sizeof(Telemetry) + readings_bytes_ +
               r_.replies.capacity() * sizeof(Reply) +
               r_.commands.capacity() * sizeof(SentCommand) + r_.writes.capacity() * sizeof(Write) +
               r_.rss_kb.capacity() * 24;
    for (const auto& p : r_.points) {
        n += p.truth.capacity() * sizeof(p.truth[0]);
    }
    return n;
}

void Soak::apply(const Event& e) {
    switch (e.kind) {
        case Kind::kBrokerDown: {
            // What was published must reach the subscriber before the broker goes.
            settle();
            const Outage& o = r_.outages[static_cast<size_t>(e.arg)];
            // The subscriber goes before the broker. While sub_ is empty, drain() matches nothing
            // and send_commands() puts its bursts off.
            sub_.reset();
            broker_->stop();
            gw_->modem().hold_mqtt(2000);  // the modem notices the loss at its next look
            // The listener takes the broker's own port, so it can start only after the broker has
            // stopped, and it must go before the broker returns.
            if (o.silent) {
                silent_ = std::make_unique<rig::SilentListener>(broker_->port());
                if (!silent_->start()) {
                    r_.setup_failures.push_back("the silent listener did not start");
                }
            }
            break;
        }
        case Kind::kBrokerUp: {
            silent_.reset();
            const double down_from = r_.outages[static_cast<size_t>(e.arg)].w.from;
            if (!broker_->start()) {
                r_.setup_failures.push_back("mosquitto did not start again");
            }
            sub_ = std::make_unique<rig::Subscriber>("127.0.0.1", broker_->port(), topic_);
            if (!sub_->ok()) {
                r_.setup_failures.push_back("the subscriber did not come back");
            }
            // Published into the dead link: lost with the broker (the account decides whether
            // that is explained).
            digest();
            // The settle() at the start of the outage emptied the list, so what is here was
            // published since. The millisecond allows for rounding between the scheduled time and
            // the board's clock.
            for (auto it = pending_.begin(); it != pending_.end();) {
                const double at = it->second.first ? r_.replies[it->second.second].at
                                                   : r_.telemetry[it->second.second].at;
                it = at >= down_from - 0.001 ? pending_.erase(it) : std::next(it);
            }
            break;
        }
        case Kind::kConfigDown:
            // Windows may overlap, so the server stops with the first and starts after the last:
            // 100 to 500 and 300 to 900 give one stop at 100 and one start at 900.
            if (config_down_depth_++ == 0) {
                gw_->config_server()->stop();
            }
            break;
        case Kind::kConfigUp:
            if (--config_down_depth_ == 0) {
                gw_->config_server()->start();
            }
            break;
        case Kind::kDeviceFault:
        case Kind::kDeviceBack: {
            const DeviceInfo& d = devices_[static_cast<size_t>(e.arg)];
            const bool on = e.kind == Kind::kDeviceFault;
            // A slave device falls silent at all its addresses, while a meter goes on answering
            // with a bad checksum, so the gateway meets both kinds of failure.
            if (d.protocol == 3) {
                for (uint8_t a : d.slaves) {
                    gw_->slave(a)->set_fault(on ? sim::ModbusSlave::Fault::kSilent
                                                : sim::ModbusSlave::Fault::kNone);
                }
            } else {
                gw_->meter(d.meter)->set_fault(on ? sim::Dlt645Meter::Fault::kBadChecksum
                                                  : sim::Dlt645Meter::Fault::kNone);
            }
            break;
        }
        case Kind::kCommands:
            // The event is a reference into events_, which this call may enlarge, so e must not be
            // used afterwards.
            send_commands(e.arg);
            break;
        case Kind::kValues:
            set_values(false);
            break;
    }
}

// A burst of commands, once the gateway has a session (later if it has none now).
void Soak::send_commands(int n) {
    const bool down = std::any_of(r_.outages.begin(), r_.outages.end(),
                                  [&](const Outage& o) { return o.w.contains(now()); });
    // The list of templates must not be empty further down, where size() - 1 would wrap round to a
    // huge index.
    if (booting_ || !gw_->modem().mqtt_connected() || !sub_ || down || templates_.empty()) {
        events_.push_back({now() + 60, Kind::kCommands, n});  // a minute later
        std::stable_sort(events_.begin(), events_.end());
        return;
    }
    // Counts bursts really sent; one that is put off is counted when it finally goes out.
    ++r_.command_bursts;
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
        const CommandTemplate& t =
            templates_[std::uniform_int_distribution<size_t>(0, templates_.size() - 1)(rng_)];
        SentCommand c;
        c.id = "k" + std::to_string(++next_command_);
        c.at = now();
        c.action = t.action;
        c.device = t.device;
        c.identifier = t.identifier;
        c.slave = t.slave;
        c.function = t.function;
        c.reg = t.reg;
        std::string payload = std::string(R"({"action":")") + t.action + R"(","identifier":")" +
                              t.identifier + R"(","deviceId":")" + t.device + "\"";
        if (t.action == '0') {
            // A coil takes 0 or 1, a register 0 to 5000. On the wire, Modbus function 5 sends
            // 0xFF00 for on and 0x0000 for off, so the value expected on the bus is kept beside
            // the parameter.
            c.parameter = t.function == 5 ? std::uniform_int_distribution<int>(0, 1)(rng_)
                                          : std::uniform_int_distribution<int>(0, 5000)(rng_);
            c.wire_value = t.function == 5 ? (c.parameter != 0 ? 0xFF00 : 0x0000)
                                           : static_cast<uint16_t>(c.parameter);
            payload += ",\"parameter\":" + std::to_string(c.parameter);
        }
        payload += ",\"messageId\":\"" + c.id + "\"}";
        // Recorded before it is published, so a command whose publishing fails is still in the
        // record, next to the set-up failure.
        r_.commands.push_back(c);
        ids.push_back(c.id);
        if (!rig::publish("127.0.0.1", broker_->port(), command_topic_, payload)) {
            r_.setup_failures.push_back("mosquitto_pub failed for command " + c.id);
        }
    }
    // The modem's looks hold virtual time until the broker has passed the burst on.
    for (int tries = 0; tries < 100; ++tries) {
        const bool all = std::all_of(ids.begin(), ids.end(),
                                     [&](const std::string& id) { return received_[id]; });
        if (all) {
            break;
        }
        gw_->modem().hold_mqtt(300);
        gw_->board().run_for(from_ms(20));
    }
    // Looking an id up above created its entry, so the entries are removed here to keep the map
    // from growing with each burst.
    for (const auto& id : ids) {
        received_.erase(id);
    }
}

// --- what the gateway did ----------------------------------------------------------------------

// Decimals of the number printed after `"key":` at or after `cursor` in `text` (-1 when there is
// none); `cursor` moves past it, so that repeated keys are taken in their order.
int printed_decimals(const std::string& text, const std::string& key, size_t& cursor) {
    const size_t at = text.find("\"" + key + "\":", cursor);
    if (at == std::string::npos) {
        return -1;
    }
    // Skips the two quotes and the colon around the key. The number then ends at a comma, a
    // closing brace or the end of the text.
    size_t from = at + key.size() + 3;
    while (from < text.size() && text[from] == ' ') {
        ++from;
    }
    const size_t to = std::min(text.find_first_of(",}", from), text.size());
    cursor = to;
    const std::string number = text.substr(from, to - from);
    const size_t dot = number.find('.');
    // For "23.50" the length is 5 and the point is at 2, which gives 2 decimals. The text is
    // needed because the parsed number has lost its trailing zero.
    return dot == std::string::npos ? 0 : static_cast<int>(number.size() - dot - 1);
}

// Parses what the modem handed over (outside the board's run: cJSON is the host's here).
void Soak::digest() {
    if (raw_.empty()) {
        return;
    }
    rig::host_cjson();
    for (auto& raw : raw_) {
        rig::HostJson j(raw.payload);
        // Decided on the text, so a payload that is not valid JSON is still filed as a reply or as
        // telemetry.
        const bool reply = raw.payload.find("\"action\"") != std::string::npos;
        size_t index = 0;
        if (reply) {
            Reply y;
            y.at = raw.at;
            y.sent = raw.sent;
            y.id = j.text("messageId");
            y.action = j.text("action");
            y.identifier = j.text("identifier");
            y.device = j.text("deviceId");
            y.state = j.number("state", -1);
            if (j) {
                cJSON* p = cJSON_GetObjectItemCaseSensitive(j.get(), "parameter");
                cJSON* v = cJSON_GetObjectItemCaseSensitive(j.get(), "value");
                y.has_parameter = cJSON_IsNumber(p);
                y.parameter = y.has_parameter ? p->valueint : 0;
                if (cJSON_IsNumber(v)) {
                    size_t cursor = 0;
                    y.has_value = true;
                    y.value = v->valuedouble;
                    y.value_decimals = printed_decimals(raw.payload, "value", cursor);
                } else if (cJSON_IsString(v) && *v->valuestring != '\0') {
                    char* end = nullptr;
                    y.value = std::strtod(v->valuestring, &end);
                    // The whole text must be a number: "231.5" passes and has one decimal,
                    // "231.5V" does not count as a value.
                    y.has_value = *end == '\0';
                    const char* dot = std::strchr(v->valuestring, '.');
                    y.value_decimals = dot == nullptr ? 0 : static_cast<int>(end - dot - 1);
                }
            }
            index = r_.replies.size();
            r_.replies.push_back(y);
        } else {
            Telemetry m;
            m.at = raw.at;
            m.sent = raw.sent;
            // A message that cannot be parsed is recorded without readings, so its time and its
            // delivery are still known.
            m.parsed = static_cast<bool>(j);
            m.readings.reserve(r_.points.size());
            size_t cursor = 0;
            cJSON* e = nullptr;
            cJSON* data = j ? cJSON_GetObjectItemCaseSensitive(j.get(), "data") : nullptr;
            cJSON_ArrayForEach(e, data) {
                // Looked up once for the whole entry, so the device is known wherever its id
                // stands among the members.
                cJSON* dev = cJSON_GetObjectItemCaseSensitive(e, "deviceId");
                cJSON* member = nullptr;
                cJSON_ArrayForEach(member, e) {
                    if (member->string == nullptr || std::string(member->string) == "deviceId") {
                        continue;
                    }
                    const std::string device = cJSON_IsString(dev) ? dev->valuestring : "";
                    const std::string key = member->string;
                    Reading rd;
                    // Called for unknown keys too: the cursor has to pass each member in turn, or
                    // a key that several devices share would get another device's decimals.
                    const int decimals = printed_decimals(raw.payload, key, cursor);
                    for (size_t i = 0; i < r_.points.size() && rd.point < 0; ++i) {
                        if (r_.points[i].device == device && r_.points[i].key == key) {
                            rd.point = static_cast<int32_t>(i);
                        }
                    }
                    if (rd.point < 0) {
                        m.unknown.push_back(device + " " + key);
                        continue;
                    }
                    rd.decimals = cJSON_IsNumber(member) ? decimals : -1;
                    rd.value = cJSON_IsNumber(member) ? member->valuedouble : 0;
                    // A reading may as well come as the text of its digits.
                    if (cJSON_IsString(member) && *member->valuestring != '\0') {
                        char* end = nullptr;
                        const double v = std::strtod(member->valuestring, &end);
                        if (*end == '\0') {
                            const char* dot = std::strchr(member->valuestring, '.');
                            rd.value = v;
                            rd.decimals = dot == nullptr ? 0 : static_cast<int32_t>(end - dot - 1);
                        }
                    }
                    m.readings.push_back(rd);
                }
            }
            index = r_.telemetry.size();
            // Measured before the move, which hands the buffer over and leaves m without it.
            readings_bytes_ += m.readings.capacity() * sizeof(Reading);
            r_.telemetry.push_back(std::move(m));
        }
        if (raw.sent) {
            // Only what the modem really sent is waited for. The index is stored, not a pointer,
            // because the record's vectors move as they grow.
            pending_.insert({std::move(raw.payload), {reply, index}});
        }
    }
    raw_.clear();
}

// Matches what the subscriber received with what was published.
void Soak::drain() {
    // Comes first, so that a message handed over in this very step is in the list when its line is
    // looked up.
    digest();
    if (!sub_) {
        return;
    }
    const std::string prefix = topic_ + " ";
    for (const auto& l : sub_->child().take_lines()) {
        if (l.rfind(prefix, 0) != 0) {
            continue;
        }
        const std::string payload = l.substr(prefix.size());
        auto it = pending_.find(payload);
        if (it == pending_.end()) {
            r_.strays.push_back({now(), "delivered but never published: " + payload.substr(0, 80)});
            continue;
        }
        const auto [reply, index] = it->second;
        // One line clears one entry, so two messages with the same payload need two copies to
        // count as delivered.
        pending_.erase(it);
        if (reply) {
            r_.replies[index].delivered = true;
            r_.replies[index].order = ++delivered_;
            r_.replies[index].delivered_at = now();
        } else {
            r_.telemetry[index].delivered = true;
            r_.telemetry[index].order = ++delivered_;
            // This is the virtual time of the matching, not of the arrival, so it can be late by
            // up to one step of the run.
            r_.telemetry[index].delivered_at = now();
        }
    }
}

// While the broker is up: once something the modem handed over has waited for the subscriber
// kDeliveryWaitS of virtual time, holds virtual time (wall clock, bounded) until the subscriber
// has it. A copy usually comes within a few steps, so the run seldom waits.
void Soak::await_deliveries() {
    drain();
    if (!sub_ || !broker_->running() || silent_ || pending_.empty()) {
        return;
    }
    // The list is ordered by payload, not by age, so the oldest entry has to be searched for.
    double oldest = now();
    for (const auto& [payload, where] : pending_) {
        oldest = std::min(
            oldest, where.first ? r_.replies[where.second].at : r_.telemetry[where.second].at);
    }
    if (now() - oldest < kDeliveryWaitS) {
        return;
    }
    // Virtual time stands still in this loop, so the wait adds nothing to the delay on record.
    // After ten seconds the run goes on, and what is still missing is tried again after the next
    // step.
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (!pending_.empty() && Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        drain();
    }
}

// Waits (wall clock, generously) until everything published has reached the subscriber; what
// has not by then stays undelivered in the record.
void Soak::settle() {
    digest();
    const auto give_up = Clock::now() + kWall;
    while (!pending_.empty() && sub_ && Clock::now() < give_up) {
        drain();
        if (!pending_.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    drain();
    // Whatever is left is given up; a copy that arrived after this would find no entry and be
    // noted as a stray.
    pending_.clear();
}

// The write requests the bus carried: each slave's own (it does not hear the echo it sends
// itself, while every other slave does), and through the first slave those for an address no
// slave has.
void Soak::scan_writes() {
    std::vector<uint8_t> addresses;
    for (const auto& d : devices_) {
        addresses.insert(addresses.end(), d.slaves.begin(), d.slaves.end());
    }
    for (size_t i = 0; i < addresses.size(); ++i) {
        const sim::ModbusSlave* s = gw_->slave(addresses[i]);
        // A new address starts at 0, so its whole history is taken the first time. An address
        // listed by two devices is visited twice, and the second visit finds nothing new.
        Cycles& seen = writes_seen_until_[addresses[i]];
        Cycles last = seen;
        const auto& all = s->requests();
        auto from = all.end();
        // Goes back from the newest request to the last one seen, so the cost follows the new
        // requests and not the length of the run.
        while (from != all.begin() && std::prev(from)->end > seen) {
            --from;
        }
        for (auto it = from; it != all.end(); ++it) {
            const auto& q = *it;
            last = std::max(last, q.end);
            const auto& b = q.bytes;
            // Eight bytes is the length of a single write: address, function, two for the
            // register, two for the value and two for the checksum. Damaged frames are not taken
            // as writes.
            if (!q.crc_ok || !q.clean || b.size() < 8) {
                continue;
            }
            const bool others =
                std::find(addresses.begin(), addresses.end(), b[0]) == addresses.end();
            // Several slaves hear the same frame, and this keeps it from being counted more than
            // once: with slaves 1 and 2, a write to 2 is taken from slave 2, and one to 9 from
            // slave 1.
            if (b[0] != addresses[i] && !(i == 0 && others)) {
                continue;
            }
            const uint8_t fc = b[1];
            if (fc == 5 || fc == 6 || fc == 15 || fc == 16) {
                Write w;
                w.at = secs(q.end);
                w.slave = b[0];
                w.function = fc;
                // Modbus sends the high byte first: 0x01 and 0x2C make register 300.
                w.reg = static_cast<uint16_t>(b[2] << 8 | b[3]);
                // In function 16 the register count and a byte count come first, so the first
                // value stands at bytes 7 and 8; a single write has it at 4 and 5.
                w.value = fc == 16 && b.size() >= 11 ? static_cast<uint16_t>(b[7] << 8 | b[8])
                                                     : static_cast<uint16_t>(b[4] << 8 | b[5]);
                r_.writes.push_back(w);
            }
        }
        seen = last;
    }
    // The slaves were read one after another, so their writes have to be put back into one time
    // order.
    std::sort(r_.writes.begin(), r_.writes.end(),
              [](const Write& x, const Write& y) { return x.at < y.at; });
}

}  // namespace

// Makes a new Soak for each call, so nothing is carried over from one run to the next.
Record record(const Options& options) {
    Soak s(options);
    return s.run();
}

const char* to_string(WorldMutant m) {
    switch (m) {
        case WorldMutant::kNone:
            return "none";
        case WorldMutant::kValueOffByOne:
            return "value-off-by-one";
        case WorldMutant::kPublishStopsAtBoot:
            return "publish-stops-at-boot";
        case WorldMutant::kSlowRestart:
            return "slow-restart";
    }
    // Reached only by a value outside the enumeration; a new mutant needs a case above.
    return "?";
}

bool parse_mutant(const std::string& name, WorldMutant& m) {
    // Compares with the names to_string() gives, so the two cannot drift apart, but a new mutant
    // must be added to this list to be found. For an unknown name m keeps its value.
    for (WorldMutant x : {WorldMutant::kNone, WorldMutant::kValueOffByOne,
                          WorldMutant::kPublishStopsAtBoot, WorldMutant::kSlowRestart}) {
        if (name == to_string(x)) {
            m = x;
            return true;
        }
    }
    return false;
}

}  // namespace soak
