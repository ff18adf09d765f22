// Every legal reply read: the masters' real code on the virtual board against a Modbus slave and
// DL/T 645 meters that pace their replies as real devices and adapters may (pauses within and
// past t1.5 and t3.5, USB packets, turnaround up to just inside the time-out, a baud clock off
// by up to 2 %, an echo of the request, a late reply to the previous request), and what a broken
// frame does: a failed read with a log line, the next exchange undisturbed.
#include <algorithm>
#include <cstring>
#include <string>

#include "devices/dlt645_meter.h"
#include "devices/modbus_slave.h"
#include "dlt645.h"
#include "fieldbus_fixture.h"

namespace fieldbus_test {
namespace {

const Frame k9600_8E1{9600, 8, Parity::kEven, 1};
const Bytes kMeter07 = {0x21, 0x02, 0x20, 0x00, 0x30, 0x11};
const Bytes kMeter97 = {0x00, 0x00, 0x19, 0x97, 0x05, 0x12};

class WorstCase : public FieldbusTest {
  protected:
    WorstCase()
        : FieldbusTest(k9600_8E1),
          slave(board.scheduler(), "slave", 1, k9600_8E1),
          meter07(board.scheduler(), "meter07", Dlt645Meter::Edition::k2007, kMeter07, k9600_8E1),
          meter97(board.scheduler(), "meter97", Dlt645Meter::Edition::k1997, kMeter97, k9600_8E1) {}
    void SetUp() override {
        FieldbusTest::SetUp();
        slave.connect(bus);
        meter07.connect(bus);
        meter97.connect(bus);
        slave.set_register(0, 0x1234);
        slave.set_register(1, 0xABCD);
        slave.set_coil(0, true);
        meter07.set_value(0x00010000, 654321.09);
        meter97.set_value(0xB611, 231);
    }

    // One of each exchange the gateway makes; all of them must succeed with the right values.
    void expect_every_exchange_read(const std::string& what) {
        uint16_t regs[2] = {};
        EXPECT_TRUE(modbus([&] {
            mmodbus_set16bitOrder(MModBus_16bitOrder_AB);
            return mmodbus_readHoldingRegisters16i(1, 0, 2, regs);
        })) << what;
        EXPECT_EQ(regs[0], 0x1234) << what;
        EXPECT_EQ(regs[1], 0xABCD) << what;
        uint8_t coils[1] = {};
        EXPECT_TRUE(modbus([&] { return mmodbus_readCoils(1, 0, 1, coils); })) << what;
        EXPECT_EQ(coils[0], 1) << what;
        EXPECT_TRUE(modbus([&] { return mmodbus_writeHoldingRegister16i(1, 2, 0x0042); })) << what;
        EXPECT_EQ(slave.holding_register(2), 0x0042) << what;
        EXPECT_TRUE(modbus([&] { return mmodbus_writeCoil(1, 3, 1); })) << what;
        EXPECT_TRUE(slave.coil(3)) << what;
        EXPECT_EQ(meter(DLT645_2007, 0x00010000), 4) << what;
        EXPECT_EQ(u32(), 65432109u) << what;
        EXPECT_EQ(meter(DLT645_1997, 0xB611), 2) << what;
        EXPECT_EQ(u32(), 23100u) << what;
    }

    int meter(dlt645_protocal edition, uint32_t code) {
        int r = 0;
        std::memset(result, 0, sizeof result);
        fw([&] {
            protocol = PROTOCOL_SELECT_DLT645;
            uint8_t addr[6];
            std::memcpy(addr, (edition == DLT645_2007 ? kMeter07 : kMeter97).data(), 6);
            dlt645_set_addr(&dlt645, addr);
            r = dlt645_read_data(&dlt645, code, result, edition);
        });
        return r;
    }
    uint32_t u32() const {
        uint32_t v;
        std::memcpy(&v, result, 4);
        return v;
    }
    void pace(const WirePacing& p, Cycles turnaround) {
        for (auto* m : {&meter07, &meter97}) {
            m->set_pacing(p);
            m->set_turnaround(turnaround);
        }
        slave.set_pacing(p);
        slave.set_turnaround(turnaround);
    }

