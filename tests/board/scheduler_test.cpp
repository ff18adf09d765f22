// The event queue: order by time, then priority, then scheduling order; moving and cancelling.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "board/sim_time.h"

namespace {

using sim::Cycles;
using sim::Event;
using sim::Scheduler;

TEST(Scheduler, RunsByTimeThenPriorityThenSchedulingOrder) {
    Scheduler s;
    std::vector<std::string> log;
    struct Spec {
        const char* name;
        Cycles at;
        int prio;
    };
    // At time 10, b runs before a although a was scheduled first, because the lower priority
    // number wins. At 20, e with -1 leads, and the tie between c and d falls back to scheduling
    // order.
    const Spec specs[] = {{"c", 20, 0}, {"a", 10, 1},  {"b", 10, 0},
                          {"d", 20, 0}, {"e", 20, -1}, {"f", 5, 9}};
    std::vector<std::unique_ptr<Event>> events;
    for (const Spec& sp : specs) {
        events.push_back(std::make_unique<Event>(
            s, sp.name, [&log, &s, sp] { log.push_back(sp.name + std::to_string(s.now())); },
            sp.prio));
        events.back()->schedule_at(sp.at);
    }
    EXPECT_EQ(s.next_event_time(), 5u);
    s.run_until(15);
    // The clock ends at the requested limit, not at the last event, which ran at 10.
    EXPECT_EQ(s.now(), 15u);
    EXPECT_EQ(log, (std::vector<std::string>{"f5", "b10", "a10"}));
    s.run_until(100);
    EXPECT_EQ(log, (std::vector<std::string>{"f5", "b10", "a10", "e20", "c20", "d20"}));
    EXPECT_EQ(s.next_event_time(), sim::kNever);
}

TEST(Scheduler, RescheduleMovesCancelRemovesDestroyCancels) {
    Scheduler s;
    // The weights 1, 10 and 100 make the sum tell which callbacks ran and how often; a second run
    // of a would give 2.
    int ran = 0;
    Event a(s, "a", [&] { ran += 1; });
    auto b = std::make_unique<Event>(s, "b", [&] { ran += 10; });
    Event c(s, "c", [&] { ran += 100; });
    a.schedule_at(50);
    a.schedule_at(30);  // moved, runs once
    b->schedule_at(10);
    c.schedule_at(20);
    c.cancel();
    EXPECT_FALSE(c.pending());
    b.reset();  // destroyed before it ran
    EXPECT_EQ(s.next_event_time(), 30u);
    s.run_until(1000);
    EXPECT_EQ(ran, 1);
}

TEST(Scheduler, EventsMayRescheduleThemselvesAndNeverRunInThePast) {
    Scheduler s;
    std::vector<Cycles> times;
    // The callback reaches its own event through this pointer, which has to be set before the
    // first run.
    Event* self = nullptr;
    Event tick(s, "tick", [&] {
        times.push_back(s.now());
        if (times.size() < 4)
            self->schedule_in(7);
    });
    self = &tick;
    s.advance(100);
    // The requested time 3 is raised to the current 100. Each run then adds 7 until the fourth, at
    // 121, finds four entries and stops.
    tick.schedule_at(3);  // in the past: runs now
    EXPECT_EQ(tick.when(), 100u);
    s.run_until(200);
    EXPECT_EQ(times, (std::vector<Cycles>{100, 107, 114, 121}));
}

TEST(Scheduler, RunDueRunsOnlyWhatIsDue) {
    Scheduler s;
    int ran = 0;
    Event a(s, "a", [&] { ++ran; });
    Event b(s, "b", [&] { ++ran; });
    a.schedule_at(4);
    b.schedule_at(5);
    // advance() moves the clock without running callbacks; a runs only in run_due(), which takes
    // events due at the current time, 4, and leaves b at 5.
    s.advance(4);
    EXPECT_TRUE(s.run_due());
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(s.run_due());
    EXPECT_EQ(s.now(), 4u);
}

TEST(Scheduler, ManyEventsComeOutSorted) {
    Scheduler s;
    std::vector<Cycles> seen;
    std::vector<std::unique_ptr<Event>> ev;
    uint64_t x = 12345;
    for (int i = 0; i < 500; ++i) {
        // A fixed seed with wrapping 64-bit arithmetic gives the same times on each run. They stay
        // within 0 to 999, so run_until(1000) reaches them all.
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        ev.push_back(std::make_unique<Event>(s, "e", [&] { seen.push_back(s.now()); }));
        ev.back()->schedule_at((x >> 33) % 1000);
        if (i % 7 == 0)
            ev[static_cast<size_t>(i / 2)]->cancel();
    }
    s.run_until(1000);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    size_t pending = 0;
    for (auto& e : ev)
        pending += e->pending();
    EXPECT_EQ(pending, 0u);
    // Cancelling happens for i = 0, 7, ..., 497, which is 72 times, on a different event each
    // time, so 500 - 72 = 428 callbacks run.
    EXPECT_GT(seen.size(), 400u);
}

}  // namespace
