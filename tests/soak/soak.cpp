/*
 * Runs a simulated gateway against a real MQTT broker for a number of virtual days, injects random
 * faults and accounts for what the gateway does under them. A seeded schedule of outages, device
 * faults and command bursts is laid out first; the main loop then advances the board's clock from
 * one event to the next. Hooks on the modem, the maintenance log and the board record publishes,
 * commands and resets as they happen, and the subscriber's output is matched against those
 * records. Whatever no fault window accounts for ends up as an "unexplained" entry in the report.
 * Times are virtual seconds on the board's clock, except for waits on the real broker processes,
 * which use the wall clock.
 */
#include "soak.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "board/board.h"
#include "gateway_rig.h"
#include "peers.h"

namespace soak {

namespace {

using sim::Cycles;
using sim::from_ms;
using sim::from_s;
using Clock = std::chrono::steady_clock;

constexpr double kDay = 86400.0;
// The firmware's millisecond counter starts again from 0 after this many milliseconds.
constexpr double kTickPeriodS = 2147483647.0 / 1000.0;
// Longest wait between two connection attempts of the gateway.
constexpr double kLongestRetryS = 300;
// Wall-clock bound of a wait for the real broker and subscriber.
constexpr auto kWall = std::chrono::seconds(30);

double secs(Cycles c) {
    return static_cast<double>(c) / static_cast<double>(sim::kCoreHz);
}
// The cast cuts off the fraction, so the result can lie just before `s`; run() adds one cycle for
// this reason.
Cycles at_s(double s) {
    return static_cast<Cycles>(s * static_cast<double>(sim::kCoreHz));
}

// The key has to start the line and include its colon, as in "VmRSS:". atol then skips the blanks
// and stops at the unit. A file that can't be read or a key that isn't there gives 0.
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

// A closed interval of virtual seconds. `before` and `after` widen it for one question only: {100,
// 200} contains 205 with after = 5, but not 206.
struct Window {
    double from;
    double to;
    bool contains(double t, double before = 0, double after = 0) const {
        return t >= from - before && t <= to + after;
    }
};

struct Device {
    std::string id;
    int protocol = 0;
    uint8_t slave = 0;  // Modbus
    std::string meter;  // DL/T 645 address digits
    // Filled by schedule() and read by drain(), which excuses a device missing from the telemetry
    // only near one of its own windows.
    std::vector<Window> faults;
};

struct Outage {
    Window w;
    bool silent = false;
};

enum class Kind : uint8_t {
    kBrokerDown,
    kBrokerUp,
    kConfigDown,
    kConfigUp,
    kDeviceFault,
    kDeviceBack,
    kCommands,
};

// `arg` depends on the kind: an index into outages_ for broker events, an index into devices_ for
// device events, the burst size for commands, and 0 for the configuration server. The two vectors
// must therefore keep their order once the events exist. Comparison is by time alone.
struct Event {
    double at;
    Kind kind;
    int arg;
    bool operator<(const Event& o) const { return at < o.at; }
};

// Set up by send_commands(), marked received by the modem's receive hook and replied by drain();
// finish() judges the final state.
struct Command {
    std::string id;
    double sent_at = 0;
    bool received = false;  // the modem printed it to the gateway
    double received_at = 0;
    bool replied = false;
};

struct Pending {
    double at;
    std::string kind;  // "telemetry" or "reply"
};

class Soak {
  public:
    explicit Soak(const Options& o) : o_(o), rng_(o.seed) {}
    Report run();

  private:
    void read_document();
    void schedule();
    void apply(const Event& e);
    void on_publish(const std::string& topic, const std::string& payload, bool sent);
    void on_log(const std::string& line);
    void on_reset(const sim::ResetRecord& r);
    void drain();
    bool settle();
    void send_commands(int n);
    void cleanup();
    void finish();
    void cycle_at(double t);
    void unexplained(double t, const std::string& what);
    bool broker_down_at(double t, double before = 0, double after = 0) const;
    double last_outage_end_before(double t) const;
    std::string day(double t) const;
    double now() const { return secs(gw_->board().now()); }

    // The distribution takes a rate, hence the reciprocal of the mean.
    double exp_gap(double mean) { return std::exponential_distribution<double>(1.0 / mean)(rng_); }
    // Uniform in the logarithm, so short and long durations both occur often: for 1 to 600 s, half
    // of the draws are below sqrt(600), about 24.5 s.
    double log_uniform(double lo, double hi) {
        return std::exp(std::uniform_real_distribution<double>(std::log(lo), std::log(hi))(rng_));
    }

