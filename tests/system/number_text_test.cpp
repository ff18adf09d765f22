// The readings' numbers in the telemetry and reply texts, byte for byte: a table of meter
// numbers (the decoder's hundredths with their sign: zero, signed zero, the ends of the range,
// the digits a float would lose) with their texts, random meter numbers against wide
// arithmetic, and scaled register readings of every width and precision.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "dlt645_data.h"
#include "parseDeviceMessage.h"

namespace {

// The entry of one meter point whose result holds the meter number `code` (and, for nine
// bytes, a demand time).
std::string meter_entry(uint32_t code, uint8_t rx_len) {
    DEVICE_PARAMS device;
    READ_DLT645_COMMAND point;
    std::memset(&device, 0, sizeof device);
    std::memset(&point, 0, sizeof point);
    std::memcpy(device.deviceID, "M", 2);
    std::memcpy(point.keyword, "k", 2);
    std::memcpy(point.data, &code, sizeof code);
    const uint8_t time[5] = {0x59, 0x23, 0x31, 0x12, 0x99};
    std::memcpy(point.data + 4, time, sizeof time);
    point.rxLen = rx_len;
    char out[TELEMETRY_ENTRY_LEN];
    size_t n = telemetry_entry_dlt645(out, &device, &point);
    return std::string(out, n);
}

std::string meter_reply(uint32_t code, int rs) {
    uint8_t buf[10] = {0, 0, 0, 0, 0x59, 0x23, 0x31, 0x12, 0x99, 0};
    std::memcpy(buf, &code, sizeof code);
    char out[MQTT_REPLY_LEN];
    size_t n =
        format_command_reply(out, sizeof out, "1", "e", "M", "8", 1, REPLY_METER, 0, buf, rs);
    return std::string(out, n);
}

// Every text a value appears in, for the value's text `v`.
void expect_value_texts(uint32_t code, const std::string& v) {
    EXPECT_EQ(meter_entry(code, 4), R"({"deviceId":"M","k": )" + v + "},");
    EXPECT_EQ(meter_entry(code, 9), R"({"deviceId":"M","k":"9912312359)" + v + "\"},");
    const std::string head = R"({"action":"1","identifier":"e","deviceId":"M","messageId":"8",)"
                             R"("state":1,"value":)";
    EXPECT_EQ(meter_reply(code, 4), head + v + "}");
    EXPECT_EQ(meter_reply(code, 8), head + "\"9912312359" + v + "\"}");
}

constexpr uint32_t kMinus = DLT645_NUMBER_SIGN;

struct ValueCase {
    uint32_t code;
    const char* text;
};

const ValueCase kValues[] = {
    {0, "0.00"},
    {kMinus, "-0.00"},  // a sign bit on zero digits, as "%.2f" prints -0.0
    {1, "0.01"},
    {kMinus | 1, "-0.01"},
    {99, "0.99"},
    {100, "1.00"},
    {12345, "123.45"},
    {65432109, "654321.09"},  // eight digits, which a float cannot hold
    {99999999, "999999.99"},
    {kMinus | 79999999, "-799999.99"},
    {166666665, "1666666.65"},  // every nibble 15 at its face value
    {0x7FFFFFFF, "21474836.47"},
    {kMinus | 0x7FFFFFFF, "-21474836.47"},
};

TEST(NumberText, TableOfValuesInEveryText) {
    for (const ValueCase& c : kValues) {
        SCOPED_TRACE(c.text);
        expect_value_texts(c.code, c.text);
    }
}

TEST(NumberText, RandomMeterNumbersAgainstWideArithmetic) {
    std::mt19937 rng(4242);
    for (int i = 0; i < 300000; ++i) {
        const uint32_t code = rng();
        const long long magnitude = static_cast<long long>(code & ~kMinus);
        char want[32];
        std::snprintf(want, sizeof want, "%s%lld.%02lld", (code & kMinus) != 0 ? "-" : "",
                      magnitude / 100, magnitude % 100);
        ASSERT_EQ(meter_entry(code, 4), R"({"deviceId":"M","k": )" + std::string(want) + "},")
            << std::hex << code;
    }
}

// Scaled register readings: raw / 10^precise to hundredths, half up, against wide arithmetic.
TEST(NumberText, ScaledReadingsOfEveryWidthAndPrecision) {
    std::mt19937 rng(99);
    for (int i = 0; i < 200000; ++i) {
        const uint32_t raw = i < 16 ? UINT32_MAX - static_cast<uint32_t>(i) : rng() >> (rng() % 32);
        const uint8_t precise = static_cast<uint8_t>(rng() % 16);
        // floor(raw * 100 / 10^precise + 1/2), in 128 bits.
        unsigned __int128 divisor = 1;
        for (uint8_t k = 0; k < precise; ++k) {
            divisor *= 10U;
        }
        const unsigned __int128 hundredths =
            (static_cast<unsigned __int128>(raw) * 200U + divisor) / (divisor * 2U);
        char want[48];
        std::snprintf(want, sizeof want, "%llu.%02u",
                      static_cast<unsigned long long>(hundredths / 100U),
                      static_cast<unsigned>(hundredths % 100U));
        char out[SCALED_TEXT_LEN];
        format_scaled(out, sizeof out, raw, precise);
        ASSERT_STREQ(out, want) << raw << " / 10^" << static_cast<int>(precise);
    }
}

}  // namespace
