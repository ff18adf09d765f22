// The field-bus decoder on frames built from the protocols' layouts: Modbus RTU (application
// protocol V1.1b3, serial line V1.02) and DL/T 645-2007/1997.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/sim_time.h"
#include "devices/dlt645_meter.h"
#include "devices/modbus_slave.h"
#include "frames.h"

namespace {

// Takes the frame body from the slave address on and appends its CRC low byte first, the order
// Modbus RTU sends. The CRC comes from the slave model's own crc16, so a good frame here means one
// that the decoder and that model agree on.
std::vector<uint8_t> rtu(std::vector<uint8_t> b) {
    const uint16_t crc = sim::ModbusSlave::crc16(b.data(), b.size());
    b.push_back(static_cast<uint8_t>(crc));
    b.push_back(static_cast<uint8_t>(crc >> 8));
    return b;
}

// A DL/T 645 frame: wake-up bytes, meter address (printed digits, most significant first),
// control code, data (0x33 added here), checksum, end.
std::vector<uint8_t> dlt(const std::string& meter, uint8_t ctrl, std::vector<uint8_t> data,
                         unsigned wake = 4) {
    // The wake-up bytes stand before the frame proper. `s` remembers where the first 0x68 goes, so
    // that the checksum below leaves them out.
    std::vector<uint8_t> f(wake, 0xFE);
    const size_t s = f.size();
    f.push_back(0x68);
    // The address goes out lowest pair of digits first: "210220003011" becomes 11 30 00 20 02 21.
    // Each pair is parsed in base 16 so that "21" gives the BCD byte 0x21, not 21 decimal. `meter`
    // must have twelve digits; with too few, substr or stoul throws.
    for (int i = 5; i >= 0; --i) {
        f.push_back(static_cast<uint8_t>(
            std::stoul(meter.substr(static_cast<size_t>(i) * 2, 2), nullptr, 16)));
    }
    f.push_back(0x68);
    f.push_back(ctrl);
    // The length is a single byte, so `data` must stay within 255 bytes. It counts the identifier
    // and the value together.
    f.push_back(static_cast<uint8_t>(data.size()));
    for (uint8_t d : data) {
        // The sum wraps at a byte: 0xF9 is sent as 0x2C.
        f.push_back(static_cast<uint8_t>(d + 0x33));
    }
    // The checksum is the sum modulo 256 of everything from the first 0x68 through the last data
    // byte, taken after the 0x33 offset has been added.
    uint8_t cs = 0;
    for (size_t i = s; i < f.size(); ++i) {
        cs = static_cast<uint8_t>(cs + f[i]);
    }
    f.push_back(cs);
    f.push_back(0x16);
    return f;
}

TEST(FrameDecoder, ModbusAndDlt645AsAPersonReadsThem) {
    std::vector<uint8_t> bad_crc = rtu({0x01, 0x03, 0x00, 0x10, 0x00, 0x01});
    // The last byte is the CRC's high half. Inverting it guarantees a mismatch while the body
    // stays readable, so the decoder must still describe the request and add its note.
    bad_crc.back() ^= 0xFF;
    std::vector<uint8_t> bad_sum = dlt("210220003011", 0x11, {0x00, 0x01, 0x01, 0x02}, 0);
    // The checksum is next to last, just before the closing 0x16. This frame is also built with no
    // wake-up bytes.
    bad_sum[bad_sum.size() - 2] ^= 1;
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        // The direction decides how the same function code is read. After 01 03, a request holds a
        // start and a count (10 01 00 02 is 4097 x2), while a reply holds a byte count and then
        // the values (04 00 EB FF FE is 235,65534).
        bool request;
        // The whole line, compared exactly. Coils are listed from the lowest bit, so 0x05 gives
        // 1,0,1,0,0,0,0,0. Function 0x83 is 0x03 with the exception bit set. The cut frame
        // announces six data bytes but holds two.
        const char* text;
        const char* json;  // a member the fields must hold
    } cases[] = {
        {"read registers", rtu({0x01, 0x03, 0x10, 0x01, 0x00, 0x02}), true,
         "slave 1 read holding registers 4097 x2", "\"count\":2"},
        {"registers read", rtu({0x01, 0x03, 0x04, 0x00, 0xEB, 0xFF, 0xFE}), false,
         "slave 1 read holding registers: 235,65534", "\"values\":[235,65534]"},
        {"coils read", rtu({0x02, 0x01, 0x01, 0x05}), false, "slave 2 read coils: 1,0,1,0,0,0,0,0",
         "\"function\":1"},
        {"write register", rtu({0x01, 0x06, 0x00, 0x10, 0x00, 0xD7}), true,
         "slave 1 write single register 16 = 215", "\"value\":215"},
        {"write coil echo", rtu({0x02, 0x05, 0x00, 0x10, 0xFF, 0x00}), false,
         "slave 2 write single coil 16 = 65280 done", "\"register\":16"},
        {"exception", rtu({0x01, 0x83, 0x02}), false,
         "slave 1 read holding registers: exception 2 (illegal data address)", "\"exception\":2"},
        {"bad CRC", bad_crc, true, "slave 1 read holding registers 16 x1 (bad CRC)",
         "\"crc_ok\":false"},
        {"2007 read", dlt("210220003011", 0x11, {0x00, 0x01, 0x01, 0x02}), true,
         "meter 210220003011 read 02010100", "\"id\":\"02010100\""},
        {"2007 voltage", dlt("210220003011", 0x91, {0x00, 0x01, 0x01, 0x02, 0x05, 0x22}), false,
         "meter 210220003011 02010100 = 220.5", "\"value\":\"220.5\""},
        {"2007 energy", dlt("210220003011", 0x91, {0x00, 0x00, 0x00, 0x00, 0x56, 0x34, 0x52, 0x01}),
         false, "meter 210220003011 00000000 = 15234.56", "\"checksum_ok\":true"},
        {"2007 negative current",
         dlt("210220003011", 0x91, {0x00, 0x01, 0x02, 0x02, 0x00, 0x25, 0x81}), false,
         "meter 210220003011 02020100 = -12.500", "\"value\":\"-12.500\""},
        {"2007 abnormal", dlt("210220003011", 0xD1, {0x02}), false,
         "meter 210220003011 abnormal reply, error 2", "\"error\":2"},
        {"1997 voltage", dlt("000019970512", 0x81, {0x11, 0xB6, 0x21, 0x02}, 0), false,
         "meter 000019970512 B611 = 221", "\"id\":\"B611\""},
        {"bad checksum", bad_sum, true, "meter 210220003011 read 02010100 (bad checksum)",
         "\"checksum_ok\":false"},
        {"cut DL/T 645",
         {0xFE, 0x68, 0x11, 0x30, 0x00, 0x20, 0x02, 0x21, 0x68, 0x91, 0x06, 0x33, 0x34},
         false,
         "meter 210220003011 cut frame",
         "\"cut\":true"},
        {"noise", {0x5A, 0xC3}, false, "unknown bytes", "\"bytes\":\"5A C3\""},
    };
    for (const auto& c : cases) {
        const control::DecodedFrame d = control::decode_frame(c.bytes, c.request);
        EXPECT_EQ(d.text, c.text) << c.what;
        EXPECT_NE(d.json.find(c.json), std::string::npos) << c.what << ": " << d.json;
    }
}

