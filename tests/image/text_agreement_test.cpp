// The chip image and the host build print the same texts, byte for byte: telemetry, a meter
// read's reply and the log line for a table of meter readings (ties to the even digit, values
// either side of a rounding edge, carries into the integer part), each build against the same
// broker, configuration and device models.
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "image_fixture.h"
#include "meter_extremes.h"

namespace image_test {
namespace {

using sim::from_s;

// One reading per point of the example document's two meters.
struct Round {
    double energy, forward, voltage, current, power, frequency;  // the 2007 meter
    double voltage97, current97, power97;                        // the 1997 meter
};

const Round kRounds[] = {
    {799999.99, 0.01, 229.9, 0.125, 0.001, 49.99, 220, 1.62, 0.005},
    {123456.78, 0.0, 0.5, 0.375, 0.025, 50.0, 0, 99.99, 79.9999},
    {0.05, 16777.21, 999.9, 1.625, 0.0149, 0.01, 9999, 0.01, 0.015},
    // Eight significant digits, and a combined energy flowing back.
    {-654321.09, 654321.09, 230.0, 0.5, 0.5, 50.0, 220, 1.0, 0.5},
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

// The extreme values of every format the document's meter points use, as raw digits on the
// meters: each build prints the table's text for every one of them.
class MeterExtremes : public ImageSystem {
  protected:
    struct Point {
        const char* device;
        const char* meter;
        const char* key;
        bool v2007;
        uint32_t code;
    };
    static constexpr Point kPoints[] = {
        {"METER-07-A", "210220003011", "energyTotal", true, 0x00000000},
        {"METER-07-A", "210220003011", "forwardEnergy", true, 0x00010000},
        {"METER-07-A", "210220003011", "voltageA", true, 0x02010100},
        {"METER-07-A", "210220003011", "currentA", true, 0x02020100},
        {"METER-07-A", "210220003011", "activePower", true, 0x02030000},
        {"METER-07-A", "210220003011", "frequency", true, 0x02800002},
        {"METER-97-B", "000019970512", "voltageA", false, 0xB611},
        {"METER-97-B", "000019970512", "currentA", false, 0xB621},
        {"METER-97-B", "000019970512", "activePower", false, 0xB630},
    };

    // The table's rows for one point.
    static std::vector<const fieldbus_test::MeterExtreme*> rows(const Point& p) {
        std::vector<const fieldbus_test::MeterExtreme*> out;
        for (const auto& e : fieldbus_test::meter_extremes()) {
            if (e.v2007 == p.v2007 && e.code == p.code) {
                out.push_back(&e);
            }
        }
        return out;
    }

    // Round by round, every point gets its next row; returns how many points were checked.
    size_t run(bool chip) {
        subscribed = false;
        reset_consumed();
        start(system_test::document_with({{"inboundTime", "2000"}}),
              chip ? on_chip() : rig::RigOptions{});
        EXPECT_TRUE(run_to_ready());
        size_t checked = 0;
        for (size_t round = 0; round < 4; ++round) {
            std::vector<std::pair<std::string, std::string>> want;
            for (const Point& p : kPoints) {
                const auto r = rows(p);
                EXPECT_FALSE(r.empty()) << p.key;
                if (r.empty()) {
                    continue;
                }
                const auto* e = r[round % r.size()];
                gw->meter(p.meter)->set_item(p.code, e->value);
                want.emplace_back(std::string(R"({"deviceId":")") + p.device + R"(",")" + p.key +
                                      R"(": )" + e->text + "}",
                                  p.key);
            }
            next_message([&](const std::string& m) { return !is_reply(m); });
            auto t = next_message([&](const std::string& m) { return !is_reply(m); });
            EXPECT_TRUE(t) << "no telemetry";
            for (const auto& [entry, key] : want) {
                EXPECT_NE(t.value_or("").find(entry), std::string::npos)
                    << (chip ? "chip: " : "host: ") << entry << " in " << t.value_or("");
                ++checked;
            }
        }
        return checked;
    }
};

TEST_F(MeterExtremes, EveryFormatExactOnBothCores) {
    EXPECT_EQ(run(false), 4 * std::size(kPoints));
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(run(true), 4 * std::size(kPoints));
}

TEST_F(TextAgreement, ChipImageAndHostBuildPrintTheSameTexts) {
    const std::vector<std::string> host = texts(false);
    ASSERT_FALSE(HasFailure());
    // The table reached the texts: the exact digits, a tie rounded half up, below 0.005 zero.
    ASSERT_GE(host.size(), 7u);
    EXPECT_NE(host[0].find(R"("currentA": 0.13})"), std::string::npos) << host[0];
    EXPECT_NE(host[0].find(R"("activePower": 0.00})"), std::string::npos) << host[0];
    EXPECT_NE(host[0].find(R"("energyTotal": 799999.99})"), std::string::npos) << host[0];
    EXPECT_NE(host[1].find(R"("currentA": 0.38})"), std::string::npos) << host[1];
    EXPECT_NE(host[2].find(R"("currentA": 1.63})"), std::string::npos) << host[2];
    EXPECT_NE(host[3].find(R"("energyTotal": -654321.09})"), std::string::npos) << host[3];
    EXPECT_NE(host[3].find(R"("forwardEnergy": 654321.09})"), std::string::npos) << host[3];
    EXPECT_NE(host[4].find(R"("currentA": -0.38})"), std::string::npos) << host[4];
    EXPECT_NE(host[4].find(R"("activePower": -1.23})"), std::string::npos) << host[4];
    EXPECT_NE(host[5].find(R"("value":500.00})"), std::string::npos) << host[5];
    const std::vector<std::string> chip = texts(true);
    ASSERT_EQ(chip.size(), host.size());
    for (size_t i = 0; i < host.size(); ++i) {
        EXPECT_EQ(chip[i], host[i]) << "text " << i;
    }
}

}  // namespace
}  // namespace image_test
