// The soak's account: drawn from the record alone (the schedule the soak drew, what it did, what
// the gateway's edges showed), with bounds from the gateway's design, never from its own log.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>

#include "account_internal.h"
#include "soak.h"

namespace soak {

namespace {

constexpr double kDay = 86400.0;
constexpr size_t kFirstFew = 5;
// The firmware's millisecond counter starts again from 0 after this many seconds.
constexpr double kTickPeriodS = 2147483647.0 / 1000.0;

std::string day(double t) {
    char b[32];
    std::snprintf(b, sizeof b, "day %.4f", t / kDay);
    return b;
}

class Accountant {
  public:
    explicit Accountant(const Record& r) : r_(r), b_(bounds_for(r)), w_(windows(r, b_)) {}
    Account run();

  private:
    void flag(const std::string& kind, double t, const std::string& what, uint64_t n = 1) {
        auto& k = a_.unexplained[kind];
        k.count += n;
        if (k.first.size() < kFirstFew) {
            k.first.push_back(day(t) + ": " + what);
        }
    }
    bool in_window(double t) const { return soak::in_window(w_, t); }
    bool window_overlaps(double from, double to) const {
        return std::any_of(w_.begin(), w_.end(),
                           [&](const Window& w) { return w.overlaps(from, to); });
    }
    // Device faults overlapping [from, to]; `all` when one covers the whole of it.
    bool device_fault(const std::string& device, double from, double to, bool all) const {
        auto it = r_.device_faults.find(device);
        if (it == r_.device_faults.end()) {
            return false;
        }
        return std::any_of(it->second.begin(), it->second.end(), [&](const Window& w) {
            return all ? (w.from <= from && w.to >= to) : w.overlaps(from, to);
        });
    }
    // Whether `value`, printed with `decimals`, is one the point held at some time in [from, to].
    bool held(size_t point, double from, double to, double value, int decimals) const;
    void cycles();
    void telemetry_content();
    void commands();
    void resets();
    void memory();
    std::string text() const;

