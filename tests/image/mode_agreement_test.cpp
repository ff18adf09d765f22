// The emulated core's two modes, fast (time per translated block) and precise (time per
// instruction), run the chip image to the same gateway: the same telemetry messages with the same
// points, the same command replies, no fault and no reset, against the same broker, document and
// device models.
#include <regex>
#include <string>
#include <vector>

#include "board/core_scs.h"
#include "image_fixture.h"

namespace image_test {
namespace {

using sim::from_s;

struct Seen {
    std::vector<std::string> telemetry;  // each message with its values left out
    std::vector<std::string> replies;
    unsigned resets = 0;
    uint64_t ticks = 0;
};

class ModeAgreement : public ImageSystem {
  protected:
    Seen run_in(bool precise) {
        Seen seen;
        gw.reset();
        sub.reset();
        subscribed = false;
        reset_consumed();
        rig::RigOptions o = on_chip();
        o.precise_core = precise;
        start(system_test::document_with({{"inboundTime", "5000"}}), o);
        EXPECT_EQ(core().precise(), precise);
        EXPECT_TRUE(run_to_ready());
        send_command(
            R"({"action":"0","identifier":"setpoint","deviceId":"THC-ROOM1","parameter":215,"messageId":"7"})");
        send_command(
            R"({"action":"1","identifier":"fanRunning","deviceId":"THC-ROOM1","messageId":"8"})");
        gw->run_until([] { return false; }, from_s(30), from_s(1));
        const std::regex value(R"(": ?[^,}\]]+)");
        for (const std::string& p : delivered()) {
            if (is_reply(p)) {
                seen.replies.push_back(p);
            } else {
                seen.telemetry.push_back(std::regex_replace(p, value, "\""));
            }
        }
        seen.resets = gw->board().reset_count();
        seen.ticks = gw->board().core().entries(15);
        EXPECT_EQ(gw->board().fault_count(), 0u);
        return seen;
    }
};

TEST_F(ModeAgreement, FastAndPreciseRunTheSameGateway) {
    const Seen precise = run_in(true);
    const Seen fast = run_in(false);
    // A telemetry message every five seconds and the read cycle's time, for half a minute; and
    // both replies.
    EXPECT_GE(precise.telemetry.size(), 4u);
    ASSERT_EQ(precise.replies.size(), 2u);
    EXPECT_EQ(fast.telemetry, precise.telemetry);
    EXPECT_EQ(fast.replies, precise.replies);
    EXPECT_EQ(fast.resets, 0u);
    EXPECT_EQ(precise.resets, 0u);
    // One SysTick handler a millisecond in both: none lost, none doubled (start-up times differ
    // by a few instructions' worth at most).
    EXPECT_NEAR(static_cast<double>(fast.ticks), static_cast<double>(precise.ticks), 50.0);
}

// The chip image on a bare board (no modem answers, so it spends its time in delay_1ms's waits
// and the power-up retries): fast mode with the tick run and without it, every SysTick back in
// the wait loop, leave the same SRAM byte for byte, at the same time, with the same instruction
// and SysTick counts; the tick run takes nearly every tick, and runs nearly every handler in its
// interpreter (and with the handler left to the engine, the same again).
TEST(TickRun, TheGatewayImageWaitsAsWithEveryTickInItsLoop) {
    if (!have_chip_elf()) {
        GTEST_SKIP() << "no chip image at " << chip_elf();
    }
    struct State {
        std::vector<uint8_t> sram;
        uint64_t now, instructions, ticks, run_ticks, leaf_ticks;
    };
    const auto run = [](bool tick_run, bool leaf) {
        sim::BoardConfig cfg;
        cfg.elf_path = chip_elf();
        sim::Board board(cfg);
        sim::EmulatedCore& core = *board.emulated();
        core.set_tick_run(tick_run);
        core.set_tick_leaf(leaf);
        board.boot();
        board.run_for(from_s(12));
        State s;
        s.sram.resize(sim::EmulatedCore::kSramSize);
        core.read_memory(sim::EmulatedCore::kSramBase, s.sram.data(), s.sram.size());
        s.now = board.scheduler().now();
        s.instructions = core.instructions();
        s.ticks = board.core().entries(sim::CoreScs::kSysTick);
        s.run_ticks = core.run_ticks();
        s.leaf_ticks = core.leaf_ticks();
        EXPECT_EQ(board.fault_count(), 0u);
        return s;
    };
    const State plain = run(false, true);
    EXPECT_EQ(plain.run_ticks, 0u);
    for (bool leaf : {false, true}) {
        SCOPED_TRACE(leaf ? "the handler in the interpreter" : "the handler in the engine");
        const State fast = run(true, leaf);
        EXPECT_GT(fast.ticks, 11000u);
        EXPECT_GT(fast.run_ticks, fast.ticks * 9 / 10);
        if (leaf) {
            EXPECT_GT(fast.leaf_ticks, fast.ticks * 9 / 10);
        } else {
            EXPECT_EQ(fast.leaf_ticks, 0u);
        }
        EXPECT_TRUE(fast.sram == plain.sram) << "SRAM differs";
        EXPECT_EQ(fast.now, plain.now);
        EXPECT_EQ(fast.instructions, plain.instructions);
        EXPECT_EQ(fast.ticks, plain.ticks);
    }
}

}  // namespace
}  // namespace image_test