    Options o_;
    // The one source of randomness for the schedule. Adding a draw or changing the order of draws
    // shifts everything drawn after it, so the same seed then gives another run.
    std::mt19937_64 rng_;
    Report r_;
    double end_s_ = 0;
    double interval_s_ = 60;
    std::string doc_;
    std::string topic_;
    std::string command_topic_;
    std::string gateway_id_;
    std::vector<Device> devices_;
    std::vector<Outage> outages_;
    std::vector<Window> config_down_;
    std::vector<Event> events_;

    std::unique_ptr<rig::Broker> broker_;
    std::unique_ptr<rig::SilentListener> silent_;
    std::unique_ptr<rig::Subscriber> sub_;
    std::unique_ptr<rig::Rig> gw_;

    // Keyed by the whole payload. It is a multimap because two messages may have the same text;
    // each delivery removes one entry.
    std::multimap<std::string, Pending> pending_;  // published, not yet delivered
    std::map<std::string, Command> commands_;      // by messageId
    unsigned next_command_ = 0;
    std::vector<double> cycle_times_;  // of the present boot
    // Negative means no cycle seen yet in this boot, so the next one has no gap to be judged by.
    double last_cycle_ = -1;
    double last_reset_ = 0;
    bool booting_ = true;
    std::vector<std::pair<sim::ResetRecord, bool>> resets_;  // record, named by the log
    double uptime_from_ = 0;
    // Negative until one uptime has exceeded the counter's period; after that it holds the
    // computed moment of the restart and does not change again.
    double tick_restart_at_ = -1;
    double next_rss_day_ = 0;
    int config_down_depth_ = 0;  // the server is down while any of its windows is open
};

// --- set-up --------------------------------------------------------------------------------------

void Soak::read_document() {
    // The broker must be running already, because its port is written into the document the
    // gateway will load.
    doc_ = rig::serve_form(rig::example_document(), "127.0.0.1", broker_->port());
    rig::HostJson d(doc_);
    topic_ = d.text("messageTopic");
    command_topic_ = d.text("commandTopic");
    gateway_id_ = d.text("deviceId");
    // The document gives milliseconds; without the entry the interval is 60 s.
    interval_s_ = d.number("inboundTime", 60000) / 1000.0;
    cJSON* dev = nullptr;
    cJSON_ArrayForEach(dev, cJSON_GetObjectItemCaseSensitive(d.get(), "deviceList")) {
        Device x;
        cJSON* id = cJSON_GetObjectItemCaseSensitive(dev, "deviceId");
        cJSON* proto = cJSON_GetObjectItemCaseSensitive(dev, "protocol");
        x.id = cJSON_IsString(id) ? id->valuestring : "";
        x.protocol = cJSON_IsNumber(proto) ? proto->valueint : 0;
        // The address comes from the first sensorData entry alone. cJSON's getters and type checks
        // accept null, so a device without that list keeps slave 0 and an empty meter address.
        cJSON* p = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(dev, "sensorData"), 0);
        cJSON* a = cJSON_GetObjectItemCaseSensitive(p, "slaveAddress");
        cJSON* m = cJSON_GetObjectItemCaseSensitive(p, "deviceID645");
        if (cJSON_IsNumber(a)) {
            x.slave = static_cast<uint8_t>(a->valueint);
        }
        if (cJSON_IsString(m)) {
            x.meter = m->valuestring;
        }
        devices_.push_back(x);
    }
}

// Faults that restart the gateway (broker outages) come in the first day and a half and, in a
// run of 26 days or more, in the last two and a half: the stretch between them is long enough
// for the millisecond counter to start again. The others come all through the run.
void Soak::schedule() {
    // A 30-day run, for example, has no broker outage between day 1.5 and day 27.5. Those 26 days
    // exceed the counter's period of about 24.86 days.
    const bool long_run = end_s_ >= 26 * kDay;
    const double head_end = long_run ? 1.5 * kDay : end_s_;
    const double tail_from = long_run ? end_s_ - 2.5 * kDay : end_s_;
    // Caps the mean gap at a fraction of the run so that short runs get faults too. In half a day
    // (43200 s), mean(8 * 3600, 3) gives 14400 s instead of 28800 s.
    auto mean = [&](double m, double parts) { return std::min(m, end_s_ / parts); };

    // The first outage during the start-up, then at random.
    double t = std::uniform_real_distribution<double>(3, 15)(rng_);
    unsigned k = 0;
    auto add_outages = [&](double until) {
        while (true) {
            const double d = log_uniform(1, 600);
            // An outage has to end at least 120 s before the limit, which leaves the gateway time
            // to come back. The first one that does not fit ends the group.
            if (t + d > until - 120) {
                break;
            }
            // `k` counts on across both groups of outages. Numbers 3, 7, 11 and so on are silent;
            // numbers 1, 4, 7 and so on also take the configuration server down until 120 s after
            // the broker's return. Number 7 is both.
            Outage o{{t, t + d}, k % 4 == 3};
            if (k % 3 == 1) {
                // The restart this outage causes boots without the configuration server.
                config_down_.push_back({t, t + d + 120});
            }
            ++k;
            outages_.push_back(o);
            // At least 60 s lie between two outages, so they don't overlap. apply() relies on
            // this: each broker start is paired with the stop just before it.
            t = t + d + 60 + exp_gap(mean(90 * 60, 10));
        }
    };
    add_outages(head_end);
    if (long_run) {
        t = tail_from + exp_gap(3600);
        add_outages(end_s_);
    }
    for (size_t i = 0; i < outages_.size(); ++i) {
        events_.push_back({outages_[i].w.from, Kind::kBrokerDown, static_cast<int>(i)});
        events_.push_back({outages_[i].w.to, Kind::kBrokerUp, static_cast<int>(i)});
    }
    // Has to come before the next loop, which adds windows to config_down_ together with their
    // events; afterwards it would queue those a second time.
    for (const auto& w : config_down_) {
        events_.push_back({w.from, Kind::kConfigDown, 0});
        events_.push_back({w.to, Kind::kConfigUp, 0});
    }

    // These windows may overlap those tied to an outage, which is why apply() counts how many are
    // open.
    for (t = exp_gap(mean(8 * 3600, 3)); t < end_s_ - 600; t += exp_gap(mean(8 * 3600, 3))) {
        const double d = log_uniform(600, 3600);
        config_down_.push_back({t, t + d});
        events_.push_back({t, Kind::kConfigDown, 0});
        events_.push_back({t + d, Kind::kConfigUp, 0});
        t += d;
    }
    // Both lists hold positions in devices_. Protocol 3 goes to the slaves and everything else to
    // the meters, the same split apply() makes when it sets the fault.
    std::vector<int> slaves, meters;
    for (size_t i = 0; i < devices_.size(); ++i) {
        (devices_[i].protocol == 3 ? slaves : meters).push_back(static_cast<int>(i));
    }
    auto add_faults = [&](const std::vector<int>& which, double m, double lo, double hi) {
        if (which.empty()) {
            // With an empty list, size() - 1 below would wrap round to a huge upper bound and the
            // pick would read outside the vector.
            return;
        }
        // Stopping `hi` before the end lets every window close within the run. As `t` also moves
        // past each fault, no two devices of the same group are in fault at once.
        for (t = exp_gap(m); t < end_s_ - hi; t += exp_gap(m)) {
            const int dev = which[std::uniform_int_distribution<size_t>(0, which.size() - 1)(rng_)];
            const double d = log_uniform(lo, hi);
            devices_[static_cast<size_t>(dev)].faults.push_back({t, t + d});
            events_.push_back({t, Kind::kDeviceFault, dev});
            events_.push_back({t + d, Kind::kDeviceBack, dev});
            t += d;
        }
    };
    add_faults(slaves, mean(4 * 3600, 5), 60, 1800);
    add_faults(meters, mean(6 * 3600, 4), 60, 1200);
    for (t = 600 + exp_gap(mean(2 * 3600, 8)); t < end_s_ - 900; t += exp_gap(mean(2 * 3600, 8))) {
        events_.push_back({t, Kind::kCommands, std::uniform_int_distribution<int>(2, 6)(rng_)});
    }
    // run() looks only at the next event, so the list must be in time order. Events at the same
    // time keep the order in which they were added.
    std::stable_sort(events_.begin(), events_.end());
}

// --- the run
// ---------------------------------------------------------------------------------------

Report Soak::run() {
    const auto wall0 = Clock::now();
    end_s_ = o_.days * kDay;
    broker_ = std::make_unique<rig::Broker>();
    if (!broker_->start()) {
        r_.unexplained.push_back("mosquitto did not start");
        return r_;
    }
    // schedule() picks its victims from devices_, so the document has to be read first.
    read_document();
    schedule();
    rig::RigOptions ro;
    ro.document = doc_;
    gw_ = std::make_unique<rig::Rig>(ro);
    // The hooks are set before boot() so that the first start-up is recorded too.
    gw_->modem().on_publish = [this](const std::string& t, const std::string& p, bool sent) {
        on_publish(t, p, sent);
    };
    gw_->modem().on_receive = [this](const std::string& t, const std::string& p) {
        if (t != command_topic_) {
            return;
        }
        // No cJSON here: this runs inside the board's run, where cJSON allocates for the
        // firmware.
        const std::string key = "\"messageId\":\"";
        const size_t at = p.find(key);
        const size_t from = at == std::string::npos ? 0 : at + key.size();
        const size_t to = at == std::string::npos ? 0 : p.find('"', from);
        auto it = commands_.find(to == std::string::npos ? "" : p.substr(from, to - from));
        if (it != commands_.end() && !it->second.received) {
            it->second.received = true;
            it->second.received_at = now();
        }
    };
    gw_->log().on_line = [this](const rig::MaintenanceLog::Line& l) { on_log(l.text); };
    gw_->log().on_ready = [this](sim::Cycles at) {
        // Only the first ready signal after a reset counts. booting_ starts as true and
        // last_reset_ as 0, so the very first start-up is part of restart_seconds as well.
        if (booting_) {
            r_.restart_seconds += secs(at) - last_reset_;
            booting_ = false;
        }
    };
    gw_->board().on_reset([this](const sim::ResetRecord& rec) { on_reset(rec); });
    // The subscriber connects before the gateway boots, as a broker does not pass earlier,
    // unretained messages on to a late subscriber.
    sub_ = std::make_unique<rig::Subscriber>("127.0.0.1", broker_->port(), topic_);
    if (!sub_->ok()) {
        r_.unexplained.push_back("the subscriber did not come up");
        return r_;
    }
    gw_->boot();

    size_t next = 0;
    double last_cleanup = 0;
    while (now() < end_s_) {
        // Steps of at most 60 s keep the deliveries drained and the uptime checked even when no
        // event is near.
        double until = std::min(end_s_, now() + 60);
        if (next < events_.size()) {
            until = std::min(until, events_[next].at);
        }
        const Cycles target = at_s(until) + 1;  // never short of `until` by a rounding
        // An event handler may itself have run the board past the target, as send_commands() does;
        // then there is nothing left to run.
        if (target > gw_->board().now()) {
            gw_->board().run_for(target - gw_->board().now());
        }
        // now() is read afresh on each pass, so events that fall due while a handler advances the
        // clock are applied in the same loop.
        while (next < events_.size() && events_[next].at <= now()) {
            apply(events_[next++]);
        }
        drain();
        // The counter starts again once the uptime passes its period.
        if (tick_restart_at_ < 0 && now() - uptime_from_ > kTickPeriodS) {
            // Takes the computed moment and not now(), which may be later by up to a loop step. A
            // boot at day 1.5 (129600 s) gives 2277083.6 s, about day 26.36.
            tick_restart_at_ = uptime_from_ + kTickPeriodS;
        }
        r_.longest_uptime_days = std::max(r_.longest_uptime_days, (now() - uptime_from_) / kDay);
        // Frees the recorded traffic once per virtual hour; otherwise it would pile up over the
        // run and swamp the memory figures sampled below.
        if (now() - last_cleanup >= 3600) {
            cleanup();
            last_cleanup = now();
        }
        if (now() / kDay >= next_rss_day_) {
            r_.rss_kb.emplace_back(now() / kDay, resident_kb("VmRSS:"));
            if (o_.progress != nullptr) {
                *o_.progress << "soak: day " << static_cast<int>(now() / kDay + 0.5) << ", "
                             << r_.cycles << " cycles, " << r_.resets << " restarts, "
                             << r_.unexplained.size() << " unexplained, rss "
                             << r_.rss_kb.back().second / 1024 << " MiB" << std::endl;
            }
            // Samples about ten times per run but at most once a day: 30 days give a step of 3, 25
            // days a step of 2. In the latter case day 26 would fall outside the run and is pulled
            // back to 25.
            next_rss_day_ += std::max(1.0, std::floor(o_.days / 10));
            if (next_rss_day_ > o_.days && o_.days >= 1) {
                next_rss_day_ = o_.days;  // one at the end too
            }
        }
    }
    // The last replies must be drained before finish() judges which commands stayed unanswered.
    settle();
    finish();
    r_.rss_kb.emplace_back(now() / kDay, resident_kb("VmRSS:"));
    r_.peak_rss_kb = resident_kb("VmHWM:");
    r_.wall_seconds = std::chrono::duration<double>(Clock::now() - wall0).count();
    r_.virtual_days = now() / kDay;

    std::ostringstream a;
    char b[256];
    std::snprintf(b, sizeof b,
                  "soak: %.2f virtual days, seed %llu, acquisition every %.0f s; wall %.0f s "
                  "(%.0fx real time)\n",
                  r_.virtual_days, static_cast<unsigned long long>(o_.seed), interval_s_,
                  r_.wall_seconds, r_.virtual_days * kDay / std::max(r_.wall_seconds, 1e-3));
    a << b;
    a << "faults: broker outages " << r_.broker_outages << " (silent listener " << r_.silent_outages
      << ", first during the start-up), configuration server down at " << r_.config_down_boots
      << " boots, slave silent " << r_.slave_faults << " times, meter bad checksum "
      << r_.meter_faults << " times, command bursts " << r_.command_bursts << "\n";
    a << "acquisition cycles: " << r_.cycles << "\n";
    a << "  published and delivered: " << r_.delivered << " (" << r_.delivered_partial
      << " with a device missing inside its fault window)\n";
    a << "  not delivered, broker down: " << r_.not_delivered_broker << "\n";
    a << "  not delivered, waiting for the broker (counted and logged by the gateway): "
      << r_.not_delivered_waiting << "\n";
    std::snprintf(b, sizeof b, "  no cycle, restart in progress: %llu restarts, %.0f s in all\n",
                  static_cast<unsigned long long>(r_.resets), r_.restart_seconds);
    a << b;
    a << "commands: " << r_.commands << ", replied " << r_.commands_replied
      << ", gateway restarted before replying " << r_.commands_restart << "\n";
    a << "resets: " << r_.resets
      << " (for the lost broker link, named by the log: " << r_.resets_broker
      << "; watchdog: " << r_.watchdog_resets
      << "; without a cause in the log: " << r_.unnamed_resets << ")\n";
    if (r_.tick_restarted) {
        std::snprintf(b, sizeof b,
                      "millisecond counter: started again from 0 at day %.2f (uptime 24.86 days); "
                      "longest gap between cycles around it %.1f s\n",
                      r_.tick_restart_day, r_.tick_restart_gap_s);
    } else {
        std::snprintf(b, sizeof b,
                      "millisecond counter: not started again (longest uptime %.2f days)\n",
                      r_.longest_uptime_days);
    }
    a << b;
    a << "memory (resident):";
    for (const auto& [d, kb] : r_.rss_kb) {
        std::snprintf(b, sizeof b, " day %.1f %.1f MiB;", d, kb / 1024.0);
        a << b;
    }
    std::snprintf(b, sizeof b, " peak %.1f MiB\n", r_.peak_rss_kb / 1024.0);
    a << b;
    // Only the first 30 are printed; the count below and the report's own list cover all of them.
    for (size_t i = 0; i < r_.unexplained.size() && i < 30; ++i) {
        a << "  unexplained: " << r_.unexplained[i] << "\n";
    }
    a << "unexplained: " << r_.unexplained.size() << "\n";
    r_.account = a.str();
    // Ends the rig while the maps and lists its hooks write to still exist. They are declared
    // after gw_ and would be destroyed before it if this were left to the destructor.
    gw_.reset();
    return r_;
}

void Soak::apply(const Event& e) {
    switch (e.kind) {
        case Kind::kBrokerDown: {
            // What was published must reach the subscriber before the broker goes.
            settle();
            const Outage& o = outages_[static_cast<size_t>(e.arg)];
            ++r_.broker_outages;
            // With sub_ empty, drain() returns at once until the broker is back.
            sub_.reset();
            broker_->stop();
            gw_->modem().hold_mqtt(2000);  // the modem notices the loss at its next look
            if (o.silent) {
                ++r_.silent_outages;
                // Takes over the broker's port, so it can only start after the broker has stopped.
                silent_ = std::make_unique<rig::SilentListener>(broker_->port());
                if (!silent_->start()) {
                    unexplained(now(), "the silent listener did not start");
                }
            }
            break;
        }
        case Kind::kBrokerUp: {
            // The listener holds the broker's port and must let go of it before the broker starts
            // again.
            silent_.reset();
            const double down_from = outages_[static_cast<size_t>(e.arg)].w.from;
            if (!broker_->start()) {
                unexplained(now(), "mosquitto did not start again");
            }
            sub_ = std::make_unique<rig::Subscriber>("127.0.0.1", broker_->port(), topic_);
            if (!sub_->ok()) {
                unexplained(now(), "the subscriber did not come back");
            }
            // Published into the dead link before the modem noticed: lost with the broker.
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (it->second.at >= down_from - 0.001) {
                    // A lost reply is dropped without being counted here; its command stays
                    // unanswered and is judged in finish().
                    if (it->second.kind == "telemetry") {
                        ++r_.not_delivered_broker;
                    }
                    it = pending_.erase(it);
                } else {
                    ++it;
                }
            }
            break;
        }
        case Kind::kConfigDown:
            // Windows may overlap, so only the first to open stops the server and only the last to
            // close starts it. With 100 to 400 s and 300 to 900 s it is down from 100 to 900.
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
            const Device& d = devices_[static_cast<size_t>(e.arg)];
            const bool on = e.kind == Kind::kDeviceFault;
            if (d.protocol == 3) {
                r_.slave_faults += on ? 1 : 0;
                gw_->slave(d.slave)->set_fault(on ? sim::ModbusSlave::Fault::kSilent
                                                  : sim::ModbusSlave::Fault::kNone);
            } else {
                r_.meter_faults += on ? 1 : 0;
                gw_->meter(d.meter)->set_fault(on ? sim::Dlt645Meter::Fault::kBadChecksum
                                                  : sim::Dlt645Meter::Fault::kNone);
            }
            break;
        }
        case Kind::kCommands:
            // `e` refers to an element of events_, and this call may add to that vector and move
            // its elements. Nothing may read `e` afterwards.
            send_commands(e.arg);
            break;
    }
}

