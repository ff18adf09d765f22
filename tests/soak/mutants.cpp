// Faults planted in a recorded event stream, each of a kind the account must see. Each picks its
// place in a quiet stretch (far from every window and device fault), so that nothing but the
// planted fault can explain what it gives.
#include <algorithm>
#include <cmath>

#include "account_internal.h"
#include "soak.h"

namespace soak {

namespace {

// Built before a mutant edits the record: the bounds and windows are worked out once, here, and do
// not follow later changes, while the device faults and the end of the run are read from the
// record at each question.
struct Quiet {
    explicit Quiet(const Record& r) : r(r), b(bounds_for(r)), w(windows(r, b)) {}
    bool at(double t) const {
        // Three longest cycles are kept free on both sides. Were cycle_max_s 70, a window that
        // ended 200 s before t would still rule t out, as 200 is less than 210.
        const double margin = 3 * b.cycle_max_s;
        for (const auto& x : w) {
            if (x.overlaps(t - margin, t + margin)) {
                return false;
            }
        }
        for (const auto& [d, ws] : r.device_faults) {
            for (const auto& x : ws) {
                if (x.overlaps(t - margin, t + margin)) {
                    return false;
                }
            }
        }
        // The ends of the run count as disturbed too, so a run no longer than two margins has no
        // quiet moment, and a mutant that needs one returns false.
        return t > margin && t < r.end - margin;
    }
    // A delivered telemetry message in a quiet stretch, from the middle of the run outwards.
    Telemetry* telemetry(Record& rec) const {
        const size_t n = rec.telemetry.size();
        // The scan goes forward from the middle and wraps to the front: five messages are tried as
        // 2, 3, 4, 0, 1. With no messages the loop does not start, so the modulo by n is not
        // reached.
        for (size_t k = 0; k < n; ++k) {
            const size_t i = (n / 2 + k) % n;
            Telemetry& m = rec.telemetry[i];
            if (m.delivered && at(m.at) && !m.readings.empty()) {
                return &m;
            }
        }
        return nullptr;
    }
    // Members are initialised in the order they are declared: b needs r, and w needs both, so
    // these three must keep their order.
    const Record& r;
    Bounds b;
    std::vector<Window> w;
};

// The pointer must still point into r.telemetry, so the index is taken before an erase or insert
// moves the elements.
size_t index_of(const Record& r, const Telemetry* m) {
    return static_cast<size_t>(m - r.telemetry.data());
}

// A delivered reply (optionally with state 1 to a command of the given action) in a quiet stretch.
Reply* quiet_reply(Record& r, const Quiet& q, int action = -1) {
    // Takes the first match in record order. The action is a character code: '0' asks for a
    // successful reply whose action is "0", while the default -1 switches off the test of state
    // and action together.
    for (auto& y : r.replies) {
        if (y.delivered && q.at(y.at) &&
            (action < 0 ||
             (y.state == 1 && y.action == std::string(1, static_cast<char>(action))))) {
            return &y;
        }
    }
    return nullptr;
}

// Device and identifier must both match a coil among the read points; the reply itself does not
// say whether it is about a coil.
bool is_coil_reply(const Record& r, const Reply& y) {
    return std::any_of(r.points.begin(), r.points.end(), [&](const Point& p) {
        return p.kind == PointKind::kCoil && p.device == y.device && p.key == y.identifier;
    });
}

// Each entry joins a name and the words of a finding to a function that edits the record in place.
// The function returns false, with the record untouched, when it finds no place for its fault.
std::vector<StreamMutant> make() {
    std::vector<StreamMutant> t;
    t.push_back({"telemetry dropped", "cycle missing", [](Record& r) {
                     Quiet q(r);
                     Telemetry* m = q.telemetry(r);
                     if (m == nullptr) {
                         return false;
                     }
                     // Removes the message altogether, so a gap of about two intervals is left
                     // between its neighbours.
                     r.telemetry.erase(r.telemetry.begin() +
                                       static_cast<std::ptrdiff_t>(index_of(r, m)));
                     return true;
                 }});
    t.push_back(
        {"telemetry lost between the modem and the subscriber", "telemetry lost", [](Record& r) {
             // The temporary Quiet is gone after this statement, but the pointer leads into the
             // record, not into Quiet, and stays valid.
             Telemetry* m = Quiet(r).telemetry(r);
             if (m == nullptr) {
                 return false;
             }
             // The message keeps its place and publishing time, so its cycle is still there and
             // the loss shows in the delivery alone.
             m->delivered = false;
             return true;
         }});
    t.push_back({"telemetry delivered past its window", "cycle early or repeated", [](Record& r) {
                     Quiet q(r);
                     Telemetry* m = q.telemetry(r);
                     if (m == nullptr) {
                         return false;
                     }
                     // With an interval of 60 s, messages at 600, 660 and 720 become 600, 690 and
                     // 720: a gap of 90 s and then one of 30 s. The message stays before its
                     // successor, so the vector keeps its time order.
                     m->at += r.interval / 2;
                     return true;
                 }});
    t.push_back({"telemetry the broker passed on late", "delivered late", [](Record& r) {
                     Telemetry* m = Quiet(r).telemetry(r);
                     if (m == nullptr) {
                         return false;
                     }
                     // The publishing time stays. Adding twice the bound takes the delay past it
                     // however quickly the message really came.
                     m->delivered_at += 2 * bounds_for(r).delivery_s;
                     return true;
                 }});
    t.push_back({"telemetry delivered twice", "cycle early or repeated", [](Record& r) {
                     Telemetry* m = Quiet(r).telemetry(r);
                     if (m == nullptr) {
                         return false;
                     }
                     // Copied by value first, since the insertion may move the vector's storage
                     // and leave m dangling. The copy is half a second later and goes right behind
                     // its original.
                     Telemetry copy = *m;
                     copy.at += 0.5;
                     r.telemetry.insert(
                         r.telemetry.begin() + static_cast<std::ptrdiff_t>(index_of(r, m)) + 1,
                         copy);
                     return true;
                 }});
    t.push_back({"a gateway that stops publishing after a boot", "cycle missing", [](Record& r) {
                     if (r.resets.empty()) {
                         return false;
                     }
                     // The time is read out before the erase. Messages up to and including this
                     // moment stay, in their order; later ones go.
                     const double from = r.resets.back().at;
                     r.telemetry.erase(
                         std::remove_if(r.telemetry.begin(), r.telemetry.end(),
                                        [&](const Telemetry& m) { return m.at > from; }),
                         r.telemetry.end());
                     return true;
                 }});
    t.push_back({"telemetry out of order", "delivered out of order", [](Record& r) {
                     Quiet q(r);
                     Telemetry* m = q.telemetry(r);
                     // The index is worked out for a real pointer only. The message also needs a
                     // delivered successor, because the fault is made from a pair.
                     const size_t i = m == nullptr ? 0 : index_of(r, m);
                     if (m == nullptr || i + 1 >= r.telemetry.size() ||
                         !r.telemetry[i + 1].delivered) {
                         return false;
                     }
                     // Only the delivery numbers change places: messages numbered 41 and 42 become
                     // 42 and 41, with their times as they were.
                     std::swap(m->order, r.telemetry[i + 1].order);
                     return true;
                 }});
    t.push_back(
        {"a message the gateway never published", "delivered but never published", [](Record& r) {
             // Uses the same leading words that Soak::drain() writes for a payload it cannot
             // match.
             r.strays.push_back({r.end / 2, "delivered but never published: {}"});
             return true;
         }});
    t.push_back({"a value off by one unit", "value differs from the device", [](Record& r) {
                     Telemetry* m = Quiet(r).telemetry(r);
                     if (m == nullptr) {
                         return false;
                     }
                     // Changes the first register reading by one unit of its last configured
                     // digit: 0.1 for one decimal, 1 for none. Coils and meter items are passed
                     // over.
                     for (auto& rd : m->readings) {
                         const Point& p = r.points[static_cast<size_t>(rd.point)];
                         if (p.kind == PointKind::kRegister) {
                             rd.value += std::pow(10.0, -p.decimals);
                             return true;
                         }
                     }
                     return false;
                 }});
    t.push_back({"a stale value repeated", "value differs from the device", [](Record& r) {
                     Quiet q(r);
                     Telemetry* m = q.telemetry(r);
                     if (m == nullptr) {
                         return false;
                     }
                     // The readings of the message before, read a cycle earlier.
                     const size_t i = index_of(r, m);
                     // The test comes before the decrement, so k runs from i - 1 down to 0 and a
                     // message at index 0 gives no round at all. An equal number of readings is
                     // required so that the fault does not look like a missing point.
                     for (size_t k = i; k-- > 0;) {
                         if (r.telemetry[k].delivered &&
                             r.telemetry[k].readings.size() == m->readings.size()) {
                             m->readings = r.telemetry[k].readings;
                             return true;
                         }
                     }
                     return false;
                 }});
    t.push_back({"telemetry with a point missing", "point missing", [](Record& r) {
                     Telemetry* m = Quiet(r).telemetry(r);
                     if (m == nullptr) {
                         return false;
                     }
                     // There is a first reading to erase, because Quiet::telemetry() passes over
                     // messages without readings.
                     m->readings.erase(m->readings.begin());
                     return true;
                 }});
    t.push_back(
        {"a reading of a point nobody configured", "reading of no configured point", [](Record& r) {
             Telemetry* m = Quiet(r).telemetry(r);
             if (m == nullptr) {
                 return false;
             }
             // Built in the "device key" form that Soak::digest() gives to unknown readings. The
             // message's real readings stay, so no configured point goes missing.
             const Point& p = r.points[static_cast<size_t>(m->readings.front().point)];
             m->unknown.push_back(p.device + " " + p.key + "X");
             return true;
         }});
    t.push_back({"a write duplicated", "write repeated", [](Record& r) {
                     if (r.writes.empty()) {
                         return false;
                     }
                     // A copy by value, as the insertion below may move the storage. It follows
                     // its original by 50 ms.
                     Write w = r.writes[r.writes.size() / 2];
                     w.at += 0.05;
                     r.writes.insert(
                         r.writes.begin() + static_cast<std::ptrdiff_t>(r.writes.size() / 2) + 1,
                         w);
                     return true;
                 }});
    t.push_back({"a write to the wrong register", "write nobody asked for", [](Record& r) {
                     if (r.writes.empty()) {
                         return false;
                     }
                     r.writes[r.writes.size() / 2].reg++;
                     return true;
                 }});
    t.push_back({"a write to the wrong device", "write nobody asked for", [](Record& r) {
                     if (r.writes.empty()) {
                         return false;
                     }
                     Write& w = r.writes[r.writes.size() / 2];
                     for (const auto& p : r.points) {
                         // Meter points are left out because they are given no slave address. When
                         // the remaining points share the write's own slave there is nothing to
                         // change it to, and the result is false.
                         if (p.kind != PointKind::kMeter && p.slave != w.slave) {
                             w.slave = p.slave;
                             return true;
                         }
                     }
                     return false;
                 }});
    t.push_back({"a reply with the wrong state", "reply with the wrong state", [](Record& r) {
                     // Asks for a reply that now has state 1, so that setting it to 0 is a real
                     // change.
                     Reply* y = quiet_reply(r, Quiet(r), '0');
                     if (y == nullptr) {
                         return false;
                     }
                     y->state = 0;
                     return true;
                 }});
    t.push_back(
        {"a reply with a wrong coil state", "reply value differs from the device", [](Record& r) {
             Quiet q(r);
             for (auto& y : r.replies) {
                 // A reply without a parameter holds 0 there by default, so has_parameter is
                 // tested before the value is turned over: 1 becomes 0 and 0 becomes 1.
                 if (y.delivered && q.at(y.at) && y.state == 1 && y.has_parameter &&
                     is_coil_reply(r, y)) {
                     y.parameter = 1 - y.parameter;
                     return true;
                 }
             }
             return false;
         }});
    t.push_back({"a reply that echoes another identifier", "reply does not echo its command",
                 [](Record& r) {
                     Reply* y = quiet_reply(r, Quiet(r));
                     if (y == nullptr) {
                         return false;
                     }
                     y->identifier += "X";
                     return true;
                 }});
    t.push_back({"a reply to a command never sent", "reply to no command", [](Record& r) {
                     Reply* y = quiet_reply(r, Quiet(r));
                     if (y == nullptr) {
                         return false;
                     }
                     Reply copy = *y;
                     // Soak::send_commands() numbers its commands k1, k2 and so on, so this id
                     // matches none of them. The original reply stays and still answers its
                     // command.
                     copy.id = "zz999";
                     r.replies.push_back(copy);
                     return true;
                 }});
    t.push_back({"a reply dropped", "command without reply", [](Record& r) {
                     Reply* y = quiet_reply(r, Quiet(r));
                     if (y == nullptr) {
                         return false;
                     }
                     r.replies.erase(r.replies.begin() + (y - r.replies.data()));
                     return true;
                 }});
    t.push_back({"a reply past its bound", "reply late", [](Record& r) {
                     Reply* y = quiet_reply(r, Quiet(r));
                     if (y == nullptr) {
                         return false;
                     }
                     // A reply comes after its command, so the bound plus one second is too late
                     // even for an instant answer.
                     y->at += bounds_for(r).reply_s + 1;
                     return true;
                 }});
    t.push_back({"a reply delivered twice", "reply repeated", [](Record& r) {
                     Reply* y = quiet_reply(r, Quiet(r));
                     if (y == nullptr) {
                         return false;
                     }
                     Reply copy = *y;
                     copy.at += 1;
                     r.replies.push_back(copy);
                     return true;
                 }});
    t.push_back({"a restart that takes too long", "restart too long", [](Record& r) {
                     if (r.resets.empty() || r.ready.size() < 2) {
                         return false;
                     }
                     const double reset = r.resets.front().at;
                     // Moves the first ready time after the first reset by the whole start-up
                     // bound, which is too long whatever the restart took before.
                     for (auto& t : r.ready) {
                         if (t > reset) {
                             t += bounds_for(r).startup_s;
                             return true;
                         }
                     }
                     return false;
                 }});
    t.push_back({"a reset nothing explains", "reset the schedule does not explain", [](Record& r) {
                     Quiet q(r);
                     // Tries one moment a minute from the middle to the end of the run, without
                     // going back to the first half.
                     for (double t = r.end / 2; t < r.end; t += 60) {
                         if (q.at(t)) {
                             r.resets.push_back({t, true, "software"});
                             // The new reset was appended, and code that takes front() or back()
                             // as the first or last reset relies on time order.
                             std::sort(r.resets.begin(), r.resets.end(),
                                       [](const Reset& a, const Reset& b) { return a.at < b.at; });
                             return true;
                         }
                     }
                     return false;
                 }});
    t.push_back({"memory that keeps growing", "memory", [](Record& r) {
                     if (r.rss_kb.empty()) {
                         return false;
                     }
                     // Samples are in kB, so each grows by 40 MiB more than the one before: three
                     // samples gain 0, 40 and 80 MiB. The peak then gains 120 MiB and stays above
                     // the last sample.
                     long extra = 0;
                     for (auto& [at, kb] : r.rss_kb) {
                         kb += extra;
                         extra += 40 * 1024;
                     }
                     r.peak_rss_kb += extra;
                     return true;
                 }});
    return t;
}

}  // namespace

const std::vector<StreamMutant>& stream_mutants() {
    // Built at the first call and kept until the program ends, so references to the table and its
    // entries stay valid.
    static const std::vector<StreamMutant> t = make();
    return t;
}

}  // namespace soak
