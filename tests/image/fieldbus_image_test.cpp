// The field bus at its worst on both cores: slaves and meters that pause inside their replies,
// deliver them in USB packets, run their baud clock 2 % off or echo the request, with the chip
// image on the emulated core and the host build beside it. Every point of the example document
// is read at every cycle all the same.
#include <string>
#include <vector>

#include "devices/dlt645_meter.h"
#include "devices/modbus_slave.h"
#include "devices/rs485_bus.h"
#include "image_fixture.h"

namespace image_test {
namespace {

using sim::Cycles;
using sim::from_ms;

class FieldbusImage : public ImageSystem {
  protected:
    void pace(const sim::WirePacing& p) {
        for (uint8_t a : {1, 2}) {
            ASSERT_NE(gw->slave(a), nullptr);
            gw->slave(a)->set_pacing(p);
        }
        for (const char* m : {"210220003011", "000019970512"}) {
            ASSERT_NE(gw->meter(m), nullptr);
            gw->meter(m)->set_pacing(p);
        }
    }
    // Points in the first telemetry message that holds readings taken under the pacing.
    int points_read(bool chip, const sim::WirePacing& p) {
        subscribed = false;
        reset_consumed();
        start(system_test::document_with({{"inboundTime", "3000"}}),
              chip ? on_chip() : rig::RigOptions{});
        pace(p);
        EXPECT_TRUE(run_to_ready());
        next_message([&](const std::string& m) { return !is_reply(m); });
        auto t = next_message([&](const std::string& m) { return !is_reply(m); });
        if (!t) {
            ADD_FAILURE() << "no telemetry";
            return 0;
        }
        rig::HostJson j(*t);
        return cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(j.get(), "data"));
    }
};

TEST_F(FieldbusImage, EveryPointReadUnderEveryLegalPacingOnBothCores) {
    // The document's line: 9600 baud 8E1, a character of 1.15 ms.
    const Cycles c = sim::Frame{9600, 8, sim::Parity::kEven, 1}.char_time();
    struct Case {
        const char* what;
        sim::WirePacing pacing;
    };
    const Case cases[] = {
        {"past t1.5 after each byte", {2 * c, 1, 0, false, 0}},
        {"past t3.5 after each byte", {5 * c, 1, 0, false, 0}},
        {"USB packets of 4 bytes, 16 ms apart", {from_ms(16), 4, 0, false, 0}},
        {"clock 2 % fast", {0, 1, 20000, false, 0}},
        {"clock 2 % slow, paused", {c, 1, -20000, false, 0}},
        {"request echoed first", {0, 1, 0, true, 0}},
    };
    for (const Case& k : cases) {
        for (bool chip : {false, true}) {
            EXPECT_EQ(points_read(chip, k.pacing), 19) << k.what << (chip ? " (chip)" : " (host)");
            EXPECT_EQ(gw->bus()->clashes(), 0u) << k.what << (chip ? " (chip)" : " (host)");
        }
    }
}

// A reply that stays cut is a failed read with a log line, on the chip too, and the points
// after it are read.
TEST_F(FieldbusImage, CutReplyIsLoggedAndTheRestIsRead) {
    for (bool chip : {false, true}) {
        subscribed = false;
        reset_consumed();
        start(system_test::document_with({{"inboundTime", "3000"}}),
              chip ? on_chip() : rig::RigOptions{});
        gw->slave(2)->set_fault(sim::ModbusSlave::Fault::kTruncated);
        gw->meter("000019970512")->set_fault(sim::Dlt645Meter::Fault::kTruncated);
        ASSERT_TRUE(run_to_ready());
        next_message([&](const std::string& m) { return !is_reply(m); });
        auto t = next_message([&](const std::string& m) { return !is_reply(m); });
        ASSERT_TRUE(t) << "no telemetry";
        rig::HostJson j(*t);
        // The 6 points of slave 2 and the 3 of the 1997 meter are left out.
        EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(j.get(), "data")), 10) << *t;
        size_t slave_lines = 0, meter_lines = 0;
        for (const auto& l : gw->log().lines()) {
            slave_lines += l.text.find("slave 2: bad reply") != std::string::npos ? 1 : 0;
            meter_lines += l.text.find("meter: reply cut") != std::string::npos ? 1 : 0;
        }
        EXPECT_GE(slave_lines, 6u) << (chip ? "chip" : "host");
        EXPECT_GE(meter_lines, 3u) << (chip ? "chip" : "host");
    }
}

}  // namespace
}  // namespace image_test

namespace image_test {
namespace {

// The runner's document can give a simulated device its pacing; the gateway reads through it.
TEST_F(FieldbusImage, DocumentSetsADevicesPacing) {
    std::string doc = system_test::document_with({{"inboundTime", "3000"}});
    ASSERT_EQ(doc.back(), '}');
    doc.insert(doc.size() - 1,
               R"(,"simulation":{"THC-ROOM1":{"pauseUs":5000,"pauseEvery":1,"clockPpm":-20000,)"
               R"("echo":true,"turnaroundMs":300},"METER-07-A":{"echo":true,"pauseUs":3000}})");
    for (bool chip : {false, true}) {
        subscribed = false;
        reset_consumed();
        start(doc, chip ? on_chip() : rig::RigOptions{});
        ASSERT_NE(gw->slave(1), nullptr);
        EXPECT_EQ(gw->slave(1)->pacing().pause, sim::from_us(5000));
        EXPECT_EQ(gw->slave(1)->pacing().clock_ppm, -20000);
        EXPECT_TRUE(gw->slave(1)->pacing().echo);
        EXPECT_EQ(gw->slave(1)->turnaround(), from_ms(300));
        EXPECT_TRUE(gw->meter("210220003011")->pacing().echo);
        EXPECT_FALSE(gw->slave(2)->pacing().echo);
        ASSERT_TRUE(run_to_ready());
        next_message([&](const std::string& m) { return !is_reply(m); });
        auto t = next_message([&](const std::string& m) { return !is_reply(m); });
        ASSERT_TRUE(t) << "no telemetry";
        rig::HostJson j(*t);
        EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(j.get(), "data")), 19)
            << (chip ? "chip " : "host ") << *t;
    }
}

}  // namespace
}  // namespace image_test
