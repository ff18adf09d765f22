// The Modbus master's real code on the virtual board, against the slave model and a scripted
// talker on the RS-485 bus.
#include <cstring>

#include "devices/modbus_slave.h"
#include "fieldbus_fixture.h"
#include "parseDeviceMessage.h"

namespace fieldbus_test {
namespace {

// Runs the gateway's master calls inside the virtual board and compares their result, the bytes on
// the bus and the receive state with what a peer did. The peer is the slave model, or a scripted
// talker when a reply must be malformed in a way the model cannot produce. Requests go through
// modbus() or a block given to fw(), so the expectations run after the firmware code has returned.
// The selected protocol and the 16-bit order are state outside the requests, so tests that depend
// on them set them first. The last two fixtures step the receive interrupt itself, for both
// receivers on the port.
class ModbusBoard : public FieldbusTest {
  protected:
    // Address 1 and 9600 8N1 must agree with the requests below and with the port, or the slave
    // would not answer. The base fixture is constructed first, so the board's scheduler exists by
    // the time it is used here.
    ModbusBoard() : slave(board.scheduler(), "slave1", 1, Frame{9600, 8, Parity::kNone, 1}) {}
    void SetUp() override {
        FieldbusTest::SetUp();
        slave.connect(bus);
    }
    Bytes said_by_gateway() const { return bus.bytes_from("gateway"); }

