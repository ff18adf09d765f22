// Cloud commands through the real broker: mosquitto_pub in, the reply through mosquitto_sub.
#include <algorithm>

#include "system_fixture.h"

namespace system_test {
namespace {

class Commands : public GatewaySystem {
  protected:
    void SetUp() override {
        GatewaySystem::SetUp();
        if (IsSkipped()) {
            return;
        }
        // A long interval: only command handling runs in these tests.
        start(document_with({{"inboundTime", "600000"}}));
        ASSERT_TRUE(run_to_ready());
    }

    // The reply carrying `message_id`, "" when none came.
    std::string reply_for(const std::string& message_id) {
        auto r = next_message([&](const std::string& p) {
            return is_reply(p) &&
                   p.find("\"messageId\":\"" + message_id + "\"") != std::string::npos;
        });
        return r ? *r : std::string();
    }
};

// A command naming nothing configured gets one defined answer: state 0, echoing its texts.
TEST_F(Commands, UnknownDeviceActionOrPointIsAnsweredWithState0) {
    struct Case {
        const char* command;
        const char* id;
    };
    const Case cases[] = {
        {R"({"action":"0","identifier":"setpoint","deviceId":"NOPE","parameter":1,"messageId":"u1"})",
         "u1"},
        {R"({"action":"7","identifier":"setpoint","deviceId":"THC-ROOM1","messageId":"u2"})", "u2"},
        {R"({"action":"0","identifier":"nothing","deviceId":"THC-ROOM1","messageId":"u3"})", "u3"},
        {R"({"action":"1","identifier":"temperature","deviceId":"THC-ROOM1","messageId":"u4"})",
         "u4"},
    };
    for (const Case& c : cases) {
        send_command(c.command);
        std::string reply = reply_for(c.id);
        rig::HostJson r(reply);
        ASSERT_TRUE(r) << "no reply to " << c.command;
        EXPECT_EQ(r.number("state"), 0) << reply;
        EXPECT_EQ(r.size(), 5) << reply;
    }
}

TEST_F(Commands, InvalidJsonGivesOnlyTheLogLine) {
    auto replies = [&] {
        auto all = delivered();
        return std::count_if(all.begin(), all.end(),
                             [&](const std::string& p) { return is_reply(p); });
    };
    const auto before = replies();
    send_command(R"({"action":"0",identifier})");
    send_command(R"({"action":"0","identifier":"x","deviceId":"NOPE","messageId":"after"})");
    ASSERT_FALSE(reply_for("after").empty());
    // Only the reply to the second command came.
    EXPECT_EQ(replies(), before + 1);
    auto lines = log_lines();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) {
                               return l.find("Received JSON: {\"action\":\"0\",identifier}") !=
                                      std::string::npos;
                           }),
              lines.end());
}

TEST_F(Commands, TwoQueuedCommandsAreAnsweredInOrder) {
    send_command(R"({"action":"0","identifier":"a","deviceId":"NOPE","messageId":"first"})");
    send_command(R"({"action":"1","identifier":"b","deviceId":"NOPE","messageId":"second"})");
    auto r1 = next_message([&](const std::string& p) { return is_reply(p); });
    auto r2 = next_message([&](const std::string& p) { return is_reply(p); });
    ASSERT_TRUE(r1 && r2);
    EXPECT_NE(r1->find("\"first\""), std::string::npos) << *r1;
    EXPECT_NE(r2->find("\"second\""), std::string::npos) << *r2;
}

// Texts echoed from the command are escaped: the reply is valid JSON carrying them unchanged.
TEST_F(Commands, EchoedTextsAreEscaped) {
    send_command(R"({"action":"1","identifier":"x\"y","deviceId":"NOPE","messageId":"q\"\\z"})");
    auto r = next_message([&](const std::string& p) { return is_reply(p); });
    ASSERT_TRUE(r);
    rig::HostJson j(*r);
    ASSERT_TRUE(j) << *r;
    EXPECT_EQ(j.text("messageId"), "q\"\\z");
    EXPECT_EQ(j.text("identifier"), "x\"y");
}

