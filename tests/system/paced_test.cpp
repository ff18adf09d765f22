// The gateway paced to real time, as `./run` runs it: the board sleeps on its thread's wait loop,
// the configuration server and the broker's socket are served from that loop, and nothing polls
// in virtual time. A command published from outside must reach the firmware as it comes.
#include <gtest/gtest.h>

#include "io/wait_loop.h"
#include "system_fixture.h"

namespace system_test {
namespace {

TEST_F(GatewaySystem, PacedGatewayTakesACommandAsItComesAndSleepsOncePerSlack) {
    rig::RigOptions options;
    options.realtime = true;
    const int64_t t0 = sim::WaitLoop::now_ns();
    start(document_with({{"inboundTime", "3000"}}), options);
    // Paced: the start-up takes its eighteen seconds or so of wall time.
    ASSERT_TRUE(run_to_ready(1, from_s(60)));
    wait_for_subscription();

    const std::string command =
        R"({"action":"0","identifier":"setpoint","deviceId":"THC-ROOM1","parameter":215,"messageId":"77"})";
    ASSERT_TRUE(rig::publish("127.0.0.1", broker.port(), command_topic, command));
    const Cycles sent_at = gw->board().now();
    auto reply = next_message(
        [](const std::string& p) { return p.find(R"("messageId":"77")") != std::string::npos; },
        from_s(20));
    ASSERT_TRUE(reply) << "no reply to the command";
    EXPECT_NE(reply->find(R"("state":1)"), std::string::npos) << *reply;
    // The gateway looks for commands once a second; the broker's socket wakes the board.
    EXPECT_LT(sim::to_ms(gw->board().now() - sent_at), 3000.0);

    const double wall_s = double(sim::WaitLoop::now_ns() - t0) * 1e-9;
    const auto& pace = gw->board().pace_stats();
    // One sleep per slack (20 ms) at most, and some more for wakes by the sockets; a sleep per
    // tick would be a thousand a second.
    EXPECT_GT(pace.sleeps, 0u);
    EXPECT_LT(double(pace.sleeps), wall_s * 100 + 50) << wall_s << " s";
    // The MQTT client is called when its socket is ready and once a second for the keep-alive,
    // not at a poll every 20 ms of virtual time.
    EXPECT_LT(double(gw->modem().mqtt_loops()), wall_s * 10 + 20) << wall_s << " s";
}

}  // namespace
}  // namespace system_test
