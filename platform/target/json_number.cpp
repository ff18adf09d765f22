// The number conversion cJSON uses on the chip (its build maps strtod here). The C library's
// strtod converts every text exactly with big-number arithmetic, some 8 KB of code; a command
// carries integers and short decimals, which one or two IEEE operations convert exactly.
#include "json_number.h"

#include <cerrno>
#include <cmath>
#include <cstdint>

namespace {

// 2^53: every integer up to it is a double.
constexpr uint64_t kExactMantissa = 1ULL << 53;
// 10^0 .. 10^22 are doubles exactly (5^22 < 2^53).
constexpr int kExactPower = 22;
// Beyond these the value is infinite or zero whatever 19 digits precede the exponent.
constexpr int kOverflowExponent = 330;
constexpr int kUnderflowExponent = -343;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// 10^n for 0 <= n <= 22, exactly: every partial product is a double too.
double power_of_ten(int n) {
    double p = 1.0;
    while (n-- > 0) {
        p *= 10.0;
    }
    return p;
}

// m * 10^e without overflow into a wrong integer; false when it does not fit 64 bits.
bool scaled_integer(uint64_t m, int e, uint64_t* out) {
    for (; e > 0; --e) {
        if (m > UINT64_MAX / 10U) {
            return false;
        }
        m *= 10U;
    }
    *out = m;
    return true;
}

// Whether m (not zero) is a double exactly: at most 53 bits between its highest and lowest one
// (trailing decimal zeros bring trailing binary ones' worth of zeros with them).
bool exact_double(uint64_t m) {
    return (m >> __builtin_ctzll(m)) <= kExactMantissa;
}

// m * 10^e, exactly where one rounding suffices, else by steps of 10^22.
double convert(uint64_t m, int e, bool exact_digits) {
    if (exact_digits) {
        uint64_t whole;
        if (e >= 0 && scaled_integer(m, e, &whole)) {
            return static_cast<double>(whole);
        }
        const bool exact = exact_double(m);
        if (exact && e > 0 && e <= kExactPower) {
            return static_cast<double>(m) * power_of_ten(e);
        }
        if (exact && e < 0 && e >= -kExactPower) {
            return static_cast<double>(m) / power_of_ten(-e);
        }
        if (exact && e > kExactPower && scaled_integer(m, e - kExactPower, &whole) &&
            exact_double(whole)) {
            return static_cast<double>(whole) * power_of_ten(kExactPower);
        }
    }
    double v = static_cast<double>(m);
    while (e != 0) {
        const int step = e > kExactPower ? kExactPower : (e < -kExactPower ? -kExactPower : e);
        v = step > 0 ? v * power_of_ten(step) : v / power_of_ten(-step);
        e -= step;
    }
    return v;
}

}  // namespace

extern "C" double json_strtod(const char* text, char** end) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        ++p;
    }
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') {
        ++p;
    }
    uint64_t m = 0U;  // the significant digits while they fit 64 bits
    int e = 0;        // the value is m * 10^e
    bool exact_digits = true;
    bool any = false;
    bool point = false;
    for (;; ++p) {
        if (*p == '.' && !point) {
            point = true;
            continue;
        }
        if (!is_digit(*p)) {
            break;
        }
        any = true;
        const unsigned d = static_cast<unsigned>(*p - '0');
        if (m < UINT64_MAX / 10U || (m == UINT64_MAX / 10U && d <= UINT64_MAX % 10U)) {
            m = m * 10U + d;
            e -= point ? 1 : 0;
        } else {
            e += point ? 0 : 1;  // a digit beyond those kept
            exact_digits = exact_digits && d == 0U;
        }
    }
    if (!any) {
        if (end != nullptr) {
            *end = const_cast<char*>(text);
        }
        return 0.0;
    }
    if (*p == 'e' || *p == 'E') {
        const char* q = p + 1;
        const bool minus = *q == '-';
        if (*q == '-' || *q == '+') {
            ++q;
        }
        if (is_digit(*q)) {
            int x = 0;
            for (; is_digit(*q); ++q) {
                if (x < 100000) {
                    x = x * 10 + (*q - '0');
                }
            }
            e += minus ? -x : x;
            p = q;
        }
    }
    if (end != nullptr) {
        *end = const_cast<char*>(p);
    }
    double v = 0.0;
    if (m != 0U) {
        if (e > kOverflowExponent) {
            v = HUGE_VAL;
        } else if (e >= kUnderflowExponent) {
            v = convert(m, e, exact_digits);
        }
        if (v == 0.0 || std::isinf(v)) {
            errno = ERANGE;
        }
    }
    return negative ? -v : v;
}