// A burst of commands, once the gateway has a session (later if it has none now).
void Soak::send_commands(int n) {
    if (booting_ || !gw_->modem().mqtt_connected() || !sub_ || broker_down_at(now(), 0, 0)) {
        // Try again a minute later.
        events_.push_back({now() + 60, Kind::kCommands, n});
        std::stable_sort(events_.begin(), events_.end());
        return;
    }
    ++r_.command_bursts;
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
        // The counter runs on through the whole run, so an id is not used twice and a late reply
        // can't be taken for one to a newer command.
        const std::string id = "k" + std::to_string(++next_command_);
        std::string payload;
        // The running number picks the device and the place in the burst picks the action. In a
        // first burst of four, k1 writes and k2 reads on THC-ROOM1, k3 writes on VFD-PUMP2 and k4
        // reads on THC-ROOM1 again.
        if (next_command_ % 3 == 0) {
            payload =
                i % 2 == 0
                    ? R"({"action":"0","identifier":"targetFrequency","deviceId":"VFD-PUMP2","parameter":4500,"messageId":")" +
                          id + "\"}"
                    : R"({"action":"1","identifier":"running","deviceId":"VFD-PUMP2","messageId":")" +
                          id + "\"}";
        } else {
            payload =
                i % 2 == 0
                    ? R"({"action":"0","identifier":"setpoint","deviceId":"THC-ROOM1","parameter":215,"messageId":")" +
                          id + "\"}"
                    : R"({"action":"1","identifier":"fanRunning","deviceId":"THC-ROOM1","messageId":")" +
                          id + "\"}";
        }
        Command c;
        c.id = id;
        c.sent_at = now();
        // The entry must exist before the board runs again, because the receive hook ignores ids
        // it doesn't find.
        commands_[id] = c;
        ids.push_back(id);
        ++r_.commands;
        if (!rig::publish("127.0.0.1", broker_->port(), command_topic_, payload)) {
            unexplained(now(), "mosquitto_pub failed for command " + id);
        }
    }
    // The modem's looks hold virtual time until the broker has passed the burst on.
    for (int tries = 0; tries < 100; ++tries) {
        const bool all = std::all_of(ids.begin(), ids.end(),
                                     [&](const std::string& id) { return commands_[id].received; });
        if (all) {
            break;
        }
        gw_->modem().hold_mqtt(300);
        gw_->board().run_for(from_ms(20));
    }
}

