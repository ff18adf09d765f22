// The readings' numbers in the telemetry and reply texts, byte for byte: a table of single-
// precision values (ties, values just either side of a rounding edge, signed zeros, the ends
// of the range) with the texts the gateway has always printed ("%.2f" through double
// precision), and random values of every magnitude against the host C library's "%.2f".
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "parseDeviceMessage.h"

namespace {

// The entry of one meter point whose result holds `f` (and, for nine bytes, a demand time).
std::string meter_entry(float f, uint8_t rx_len) {
    DEVICE_PARAMS device;
    READ_DLT645_COMMAND point;
    std::memset(&device, 0, sizeof device);
    std::memset(&point, 0, sizeof point);
    std::memcpy(device.deviceID, "M", 2);
    std::memcpy(point.keyword, "k", 2);
    std::memcpy(point.data, &f, sizeof f);
    const uint8_t time[5] = {0x59, 0x23, 0x31, 0x12, 0x99};
    std::memcpy(point.data + 4, time, sizeof time);
    point.rxLen = rx_len;
    char out[TELEMETRY_ENTRY_LEN];
    size_t n = telemetry_entry_dlt645(out, &device, &point);
    return std::string(out, n);
}

std::string meter_reply(float f, int rs) {
    uint8_t buf[10] = {0, 0, 0, 0, 0x59, 0x23, 0x31, 0x12, 0x99, 0};
    std::memcpy(buf, &f, sizeof f);
    char out[MQTT_REPLY_LEN];
    size_t n =
        format_command_reply(out, sizeof out, "1", "e", "M", "8", 1, REPLY_METER, 0, buf, rs);
    return std::string(out, n);
}

// Every text a value appears in, for the value's text `v`.
void expect_value_texts(float f, const std::string& v) {
    EXPECT_EQ(meter_entry(f, 4), R"({"deviceId":"M","k": )" + v + "},");
    EXPECT_EQ(meter_entry(f, 9), R"({"deviceId":"M","k":"9912312359)" + v + "\"},");
    const std::string head = R"({"action":"1","identifier":"e","deviceId":"M","messageId":"8",)"
                             R"("state":1,"value":)";
    EXPECT_EQ(meter_reply(f, 4), head + v + "}");
    EXPECT_EQ(meter_reply(f, 8), head + "\"9912312359" + v + "\"}");
}

struct ValueCase {
    float value;
    const char* text;
};

const ValueCase kValues[] = {
    {0.0f, "0.00"},
    {-0.0f, "-0.00"},
    {0.00100000005f, "0.00"},
    {-0.00100000005f, "-0.00"},
    {0.00400000019f, "0.00"},
    {0.00499999989f, "0.00"},  // 0.005 as a float lies below the tie
    {0.00500000035f, "0.01"},
    {0.0149999997f, "0.01"},
    {0.0250000004f, "0.03"},
    {0.0450000018f, "0.05"},
    {0.125f, "0.12"},  // exact ties go to the even digit
    {-0.125f, "-0.12"},
    {0.375f, "0.38"},
    {-0.375f, "-0.38"},
    {0.625f, "0.62"},
    {0.875f, "0.88"},
    {1.005f, "1.00"},
    {1.625f, "1.62"},
    {2.5f, "2.50"},
    {2.67499995f, "2.67"},
    {12.3450003f, "12.35"},
    {99.9950027f, "100.00"},  // the carry runs into the integer part
    {99.9949951f, "99.99"},
    {0.994999945f, "0.99"},
    {0.995000005f, "1.00"},
    {9.99499989f, "9.99"},
    {-9.99499989f, "-9.99"},
    {123456.781f, "123456.78"},
    {1000000.0f, "1000000.00"},
    {16777215.0f, "16777215.00"},
    {16777216.0f, "16777216.00"},
    {2147483648.0f, "2147483648.00"},
    {4294967296.0f, "4294967296.00"},
    {1e10f, "10000000000.00"},
    {-1234.5f, "-1234.50"},
    {0.300000012f, "0.30"},
    {0.699999988f, "0.70"},
    {1.10000002f, "1.10"},
    {229.899994f, "229.90"},
    {50.0f, "50.00"},
    {FLT_MAX, "340282346638528859811704183484516925440.00"},
    {-3.0e38f, "-300000000549775575777803994281145270272.00"},
    {FLT_MIN, "0.00"},
    {1.40129846e-45f, "0.00"},  // the smallest subnormal
    {-1.40129846e-45f, "-0.00"},
};

TEST(NumberText, TableOfValuesInEveryText) {
    for (const ValueCase& c : kValues) {
        SCOPED_TRACE(c.text);
        expect_value_texts(c.value, c.text);
    }
}

// What the host's "%.2f" prints for `f`, the reference for values of any magnitude.
std::string reference(float f) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(f));
    return buf;
}

TEST(NumberText, RandomValuesOfEveryMagnitudeAsPrintf) {
    std::mt19937 rng(4242);
    for (int i = 0; i < 300000; ++i) {
        uint32_t bits = rng();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        if (!std::isfinite(f)) {
            continue;
        }
        ASSERT_EQ(meter_entry(f, 4), R"({"deviceId":"M","k": )" + reference(f) + "},")
            << "bits " << std::hex << bits;
    }
}

// Meter values decode as a count of a power of ten (three decimals for currents, four for
// powers): every such value up to a million counts, with its sign.
TEST(NumberText, DecodedMeterValuesAsPrintf) {
    for (int decimals : {1, 2, 3, 4}) {
        const double divisor = std::pow(10.0, decimals);
        for (int32_t n = -2000000; n <= 2000000; n += (n > -20000 && n < 20000) ? 1 : 997) {
            const float f = static_cast<float>(static_cast<double>(n) / divisor);
            ASSERT_EQ(meter_entry(f, 4), R"({"deviceId":"M","k": )" + reference(f) + "},")
                << n << " / 10^" << decimals;
        }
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

// Values a meter cannot deliver keep the C library's texts of the chip.
TEST(NumberText, InfiniteAndNotANumber) {
    EXPECT_EQ(meter_entry(INFINITY, 4), R"({"deviceId":"M","k": inf},)");
    EXPECT_EQ(meter_entry(-INFINITY, 4), R"({"deviceId":"M","k": -inf},)");
    EXPECT_EQ(meter_entry(NAN, 4), R"({"deviceId":"M","k": nan},)");
}

}  // namespace
