// Fuzz target for what the modem link reads from the modem: the download check (trailer search,
// length bound, checksum, hand-over to the parser) and the AT channel's search and number
// conversion in the receive buffer. The modem link is compiled on its own with sanitizers; the
// board support, time base and parser it calls are the stand-ins below.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device_message.h"
#include "ec800m.h"
#include "gd32f10x.h"
#include "log.h"
#include "main.h"
#include "mqttRecv.h"
#include "systick.h"
#include "usart.h"

// --- stand-ins for the board support, time base, chip layer and parser ----------------------
uint8_t UART0_RX_BUF[UART0_RX_LEN + 1];
volatile uint8_t UART0_RX_STAT;
volatile uint8_t MODEM_BURST_ANSWER;
volatile uint8_t MODEM_BURSTS;
void gateway_restart(RESTART_REASON) {
    std::abort();  // the publish dialogue is not driven here
}
void MQTT_DROP_QUEUED(void) {
    std::abort();
}
void LogPrint(logLevel_t, const char*, const int, const char*, ...) {}
void Clear_DMA_Buffer(void) {
    std::memset(UART0_RX_BUF, 0, UART0_RX_LEN);
}
void dma_config(void) {}
uint32_t dma_transfer_number_get(uint32_t, dma_channel_enum) {
    return UART0_RX_LEN;
}
void dma_config_change(char*, uint32_t) {}
void gd_pull_EC800M_pwr_up(void) {}
void gd_pull_EC800M_pwr_down(void) {}
void gd_pull_EC800M_rst_up(void) {}
void gd_pull_EC800M_rst_down(void) {}
void delay_1ms(uint32_t) {}
void usart_data_transmit(uint32_t, uint32_t) {}
FlagStatus usart_flag_get(uint32_t, usart_flag_enum) {
    return SET;
}
void rcu_periph_clock_enable(rcu_periph_enum) {}
void gpio_init(uint32_t, uint32_t, uint32_t, uint32_t) {}
void gpio_bit_set(uint32_t, uint32_t) {}
namespace gd32::backend {
void wait_hint() {}
}  // namespace gd32::backend

namespace {
const char* g_parsed = nullptr;
size_t g_parsed_len = 0;
}  // namespace

void addGatewayParams(char* gatewayString) {
    g_parsed = gatewayString;
    g_parsed_len = std::strlen(gatewayString);  // the sanitizer catches a text without its end
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The download buffer as the DMA fills it: at most all but its last byte.
    std::vector<char> download(BufferSize, 0);
    const size_t n = size < BufferSize - 1 ? size : BufferSize - 1;
    std::memcpy(download.data(), data, n);
    g_parsed = nullptr;
    UART0_RX_STAT = 1;
    if (WaitForUpData(download.data())) {
        // Only a verified file is handed over, and only the file: from the buffer's first byte,
        // or right after a CONNECT line that shares the burst with it.
        static const char kConnect[] = "CONNECT\r\n";
        const size_t connect_len = sizeof kConnect - 1;
        if (g_parsed < download.data() || g_parsed >= download.data() + download.size()) {
            std::abort();
        }
        const size_t start = static_cast<size_t>(g_parsed - download.data());
        if (start != 0 && (start < connect_len || start > n ||
                           std::memcmp(g_parsed - connect_len, kConnect, connect_len) != 0)) {
            std::abort();
        }
        uint32_t len = 0;
        uint16_t code = 0;
        std::vector<char> copy(data, data + n);
        copy.push_back(0);
        extract_data_from_buffer(copy.data(), &len, &code);
        if (g_parsed_len > len || start + len > n ||
            checksum(copy.data() + start, static_cast<uint16_t>(len)) != code) {
            std::abort();
        }
    }

    // The AT channel on the same bytes in the modem receive buffer.
    const size_t m = size < UART0_RX_LEN ? size : UART0_RX_LEN;
    std::memset(UART0_RX_BUF, 0, sizeof UART0_RX_BUF);
    std::memcpy(UART0_RX_BUF, data, m);
    UART0_RX_STAT = 1;
    (void)WaitResponse_value(0);
    std::memcpy(UART0_RX_BUF, data, m);
    UART0_RX_STAT = 1;
    (void)WaitResponse("QMTOPEN: 0,0", 0);
    return 0;
}