// Values as DL/T 645 writes them (2007 appendix A, 1997 section 10): the combined energies'
// sign in the top bit, the other energies' top digit a digit, each quantity's decimals, a block
// shown by its first element.
TEST(FrameDecoder, Dlt645ValuesByTheirItemsScale) {
    const struct {
        // 0x91 is a 2007 reply with a four-byte identifier, 0x81 a 1997 reply with a two-byte one.
        // Both identifiers are written low byte first.
        uint8_t ctrl;
        std::vector<uint8_t> data;  // identifier, then value, without the offset
        // The text after the meter address. In a signed energy, F9 99 99 99 loses its top bit and
        // reads -799999.99; in 00010000 the same bit belongs to the digit 8, giving 800000.00.
        const char* text;
    } cases[] = {
        {0x91, {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x80}, "00000000 = -0.01"},
        {0x91, {0x00, 0x02, 0x00, 0x00, 0x34, 0x12, 0x00, 0x80}, "00000200 = -12.34"},
        {0x91, {0x00, 0x00, 0x03, 0x00, 0x99, 0x99, 0x99, 0xF9}, "00030000 = -799999.99"},
        {0x91, {0x00, 0x00, 0x04, 0x00, 0x50, 0x00, 0x00, 0x80}, "00040000 = -0.50"},
        {0x91, {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x80}, "00010000 = 800000.00"},
        {0x91, {0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x80}, "00020000 = 800000.00"},
        {0x91,
         {0x00, 0xFF, 0x00, 0x00, 0x67, 0x45, 0x23, 0x81, 0x11, 0x11, 0, 0},
         "0000FF00 = -12345.67"},
        {0x91, {0x00, 0x01, 0x0C, 0x02, 0x01, 0x12}, "020C0100 = 120.1"},
        {0x91, {0x00, 0xFF, 0x01, 0x02, 0x05, 0x22, 0x10, 0x23, 0x00, 0x21}, "0201FF00 = 220.5"},
        {0x91,
         {0x00, 0xFF, 0x03, 0x02, 0x46, 0x23, 0x83, 0x01, 0x00, 0x01, 0x02, 0x00, 0x01},
         "0203FF00 = -3.2346"},
        {0x81, {0x41, 0xB6, 0x50, 0x12}, "B641 = 12.50"},
        {0x81, {0x50, 0xB6, 0x50, 0x09}, "B650 = 0.950"},
        {0x81, {0x30, 0xB6, 0x45, 0x23, 0x81}, "B630 = 81.2345"},
        {0x81, {0x10, 0x91, 0x55, 0x80, 0x04, 0x82}, "9110 = 820480.55"},
        {0x81, {0x1F, 0xB6, 0x21, 0x02, 0x19, 0x02, 0x22, 0x02}, "B61F = 221"},
        {0x81, {0x1F, 0x90, 0x55, 0x80, 0x04, 0x02, 0x00, 0x01, 0x00, 0x00}, "901F = 20480.55"},
    };
    for (const auto& c : cases) {
        const control::DecodedFrame d =
            control::decode_frame(dlt("210220003011", c.ctrl, c.data), false);
        EXPECT_EQ(d.text, std::string("meter 210220003011 ") + c.text);
    }
}

