// A board paced to real time, on its thread's wait loop: never ahead of the wall clock, waking
// once per slack rather than per event, and woken at once by a descriptor. Wall-clock bounds are
// one-sided or generous: a loaded machine makes the board late, never early.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "board/board.h"
#include "io/wait_loop.h"

namespace {

using sim::WaitLoop;

sim::BoardConfig paced(int slack_ms) {
    sim::BoardConfig c;
    c.no_image = true;
    c.realtime = true;
    c.pace_slack_ms = slack_ms;
    return c;
}

// A tick every millisecond, as SysTick gives an idle gateway.
struct Ticker {
    sim::Event ev;
    std::vector<int64_t> wall;  // when each tick ran
    explicit Ticker(sim::Scheduler& s)
        : ev(s, "tick", [this] {
              wall.push_back(WaitLoop::now_ns());
              ev.schedule_in(sim::from_ms(1));
          }) {
        ev.schedule_in(sim::from_ms(1));
    }
};

TEST(PacedBoard, RunsNoEventBeforeItsWallTimeAndSleepsOncePerSlack) {
    for (const int slack : {0, 20}) {
        sim::Board board(paced(slack));
        Ticker t(board.scheduler());
        const int64_t t0 = WaitLoop::now_ns();
        board.run_for(sim::from_ms(200));
        ASSERT_GE(t.wall.size(), 199u);
        for (size_t k = 0; k < t.wall.size(); ++k) {
            // Tick k is due (k + 1) ms after the start; a scheduling hiccup makes it late only.
            EXPECT_GE(t.wall[k] - t0, int64_t(k + 1) * 1'000'000 - 200'000) << "tick " << k;
        }
        const auto& st = board.pace_stats();
        if (slack == 0) {
            // One sleep per tick, but for a tick that was already due when the board came to it
            // (the machine held the process past it): that one runs at once.
            size_t late = 0;
            for (size_t k = 0; k < t.wall.size(); ++k) {
                late += t.wall[k] - t0 > int64_t(k + 2) * 1'000'000 ? 1 : 0;
            }
            EXPECT_GE(st.sleeps + late, 150u);
        } else {
            // 200 ms in sleeps of 20: ten, and a few more for a wake that came early.
            EXPECT_LE(st.sleeps, 20u);
            EXPECT_GE(st.sleeps, 5u);
            EXPECT_GT(st.lag_ms(0.99), 1.0);  // ticks waited for the batch
        }
        EXPECT_GE(st.paced, t.wall.size());
    }
}

TEST(PacedBoard, RunAfterRunKeepsThePace) {
    // Short runs one after another, as the runner makes them: the board sleeps into its slack
    // at the end of a run, and the next run makes that up, so virtual time keeps to the wall.
    sim::Board board(paced(20));
    Ticker t(board.scheduler());
    const int64_t t0 = WaitLoop::now_ns();
    for (int i = 0; i < 30; ++i) {
        board.run_for(sim::from_ms(10));
    }
    const double wall_ms = double(WaitLoop::now_ns() - t0) / 1e6;
    EXPECT_GE(wall_ms, 299.0);
    // Restarting the pace at every run would add up to a slack per run (600 ms here).
    EXPECT_LT(wall_ms, 300.0 + 250.0);
}

TEST(PacedBoard, AReadyDescriptorWakesTheBoardAtOnce) {
    sim::Board board(paced(20));
    auto& sched = board.scheduler();
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    // The only event is ten seconds away; the input must not wait for it.
    sim::Event far(sched, "far", [] {});
    far.schedule_in(sim::from_s(10));
    sim::Cycles input_at = sim::kNever;
    sim::Event input(sched, "input", [&] { input_at = sched.now(); });
    WaitLoop& loop = WaitLoop::current();
    const WaitLoop::Id id = loop.add_fd(fds[0], POLLIN, [&](short) {
        char c;
        while (read(fds[0], &c, 1) == 1) {
        }
        input.schedule_in(0);
    });
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(write(fds[1], "x", 1), 1);
    });
    const bool came = board.run_until([&] { return input_at != sim::kNever; }, sim::from_s(10));
    writer.join();
    loop.remove_fd(id);
    close(fds[0]);
    close(fds[1]);
    ASSERT_TRUE(came);
    // It ran at the virtual time of its wall time (50 ms on), not at the far event.
    EXPECT_GE(sim::to_ms(input_at), 40.0);
    EXPECT_LT(sim::to_ms(input_at), 5000.0);
}

// --- the look-ahead: sleeping through the ticks of a wait
// -----------------------------------------

struct WaitImage {
    const char* name;
    const char* path;
    unsigned step;     // what the handler takes off the count per wrap
    bool looks_ahead;  // false: the handler reads a register, so the board cannot look ahead
};
const WaitImage kWaitImages[] = {
    {"step1", GW_WAIT_IMAGE_step1, 1, true},
    {"step2", GW_WAIT_IMAGE_step2, 2, true},
    {"register", GW_WAIT_IMAGE_register, 1, false},
};

