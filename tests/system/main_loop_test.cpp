// The main loop's rhythm in virtual time: wait slices per pass, the LED's blinking, and the
// free watchdog over a long run with the start-up that reloads it nowhere.
#include "board/fwdgt.h"
#include "system_fixture.h"

namespace system_test {
namespace {

const sim::Pin kLed{'B', 11};
const sim::Pin kDriverEnable{'A', 8};

// One Modbus point on one answering slave: each pass of the loop makes exactly one exchange,
// so the driver-enable pin rises once per pass.
std::string one_point_document(int inbound_ms) {
    return document_with(
        {{"inboundTime", std::to_string(inbound_ms)},
         {"deviceList",
          R"([{"deviceId":"D1","protocol":3,"bigLittleFormat":1,"dataType":1,"sensorData":[)"
          R"({"identifier":"t","precise":0,"rFunctionCode":3,"slaveAddress":1,"registerAddress":0,)"
          R"("registerByteNum":2}],"commandData":[]}])"}});
}

class MainLoop : public GatewaySystem {
  protected:
    void watch_pins() {
        gw->board().pins().watch(kLed, [this](bool) { led.push_back(gw->board().now()); });
        gw->board().pins().watch(kDriverEnable, [this](bool level) {
            if (level) {
                de_rises.push_back(gw->board().now());
            }
        });
    }
    std::vector<Cycles> led;
    std::vector<Cycles> de_rises;
};

struct SliceCase {
    int inbound_ms;
    size_t slices;
};

class Slices : public MainLoop, public ::testing::WithParamInterface<SliceCase> {};

TEST_P(Slices, PerPassOfTheLoop) {
    start(one_point_document(GetParam().inbound_ms));
    watch_pins();
    ASSERT_TRUE(run_to_ready());
    const Cycles ready = gw->log().ready_marks().front();
    ASSERT_TRUE(gw->run_until([&] { return de_rises.size() >= 8; }, from_s(120)));
    std::vector<Cycles> passes;
    for (Cycles t : de_rises) {
        if (t > ready) {
            passes.push_back(t);
        }
    }
    ASSERT_GE(passes.size(), 5u);
    for (size_t i = 1; i < passes.size(); ++i) {
        size_t toggles = 0;
        for (Cycles t : led) {
            toggles += (t > passes[i - 1] && t < passes[i]) ? 1 : 0;
        }
        EXPECT_EQ(toggles, GetParam().slices) << "pass " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(InboundTime, Slices,
                         ::testing::Values(SliceCase{0, 0}, SliceCase{1000, 1}, SliceCase{1500, 2},
                                           SliceCase{3000, 3}),
                         [](const auto& info) { return std::to_string(info.param.inbound_ms); });

TEST_F(MainLoop, LedBlinksWithATwoSecondPeriodWhileWaitingAndStandsStillInTheStartUp) {
    start(one_point_document(60000));
    watch_pins();
    ASSERT_TRUE(run_to_ready());
    const Cycles ready = gw->log().ready_marks().front();
    // After the pin's initialisation, nothing until the start-up's '!' has gone out (the first
    // slice toggles while that character is still on the line).
    size_t during_startup = 0;
    for (Cycles t : led) {
        during_startup += (t > from_ms(10) && t + from_ms(1) < ready) ? 1 : 0;
    }
    EXPECT_EQ(during_startup, 0u);
    const size_t first = led.size();
    ASSERT_TRUE(gw->run_until([&] { return led.size() >= first + 20; }, from_s(60)));
    for (size_t i = first + 1; i < first + 20; ++i) {
        const Cycles d = led[i] - led[i - 1];
        EXPECT_GE(d, from_ms(999)) << i;
        EXPECT_LE(d, from_ms(1002)) << i;  // one half period: a full blink takes two seconds
    }
}

// The free watchdog as a bootloader would leave it, with its longest time-out.
TEST_F(MainLoop, WatchdogWithTheLongestTimeoutNeverExpiresInTenMinutes) {
    rig::RigOptions o;
    o.fwdgt_prestarted = true;  // prescaler /256, reload 0xFFF
    start({}, o);
    const Cycles timeout = sim::Fwdgt::timeout(6, 0xFFF);
    ASSERT_TRUE(run_to_ready());
    const Cycles startup = gw->log().ready_marks().front();
    std::printf("start-up: %.3f s, watchdog time-out %.3f s\n", sim::to_s(startup),
                sim::to_s(timeout));
    EXPECT_LT(startup, timeout);
    gw->board().run_for(from_s(600) - gw->board().now());
    for (const auto& r : gw->board().resets()) {
        EXPECT_NE(r.cause, sim::ResetCause::kWatchdog) << "at " << sim::to_s(r.at) << " s";
    }
    EXPECT_EQ(gw->log().ready_marks().size(), 1u);
    EXPECT_GE(handed_over, 8u) << "telemetry every minute or so";
    EXPECT_EQ(delivered().size(), handed_over) << "every message reached the subscriber";
}

// The same run with a time-out shorter than the start-up: the watchdog does reset the chip,
// which shows that the run above would have seen it.
TEST_F(MainLoop, WatchdogShorterThanTheStartUpExpires) {
    rig::RigOptions o;
    o.fwdgt_prestarted = true;
    o.fwdgt_reload = 0x3FF;  // about 6.5 s
    start({}, o);
    ASSERT_TRUE(gw->run_until(
        [&] {
            for (const auto& r : gw->board().resets()) {
                if (r.cause == sim::ResetCause::kWatchdog) {
                    return true;
                }
            }
            return false;
        },
        from_s(60)));
}

}  // namespace
}  // namespace system_test
