// Backup domain of the GD32F10x: the backup registers (BKP, at 0x40006C00) and the power
// management unit's control register (PMU, at 0x40007000) that guards them.
//
// BKP's 42 data registers (16 bits each, DATA0..9 at 0x04..0x28, DATA10..41 at 0x40..0xBC) keep
// their content across every reset of the chip: a system reset, the watchdog, the reset pin
// reset the PMU but not the backup domain. They come up zero at power-on (a board is created).
// A write reaches them only while PMU_CTL.BKPWEN (bit 8) is set.
// Differences from the chip: no tamper pin, RTC calibration output or backup-domain reset
// (RCU_BDCTL.BKPRST); the other BKP registers read zero and ignore writes; no battery.
#pragma once

#include <array>
#include <cstdint>

#include "bus_device.h"

namespace sim {

class Pmu : public BusDevice {
  public:
    static constexpr uint32_t kBkpWen = 1u << 8;
    uint32_t read32(uint32_t offset) override { return offset == 0 ? ctl_ : 0; }
    void write32(uint32_t offset, uint32_t value) override {
        if (offset == 0) {
            ctl_ = value & 0x1FFu;
        }
    }
    void reset() override { ctl_ = 0; }
    bool backup_writable() const { return (ctl_ & kBkpWen) != 0; }

  private:
    uint32_t ctl_ = 0;
};

class Bkp : public BusDevice {
  public:
    static constexpr unsigned kDataCount = 42;
    explicit Bkp(const Pmu& pmu) : pmu_(pmu) {}
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    // A system reset leaves the backup domain as it is.
    void reset() override {}
    uint16_t data(unsigned n) const { return data_.at(n); }

  private:
    // Index of the data register at `offset`, or -1.
    static int index(uint32_t offset);
    const Pmu& pmu_;
    std::array<uint16_t, kDataCount> data_{};
};

}  // namespace sim