// --- what the gateway did ----------------------------------------------------------------------

void Soak::on_publish(const std::string& topic, const std::string& payload, bool sent) {
    if (topic != topic_) {
        return;
    }
    const double t = now();
    // Replies and telemetry share one topic; only the "action" key in the text tells them apart.
    const bool reply = payload.find("\"action\"") != std::string::npos;
    if (reply) {
        if (sent) {
            pending_.insert({payload, {t, "reply"}});
        }
        return;
    }
    // A cycle counts whether or not its telemetry got out, since the rhythm of the loop is checked
    // apart from delivery.
    cycle_at(t);
    if (sent) {
        pending_.insert({payload, {t, "telemetry"}});
        return;
    }
    // Refused or not sent by the modem: its link was gone.
    if (broker_down_at(t, 0, 5)) {
        // The window is stretched by 5 s because the modem's link may still be gone just after the
        // broker's return.
        ++r_.not_delivered_broker;
    } else {
        unexplained(t, "telemetry not sent by the modem while the broker was up");
    }
}

void Soak::on_log(const std::string& line) {
    const double t = now();
    if (line.find("telemetry not published: no broker session") != std::string::npos) {
        cycle_at(t);
        // The gateway waits for the broker while it is down, and up to its longest wait (plus
        // one attempt and one cycle) after it came back.
        if (broker_down_at(t) ||
            t - last_outage_end_before(t) <= kLongestRetryS + 30 + 2 * interval_s_) {
            // With an interval of 60 s the allowance after an outage is 300 + 30 + 120 = 450 s.
            ++r_.not_delivered_waiting;
        } else {
            unexplained(t, "telemetry not published while the broker was up: " + line);
        }
        return;
    }
    if (line.find("start-up after ") != std::string::npos && !resets_.empty() &&
        !resets_.back().second) {
        // Only the first start-up line after a reset is used, as the flag is set at once. The
        // binding is a reference, so setting `named` changes the entry in resets_. The very first
        // boot has no entry and is passed over.
        auto& [rec, named] = resets_.back();
        named = true;
        if (rec.cause == sim::ResetCause::kSoftware &&
            line.find("start-up after a restart for the lost broker link (+QMTSTAT)") !=
                std::string::npos) {
            ++r_.resets_broker;
            // The restart may follow up to 30 s after the broker's return and still count as
            // caused by the outage.
            if (!broker_down_at(secs(rec.at), 0, 30)) {
                unexplained(secs(rec.at), "restart for a lost broker link while the broker was up");
            }
        } else if (rec.cause == sim::ResetCause::kWatchdog &&
                   line.find("start-up after a watchdog reset") != std::string::npos) {
            ++r_.watchdog_resets;
            unexplained(secs(rec.at), "watchdog reset");
        } else {
            // The cause recorded by the board and the one in the log disagree, or the log gives
            // one not handled above.
            ++r_.unnamed_resets;
            unexplained(secs(rec.at), std::string("reset (") + sim::to_string(rec.cause) +
                                          ") the log names otherwise: " + line);
        }
    }
}

