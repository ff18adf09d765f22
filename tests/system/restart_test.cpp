// The gateway's recovery: the broker going away and coming back, the configuration server down.
#include "system_fixture.h"

namespace system_test {
namespace {

class Restart : public GatewaySystem {
  protected:
    std::optional<std::string> telemetry(Cycles limit = from_s(120)) {
        return next_message([&](const std::string& p) { return !is_reply(p); }, limit);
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
    auto msg = telemetry();
    ASSERT_TRUE(msg) << "telemetry did not resume";
    EXPECT_EQ(msg->rfind(R"({"deviceId":"GW-EC800M-0001","data":[)", 0), 0u) << *msg;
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
