// snprintf and vsnprintf for the chip, in place of newlib-nano's (2.9 KB with the stream and
// reallocation code its string output drags along). They take the directives the firmware's
// texts use: flags '-' and '0', a width (digits or '*'), the length 'l', and the conversions d,
// i, u, x, X, c, s and %. A directive outside these is written out as it stands, so a text
// never loses what follows it; the host test of this file checks that every format string in
// the firmware keeps to them. The count returned is the full length of the text, as C's.
#include <cstdarg>
#include <cstddef>

namespace {

struct Out {
    char* buf;
    size_t size;
    size_t n;  // characters of the whole text so far
};

void put(Out& o, char c) {
    if (o.n + 1U < o.size) {
        o.buf[o.n] = c;
    }
    ++o.n;
}

void pad(Out& o, char c, int count) {
    for (; count > 0; --count) {
        put(o, c);
    }
}

// `text` of `len` characters within `width`, blanks before it or after it (`left`), or zeros
// after its sign for a number.
void field(Out& o, const char* text, int len, int width, bool left, bool zeros) {
    if (left) {
        for (int i = 0; i < len; ++i) {
            put(o, text[i]);
        }
        pad(o, ' ', width - len);
        return;
    }
    if (zeros && len > 0 && text[0] == '-') {
        put(o, '-');
        ++text;
        --len;
        --width;
    }
    pad(o, zeros ? '0' : ' ', width - len);
    for (int i = 0; i < len; ++i) {
        put(o, text[i]);
    }
}

}  // namespace

extern "C" int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
    Out o{buf, size, 0U};
    while (*fmt != '\0') {
        if (*fmt != '%') {
            put(o, *fmt++);
            continue;
        }
        const char* start = fmt++;
        bool left = false;
        bool zeros = false;
        for (;; ++fmt) {
            if (*fmt == '-') {
                left = true;
            } else if (*fmt == '0') {
                zeros = true;
            } else {
                break;
            }
        }
        int width = 0;
        if (*fmt == '*') {
            width = va_arg(ap, int);
            if (width < 0) {
                left = true;
                width = -width;
            }
            ++fmt;
        }
        for (; *fmt >= '0' && *fmt <= '9'; ++fmt) {
            width = width * 10 + (*fmt - '0');
        }
        const bool is_long = *fmt == 'l';
        if (is_long) {
            ++fmt;
        }
        // 'll' and every other length fall to the default below.
        const char conv = *fmt;
        char digits[24];  // a 64-bit magnitude and its sign (on the host)
        char* end = digits + sizeof digits;
        char* d = end;
        unsigned long v = 0U;
        bool negative = false;
        unsigned base = 10U;
        const char* hex = "0123456789abcdef";
        switch (conv) {
            case 'd':
            case 'i': {
                const long s = is_long ? va_arg(ap, long) : va_arg(ap, int);
                negative = s < 0;
                v = negative ? 0UL - static_cast<unsigned long>(s) : static_cast<unsigned long>(s);
                break;
            }
            case 'X':
                hex = "0123456789ABCDEF";
                base = 16U;
                v = is_long ? va_arg(ap, unsigned long) : va_arg(ap, unsigned);
                break;
            case 'x':
                base = 16U;
                v = is_long ? va_arg(ap, unsigned long) : va_arg(ap, unsigned);
                break;
            case 'u':
                v = is_long ? va_arg(ap, unsigned long) : va_arg(ap, unsigned);
                break;
            case 'c': {
                const char c = static_cast<char>(va_arg(ap, int));
                field(o, &c, 1, width, left, false);
                ++fmt;
                continue;
            }
            case 's': {
                const char* s = va_arg(ap, const char*);
                int len = 0;
                while (s[len] != '\0') {
                    ++len;
                }
                field(o, s, len, width, left, false);
                ++fmt;
                continue;
            }
            case '%':
                put(o, '%');
                ++fmt;
                continue;
            default:
                // Not a directive taken here: written as it stands (the text's end included).
                for (; start < fmt; ++start) {
                    put(o, *start);
                }
                continue;
        }
        do {
            *--d = hex[v % base];
            v /= base;
        } while (v != 0U);
        if (negative) {
            *--d = '-';
        }
        field(o, d, static_cast<int>(end - d), width, left, zeros && !left);
        ++fmt;
    }
    if (size != 0U) {
        buf[o.n < size ? o.n : size - 1U] = '\0';
    }
    return static_cast<int>(o.n);
}

extern "C" int snprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}