void Soak::on_reset(const sim::ResetRecord& rec) {
    ++r_.resets;
    resets_.push_back({rec, false});
    // A new reset shows that the previous boot ended without a line naming its cause. The last
    // reset of a run has no successor, so finish() checks that one.
    if (resets_.size() > 1 && !resets_[resets_.size() - 2].second) {
        ++r_.unnamed_resets;
        unexplained(secs(resets_[resets_.size() - 2].first.at),
                    "reset without a start-up line naming its cause");
    }
    last_reset_ = secs(rec.at);
    booting_ = true;
    if (config_down_depth_ > 0) {
        ++r_.config_down_boots;
    }
    if (tick_restart_at_ < 0) {
        uptime_from_ = last_reset_;
    }
    // The pause caused by a restart must not be measured as a gap between cycles.
    last_cycle_ = -1;
}

// One acquisition cycle ended at `t`: the loop's rhythm holds (no pass much longer than the
// interval plus the reads, the commands and a connection attempt) unless a restart came between.
void Soak::cycle_at(double t) {
    ++r_.cycles;
    if (last_cycle_ >= 0) {
        const double gap = t - last_cycle_;
        // With an interval of 60 s, a gap above 120 s within one boot is reported.
        if (gap > interval_s_ + 60) {
            unexplained(t, "no cycle for " + std::to_string(gap) + " s without a restart");
        }
        // The counter's restart is reported only once a cycle has ended after it, with an earlier
        // cycle in the same boot; uptime alone is not enough.
        if (tick_restart_at_ >= 0 && !r_.tick_restarted && t >= tick_restart_at_) {
            r_.tick_restarted = true;
            r_.tick_restart_day = tick_restart_at_ / kDay;
        }
        if (tick_restart_at_ >= 0 && std::abs(t - tick_restart_at_) < 600) {
            r_.tick_restart_gap_s = std::max(r_.tick_restart_gap_s, gap);
        }
    }
    last_cycle_ = t;
}

