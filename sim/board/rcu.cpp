/*
 * Models the clock tree as registers plus two timed events. The register file stores a bus write
 * first and then runs that register's callback, so the handlers correct a value already in place.
 * Oscillator enables start delays whose events set the stable bits, and each such change retries
 * the pending system clock switch. Frequencies are derived on demand from CFG0 and cached.
 */
#include "rcu.h"

namespace sim {

using namespace rcu_reg;

namespace {
constexpr uint32_t kScsMask = 0x3;
constexpr uint32_t kPllSel = 1u << 16;
constexpr uint32_t kPredv0 = 1u << 17;
// The fifth PLLMF bit (bit 27 on the high/XL-density line).
constexpr uint32_t kPllMf4 = 1u << 27;
}  // namespace

// A clock-enable or peripheral-reset register was written: the board gates or resets the models.
std::function<void(uint32_t, uint32_t)> Rcu::gate_written(uint32_t reg) {
    // Reports the stored value rather than the written one, which may carry bits the write mask
    // dropped. The handler is tested at call time, so it may be assigned after construction.
    return [this, reg](uint32_t old, uint32_t) {
        if (on_gate_change) {
            on_gate_change(reg, old, regs_.at(reg));
        }
    };
}

Rcu::Rcu(Scheduler& scheduler, bool hxtal_starts)
    : sched_(scheduler),
      hxtal_starts_(hxtal_starts),
      regs_({
          {kCtl, "CTL", 0x00000083,
           kIrc8mEn | (0x1Fu << 3) | kHxtalEn | kHxtalBps | kCkmEn | kPllEn, 0, nullptr,
           [this](uint32_t old, uint32_t) { ctl_written(old); }},
          {kCfg0, "CFG0", 0, ~0xCu, 0, nullptr, [this](uint32_t, uint32_t) { update_scss(); }},
          {kInt, "INT", 0, 0x00001F00u, 0, nullptr, nullptr},
          {kApb2Rst, "APB2RST", 0, 0x0038FFFDu, 0, nullptr, gate_written(kApb2Rst)},
          {kApb1Rst, "APB1RST", 0, 0x3EFEC9FFu, 0, nullptr, gate_written(kApb1Rst)},
          {kAhbEn, "AHBEN", 0x00000014, 0x00000557u, 0, nullptr, gate_written(kAhbEn)},
          {kApb2En, "APB2EN", 0, 0x0038FFFDu, 0, nullptr, gate_written(kApb2En)},
          {kApb1En, "APB1EN", 0, 0x3EFEC9FFu, 0, nullptr, gate_written(kApb1En)},
          {kBdCtl, "BDCTL", 0, 0x00018305u, 0, nullptr, nullptr},
          {kRstSck, "RSTSCK", kEpRstF | kPorRstF, kIrc40kEn, 0, nullptr,
           [this](uint32_t, uint32_t written) {
               uint32_t& v = regs_.at(kRstSck);
               // RSTFC is outside the write mask, so it acts once and reads back as 0.
               if (written & kRstFc) {
                   v &= ~(kEpRstF | kPorRstF | kSwRstF | kFwdgtRstF | kWwdgtRstF | kLpRstF);
               }
               // The 40 kHz oscillator is taken as stable at once.
               v = (v & kIrc40kEn) ? (v | kIrc40kStb) : (v & ~kIrc40kStb);
           }},
          {kDsv, "DSV", 0, 0x3u, 0, nullptr, nullptr},
      }),
      hxtal_ready_(scheduler, "rcu.hxtal",
                   [this] {
                       regs_.at(kCtl) |= kHxtalStb;
                       // Old and new are equal here, so no crystal start is seen; the call lets a
                       // PLL waiting for this source begin locking.
                       ctl_written(regs_.at(kCtl));
                   }),
      pll_ready_(scheduler, "rcu.pll", [this] {
          regs_.at(kCtl) |= kPllStb;
          update_scss();
      }) {}

void Rcu::reset() {
    // Taken before the reset values overwrite the register, then merged back over them.
    uint32_t flags = regs_.at(kRstSck) & 0xFC000000u;
    regs_.reset();
    regs_.at(kRstSck) = (regs_.at(kRstSck) & ~0xFC000000u) | flags;
    // A start-up left pending would set a stable bit after the reset.
    hxtal_ready_.cancel();
    pll_ready_.cancel();
}

void Rcu::ctl_written(uint32_t old_value) {
    uint32_t& ctl = regs_.at(kCtl);
    // The core cannot stop the clock it runs on.
    uint32_t scss = (regs_.at(kCfg0) >> 2) & 0x3;
    if (scss == 2 && !(ctl & kPllEn)) {
        ctl |= kPllEn;
    }
    if (scss == 1 && !(ctl & kHxtalEn)) {
        ctl |= kHxtalEn;
    }
    if (scss == 0 && !(ctl & kIrc8mEn)) {
        ctl |= kIrc8mEn;
    }
    ctl = (ctl & kIrc8mEn) ? (ctl | kIrc8mStb) : (ctl & ~kIrc8mStb);

    if (!(ctl & kHxtalEn)) {
        ctl &= ~kHxtalStb;
        hxtal_ready_.cancel();
    } else if (!(old_value & kHxtalEn) && !(ctl & kHxtalStb) && hxtal_starts_) {
        // Only the rising edge of HXTALEN starts the delay, so later CTL writes do not prolong it.
        hxtal_ready_.schedule_in(kHxtalStartup);
    }

    bool pll_source_ok = (regs_.at(kCfg0) & kPllSel) ? (ctl & kHxtalStb) != 0 : true;
    if (!(ctl & kPllEn)) {
        ctl &= ~kPllStb;
        pll_ready_.cancel();
    } else if (!(ctl & kPllStb) && !pll_ready_.pending() && pll_source_ok) {
        // With crystal and PLL enabled together and PLLSEL set, the crystal is stable at 200 us
        // and the PLL at 300 us.
        pll_ready_.schedule_in(kPllLock);
    }
    update_scss();
}

void Rcu::update_scss() {
    uint32_t& cfg = regs_.at(kCfg0);
    uint32_t ctl = regs_.at(kCtl);
    uint32_t scs = cfg & kScsMask;
    // SCS 3 matches no source, so SCSS keeps its previous value.
    bool ready = (scs == 0 && (ctl & kIrc8mStb)) || (scs == 1 && (ctl & kHxtalStb)) ||
                 (scs == 2 && (ctl & kPllStb));
    if (ready) {
        cfg = (cfg & ~0xCu) | (scs << 2);
    }
}

// The clocks follow from CFG0 alone: it is read once per question (a serial character asks).
uint32_t Rcu::pll_hz(uint32_t cfg) {
    uint32_t m = ((cfg >> 18) & 0xF) | ((cfg & kPllMf4) ? 0x10 : 0);
    // Codes 14 and 15 both give 16. Code 26 (bit 27 plus 10) gives 27, so 4 MHz becomes 108 MHz.
    uint32_t mul = m < 15 ? m + 2 : (m == 15 ? 16 : m + 1);
    uint32_t in = (cfg & kPllSel) ? (kHxtalHz / ((cfg & kPredv0) ? 2 : 1)) : kIrc8mHz / 2;
    return in * mul;
}

uint32_t Rcu::sysclk_hz(uint32_t cfg) {
    switch ((cfg >> 2) & 0x3) {
        case 1:
            return kHxtalHz;
        case 2:
            return pll_hz(cfg);
        default:
            return kIrc8mHz;
    }
}

uint32_t Rcu::ahb_hz(uint32_t cfg) {
    uint32_t p = (cfg >> 4) & 0xF;
    // The steps skip 32: code 11 divides by 16, code 12 by 64.
    static constexpr uint32_t kShift[8] = {1, 2, 3, 4, 6, 7, 8, 9};
    return p < 8 ? sysclk_hz(cfg) : sysclk_hz(cfg) >> kShift[p - 8];
}

uint32_t Rcu::apb_hz(uint32_t cfg, unsigned shift) {
    uint32_t p = (cfg >> shift) & 0x7;
    // Code 4 divides by 2, code 7 by 16.
    return p < 4 ? ahb_hz(cfg) : ahb_hz(cfg) >> (p - 3);
}

const Rcu::Clocks& Rcu::clocks() const {
    const uint32_t cfg = *cfg0_;
    // The valid flag matters because an empty cache has cfg 0, which is also CFG0's reset value.
    if (!clocks_.valid || clocks_.cfg != cfg) {
        clocks_ = {cfg, sysclk_hz(cfg), ahb_hz(cfg), apb_hz(cfg, 8), apb_hz(cfg, 11), true};
    }
    return clocks_;
}

uint32_t Rcu::sysclk_hz() const {
    return clocks().sysclk;
}

uint32_t Rcu::ahb_hz() const {
    return clocks().ahb;
}

uint32_t Rcu::apb1_hz() const {
    return clocks().apb1;
}

uint32_t Rcu::apb2_hz() const {
    return clocks().apb2;
}

}  // namespace sim
