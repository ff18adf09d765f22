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

}  // namespace
}  // namespace image_test
