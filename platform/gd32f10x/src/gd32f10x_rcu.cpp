// Reset and clock unit operations.
#include "chip_internal.h"

namespace {

constexpr uint32_t kOsciStartupPolls = 0xFFFFU;
// The low-speed crystal starts far more slowly, so it gets about 1024 times the polls.
constexpr uint32_t kLxtalStartupPolls = 0x3FFFFFFU;

// idx carries both the register's offset and, through RCU_BIT_POS, the bit within it, so one enum
// value is enough for the functions below.
gd32::Reg32 rcu_reg(uint32_t idx) {
    return REG32(RCU + RCU_REG_OFFSET(idx));
}

// With PLLMF_4 set the factors start at 17, so x27 is stored as 10. Without it, codes 14 and 15
// both mean x16.
uint32_t pll_multiplier(uint32_t cfg0) {
    const uint32_t mf = GET_BITS(cfg0, 18, 21);
    if (cfg0 & RCU_CFG0_PLLMF_4) {
        return mf + 17U;
    }
    return mf == 15U ? 16U : mf + 2U;
}

uint32_t system_clock(uint32_t cfg0) {
    // Bits 3:2 report the clock in use, not the one requested.
    switch (GET_BITS(cfg0, 2, 3)) {
        case 1:
            return HXTAL_VALUE;
        case 2: {
            uint32_t source = IRC8M_VALUE / 2U;
            if (cfg0 & RCU_CFG0_PLLSEL) {
                source = (cfg0 & RCU_CFG0_PREDV0) ? HXTAL_VALUE / 2U : HXTAL_VALUE;
            }
            return source * pll_multiplier(cfg0);
        }
        default:
            return IRC8M_VALUE;
    }
}

// AHB prescaler codes 8..15 divide by 2, 4, 8, 16, 64, 128, 256, 512.
constexpr uint8_t kAhbShift[8] = {1, 2, 3, 4, 6, 7, 8, 9};

// There is no /32 step, hence the table: code 12 gives shift 6, which is /64.
uint32_t ahb_shift(uint32_t cfg0) {
    const uint32_t psc = GET_BITS(cfg0, 4, 7);
    return psc < 8U ? 0U : kAhbShift[psc - 8U];
}

// APB prescaler codes 4..7 divide by 2, 4, 8, 16.
uint32_t apb_shift(uint32_t code) {
    return code < 4U ? 0U : code - 3U;
}

}  // namespace

void rcu_periph_clock_enable(rcu_periph_enum periph) {
    rcu_reg(periph) |= BIT(RCU_BIT_POS(periph));
}

void rcu_periph_clock_disable(rcu_periph_enum periph) {
    rcu_reg(periph) &= ~BIT(RCU_BIT_POS(periph));
}

// Holds the peripheral in reset until rcu_periph_reset_disable clears the bit.
void rcu_periph_reset_enable(rcu_periph_reset_enum periph_reset) {
    rcu_reg(periph_reset) |= BIT(RCU_BIT_POS(periph_reset));
}

void rcu_periph_reset_disable(rcu_periph_reset_enum periph_reset) {
    rcu_reg(periph_reset) &= ~BIT(RCU_BIT_POS(periph_reset));
}

void rcu_osci_on(rcu_osci_type_enum osci) {
    rcu_reg(osci) |= BIT(RCU_BIT_POS(osci));
}

void rcu_osci_off(rcu_osci_type_enum osci) {
    rcu_reg(osci) &= ~BIT(RCU_BIT_POS(osci));
}

// Call after rcu_osci_on: with the oscillator off, the flag stays clear and the polls run out with
// ERROR.
ErrStatus rcu_osci_stab_wait(rcu_osci_type_enum osci) {
    // Each oscillator's stable flag is the bit above its enable bit.
    const gd32::Reg32 reg = rcu_reg(osci);
    const uint32_t stable = BIT(RCU_BIT_POS(osci) + 1U);
    const uint32_t polls = osci == RCU_LXTAL ? kLxtalStartupPolls : kOsciStartupPolls;
    return gd32::detail::poll_until([&] { return (reg.read() & stable) != 0U; }, polls) ? SUCCESS
                                                                                        : ERROR;
}

uint32_t rcu_clock_freq_get(rcu_clock_freq_enum clock) {
    // One read serves the whole calculation, so the clock source and the prescalers belong to the
    // same moment.
    const uint32_t cfg0 = RCU_CFG0;
    const uint32_t sys = system_clock(cfg0);
    const uint32_t ahb = sys >> ahb_shift(cfg0);
    switch (clock) {
        case CK_SYS:
            return sys;
        case CK_AHB:
            return ahb;
        case CK_APB1:
            // Code 4 gives shift 1: 108 MHz on AHB becomes 54 MHz.
            return ahb >> apb_shift(GET_BITS(cfg0, 8, 10));
        case CK_APB2:
            return ahb >> apb_shift(GET_BITS(cfg0, 11, 13));
    }
    return 0U;
}
