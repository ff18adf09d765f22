// A bench for the serial models without a board: a clock, interrupt lines that remember their
// level, a block of RAM at 0x20000000 and a bus that reaches one USART and the DMA.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "board/bus_device.h"
#include "board/dma.h"
#include "board/serial_line.h"
#include "board/sim_time.h"
#include "board/usart.h"

namespace serial_test {

using namespace sim;

constexpr uint32_t kUsartBase = 0x40013800;
constexpr uint32_t kDmaBase = 0x40020000;
constexpr uint32_t kRamBase = 0x20000000;
constexpr unsigned kUsartIrq = 37;
constexpr unsigned kDmaFirstIrq = 11;

struct Irqs : IrqSink {
    std::map<unsigned, bool> level;
    void set_irq_level(unsigned irq, bool asserted) override { level[irq] = asserted; }
    bool high(unsigned irq) const {
        auto it = level.find(irq);
        return it != level.end() && it->second;
    }
};

struct Ram : Memory {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(16384, 0xEE);
    // Every address outside RAM resolves into `alias`, as a host image's memory does whose
    // low 32 bits happen to equal a register's address.
    bool alias_everything = false;
    std::vector<uint8_t> alias = std::vector<uint8_t>(8, 0);
    uint8_t* resolve(uint32_t address, uint32_t length) override {
        if (address < kRamBase || address + length > kRamBase + bytes.size()) {
            return alias_everything && length <= alias.size() ? alias.data() : nullptr;
        }
        return bytes.data() + (address - kRamBase);
    }
};

// Characters as a device on the far side of a line hears them.
struct Recorder : SerialSink {
    std::vector<WireChar> chars;
    void on_char(const WireChar& c) override { chars.push_back(c); }
};

class Bench : public BusMaster {
  public:
    Bench()
        : usart(sched, irqs, kUsartIrq, "USART0", [this] { return pclk; }),
          dma(sched, irqs, ram, *this, kDmaFirstIrq, "DMA0"),
          line(sched, "far-end") {
        usart.connect_tx(&far);
        line.connect(&usart);
    }

    uint32_t bus_read32(uint32_t address) override {
        if (address >= kUsartBase && address < kUsartBase + 0x400) {
            return usart.read32(address - kUsartBase);
        }
        if (address >= kDmaBase && address < kDmaBase + 0x400) {
            return dma.read32(address - kDmaBase);
        }
        ++stray_accesses;
        return 0;
    }
    void bus_write32(uint32_t address, uint32_t value) override {
        if (address >= kUsartBase && address < kUsartBase + 0x400) {
            usart.write32(address - kUsartBase, value);
        } else if (address >= kDmaBase && address < kDmaBase + 0x400) {
            dma.write32(address - kDmaBase, value);
        } else {
            ++stray_accesses;
        }
    }

    // Opens the port as the firmware does: divider from the bus clock, frame bits, then UEN.
    void open(uint32_t baud, uint32_t ctl0_frame = 0, uint32_t ctl1 = 0, uint32_t ctl0_ints = 0) {
        usart.write32(Usart::kBaud, (pclk + baud / 2) / baud);
        usart.write32(Usart::kCtl1, ctl1);
        usart.write32(Usart::kCtl0,
                      ctl0_frame | ctl0_ints | Usart::kRen | Usart::kTen | Usart::kUen);
        // Let the idle preamble of the transmitter pass.
        sched.run_until(sched.now() + usart.frame().char_time());
    }

    uint32_t stat() { return usart.read32(Usart::kStat0); }
    bool flag(uint32_t bit) { return (usart.stat() & bit) != 0; }
    void run_to(Cycles t) { sched.run_until(t); }
    void run_for(Cycles d) { sched.run_until(sched.now() + d); }

    Scheduler sched;
    Irqs irqs;
    Ram ram;
    uint32_t pclk = 108'000'000;
    Usart usart;
    Dma dma;
    SerialTx line;  // the far end's sender into the USART's RX
    Recorder far;   // the far end's receiver of the USART's TX
    unsigned stray_accesses = 0;
};

}  // namespace serial_test
