// Stand-ins for the board support, time base, modem link and field-bus masters under the command
// handling and the telemetry builder, for the fuzz targets: the firmware's own downlink, command
// and text code runs on them unchanged. The field bus answers as `fuzz_stubs::script` says; every
// write and every published message is handed to the driver's checks.
#pragma once

#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dlt645.h"
#include "ec800m.h"
#include "gd32f10x.h"
#include "log.h"
#include "main.h"
#include "mmodbus.h"
#include "systick.h"
#include "usart.h"

namespace fuzz_stubs {

inline void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

// Field-bus answers: one byte per exchange, used in turn (bit 0: the exchange succeeds; the
// rest: reply bytes).
inline std::vector<uint8_t> script;
inline size_t script_at = 0;
inline uint8_t next_answer() {
    if (script.empty()) {
        return 1;
    }
    uint8_t b = script[script_at % script.size()];
    ++script_at;
    return b;
}

struct Write {
    int function;  // 5 or 6
    uint8_t slave;
    uint16_t address;
    uint16_t value;
    std::string command;  // the latest log line: the command being handled
};
inline std::vector<Write> writes;
inline std::vector<std::string> published;
// Empty retained publishes (clearing a command the broker keeps), by topic.
inline std::vector<std::string> cleared;
// The registers the command handling reaches (the backup domain): plain memory, zero at start.
inline uint32_t registers[64];
inline std::vector<std::string> logged;
inline int32_t now_ms = 0;
inline std::jmp_buf* reset_target = nullptr;

}  // namespace fuzz_stubs

uint8_t UART0_RX_BUF[UART0_RX_LEN + 1];
volatile uint8_t UART0_RX_STAT;
volatile uint8_t UART0_RX_MQTT_SUB_STAT;
void Clear_DMA_Buffer(void) {
    std::memset(UART0_RX_BUF, 0, UART0_RX_LEN);
}
void NVIC_SystemReset(void) {
    std::longjmp(*fuzz_stubs::reset_target, 1);
}
volatile uint8_t EC800M_MQTT_LINK_UP = 1U;
volatile uint8_t EC800M_MQTT_STAT_IGNORED;
void gateway_restart(RESTART_REASON) {
    std::longjmp(*fuzz_stubs::reset_target, 1);
}

void LogPrint(logLevel_t, const char*, const int, const char* fmt, ...) {
    char message[LOG_LEN_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    fuzz_stubs::logged.emplace_back(message);
}

namespace gd32::backend {
uint32_t read32(uint32_t address) {
    return fuzz_stubs::registers[(address / 4U) % 64U];
}
void write32(uint32_t address, uint32_t value) {
    fuzz_stubs::registers[(address / 4U) % 64U] = value;
}
void disable_irq() {}
}  // namespace gd32::backend

bool EC800MPublish(const char* topic, const char* payload, EC800M_PUBLISH_KIND kind) {
    if (kind == EC800M_PUBLISH_CLEAR) {
        fuzz_stubs::check(payload[0] == '\0');
        fuzz_stubs::cleared.emplace_back(topic);
        return true;
    }
    fuzz_stubs::published.emplace_back(payload);
    fuzz_stubs::now_ms += 150;  // prompt, payload and answer
    return true;
}

int32_t gettick(void) {
    return fuzz_stubs::now_ms;
}
void delay_1ms(uint32_t count) {
    fuzz_stubs::now_ms += static_cast<int32_t>(count);
}
void task_fwdgt_reload(void) {}

MModBus_t mmodbus;
void mmodbus_set16bitOrder(MModBus_16bitOrder_t) {}
bool mmodbus_writeCoil(uint8_t slave, uint16_t number, uint8_t data) {
    fuzz_stubs::writes.push_back(
        {5, slave, number, data, fuzz_stubs::logged.empty() ? "" : fuzz_stubs::logged.back()});
    fuzz_stubs::now_ms += 30;
    return (fuzz_stubs::next_answer() & 1U) != 0;
}
bool mmodbus_writeHoldingRegister16i(uint8_t slave, uint16_t number, uint16_t data) {
    fuzz_stubs::writes.push_back(
        {6, slave, number, data, fuzz_stubs::logged.empty() ? "" : fuzz_stubs::logged.back()});
    fuzz_stubs::now_ms += 30;
    return (fuzz_stubs::next_answer() & 1U) != 0;
}
bool mmodbus_readCoils(uint8_t, uint16_t, uint16_t, uint8_t* data) {
    fuzz_stubs::now_ms += 30;
    uint8_t a = fuzz_stubs::next_answer();
    if (data != nullptr) {
        data[0] = static_cast<uint8_t>(a >> 1);
    }
    return (a & 1U) != 0;
}
bool mmodbus_readHoldingRegisters16i(uint8_t, uint16_t, uint16_t length, uint16_t* data) {
    fuzz_stubs::now_ms += 30;
    uint8_t a = fuzz_stubs::next_answer();
    for (uint16_t i = 0; i < length && data != nullptr; ++i) {
        data[i] = static_cast<uint16_t>(a * 257U + i);
    }
    return (a & 1U) != 0;
}

dlt645_t dlt645;
void dlt645_set_addr(dlt645_t*, uint8_t*) {}
bool dlt645_can_decode(uint32_t code, dlt645_protocal) {
    return (code & 1U) == 0U;  // some identifiers the tables know, some not
}
int dlt645_read_data(dlt645_t*, uint32_t, uint8_t* read_data, dlt645_protocal) {
    fuzz_stubs::now_ms += 50;
    uint8_t a = fuzz_stubs::next_answer();
    if ((a & 1U) == 0) {
        return -1;
    }
    for (size_t i = 0; i < DLT645_RESULT_SIZE; ++i) {
        read_data[i] = static_cast<uint8_t>(a * 31U + i * 17U);
    }
    // 0..10 result bytes, by the answer byte.
    return (a >> 1) % 11;
}
