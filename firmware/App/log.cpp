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
    // Control characters of the message (a received command may carry CR and LF) are written as
    // escapes, so that a message can never end its line or start another.
    static const char kHex[] = "0123456789ABCDEF";
    char escaped[LOG_LEN_MAX * 4];
    size_t o = 0U;
    for (const char* p = message; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20U && c != 0x7FU) {
            escaped[o++] = static_cast<char>(c);
            continue;
        }
        escaped[o++] = '\\';
        if (c == '\r') {
            escaped[o++] = 'r';
        } else if (c == '\n') {
            escaped[o++] = 'n';
        } else if (c == '\t') {
            escaped[o++] = 't';
        } else {
            escaped[o++] = 'x';
            escaped[o++] = kHex[c >> 4];
            escaped[o++] = kHex[c & 0xFU];
        }
    }
    escaped[o] = '\0';
    printf("LOG[%-5s][%-20s:%4d] %s\r\n", name, func, line, escaped);
}

extern "C" int fputc(int ch, FILE* f) {
    (void)f;
    usart_data_transmit(USART2, static_cast<uint8_t>(ch));
    while (usart_flag_get(USART2, USART_FLAG_TBE) == RESET) {
        gd32_wait_hint();
    }
    return ch;
}
