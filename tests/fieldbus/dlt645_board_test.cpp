// The DL/T 645 master's real code on the virtual board, against meter models of both editions
// and a scripted talker on the RS-485 bus.
#include <cstring>
#include <string>

#include "devices/dlt645_meter.h"
#include "dlt645.h"
#include "parseDeviceMessage.h"
#include "fieldbus_fixture.h"

namespace fieldbus_test {
namespace {

// A character here is 11 bits (start, eight data, even parity, stop), so it lasts 11/2400 s, about
// 4.6 ms, and a 16-byte request about 73 ms.
const Frame k2400_8E1{2400, 8, Parity::kEven, 1};
// Highest digits first, as printed on the meter; on the wire the six bytes go out in reverse
// order.
const Bytes kPrinted = {0x12, 0x34, 0x56, 0x78, 0x90, 0x12};

// A meter number of the decoder as the telemetry prints it.
std::string text(const uint8_t* p) {
    char out[METER_TEXT_LEN];
    format_meter_number(out, p);
    return out;
}

// Both meters share the one bus under different addresses, and each read goes through the
// firmware's own master. The base class builds the board and bus first, because the meters take
// the board's scheduler in their constructors.
class DltBoard : public FieldbusTest {
  protected:
    DltBoard()
        : FieldbusTest(k2400_8E1),
          meter07(board.scheduler(), "meter07", Dlt645Meter::Edition::k2007, kPrinted),
          meter97(board.scheduler(), "meter97", Dlt645Meter::Edition::k1997,
                  {0x00, 0x00, 0x00, 0x00, 0x00, 0x97}) {}
    void SetUp() override {
        // Must come first: it attaches the gateway, starts the firmware and clears the trace
        // before the meters join the bus.
        FieldbusTest::SetUp();
        meter07.connect(bus);
        meter97.connect(bus);
    }
    // One read as the acquisition cycle makes it; result[] has guard bytes past its 10.
    int read(const Bytes& printed, uint32_t code, dlt645_protocal p) {
        // The zeros let a test prove that a failed read wrote nothing; the 0xA5 tail shows a write
        // past the end.
        std::memset(result, 0, sizeof result);
        std::memset(result + DLT645_RESULT_SIZE, 0xA5, sizeof result - DLT645_RESULT_SIZE);
        // No test expects 0, so a call that never finishes cannot pass for a success or for the
        // failure code -1.
        int r = 0;
        fw([&] {
            protocol = PROTOCOL_SELECT_DLT645;
            uint8_t addr[6];
            std::memcpy(addr, printed.data(), 6);
            dlt645_set_addr(&dlt645, addr);
            r = dlt645_read_data(&dlt645, code, result, p);
        });
        for (size_t i = DLT645_RESULT_SIZE; i < sizeof result; ++i) {
            EXPECT_EQ(result[i], 0xA5) << "written past the result at " << i;
        }
        return r;
    }
    int read07(uint32_t code) { return read(kPrinted, code, DLT645_2007); }
    int read97(uint32_t code) { return read({0, 0, 0, 0, 0, 0x97}, code, DLT645_1997); }

