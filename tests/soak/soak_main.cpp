// gateway-soak [--days N] [--seed S] [--mutant NAME] [--trace FROM TO]: runs the soak and
// prints its account. Exit status 0 when nothing is unexplained. --mutant plants a fault in the
// world around the firmware (value-off-by-one, publish-stops-at-boot, slow-restart), to see the
// account fail; --trace prints the record between two virtual days (e.g. around an unexplained
// entry's time).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "soak.h"

namespace {

// The record between two virtual times, one line per event, in the order of the record's parts.
void trace(const soak::Record& r, double from, double to) {
    // Both ends count as inside. Times here are virtual seconds, since main has already converted
    // the days.
    auto in = [&](double t) { return t >= from && t <= to; };
    for (const auto& x : r.outages) {
        // Faults last a while, so they are chosen by overlap and not by their start. With a range
        // of 86400 to 90000, an outage from 86000 to 86500 is still listed, under its own start
        // time 86000.
        if (x.w.overlaps(from, to)) {
            std::printf("%12.3f broker down until %.3f%s\n", x.w.from, x.w.to,
                        x.silent ? " (silent listener)" : "");
        }
    }
    for (const auto& x : r.config_down) {
        if (x.overlaps(from, to)) {
            std::printf("%12.3f configuration server down until %.3f\n", x.from, x.to);
        }
    }
    for (const auto& [d, ws] : r.device_faults) {
        for (const auto& x : ws) {
            if (x.overlaps(from, to)) {
                std::printf("%12.3f %s in a fault until %.3f\n", x.from, d.c_str(), x.to);
            }
        }
    }
    for (const auto& x : r.resets) {
        if (in(x.at)) {
            std::printf("%12.3f reset (%s)\n", x.at, x.cause.c_str());
        }
    }
    for (double t : r.ready) {
        if (in(t)) {
            std::printf("%12.3f start-up byte\n", t);
        }
    }
    // Selected by hand-over time, so a message handed over before the range but delivered inside
    // it is not listed. One that was neither sent nor delivered gets both notes.
    for (const auto& m : r.telemetry) {
        if (in(m.at)) {
            std::printf("%12.3f telemetry, %zu readings%s%s\n", m.at, m.readings.size(),
                        m.sent ? "" : ", refused by the modem",
                        m.delivered ? "" : ", not delivered");
        }
    }
    for (const auto& c : r.commands) {
        if (in(c.at)) {
            std::printf("%12.3f command %s: %c %s %s %d\n", c.at, c.id.c_str(), c.action,
                        c.device.c_str(), c.identifier.c_str(), c.parameter);
        }
    }
    // A reply pairs with its command by id. Each is filtered by its own time, so near the range's
    // edges one may be printed without the other.
    for (const auto& y : r.replies) {
        if (in(y.at)) {
            std::printf("%12.3f reply %s state %d%s\n", y.at, y.id.c_str(), y.state,
                        y.delivered ? "" : ", not delivered");
        }
    }
    // The 8-bit fields are promoted to int when passed to printf, so they print as numbers and not
    // as characters.
    for (const auto& w : r.writes) {
        if (in(w.at)) {
            std::printf("%12.3f write slave %u function %u register %u value %u\n", w.at, w.slave,
                        w.function, w.reg, w.value);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    soak::Options o;
    // Equal bounds mean that no trace was asked for; the parsing below accepts only a second day
    // above the first.
    double trace_from = 0, trace_to = 0;
    o.progress = &std::cout;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        char* end = nullptr;
        // An option that lacks its value fails this bound and ends in the usage message with
        // status 2.
        if (a == "--days" && i + 1 < argc) {
            o.days = std::strtod(argv[++i], &end);
            // Written as !(days > 0) so that "nan", which strtod accepts, is refused too; days <=
            // 0 would let it through.
            if (*end != '\0' || !(o.days > 0) || o.days > 3650) {
                std::cerr << "gateway-soak: --days takes a number of days above 0\n";
                return 2;
            }
        } else if (a == "--seed" && i + 1 < argc) {
            o.seed = std::strtoull(argv[++i], &end, 10);
            if (*end != '\0') {
                std::cerr << "gateway-soak: --seed takes a whole number\n";
                return 2;
            }
        } else if (a == "--mutant" && i + 1 < argc) {
            // The index moves before the message is built, so argv[i] there is the refused name.
            if (!soak::parse_mutant(argv[++i], o.mutant)) {
                std::cerr << "gateway-soak: no mutant \"" << argv[i]
                          << "\" (value-off-by-one, publish-stops-at-boot, slow-restart)\n";
                return 2;
            }
        } else if (a == "--trace" && i + 2 < argc) {
            trace_from = std::strtod(argv[++i], &end);
            // The next strtod overwrites end, so the first number's result is kept here.
            const bool ok = *end == '\0';
            trace_to = std::strtod(argv[++i], &end);
            if (!ok || *end != '\0' || !(trace_to > trace_from)) {
                std::cerr << "gateway-soak: --trace takes two days, the first below the second\n";
                return 2;
            }
        } else {
            std::cerr << "usage: gateway-soak [--days N] [--seed S] [--mutant NAME] [--trace FROM "
                         "TO]\n";
            return 2;
        }
    }
    // The trace only filters the finished record, so a narrow range does not shorten the run.
    const soak::Record r = soak::record(o);
    if (trace_to > trace_from) {
        // Days to seconds: 1.5 and 2 become 129600 and 172800.
        trace(r, trace_from * 86400, trace_to * 86400);
    }
    const soak::Account a = soak::account(r);
    std::cout << a.text << std::flush;
    // Status 1 means something unexplained; 2 is kept for bad arguments.
    return a.total() == 0 ? 0 : 1;
}
