// The field-bus masters' pure logic, called directly: the Modbus CRC, tick arithmetic, the
// DL/T 645 frame assembly and reply checks (through the context's write and read functions),
// and the value decoding tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "dlt645.h"
#include "dlt645_data.h"
#include "dlt645_port.h"
#include "dlt645_private.h"
#include "meter_extremes.h"
#include "mmodbus.h"
#include "parseDeviceMessage.h"
#include "system_gd32f10x.h"
#include "usart.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A meter number of the decoder as the telemetry prints it.
std::string text(const uint8_t* p) {
    // The characters are copied into the returned string, so the local buffer may go out of scope.
    // The tests compare this printed form, which covers scale, rounding and sign in one check.
    char out[METER_TEXT_LEN];
    format_meter_number(out, p);
    return out;
}

// --- Modbus CRC -------------------------------------------------------------------------------

TEST(ModbusCrc, TableIsTheStandardOne) {
    EXPECT_EQ(wCRCTable[0], 0x0000);
    EXPECT_EQ(wCRCTable[1], 0xC0C1);
    EXPECT_EQ(wCRCTable[255], 0x4040);
    // Every entry is the bitwise CRC of its index.
    for (unsigned i = 0; i < 256; ++i) {
        // Reflected CRC: the low bit is shifted out first and each 1 that leaves folds in 0xA001.
        // For index 1 the value runs 0xA001, 0xF001, 0xD801, 0xCC01, 0xC601, 0xC301, 0xC181 and
        // ends at 0xC0C1, the entry spot-checked above.
        uint16_t c = static_cast<uint16_t>(i);
        for (int k = 0; k < 8; ++k) {
            c = (c & 1u) ? static_cast<uint16_t>((c >> 1) ^ 0xA001u)
                         : static_cast<uint16_t>(c >> 1);
        }
        // A fatal check, so a wrong table stops at its first bad entry instead of reporting up to
        // 256 of them.
        ASSERT_EQ(wCRCTable[i], c) << "entry " << i;
    }
}

TEST(ModbusCrc, KnownFrames) {
    // lo and hi are the CRC bytes in the order they go on the wire, low byte first, not the order
    // of the 16-bit number. The first case has the CRC 0x0A84 and so lists 0x84, 0x0A.
    struct Case {
        Bytes body;
        uint8_t lo, hi;
    };
    const Case cases[] = {
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, 0x84, 0x0A},
        {{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}, 0x76, 0x87},
        {{0x01, 0x05, 0x00, 0x00, 0xFF, 0x00}, 0x8C, 0x3A},
        {{0x01, 0x05, 0x00, 0x0A, 0x00, 0x00}, 0xED, 0xC8},
        {{0x01, 0x06, 0x00, 0x01, 0x00, 0x03}, 0x98, 0x0B},
        {{0x01, 0x01, 0x00, 0x13, 0x00, 0x25}, 0x0C, 0x14},
    };
    for (const Case& c : cases) {
        uint16_t crc = mmodbus_crc16(c.body.data(), static_cast<uint16_t>(c.body.size()));
        EXPECT_EQ(crc & 0xFF, c.lo);
        EXPECT_EQ(crc >> 8, c.hi);
        // A frame with its CRC appended low byte first checks to zero.
        Bytes whole = c.body;
        // The order of these two pushes matters: the remainder comes to zero only when the low
        // byte goes in first. A receiver can therefore check a whole frame without splitting off
        // its CRC.
        whole.push_back(c.lo);
        whole.push_back(c.hi);
        EXPECT_EQ(mmodbus_crc16(whole.data(), static_cast<uint16_t>(whole.size())), 0);
    }
    // With no bytes the start value 0xFFFF comes back unchanged, and a null pointer is accepted
    // because the length is 0.
    EXPECT_EQ(mmodbus_crc16(nullptr, 0), 0xFFFF);
}

// --- scaled register readings ------------------------------------------------------------------

TEST(ScaledReading, ExactWithTwoDecimals) {
    // The expected text is raw / 10^precise with exactly two decimals.
    struct Case {
        uint32_t raw;
        uint8_t precise;
        const char* text;
    };
    // The large values would lose digits in a float, so the result has to come from integer
    // arithmetic or something equally exact. 12345 with 3 decimals is 12.345 and rounds to 12.35.
    // 0xFFFFFFFF with 11 decimals is about 0.043, with 12 about 0.004. An exponent of 255 must
    // give 0.00 too, although 10^255 fits no integer type.
    const Case cases[] = {
        {0x12345678u, 1, "30541989.60"},  // a float would give 30541990.00
        {235, 1, "23.50"},
        {12345, 2, "123.45"},
        {1234, 1, "123.40"},
        {0xFFFFFFFFu, 1, "429496729.50"},
        {0xFFFFFFFFu, 2, "42949672.95"},
        // More decimals than printed: rounded half up.
        {12345, 3, "12.35"},
        {12344, 3, "12.34"},
        {0xFFFFFFFFu, 3, "4294967.30"},
        {5, 3, "0.01"},
        {4, 3, "0.00"},
        {0xFFFFFFFFu, 11, "0.04"},
        {0xFFFFFFFFu, 12, "0.00"},
        {0xFFFFFFFFu, 255, "0.00"},
        {0, 1, "0.00"},
    };
    for (const Case& c : cases) {
        char out[SCALED_TEXT_LEN];
        // The fill is not zero, so a missing terminator shows up as stray characters in the
        // comparison instead of passing by luck.
        std::memset(out, 0x5A, sizeof out);
        format_scaled(out, sizeof out, c.raw, c.precise);
        // The cast makes the failure message show the exponent as a number; a uint8_t would print
        // as a character.
        EXPECT_STREQ(out, c.text) << c.raw << " / 10^" << static_cast<int>(c.precise);
    }
}