// The image's LED (PB11) changes once per wait; PB12 means a wait saw its wraps miscounted.
struct WaitWatch {
    std::vector<std::pair<sim::Cycles, int64_t>> changes;  // virtual and wall time of each
    int miscounted = 0;
    explicit WaitWatch(sim::Board& board) {
        board.pins().watch({'B', 11}, [this, &board](bool) {
            changes.emplace_back(board.now(), WaitLoop::now_ns());
        });
        board.pins().watch({'B', 12}, [this](bool level) { miscounted += level ? 1 : 0; });
    }
};

sim::BoardConfig paced_image(const char* path) {
    sim::BoardConfig c;
    c.firmware_path = path;
    c.realtime = true;
    c.pace_slack_ms = 20;
    return c;
}

TEST(PacedLookAhead, SleepsThroughAWaitAndWakesAtTheWrapThatEndsIt) {
    for (const WaitImage& w : kWaitImages) {
        SCOPED_TRACE(w.name);
        sim::Board board(paced_image(w.path));
        WaitWatch watch(board);
        board.boot();
        const int64_t t0 = WaitLoop::now_ns();
        board.run_for(sim::from_ms(1000));
        // A wait of 100 counted down by `step`: the handler, run ahead, told the board when it
        // ends; nothing assumed one per wrap.
        const double period_ms = 100.0 / w.step;
        ASSERT_GE(watch.changes.size(), size_t(1000 / period_ms) - 1);
        for (size_t k = 1; k < watch.changes.size(); ++k) {
            EXPECT_NEAR(sim::to_ms(watch.changes[k].first - watch.changes[k - 1].first), period_ms,
                        0.05)
                << "change " << k;
        }
        // What the look-ahead ran was put back: every wrap counted once, on the stack too.
        EXPECT_EQ(watch.miscounted, 0);
        // Never early, and on time rather than a slack late (a loaded machine makes a few late).
        std::vector<double> late_ms;
        for (const auto& [virt, wall] : watch.changes) {
            late_ms.push_back(double(wall - t0) / 1e6 - sim::to_ms(virt));
            EXPECT_GE(late_ms.back(), -1.0);
        }
        std::sort(late_ms.begin(), late_ms.end());
        const auto& st = board.pace_stats();
        if (w.looks_ahead) {
            EXPECT_LT(late_ms[late_ms.size() / 2], 15.0);
            // One sleep per wait (and one for the start).
            EXPECT_GT(st.quiet, 0u);
            EXPECT_LE(st.sleeps, 2 * watch.changes.size() + 5);
        } else {
            // Once per slack, as without a look-ahead.
            EXPECT_EQ(st.quiet, 0u);
            EXPECT_GT(st.sleeps, 2 * watch.changes.size() + 5);
        }
    }
}

TEST(PacedLookAhead, AnInputDuringTheSleepLandsAtItsWallTimeAndCutsTheRun) {
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut on input" : "runs keep their length");
        sim::Board board(paced_image(GW_WAIT_IMAGE_step1));
        board.set_cut_on_input(cut);
        WaitWatch watch(board);
        board.boot();
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
        sim::Cycles seen_at = sim::kNever;
        WaitLoop& loop = WaitLoop::current();
        const WaitLoop::Id id = loop.add_fd(fds[0], POLLIN, [&](short) {
            char c;
            while (read(fds[0], &c, 1) == 1) {
            }
            seen_at = board.now();
        });
        const int64_t t0 = WaitLoop::now_ns();
        int64_t written = 0;
        // Halfway through the third wait, which the board sleeps through in one.
        std::thread writer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            written = WaitLoop::now_ns();
            ASSERT_EQ(write(fds[1], "x", 1), 1);
        });
        board.run_for(sim::from_ms(600));
        writer.join();
        const sim::Cycles ended = board.now();
        board.run_for(sim::from_ms(200));
        loop.remove_fd(id);
        close(fds[0]);
        close(fds[1]);
        ASSERT_NE(seen_at, sim::kNever);
        // Served once the clock had caught up with the wall clock, not at the sleep's first
        // tick (200 ms).
        const double written_ms = double(written - t0) / 1e6;
        EXPECT_GE(sim::to_ms(seen_at), written_ms - 1.0);
        EXPECT_LT(sim::to_ms(seen_at), written_ms + 100.0);
        if (cut) {
            EXPECT_LT(ended, sim::from_ms(600));
            EXPECT_GE(ended, seen_at);
        } else {
            EXPECT_EQ(ended, sim::from_ms(600));
        }
        EXPECT_EQ(watch.miscounted, 0);
        EXPECT_GE(watch.changes.size(), size_t(sim::to_ms(board.now()) / 100) - 1);
    }
}

}  // namespace
