// The acquisition cycle with the real field-bus masters against simulated slaves and meters on
// the board's RS-485 bus: what each point stores, and that odd configurations end in bounded
// time without an exchange they do not define.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "devices/dlt645_meter.h"
#include "devices/modbus_slave.h"
#include "devices/rs485_bus.h"
#include "dlt645_port.h"
#include "gd32f10x.h"
#include "heap.h"
#include "mmodbus.h"
#include "parseDeviceMessage.h"
#include "system_gd32f10x.h"
#include "systick.h"
#include "usart.h"

namespace {

using namespace sim;

// Every simulated slave and meter in these tests uses this frame. SetUp opens the board's port at
// the same 9600 baud, and the two ends have to agree for an exchange to succeed.
const Frame k9600E{9600, 8, Parity::kEven, 1};

class Acquisition : public ::testing::Test {
  protected:
    Acquisition() : bus(board.scheduler()) {}

    // The firmware keeps its state in globals that outlive a test. The configuration is therefore
    // zeroed and the heap reset before anything runs, so that no device list is left over from the
    // test before. The bus is attached before the firmware sets up its port.
    void SetUp() override {
        std::memset(&gateway_config_params, 0, sizeof gateway_config_params);
        gw_fw_heap_reset();
        bus.attach_gateway(board);
        fw([] {
            SystemInit();
            systick_config();
            nvic_config();
            gd_com_init(COM_232);  // the log
            config_485_port(USART1, 9600, 8, 1, 2);
            gd_485_DE_pin_init();
            mmodbus_init(1);
            dlt645_init(1);
        });
    }

    // Runs a piece of firmware code on the simulated board, with at most `limit` of virtual time.
    // The ASSERT returns only from this helper, so after a failed call the test body still goes
    // on.
    void fw(const std::function<void()>& fn, Cycles limit = from_s(600)) {
        ASSERT_TRUE(board.call(fn, limit));
    }

    // Parses a device list with the firmware's own parser.
    void configure(const std::string& devices) {
        std::string doc = R"({"deviceId":"G","host":"h","port":1,"commandTopic":"c",)"
                          R"("messageTopic":"m","inboundTime":1000,"deviceList":[)" +
                          devices + "]}";
        // The parser takes a writable, zero-terminated buffer, so the string is copied and
        // terminated by hand. The copy is a member and lives until the next configure() or the end
        // of the test.
        text.assign(doc.begin(), doc.end());
        text.push_back('\0');
        addGatewayParams(text.data());
        ASSERT_NE(gateway_config_params.device_params, nullptr);
    }

    // Slaves are held by pointer, so a reference returned here stays valid when a later call makes
    // the vector grow.
    ModbusSlave& slave(uint8_t address) {
        slaves.push_back(
            std::make_unique<ModbusSlave>(board.scheduler(), "s", address, k9600E, 2000, 65536));
        slaves.back()->connect(bus);
        return *slaves.back();
    }

    // Walks the firmware's linked lists to a Modbus read point, both indexes counted from zero:
    // point(1, 0) is the first point of the second device. Nothing checks for the end of a list,
    // so the indexes must exist in the configuration, and meter points are not reachable this way.
    READ_MODBUS_COMMAND* point(size_t device, size_t n) {
        DEVICE_PARAMS* d = gateway_config_params.device_params;
        for (size_t i = 0; i < device; ++i) {
            d = d->nextDevice;
        }
        READ_MODBUS_COMMAND* p = d->params->node_read_modbus_command;
        for (size_t i = 0; i < n; ++i) {
            p = p->nextParams;
        }
        return p;
    }

    // Copies four stored bytes in the host's byte order; memcpy avoids any demand on the alignment
    // of the buffer. On a little-endian host D2 04 00 00 gives 1234.
    static uint32_t u32(const uint8_t* b) {
        uint32_t v;
        std::memcpy(&v, b, 4);
        return v;
    }

