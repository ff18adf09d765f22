// The bus and device models on their own, with a scripted master and no firmware: what a
// request must look like to be answered, and what the answers are, at what times.
#include <gtest/gtest.h>

#include <vector>

#include "board/serial_line.h"
#include "board/sim_time.h"
#include "devices/dlt645_meter.h"
#include "devices/modbus_slave.h"
#include "devices/rs485_bus.h"

namespace {

using namespace sim;
using Bytes = std::vector<uint8_t>;

// Appends the CRC low byte first, as RTU puts it on the wire: a CRC of 0xABCD goes out as CD, AB.
// The parameter is taken by value, so the caller's bytes stay as they were.
Bytes with_crc(Bytes b) {
    const uint16_t crc = ModbusSlave::crc16(b.data(), b.size());
    b.push_back(static_cast<uint8_t>(crc));
    b.push_back(static_cast<uint8_t>(crc >> 8));
    return b;
}

// A master on the bus that records what it hears.
struct Master : SerialSink {
    // The bus is given this object's address twice, as the sink and inside the lambda that reports
    // whether the master is sending, so a Master must not be copied or moved while the bus may
    // still call it.
    Master(Scheduler& s, Rs485Bus& bus, Frame f) : tx(s, "master") {
        tx.set_frame(f);
        tx.connect(bus.join("master", this, [this] { return tx.busy(); }));
    }
    void on_char(const WireChar& c) override {
        heard.push_back(static_cast<uint8_t>(c.payload));
        // Only the character that brings the count to one sets the time, so clearing heard is
        // enough to arm first again for the next reply.
        first = heard.size() == 1 ? c.start : first;
    }
    SerialTx tx;
    Bytes heard;
    Cycles first = 0;
};

const Frame k9600{9600, 8, Parity::kNone, 1};

// Members are built in the order declared and destroyed in reverse: the scheduler and the bus come
// first because the slave and the master refer to them.
struct ModbusModel : ::testing::Test {
    Scheduler s;
    Rs485Bus bus{s};
    ModbusSlave slave{s, "slave", 5, k9600, 100, 100};
    Master master{s, bus, k9600};
    void SetUp() override {
        slave.connect(bus);
        slave.set_register(2, 0x0A0B);
        slave.set_turnaround(from_ms(3));
    }
    // Runs one request through 200 ms of virtual time and returns what the master heard; empty
    // means that no answer came in that time. An eight-byte request and a seven-byte reply take
    // about 16 ms at 9600 baud, so the window also covers the paced replies and leaves silence on
    // the line before the next request.
    Bytes exchange(const Bytes& req) {
        master.heard.clear();
        master.tx.send(req);
        s.run_until(s.now() + from_ms(200));
        return master.heard;
    }
};

TEST_F(ModbusModel, AnswersAWholeRequestAfterT35AndTurnaround) {
    const Bytes req = with_crc({5, 3, 0, 2, 0, 1});
    master.tx.send(req);
    // Read before the scheduler runs, while the transmitter still has the whole request ahead of
    // it; the expected reply time is counted from here.
    const Cycles req_end = master.tx.idle_at();
    s.run_until(s.now() + from_ms(200));
    EXPECT_EQ(master.heard, with_crc({5, 3, 2, 0x0A, 0x0B}));
    EXPECT_EQ(master.first, req_end + slave.frame_gap() + from_ms(3));
    ASSERT_EQ(slave.requests().size(), 1u);
    EXPECT_EQ(slave.requests()[0].bytes, req);
    EXPECT_EQ(slave.requests()[0].end, req_end);
}

// The reply's characters as the pacing places them: pauses after every byte or packet, the
// sender's clock, the request heard back first.
TEST_F(ModbusModel, RepliesPacedAsSet) {
    const Bytes req = with_crc({5, 3, 0, 2, 0, 1});
    const Bytes reply = with_crc({5, 3, 2, 0x0A, 0x0B});
    const Cycles c = k9600.char_time();
    struct Case {
        const char* what;
        WirePacing pacing;
        Bytes heard;
        // One entry per reply character after the first, so six for the seven-byte reply. Packets
        // of three split it 3 + 3 + 1, which puts the 16 ms pauses at the third and sixth entries.
        std::vector<Cycles> gaps;  // idle line before each character after the first
        uint32_t baud;
    };
    const std::vector<Cycles> none(reply.size() - 1, 0);
    const Case cases[] = {
        {"back to back", {}, reply, none, 9600},
        {"a character after each byte",
         {c, 1, 0, false, 0},
         reply,
         std::vector<Cycles>(reply.size() - 1, c),
         9600},
        {"packets of three, 16 ms apart",
         {from_ms(16), 3, 0, false, 0},
         reply,
         {0, 0, from_ms(16), 0, 0, from_ms(16)},
         9600},
        {"clock 2 % fast", {0, 1, 20000, false, 0}, reply, none, 9792},
        {"clock 2 % slow", {0, 1, -20000, false, 0}, reply, none, 9408},
    };
    // The master keeps only payload bytes and one start time, so a second listener records whole
    // characters, with their start, end and baud rate. It hears the request as well as the reply.
    struct Rec : SerialSink {
        std::vector<WireChar> chars;
        void on_char(const WireChar& w) override { chars.push_back(w); }
    } rec;
    bus.join("listener", &rec, [] { return false; });
    std::vector<WireChar>& chars = rec.chars;
    for (const Case& k : cases) {
        slave.set_pacing(k.pacing);
        chars.clear();
        EXPECT_EQ(exchange(req), k.heard) << k.what;
        // Eight request characters and seven of reply. This has to stop the test on a mismatch,
        // since the loop below indexes gaps by position.
        ASSERT_EQ(chars.size(), req.size() + reply.size()) << k.what;
        // Starts at the reply's second character, index 9, which is compared with gaps[0]. The
        // silence between request and reply is left out, as it is turnaround and not pacing.
        for (size_t i = req.size() + 1; i < chars.size(); ++i) {
            EXPECT_EQ(chars[i].start - chars[i - 1].end, k.gaps[i - req.size() - 1])
                << k.what << " byte " << i - req.size();
            EXPECT_EQ(chars[i].frame.baud, k.baud) << k.what;
        }
    }
    // An echo: the request comes back first, then the reply.
    slave.set_pacing({0, 1, 0, true, 0});
    // In the cases above the master heard the reply alone, not its own sending, so the request
    // bytes expected here come from the slave.
    Bytes both = req;
    both.insert(both.end(), reply.begin(), reply.end());
    EXPECT_EQ(exchange(req), both);
}

TEST_F(ModbusModel, Requests) {
    struct Case {
        const char* what;
        Bytes request;
        Bytes reply;  // empty: none
    };
    // A refusal returns the function code with 0x80 added and then a reason: 1 for the function, 2
    // for the address range, 3 for the value. Coils 99 and 100 run one past the last of 100, hence
    // 2. The 126 registers also exceed the slave's 100, yet the answer is 3, so the count is
    // checked before the range.
    const Case cases[] = {
        {"FC5 on", with_crc({5, 5, 0, 7, 0xFF, 0}), with_crc({5, 5, 0, 7, 0xFF, 0})},
        {"FC5 value other than FF00/0000", with_crc({5, 5, 0, 7, 0x12, 0x34}),
         with_crc({5, 0x85, 3})},
        {"FC6", with_crc({5, 6, 0, 9, 0x12, 0x34}), with_crc({5, 6, 0, 9, 0x12, 0x34})},
        {"FC1 past the end", with_crc({5, 1, 0, 99, 0, 2}), with_crc({5, 0x81, 2})},
        {"FC3 126 registers", with_crc({5, 3, 0, 0, 0, 126}), with_crc({5, 0x83, 3})},
        {"unknown function", with_crc({5, 4, 0, 0, 0, 1}), with_crc({5, 0x84, 1})},
        {"other address", with_crc({6, 3, 0, 0, 0, 1}), {}},
        {"bad CRC", {5, 3, 0, 2, 0, 1, 0, 0}, {}},
        {"broadcast write: done, no reply", with_crc({0, 6, 0, 10, 0, 77}), {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exchange(c.request), c.reply) << c.what;
    }
    // Coil 7 was switched on by the first case and must still be on after the refused 0x1234
    // write. The broadcast gives no reply to compare, so register 10 is the only evidence that it
    // was carried out.
    EXPECT_TRUE(slave.coil(7));
    EXPECT_EQ(slave.holding_register(9), 0x1234);
    EXPECT_EQ(slave.holding_register(10), 77);
}

TEST_F(ModbusModel, SilenceOfT35SplitsARequest) {
    const Bytes req = with_crc({5, 3, 0, 2, 0, 1});
    const Cycles c = k9600.char_time();
    // Sends the last four bytes of the request. The one event is scheduled anew for each case.
    Event rest(s, "rest", [&] { master.tx.send(Bytes(req.begin() + 4, req.end())); });
    struct Case {
        unsigned gap;  // character times between the two parts
        unsigned replies;
    };
    // A gap of three characters continues the frame, one of four ends it.
    const Case cases[] = {{0, 1}, {3, 1}, {4, 0}, {10, 0}};
    for (const Case& k : cases) {
        // The slave's counter runs on through all cases, so each one is judged by the difference.
        const unsigned before = slave.replies_sent();
        master.tx.send(Bytes(req.begin(), req.begin() + 4));
        // The first four bytes occupy four character times, so the gap is counted from their end:
        // a gap of 3 starts the rest 7 character times from now.
        rest.schedule_at(s.now() + (4 + k.gap) * c);
        s.run_until(s.now() + from_ms(200));
        EXPECT_EQ(slave.replies_sent() - before, k.replies) << k.gap << " characters";
    }
}

TEST_F(ModbusModel, TwoTalkersGarble) {
    // Same address and same turnaround as the fixture's slave, so both start replying at the same
    // moment. Register 2 is set to 0x0A0B only in the other one.
    ModbusSlave twin(s, "twin", 5, k9600, 100, 100);
    twin.set_turnaround(from_ms(3));
    twin.connect(bus);
    const Bytes heard = exchange(with_crc({5, 3, 0, 2, 0, 1}));
    EXPECT_GT(bus.clashes(), 0u);
    EXPECT_NE(heard, with_crc({5, 3, 2, 0x0A, 0x0B}));
}

TEST(DltMeterModel, AnswersItsAddressAndTheWildcard) {
    Scheduler s;
    Rs485Bus bus(s);
    const Frame f{2400, 8, Parity::kEven, 1};
    Dlt645Meter meter(s, "m", Dlt645Meter::Edition::k2007, {0, 0, 0, 0, 0x12, 0x34}, f);
    meter.connect(bus);
    Master master(s, bus, f);
    meter.set_value(0x02010100, 231.4);
    // Builds a read request: two wake-up bytes, the address between two 0x68 marks, control 0x11,
    // length 4, the item code, checksum and 0x16. The code goes low byte first with 0x33 added to
    // each byte, so 0x02010100 becomes 33 34 34 35. The checksum starts at index 2, leaving out
    // the wake-up bytes.
    auto request = [&](const Bytes& addr, uint32_t code) {
        Bytes r(2, 0xFE);
        r.push_back(0x68);
        for (uint8_t b : addr) {
            r.push_back(b);
        }
        for (uint8_t b : {0x68, 0x11, 0x04}) {
            r.push_back(b);
        }
        for (int k = 0; k < 4; ++k) {
            r.push_back(static_cast<uint8_t>((code >> (8 * k)) + 0x33));
        }
        uint8_t cs = 0;
        for (size_t i = 2; i < r.size(); ++i) {
            cs = static_cast<uint8_t>(cs + r[i]);
        }
        r.push_back(cs);
        r.push_back(0x16);
        master.heard.clear();
        master.tx.send(r);
        s.run_until(s.now() + from_s(1));
        return master.heard;
    };
    // The meter was given its address high byte first; on the wire the low byte leads.
    const Bytes own = {0x34, 0x12, 0, 0, 0, 0};
    Bytes reply = request(own, 0x02010100);
    // The length 6 covers the four code bytes and two of value: 231.4 is sent as the BCD digits
    // 2314, low byte first, each byte raised by 0x33.
    Bytes expected = {0xFE, 0xFE, 0xFE, 0xFE, 0x68, 0x34, 0x12, 0,    0,           0,
                      0,    0x68, 0x91, 0x06, 0x33, 0x34, 0x34, 0x35, 0x14 + 0x33, 0x23 + 0x33};
    uint8_t cs = 0;
    for (size_t i = 4; i < expected.size(); ++i) {
        cs = static_cast<uint8_t>(cs + expected[i]);
    }
    expected.push_back(cs);
    expected.push_back(0x16);
    EXPECT_EQ(reply, expected);
    // A wildcard request gets the same frame, so the reply carries the meter's own address and not
    // the AA bytes.
    EXPECT_EQ(request(Bytes(6, 0xAA), 0x02010100), expected);
    EXPECT_TRUE(request({0x35, 0x12, 0, 0, 0, 0}, 0x02010100).empty());
    reply = request(own, 0x04000999);
    // An item the meter does not have: four wake-up bytes, then a 13-byte frame with control 0xD1
    // at offset 8 and a single error byte at offset 10, also raised by 0x33.
    ASSERT_EQ(reply.size(), 4u + 13u);
    EXPECT_EQ(reply[4 + 8], 0xD1);
    EXPECT_EQ(reply[4 + 10], 0x02 + 0x33);
}

TEST(DltMeterModel, LiveValuesMoveWithVirtualTime) {
    Scheduler s;
    Rs485Bus bus(s);
    const Frame f{2400, 8, Parity::kEven, 1};
    Dlt645Meter meter(s, "m", Dlt645Meter::Edition::k2007, {0, 0, 0, 0, 0, 1}, f);
    meter.connect(bus);
    meter.set_live(true);
    Master master(s, bus, f);
    const Bytes request = {0x68, 0x01, 0,    0,    0,    0,    0,    0x68,
                           0x11, 0x04, 0x33, 0x33, 0x34, 0x33, 0x00, 0x16};
    Bytes r = request;
    uint8_t cs = 0;
    // Sums the 14 bytes before the checksum's place; this request has no wake-up bytes to skip.
    for (size_t i = 0; i < 14; ++i) {
        cs = static_cast<uint8_t>(cs + r[i]);
    }
    r[14] = cs;
    auto energy = [&] {
        master.tx.send(r);
        s.run_until(s.now() + from_s(1));
        const Bytes& v = meter.item(0x00010000);
        // Two BCD digits per byte, low byte first, starting at hundredths: 34 12 gives 0.34 + 12 =
        // 12.34. The value is taken from the meter itself, so the count of replies at the end is
        // what shows that both requests were answered.
        double e = 0, w = 0.01;
        for (uint8_t b : v) {
            e += ((b & 0x0F) + 10 * (b >> 4)) * w;
            w *= 100;
        }
        return e;
    };
    const double e0 = energy();
    s.run_until(s.now() + from_s(3600));
    const double e1 = energy();
    // About 3.3 kW for an hour.
    EXPECT_GT(e1 - e0, 2.0);
    EXPECT_LT(e1 - e0, 5.0);
    EXPECT_EQ(meter.replies().size(), 2u);
}

}  // namespace

namespace {

// The receiver samples like the chip's (start edge, samples 8 to 10 of 16 per bit): a sender
// within ±2 % is read clean, one far enough off turns the stop bit's sample past the character
// (a framing error) or splits a bit's samples (a noise error).
TEST(ReceiverTolerance, OffRateSendersAsTheChipSamplesThem) {
    const sim::Frame rx{9600, 8, sim::Parity::kEven, 1};
    struct Case {
        int32_t ppm;
        bool all_clean;
        bool framing;  // every character a framing error
        bool noise;    // some characters a noise error
    };
    // An 11-bit character sent 4.5 % fast ends after 11 / 1.045 = 10.53 of the receiver's bit
    // times, about where the stop bit is sampled; at 3.5 % it lasts 10.63 and still passes. A slow
    // sender's late edges show only where neighbouring bits differ, so noise is expected in some
    // characters, not in all.
    const Case cases[] = {
        {0, true, false, false},      {20000, true, false, false}, {-20000, true, false, false},
        {35000, true, false, false},  {45000, false, true, false}, {-45000, false, false, true},
        {-80000, false, false, true},
    };
    for (const Case& c : cases) {
        sim::Frame tx = rx;
        // The product needs 64 bits: 9600 * 1045000 is about 10^10. The result here is 10032 baud.
        tx.baud =
            static_cast<uint32_t>(static_cast<int64_t>(rx.baud) * (1000000 + c.ppm) / 1000000);
        unsigned clean = 0, framing = 0, noise = 0;
        for (unsigned v = 0; v < 256; ++v) {
            sim::WireChar w{tx, static_cast<uint16_t>(v), 0, tx.char_time()};
            const sim::Received r = sim::decode(w, rx);
            const sim::Received s = sim::decode_sampled(w, rx);
            // The shortcut and the sampled waveform agree.
            EXPECT_EQ(r.word, s.word) << c.ppm << " " << v;
            EXPECT_EQ(r.clean, s.clean) << c.ppm << " " << v;
            EXPECT_EQ(r.framing_error, s.framing_error) << c.ppm << " " << v;
            EXPECT_EQ(r.noise_error, s.noise_error) << c.ppm << " " << v;
            clean += r.clean ? 1 : 0;
            framing += r.framing_error ? 1 : 0;
            noise += r.noise_error ? 1 : 0;
            // A character that is not clean must show why: an error flag or a value other than the
            // one sent.
            if (!r.clean) {
                EXPECT_TRUE(r.framing_error || r.noise_error || r.parity_error || r.value != v)
                    << c.ppm << " " << v;
            }
        }
        // Each comparison works both ways: a false all_clean demands at least one character that
        // is not clean, and a false noise demands none with a noise error.
        EXPECT_EQ(clean == 256, c.all_clean) << c.ppm;
        EXPECT_EQ(framing == 256, c.framing) << c.ppm;
        EXPECT_EQ(noise > 0, c.noise) << c.ppm;
    }
}

}  // namespace