    ModbusSlave slave;
    Dlt645Meter meter07;
    Dlt645Meter meter97;
    uint8_t result[DLT645_RESULT_SIZE] = {};
};

TEST_F(WorstCase, EveryLegalPacingIsRead) {
    const Cycles c = k9600_8E1.char_time();
    struct Case {
        const char* what;
        WirePacing pacing;
        Cycles turnaround;
    };
    const Case cases[] = {
        {"back to back", {}, from_ms(2)},
        {"a third of a character after each byte", {c / 3, 1, 0, false, 0}, from_ms(2)},
        {"one character after each byte (past t1.5)", {c, 1, 0, false, 0}, from_ms(2)},
        {"two characters after each byte", {2 * c, 1, 0, false, 0}, from_ms(2)},
        {"five characters after each byte (past t3.5)", {5 * c, 1, 0, false, 0}, from_ms(2)},
        {"USB packets of 4 bytes, 16 ms apart", {from_ms(16), 4, 0, false, 0}, from_ms(2)},
        {"USB packets of 1 byte, 1 ms apart", {from_ms(1), 1, 0, false, 0}, from_ms(2)},
        {"turnaround just inside the time-out", {}, from_ms(930)},
        {"clock 2 % fast", {0, 1, 20000, false, 0}, from_ms(2)},
        {"clock 2 % slow", {0, 1, -20000, false, 0}, from_ms(2)},
        {"clock 2 % fast, paused", {c, 1, 20000, false, 0}, from_ms(2)},
        {"request echoed first", {0, 1, 0, true, 0}, from_ms(2)},
        {"request echoed, reply in packets", {from_ms(2), 3, 0, true, 0}, from_ms(2)},
    };
    for (const Case& k : cases) {
        pace(k.pacing, k.turnaround);
        expect_every_exchange_read(k.what);
        EXPECT_EQ(bus.clashes(), 0u) << k.what;
        EXPECT_EQ(board.usart(1)->framing_errors(), 0u) << k.what;
        EXPECT_EQ(board.usart(1)->noise_errors(), 0u) << k.what;
    }
}

// The same oracle fails where the reply is not legal any more: whole only after the time-out,
// or sent at a rate outside what a receiver can sample.
TEST_F(WorstCase, IllegalPacingFailsWithALogLineAndDisturbsNothing) {
    const Cycles c = k9600_8E1.char_time();
    struct Case {
        const char* what;
        WirePacing pacing;
        Cycles turnaround;
        bool broken;  // bytes came that make no whole frame: logged
    };
    const Case cases[] = {
        {"whole only past the time-out", {from_ms(200), 1, 0, false, 0}, from_ms(2), true},
        {"turnaround past the time-out", {}, from_ms(1100), false},
        // The devices cannot even read the requests at that rate.
        {"clock 6 % fast", {0, 1, 60000, false, 0}, from_ms(2), false},
        {"clock 6 % slow", {c, 1, -60000, false, 0}, from_ms(2), false},
    };
    for (const Case& k : cases) {
        pace(k.pacing, k.turnaround);
        const size_t slave_logged = log_lines("slave 1: bad reply");
        const size_t meter_logged = log_lines("meter: reply cut");
        uint16_t regs[2] = {};
        EXPECT_FALSE(modbus([&] { return mmodbus_readHoldingRegisters16i(1, 0, 2, regs); }))
            << k.what;
        board.run_for(from_s(6));  // a late reply passes before the meter is asked
        EXPECT_EQ(meter(DLT645_2007, 0x00010000), -1) << k.what;
        EXPECT_EQ(log_lines("slave 1: bad reply"), slave_logged + (k.broken ? 1 : 0)) << k.what;
        EXPECT_EQ(log_lines("meter: reply cut"), meter_logged + (k.broken ? 1 : 0)) << k.what;
        // Once the device behaves, the next exchanges are read: nothing was left behind.
        pace({}, from_ms(2));
        board.run_for(from_s(6));
        expect_every_exchange_read(std::string("after ") + k.what);
    }
}

// A reply that comes after the time-out arrives while the master waits for the next one: it is
// no reply to that, and the request after it keeps t3.5 of silence after its last byte.
TEST_F(WorstCase, LateReplyToThePreviousRequestIsNeverTaken) {
    slave.set_late_delay(from_ms(1150));
    slave.set_fault(ModbusSlave::Fault::kLate, 1);
    uint16_t regs[2] = {};
    EXPECT_FALSE(modbus([&] { return mmodbus_readHoldingRegisters16i(1, 0, 2, regs); }));
    slave.set_register(0, 0x0001);
    // The late reply lands in this read's wait: another length than asked, another value.
    uint16_t one = 0;
    EXPECT_FALSE(modbus([&] { return mmodbus_readHoldingRegisters16i(1, 0, 1, &one); }));
    EXPECT_EQ(one, 0);
    board.run_for(from_ms(1200));
    slave.set_register(0, 0x1234);
    expect_every_exchange_read("after a late reply");
}

// The silence before every request counts from the last byte heard on the line, whoever sent
// it: a meter's reply, a slave's, a late one, noise.
TEST_F(WorstCase, EveryRequestKeepsT35AfterAnyTraffic) {
    const Cycles t35 = k9600_8E1.char_time() * 7 / 2;
    for (int i = 0; i < 3; ++i) {
        bus.clear_trace();
        EXPECT_EQ(meter(DLT645_2007, 0x00010000), 4);
        uint16_t regs[2] = {};
        EXPECT_TRUE(modbus([&] { return mmodbus_readHoldingRegisters16i(1, 0, 2, regs); }));
        EXPECT_EQ(meter(DLT645_1997, 0xB611), 2);
        // Every gateway character that starts a frame after another talker's character.
        const auto& t = bus.trace();
        Cycles last_other = 0;
        bool seen_other = false;
        size_t checked = 0;
        for (size_t k = 0; k < t.size(); ++k) {
            if (t[k].talker != "gateway") {
                last_other = t[k].c.end;
                seen_other = true;
            } else if (seen_other && (k == 0 || t[k - 1].talker != "gateway")) {
                EXPECT_GE(t[k].c.start - last_other, t35) << "request " << k;
                ++checked;
            }
        }
        EXPECT_EQ(checked, 2u);
    }
    // Noise nobody takes (no receiver selected) holds the next request back too.
    SerialTx noise(board.scheduler(), "noise");
    noise.set_frame(k9600_8E1);
    noise.connect(bus.join("noise", nullptr, [&] { return noise.busy(); }));
    fw([] { protocol = PROTOCOL_SELECT_NONE; });
    bus.clear_trace();
    noise.send(Bytes{0x55, 0xAA});
    board.run_for(k9600_8E1.char_time() * 2 + from_us(100));
    EXPECT_EQ(meter(DLT645_2007, 0x00010000), 4);
    ASSERT_GE(bus.trace().size(), 3u);
    EXPECT_EQ(bus.trace()[2].talker, "gateway");
    EXPECT_GE(bus.trace()[2].c.start - bus.trace()[1].c.end, t35);
}

}  // namespace
}  // namespace fieldbus_test

namespace fieldbus_test {
namespace {

// The bus passes each start bit on as it begins, so the port's idle line waits for a character
// under way, as on the chip: a sender 2 % slow, back to back, raises IDLE only after its last
// byte.
TEST_F(WorstCase, SlowSenderBackToBackRaisesIdleOnlyAtItsEnd) {
    SerialTx slow(board.scheduler(), "slow");
    slow.set_frame(off_rate(k9600_8E1, -20000));
    slow.connect(bus.join("slow", nullptr, [&] { return slow.busy(); }));
    fw([] {
        gd_485_DE_rx();
        nvic_irq_disable(USART1_IRQn);
    });
    slow.send(Bytes(20, 0x5A));
    const Cycles c = slow.frame().char_time();
    for (int i = 0; i < 20; ++i) {
        board.run_for(c);
        EXPECT_EQ(board.usart(1)->stat() & Usart::kIdlef, 0u) << "after character " << i;
    }
    board.run_for(3 * c);
    EXPECT_NE(board.usart(1)->stat() & Usart::kIdlef, 0u);
    fw([] { nvic_irq_enable(USART1_IRQn, 1, 0); });
}

}  // namespace
}  // namespace fieldbus_test