    ModbusSlave slave;
};

TEST_F(ModbusBoard, RequestFramesOnTheWire) {
    struct Case {
        const char* what;
        std::function<bool()> request;
        Bytes frame;
    };
    // Frames are address, function, two big-endian 16-bit fields, then the CRC with its low byte
    // first. Coil count 37 is 0x25, and a nonzero coil value, here 2, goes out as FF 00 rather
    // than as itself.
    const Case cases[] = {
        {"read one holding register",
         [] { return mmodbus_readHoldingRegisters8i(1, 0, 1, nullptr); },
         {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}},
        {"read 37 coils from 0x13",
         [] { return mmodbus_readCoils(1, 0x13, 0x25, nullptr); },
         {0x01, 0x01, 0x00, 0x13, 0x00, 0x25, 0x0C, 0x14}},
        {"coil on with data 2",
         [] { return mmodbus_writeCoil(1, 0, 2); },
         {0x01, 0x05, 0x00, 0x00, 0xFF, 0x00, 0x8C, 0x3A}},
        {"coil off",
         [] { return mmodbus_writeCoil(1, 10, 0); },
         {0x01, 0x05, 0x00, 0x0A, 0x00, 0x00, 0xED, 0xC8}},
        {"register 1 to 3",
         [] { return mmodbus_writeHoldingRegister16i(1, 1, 3); },
         {0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B}},
    };
    // The order also governs writes: with AB the value 3 is sent as 00 03. It stays set for the
    // requests that follow, so one call before the loop is enough.
    fw([] { mmodbus_set16bitOrder(MModBus_16bitOrder_AB); });
    for (const Case& c : cases) {
        // Without this the bytes of earlier requests would still be in the trace and the
        // comparison with a single frame would fail.
        bus.clear_trace();
        EXPECT_TRUE(modbus(c.request)) << c.what;
        EXPECT_EQ(said_by_gateway(), c.frame) << c.what;
        EXPECT_EQ(bus.clashes(), 0u) << c.what;
    }
    // The slave's state shows that the write requests were carried out, not merely sent with the
    // right bytes.
    EXPECT_TRUE(slave.coil(0));
    EXPECT_FALSE(slave.coil(10));
    EXPECT_EQ(slave.holding_register(1), 3);
}

TEST_F(ModbusBoard, HoldingRegistersInEachByteOrder) {
    slave.set_register(4, 0x1234);
    slave.set_register(5, 0xABCD);
    uint8_t bytes[4] = {};
    // The byte-wise read ignores the 16-bit order and gives each register low byte first: 0x1234
    // travels as 12 34 and lands in the buffer as 34 12.
    ASSERT_TRUE(modbus([&] { return mmodbus_readHoldingRegisters8i(1, 4, 2, bytes); }));
    EXPECT_EQ(Bytes(bytes, bytes + 4), (Bytes{0x34, 0x12, 0xCD, 0xAB}));

    struct Case {
        int order;  // 0: never set since start-up
        uint16_t first, second;
    };
    // The case with order 0 has to stay first, because once a later case has set an order it can
    // no longer observe the start-up state. Its expected values equal those of BA.
    const Case cases[] = {{0, 0x3412, 0xCDAB},
                          {MModBus_16bitOrder_AB, 0x1234, 0xABCD},
                          {MModBus_16bitOrder_BA, 0x3412, 0xCDAB}};
    for (const Case& c : cases) {
        uint16_t v[2] = {};
        ASSERT_TRUE(modbus([&] {
            if (c.order != 0) {
                mmodbus_set16bitOrder(static_cast<MModBus_16bitOrder_t>(c.order));
            }
            return mmodbus_readHoldingRegisters16i(1, 4, 2, v);
        }));
        EXPECT_EQ(v[0], c.first) << "order " << c.order;
        EXPECT_EQ(v[1], c.second) << "order " << c.order;
    }
}

TEST_F(ModbusBoard, CoilsStayPacked) {
    // Coil n is bit n % 8 of byte n / 8. Coils 0 and 2 give 0x05, coils 8 and 9 give 0x03, and
    // coil 17 gives 0x02.
    for (unsigned n : {0u, 2u, 8u, 9u, 17u}) {
        slave.set_coil(n, true);
    }
    // Eighteen coils need three bytes, so the fourth must keep its 0xEE; a read that wrote too far
    // would change it.
    uint8_t data[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    ASSERT_TRUE(modbus([&] { return mmodbus_readCoils(1, 0, 18, data); }));
    EXPECT_EQ(Bytes(data, data + 4), (Bytes{0x05, 0x03, 0x02, 0xEE}));
}

TEST_F(ModbusBoard, TwentyNineRegistersFitThirtyDoNot) {
    for (unsigned i = 0; i < 30; ++i) {
        slave.set_register(i, static_cast<uint16_t>(0x0100 + i));
    }
    uint16_t v[30] = {};
    ASSERT_TRUE(modbus([&] {
        mmodbus_set16bitOrder(MModBus_16bitOrder_AB);
        return mmodbus_readHoldingRegisters16i(1, 0, 29, v);
    }));
    EXPECT_EQ(v[0], 0x0100);
    EXPECT_EQ(v[28], 0x011C);
    EXPECT_EQ(v[29], 0);
    // 65 bytes: only 63 are kept, so the CRC is not among them; the read fails as soon as the
    // byte count says so, and the rest of the reply still stops at the buffer's end.
    EXPECT_FALSE(modbus([&] { return mmodbus_readHoldingRegisters16i(1, 0, 30, v); }));
    board.run_for(from_ms(100));
    EXPECT_EQ(mmodbus.rxIndex, 63);
    EXPECT_EQ(mmodbus.rxBuf[63], 0);
}

TEST_F(ModbusBoard, RefusedRequests) {
    struct Case {
        const char* what;
        std::function<bool()> request;
    };
    // The order matters because the checks below index the slave's replies by case. The unserved
    // address comes last, as it adds no reply and would be the only one to fail by timeout.
    const Case cases[] = {
        {"registers past the end",
         [] { return mmodbus_readHoldingRegisters8i(1, 999, 2, nullptr); }},
        {"coils past the end", [] { return mmodbus_readCoils(1, 1999, 2, nullptr); }},
        {"zero registers", [] { return mmodbus_readHoldingRegisters8i(1, 0, 0, nullptr); }},
        {"write coil past the end", [] { return mmodbus_writeCoil(1, 2000, 1); }},
        {"write register past the end", [] { return mmodbus_writeHoldingRegister16i(1, 1000, 1); }},
        {"address nobody serves", [] { return mmodbus_readHoldingRegisters8i(7, 0, 1, nullptr); }},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(modbus(c.request)) << c.what;
    }
    // The slave answered the first five with exceptions.
    ASSERT_EQ(slave.replies().size(), 5u);
    // An exception repeats the function code with its top bit set, so 0x03 becomes 0x83 and 0x05
    // becomes 0x85. The third byte is the reason: 0x02 for an address out of range, 0x03 for a bad
    // count.
    EXPECT_EQ(slave.replies()[0][1], 0x83);
    EXPECT_EQ(slave.replies()[0][2], 0x02);
    EXPECT_EQ(slave.replies()[2][2], 0x03);
    EXPECT_EQ(slave.replies()[3][1], 0x85);
}

TEST_F(ModbusBoard, NoDeviceTimesOutAfterOneSecond) {
    Cycles sent_end = 0;
    bool ok = true;
    // The raw send and receive are used instead of a read call so that the clock can be taken
    // between them; otherwise the time spent sending would count as waiting.
    fw([&] {
        protocol = PROTOCOL_SELECT_MODBUS;
        uint8_t frame[8] = {9, 3, 0, 0, 0, 1, 0, 0};
        // The CRC covers the first six bytes only and is appended low byte first, as the wire
        // format requires.
        uint16_t crc = mmodbus_crc16(frame, 6);
        frame[6] = static_cast<uint8_t>(crc);
        frame[7] = static_cast<uint8_t>(crc >> 8);
        ok = mmodbus_sendRaw(frame, 8, 100);
        sent_end = board.now();
        ok = ok && mmodbus_receiveRaw(mmodbus.timeout) != 0;
    });
    EXPECT_FALSE(ok);
    // The wait runs from the end of the send to the return of the firmware block. It must exceed
    // the full second, with less than 3 ms on top for the code around it.
    const double waited = to_ms(board.now() - sent_end);
    EXPECT_GT(waited, 1000.0);
    EXPECT_LT(waited, 1003.0);
}

TEST_F(ModbusBoard, SlaveFaultsFailBothKinds) {
    struct Case {
        ModbusSlave::Fault fault;
        const char* what;
    };
    const Case cases[] = {{ModbusSlave::Fault::kSilent, "silent"},
                          {ModbusSlave::Fault::kGarbage, "garbage"},
                          {ModbusSlave::Fault::kWrongAddress, "wrong address"},
                          {ModbusSlave::Fault::kBadCrc, "bad CRC"},
                          {ModbusSlave::Fault::kTruncated, "truncated"}};
    for (const Case& c : cases) {
        // The fault is armed for one exchange, so the read uses it up and it has to be armed again
        // before the write.
        slave.set_fault(c.fault, 1);
        // The marker value shows whether a failed read touched the caller's buffer.
        uint8_t data[2] = {0x77, 0x77};
        EXPECT_FALSE(modbus([&] { return mmodbus_readHoldingRegisters8i(1, 0, 1, data); }))
            << c.what;
        EXPECT_EQ(data[0], 0x77) << c.what;
        slave.set_fault(c.fault, 1);
        EXPECT_FALSE(modbus([] { return mmodbus_writeHoldingRegister16i(1, 2, 9); })) << c.what;
    }
    // And the next exchange works again.
    EXPECT_TRUE(modbus([] { return mmodbus_writeHoldingRegister16i(1, 2, 9); }));
}

TEST_F(ModbusBoard, LineSettingsMustMatch) {
    // The master keeps sending without parity, so the slave does hear characters but finds them
    // faulty. The request is recorded as not clean and gets no answer.
    slave.set_frame(Frame{9600, 8, Parity::kEven, 1});
    EXPECT_FALSE(modbus([] { return mmodbus_readHoldingRegisters8i(1, 0, 1, nullptr); }));
    // back() on an empty list is undefined, so the test stops here if nothing was heard.
    ASSERT_FALSE(slave.requests().empty());
    EXPECT_FALSE(slave.requests().back().clean);
    slave.set_frame(Frame{19200, 8, Parity::kNone, 1});
    EXPECT_FALSE(modbus([] { return mmodbus_readHoldingRegisters8i(1, 0, 1, nullptr); }));
    EXPECT_EQ(slave.replies_sent(), 0u);
}

TEST_F(ModbusBoard, DriverEnableGatesTheWire) {
    fw([] {
        gd_485_DE_rx();
        usart_data_transmit(USART1, 0x55);
        // TC is set when the last stop bit has left the shift register. Going on earlier would let
        // the driver be enabled below while 0x55 is still being shifted out, putting its tail on
        // the wire.
        while (usart_flag_get(USART1, USART_FLAG_TC) == RESET) {
            gd32_wait_hint();
        }
    });
    EXPECT_TRUE(bus.trace().empty());
    fw([] {
        gd_485_DE_tx();
        usart_data_transmit(USART1, 0x56);
        // Waiting for TC rather than for an empty data register keeps the driver on until the byte
        // is complete; releasing it sooner would cut 0x56 short.
        while (usart_flag_get(USART1, USART_FLAG_TC) == RESET) {
            gd32_wait_hint();
        }
        gd_485_DE_rx();
    });
    EXPECT_EQ(bus.bytes_from("gateway"), Bytes{0x56});
    // The slave sees a lone byte that is no frame and stays silent.
    board.run_for(from_ms(10));
    EXPECT_EQ(slave.replies_sent(), 0u);
}

TEST_F(ModbusBoard, LateReplyIsNeverTheNextPointsReading) {
    // The slave answers the one-register point after the master has given up, while it waits
    // for the two-register point's reply (the acquisition cycle's 10 ms pause between them).
    slave.set_register(0, 0x1234);
    slave.set_register(10, 0x0001);
    slave.set_register(11, 0x0002);
    // Only the first request is answered late, so any failure of the second comes from what the
    // first one left behind.
    slave.set_fault(ModbusSlave::Fault::kLate, 1);
    uint16_t one[1] = {0xEEEE};
    uint16_t two[2] = {0xEEEE, 0xEEEE};
    bool first = true;
    bool second = true;
    // Counted before the exchange, so the later check proves that exactly one reply was added: the
    // late one. The second request must add none.
    const size_t late_replies = slave.replies().size() + 1;
    // Both reads run in one block so that the only pause between them is the 10 ms delay, which
    // puts the second wait across the late reply.
    fw([&] {
        protocol = PROTOCOL_SELECT_MODBUS;
        mmodbus_set16bitOrder(MModBus_16bitOrder_AB);
        first = mmodbus_readHoldingRegisters16i(1, 0, 1, one);
        delay_1ms(10);
        second = mmodbus_readHoldingRegisters16i(1, 10, 2, two);
    });
    EXPECT_FALSE(first);
    ASSERT_EQ(slave.replies().size(), late_replies) << "the late reply went out";
    // The second request reached the slave while it was still occupied with the first, so it was
    // dropped. The only reply the second read could see was the wrong one.
    EXPECT_EQ(slave.ignored_busy(), 1u);
    EXPECT_FALSE(second) << "the late one-register reply taken for the two-register point";
    // The late reply carries 2 data bytes where 4 were asked for. Checking the length before
    // copying is what keeps 0x1234 out of this buffer.
    EXPECT_EQ(two[0], 0xEEEE);
    EXPECT_EQ(two[1], 0xEEEE);
    // The slave is free again: the next exchange reads right.
    board.run_for(from_ms(100));
    EXPECT_TRUE(modbus([&] { return mmodbus_readHoldingRegisters16i(1, 10, 2, two); }));
    EXPECT_EQ(two[0], 0x0001);
    EXPECT_EQ(two[1], 0x0002);
}

TEST_F(ModbusBoard, ShortReplyIsAFailedRead) {
    // Coils 0 and 8 lie in different status bytes, and both registers are nonzero, so the full
    // answers have data in every part the short ones could leave out.
    slave.set_register(0, 0x5678);
    slave.set_register(1, 0x1234);
    for (unsigned c : {0u, 8u}) {
        slave.set_coil(c, true);
    }
    struct Case {
        const char* what;
        std::function<bool(uint8_t*)> request;
    };
    const Case cases[] = {
        {"two registers", [](uint8_t* d) { return mmodbus_readHoldingRegisters8i(1, 0, 2, d); }},
        {"nine coils", [](uint8_t* d) { return mmodbus_readCoils(1, 0, 9, d); }},
    };
    for (const Case& c : cases) {
        // One faulty exchange per case: the first request meets the short reply and the repeat
        // below gets the whole one.
        slave.set_fault(ModbusSlave::Fault::kShort, 1);
        uint8_t data[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_FALSE(modbus([&] { return c.request(data); })) << c.what;
        EXPECT_EQ(Bytes(data, data + 4), Bytes(4, 0xEE)) << c.what;
        // The same request answered whole succeeds.
        EXPECT_TRUE(modbus([&] { return c.request(data); })) << c.what;
    }
}

TEST_F(ModbusBoard, ValueWrittenThroughAPointReadsBackTheSame) {
    struct Case {
        const char* what;
        bool swapped_device;
        int order;  // the device's bigLittleFormat; 0: never set
        uint16_t device_holds;
    };
    // 4660 is 0x1234 and 13330 is 0x3412. In the third case the write swaps the bytes, so the
    // device holds 0x3412, and the read swaps them back to 4660.
    const Case cases[] = {
        {"high byte first, AB", false, MModBus_16bitOrder_AB, 4660},
        {"low byte first, BA", true, MModBus_16bitOrder_BA, 4660},
        // A high-byte-first device read with BA sees its registers swapped; writes match.
        {"high byte first, BA", false, MModBus_16bitOrder_BA, 13330},
        {"low byte first, never set", true, 0, 4660},
    };
    for (const Case& c : cases) {
        slave.set_byte_swapped(c.swapped_device);
        uint16_t back = 0;
        ASSERT_TRUE(modbus([&] {
            // Order 0 is passed on here as it stands, and the last case expects the result that BA
            // gives. The read further down relies on the order set by this call.
            mmodbus_set16bitOrder(static_cast<MModBus_16bitOrder_t>(c.order));
            return mmodbus_writeHoldingRegister16i(1, 3, 4660);
        })) << c.what;
        EXPECT_EQ(slave.holding_register(3), c.device_holds) << c.what;
        ASSERT_TRUE(modbus([&] { return mmodbus_readHoldingRegisters16i(1, 3, 1, &back); }))
            << c.what;
        EXPECT_EQ(back, 4660) << c.what;
    }
}

// The registers join as 0x12345678, which is 305419896, and one decimal place makes it 30541989.6.
// A single-precision float has steps of 2 at that size and would print 30541990.00.
TEST_F(ModbusBoard, AcquiredFourByteRegisterPrintedExactly) {
    // One device, one two-register point with one decimal, read by the acquisition cycle.
    slave.set_byte_swapped(true);
    slave.set_register(20, 0x1234);
    slave.set_register(21, 0x5678);
    READ_MODBUS_COMMAND point{};
    std::memcpy(point.keyword, "energy", 7);
    point.slaveAddress = 1;
    point.functionCode = 3;
    point.registerAddress = 20;
    // The length is in bytes, so 4 asks for two registers, with the first one as the high half.
    point.registerByteNum = 4;
    point.decimalPoint = 1;
    PARAMS_PROTOCOL_COMMAND lists{&point, nullptr, nullptr};
    DEVICE_PARAMS device{};
    std::memcpy(device.deviceID, "D1", 3);
    device.protocol = MODBUS;
    device.params = &lists;
    device.MDBbigLittleFormat = MModBus_16bitOrder_BA;
    // The global configuration is about to point at locals of this test, so the old value is kept
    // to be put back.
    const GATEWAY_PARAMS saved = gateway_config_params;
    gateway_config_params.device_params = &device;
    fw([] { Read_Data(); });
    // Restored before the first ASSERT, since a failing one returns at once and would leave the
    // global pointing at a dead stack frame.
    gateway_config_params = saved;
    ASSERT_EQ(point.rxLen, 4);
    char entry[TELEMETRY_ENTRY_LEN];
    const size_t n = telemetry_entry_modbus(entry, &device, &point);
    // The entry ends in a comma, ready to be followed by another, and its length comes from the
    // return value.
    EXPECT_EQ(std::string(entry, n), R"({"deviceId":"D1","energy": 30541989.60},)");
}

// Request timing on the wire at each rate: the characters of a request back to back, and a
// frame gap of silence between a reply and the next request even when the caller does not
// pause.
class ModbusTiming : public FieldbusTest, public ::testing::WithParamInterface<uint32_t> {
  protected:
    // GetParam() is static, so it can be used while the bases are still being built. Port and
    // slave take the same rate, or no request would be answered.
    ModbusTiming()
        : FieldbusTest(Frame{GetParam(), 8, Parity::kNone, 1}),
          slave(board.scheduler(), "slave1", 1, Frame{GetParam(), 8, Parity::kNone, 1}) {}
    void SetUp() override {
        FieldbusTest::SetUp();
        // With no turnaround the slave adds no waiting of its own, so the silence before the next
        // request has to come from the master.
        slave.set_turnaround(0);
        slave.connect(bus);
    }
    ModbusSlave slave;
};

TEST_P(ModbusTiming, RequestsBackToBackAfterAFrameGap) {
    const Cycles c = port_frame.char_time();
    const Cycles t15 = 3 * c / 2;
    // Above 19200 baud the gap is a fixed 1750 us; up to and including 19200 it is 3.5 characters.
    // At 9600 a 10-bit character lasts 1041.7 us, which makes 3645.8 us.
    const Cycles t35 = GetParam() > 19200 ? from_us(1750) : 7 * c / 2;
    uint32_t char_us = 0;
    uint32_t gap_us = 0;
    fw([&] {
        protocol = PROTOCOL_SELECT_MODBUS;
        mmodbus_set16bitOrder(MModBus_16bitOrder_AB);
        char_us = mmodbus_char_time_us();
        gap_us = mmodbus_frame_gap_us();
        uint16_t v[2];
        // Reads and writes alternate without a pause, so both kinds of request are seen following
        // the other's reply. Four rounds make eight requests.
        for (int i = 0; i < 4; ++i) {
            (void)mmodbus_readHoldingRegisters16i(1, 0, 2, v);
            (void)mmodbus_writeHoldingRegister16i(1, 5, static_cast<uint16_t>(i));
        }
    });
    EXPECT_NEAR(char_us, to_ms(c) * 1000.0, 1.0);
    EXPECT_NEAR(gap_us, to_ms(t35) * 1000.0, 2.0);  // rounded up twice
    ASSERT_EQ(slave.replies_sent(), 8u);
    size_t requests = 0;
    const BusChar* prev = nullptr;
    for (const BusChar& b : bus.trace()) {
        // Only characters sent by the master are measured. The one before decides the limit: its
        // own means inside a request, the slave's means a new request has begun.
        if (prev != nullptr && b.talker == "gateway") {
            const Cycles gap = b.c.start - prev->c.end;
            if (prev->talker == "gateway") {
                EXPECT_LT(gap, t15) << "inside a request at " << to_ms(b.c.start) << " ms";
            } else {
                ++requests;
                EXPECT_GE(gap, t35) << "after a reply at " << to_ms(b.c.start) << " ms";
            }
        }
        prev = &b;
    }
    // The first of the eight requests has no reply before it, so seven gaps are counted. This also
    // guards against a trace in which nothing was measured.
    EXPECT_EQ(requests, 7u);
    EXPECT_EQ(bus.clashes(), 0u);
}

// The rates lie on both sides of the switch to the fixed gap, with 19200 as the last one that uses
// the computed gap.
INSTANTIATE_TEST_SUITE_P(Rates, ModbusTiming, ::testing::Values(2400u, 9600u, 19200u, 115200u));

// Replies no slave model sends, from the scripted talker (the slave is addressed elsewhere).
class ModbusScripted : public ModbusBoard {
  protected:
    void SetUp() override {
        ModbusBoard::SetUp();
        // Requests still go to address 1, so the model stays silent and its answer cannot collide
        // with the scripted one.
        slave.set_address(99);
    }
};

TEST_F(ModbusScripted, TruncatedEchoIsNoSuccess) {
    // 01 06 00 21 00 01 has the CRC 18 00: seven echoed bytes and the cleared eighth would match.
    const Bytes request = with_crc({0x01, 0x06, 0x00, 0x21, 0x00, 0x01});
    // The case depends on the last CRC byte being zero. With any other value the cleared buffer
    // would differ from the request and the length check would go untested.
    ASSERT_EQ(request[7], 0x00);
    fw([] { mmodbus_set16bitOrder(MModBus_16bitOrder_AB); });
    // The 8 is the length of the request, and the echo that follows lacks only its last byte.
    script.arm(8, {{from_ms(2), Bytes(request.begin(), request.begin() + 7)}});
    EXPECT_FALSE(modbus([] { return mmodbus_writeHoldingRegister16i(1, 0x21, 1); }));
    EXPECT_EQ(mmodbus.rxIndex, 7);
    // The whole echo succeeds.
    script.arm(8, {{from_ms(2), request}});
    EXPECT_TRUE(modbus([] { return mmodbus_writeHoldingRegister16i(1, 0x21, 1); }));
}

TEST_F(ModbusScripted, OddReplies) {
    struct Case {
        const char* what;
        std::vector<ScriptedTalker::Segment> reply;
        uint16_t length;
        bool ok;
        Bytes data;  // what the 6-byte caller buffer holds afterwards (0xEE: untouched)
    };
    const Bytes one = with_crc({0x01, 0x03, 0x02, 0x12, 0x34});
    const Bytes four = with_crc({0x01, 0x03, 0x08, 1, 2, 3, 4, 5, 6, 7, 8});
    const Cycles c = Frame{9600, 8, Parity::kNone, 1}.char_time();
    const Case cases[] = {
        {"as asked", {{from_ms(2), one}}, 1, true, {0x34, 0x12, 0xEE, 0xEE, 0xEE, 0xEE}},
        // A reply of another length answers another request: never zero-filled or cut to fit.
        {"fewer registers than asked", {{from_ms(2), one}}, 2, false, Bytes(6, 0xEE)},
        {"more registers than asked", {{from_ms(2), four}}, 1, false, Bytes(6, 0xEE)},
        // The reply ends where its byte count says, whatever follows it.
        {"a byte after the CRC",
         {{from_ms(2), cat(one, {0x00})}},
         1,
         true,
         {0x34, 0x12, 0xEE, 0xEE, 0xEE, 0xEE}},
        {"byte count past what came",
         {{from_ms(2), with_crc({0x01, 0x03, 0xFF, 0x12, 0x34})}},
         1,
         false,
         Bytes(6, 0xEE)},
        // A pause inside the reply does not end it; a reply that never ends fails.
        {"paused past t3.5",
         {{from_ms(2), Bytes(one.begin(), one.begin() + 3)},
          {5 * c, Bytes(one.begin() + 3, one.end())}},
         1,
         true,
         {0x34, 0x12, 0xEE, 0xEE, 0xEE, 0xEE}},
        {"cut short", {{from_ms(2), Bytes(one.begin(), one.end() - 1)}}, 1, false, Bytes(6, 0xEE)},
        {"exception reply", {{from_ms(2), with_crc({0x01, 0x83, 0x02})}}, 1, false, Bytes(6, 0xEE)},
        {"another function",
         {{from_ms(2), with_crc({0x01, 0x04, 0x02, 0x12, 0x34})}},
         1,
         false,
         Bytes(6, 0xEE)},
    };
    for (const Case& k : cases) {
        uint8_t data[6];
        std::memset(data, 0xEE, sizeof data);
        script.arm(8, k.reply);
        EXPECT_EQ(modbus([&] { return mmodbus_readHoldingRegisters8i(1, 0, k.length, data); }),
                  k.ok)
            << k.what;
        EXPECT_EQ(Bytes(data, data + 6), k.data) << k.what;
        board.run_for(from_ms(50));  // whatever is left of the reply passes
    }
}

TEST_F(ModbusScripted, LongReplyKeepsItsFirst63Bytes) {
    Bytes reply(70);
    for (size_t i = 0; i < reply.size(); ++i) {
        // Each byte is its index plus one, so rxBuf[62] must hold 63. A buffer that wrapped round
        // would hold something else at some position.
        reply[i] = static_cast<uint8_t>(i + 1);
    }
    script.arm(8, {{from_ms(2), reply}});
    EXPECT_FALSE(modbus([] { return mmodbus_readHoldingRegisters8i(1, 0, 1, nullptr); }));
    EXPECT_EQ(mmodbus.rxIndex, 63);
    EXPECT_EQ(mmodbus.rxBuf[62], 63);
    EXPECT_EQ(mmodbus.rxBuf[63], 0);
}

TEST_F(ModbusScripted, CoilReplyMustCarryTheStatusBytesAsked) {
    struct Case {
        Bytes reply;
        uint16_t coils;
        bool ok;
        Bytes data;
    };
    // Status bytes are the coil count divided by 8, rounded up: 8 coils need one and 9 need two. A
    // reply with one byte too many or too few fails and leaves the buffer alone.
    const Case cases[] = {
        {with_crc({0x01, 0x01, 0x01, 0xAA}), 8, true, {0xAA, 0xEE, 0xEE}},
        {with_crc({0x01, 0x01, 0x02, 0xAA, 0x01}), 9, true, {0xAA, 0x01, 0xEE}},
        {with_crc({0x01, 0x01, 0x03, 0xAA, 0xBB, 0xCC}), 8, false, {0xEE, 0xEE, 0xEE}},
        {with_crc({0x01, 0x01, 0x01, 0xAA}), 9, false, {0xEE, 0xEE, 0xEE}},
        // The exception form of the request.
        {with_crc({0x01, 0x81, 0x02}), 8, false, {0xEE, 0xEE, 0xEE}},
    };
    for (const Case& c : cases) {
        script.arm(8, {{from_ms(2), c.reply}});
        uint8_t data[3] = {0xEE, 0xEE, 0xEE};
        EXPECT_EQ(modbus([&] { return mmodbus_readCoils(1, 0, c.coils, data); }), c.ok)
            << c.coils << " coils, " << c.reply.size() << "-byte reply";
        EXPECT_EQ(Bytes(data, data + 3), c.data);
        board.run_for(from_ms(20));
    }
}

TEST_F(ModbusScripted, ByteBeforeAnyExchangeIsDropped) {
    // A stray byte with no receiver selected: the interrupt reads it and the loop runs on.
    script.arm(0, {});
    SerialTx stray(board.scheduler(), "stray");
    stray.set_frame(port_frame);
    stray.connect(bus.join("stray", nullptr, [&] { return stray.busy(); }));
    stray.send(Bytes{0x42});
    int32_t ticks = 0;
    fw([&] {
        // With no protocol selected no receiver takes the byte, yet it must still be read, as an
        // unread one keeps the interrupt raised and starves the main loop.
        protocol = PROTOCOL_SELECT_NONE;
        int32_t start = gettick();
        delay_1ms(20);
        ticks = gettick() - start;
    });
    // A 20 ms delay can begin partway through a tick, so a difference of 19 is accepted.
    EXPECT_GE(ticks, 19);
    EXPECT_FALSE(board.usart(1)->irq_level());
}

}  // namespace
}  // namespace fieldbus_test

namespace fieldbus_test {
namespace {

// A byte taken just before a send resets the receive state leaves an idle line with nothing
// stored; each receiver must still clear it, or its interrupt stays raised and the main loop
// never runs again.
class IdleWithNothingStored : public ModbusScripted,
                              public ::testing::WithParamInterface<uint8_t> {};

TEST_P(IdleWithNothingStored, DoesNotLockTheLoopOut) {
    const uint8_t selector = GetParam();
    SerialTx stray(board.scheduler(), "stray");
    stray.set_frame(port_frame);
    stray.connect(bus.join("stray", nullptr, [&] { return stray.busy(); }));
    fw([&] {
        gd_485_DE_rx();
        protocol = selector;
    });
    stray.send(Bytes{0x42});
    // Run to just after the byte is taken, before the line has been idle for a character.
    board.run_until([] { return mmodbus.rxIndex > 0 || dlt645_port.index > 0; }, from_ms(50));
    // The run also ends at its 50 ms limit, so the condition is checked again before going on.
    ASSERT_TRUE(mmodbus.rxIndex > 0 || dlt645_port.index > 0);
    // Stays negative if the block never finishes, so the tick check fails as well.
    int32_t ticks = -1;
    // The call has a time limit, so a loop that is locked out shows up as a false return instead
    // of hanging the test.
    const bool returned = board.call(
        [&] {
            // What the next send does first.
            mmodbus.rxIndex = 0;
            dlt645_port.index = 0;
            int32_t start = gettick();
            delay_1ms(20);
            ticks = gettick() - start;
        },
        from_ms(500));
    EXPECT_TRUE(returned);
    EXPECT_GE(ticks, 19);
    EXPECT_FALSE(board.usart(1)->irq_level());
}

INSTANTIATE_TEST_SUITE_P(Receivers, IdleWithNothingStored,
                         ::testing::Values(PROTOCOL_SELECT_MODBUS, PROTOCOL_SELECT_DLT645));

}  // namespace
}  // namespace fieldbus_test

namespace fieldbus_test {
namespace {

// A receive interrupt that comes late (a higher-priority handler ran) finds the reply's last
// byte and the idle line pending together. The data read that takes the byte also clears the
// idle flag on the chip, so a receiver that looks for the idle line only after that read never
// sees the reply end.
class LateInterrupt : public ModbusScripted, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(LateInterrupt, StillEndsTheReply) {
    const uint8_t selector = GetParam();
    SerialTx stray(board.scheduler(), "stray");
    stray.set_frame(port_frame);
    stray.connect(bus.join("stray", nullptr, [&] { return stray.busy(); }));
    fw([&] {
        gd_485_DE_rx();
        protocol = selector;
        // Both receivers are cleared whichever is selected, so the values checked at the end can
        // only come from this byte.
        mmodbus.rxIndex = 0;
        mmodbus.done = 0;
        dlt645_port.index = 0;
        dlt645_port.done = 0;
        // Masking the interrupt in the controller leaves the port receiving: its flags build up
        // while no handler runs.
        nvic_irq_disable(USART1_IRQn);
    });
    stray.send(Bytes{0x42});
    // The byte and a line idle for well over a character time, with the interrupt held off.
    board.run_for(from_ms(10));
    // Proves that the request is pending before the interrupt is let through; otherwise the test
    // could pass without the late case arising.
    ASSERT_TRUE(board.usart(1)->irq_level());
    // The line is already raised, so the handler runs as soon as it is enabled and meets the byte
    // and the idle flag together.
    fw([] { nvic_irq_enable(USART1_IRQn, 1, 0); });
    board.run_for(from_ms(2));
    if (selector == PROTOCOL_SELECT_MODBUS) {
        EXPECT_EQ(mmodbus.rxIndex, 1);
        EXPECT_EQ(mmodbus.rxBuf[0], 0x42);
        // The index alone would be right even if the end were missed; done shows that the idle
        // line was noticed in spite of the data read.
        EXPECT_EQ(mmodbus.done, 1);
    } else {
        EXPECT_EQ(dlt645_port.index, 1);
        EXPECT_EQ(dlt645_port.rxBuf[0], 0x42);
        EXPECT_EQ(dlt645_port.done, 1);
    }
    EXPECT_FALSE(board.usart(1)->irq_level());
}

INSTANTIATE_TEST_SUITE_P(Receivers, LateInterrupt,
                         ::testing::Values(PROTOCOL_SELECT_MODBUS, PROTOCOL_SELECT_DLT645));

}  // namespace
}  // namespace fieldbus_test
