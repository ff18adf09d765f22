// Diagnostics log and the character output of the formatted-print functions.
#include "log.h"

#include <cstdarg>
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
    printf("LOG[%-5s][%-20s:%4d] %s\r\n", name, func, line, message);
}

extern "C" int fputc(int ch, FILE* f) {
    (void)f;
    usart_data_transmit(USART2, static_cast<uint8_t>(ch));
    while (usart_flag_get(USART2, USART_FLAG_TBE) == RESET) {
        gd32_wait_hint();
    }
    return ch;
}
