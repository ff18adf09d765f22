// A board paced to real time, on its thread's wait loop: never ahead of the wall clock, waking
// once per slack rather than per event, and woken at once by a descriptor. Wall-clock bounds are
// one-sided or generous: a loaded machine makes the board late, never early.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
