// Telemetry as a subscriber on the broker receives it, from the simulated field devices.
#include "system_fixture.h"

namespace system_test {
namespace {

// A document with the broker filled in later and `devices` as its device list.
std::string small_document(const std::string& gateway_id, const std::string& devices,
                           int inbound_ms = 1000) {
    // The pieces are pasted in without escaping, so the id must need none, and `devices` must be
    // JSON objects already joined by commas. An empty string gives a gateway with an empty device
    // list.
    return R"({"deviceId":")" + gateway_id +
           R"(","host":"x","port":1,"commandTopic":"gw/cmd","messageTopic":"gw/msg",)"
           R"("pollTime":1000,"inboundTime":)" +
           std::to_string(inbound_ms) +
           R"(,"baudrate":9600,"dataBit":8,"stopBit":1,"checkBit":2,"deviceList":[)" + devices +
           "]}";
}

std::string modbus_point(const std::string& key, int fc, int slave, int reg, int bytes,
                         int precise) {
    // Two bytes make one register, so `bytes` is 2 for a single register and 4 for a pair.
    // `precise` is the number of decimal places the raw integer is shifted by: 235 with 1 reads as
    // 23.5.
    return R"({"identifier":")" + key + R"(","precise":)" + std::to_string(precise) +
           R"(,"rFunctionCode":)" + std::to_string(fc) + R"(,"slaveAddress":)" +
           std::to_string(slave) + R"(,"registerAddress":)" + std::to_string(reg) +
           R"(,"registerByteNum":)" + std::to_string(bytes) + "}";
}

// JSON has no hexadecimal numbers, so the item code goes in as decimal: 0x01010000 is written as
// 16842752. The meter address stays a string, which keeps its leading zeros.
std::string meter_point(const std::string& key, uint32_t di, const std::string& address) {
    return R"({"identifier645":)" + std::to_string(di) + R"(,"identifier":")" + key +
           R"(","deviceID645":")" + address + R"("})";
}

class Telemetry : public GatewaySystem {
  protected:
    // Gives nothing both when start-up does not finish in its limit and when no telemetry arrives
    // within 300 s of virtual time, so a test has to check the result before using it. Command
    // replies on the same topic are passed over.
    std::optional<std::string> first_telemetry() {
        if (!run_to_ready()) {
            return std::nullopt;
        }
        return next_message([&](const std::string& p) { return !is_reply(p); }, from_s(300));
    }
};

TEST_F(Telemetry, BootToTheFirstMessageOfTheExampleDocument) {
    rig::RigOptions o;
    // Has to come first: the simulated slaves and meters are reached through gw, which start()
    // creates.
    start({}, o);
    // The simulated readings, set to known values.
    auto* thc = gw->slave(1);
    // The readings are chosen so that each conversion shows in the text: 5000 becomes 50.00 and
    // 123 becomes 12.30, while a register pair puts the high word first, 1 * 65536 + 2 = 65538.
    auto* vfd = gw->slave(2);
    auto* m07 = gw->meter("210220003011");
    auto* m97 = gw->meter("000019970512");
    ASSERT_TRUE(thc && vfd && m07 && m97);
    thc->set_register(0, 235);
    thc->set_register(1, 456);
    thc->set_register(16, 220);
    thc->set_coil(0, true);
    vfd->set_register(4097, 5000);
    vfd->set_register(4100, 123);
    vfd->set_register(4112, 0x0001);
    vfd->set_register(4113, 0x0002);  // two registers: 65538
    vfd->set_register(4114, 0);
    vfd->set_register(4115, 1234);
    vfd->set_register(32768, 0xFFFF);  // unsigned: 65535
    vfd->set_coil(16, false);
    // The meters are given more digits than the message carries, so that rounding to two decimals
    // shows: 5.123 comes out as 5.12 and 3.2871 as 3.29.
    ASSERT_TRUE(m07->set_value(0x00000000, 15234.56));
    ASSERT_TRUE(m07->set_value(0x00010000, 12345.67));
    ASSERT_TRUE(m07->set_value(0x02010100, 220.5));
    ASSERT_TRUE(m07->set_value(0x02020100, 5.123));
    ASSERT_TRUE(m07->set_value(0x02030000, 3.2871));
    ASSERT_TRUE(m07->set_value(0x02800002, 50.01));
    ASSERT_TRUE(m97->set_value(0xB611, 221));
    ASSERT_TRUE(m97->set_value(0xB621, 5.12));
    ASSERT_TRUE(m97->set_value(0xB630, 3.2871));

    auto msg = first_telemetry();
    ASSERT_TRUE(msg);
    // Compared character by character, which also pins the order of devices and points, the space
    // after the colon and the two decimals. Integers and coils are printed without a fraction.
    EXPECT_EQ(*msg, R"({"deviceId":"GW-EC800M-0001","data":[)"
                    R"({"deviceId":"THC-ROOM1","temperature": 23.50},)"
                    R"({"deviceId":"THC-ROOM1","humidity": 45.60},)"
                    R"({"deviceId":"THC-ROOM1","setpoint": 22.00},)"
                    R"({"deviceId":"THC-ROOM1","fanRunning": 1},)"
                    R"({"deviceId":"VFD-PUMP2","outputFrequency": 50.00},)"
                    R"({"deviceId":"VFD-PUMP2","outputCurrent": 12.30},)"
                    R"({"deviceId":"VFD-PUMP2","runHours": 65538},)"
                    R"({"deviceId":"VFD-PUMP2","energyKwh": 123.40},)"
                    R"({"deviceId":"VFD-PUMP2","faultCode": 65535},)"
                    R"({"deviceId":"VFD-PUMP2","running": 0},)"
                    R"({"deviceId":"METER-07-A","energyTotal": 15234.56},)"
                    R"({"deviceId":"METER-07-A","forwardEnergy": 12345.67},)"
                    R"({"deviceId":"METER-07-A","voltageA": 220.50},)"
                    R"({"deviceId":"METER-07-A","currentA": 5.12},)"
                    R"({"deviceId":"METER-07-A","activePower": 3.29},)"
                    R"({"deviceId":"METER-07-A","frequency": 50.01},)"
                    R"({"deviceId":"METER-97-B","voltageA": 221.00},)"
                    R"({"deviceId":"METER-97-B","currentA": 5.12},)"
                    R"({"deviceId":"METER-97-B","activePower": 3.29}]})");
}