    // Members are built in this order and destroyed in reverse: the bus and the slaves take the
    // board's scheduler, so the board comes first and goes last.
    Board board;
    Rs485Bus bus;
    std::vector<std::unique_ptr<ModbusSlave>> slaves;
    std::vector<char> text;
};

// Builds the JSON of one read point. The key goes in unescaped, and the length is in bytes, not
// registers: 4 covers two holding registers.
std::string mpoint(const std::string& key, int fc, int slave, int reg, int bytes, int precise) {
    return R"({"identifier":")" + key + R"(","precise":)" + std::to_string(precise) +
           R"(,"rFunctionCode":)" + std::to_string(fc) + R"(,"slaveAddress":)" +
           std::to_string(slave) + R"(,"registerAddress":)" + std::to_string(reg) +
           R"(,"registerByteNum":)" + std::to_string(bytes) + "}";
}

// Builds a Modbus device without write commands. An order of 1 stores a register holding 0x1234 as
// 0x1234, an order of 2 as 0x3412.
std::string mdevice(const std::string& id, int order, const std::string& points) {
    return R"({"deviceId":")" + id + R"(","protocol":3,"bigLittleFormat":)" +
           std::to_string(order) + R"(,"dataType":1,"sensorData":[)" + points +
           R"(],"commandData":[]})";
}

TEST_F(Acquisition, ModbusReadingsAsStored) {
    ModbusSlave& s = slave(1);
    s.set_register(0, 0x0001);
    s.set_register(1, 0x0002);
    s.set_register(10, 1234);
    s.set_register(11, 12345);
    s.set_register(12, 0xFFFF);
    s.set_coil(0, true);
    configure(mdevice("D", 1,
                      mpoint("two", 3, 1, 0, 4, 0) + "," + mpoint("p1", 3, 1, 10, 2, 1) + "," +
                          mpoint("p2", 3, 1, 11, 2, 2) + "," + mpoint("ffff", 3, 1, 12, 2, 0) +
                          "," + mpoint("coil", 1, 1, 0, 2, 0) + "," + mpoint("fc4", 4, 1, 0, 2, 0) +
                          "," + mpoint("six", 3, 1, 0, 6, 0)));
    const size_t requests_before = s.requests().size();
    fw([] { Read_Data(); });
    EXPECT_EQ(point(0, 0)->rxLen, 4);
    // The first register is the high half: 0x0001 * 65536 + 0x0002 = 65538.
    EXPECT_EQ(u32(point(0, 0)->value), 65538u);
    // Scaled readings keep the device's number; the report divides it exactly.
    EXPECT_EQ(u32(point(0, 1)->value), 1234u);
    EXPECT_EQ(u32(point(0, 2)->value), 12345u);
    EXPECT_EQ(u32(point(0, 3)->value), 65535u);
    EXPECT_EQ(u32(point(0, 4)->value), 256u) << "status byte 0x01 in the high half";
    // Function code 4 and a six-byte holding-register point: no exchange, no reading.
    EXPECT_EQ(point(0, 5)->rxLen, 0);
    EXPECT_EQ(point(0, 6)->rxLen, 0);
    // Seven points less the two that are refused leave five requests. Counting at the slave shows
    // that the refused points were not even asked for, which an empty reading alone would not
    // prove.
    EXPECT_EQ(s.requests().size() - requests_before, 5u);
    EXPECT_EQ(protocol, PROTOCOL_SELECT_MODBUS);
}

// Both slaves hold the same register value, so only the byte order can make the results differ. An
// order carried over from the first device would give 0x1234 twice.
TEST_F(Acquisition, EachDeviceWithItsOwnByteOrder) {
    slave(1).set_register(0, 0x1234);
    slave(2).set_register(0, 0x1234);
    configure(mdevice("AB", 1, mpoint("v", 3, 1, 0, 2, 0)) + "," +
              mdevice("BA", 2, mpoint("v", 3, 2, 0, 2, 0)));
    fw([] { Read_Data(); });
    EXPECT_EQ(u32(point(0, 0)->value), 0x1234u);
    EXPECT_EQ(u32(point(1, 0)->value), 0x3412u);
}

TEST_F(Acquisition, SilentSlaveClearsTheReadingButKeepsTheOldValue) {
    ModbusSlave& s = slave(1);
    s.set_register(0, 77);
    configure(mdevice("D", 1, mpoint("v", 3, 1, 0, 2, 0)));
    fw([] { Read_Data(); });
    // The point asks for two bytes, yet a reading is stored widened to four.
    ASSERT_EQ(point(0, 0)->rxLen, 4);
    s.set_fault(ModbusSlave::Fault::kSilent, 1000);
    fw([] { Read_Data(); });
    // Only the zero length tells that the last cycle got no reading; the value alone would pass
    // for a fresh 77.
    EXPECT_EQ(point(0, 0)->rxLen, 0);
    EXPECT_EQ(u32(point(0, 0)->value), 77u);
}

TEST_F(Acquisition, ManyCoilsNeverOverrunTheTwoStatusBytes) {
    ModbusSlave& s = slave(1);
    // Far more coils are set than two status bytes can hold, so any that spilled over would show
    // as bits above 0xFFFF.
    for (unsigned c = 0; c < 64; ++c) {
        s.set_coil(c, true);
    }
    configure(mdevice("D", 1, mpoint("many", 1, 1, 0, 128, 0)));
    fw([] { Read_Data(); });
    EXPECT_EQ(point(0, 0)->rxLen, 4);
    EXPECT_EQ(u32(point(0, 0)->value), 0xFFFFu);
    // The request asked for at most 16 coils.
    ASSERT_FALSE(s.requests().empty());
    // In a Modbus read request the address, the function code and the two-byte start come first,
    // so bytes 4 and 5 hold the count, high byte first.
    const auto& req = s.requests().back().bytes;
    ASSERT_GE(req.size(), 6u);
    EXPECT_EQ(req[4] * 256 + req[5], 16);
}

TEST_F(Acquisition, MeterReadingsAsStored) {
    Dlt645Meter m07(board.scheduler(), "m07", Dlt645Meter::Edition::k2007,
                    {0x00, 0x00, 0x12, 0x34, 0x56, 0x78}, k9600E);
    m07.connect(bus);
    ASSERT_TRUE(m07.set_demand(0x01010000, 12.34, 23, 12, 25, 10, 30));
    ASSERT_TRUE(m07.set_value(0x00000000, 1234.56));
    m07.set_item(0x05060101, {0x01, 0x02, 0x03, 0x04, 0x05});
    // An item passed on byte by byte that is longer than the result buffer.
    m07.set_item(0x04000403, std::vector<uint8_t>(30, 0x11));
    // An item without a decoding.
    m07.set_item(0x05060102, {0x01, 0x02, 0x03, 0x04});
    // The common tail of every point. It begins with the quote that closes the identifier, which
    // is why the pieces below leave theirs open.
    const std::string a = R"(","deviceID645":"000012345678"})";
    // JSON has no hexadecimal numbers, so the item codes set above appear in decimal: 16842752 is
    // 0x01010000 and 84279553 is 0x05060101.
    configure(R"({"deviceId":"M","protocol":1,"sensorData":[)"
              R"({"identifier645":16842752,"identifier":"demand)" +
              a + R"(,{"identifier645":0,"identifier":"energy)" + a +
              R"(,{"identifier645":84279553,"identifier":"freeze)" + a +
              R"(,{"identifier645":67109891,"identifier":"long)" + a +
              R"(,{"identifier645":84279554,"identifier":"odd)" + a + "]}");
    // The counter is a firmware global that SetUp does not clear, so the test compares with its
    // value before the cycle.
    const uint32_t left_out = dlt645_points_left_out;
    fw([] { Read_Data(); });
    const READ_DLT645_COMMAND* p =
        gateway_config_params.device_params->params->node_read_dlt645_command;
    // Four bytes of value and five of time. The time comes as minute, hour, day, month and year,
    // two decimal digits to a byte: 30 10 25 12 23 for 10:30 on 25 December 2023.
    EXPECT_EQ(p->rxLen, 9);
    EXPECT_EQ(u32(p->data), 1234u);  // hundredths, exactly
    EXPECT_EQ(std::vector<uint8_t>(p->data + 4, p->data + 9),
              (std::vector<uint8_t>{0x30, 0x10, 0x25, 0x12, 0x23}));
    p = p->nextParams;
    EXPECT_EQ(p->rxLen, 4);
    EXPECT_EQ(u32(p->data), 123456u);
    p = p->nextParams;
    EXPECT_EQ(p->rxLen, 5);
    EXPECT_EQ(std::vector<uint8_t>(p->data, p->data + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    p = p->nextParams;
    // Thirty bytes were offered and nine are kept, as many as the demand with its time takes.
    EXPECT_EQ(p->rxLen, 9);
    p = p->nextParams;
    EXPECT_EQ(p->rxLen, 0) << "never published as a number it is not";
    EXPECT_EQ(dlt645_points_left_out, left_out + 1);
    EXPECT_EQ(protocol, PROTOCOL_SELECT_DLT645);
}

// Three devices with nothing to read: a protocol number the firmware does not know, and two known
// protocols with empty point lists.
TEST_F(Acquisition, OddConfigurationsEndWithoutAnExchange) {
    ModbusSlave& s = slave(1);
    configure(R"({"deviceId":"X","protocol":9,"sensorData":[{"identifier":"a"}]},)"
              R"({"deviceId":"M","protocol":2,"sensorData":[]},)" +
              mdevice("E", 1, ""));
    const size_t before = s.requests().size();
    const Cycles t0 = board.now();
    // The limit is one second instead of the default 600, so a loop that never ends fails here
    // quickly.
    fw([] { Read_Data(); }, from_s(1));
    EXPECT_EQ(s.requests().size(), before);
    EXPECT_LT(board.now() - t0, from_ms(100));
    // And with no device at all.
    std::memset(&gateway_config_params, 0, sizeof gateway_config_params);
    fw([] { Read_Data(); }, from_s(1));
}

}  // namespace
