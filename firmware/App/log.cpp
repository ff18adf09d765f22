// Diagnostics log and the character output of the formatted-print functions.
#include "log.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "gd32f10x.h"

static const char* log_level_name(logLevel_t logLevel) {
    switch (logLevel) {
        case LOG_INFO:
            return "INFO";
        case LOG_DEBUG:
            return "DEBUG";
        case LOG_WARN:
            return "WARN";
        case LOG_ERROR:
            return "ERROR";
        default:
            return nullptr;
    }
}

// One character on the maintenance port; it returns once the transmitter has taken it, so that
// no later write (the start-up byte's, the next line's) overwrites it in the data register.
void log_putc(char ch) {
    usart_data_transmit(USART2, static_cast<uint8_t>(ch));
    while (usart_flag_get(USART2, USART_FLAG_TBE) == RESET) {
        gd32_wait_hint();
    }
}

// "%-*s": the whole text, then blanks up to `width`.
static void log_puts(const char* text, size_t width) {
    size_t n = 0U;
    for (; text[n] != '\0'; ++n) {
        log_putc(text[n]);
    }
    for (; n < width; ++n) {
        log_putc(' ');
    }
}

// The message with its control characters written as escapes (a received command may carry CR
// and LF), so that a message can never end its line or start another.
static void log_escaped(const char* text) {
    static const char kHex[] = "0123456789ABCDEF";
    for (; *text != '\0'; ++text) {
        const unsigned char c = static_cast<unsigned char>(*text);
        if (c >= 0x20U && c != 0x7FU) {
            log_putc(static_cast<char>(c));
            continue;
        }
        log_putc('\\');
        if (c == '\r') {
            log_putc('r');
        } else if (c == '\n') {
            log_putc('n');
        } else if (c == '\t') {
            log_putc('t');
        } else {
            log_putc('x');
            log_putc(kHex[c >> 4]);
            log_putc(kHex[c & 0xFU]);
        }
    }
}

// "%4d".
static void log_line_number(int line) {
    char digits[12];
    size_t n = 0U;
    unsigned magnitude = line < 0 ? 0U - static_cast<unsigned>(line) : static_cast<unsigned>(line);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10U);
        magnitude /= 10U;
    } while (magnitude != 0U);
    if (line < 0) {
        digits[n++] = '-';
    }
    for (size_t pad = n; pad < 4U; ++pad) {
        log_putc(' ');
    }
    while (n != 0U) {
        log_putc(digits[--n]);
    }
}

void LogPrint(logLevel_t logLevel, const char* func, const int line, const char* fmt, ...) {
    char message[LOG_LEN_MAX];
    va_list args;
    va_start(args, fmt);
    vsnprintf(message, sizeof(message), fmt, args);
    va_end(args);

    const char* name = log_level_name(logLevel);
    if (name == nullptr) {
        return;
    }
    // "LOG[%-5s][%-20s:%4d] %s\r\n", written straight to the port: no second buffer, and none
    // of the C library's stream machinery.
    log_puts("LOG[", 0U);
    log_puts(name, 5U);
    log_puts("][", 0U);
    log_puts(func, 20U);
    log_putc(':');
    log_line_number(line);
    log_puts("] ", 0U);
    log_escaped(message);
    log_puts("\r\n", 0U);
}

extern "C" int fputc(int ch, FILE* f) {
    (void)f;
    log_putc(static_cast<char>(ch));
    return ch;
}
