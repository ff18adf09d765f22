// USART model at register level: character timing, TBE/TC, RBNE, overrun, idle line, line
// settings, interrupt line. Times are exact virtual cycles.
#include <gtest/gtest.h>

#include "serial_fixture.h"

namespace serial_test {
namespace {

constexpr uint32_t kTcBits = Usart::kTc;

TEST(UsartFrame, FromRegisters) {
    struct Case {
        uint32_t baud;
        uint32_t ctl0;
        uint32_t ctl1;
        const char* expect;
    };
    // 108 MHz / 938 = 115138.6: the divider gives a rate near, not at, the nominal one.
    const Case cases[] = {
        {115200, 0, 0, "115139 8N1"},
        {9600, Usart::kWl | Usart::kPcen, 0, "9600 8E1"},
        {9600, Usart::kWl | Usart::kPcen | Usart::kPm, 0, "9600 8O1"},
        {2400, Usart::kPcen, 0, "2400 7E1"},
        {2400, Usart::kPcen | Usart::kPm, 2u << 12, "2400 7O2"},
        {19200, Usart::kWl, 2u << 12, "19200 9N2"},
        {19200, 0, 3u << 12, "19200 8N2"},  // 1.5 stop bits taken as 2
    };
    for (const Case& c : cases) {
        Bench b;
        b.open(c.baud, c.ctl0, c.ctl1);
        EXPECT_EQ(b.usart.frame().to_string(), c.expect) << c.expect;
    }
    // The settings follow every register and the bus clock, however often they were asked.
    Bench b;
    b.open(115200);
    EXPECT_EQ(b.usart.frame().to_string(), "115139 8N1");
    b.pclk = 54'000'000;  // the bus's prescaler changed under the same divider
    EXPECT_EQ(b.usart.frame().to_string(), "57569 8N1");
    b.usart.write32(Usart::kBaud, 5625);
    EXPECT_EQ(b.usart.frame().to_string(), "9600 8N1");
    b.usart.write32(Usart::kCtl1, 2u << 12);
    EXPECT_EQ(b.usart.frame().to_string(), "9600 8N2");
    b.usart.write32(Usart::kCtl0, Usart::kWl | Usart::kPcen | Usart::kUen);
    EXPECT_EQ(b.usart.frame().to_string(), "9600 8E2");
}

// Matching word settings at close rates take a shortcut past the bit sampling; it must give
// what sampling gives, for every payload, parity and word length, with the parity bit in the
// word, and rates too far apart must still garble as sampling says.
TEST(SerialDecode, ShortcutAgreesWithSampling) {
    struct Pair {
        Frame tx;
        uint32_t rx_baud;
    };
    const Pair pairs[] = {
        {{115200, 8, Parity::kNone, 1}, 115200}, {{115139, 8, Parity::kNone, 1}, 115200},
        {{9600, 8, Parity::kEven, 1}, 9615},     {{2400, 8, Parity::kOdd, 2}, 2400},
        {{19200, 7, Parity::kEven, 1}, 19200},   {{1200, 9, Parity::kNone, 2}, 1180},
        {{57600, 7, Parity::kOdd, 2}, 57600},    {{9600, 8, Parity::kNone, 1}, 10200},
        {{9600, 8, Parity::kEven, 1}, 8900},     {{115200, 8, Parity::kNone, 1}, 9600},
    };
    for (const Pair& p : pairs) {
        Frame rx = p.tx;
        rx.baud = p.rx_baud;
        for (uint32_t payload = 0; payload < (1u << p.tx.data_bits); ++payload) {
            WireChar c{p.tx, static_cast<uint16_t>(payload), 0, p.tx.char_time()};
            const Received fast = decode(c, rx);
            const Received slow = decode_sampled(c, rx);
            const std::string what = p.tx.to_string() + " -> " + std::to_string(p.rx_baud) +
                                     " payload " + std::to_string(payload);
            ASSERT_EQ(fast.value, slow.value) << what;
            ASSERT_EQ(fast.word, slow.word) << what;
            ASSERT_EQ(fast.framing_error, slow.framing_error) << what;
            ASSERT_EQ(fast.parity_error, slow.parity_error) << what;
            ASSERT_EQ(fast.clean, slow.clean) << what;
        }
    }
    // A rate 3 % off still reads clean, one far off never does.
    WireChar near{{9600, 8, Parity::kNone, 1}, 0x5A, 0, 0};
    EXPECT_TRUE(decode(near, Frame{9900, 8, Parity::kNone, 1}).clean);
    EXPECT_FALSE(decode(near, Frame{115200, 8, Parity::kNone, 1}).clean);
}

TEST(UsartTx, CharacterTimingTbeAndTc) {
    Bench b;
    b.open(115200, 0, 0, Usart::kTcie);
    const Cycles ct = b.usart.frame().char_time();
    ASSERT_EQ(ct, (10 * kCoreHz + 115139 / 2) / 115139);

    // Reading STAT0 then writing DATA clears TC; the byte goes straight to the shift register.
    EXPECT_TRUE(b.stat() & kTcBits);
    const Cycles t0 = b.sched.now();
    b.usart.write32(Usart::kData, 'A');
    EXPECT_TRUE(b.flag(Usart::kTbe));
    EXPECT_FALSE(b.flag(Usart::kTc));
    EXPECT_FALSE(b.irqs.high(kUsartIrq));

    b.run_to(t0 + ct - 1);
    EXPECT_TRUE(b.far.chars.empty());
    EXPECT_FALSE(b.flag(Usart::kTc));
    b.run_to(t0 + ct);
    ASSERT_EQ(b.far.chars.size(), 1u);
    EXPECT_EQ(b.far.chars[0].payload, 'A');
    EXPECT_EQ(b.far.chars[0].start, t0);
    EXPECT_EQ(b.far.chars[0].end, t0 + ct);
    EXPECT_TRUE(b.flag(Usart::kTc));
    EXPECT_TRUE(b.irqs.high(kUsartIrq));  // TCIE

    // Without the STAT0 read a DATA write leaves TC standing, as on the chip.
    b.usart.write32(Usart::kData, 'B');
    EXPECT_TRUE(b.flag(Usart::kTc));
    b.run_for(ct);

    // Writing 0 to TC clears it too.
    b.usart.write32(Usart::kStat0, ~Usart::kTc);
    EXPECT_FALSE(b.flag(Usart::kTc));
    EXPECT_FALSE(b.irqs.high(kUsartIrq));
}

TEST(UsartTx, WriteWhileTbeClearOverwritesTheWaitingByte) {
    Bench b;
    b.open(115200);
    const Cycles ct = b.usart.frame().char_time();
    const Cycles t0 = b.sched.now();
    b.stat();                            // as a sender polling TBE: clears TC with the write
    b.usart.write32(Usart::kData, 'A');  // into the shift register
    b.usart.write32(Usart::kData, 'B');  // waits
    EXPECT_FALSE(b.flag(Usart::kTbe));
    b.usart.write32(Usart::kData, 'C');  // replaces B, as on the chip
    b.run_to(t0 + ct);
    EXPECT_TRUE(b.flag(Usart::kTbe));  // C moved into the shift register
    EXPECT_FALSE(b.flag(Usart::kTc));
    b.run_to(t0 + 2 * ct);
    ASSERT_EQ(b.far.chars.size(), 2u);
    EXPECT_EQ(b.far.chars[0].payload, 'A');
    EXPECT_EQ(b.far.chars[1].payload, 'C');
    EXPECT_EQ(b.far.chars[1].start, t0 + ct);  // back to back
    EXPECT_TRUE(b.flag(Usart::kTc));
}

TEST(UsartTx, EnablingTheTransmitterSendsAnIdleFrameFirst) {
    Bench b;
    b.usart.write32(Usart::kBaud, 938);
    const Cycles t0 = b.sched.now();
    b.usart.write32(Usart::kCtl0, Usart::kUen | Usart::kTen);
    b.usart.write32(Usart::kData, 0x55);
    EXPECT_FALSE(b.flag(Usart::kTbe));
    const Cycles ct = b.usart.frame().char_time();
    b.run_to(t0 + 2 * ct);
    ASSERT_EQ(b.far.chars.size(), 1u);
    EXPECT_EQ(b.far.chars[0].start, t0 + ct);
}

TEST(UsartTx, NothingLeavesWhileTheTransmitterIsOff) {
    Bench b;
    b.usart.write32(Usart::kBaud, 938);
    b.usart.write32(Usart::kCtl0, Usart::kUen | Usart::kRen);
    b.usart.write32(Usart::kData, 'Z');
    b.run_for(from_ms(5));
    EXPECT_TRUE(b.far.chars.empty());
    EXPECT_FALSE(b.flag(Usart::kTbe));
}

TEST(UsartRx, RbneRisesAtTheEndOfTheCharacter) {
    Bench b;
    b.open(115200, 0, 0, Usart::kRbneie);
    b.line.set_frame(b.usart.frame());
    const Cycles t0 = b.sched.now();
    b.line.send(std::vector<uint8_t>{0x5A});
    const Cycles end = t0 + b.line.frame().char_time();
    b.run_to(end - 1);
    EXPECT_FALSE(b.flag(Usart::kRbne));
    EXPECT_FALSE(b.irqs.high(kUsartIrq));
    b.run_to(end);
    EXPECT_TRUE(b.flag(Usart::kRbne));
    EXPECT_TRUE(b.irqs.high(kUsartIrq));
    EXPECT_EQ(b.usart.read32(Usart::kData), 0x5Au);
    EXPECT_FALSE(b.flag(Usart::kRbne));
    EXPECT_FALSE(b.irqs.high(kUsartIrq));
}

TEST(UsartRx, OverrunKeepsTheUnreadByteUntilTheClearingSequence) {
    Bench b;
    b.open(115200, 0, 0, Usart::kRbneie);
    b.line.set_frame(b.usart.frame());
    b.line.send("12");
    b.run_for(3 * b.line.frame().char_time());
    EXPECT_TRUE(b.flag(Usart::kRbne));
    EXPECT_TRUE(b.flag(Usart::kOrerr));
    EXPECT_EQ(b.usart.overruns(), 1u);

    // A DATA read without a STAT0 read first leaves ORERR, and its interrupt, standing.
    EXPECT_EQ(b.usart.read32(Usart::kData), uint32_t{'1'});
    EXPECT_TRUE(b.flag(Usart::kOrerr));
    EXPECT_TRUE(b.irqs.high(kUsartIrq));
    EXPECT_TRUE(b.stat() & Usart::kOrerr);
    b.usart.read32(Usart::kData);
    EXPECT_FALSE(b.flag(Usart::kOrerr));
    EXPECT_FALSE(b.irqs.high(kUsartIrq));
}

TEST(UsartRx, IdleLineAfterOneCharacterTimeOncePerActivity) {
    Bench b;
    b.open(115200, 0, 0, Usart::kIdleie);
    b.line.set_frame(b.usart.frame());
    const Cycles ct = b.usart.frame().char_time();
    const Cycles t0 = b.sched.now();
    b.line.send("OK");
    const Cycles last_end = t0 + 2 * ct;

    // The gap between back-to-back characters is no idle line.
    b.run_to(last_end + ct - 1);
    EXPECT_FALSE(b.flag(Usart::kIdlef));
    b.run_to(last_end + ct);
    EXPECT_TRUE(b.flag(Usart::kIdlef));
    EXPECT_TRUE(b.irqs.high(kUsartIrq));

    // DATA alone does not clear it; STAT0 then DATA does.
    b.usart.read32(Usart::kData);
    EXPECT_TRUE(b.flag(Usart::kIdlef));
    b.stat();
    b.usart.read32(Usart::kData);
    EXPECT_FALSE(b.flag(Usart::kIdlef));
    EXPECT_FALSE(b.irqs.high(kUsartIrq));

    // A quiet line does not raise it again...
    b.run_for(from_ms(10));
    EXPECT_FALSE(b.flag(Usart::kIdlef));
    // ...the next burst does.
    b.line.send("X");
    b.run_for(2 * ct);
    EXPECT_TRUE(b.flag(Usart::kIdlef));
}

TEST(UsartRx, SlowSenderKeepsItsBurstTogether) {
    Bench b;
    b.pclk = 115200 * 100;
    b.open(115200);
    Frame slow = b.usart.frame();
    slow.baud = 115200 * 97 / 100;  // 3 % slow: still read correctly
    b.line.set_frame(slow);
    b.line.send(std::string(20, 'U'));
    b.run_for(19 * slow.char_time() + b.usart.frame().char_time());
    EXPECT_FALSE(b.flag(Usart::kIdlef));
    b.run_for(slow.char_time());
    EXPECT_TRUE(b.flag(Usart::kIdlef));
    EXPECT_EQ(b.usart.framing_errors(), 0u);
}

TEST(UsartRx, SenderCutOffMidCharacterStillEndsInAnIdleLine) {
    Bench b;
    b.open(115200);
    b.line.set_frame(b.usart.frame());
    const Cycles ct = b.usart.frame().char_time();
    const Cycles t0 = b.sched.now();
    b.line.send("AB");
    b.run_to(t0 + ct + ct / 2);  // B is on the line
    b.line.clear();              // and never ends
    b.run_to(t0 + 3 * ct - 1);
    EXPECT_FALSE(b.flag(Usart::kIdlef));
    b.run_to(t0 + 3 * ct);
    EXPECT_TRUE(b.flag(Usart::kIdlef));
}

TEST(UsartRx, IdleFlagArrivingAfterTheStatusReadSurvivesTheDataRead) {
    Bench b;
    b.open(115200);
    b.line.set_frame(b.usart.frame());
    const Cycles ct = b.usart.frame().char_time();
    b.line.send("A");
    b.run_for(ct);
    b.stat();  // IDLEF not yet set
    b.run_for(ct);
    ASSERT_TRUE(b.flag(Usart::kIdlef));
    b.usart.read32(Usart::kData);
    EXPECT_TRUE(b.flag(Usart::kIdlef));
}

TEST(UsartRx, NothingIsReceivedWhileTheReceiverIsOff) {
    Bench b;
    b.usart.write32(Usart::kBaud, 938);
    b.usart.write32(Usart::kCtl0, Usart::kUen | Usart::kTen | Usart::kIdleie);
    b.line.set_frame(b.usart.frame());
    b.line.send("AB");
    b.run_for(from_ms(1));
    EXPECT_FALSE(b.flag(Usart::kRbne));
    EXPECT_FALSE(b.flag(Usart::kIdlef));
}

// A sender and a receiver that do not agree: what the chip's sampling makes of it.
TEST(UsartRx, MismatchedLineSettings) {
    struct Side {
        uint32_t baud;
        uint8_t bits;
        Parity parity;
    };
    struct Case {
        const char* what;
        Side tx;
        Side rx;
        uint8_t sent;
        uint32_t data;  // DATA as read (the parity bit on top when rx has one)
        bool ferr;
        bool perr;
    };
    const Case cases[] = {
        {"same settings",
         {9600, 8, Parity::kNone},
         {9600, 8, Parity::kNone},
         0x41,
         0x41,
         false,
         false},
        {"8N1 into 8E1: stop bit read as parity",
         {9600, 8, Parity::kNone},
         {9600, 8, Parity::kEven},
         0x41,
         0x141,
         false,
         true},
        {"8E1 into 8N1: parity 0 read as stop bit",
         {9600, 8, Parity::kEven},
         {9600, 8, Parity::kNone},
         0x41,
         0x41,
         true,
         false},
        {"8O1 into 8E1",
         {9600, 8, Parity::kOdd},
         {9600, 8, Parity::kEven},
         0x41,
         0x141,
         false,
         true},
        {"7E1 into 8N1: parity bit read as bit 7",
         {9600, 7, Parity::kEven},
         {9600, 8, Parity::kNone},
         0x43,
         0xC3,
         false,
         false},
        {"8N1 into 7E1: bit 7 read as parity",
         {9600, 8, Parity::kNone},
         {9600, 7, Parity::kEven},
         0xC1,
         0xC1,
         false,
         true},
        {"9600 into 19200",
         {9600, 8, Parity::kNone},
         {19200, 8, Parity::kNone},
         0x41,
         0x06,
         true,
         false},
        // The stop bit is sampled past the sender's character, where a stream's next start
        // bit lies: a framing error.
        {"19200 into 9600",
         {19200, 8, Parity::kNone},
         {9600, 8, Parity::kNone},
         0x00,
         0xF8,
         true,
         false},
        {"2.8 % slow receiver still reads",
         {115200, 8, Parity::kNone},
         {112000, 8, Parity::kNone},
         0x00,
         0x00,
         false,
         false},
        {"9 % slow receiver samples its stop bit past the character",
         {115200, 8, Parity::kNone},
         {105000, 8, Parity::kNone},
         0x00,
         0x80,
         true,
         false},
    };
    for (const Case& c : cases) {
        Bench b;
        b.pclk = c.rx.baud * 100;  // an exact divider of 100
        uint32_t ctl0 = 0;
        if (c.rx.parity != Parity::kNone) {
            ctl0 |= Usart::kPcen | (c.rx.parity == Parity::kOdd ? Usart::kPm : 0);
        }
        if (c.rx.bits + (c.rx.parity != Parity::kNone ? 1 : 0) == 9) {
            ctl0 |= Usart::kWl;
        }
        b.open(c.rx.baud, ctl0);
        ASSERT_EQ(b.usart.frame().baud, c.rx.baud) << c.what;
        ASSERT_EQ(b.usart.frame().data_bits, c.rx.bits) << c.what;
        Frame f;
        f.baud = c.tx.baud;
        f.data_bits = c.tx.bits;
        f.parity = c.tx.parity;
        b.line.set_frame(f);
        b.line.send(std::vector<uint8_t>{c.sent});
        b.run_for(f.char_time());
        ASSERT_TRUE(b.flag(Usart::kRbne)) << c.what;
        const uint32_t s = b.stat();
        EXPECT_EQ(b.usart.read32(Usart::kData), c.data) << c.what;
        EXPECT_EQ((s & Usart::kFerr) != 0, c.ferr) << c.what;
        EXPECT_EQ((s & Usart::kPerr) != 0, c.perr) << c.what;
        EXPECT_FALSE(b.flag(Usart::kFerr | Usart::kPerr)) << c.what << ": cleared by the sequence";
    }
}

TEST(UsartIrq, LineFollowsFlagsAndEnables) {
    Bench b;
    b.open(115200);
    EXPECT_FALSE(b.irqs.high(kUsartIrq));  // TBE and TC set, not enabled
    b.usart.write32(Usart::kCtl0, b.usart.read32(Usart::kCtl0) | Usart::kTbeie);
    EXPECT_TRUE(b.irqs.high(kUsartIrq));
    b.usart.write32(Usart::kData, 'a');  // shift register takes it: TBE stays set
    EXPECT_TRUE(b.irqs.high(kUsartIrq));
    b.usart.write32(Usart::kData, 'b');  // waits: TBE clear
    EXPECT_FALSE(b.irqs.high(kUsartIrq));
    b.run_for(b.usart.frame().char_time());
    EXPECT_TRUE(b.irqs.high(kUsartIrq));
    b.usart.write32(Usart::kCtl0, b.usart.read32(Usart::kCtl0) & ~Usart::kTbeie);
    EXPECT_FALSE(b.irqs.high(kUsartIrq));
}

TEST(UsartReset, BackToResetValues) {
    Bench b;
    b.open(115200, 0, 0, Usart::kRbneie);
    b.line.set_frame(b.usart.frame());
    b.line.send("A");
    b.run_for(b.usart.frame().char_time());
    ASSERT_TRUE(b.irqs.high(kUsartIrq));
    b.usart.write32(Usart::kData, 'q');
    b.usart.reset();
    EXPECT_FALSE(b.irqs.high(kUsartIrq));
    EXPECT_EQ(b.usart.read32(Usart::kStat0), Usart::kTbe | Usart::kTc);
    EXPECT_EQ(b.usart.read32(Usart::kCtl0), 0u);
    EXPECT_EQ(b.usart.read32(Usart::kBaud), 0u);
    b.run_for(from_ms(1));
    EXPECT_TRUE(b.far.chars.empty());  // the character in flight died with the reset
}

}  // namespace
}  // namespace serial_test