// --- elapsed time across the counter's restart ------------------------------------------------

TEST(TickElapsed, ModuloTheCounterCycle) {
    struct Case {
        int32_t start, now;
        uint32_t elapsed;
    };
    // The counter runs from 0 to 2147483646, a cycle of 2147483647 ticks. From 2147483640 it takes
    // 7 ticks to reach 0 and 5 more to reach 5, hence 12. From 5 to 4 is the whole cycle less one
    // tick. A plain now - start would be negative in these cases.
    const Case cases[] = {
        {0, 0, 0},           {100, 1100, 1000},       {5, 4, 2147483646},  // (almost) a whole cycle
        {2147483646, 0, 1},  // 2147483646 is followed by 0
        {2147483640, 5, 12}, {2147483000, 353, 1000},
    };
    for (const Case& c : cases) {
        // The Modbus and the DL/T 645 master each have their own elapsed function; one table holds
        // both to the same arithmetic.
        EXPECT_EQ(mmodbus_elapsed(c.start, c.now), c.elapsed) << c.start << " -> " << c.now;
        EXPECT_EQ(dlt645_elapsed(c.start, c.now), c.elapsed) << c.start << " -> " << c.now;
    }
}

// --- DL/T 645 link layer ----------------------------------------------------------------------

// A context whose write and read are the test's: write records the frame, read hands out the
// scripted reply the way the port does (at most len - 4 bytes copied).
Bytes g_written;
// What fake_read hands out next. Empty stands for a meter that does not answer, since fake_read
// then returns 0.
Bytes g_reply;
// Counts the frames sent, so a test can prove that a refused request did not reach the bus at all.
int g_writes = 0;

int fake_write(dlt645_t*, uint8_t* buf, uint16_t len) {
    // The frame is copied because buf belongs to the caller and may be reused for the reply once
    // this returns.
    g_written.assign(buf, buf + len);
    ++g_writes;
    return len;
}

int fake_read(dlt645_t*, uint8_t* buf, uint16_t len) {
    // The comparison comes first because len - 4 would wrap to a huge room for a len below 4. A
    // reply that does not fit is dropped whole and reported as 0 bytes, not cut to size.
    size_t room = len > 4 ? len - 4u : 0u;
    if (g_reply.size() > room) {
        return 0;
    }
    std::memcpy(buf, g_reply.data(), g_reply.size());
    return static_cast<int>(g_reply.size());
}

// The meter number as printed, most significant byte first. On the wire it goes in reverse, as in
// kWire. Both ends happen to be 0x12, so only the four middle bytes show whether the order is
// right.
const uint8_t kPrinted[6] = {0x12, 0x34, 0x56, 0x78, 0x90, 0x12};
const Bytes kWire = {0x12, 0x90, 0x78, 0x56, 0x34, 0x12};

// A meter's reply: control code, data without the offset, address in frame order.
Bytes reply_frame(uint8_t ctrl, const Bytes& data, const Bytes& addr = kWire) {
    // Layout: 0x68, six address bytes, 0x68, control code, length, data, checksum, 0x16. That is
    // 12 bytes plus the data, with the control code at index 8 and the length at index 9; the
    // tests below patch frames by these indexes.
    Bytes f{0x68};
    f.insert(f.end(), addr.begin(), addr.end());
    f.push_back(0x68);
    f.push_back(ctrl);
    f.push_back(static_cast<uint8_t>(data.size()));
    // Each data byte travels with 0x33 added, modulo 256: 0x67 becomes 0x9A and 0xFF becomes 0x32.
    // The length counts these bytes, identifier included.
    for (uint8_t b : data) {
        f.push_back(static_cast<uint8_t>(b + 0x33));
    }
    // The sum runs from the first 0x68 to the last data byte, offset included, so it has to be
    // taken before the checksum and the end character are appended.
    uint8_t cs = 0;
    for (uint8_t b : f) {
        cs = static_cast<uint8_t>(cs + b);
    }
    f.push_back(cs);
    f.push_back(0x16);
    return f;
}

// Recomputes the checksum after a test has changed a byte, so that the frame is refused for that
// change and not for its sum. The last two bytes, checksum and end character, stay out of the sum.
// The frame must hold at least two bytes, as the final store indexes from its end.
void fix_checksum(Bytes& f) {
    uint8_t cs = 0;
    for (size_t i = 0; i + 2 < f.size(); ++i) {
        cs = static_cast<uint8_t>(cs + f[i]);
    }
    f[f.size() - 2] = cs;
}