// Matches what the subscriber received with what was published.
void Soak::drain() {
    if (!sub_) {
        return;
    }
    const std::string prefix = topic_ + " ";
    // Each line is expected as the topic, a blank and the payload; anything else the subscriber
    // prints is skipped.
    for (const auto& l : sub_->child().take_lines()) {
        if (l.rfind(prefix, 0) != 0) {
            continue;
        }
        const std::string payload = l.substr(prefix.size());
        auto it = pending_.find(payload);
        if (it == pending_.end()) {
            unexplained(now(), "delivered but never published: " + payload.substr(0, 80));
            continue;
        }
        // Fault windows are compared with the time of publishing, as delivery is noticed later.
        // Both values are copied before the entry is erased.
        const double published = it->second.at;
        const bool reply = it->second.kind == "reply";
        pending_.erase(it);
        rig::HostJson j(payload);
        if (reply) {
            auto c = commands_.find(j.text("messageId"));
            if (c == commands_.end()) {
                unexplained(published, "reply to no command: " + payload);
            } else if (c->second.replied) {
                unexplained(published, "second reply to " + c->first);
            } else {
                c->second.replied = true;
            }
            continue;
        }
        ++r_.delivered;
        // Every device is in the message, except one inside a fault window of its own.
        std::set<std::string> present;
        cJSON* e = nullptr;
        cJSON_ArrayForEach(e, cJSON_GetObjectItemCaseSensitive(j.get(), "data")) {
            cJSON* id = cJSON_GetObjectItemCaseSensitive(e, "deviceId");
            if (cJSON_IsString(id)) {
                present.insert(id->valuestring);
            }
        }
        bool partial = false;
        for (const auto& d : devices_) {
            if (present.count(d.id) != 0) {
                continue;
            }
            partial = true;
            const bool in_fault = std::any_of(
                d.faults.begin(), d.faults.end(),
                [&](const Window& w) { return w.contains(published, 5, interval_s_ + 60); });
            if (!in_fault) {
                unexplained(published, d.id + " missing from the telemetry outside a fault");
            }
        }
        r_.delivered_partial += partial ? 1 : 0;
    }
}

