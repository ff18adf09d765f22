// The chip's number conversion for cJSON against the host C library's strtod, which converts
// every decimal text exactly: the same double and the same end for what a command can carry,
// the same end and a close value for any other text of the characters cJSON hands over.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "json_number.h"

namespace {

struct Conversion {
    double value;
    size_t used;  // characters taken
    int error;
};

Conversion ours(const std::string& s) {
    char* end = nullptr;
    errno = 0;
    double v = json_strtod(s.c_str(), &end);
    return {v, static_cast<size_t>(end - s.c_str()), errno};
}

Conversion reference(const std::string& s) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    return {v, static_cast<size_t>(end - s.c_str()), errno};
}

uint64_t bits(double d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// Same double, sign of zero included, and the same end.
void expect_exact(const std::string& s) {
    Conversion a = ours(s);
    Conversion b = reference(s);
    EXPECT_EQ(a.used, b.used) << '"' << s << '"';
    EXPECT_EQ(bits(a.value), bits(b.value))
        << '"' << s << "\" gives " << a.value << ", strtod " << b.value;
}

// Units in the last place between two finite doubles of the same sign.
uint64_t ulps(double a, double b) {
    uint64_t x = bits(std::fabs(a));
    uint64_t y = bits(std::fabs(b));
    return x > y ? x - y : y - x;
}

void expect_close(const std::string& s, uint64_t max_ulps) {
    Conversion a = ours(s);
    Conversion b = reference(s);
    ASSERT_EQ(a.used, b.used) << '"' << s << '"';
    if (std::isinf(b.value) || b.value == 0.0 || std::fpclassify(b.value) == FP_SUBNORMAL) {
        // Near the ends of the range only the class and the sign have to agree.
        EXPECT_EQ(std::signbit(a.value), std::signbit(b.value)) << '"' << s << '"';
        EXPECT_EQ(std::isinf(a.value), std::isinf(b.value)) << '"' << s << '"';
        EXPECT_LE(std::fabs(a.value), std::isinf(b.value) ? INFINITY : 1e-300) << '"' << s << '"';
        return;
    }
    ASSERT_FALSE(std::isinf(a.value)) << '"' << s << '"';
    EXPECT_EQ(std::signbit(a.value), std::signbit(b.value)) << '"' << s << '"';
    EXPECT_LE(ulps(a.value, b.value), max_ulps)
        << '"' << s << "\" gives " << a.value << ", strtod " << b.value;
}

// Texts a command can hold, and those at the edges of the exact range: the same double.
TEST(JsonNumber, FormsAndEdgesAreExact) {
    for (const char* s :
         {// plain numbers, signs and zeros
          "0", "-0", "+0", "00", "-000.000", "1", "-1", "+7", "0007", "65535", "65536", "-1.5",
          "2147483647", "2147483648", "-2147483648", "-2147483649", "4294967295",
          // points and exponents
          "1.", ".5", "-.5", "1.e3", "1e3", "1E3", "1e+3", "1E-3", "1.5e2", "25e-1", "100e-2",
          "0.1", "0.2", "0.3", "3.14159", "1234.5678", "0.000001", "123456.789e-3",
          // where the text ends early
          "", "-", "+", ".", "-.", "e5", ".e5", "1e", "1e+", "1E-", "1e+-3", "1-2", "1.2.3", "--1",
          "+-1", "1..2", "1ee2", "12e3e4", "-e", " 42", "\t-3", "7 ",
          // the edges of the exact range
          "9007199254740992", "9007199254740993", "9007199254740995", "18446744073709551615",
          "18446744073709551616", "12345678901234567890", "1e22", "1e23", "9e22", "123e20",
          "4.5e-22", "1e-22", "8.5e37", "1234567890123456789", "65535.00000000000000000000",
          // beyond the range either way
          "1e309", "-1e999999999999", "1e-400", "1e00000000000000000000001"}) {
        expect_exact(s);
    }
}

// Texts beyond the exact range: the same end and a close value.
TEST(JsonNumber, OtherTextsComeClose) {
    for (const char* s :
         {"1e-23", "1e308", "1.7976931348623157e308", "1e-320", "2.2250738585072014e-308",
          "100000000000000000000000000001", "0.00000000000000000001", "65534.99999999999999",
          "0.1234567890123456789", "1234567890.123456789", "3.141592653589793238462643383279"}) {
        expect_close(s, 4);
    }
}

TEST(JsonNumber, RangeErrorsAsStrtod) {
    for (const char* s : {"1e309", "-1e400", "1e99999999999999999"}) {
        Conversion a = ours(s);
        EXPECT_TRUE(std::isinf(a.value)) << s;
        EXPECT_EQ(a.error, ERANGE) << s;
    }
    for (const char* s : {"1e-400", "-1e-99999"}) {
        Conversion a = ours(s);
        EXPECT_EQ(a.value, 0.0) << s;
        EXPECT_EQ(a.error, ERANGE) << s;
    }
    EXPECT_EQ(ours("0e999999").error, 0);
    EXPECT_EQ(ours("123").error, 0);
}

TEST(JsonNumber, NullEndIsAllowed) {
    EXPECT_EQ(json_strtod("12.5", nullptr), 12.5);
    EXPECT_EQ(json_strtod("x", nullptr), 0.0);
}

// Every value a write command may carry, in the forms a cloud client may print it.
TEST(JsonNumber, EveryCommandValueInEveryFormIsExact) {
    for (uint32_t n = 0; n <= 70000; ++n) {
        const std::string d = std::to_string(n);
        for (const std::string& s : {d, "-" + d, d + ".0", d + ".000", d + "e0", d + "00e-2",
                                     "0" + d, d + ".5", d + ".25", d + "e-1", d + "E+2"}) {
            Conversion a = ours(s);
            Conversion b = reference(s);
            ASSERT_EQ(bits(a.value), bits(b.value)) << s;
            ASSERT_EQ(a.used, b.used) << s;
        }
    }
}

TEST(JsonNumber, RandomIntegersAndShortDecimalsAreExact) {
    std::mt19937_64 rng(20240613);
    for (int i = 0; i < 200000; ++i) {
        // Integers of every width up to 64 bits.
        uint64_t v = rng() >> (rng() % 64);
        expect_exact(std::to_string(v));
        // Decimals of up to 15 digits, a point anywhere, worth the digits times a power of ten up
        // to 22 each way.
        const int digits = 1 + static_cast<int>(rng() % 15);
        std::string m;
        for (int k = 0; k < digits; ++k) {
            m += static_cast<char>('0' + rng() % 10);
        }
        const size_t at = rng() % (m.size() + 1);
        std::string s = m.substr(0, at) + "." + m.substr(at);
        const int power = static_cast<int>(rng() % 45) - 22;
        const int places = static_cast<int>(m.size() - at);
        if (power + places != 0 || rng() % 2) {
            s += "e" + std::to_string(power + places);
        }
        if (s[0] == '.' && rng() % 2) {
            s = "0" + s;
        }
        expect_exact(s);
        if (HasFailure()) {
            return;
        }
    }
}

// Any text of the characters cJSON copies for a number: the same end, a value within a few
// units in the last place (the exact range above is a part of these).
TEST(JsonNumber, AnyTextOfNumberCharactersEndsAsStrtodAndComesClose) {
    std::mt19937 rng(7);
    const char alphabet[] = "0123456789012345678901234567890123456789+-eE.";
    for (int i = 0; i < 300000; ++i) {
        std::string s;
        const size_t len = rng() % 40;
        for (size_t k = 0; k < len; ++k) {
            s += alphabet[rng() % (sizeof alphabet - 1)];
        }
        expect_close(s, 16);
        if (HasFailure()) {
            return;
        }
    }
}

}  // namespace
