// Diagnostics log: one formatted line per call on the maintenance port (USART2).
#pragma once

typedef enum {
    LOG_NONE = 0,
    LOG_INFO = 1,
    LOG_DEBUG = 2,
    LOG_WARN = 3,
    LOG_ERROR = 4,
    LOG_MAX = 5,
} logLevel_t;

// Size of the message buffer, terminator included: a longer message is cut to 255 characters.
#define LOG_LEN_MAX 256

// Writes "LOG[level][func:line] message\r\n"; levels without a name (LOG_NONE, LOG_MAX and any
// other value) print nothing. Control characters of the message are written as escapes (\r, \n,
// \t, \xHH), so one call is always one line. Synchronous: each character waits for the
// transmitter.
void LogPrint(logLevel_t logLevel, const char* func, const int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// One byte on the maintenance port, waiting like a log character until the transmitter has taken
// it: also the start-up byte, which a log line may follow at once.
void log_putc(char ch);

#define LOG_PRINT(logLevel, fmt, ...) LogPrint((logLevel), __func__, __LINE__, (fmt), ##__VA_ARGS__)
