// The chip image paced to real time, as `./run --elf` runs it: the once-a-second pass's waits are
// slept through in one (the core looks ahead to the wrap that ends each), the passes come at the
// virtual instants an unpaced run gives them, and a command published during a sleep is taken at
// the instant it came.
#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "board/pins.h"
#include "image_fixture.h"
#include "io/wait_loop.h"

namespace image_test {
namespace {

using sim::Cycles;
using sim::from_ms;
using sim::from_s;
using sim::WaitLoop;

int64_t ns_of(Cycles c) {
    return static_cast<int64_t>(c * 1000 / (sim::kCoreHz / 1'000'000));
}

// The LED (PB11) toggles at the start of each one-second slice of the main loop.
struct LedWatch {
    std::vector<std::pair<Cycles, int64_t>> toggles;  // virtual and wall time of each
    explicit LedWatch(sim::Board& board) {
        board.pins().watch({'B', 11}, [this, &board](bool) {
            toggles.emplace_back(board.now(), WaitLoop::now_ns());
        });
    }
    // The commonest time from one toggle to the next (an idle slice), and how often it came.
    std::pair<Cycles, size_t> idle_slice(size_t from) const {
        std::map<Cycles, size_t> count;
        for (size_t k = from + 1; k < toggles.size(); ++k) {
            ++count[toggles[k].first - toggles[k - 1].first];
        }
        std::pair<Cycles, size_t> best{0, 0};
        for (const auto& [d, n] : count) {
            if (n > best.second) {
                best = {d, n};
            }
        }
        return best;
    }
};

const std::string kCommand =
    R"({"action":"0","identifier":"setpoint","deviceId":"THC-ROOM1","parameter":215,"messageId":"91"})";

TEST_F(ImageSystem, PacedChipGatewaySleepsThroughEachWaitAndTakesACommandAtItsWallTime) {
    const std::string document = system_test::document_with({{"inboundTime", "10000"}});
    // Unpaced, for the slices' virtual length.
    start(document, on_chip());
    ASSERT_TRUE(run_to_ready());
    Cycles unpaced_slice = 0;
    {
        LedWatch led(gw->board());
        gw->board().run_for(from_s(8));
        const auto [slice, n] = led.idle_slice(0);
        ASSERT_GE(n, 5u);
        unpaced_slice = slice;
    }

    rig::RigOptions options = on_chip();
    options.realtime = true;
    start(document, options);
    ASSERT_TRUE(run_to_ready(1, from_s(60)));
    wait_for_subscription();
    sim::Board& board = gw->board();
    LedWatch led(board);
    // Where the wall clock stands for virtual time: at a run's end the paced board has caught up
    // with it (the least lag seen is the mapping, to within a millisecond or two).
    int64_t offset = INT64_MAX;
    const auto note_offset = [&] {
        offset = std::min(offset, WaitLoop::now_ns() - ns_of(board.now()));
    };
    board.run_for(from_ms(1500));  // into the idle slices
    note_offset();
    const size_t first = led.toggles.size();
    const auto before = board.pace_stats();
    const int kSeconds = 4;
    for (int i = 0; i < kSeconds; ++i) {
        board.run_for(from_s(1));
        note_offset();
    }
    const auto after = board.pace_stats();

    // One sleep for each wait and a few around each run's start and the pass's work, where an
    // unaided board wakes once per 20 ms slack (50 a second).
    ASSERT_GE(led.toggles.size(), first + kSeconds - 1);
    EXPECT_GT(after.quiet, before.quiet);
    EXPECT_LE(after.sleeps - before.sleeps, uint64_t{6} * kSeconds);
    // The slices as long as unpaced, to the cycle: nothing the look-ahead ran was left behind.
    for (size_t k = first + 1; k < led.toggles.size(); ++k) {
        EXPECT_EQ(led.toggles[k].first - led.toggles[k - 1].first, unpaced_slice) << "slice " << k;
    }
    // Each pass on time, not at the end of a sleep past it, and never early.
    std::vector<double> late_ms;
    for (size_t k = first; k < led.toggles.size(); ++k) {
        const auto& [virt, wall] = led.toggles[k];
        late_ms.push_back(double(wall - offset - ns_of(virt)) / 1e6);
        EXPECT_GE(late_ms.back(), -5.0) << "toggle " << k;
    }
    std::sort(late_ms.begin(), late_ms.end());
    EXPECT_LT(late_ms[late_ms.size() / 2], 15.0);

    // A command published halfway through a slice's sleep, served at the instant it came: the
    // board catches the clock up with the wall clock first (not the sleep's first tick).
    Cycles taken_at = sim::kNever;
    int64_t taken_wall = 0;
    const auto fixture_receive = gw->modem().on_receive;
    gw->modem().on_receive = [&](const std::string& t, const std::string& p) {
        fixture_receive(t, p);
        if (p == kCommand && taken_at == sim::kNever) {
            taken_at = board.now();
            taken_wall = WaitLoop::now_ns();
        }
    };
    const Cycles next_toggle = led.toggles.back().first + unpaced_slice;
    const int64_t publish_at = offset + ns_of(std::max(next_toggle, board.now())) + 500'000'000;
    int64_t published = 0;
    std::thread publisher([&] {
        std::this_thread::sleep_for(std::chrono::nanoseconds(publish_at - WaitLoop::now_ns()));
        published = WaitLoop::now_ns();
        EXPECT_TRUE(rig::publish("127.0.0.1", broker.port(), command_topic, kCommand));
    });
    const uint64_t quiet_before = board.pace_stats().quiet;
    // As the runner runs it: what the outside brings ends the run at once (the broker's other
    // traffic may end a run too).
    board.set_cut_on_input(true);
    const Cycles give_up = board.now() + from_s(4);
    Cycles run_start = 0, ended = 0;
    while (taken_at == sim::kNever && board.now() < give_up) {
        run_start = board.now();
        board.run_for(from_s(1));
        ended = board.now();
    }
    board.set_cut_on_input(false);
    publisher.join();
    ASSERT_NE(taken_at, sim::kNever) << "the modem never took the command";
    EXPECT_LT(ended, run_start + from_s(1)) << "the command did not cut the run";
    EXPECT_GE(ended, taken_at);
    EXPECT_LT(ended, taken_at + from_ms(5));
    EXPECT_GT(board.pace_stats().quiet, quiet_before);
    const double taken_late_ms = double(taken_wall - offset - ns_of(taken_at)) / 1e6;
    EXPECT_LT(taken_late_ms, 100.0);
    EXPECT_GE(double(offset + ns_of(taken_at) - published) / 1e6, -5.0);
    auto reply = next_message(
        [](const std::string& p) { return p.find(R"("messageId":"91")") != std::string::npos; },
        from_s(20));
    ASSERT_TRUE(reply) << "no reply to the command";
    EXPECT_NE(reply->find(R"("state":1)"), std::string::npos) << *reply;
}

}  // namespace
}  // namespace image_test
