// The chip image and the host build print the same texts, byte for byte: telemetry, a meter
// read's reply and the log line for a table of meter readings (ties to the even digit, values
// either side of a rounding edge, carries into the integer part), each build against the same
// broker, configuration and device models.
#include <string>
#include <vector>

#include "image_fixture.h"

namespace image_test {
namespace {

using sim::from_s;

// One reading per point of the example document's two meters.
struct Round {
    double energy, forward, voltage, current, power, frequency;  // the 2007 meter
    double voltage97, current97, power97;                        // the 1997 meter
};

const Round kRounds[] = {
    {999999.99, 0.01, 229.9, 0.125, 0.001, 49.99, 220, 1.62, 0.005},
    {123456.78, 0.0, 0.5, 0.375, 0.025, 50.0, 0, 99.99, 79.9999},
    {0.05, 16777.21, 999.9, 1.625, 0.0149, 0.01, 9999, 0.01, 0.015},
    // A current and a power flowing back (the 2007 sign bit).
    {500.0, 1.0, 230.0, -0.375, -1.2345, 50.0, 220, 1.0, 0.5},
};

class TextAgreement : public ImageSystem {
  protected:
    void set(const Round& r) {
        sim::Dlt645Meter* m07 = gw->meter("210220003011");
        sim::Dlt645Meter* m97 = gw->meter("000019970512");
        ASSERT_TRUE(m07 && m97);
        ASSERT_TRUE(m07->set_value(0x00000000, r.energy));
        ASSERT_TRUE(m07->set_value(0x00010000, r.forward));
        ASSERT_TRUE(m07->set_value(0x02010100, r.voltage));
        ASSERT_TRUE(m07->set_value(0x02020100, r.current));
        ASSERT_TRUE(m07->set_value(0x02030000, r.power));
        ASSERT_TRUE(m07->set_value(0x02800002, r.frequency));
        ASSERT_TRUE(m97->set_value(0xB611, r.voltage97));
        ASSERT_TRUE(m97->set_value(0xB621, r.current97));
        ASSERT_TRUE(m97->set_value(0xB630, r.power97));
    }

    // The texts one build prints for the rounds: a telemetry message per round, then the reply
    // to a meter read and the log lines.
    std::vector<std::string> texts(bool chip) {
        std::vector<std::string> out;
        subscribed = false;
        reset_consumed();
        rig::RigOptions o;
        if (chip) {
            o = on_chip();
        }
        start(system_test::document_with({{"inboundTime", "2000"}}), o);
        set(kRounds[0]);
        EXPECT_TRUE(run_to_ready());
        for (const Round& r : kRounds) {
            set(r);
            // The reading after the first telemetry message that may hold older values.
            next_message([&](const std::string& p) { return !is_reply(p); });
            auto t = next_message([&](const std::string& p) { return !is_reply(p); });
            EXPECT_TRUE(t) << "no telemetry";
            out.push_back(t.value_or(""));
        }
        send_command(
            R"({"action":"1","identifier":"any","deviceId":"METER-07-A","messageId":"m1"})");
        auto reply = next_message([&](const std::string& p) { return is_reply(p); });
        EXPECT_TRUE(reply) << "no reply";
        out.push_back(reply.value_or(""));
        for (const auto& l : gw->log().lines()) {
            if (l.text.rfind("LOG[", 0) == 0) {
                out.push_back(l.text);
            }
        }
        return out;
    }
};

TEST_F(TextAgreement, ChipImageAndHostBuildPrintTheSameTexts) {
    const std::vector<std::string> host = texts(false);
    ASSERT_FALSE(HasFailure());
    // The table reached the texts: a tie went to the even digit, a float below 0.005 to zero.
    ASSERT_GE(host.size(), 6u);
    EXPECT_NE(host[0].find(R"("currentA": 0.12})"), std::string::npos) << host[0];
    EXPECT_NE(host[0].find(R"("activePower": 0.00})"), std::string::npos) << host[0];
    EXPECT_NE(host[0].find(R"("energyTotal": 1000000.00})"), std::string::npos) << host[0];
    EXPECT_NE(host[1].find(R"("currentA": 0.38})"), std::string::npos) << host[1];
    EXPECT_NE(host[2].find(R"("currentA": 1.62})"), std::string::npos) << host[2];
    EXPECT_NE(host[3].find(R"("currentA": -0.38})"), std::string::npos) << host[3];
    EXPECT_NE(host[3].find(R"("activePower": -1.23})"), std::string::npos) << host[3];
    EXPECT_NE(host[4].find(R"("value":500.00})"), std::string::npos) << host[4];
    const std::vector<std::string> chip = texts(true);
    ASSERT_EQ(chip.size(), host.size());
    for (size_t i = 0; i < host.size(); ++i) {
        EXPECT_EQ(chip[i], host[i]) << "text " << i;
    }
}

}  // namespace
}  // namespace image_test