// What the meter model writes, the decoder reads back, sign and decimals included.
TEST(FrameDecoder, ReadsTheMeterModelsValues) {
    using Edition = sim::Dlt645Meter::Edition;
    // Declared before the meters built with it, so it is destroyed after them.
    sim::Scheduler sched;
    // The address is given highest pair first, matching the "210220003011" used for the frames
    // below.
    sim::Dlt645Meter m07(sched, "m07", Edition::k2007, {0x21, 0x02, 0x20, 0x00, 0x30, 0x11});
    sim::Dlt645Meter m97(sched, "m97", Edition::k1997, {0x21, 0x02, 0x20, 0x00, 0x30, 0x11});
    const struct {
        Edition edition;
        uint32_t code;
        // Given in the item's own unit; the expected text also fixes the trailing zeros, so -0.95
        // must come back as -0.950.
        double value;
        const char* text;
    } cases[] = {
        {Edition::k2007, 0x00000000, -1234.56, "00000000 = -1234.56"},
        {Edition::k2007, 0x00030000, -0.07, "00030000 = -0.07"},
        {Edition::k2007, 0x00040100, -799999.99, "00040100 = -799999.99"},
        {Edition::k2007, 0x00010000, 12345.67, "00010000 = 12345.67"},
        {Edition::k2007, 0x02020100, -5.123, "02020100 = -5.123"},
        {Edition::k2007, 0x020C0200, 120.0, "020C0200 = 120.0"},
        {Edition::k2007, 0x02060000, -0.95, "02060000 = -0.950"},
        {Edition::k1997, 0xB611, 221, "B611 = 221"},
        {Edition::k1997, 0xB622, 4.87, "B622 = 4.87"},
        {Edition::k1997, 0xB630, 3.2871, "B630 = 3.2871"},
        {Edition::k1997, 0xB642, 1.25, "B642 = 1.25"},
        {Edition::k1997, 0xB653, 0.951, "B653 = 0.951"},
        {Edition::k1997, 0x9124, 20480.55, "9124 = 20480.55"},
    };
    for (const auto& c : cases) {
        const bool y2007 = c.edition == Edition::k2007;
        sim::Dlt645Meter& m = y2007 ? m07 : m97;
        // An item the model refuses ends the test here, before a value that was never set could be
        // decoded.
        ASSERT_TRUE(m.set_value(c.code, c.value)) << c.text;
        std::vector<uint8_t> data;
        // Identifier low byte first: 0x02020100 becomes 00 01 02 02, and 0xB611 becomes 11 B6.
        for (unsigned k = 0; k < (y2007 ? 4u : 2u); ++k) {
            data.push_back(static_cast<uint8_t>(c.code >> (8 * k)));
        }
        // The model supplies only the value bytes; dlt() adds the offset and the framing. Begin
        // and end come from two separate calls, so item() has to return the same container both
        // times.
        data.insert(data.end(), m.item(c.code).begin(), m.item(c.code).end());
        const control::DecodedFrame d =
            control::decode_frame(dlt("210220003011", y2007 ? 0x91 : 0x81, data), false);
        EXPECT_EQ(d.text, std::string("meter 210220003011 ") + c.text);
    }
}

}  // namespace