// The identifier's bytes, DI0 first, as the reply's data field starts.
Bytes id2007(uint32_t code) {
    // 0x00010000 becomes 00 00 01 00.
    return {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8),
            static_cast<uint8_t>(code >> 16), static_cast<uint8_t>(code >> 24)};
}
Bytes id1997(uint32_t code) {
    // Only the low 16 bits are kept: 0x1B611 would give the same bytes as 0xB611, which is why the
    // edition checks below test a code above 16 bits.
    return {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8)};
}
Bytes cat(Bytes a, const Bytes& b) {
    // The first argument is taken by value, so appending leaves the caller's vector as it was.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs the DL/T 645 functions on a context wired to fake_write and fake_read. A test sets g_reply,
// calls read() and then looks at the return value, result and g_written. The calls that go through
// read() run inside board.call, and SetUp clears the shared globals so that nothing carries over
// from the test before.
class Dlt645 : public ::testing::Test {
  protected:
    void SetUp() override {
        // A reply that came but cannot be used is logged on the maintenance port: a board
        // takes the lines.
        ASSERT_TRUE(board.call([] {
            SystemInit();
            gd_com_init(USART2);
        }));
        // The context is cleared before the two functions and the address are set; doing it later
        // would wipe them.
        ctx = {};
        ctx.write = fake_write;
        ctx.read = fake_read;
        // The cast is there only because the parameter is not const. kPrinted is a const object,
        // so the callee must not write through the pointer.
        dlt645_set_addr(&ctx, const_cast<uint8_t*>(kPrinted));
        g_written.clear();
        g_reply.clear();
        g_writes = 0;
        std::memset(result, 0, sizeof result);
    }
    // Reads `code` against the scripted reply; result[] is DLT645_RESULT_SIZE bytes plus a
    // guard area that must stay untouched.
    int read(uint32_t code, dlt645_protocal p) {
        // The result area starts at zero and the guard at 0xA5. Tests of failed reads rely on
        // this: a result that is still all zero shows that nothing was stored.
        std::memset(result, 0, sizeof result);
        std::memset(result + DLT645_RESULT_SIZE, 0xA5, sizeof result - DLT645_RESULT_SIZE);
        // If the board call itself fails, r stays 0, which is neither a byte count expected here
        // nor the -1 of a refusal.
        int r = 0;
        EXPECT_TRUE(board.call([&] { r = dlt645_read_data(&ctx, code, result, p); }));
        // Checked on each call, so every test that goes through read() also tests for writes past
        // the result.
        for (size_t i = DLT645_RESULT_SIZE; i < sizeof result; ++i) {
            EXPECT_EQ(result[i], 0xA5) << "written past the result at " << i;
        }
        return r;
    }
    sim::Board board;
    dlt645_t ctx{};
    // The last 8 bytes are the guard that read() fills and checks.
    uint8_t result[DLT645_RESULT_SIZE + 8];
};

TEST_F(Dlt645, AddressIsStoredReversed) {
    EXPECT_EQ(Bytes(ctx.addr, ctx.addr + 6), kWire);
}

TEST_F(Dlt645, ChecksumIsTheByteSum) {
    uint8_t msg[] = {0x68, 0xFF, 0x02, 0x01};
    // The sum is 0x16A, so this also shows that only the low byte is kept: 0x6A.
    EXPECT_EQ(_crc(msg, 4), (0x68 + 0xFF + 0x02 + 0x01) & 0xFF);
    EXPECT_EQ(_crc(msg, 0), 0);
}

TEST_F(Dlt645, RequestFramesOfBothEditions) {
    // A valid reply is scripted so that the exchange can run to its end; this test looks only at
    // the frame that was written.
    g_reply = reply_frame(0x91, cat(id2007(0x00010000), {0x67, 0x45, 0x23, 0x01}));
    read(0x00010000, DLT645_2007);
    // The identifier 0x00010000 goes out low byte first with the offset: 33 33 34 33. The 0x00
    // before the end character is a placeholder that fix_checksum fills in.
    Bytes expected = {0x68, 0x12, 0x90, 0x78, 0x56, 0x34, 0x12, 0x68,
                      0x11, 0x04, 0x33, 0x33, 0x34, 0x33, 0x00, 0x16};
    fix_checksum(expected);
    EXPECT_EQ(g_written, expected);

    g_reply = reply_frame(0x81, cat(id1997(0xB611), {0x20, 0x02}));
    read(0xB611, DLT645_1997);
    // The 1997 edition uses control code 0x01 and a two-byte identifier: 0xB611 goes out as 11 B6
    // plus the offset, 44 E9.
    expected = {0x68, 0x12, 0x90, 0x78, 0x56, 0x34, 0x12, 0x68, 0x01, 0x02, 0x44, 0xE9, 0x00, 0x16};
    fix_checksum(expected);
    EXPECT_EQ(g_written, expected);
}

TEST_F(Dlt645, UnknownEditionSendsNothing) {
    // A good reply is ready, so the -1 can only come from the edition being refused, not from a
    // silent meter.
    g_reply = reply_frame(0x91, cat(id2007(0x00010000), {0x67, 0x45, 0x23, 0x01}));
    EXPECT_EQ(read(0x00010000, static_cast<dlt645_protocal>(0)), -1);
    EXPECT_EQ(read(0x00010000, static_cast<dlt645_protocal>(3)), -1);
    EXPECT_EQ(g_writes, 0);
}

TEST_F(Dlt645, SendRefusesABufferTooShortForAFrame) {
    uint8_t tiny[4] = {};
    EXPECT_EQ(dlt645_send_msg(&ctx, tiny, 4), -1);
    EXPECT_EQ(dlt645_send_msg(&ctx, tiny, 0), -1);
    EXPECT_EQ(g_writes, 0);
}

TEST_F(Dlt645, CommonCheck) {
    // The base for the cases below. Each one spoils a single property and, unless the checksum is
    // itself the subject, keeps the sum right, so a case cannot pass because another check caught
    // it.
    const Bytes good = reply_frame(0x91, cat(id2007(0x00010000), {0x67, 0x45, 0x23, 0x01}));
    struct Case {
        const char* what;
        Bytes frame;
        int expected;
    };
    std::vector<Case> cases;
    cases.push_back({"good", good, 0});
    Bytes f = good;
    f[0] = 0x69;
    fix_checksum(f);
    cases.push_back({"first start character", f, -1});
    f = good;
    f[7] = 0x00;
    fix_checksum(f);
    cases.push_back({"second start character", f, -1});
    f = good;
    f.back() = 0x17;
    cases.push_back({"end character", f, -1});
    f = good;
    f[f.size() - 2] ^= 0x01;
    cases.push_back({"checksum", f, -1});
    cases.push_back({"direction bit clear", reply_frame(0x11, id2007(0x00010000)), -1});
    cases.push_back({"another address",
                     reply_frame(0x91, id2007(0x00010000), {0x12, 0x90, 0x78, 0x56, 0x34, 0x13}),
                     -1});
    cases.push_back({"wildcard address is not ours",
                     reply_frame(0x91, id2007(0x00010000), Bytes(6, 0xAA)), -1});
    // Abnormal reply: its error byte as received, whatever the address.
    cases.push_back({"abnormal", reply_frame(0xD1, {0x02}, Bytes(6, 0x00)), 0x02 + 0x33});
    // The shortest possible frame, one without data, has 12 bytes; 11 are one too few.
    cases.push_back({"shorter than a frame", Bytes(good.begin(), good.begin() + 11), -1});
    f = good;
    // The length goes from 8 to 9 while the frame keeps its 20 bytes.
    f[9] = static_cast<uint8_t>(f[9] + 1);
    fix_checksum(f);
    cases.push_back({"length byte not the frame's", f, -1});
    for (Case& c : cases) {
        EXPECT_EQ(dlt645_common_check(c.frame.data(), static_cast<int>(c.frame.size()), ctx.addr),
                  c.expected)
            << c.what;
    }
}

TEST_F(Dlt645, EditionChecks) {
    struct Case {
        const char* what;
        Bytes frame;
        uint32_t code;
        bool v2007;
        int expected;
    };
    // In the too-short case the two data bytes match the start of identifier 0x00000100, so a
    // check that compared only what is there would let it through. The code 0x1B611 agrees with
    // the reply in its low 16 bits and must still fail. An abnormal reply, for which the common
    // check returns the error byte, comes out here as -1. Replies to a write carry no data, so no
    // identifier is asked of them.
    const Case cases[] = {
        {"2007 identifier echoed", reply_frame(0x91, cat(id2007(0x02010100), {0x00, 0x22})),
         0x02010100, true, 0},
        {"2007 other identifier", reply_frame(0x91, cat(id2007(0x02010200), {0x00, 0x22})),
         0x02010100, true, -1},
        {"2007 abnormal", reply_frame(0xD1, {0x02}), 0x02010100, true, -1},
        {"2007 write reply needs no identifier", reply_frame(0x94, {}), 0x02010100, true, 0},
        {"2007 frame too short for the identifier", reply_frame(0x91, {0x00, 0x01}), 0x00000100,
         true, -1},
        {"1997 identifier echoed", reply_frame(0x81, cat(id1997(0xB611), {0x20, 0x02})), 0xB611,
         false, 0},
        {"1997 other identifier", reply_frame(0x81, cat(id1997(0xB612), {0x20, 0x02})), 0xB611,
         false, -1},
        {"1997 identifier above 16 bits", reply_frame(0x81, cat(id1997(0xB611), {0x20, 0x02})),
         0x1B611, false, -1},
        {"1997 write reply", reply_frame(0x84, {}), 0xB611, false, 0},
        {"1997 abnormal", reply_frame(0xC1, {0x01}), 0xB611, false, -1},
    };
    for (const Case& c : cases) {
        // The table is const; the copy gives the check a buffer it may write to.
        Bytes f = c.frame;
        int len = static_cast<int>(f.size());
        int r = c.v2007 ? dlt645_2007_recv_check(f.data(), len, ctx.addr, c.code)
                        : dlt645_1997_recv_check(f.data(), len, ctx.addr, c.code);
        EXPECT_EQ(r, c.expected) << c.what;
    }
}

// --- reading and decoding ---------------------------------------------------------------------

TEST_F(Dlt645, ForwardActiveEnergy) {
    // The value bytes are BCD, least significant first: 67 45 23 01 reads as 01234567. The result
    // holds this as a binary integer, 0x0012D687, low byte first.
    g_reply = reply_frame(0x91, cat(id2007(0x00010000), {0x67, 0x45, 0x23, 0x01}));
    ASSERT_EQ(read(0x00010000, DLT645_2007), 4);
    const Bytes bytes(result, result + 4);
    EXPECT_EQ(bytes, (Bytes{0x87, 0xD6, 0x12, 0x00}));  // 1234567 hundredths
    EXPECT_EQ(text(result), "12345.67");
    // The number takes four bytes; the other six must be as read() left them.
    EXPECT_EQ(Bytes(result + 4, result + DLT645_RESULT_SIZE), Bytes(6, 0));
}

TEST_F(Dlt645, FloatItemsOfBothTables) {
    struct Case {
        uint32_t code;
        bool v2007;
        Bytes value;  // without the offset, least significant first
        // The value bytes the item has on the wire, which is what read() returns; it is not the
        // size of the decoded number.
        int count;
        const char* expected;  // as the telemetry prints it
    };
    // Each item has its own scale, and text() rounds to two decimals: 34 12 00 is 1.234 and prints
    // as 1.23, 99 09 is 0.999 and prints as 1.00. For signed items the top bit is removed before
    // the digits are read: 75 03 80 is -0.375, printed -0.38, and a top byte of 0xF9 leaves 79.
    // For unsigned ones 0x80 is the digit 8, which makes 800000.00.
    const Case cases[] = {
        {0x00000000, true, {0x00, 0x10, 0x00, 0x00}, 4, "10.00"},
        {0x00020400, true, {0x99, 0x99, 0x99, 0x99}, 4, "999999.99"},
        {0x02010100, true, {0x05, 0x22}, 2, "220.50"},
        {0x020C0300, true, {0x01, 0x00}, 2, "0.10"},
        {0x02020200, true, {0x34, 0x12, 0x00}, 3, "1.23"},
        {0x02030000, true, {0x45, 0x23, 0x01}, 3, "1.23"},
        // Currents, powers and power factors carry their direction in the top bit.
        {0x02030100, true, {0x45, 0x23, 0x81}, 3, "-1.23"},
        {0x0203FF00, true, {0x10, 0x00, 0x80}, 3, "-0.00"},
        {0x02020100, true, {0x75, 0x03, 0x80}, 3, "-0.38"},
        {0x02040000, true, {0x00, 0x00, 0x79}, 3, "79.00"},
        {0x02050300, true, {0x00, 0x00, 0x10}, 3, "10.00"},
        {0x02060000, true, {0x99, 0x09}, 2, "1.00"},
        {0x02060100, true, {0x50, 0x88}, 2, "-0.85"},
        // So do the combined energies; the others and the voltages have none: the top digit is
        // a digit.
        {0x00000000, true, {0x01, 0x00, 0x00, 0x80}, 4, "-0.01"},
        {0x00030000, true, {0x99, 0x99, 0x99, 0xF9}, 4, "-799999.99"},
        {0x00010000, true, {0x00, 0x00, 0x00, 0x80}, 4, "800000.00"},
        {0x02800002, true, {0x00, 0x50}, 2, "50.00"},
        {0xB611, false, {0x20, 0x02}, 2, "220.00"},
        {0xB693, false, {0x31, 0x02}, 2, "231.00"},
        {0xB621, false, {0x50, 0x12}, 2, "12.50"},
        {0xB630, false, {0x00, 0x50, 0x02}, 3, "2.50"},
    };
    for (const Case& c : cases) {
        g_reply = c.v2007 ? reply_frame(0x91, cat(id2007(c.code), c.value))
                          : reply_frame(0x81, cat(id1997(c.code), c.value));
        EXPECT_EQ(read(c.code, c.v2007 ? DLT645_2007 : DLT645_1997), c.count) << std::hex << c.code;
        EXPECT_EQ(text(result), c.expected) << std::hex << c.code;
    }
}

TEST_F(Dlt645, MaximumDemandWithItsTime) {
    // 12.3456 kW at 2024-05-17 08:30 (minute first).
    g_reply = reply_frame(
        0x91, cat(id2007(0x01010000), {0x56, 0x34, 0x12, 0x30, 0x08, 0x17, 0x05, 0x24}));
    // Eight bytes arrive, three for the demand and five for the time. The number is widened to
    // four bytes in the result, so the time starts at index 4 and ends at index 8, leaving index 9
    // untouched.
    ASSERT_EQ(read(0x01010000, DLT645_2007), 8);
    EXPECT_EQ(text(result), "12.35");
    EXPECT_EQ(Bytes(result + 4, result + 9), (Bytes{0x30, 0x08, 0x17, 0x05, 0x24}));
    EXPECT_EQ(result[9], 0);
}

TEST_F(Dlt645, DataBlocksGiveTheirFirstElementAsANumber) {
    struct Case {
        uint32_t code;
        bool v2007;
        Bytes value;           // the whole block, without the offset
        int count;             // the first element's bytes
        const char* expected;  // as the telemetry prints it
    };
    // The first element decodes as it would alone, with its own scale and rounding: 23 51 00 is
    // 5.123 and prints as 5.12, 71 28 03 is 3.2871 and prints as 3.29.
    const Case cases[] = {
        {0x0201FF00, true, {0x05, 0x22, 0x10, 0x23, 0x00, 0x21}, 2, "220.50"},
        {0x0202FF00, true, {0x23, 0x51, 0x00, 0x76, 0x48, 0x00, 0x01, 0x53, 0x00}, 3, "5.12"},
        {0x0203FF00,
         true,
         {0x46, 0x23, 0x03, 0x01, 0x00, 0x01, 0x02, 0x00, 0x01, 0x03, 0x00, 0x01},
         3,
         "3.23"},
        {0x0001FF00,
         true,
         {0x67, 0x45, 0x23, 0x01, 0x11, 0x11, 0, 0, 0x22, 0x22, 0, 0},
         4,
         "12345.67"},
        {0x901F, false, {0x55, 0x80, 0x04, 0x02, 0x00, 0x01, 0x00, 0x00}, 4, "20480.55"},
        {0xB61F, false, {0x21, 0x02, 0x19, 0x02, 0x22, 0x02}, 2, "221.00"},
        {0xB63F, false, {0x71, 0x28, 0x03, 0x00, 0x10, 0x01}, 3, "3.29"},
    };
    for (const Case& c : cases) {
        g_reply = c.v2007 ? reply_frame(0x91, cat(id2007(c.code), c.value))
                          : reply_frame(0x81, cat(id1997(c.code), c.value));
        EXPECT_EQ(read(c.code, c.v2007 ? DLT645_2007 : DLT645_1997), c.count) << std::hex << c.code;
        EXPECT_EQ(text(result), c.expected) << std::hex << c.code;
        // The later elements of the block must not spill into the bytes behind the number.
        EXPECT_EQ(Bytes(result + 4, result + DLT645_RESULT_SIZE), Bytes(6, 0))
            << std::hex << c.code;
    }
}

TEST_F(Dlt645, Common1997Items) {
    struct Case {
        uint32_t code;
        Bytes value;
        int count;
        const char* expected;  // as the telemetry prints it
    };
    // Items of equal length can differ in scale: 25 01 under 0xB640 is 1.25, while 50 09 under
    // 0xB653 is 0.950. 0x902F is a block, so only the first four of its eight bytes count.
    const Case cases[] = {
        // 0.01 kWh, the reading a 1997 meter is mostly read for.
        {0x9010, {0x01, 0x00, 0x00, 0x00}, 4, "0.01"},
        {0x9010, {0x55, 0x80, 0x04, 0x02}, 4, "20480.55"},
        {0x9014, {0x00, 0x00, 0x01, 0x00}, 4, "100.00"},
        {0x9020, {0x11, 0x11, 0x00, 0x00}, 4, "11.11"},
        {0x902F, {0x11, 0x11, 0x00, 0x00, 0, 0, 0, 0}, 4, "11.11"},
        {0x9110, {0x25, 0x03, 0x00, 0x00}, 4, "3.25"},
        {0x9120, {0x00, 0x00, 0x00, 0x01}, 4, "10000.00"},
        {0xB640, {0x25, 0x01}, 2, "1.25"},
        {0xB653, {0x50, 0x09}, 2, "0.95"},
    };
    for (const Case& c : cases) {
        g_reply = reply_frame(0x81, cat(id1997(c.code), c.value));
        EXPECT_EQ(read(c.code, DLT645_1997), c.count) << std::hex << c.code;
        EXPECT_EQ(text(result), c.expected) << std::hex << c.code;
    }
}

TEST_F(Dlt645, ItemsWithoutADecodingNeverReachTheBus) {
    struct Case {
        uint32_t code;
        dlt645_protocal p;
    };
    // Whether an item can be decoded depends on the edition as well as the code: 0x9010 is refused
    // for 2007 but accepted for 1997, and 0x00000000 the other way round.
    const Case cases[] = {{0x04000101, DLT645_2007}, {0x04000501, DLT645_2007},
                          {0x00000000, DLT645_1997}, {0xB6A1, DLT645_1997},
                          {0x9010, DLT645_2007},     {0xC010, DLT645_1997}};
    for (const Case& c : cases) {
        EXPECT_FALSE(dlt645_can_decode(c.code, c.p)) << std::hex << c.code;
        // A well-formed reply with the right identifier is waiting, so a read that did go out
        // would have something to decode. The -1 and the zero write count show that the refusal
        // comes before sending.
        g_reply = c.p == DLT645_2007 ? reply_frame(0x91, cat(id2007(c.code), {0x45, 0x99, 0x07}))
                                     : reply_frame(0x81, cat(id1997(c.code), {0x45, 0x99, 0x07}));
        EXPECT_EQ(read(c.code, c.p), -1) << std::hex << c.code;
        EXPECT_EQ(Bytes(result, result + DLT645_RESULT_SIZE), Bytes(DLT645_RESULT_SIZE, 0));
    }
    EXPECT_EQ(g_writes, 0);
    // The counterpart: without these, a dlt645_can_decode that refused everything would pass the
    // loop above.
    EXPECT_TRUE(dlt645_can_decode(0x9010, DLT645_1997));
    EXPECT_TRUE(dlt645_can_decode(0x0201FF00, DLT645_2007));
}

TEST_F(Dlt645, ValueShorterThanItsItemFails) {
    // Two value bytes for a four-byte energy: the checksum and end character are no digits.
    struct Case {
        uint32_t code;
        bool v2007;
        Bytes value;
    };
    // Each value is at least one byte short of its item, in a frame that is otherwise correct. The
    // demand, for instance, has 7 of its 8 bytes: the number is complete but the time is not.
    const Case cases[] = {
        {0x00010000, true, {0x00, 0x00}},
        {0x02020100, true, {0x00, 0x00}},
        {0x01010000, true, {0x56, 0x34, 0x12, 0x30, 0x08, 0x17, 0x05}},
        {0x9010, false, {0x01, 0x00, 0x00}},
        {0xB611, false, {0x20}},
    };
    for (const Case& c : cases) {
        g_reply = c.v2007 ? reply_frame(0x91, cat(id2007(c.code), c.value))
                          : reply_frame(0x81, cat(id1997(c.code), c.value));
        EXPECT_EQ(read(c.code, c.v2007 ? DLT645_2007 : DLT645_1997), -1) << std::hex << c.code;
        // A short value is refused as a whole; no part of it may be left in the result.
        EXPECT_EQ(Bytes(result, result + DLT645_RESULT_SIZE), Bytes(DLT645_RESULT_SIZE, 0));
    }
}

TEST_F(Dlt645, ByteHandlings) {
    struct Case {
        uint32_t code;
        Bytes value;
        Bytes expected;
    };
    // The digits must not be turned into binary: 0x12 stays 0x12 and does not become 0x0C. 0xAB
    // and 0xFF are not BCD at all and still pass through unchanged.
    const Case cases[] = {
        // A time keeps its BCD digits, so it prints as the decimal digits the meter sent.
        {0x05060101, {0x00, 0x12, 0x31}, {0x00, 0x12, 0x31}},
        // As received, less the offset.
        {0x04000403, {0x45, 0xAB, 0x07}, {0x45, 0xAB, 0x07}},
        {0x07000002, {0xFF}, {0xFF}},
    };
    for (const Case& c : cases) {
        g_reply = reply_frame(0x91, cat(id2007(c.code), c.value));
        ASSERT_EQ(read(c.code, DLT645_2007), static_cast<int>(c.value.size()));
        EXPECT_EQ(Bytes(result, result + c.expected.size()), c.expected) << std::hex << c.code;
    }
}

TEST_F(Dlt645, ValueLongerThanTheResultIsCutAtItsSize) {
    Bytes value;
    for (int i = 0; i < 14; ++i) {
        value.push_back(static_cast<uint8_t>(0x10 + i));
    }
    g_reply = reply_frame(0x91, cat(id2007(0x05060101), value));
    // The return value is the length of the value received, not of what was stored: 14 bytes came,
    // but only the first 10 are in the result. A caller must not use it as the number of valid
    // result bytes.
    ASSERT_EQ(read(0x05060101, DLT645_2007), 14);  // the guard bytes of read() stay intact
    EXPECT_EQ(result[0], 0x10);
    EXPECT_EQ(result[9], 0x19);
}

TEST_F(Dlt645, OnlyTheNormalReplyToTheReadCarriesAValue) {
    struct Case {
        uint8_t ctrl;
        bool v2007;
        int expected;
    };
    // The normal read reply is 0x91 for 2007 and 0x81 for 1997; adding 0x20 for further frames
    // gives 0xB1 and 0xA1, which still carry a value. The code of one edition is refused under the
    // other, even with a matching identifier.
    const Case cases[] = {
        {0x91, true, 4},  {0xB1, true, 4},   // more frames follow
        {0x94, true, -1}, {0x93, true, -1},  // a write reply, another service's reply
        {0x81, true, -1}, {0x81, false, 4}, {0xA1, false, 4}, {0x84, false, -1}, {0x91, false, -1},
    };
    for (const Case& c : cases) {
        const uint32_t code = c.v2007 ? 0x00010000u : 0x9010u;
        const Bytes id = c.v2007 ? id2007(code) : id1997(code);
        g_reply = reply_frame(c.ctrl, cat(id, {0x67, 0x45, 0x23, 0x01}));
        EXPECT_EQ(read(code, c.v2007 ? DLT645_2007 : DLT645_1997), c.expected)
            << std::hex << static_cast<int>(c.ctrl);
    }
}

TEST_F(Dlt645, DataLengthOutOfBoundsFails) {
    struct Case {
        const char* what;
        uint8_t length;  // forced into the reply's length byte
        bool v2007;
    };
    // The 2007 identifier takes 4 bytes and the 1997 one 2, so lengths of 3 and 1 would leave a
    // negative value length after subtracting it. The large lengths would make the decoder read
    // behind the bytes received.
    const Case cases[] = {
        {"2007 length below the identifier", 3, true},
        {"2007 length zero", 0, true},
        {"1997 length below the identifier", 1, false},
        {"2007 value bytes beyond the filled buffer", 47, true},
        {"1997 length 255", 255, false},
    };
    for (const Case& c : cases) {
        uint32_t code = c.v2007 ? 0x00010000u : 0xB611u;
        Bytes f = c.v2007 ? reply_frame(0x91, cat(id2007(code), {0x67, 0x45, 0x23, 0x01}))
                          : reply_frame(0x81, cat(id1997(code), {0x20, 0x02}));
        // Only the length byte changes, not the frame, and the checksum is then put right so that
        // the length is the sole fault.
        f[9] = c.length;
        fix_checksum(f);
        g_reply = f;
        EXPECT_EQ(read(code, c.v2007 ? DLT645_2007 : DLT645_1997), -1) << c.what;
        EXPECT_EQ(Bytes(result, result + DLT645_RESULT_SIZE), Bytes(DLT645_RESULT_SIZE, 0))
            << c.what;
    }
    // The longest frame the reply buffer takes is read whole.
    Bytes f = reply_frame(0x91, cat(id2007(0x05060101), Bytes(40, 0x11)));
    // 12 frame bytes plus 4 of identifier and 40 of value make 56, the most that fake_read will
    // copy.
    ASSERT_EQ(f.size(), DLT645_READ_BUF_SIZE - 4);
    g_reply = f;
    EXPECT_EQ(read(0x05060101, DLT645_2007), 40);
    // A length byte that is not the frame's would take the checksum and beyond as values.
    for (uint8_t length : {uint8_t{7}, uint8_t{46}}) {
        f = reply_frame(0x91, cat(id2007(0x05060101), {0x11, 0x12}));
        f[9] = length;
        fix_checksum(f);
        g_reply = f;
        EXPECT_EQ(read(0x05060101, DLT645_2007), -1) << static_cast<int>(length);
        EXPECT_EQ(Bytes(result, result + DLT645_RESULT_SIZE), Bytes(DLT645_RESULT_SIZE, 0));
    }
}

TEST_F(Dlt645, FailedExchangesLeaveTheResultAlone) {
    struct Case {
        const char* what;
        Bytes reply;
    };
    // The last frame has 66 bytes, more than the 56 that fit, so fake_read returns 0 and the
    // master sees the same as with no reply. The others arrive whole and fail on control code,
    // identifier or address.
    const Case cases[] = {
        {"no reply", {}},
        {"abnormal reply", reply_frame(0xD1, {0x02})},
        {"other identifier", reply_frame(0x91, cat(id2007(0x00010100), {1, 2, 3, 4}))},
        {"other meter", reply_frame(0x91, cat(id2007(0x00010000), {1, 2, 3, 4}), Bytes(6, 0x11))},
        {"longer than the reply buffer", reply_frame(0x91, cat(id2007(0x00010000), Bytes(50, 1)))},
    };
    for (const Case& c : cases) {
        g_reply = c.reply;
        EXPECT_EQ(read(0x00010000, DLT645_2007), -1) << c.what;
        EXPECT_EQ(Bytes(result, result + DLT645_RESULT_SIZE), Bytes(DLT645_RESULT_SIZE, 0))
            << c.what;
    }
}

TEST(Dlt645Data, BcdToInteger) {
    struct Case {
        Bytes wire;
        int expected;
    };
    // The bytes come with their offset and least significant first: 9A 78 56 34 less 0x33 is 67 45
    // 23 01, read as 1234567. An empty field gives 0.
    const Case cases[] = {
        {{}, 0},
        {{0x33}, 0},
        {{0x34}, 1},
        {{0x43}, 10},
        {{0x9A, 0x78, 0x56, 0x34}, 1234567},
        {{0xCC, 0xCC, 0xCC, 0xCC}, 99999999},
        // Nibbles above 9 count with their face value: 0x3F - 0x33 = 0x0C.
        {{0x3F}, 12},
        // A byte below the offset wraps modulo 256: 0x00 - 0x33 = 0xCD, 13 + 12 * 10.
        {{0x00}, 133},
    };
    for (const Case& c : cases) {
        // A writable copy, since the table is const.
        Bytes w = c.wire;
        EXPECT_EQ(data_package_translate_to_int(w.data(), static_cast<uint16_t>(w.size())),
                  c.expected);
    }
}

TEST_F(Dlt645, ExtremeValuesOfEveryFormatArePrintedExactly) {
    // The table comes from a shared header, and each entry brings its own edition, code, value
    // bytes and expected text. The count check requires the whole value to be used, not just a
    // leading part.
    for (const fieldbus_test::MeterExtreme& e : fieldbus_test::meter_extremes()) {
        g_reply = e.v2007 ? reply_frame(0x91, cat(id2007(e.code), e.value))
                          : reply_frame(0x81, cat(id1997(e.code), e.value));
        const int count = read(e.code, e.v2007 ? DLT645_2007 : DLT645_1997);
        EXPECT_EQ(count, static_cast<int>(e.value.size())) << std::hex << e.code;
        EXPECT_EQ(text(result), e.text) << std::hex << e.code << " " << e.text;
    }
}

TEST_F(Dlt645, AMetersTimeKeepsItsDecimalDigits) {
    // The daily freeze at 23-12-25 10:30, minute first: printed as the digits the meter sent.
    g_reply = reply_frame(0x91, cat(id2007(0x05060101), {0x30, 0x10, 0x25, 0x12, 0x23}));
    ASSERT_EQ(read(0x05060101, DLT645_2007), 5);
    // The bytes stay BCD and in wire order: 0x30 for minute 30, not the binary 0x1E.
    EXPECT_EQ(Bytes(result, result + 5), (Bytes{0x30, 0x10, 0x25, 0x12, 0x23}));
}

}  // namespace
