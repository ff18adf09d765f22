// The gateway's recovery: the broker going away and coming back, the configuration server down.
#include <algorithm>

#include "system_fixture.h"

namespace system_test {
namespace {

class Restart : public GatewaySystem {
  protected:
    std::optional<std::string> telemetry(Cycles limit = from_s(120)) {
        return next_message([&](const std::string& p) { return !is_reply(p); }, limit);
    }
    bool logged(const std::string& text) const {
        for (const auto& l : log_lines()) {
            if (l.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    size_t resets(sim::ResetCause cause) const {
        size_t n = 0;
        for (const auto& r : gw->board().resets()) {
            n += r.cause == cause ? 1 : 0;
        }
        return n;
    }
};

TEST_F(Restart, BrokerStoppedAndRestartedGivesAFreshStartUp) {
    start(document_with({{"inboundTime", "5000"}}));
    ASSERT_TRUE(run_to_ready());
    ASSERT_TRUE(telemetry());

    broker.stop();
    // Virtual time holds at the modem's next look until it has noticed the lost link.
    gw->modem().hold_mqtt(20000);
    // The modem reports the lost link; the firmware resets the chip.
    ASSERT_TRUE(gw->run_until([&] { return resets(sim::ResetCause::kSoftware) >= 1; }, from_s(60)));
    EXPECT_NE(gw->modem().sent().find("+QMTSTAT: 0,"), std::string::npos);

    ASSERT_TRUE(broker.start());
    sub = std::make_unique<rig::Subscriber>("127.0.0.1", broker.port(), topic);
    ASSERT_TRUE(sub->ok());
    reset_consumed();
    ASSERT_TRUE(run_to_ready(2));
    EXPECT_GE(gw->modem().boots(), 2u) << "the modem is powered up again";
    EXPECT_TRUE(
        logged("start-up after a restart for the lost broker link (+QMTSTAT); restarts "
               "for a lost broker link: 1, watchdog resets: 0"));
    auto msg = telemetry();
    ASSERT_TRUE(msg) << "telemetry did not resume";
    EXPECT_EQ(msg->rfind(R"({"deviceId":"GW-EC800M-0001","data":[)", 0), 0u) << *msg;
}

// A broker that is down, or up but silent, while the gateway starts: the start-up completes, the
// gateway waits for the broker and tries again without end and without restarting, and its
// telemetry flows once a broker answers.
struct UnreachableCase {
    const char* name;
    bool silent;  // a listener that accepts TCP and never speaks MQTT
};

class BrokerUnreachableAtStartUp : public Restart,
                                   public ::testing::WithParamInterface<UnreachableCase> {};

TEST_P(BrokerUnreachableAtStartUp, IsTriedAgainUntilItAnswers) {
    start(document_with({{"inboundTime", "5000"}}));
    broker.stop();
    rig::SilentListener silent(broker.port());
    if (GetParam().silent) {
        ASSERT_TRUE(silent.start());
    }
    ASSERT_TRUE(run_to_ready());
    EXPECT_TRUE(logged("start-up after power-on"));
    // Some ten minutes without a broker: attempts 10, 20, 40, ... seconds apart, no restart.
    gw->board().run_for(from_s(600));
    EXPECT_EQ(gw->board().reset_count(), 0u);
    EXPECT_TRUE(logged("waiting for the broker 127.0.0.1:" + std::to_string(broker.port()) +
                       ": attempt 1 failed (connect), next in 10 s"));
    EXPECT_TRUE(logged("attempt 5 failed (connect), next in 160 s"));
    EXPECT_TRUE(logged("telemetry not published: no broker session"));
    if (GetParam().silent) {
        EXPECT_GE(silent.accepted(), 5u);
        EXPECT_TRUE(logged("the modem closed its MQTT client (+QMTSTAT) while no session was up"));
        silent.stop();
    }
    ASSERT_TRUE(broker.start());
    sub = std::make_unique<rig::Subscriber>("127.0.0.1", broker.port(), topic);
    ASSERT_TRUE(sub->ok());
    reset_consumed();
    // The next attempt comes at most the longest wait later.
    auto msg = telemetry(from_s(400));
    ASSERT_TRUE(msg) << "telemetry did not start";
    EXPECT_EQ(msg->rfind(R"({"deviceId":"GW-EC800M-0001","data":[)", 0), 0u) << *msg;
    EXPECT_TRUE(logged("connected to the broker after"));
    EXPECT_EQ(gw->board().reset_count(), 0u);
    EXPECT_EQ(gw->log().ready_marks().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Broker, BrokerUnreachableAtStartUp,
                         ::testing::Values(UnreachableCase{"Down", false},
                                           UnreachableCase{"SilentListener", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A listener that goes away while the start-up's connection attempt runs: the modem reports the
// closed client during the attempt, so the loop's first pass logs it right after the start-up
// byte. The byte still reaches the maintenance port, once, and the line after it whole.
TEST_F(Restart, StartUpByteSurvivesTheLogLineThatFollowsIt) {
    start(document_with({{"inboundTime", "5000"}}));
    broker.stop();
    rig::SilentListener silent(broker.port());
    ASSERT_TRUE(silent.start());
    auto connecting = [&] {
        for (const auto& l : gw->modem().lines()) {
            if (l.text.rfind("AT+QMTCONN=", 0) == 0) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(gw->run_until(connecting, from_s(120), from_ms(5)));
    silent.stop();
    gw->modem().hold_mqtt(2000);  // the modem notices the closed connection at its next look
    const std::string line = "the modem closed its MQTT client (+QMTSTAT) while no session was up";
    ASSERT_TRUE(gw->run_until([&] { return logged(line); }, from_s(60)));
    EXPECT_EQ(gw->log().ready_marks().size(), 1u);
    const std::string& bytes = gw->log().bytes;
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '!'), 1);
    EXPECT_NE(bytes.find("next in 10 s\r\n!"), std::string::npos) << bytes;
    EXPECT_EQ(gw->board().reset_count(), 0u);
}

TEST_F(Restart, ConfigurationServerDownUsesTheStoredDocument) {
    start(document_with({{"inboundTime", "5000"}}));
    ASSERT_TRUE(run_to_ready());
    ASSERT_TRUE(telemetry());
    ASSERT_TRUE(gw->modem().file("http.txt").has_value());
    const size_t requests = gw->config_server()->requests().size();

    gw->config_server()->stop();
    gw->modem().clear_lines();
    gw->board().reset();
    ASSERT_TRUE(run_to_ready(2));
    EXPECT_EQ(gw->config_server()->requests().size(), requests);
    // The configuration came from "http.txt": the same broker, client and subscription.
    bool connected_as_configured = false;
    for (const auto& l : gw->modem().lines()) {
        connected_as_configured =
            connected_as_configured || l.text == R"(AT+QMTCONN=0,"GW-EC800M-0001","","")";
    }
    EXPECT_TRUE(connected_as_configured);
    ASSERT_TRUE(telemetry()) << "no telemetry from the stored configuration";
}

}  // namespace
}  // namespace system_test