// A slave that does not answer: the write is reported failed.
TEST_F(Commands, WriteWithoutAnsweringSlaveReportsState0) {
    gw->slave(1)->set_fault(sim::ModbusSlave::Fault::kSilent, 1000);
    send_command(
        R"({"action":"0","identifier":"setpoint","deviceId":"THC-ROOM1","parameter":1234,"messageId":"42"})");
    EXPECT_EQ(
        reply_for("42"),
        R"({"action":"0","identifier":"setpoint","deviceId":"THC-ROOM1","messageId":"42","state":0})");
}

TEST_F(Commands, RegisterWriteIsCarriedOutAndConfirmed) {
    send_command(
        R"({"action":"0","identifier":"setpoint","deviceId":"THC-ROOM1","parameter":1234,"messageId":"42"})");
    EXPECT_EQ(
        reply_for("42"),
        R"({"action":"0","identifier":"setpoint","deviceId":"THC-ROOM1","messageId":"42","state":1})");
    EXPECT_EQ(gw->slave(1)->holding_register(16), 1234);
    // Without a numeric parameter: 65535.
    send_command(
        R"({"action":"0","identifier":"setpoint","deviceId":"THC-ROOM1","messageId":"43"})");
    EXPECT_NE(reply_for("43").find("\"state\":1"), std::string::npos);
    EXPECT_EQ(gw->slave(1)->holding_register(16), 65535);
}

TEST_F(Commands, CoilWritesUseTheLowByteOfTheParameter) {
    struct Case {
        int parameter;
        bool on;
    };
    int id = 100;
    for (const Case& c : {Case{1, true}, Case{256, false}, Case{255, true}, Case{0, false}}) {
        gw->slave(1)->set_coil(0, !c.on);
        std::string mid = std::to_string(id++);
        send_command(
            R"({"action":"0","identifier":"fanSwitch","deviceId":"THC-ROOM1","parameter":)" +
            std::to_string(c.parameter) + R"(,"messageId":")" + mid + R"("})");
        EXPECT_NE(reply_for(mid).find("\"state\":1"), std::string::npos) << c.parameter;
        EXPECT_EQ(gw->slave(1)->coil(0), c.on) << "parameter " << c.parameter;
    }
}

TEST_F(Commands, CoilReadReportsTheCoilState) {
    gw->slave(1)->set_coil(0, true);
    gw->slave(1)->set_coil(1, false);
    send_command(
        R"({"action":"1","identifier":"fanRunning","deviceId":"THC-ROOM1","messageId":"c1"})");
    EXPECT_EQ(
        reply_for("c1"),
        R"({"action":"1","identifier":"fanRunning","deviceId":"THC-ROOM1","messageId":"c1","state":1,"parameter":1})");
    // Bit 0 is the point's own coil, whatever its neighbours are.
    gw->slave(1)->set_coil(0, false);
    gw->slave(1)->set_coil(1, true);
    send_command(
        R"({"action":"1","identifier":"fanRunning","deviceId":"THC-ROOM1","messageId":"c2"})");
    EXPECT_EQ(
        reply_for("c2"),
        R"({"action":"1","identifier":"fanRunning","deviceId":"THC-ROOM1","messageId":"c2","state":1,"parameter":0})");
}

TEST_F(Commands, MeterReadAnswersWithTheFirstPointWhateverTheIdentifier) {
    ASSERT_TRUE(gw->meter("210220003011")->set_value(0x00000000, 15234.56));
    send_command(
        R"({"action":"1","identifier":"voltageA","deviceId":"METER-07-A","messageId":"m1"})");
    EXPECT_EQ(
        reply_for("m1"),
        R"({"action":"1","identifier":"energyTotal","deviceId":"METER-07-A","messageId":"m1","state":1,"value":15234.56})");
    gw->meter("210220003011")->set_fault(sim::Dlt645Meter::Fault::kSilent, 1000);
    send_command(R"({"action":"1","identifier":"x","deviceId":"METER-07-A","messageId":"m2"})");
    EXPECT_EQ(
        reply_for("m2"),
        R"({"action":"1","identifier":"energyTotal","deviceId":"METER-07-A","messageId":"m2","state":0})");
}

}  // namespace
}  // namespace system_test
