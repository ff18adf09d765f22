// Small read-mostly blocks of the chip.
//
// ChipInfo (0x1FFFF7E0): the memory density word (flash KiB in the low half, SRAM KiB in the
// high half) and the 96-bit unique ID at 0x1FFFF7E8, read-only, one per board.
// Fmc (0x40022000): the flash controller as far as start-up code touches it: WS (wait states,
// prefetch; PFS mirrors PFEN) stores its bits; the key, status and control registers read their
// reset values and programming does nothing.
#pragma once

#include <array>
#include <cstdint>

#include "bus_device.h"

namespace sim {

class ChipInfo : public BusDevice {
  public:
    explicit ChipInfo(std::array<uint32_t, 3> unique_id) : uid_(unique_id) {}
    uint32_t read32(uint32_t offset) override {
        switch (offset) {
            case 0x00:
                return 0x00600400u;  // 1024 KiB flash, 96 KiB SRAM
            case 0x08:
            case 0x0C:
            case 0x10:
                return uid_[(offset - 0x08) / 4];
            default:
                return 0;
        }
    }
    void write32(uint32_t, uint32_t) override {}
    void reset() override {}

  private:
    std::array<uint32_t, 3> uid_;
};

class Fmc : public BusDevice {
  public:
    uint32_t read32(uint32_t offset) override {
        switch (offset) {
            case 0x00:
                return ws_ | ((ws_ & 0x10u) ? 0x20u : 0u);
            case 0x10:
                return 0x80u;  // CTL0: locked
            default:
                return 0;
        }
    }
    void write32(uint32_t offset, uint32_t value) override {
        if (offset == 0x00) {
            ws_ = value & 0x1Fu;
        }
    }
    void reset() override { ws_ = 0x10u; }

  private:
    uint32_t ws_ = 0x10u;
};

}  // namespace sim
