// Reset and clock unit (RCU) of the GD32F10x, at 0x40021000.
//
// Modelled: CTL with the internal 8 MHz oscillator (always stable), the crystal (HXTALSTB
// kHxtalStartup after HXTALEN, never when the board has no working crystal) and the PLL
// (PLLSTB kPllLock after PLLEN once its source is stable; PLLEN is refused while the PLL is the
// system clock, as on the chip); CFG0 with SCSS following SCS when the chosen source is stable;
// the bus clocks derived from CFG0 (AHB, APB1, APB2 prescalers, PLL source, PREDV0, PLLMF with
// its fifth bit in bit 27); the enable and reset registers; RSTSCK with the reset-cause flags and
// the 40 kHz oscillator. Differences from the chip: INT (clock interrupts), BDCTL, the clock
// monitor and CKOUT0 store their bits and do nothing; no clock-ready interrupt is ever raised; the
// oscillator start-up times are fixed; the core clock that the board's time counts in stays 108 MHz
// whatever the registers say (the figures below are what the peripherals, e.g. a USART's baud rate,
// see).
#pragma once

#include <cstdint>
#include <functional>

#include "bus_device.h"
#include "registers.h"
#include "sim_time.h"

namespace sim {

namespace rcu_reg {
constexpr uint32_t kCtl = 0x00, kCfg0 = 0x04, kInt = 0x08, kApb2Rst = 0x0C, kApb1Rst = 0x10,
                   kAhbEn = 0x14, kApb2En = 0x18, kApb1En = 0x1C, kBdCtl = 0x20, kRstSck = 0x24,
                   kDsv = 0x34;
// CTL
constexpr uint32_t kIrc8mEn = 1u << 0, kIrc8mStb = 1u << 1, kHxtalEn = 1u << 16,
                   kHxtalStb = 1u << 17, kHxtalBps = 1u << 18, kCkmEn = 1u << 19, kPllEn = 1u << 24,
                   kPllStb = 1u << 25;
// RSTSCK
constexpr uint32_t kIrc40kEn = 1u << 0, kIrc40kStb = 1u << 1, kRstFc = 1u << 24, kEpRstF = 1u << 26,
                   kPorRstF = 1u << 27, kSwRstF = 1u << 28, kFwdgtRstF = 1u << 29,
                   kWwdgtRstF = 1u << 30, kLpRstF = 1u << 31;
}  // namespace rcu_reg

class Rcu : public BusDevice {
  public:
    static constexpr Cycles kHxtalStartup = from_us(200);
    static constexpr Cycles kPllLock = from_us(100);
    static constexpr uint32_t kHxtalHz = 8'000'000;
    static constexpr uint32_t kIrc8mHz = 8'000'000;

    Rcu(Scheduler& scheduler, bool hxtal_starts);

    uint32_t read32(uint32_t offset) override { return regs_.read(offset); }
    void write32(uint32_t offset, uint32_t value) override { regs_.write(offset, value); }
    // Reset state; the reset-cause flags of RSTSCK survive (they are cleared by RSTFC only).
    void reset() override;

    // Records why the chip restarted (one of the RSTSCK flags).
    void set_reset_flag(uint32_t flag) { regs_.at(rcu_reg::kRstSck) |= flag; }
    uint32_t reg(uint32_t offset) const { return regs_.at(offset); }
    // Where a register's stored value lives, for a caller that looks at it on every access (the
    // bus's clock gates); stable for the model's life.
    const uint32_t* word(uint32_t offset) { return &regs_.at(offset); }

    uint32_t sysclk_hz() const;
    uint32_t ahb_hz() const;
    uint32_t apb1_hz() const;
    uint32_t apb2_hz() const;

    // Called after a write to APB1RST/APB2RST/AHBEN/APB1EN/APB2EN: (register, old, new).
    std::function<void(uint32_t reg, uint32_t old_value, uint32_t value)> on_gate_change;

  private:
    std::function<void(uint32_t, uint32_t)> gate_written(uint32_t reg);
    void ctl_written(uint32_t old_value);
    void update_scss();
    static uint32_t pll_hz(uint32_t cfg);
    static uint32_t sysclk_hz(uint32_t cfg);
    static uint32_t ahb_hz(uint32_t cfg);
    static uint32_t apb_hz(uint32_t cfg, unsigned shift);
    // The clocks of one CFG0 value, kept until CFG0 changes (every serial character asks).
    struct Clocks {
        uint32_t cfg = 0, sysclk = 0, ahb = 0, apb1 = 0, apb2 = 0;
        bool valid = false;
    };
    const Clocks& clocks() const;

    Scheduler& sched_;
    bool hxtal_starts_;
    RegisterFile regs_;
    mutable Clocks clocks_;
    const uint32_t* cfg0_ = &regs_.at(rcu_reg::kCfg0);
    Event hxtal_ready_;
    Event pll_ready_;
};

}  // namespace sim