TEST_F(Telemetry, SingleHoldingRegisterMessageIs58Characters) {
    start(small_document("G1", R"({"deviceId":"D1","protocol":3,"bigLittleFormat":1,"dataType":1,)"
                               R"("sensorData":[)" +
                                   modbus_point("temp", 3, 1, 0, 2, 1) + R"(],"commandData":[]})"));
    // With one decimal place 235 means 23.5, yet the message says 23.50: the decimals of the point
    // scale the value, they do not set how many digits are printed.
    gw->slave(1)->set_register(0, 235);
    auto msg = first_telemetry();
    ASSERT_TRUE(msg);
    EXPECT_EQ(*msg, R"({"deviceId":"G1","data":[{"deviceId":"D1","temp": 23.50}]})");
    EXPECT_EQ(msg->size(), 58u);
}

TEST_F(Telemetry, MeterFormsAndAFailedPointLeftOut) {
    const std::string meter = "000012345678";
    // The failing points stand between good ones, so the test also shows that a failure does not
    // stop the points after it. A four-byte read at register 65535 would need register 65536 as
    // well, which a 16-bit address cannot name, so "out" is expected to be missing.
    start(small_document(
        "G2", R"({"deviceId":"M1","protocol":1,"sensorData":[)" +
                  meter_point("demand", 0x01010000, meter) + "," +
                  meter_point("freeze", 0x05060101, meter) + "," +
                  meter_point("missing", 0x0A0B0C0D, meter) + "," +
                  meter_point("energy", 0, meter) +
                  R"(]},{"deviceId":"D2","protocol":3,"bigLittleFormat":2,"dataType":1,)"
                  R"("sensorData":[)" +
                  modbus_point("out", 3, 7, 65535, 4, 0) + "," + modbus_point("ok", 3, 7, 5, 2, 0) +
                  R"(],"commandData":[]})"));
    auto* m = gw->meter(meter);
    ASSERT_NE(m, nullptr);
    // Arrives as the time, year first, run together with the value: 23 12 25 10 30 and 12.34 make
    // "231225103012.34".
    ASSERT_TRUE(m->set_demand(0x01010000, 12.34, 23, 12, 25, 10, 30));
    // Five raw bytes are shown as hexadecimal text, last byte first.
    m->set_item(0x05060101, {0x01, 0x02, 0x03, 0x04, 0x05});
    m->remove_item(0x0A0B0C0D);  // the meter knows no such item: abnormal reply
    ASSERT_TRUE(m->set_value(0, 1234.56));
    // Byte order BA: the register's two bytes exchanged (0x3412 read as 0x1234).
    gw->slave(7)->set_register(5, 0x3412);
    auto msg = first_telemetry();
    ASSERT_TRUE(msg);
    EXPECT_EQ(*msg, R"({"deviceId":"G2","data":[)"
                    R"({"deviceId":"M1","demand":"231225103012.34"},)"
                    R"({"deviceId":"M1","freeze": "0504030201"},)"
                    R"({"deviceId":"M1","energy": 1234.56},)"
                    R"({"deviceId":"D2","ok": 4660}]})");
}

TEST_F(Telemetry, NothingPublishedWhenEveryReadFailed) {
    rig::RigOptions o;
    o.field_devices = false;  // nobody on the bus
    start(document_with({{"inboundTime", "1000"}}), o);
    ASSERT_TRUE(run_to_ready());
    // Two full cycles (19 points, about a second each without an answer) and their reports.
    const size_t before = publishes();
    gw->board().run_for(from_s(60));
    // Counts the publish commands given to the modem, so an attempt is noticed even if its message
    // has not reached the subscriber yet. The empty payload list then covers the time since
    // start().
    EXPECT_EQ(publishes(), before);
    EXPECT_TRUE(sub->payloads().empty());
}

}  // namespace
}  // namespace system_test