    const Record& r_;
    const Bounds b_;
    const std::vector<Window> w_;
    Account a_;
    std::vector<std::vector<std::pair<double, double>>> truth_;  // per point, writes included
    std::vector<int> matched_write_;  // per command: writes on the bus that match it
};

bool Accountant::held(size_t point, double from, double to, double value, int decimals) const {
    const auto& h = truth_[point];
    // The value in force at `from`, and every value set until `to`.
    auto it = std::upper_bound(h.begin(), h.end(), std::make_pair(from, 1e300));
    if (it != h.begin()) {
        --it;
    }
    const double tol = 0.5 * std::pow(10.0, -std::max(decimals, 0)) + 1e-9;
    for (; it != h.end() && it->first <= to; ++it) {
        if (std::abs(it->second - value) <= tol + std::abs(it->second) * 2.5e-7) {
            return true;
        }
    }
    return false;
}

// Expected cycles from the clock: outside the windows, consecutive delivered cycles are never
// further apart than the longest pass of the loop, and never closer than the shortest; the
// stretch from a window's end, and the one up to the end of the run, hold their cycles too.
void Accountant::cycles() {
    std::vector<double> at;
    for (const auto& m : r_.telemetry) {
        if (m.delivered) {
            at.push_back(m.at);
        } else if (in_window(m.at)) {
            ++a_.not_delivered_excused;
        } else {
            flag("telemetry lost", m.at,
                 m.sent ? "handed to the broker, never delivered" : "refused by the modem");
        }
    }
    std::sort(at.begin(), at.end());
    a_.cycles_delivered = at.size();
    double ref = 0;  // from when a cycle is next due
    size_t wi = 0;
    auto missing = [&](double until) {
        if (until - ref > b_.cycle_max_s) {
            const auto n = static_cast<uint64_t>((until - ref) / b_.cycle_max_s);
            char b[128];
            std::snprintf(b, sizeof b, "no cycle for %.0f s from here (about %llu missing)",
                          until - ref, static_cast<unsigned long long>(n));
            flag("cycle missing", ref, b, n);
        }
    };
    auto windows_until = [&](double t) {
        for (; wi < w_.size() && w_[wi].from <= t; ++wi) {
            if (w_[wi].from > ref) {
                missing(w_[wi].from);
            }
            ref = std::max(ref, w_[wi].to);
        }
    };
    double prev = -1;
    for (double t : at) {
        windows_until(t);
        if (prev >= 0 && t - prev < b_.cycle_min_s) {
            char b[96];
            std::snprintf(b, sizeof b, "a cycle %.1f s after the one before", t - prev);
            flag("cycle early or repeated", t, b);
        }
        if (in_window(t)) {
            ++a_.cycles_in_windows;
        } else {
            if (t - ref <= b_.cycle_max_s) {
                a_.longest_cycle_s = std::max(a_.longest_cycle_s, t - ref);
            }
            missing(t);
            ref = t;
        }
        ref = std::max(ref, t);
        prev = t;
    }
    windows_until(r_.end);
    missing(r_.end);
    // What the stretches between the windows had to hold, at the longest pass.
    double from = 0;
    for (const auto& w : w_) {
        if (w.from > from) {
            a_.expected_stretch_cycles += static_cast<uint64_t>((w.from - from) / b_.cycle_max_s);
        }
        from = std::max(from, w.to);
    }
    if (r_.end > from) {
        a_.expected_stretch_cycles += static_cast<uint64_t>((r_.end - from) / b_.cycle_max_s);
    }

    // The subscriber gets them in the order they were handed over.
    std::vector<std::pair<double, uint64_t>> order;
    for (const auto& m : r_.telemetry) {
        if (m.delivered) {
            order.emplace_back(m.at, m.order);
        }
    }
    for (const auto& y : r_.replies) {
        if (y.delivered) {
            order.emplace_back(y.at, y.order);
        }
    }
    for (const auto& m : r_.telemetry) {
        if (m.delivered) {
            a_.longest_delivery_s = std::max(a_.longest_delivery_s, m.delivered_at - m.at);
        }
        if (m.delivered && m.delivered_at - m.at > b_.delivery_s) {
            flag("delivered late", m.at,
                 "telemetry delivered " + std::to_string(m.delivered_at - m.at) +
                     " s after the modem handed it over");
        }
    }
    for (const auto& y : r_.replies) {
        if (y.delivered && y.delivered_at - y.at > b_.delivery_s) {
            flag("delivered late", y.at,
                 "reply to " + y.id + " delivered " + std::to_string(y.delivered_at - y.at) +
                     " s after the modem handed it over");
        }
    }
    std::sort(order.begin(), order.end());
    uint64_t last = 0;
    for (const auto& [t, o] : order) {
        if (o < last) {
            flag("delivered out of order", t, "delivered before a message handed over earlier");
        }
        last = std::max(last, o);
    }
    for (const auto& s : r_.strays) {
        flag("delivered but never published", s.at, s.what);
    }
}

// Every published value equals the device's value at the time of its read; every point is
// there unless its device was in a fault window during the acquisition.
void Accountant::telemetry_content() {
    for (const auto& m : r_.telemetry) {
        if (!m.delivered) {
            continue;
        }
        if (!m.parsed) {
            flag("telemetry unreadable", m.at, "not a JSON object");
            continue;
        }
        const double from = m.at - b_.acquisition_s;
        std::vector<int> seen(r_.points.size(), 0);
        for (const auto& u : m.unknown) {
            flag("reading of no configured point", m.at, u);
        }
        for (const auto& rd : m.readings) {
            const size_t p = static_cast<size_t>(rd.point);
            const Point& q = r_.points[p];
            if (seen[p]++ > 0) {
                flag("point reported twice", m.at, q.device + " " + q.key);
                continue;
            }
            if (device_fault(q.device, from - 1, m.at + 1, true)) {
                flag("reading from a device that gave none", m.at, q.device + " " + q.key);
                continue;
            }
            ++a_.values_checked;
            if (rd.decimals < 0 || !held(p, from, m.at, rd.value, rd.decimals)) {
                char b[160];
                std::snprintf(b, sizeof b, "%s %s: %.*f, the device held %.4f", q.device.c_str(),
                              q.key.c_str(), std::max(rd.decimals, 0), rd.value,
                              truth_[p].empty() ? 0.0 : truth_[p].back().second);
                flag("value differs from the device", m.at, b);
            }
        }
        for (size_t p = 0; p < r_.points.size(); ++p) {
            if (seen[p] != 0) {
                continue;
            }
            if (device_fault(r_.points[p].device, from - 1, m.at + 1, false)) {
                ++a_.points_missing_excused;
            } else {
                flag("point missing", m.at, r_.points[p].device + " " + r_.points[p].key);
            }
        }
    }
}

void Accountant::commands() {
    // Writes on the bus: each matches a command that asked for it, once.
    matched_write_.assign(r_.commands.size(), 0);
    for (const auto& w : r_.writes) {
        int found = -1;
        bool again = false;
        for (size_t i = 0; i < r_.commands.size(); ++i) {
            const SentCommand& c = r_.commands[i];
            if (c.action != '0' || c.slave != w.slave || c.function != w.function ||
                c.reg != w.reg || c.wire_value != w.value || w.at < c.at ||
                w.at > c.at + b_.reply_s) {
                continue;
            }
            if (matched_write_[i] == 0) {
                found = static_cast<int>(i);
                break;
            }
            again = true;
        }
        char b[128];
        std::snprintf(b, sizeof b, "slave %u function %u register %u value %u", w.slave, w.function,
                      w.reg, w.value);
        if (found >= 0) {
            ++matched_write_[static_cast<size_t>(found)];
            ++a_.writes_matched;
        } else {
            flag(again ? "write repeated" : "write nobody asked for", w.at, b);
        }
    }

    std::multimap<std::string, const Reply*> by_id;
    std::set<std::string> ids;
    for (const auto& c : r_.commands) {
        ids.insert(c.id);
    }
    for (const auto& y : r_.replies) {
        if (ids.count(y.id) == 0) {
            flag("reply to no command", y.at, "messageId \"" + y.id + "\"");
        } else if (y.delivered) {
            by_id.insert({y.id, &y});
        } else if (!in_window(y.at)) {
            flag("reply lost", y.at, "reply to " + y.id + " never delivered");
        }
    }
    for (size_t i = 0; i < r_.commands.size(); ++i) {
        const SentCommand& c = r_.commands[i];
        const auto [lo, hi] = by_id.equal_range(c.id);
        std::vector<const Reply*> rs;
        for (auto it = lo; it != hi; ++it) {
            rs.push_back(it->second);
        }
        std::sort(rs.begin(), rs.end(), [](auto x, auto y) { return x->at < y->at; });
        if (rs.empty()) {
            if (window_overlaps(c.at, c.at + b_.reply_s)) {
                ++a_.commands_excused;
            } else {
                flag("command without reply", c.at, c.id + " (" + c.identifier + ")");
            }
            continue;
        }
        ++a_.commands_replied;
        if (rs.size() > 1) {
            flag("reply repeated", rs[1]->at, c.id, rs.size() - 1);
        }
        const Reply& y = *rs.front();
        const double latency = y.at - c.at;
        if (latency < 0) {
            flag("reply before its command", y.at, c.id);
        } else if (latency > b_.reply_s && !window_overlaps(c.at, y.at)) {
            flag("reply late", y.at, c.id + " after " + std::to_string(latency) + " s");
        } else if (!window_overlaps(c.at, y.at)) {
            a_.longest_reply_s = std::max(a_.longest_reply_s, latency);
        }
        // The point a read names: a coil, or a meter's first point whatever the command says.
        size_t point = r_.points.size();
        for (size_t p = 0; p < r_.points.size(); ++p) {
            const Point& q = r_.points[p];
            if (q.device == c.device &&
                (q.kind == PointKind::kMeter ? q.first : q.key == c.identifier)) {
                point = p;
                break;
            }
        }
        std::string identifier = c.identifier;
        if (c.action == '1' && point < r_.points.size()) {
            identifier = r_.points[point].key;
        }
        if (y.action != std::string(1, c.action) || y.device != c.device ||
            y.identifier != identifier) {
            flag("reply does not echo its command", y.at,
                 c.id + ": " + y.action + " " + y.identifier + " " + y.device);
        }
        const bool some = device_fault(c.device, c.at, y.at, false);
        const bool all = device_fault(c.device, c.at - 1, y.at + 1, true);
        if ((!some && y.state != 1) || (all && y.state != 0) || (y.state != 0 && y.state != 1)) {
            flag("reply with the wrong state", y.at,
                 c.id + " state " + std::to_string(y.state) +
                     (some ? " (device in a fault window)" : " (device answering)"));
            continue;
        }
        if (y.state != 1) {
            continue;
        }
        if (c.action == '0') {
            if (matched_write_[i] == 0) {
                flag("reply says written, the bus carried no write", y.at, c.id);
            }
            continue;
        }
        if (point == r_.points.size()) {
            continue;
        }
        const bool coil = r_.points[point].kind == PointKind::kCoil;
        const bool has = coil ? y.has_parameter : y.has_value;
        const double v = coil ? y.parameter : y.value;
        const int decimals = coil ? 0 : y.value_decimals;
        if (!has || !held(point, c.at, y.at, v, decimals)) {
            flag("reply value differs from the device", y.at,
                 c.id + " " + (has ? std::to_string(v) : std::string("no value")));
        }
    }
}

// Every restart is one the schedule explains, and each ends within the designed start-up time.
void Accountant::resets() {
    auto ready_after = [&](double from, double until) {
        for (double t : r_.ready) {
            if (t > from && t <= until) {
                return t;
            }
        }
        return -1.0;
    };
    std::vector<double> starts{0};
    for (const auto& x : r_.resets) {
        starts.push_back(x.at);
        const bool explained =
            x.software && std::any_of(r_.outages.begin(), r_.outages.end(), [&](const Outage& o) {
                return x.at >= o.w.from && x.at <= o.w.to + b_.detect_s;
            });
        if (explained) {
            ++a_.resets_explained;
        } else {
            flag("reset the schedule does not explain", x.at, x.cause);
        }
    }
    for (size_t i = 0; i < starts.size(); ++i) {
        const double next = i + 1 < starts.size() ? starts[i + 1] : r_.end;
        const double ready = ready_after(starts[i], next);
        if (ready < 0) {
            if (next - starts[i] > b_.startup_s) {
                flag("restart too long", starts[i], "no start-up byte before the next reset");
            }
            continue;
        }
        const double took = ready - starts[i];
        a_.longest_restart_s = std::max(a_.longest_restart_s, took);
        if (took > b_.startup_s) {
            flag("restart too long", starts[i], "start-up took " + std::to_string(took) + " s");
        }
    }
}

void Accountant::memory() {
    if (r_.peak_rss_kb / 1024.0 > b_.rss_peak_mib) {
        flag("memory", r_.end, "peak resident " + std::to_string(r_.peak_rss_kb / 1024) + " MiB");
    }
    // Growth after the first hour (the start-up's own allocations are done by then), less what
    // the record itself took meanwhile.
    long base = -1, top = 0;
    for (size_t i = 0; i < r_.rss_kb.size(); ++i) {
        const long own = i < r_.record_kb.size() ? r_.record_kb[i] : 0;
        const long kb = r_.rss_kb[i].second - own;
        if (r_.rss_kb[i].first >= 3600 && base < 0) {
            base = kb;
        }
        if (base >= 0) {
            top = std::max(top, kb);
        }
    }
    if (base >= 0 && (top - base) / 1024.0 > b_.rss_growth_mib) {
        flag("memory", r_.end,
             "resident grew by " + std::to_string((top - base) / 1024) +
                 " MiB during the run, besides the record's own");
    }
    a_.rss_growth_mib = base >= 0 ? (top - base) / 1024.0 : 0;
}

Account Accountant::run() {
    for (const auto& s : r_.setup_failures) {
        flag("soak set-up", 0, s);
    }
    for (const auto& w : w_) {
        a_.window_s += std::min(w.to, r_.end) - w.from;
    }
    // Values the devices held: what the soak gave them, and what the bus wrote into them.
    truth_.resize(r_.points.size());
    for (size_t p = 0; p < r_.points.size(); ++p) {
        const Point& q = r_.points[p];
        truth_[p] = q.truth;
        for (const auto& w : r_.writes) {
            if (q.kind == PointKind::kMeter || w.slave != q.slave || w.reg != q.reg) {
                continue;
            }
            if (q.kind == PointKind::kCoil && w.function == 5) {
                truth_[p].emplace_back(w.at, w.value == 0xFF00 ? 1 : 0);
            } else if (q.kind == PointKind::kRegister && w.function == 6 && q.bytes == 2) {
                truth_[p].emplace_back(w.at, w.value / std::pow(10.0, q.decimals));
            }
        }
        std::stable_sort(truth_[p].begin(), truth_[p].end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
    }
    cycles();
    telemetry_content();
    commands();
    resets();
    memory();
    a_.text = text();
    return a_;
}

std::string Accountant::text() const {
    std::ostringstream o;
    char b[320];
    std::snprintf(b, sizeof b,
                  "soak: %.2f virtual days, seed %llu, acquisition every %.0f s; wall %.0f s "
                  "(%.0fx real time)\n",
                  r_.end / kDay, static_cast<unsigned long long>(r_.seed), r_.interval,
                  r_.wall_seconds, r_.end / std::max(r_.wall_seconds, 1e-3));
    o << b;
    size_t silent = 0;
    for (const auto& x : r_.outages) {
        silent += x.silent ? 1 : 0;
    }
    size_t faults = 0;
    for (const auto& [d, ws] : r_.device_faults) {
        faults += ws.size();
    }
    o << "schedule: broker outages " << r_.outages.size() << " (silent listener " << silent
      << "), configuration server down " << r_.config_down.size() << " times, device faults "
      << faults << ", command bursts " << r_.command_bursts << " (" << r_.commands.size()
      << " commands)\n";
    std::snprintf(
        b, sizeof b,
        "bounds: start-up %.1f s, connection attempt %.1f s, back-off %.0f..%.0f s, "
        "acquisition %.1f s, pass of the loop %.1f..%.1f s, reply %.1f s, delivery %.0f s, "
        "memory peak %.0f MiB and growth %.0f MiB\n",
        b_.startup_s, b_.attempt_s, b_.retry_first_s, b_.retry_max_s, b_.acquisition_s,
        b_.cycle_min_s, b_.cycle_max_s, b_.reply_s, b_.delivery_s, b_.rss_peak_mib,
        b_.rss_growth_mib);
    o << b;
    std::snprintf(b, sizeof b,
                  "windows (outages with their back-off, restarts): %zu, %.0f s in all\n",
                  w_.size(), a_.window_s);
    o << b;
    o << "cycles: delivered " << a_.cycles_delivered << " (" << a_.cycles_in_windows
      << " inside windows); the stretches outside windows had to hold at least "
      << a_.expected_stretch_cycles << "; not delivered inside windows " << a_.not_delivered_excused
      << "\n";
    o << "values checked against the devices: " << a_.values_checked
      << "; points missing inside a device's fault window: " << a_.points_missing_excused << "\n";
    o << "commands: " << r_.commands.size() << ", replied " << a_.commands_replied
      << ", unanswered inside windows " << a_.commands_excused << "; writes on the bus "
      << r_.writes.size() << ", matched " << a_.writes_matched << "\n";
    o << "resets: " << r_.resets.size() << ", explained by the schedule " << a_.resets_explained
      << "\n";
    std::snprintf(b, sizeof b,
                  "longest: restart %.1f s, reply %.1f s, pass of the loop outside windows %.1f "
                  "s, telemetry to the subscriber %.1f s\n",
                  a_.longest_restart_s, a_.longest_reply_s, a_.longest_cycle_s,
                  a_.longest_delivery_s);
    o << b;
    // The longest time between two starts: past 24.86 days the millisecond counter started
    // again inside it, and the cycles around that were held to the same rule.
    double longest = 0, from = 0, wrap = -1;
    for (size_t i = 0; i <= r_.resets.size(); ++i) {
        const double to = i < r_.resets.size() ? r_.resets[i].at : r_.end;
        if (to - from > longest) {
            longest = to - from;
            wrap = to - from > kTickPeriodS ? from + kTickPeriodS : -1;
        }
        from = to;
    }
    if (wrap >= 0) {
        std::snprintf(b, sizeof b,
                      "longest uptime %.2f days: the millisecond counter started again from 0 "
                      "at day %.2f\n",
                      longest / kDay, wrap / kDay);
    } else {
        std::snprintf(b, sizeof b,
                      "longest uptime %.2f days: the millisecond counter did not start again\n",
                      longest / kDay);
    }
    o << b;
    o << "memory (resident):";
    size_t step = std::max<size_t>(1, r_.rss_kb.size() / 10);
    for (size_t i = 0; i < r_.rss_kb.size(); i += step) {
        std::snprintf(b, sizeof b, " day %.1f %.1f MiB;", r_.rss_kb[i].first / kDay,
                      r_.rss_kb[i].second / 1024.0);
        o << b;
    }
    std::snprintf(b, sizeof b, " peak %.1f MiB; growth besides the record's own %.1f MiB\n",
                  r_.peak_rss_kb / 1024.0, a_.rss_growth_mib);
    o << b;
    for (const auto& [kind, k] : a_.unexplained) {
        o << "unexplained, " << kind << ": " << k.count << "\n";
        for (const auto& f : k.first) {
            o << "    " << f << "\n";
        }
    }
    o << "unexplained: " << a_.total() << "\n";
    return o.str();
}

}  // namespace

Bounds bounds_for(const Record& r) {
    Bounds b;
    // The start-up with every wait at its time-out: modem power-up (5 s, 50 ms, 320 ms, 800 ms)
    // and its ready look, the data bearer (2.6 s), the configuration download when the server
    // fails (three 5 s waits, the pauses, the stored copy's 4 s) or its file does not verify
    // (a second request and the stored copy, some 22 s), the broker connection (three opens,
    // three connects and three subscriptions of 1 s each), and the modem's answer times
    // (at most 0.4 s for each of some twenty dialogues).
    const double power = 5.0 + 0.05 + 0.32 + 0.8 + 0.05;
    const double bearer = 2.6;
    const double download = 22.0;
    const double connect = 0.1 + 0.05 + 9 * 1.0;
    const double answers = 20 * 0.4;
    b.startup_s = power + bearer + download + connect + answers;
    b.attempt_s = connect + 10 * 0.4;
    // One read point: the 10 ms pause, the master's 1 s time-out, both frames on the wire; the
    // publication: 1 s for the modem's acknowledgement, 50 ms and the payload.
    b.acquisition_s = static_cast<double>(r.points.size()) * 1.1 + 1.5;
    // One command: its exchange and its reply's publish dialogue (2 s).
    const double command = 1.1 + 2.1;
    // The interval in one-second slices (a remainder takes a whole one), at most one command
    // past its end, then the acquisition.
    b.cycle_max_s = r.interval + 1.0 + command + b.acquisition_s;
    b.cycle_min_s = r.interval - 0.5;
    // A command waits for the acquisition under way, the commands of its burst before it (six
    // at most) and its slice.
    b.reply_s = b.acquisition_s + 6 * command + 2.0;
    // The broker's copy reaches the subscriber within the ten minutes after which the soak
    // holds virtual time for it, plus the soak's longest step (a minute).
    b.delivery_s = 600 + 61;
    b.rss_peak_mib = 1024;
    b.rss_growth_mib = 32;
    return b;
}

std::vector<Window> windows(const Record& r, const Bounds& b) {
    std::vector<Window> w{{0, b.startup_s}};
    for (const auto& o : r.outages) {
        // After the broker comes back the gateway tries again within the wait in force, which
        // doubles from the first after each failure and so is never more than the first plus
        // twice the outage; then one attempt.
        const double d = o.w.to - o.w.from;
        w.push_back(
            {o.w.from, o.w.to + std::min(b.retry_max_s, b.retry_first_s + 2 * d) + b.attempt_s});
    }
    for (const auto& x : r.resets) {
        w.push_back({x.at, x.at + b.startup_s});
    }
    std::sort(w.begin(), w.end(), [](const Window& x, const Window& y) { return x.from < y.from; });
    std::vector<Window> merged;
    for (const auto& x : w) {
        if (!merged.empty() && x.from <= merged.back().to) {
            merged.back().to = std::max(merged.back().to, x.to);
        } else {
            merged.push_back(x);
        }
    }
    return merged;
}

bool in_window(const std::vector<Window>& w, double t) {
    auto it = std::upper_bound(w.begin(), w.end(), t,
                               [](double v, const Window& x) { return v < x.from; });
    return it != w.begin() && std::prev(it)->contains(t);
}

uint64_t Account::total() const {
    uint64_t n = 0;
    for (const auto& [k, v] : unexplained) {
        n += v.count;
    }
    return n;
}

Account account(const Record& r) {
    return Accountant(r).run();
}

}  // namespace soak