    Dlt645Meter meter07;
    Dlt645Meter meter97;
    uint8_t result[DLT645_RESULT_SIZE + 6];
};

TEST_F(DltBoard, RequestOnTheWireHasNoWakeUpBytes) {
    ASSERT_EQ(read07(0x00010000), 4);
    // The identifier goes low byte first with 0x33 added to each byte: 00 00 01 00 becomes 33 33
    // 34 33. The 0x00 before the end character is a placeholder for the checksum.
    Bytes expected = {0x68, 0x12, 0x90, 0x78, 0x56, 0x34, 0x12, 0x68,
                      0x11, 0x04, 0x33, 0x33, 0x34, 0x33, 0x00, 0x16};
    // Sum of the 14 bytes from the first 0x68 on, modulo 256: 872 - 3 * 256 = 104, or 0x68.
    uint8_t cs = 0;
    for (size_t i = 0; i < 14; ++i) {
        cs = static_cast<uint8_t>(cs + expected[i]);
    }
    expected[14] = cs;
    EXPECT_EQ(bus.bytes_from("gateway"), expected);
    EXPECT_EQ(bus.clashes(), 0u);
}

TEST_F(DltBoard, ItemsOfBothEditions) {
    meter07.set_value(0x00010000, 12345.67);
    meter07.set_value(0x02030000, -1.2345);
    struct Case {
        bool v2007;
        uint32_t code;
        int count;
        const char* value;  // as the telemetry prints it
    };
    const Case cases[] = {
        {true, 0x00010000, 4, "12345.67"},
        {true, 0x00000000, 4, "15234.56"},
        {true, 0x02010100, 2, "220.50"},
        {true, 0x0201FF00, 2, "220.50"},
        {true, 0x02020200, 3, "4.88"},
        {true, 0x02060000, 2, "0.95"},
        {true, 0x02800002, 2, "50.01"},
        // A negative power keeps its sign.
        {true, 0x02030000, 3, "-1.23"},
        {false, 0xB611, 2, "221.00"},
        {false, 0xB622, 2, "4.87"},
        {false, 0xB630, 3, "3.29"},
    };
    for (const Case& c : cases) {
        int r = c.v2007 ? read07(c.code) : read97(c.code);
        EXPECT_EQ(r, c.count) << std::hex << c.code;
        EXPECT_EQ(text(result), c.value) << std::hex << c.code;
    }
}

TEST_F(DltBoard, MaximumDemandWithItsTime) {
    meter07.set_demand(0x01010000, 4.1234, 24, 5, 17, 8, 30);
    ASSERT_EQ(read07(0x01010000), 8);
    EXPECT_EQ(text(result), "4.12");
    EXPECT_EQ(Bytes(result + 4, result + 9), (Bytes{0x30, 0x08, 0x17, 0x05, 0x24}));
}

TEST_F(DltBoard, NoneToFourWakeUpBytes) {
    struct Case {
        unsigned preamble;
        int expected;
    };
    const Case cases[] = {{4, 4}, {0, 4}, {1, 4}, {2, 4}, {3, 4}, {5, -1}};
    for (const Case& c : cases) {
        meter07.set_preamble(c.preamble);
        meter97.set_preamble(c.preamble);
        EXPECT_EQ(read07(0x00010000), c.expected) << c.preamble << " wake-up bytes";
        if (c.expected > 0) {
            EXPECT_EQ(text(result), "12345.67") << c.preamble << " wake-up bytes";
        }
        EXPECT_EQ(read97(0x9010), c.expected) << c.preamble << " wake-up bytes, 1997";
    }
}

TEST_F(DltBoard, FaultsFailAndLeaveTheResult) {
    using F = Dlt645Meter::Fault;
    const F faults[] = {F::kSilent,    F::kGarbage,    F::kWrongAddress, F::kBadChecksum,
                        F::kTruncated, F::kAbnormal,   F::kWrongItem,    F::kNoDirection,
                        F::kShort,     F::kWriteReply, F::kLate};
    for (F f : faults) {
        meter07.set_fault(f, 1);
        const size_t logged = log_lines("meter: ");
        EXPECT_EQ(read07(0x00010000), -1) << static_cast<int>(f);
        // Every reply that came broken says so; silence says nothing.
        EXPECT_EQ(log_lines("meter: "), logged + (f == F::kSilent || f == F::kLate ? 0 : 1))
            << static_cast<int>(f);
        EXPECT_EQ(Bytes(result, result + DLT645_RESULT_SIZE), Bytes(DLT645_RESULT_SIZE, 0))
            << static_cast<int>(f);
        board.run_for(from_ms(1000));  // a late reply passes
    }
    EXPECT_EQ(read07(0x00010000), 4);
    // An item the meter does not have: its abnormal reply.
    ASSERT_FALSE(meter07.has_item(0x0206FF00));
    EXPECT_EQ(read07(0x0206FF00), -1);
    EXPECT_EQ(meter07.replies().back()[4 + 8], 0xD1);
    // A 1997 identifier above 16 bits never matches.
    EXPECT_EQ(read97(0x1B611), -1);
}

TEST_F(DltBoard, LateReplyIsNeverTheNextItemsReading) {
    // The energy's reply comes after the time-out, while the master waits for the voltage.
    meter07.set_fault(Dlt645Meter::Fault::kLate, 1);
    EXPECT_EQ(read07(0x00010000), -1);
    EXPECT_EQ(read07(0x02010100), -1) << "the energy taken for the voltage";
    EXPECT_EQ(Bytes(result, result + DLT645_RESULT_SIZE), Bytes(DLT645_RESULT_SIZE, 0));
    ASSERT_EQ(meter07.replies().size(), 1u);
    board.run_for(from_ms(500));
    EXPECT_EQ(read07(0x02010100), 2);
    EXPECT_EQ(text(result), "220.50");
}

TEST_F(DltBoard, LineSettingsMustMatch) {
    // Without parity the meter looks for the stop bit where the gateway sends parity. The address
    // byte 0x12 has two ones, so its parity bit is 0 and the character is broken.
    meter07.set_frame(Frame{2400, 8, Parity::kNone, 1});
    EXPECT_EQ(read07(0x00010000), -1);
    EXPECT_FALSE(meter07.requests().back().clean);
    meter07.set_frame(k2400_8E1);
    EXPECT_EQ(read07(0x00010000), 4);
}

TEST_F(DltBoard, ReceiverFollowsTheSelector) {
    // With the Modbus receiver selected the meter's reply never reaches the DL/T 645 port.
    int r = 0;
    // Does the steps of read() by hand, because read() would select the DL/T 645 receiver.
    fw([&] {
        uint8_t addr[6];
        std::memcpy(addr, kPrinted.data(), 6);
        dlt645_set_addr(&dlt645, addr);
        protocol = PROTOCOL_SELECT_MODBUS;
        r = dlt645_read_data(&dlt645, 0x00010000, result, DLT645_2007);
    });
    EXPECT_EQ(r, -1);
    // Shows that the reply did arrive and went to the other receiver.
    EXPECT_GT(mmodbus.rxIndex, 0);
    EXPECT_EQ(read07(0x00010000), 4);
}

TEST_F(DltBoard, UnknownEditionStaysOffTheBus) {
    EXPECT_EQ(read(kPrinted, 0x00010000, static_cast<dlt645_protocal>(0)), -1);
    // SetUp() cleared the trace, so a single character sent would show here.
    EXPECT_TRUE(bus.trace().empty());
}

// Keeps meter07 silent until a test changes the fault, so that the script alone answers requests
// sent to its address.
class DltScripted : public DltBoard {
  protected:
    void SetUp() override {
        DltBoard::SetUp();
        meter07.set_fault(Dlt645Meter::Fault::kSilent);
    }
};

TEST_F(DltScripted, LongRepliesStayInTheirBuffers) {
    struct Case {
        const char* what;
        size_t length;
        uint8_t index;  // what the port counted
    };
    const Case cases[] = {{"250 bytes", 250, 199}, {"61 bytes", 61, 61}};
    for (const Case& c : cases) {
        Bytes reply(c.length, 0x68);
        script.arm(16, {{from_ms(5), reply}});
        EXPECT_EQ(read07(0x00010000), -1) << c.what;
        board.run_for(from_ms(1300));  // the rest of the bytes, after the read gave up
        EXPECT_EQ(dlt645_port.index, c.index) << c.what;
    }
}

TEST_F(DltScripted, AnyFourLeadingBytesAreDropped) {
    meter07.set_fault(Dlt645Meter::Fault::kNone);
    ASSERT_EQ(read07(0x00010000), 4);
    Bytes reply = meter07.replies().back();
    meter07.set_fault(Dlt645Meter::Fault::kSilent);
    for (size_t i = 0; i < 4; ++i) {
        reply[i] = static_cast<uint8_t>(0x11 * (i + 1));
    }
    script.arm(16, {{from_ms(5), reply}});
    EXPECT_EQ(read07(0x00010000), 4);
    EXPECT_EQ(text(result), "12345.67");
}

TEST_F(DltScripted, PausedReplyIsReadCutReplyFails) {
    // The meter's real reply, paused after 10 bytes: read as long as it is whole within the
    // time-out; the same bytes without their end fail at the time-out, with a log line.
    meter07.set_fault(Dlt645Meter::Fault::kNone);
    ASSERT_EQ(read07(0x00010000), 4);
    const Bytes whole = meter07.replies().back();
    meter07.set_fault(Dlt645Meter::Fault::kSilent);
    const Cycles c = k2400_8E1.char_time();
    for (Cycles pause : {c / 2, 2 * c, 5 * c, from_ms(700)}) {
        script.arm(16, {{from_ms(5), Bytes(whole.begin(), whole.begin() + 10)},
                        {pause, Bytes(whole.begin() + 10, whole.end())}});
        EXPECT_EQ(read07(0x00010000), 4) << pause;
        EXPECT_EQ(text(result), "12345.67");
        board.run_for(from_ms(100));
    }
    const size_t logged = log_lines("reply cut");
    script.arm(16, {{from_ms(5), Bytes(whole.begin(), whole.end() - 1)}});
    EXPECT_EQ(read07(0x00010000), -1);
    EXPECT_EQ(log_lines("reply cut"), logged + 1);
    // Nothing after it is disturbed.
    script.arm(16, {{from_ms(5), whole}});
    EXPECT_EQ(read07(0x00010000), 4);
}

}  // namespace
}  // namespace fieldbus_test