// Waits (wall clock, generously) until everything published has reached the subscriber.
bool Soak::settle() {
    // The broker and subscriber are real processes, so the wait is in wall time. The board stands
    // still meanwhile and pending_ can only shrink.
    const auto give_up = Clock::now() + kWall;
    while (!pending_.empty() && sub_ && Clock::now() < give_up) {
        drain();
        if (!pending_.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Also needed when nothing is pending: a message delivered twice would show up here as one
    // that was never published.
    drain();
    for (const auto& [payload, p] : pending_) {
        unexplained(p.at, p.kind + " published and never delivered: " + payload.substr(0, 80));
    }
    const bool ok = pending_.empty();
    // What is left has just been reported; keeping it would report it again at the next settling.
    pending_.clear();
    return ok;
}

void Soak::finish() {
    for (const auto& [id, c] : commands_) {
        if (c.replied) {
            ++r_.commands_replied;
            continue;
        }
        // No reply: the gateway must have restarted after the command reached it.
        bool restarted = false;
        for (const auto& [rec, named] : resets_) {
            restarted = restarted || (secs(rec.at) >= c.sent_at);
        }
        // Both conditions are needed: a restart does not excuse a command that never reached the
        // modem.
        if (restarted && c.received) {
            ++r_.commands_restart;
        } else {
            unexplained(c.sent_at, std::string("command ") + id + " without a reply (" +
                                       (c.received ? "the gateway had it" : "never reached it") +
                                       ")");
        }
    }
    if (!resets_.empty() && !resets_.back().second) {
        ++r_.unnamed_resets;
        unexplained(secs(resets_.back().first.at), "reset without a start-up line (run ended?)");
    }
}

// Drops only recorded lines and traces. The hooks have already taken their counts from them, and
// pending_ and commands_ stay as they are.
void Soak::cleanup() {
    gw_->modem().clear_lines();
    gw_->modem().clear_sent();
    gw_->log().clear();
    if (gw_->bus() != nullptr) {
        gw_->bus()->clear_trace();
    }
    // The field-device models keep a bounded history of their own.
}

// Goes by the planned windows and not by the state of the broker process, so it can also answer
// for past times.
bool Soak::broker_down_at(double t, double before, double after) const {
    return std::any_of(outages_.begin(), outages_.end(),
                       [&](const Outage& o) { return o.w.contains(t, before, after); });
}

double Soak::last_outage_end_before(double t) const {
    // Without an earlier outage the result lies so far back that no allowance after an outage can
    // apply.
    double last = -1e18;
    for (const auto& o : outages_) {
        if (o.w.to <= t) {
            last = std::max(last, o.w.to);
        }
    }
    return last;
}

std::string Soak::day(double t) const {
    char b[32];
    // Four decimals resolve 0.0001 day, or 8.64 s.
    std::snprintf(b, sizeof b, "day %.4f", t / kDay);
    return b;
}

void Soak::unexplained(double t, const std::string& what) {
    r_.unexplained.push_back(day(t) + ": " + what);
}

}  // namespace

Report run(const Options& options) {
    // A Soak serves one run only, as its schedule, counters and queues are not reset.
    Soak s(options);
    return s.run();
}

}  // namespace soak
