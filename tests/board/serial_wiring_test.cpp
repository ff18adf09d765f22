// The serial ports as the board wires them: clocks, addresses, interrupt lines, and USART0's
// receive requests served by DMA0 channel 4 into firmware memory.
#include <gtest/gtest.h>

#include <cstring>

#include "board/board.h"
#include "board/core_scs.h"
#include "board/serial_line.h"
#include "board/usart.h"
#include "test_image.h"

namespace {

using namespace test_image;
using sim::Board;
using sim::BoardConfig;

constexpr uint32_t kAhbEn = 0x40021014, kApb2En = 0x40021018, kApb1En = 0x4002101C;
constexpr uint32_t kUsart0 = 0x40013800, kDma0 = 0x40020000;

uint8_t rx_buffer[16];

TEST(SerialWiring, Usart0ReceiveGoesThroughDma0Channel4IntoFirmwareMemory) {
    clear();
    BoardConfig cfg;
    cfg.image = &image;
    Board b(cfg);
    std::memset(rx_buffer, 0, sizeof rx_buffer);
    b.bus_write32(kAhbEn, b.bus_read32(kAhbEn) | 1u);  // DMA0
    b.bus_write32(kApb2En, 1u << 14);                  // USART0
    b.bus_write32(kUsart0 + 0x08, 69);                 // 8 MHz / 69: 115200 baud within 1 %
    b.bus_write32(kUsart0 + 0x0C, (1u << 13) | (1u << 2));
    b.bus_write32(kUsart0 + 0x14, 1u << 6);  // DENR
    const uint32_t ch4 = 0x08 + 0x14 * 4;
    b.bus_write32(kDma0 + ch4 + 0x04, sizeof rx_buffer);
    b.bus_write32(kDma0 + ch4 + 0x08, kUsart0 + 0x04);
    b.bus_write32(kDma0 + ch4 + 0x0C,
                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(rx_buffer)));
    b.bus_write32(kDma0 + ch4, (1u << 7) | 1u);  // memory increment, enable

    sim::SerialTx modem(b.scheduler(), "modem");
    modem.connect(b.usart(0));
    modem.send(std::string("ABCDEF"));
    b.run_for(sim::from_ms(2));
    EXPECT_EQ(std::memcmp(rx_buffer, "ABCDEF\0", 7), 0);
    EXPECT_EQ(b.bus_read32(kDma0 + ch4 + 0x04), sizeof rx_buffer - 6);
    EXPECT_EQ(b.usart(0)->overruns(), 0u);
}

// Each port raises its own interrupt line: USART0 37, USART1 38, USART2 39, on their buses.
TEST(SerialWiring, PortsSitAtTheirAddressesWithTheirClocksAndLines) {
    struct Port {
        unsigned n;
        uint32_t base;
        uint32_t en_reg, en_bit;
        unsigned irq;
    };
    const Port ports[] = {{0, 0x40013800, kApb2En, 1u << 14, 37},
                          {1, 0x40004400, kApb1En, 1u << 17, 38},
                          {2, 0x40004800, kApb1En, 1u << 18, 39}};
    for (const Port& p : ports) {
        clear();
        BoardConfig cfg;
        cfg.image = &image;
        Board b(cfg);
        ASSERT_NE(b.usart(p.n), nullptr);
        EXPECT_EQ(b.usart(p.n)->irq(), p.irq);
        b.bus_write32(p.base + 0x0C, 1u << 13);
        EXPECT_EQ(b.bus_read32(p.base + 0x0C), 0u) << "clock off: the write is lost";
        b.bus_write32(p.en_reg, p.en_bit);
        // TBE with its interrupt enabled raises the port's line.
        b.bus_write32(p.base + 0x0C, (1u << 13) | (1u << 3) | (1u << 7));
        EXPECT_EQ(b.bus_read32(p.base + 0x0C), (1u << 13) | (1u << 3) | (1u << 7));
        EXPECT_TRUE(b.core().pending(16 + p.irq)) << "port " << p.n;
    }
}

}  // namespace
