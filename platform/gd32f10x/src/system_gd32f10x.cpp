// System start-up: the clock tree and the vector table, before main.
#include "chip_internal.h"

uint32_t SystemCoreClock = IRC8M_VALUE;

namespace {

constexpr uint32_t kHxtalStartupPolls = 0xFFFFU;
constexpr uint32_t kCoreClock = 108000000U;
constexpr uint32_t kVectorTable = FLASH_BASE | VECT_TAB_OFFSET;

[[noreturn]] void halt() {
    for (;;) {
        gd32_wait_hint();
    }
}

// Back to the internal 8 MHz oscillator with the PLL off, whatever the bootloader left behind.
void clock_reset() {
    RCU_CTL |= RCU_CTL_IRC8MEN;
    gd32::detail::poll_until([] { return (RCU_CTL & RCU_CTL_IRC8MSTB) != 0U; }, kHxtalStartupPolls);
    RCU_CFG0 &= ~RCU_CFG0_SCS;
    gd32::detail::poll_until([] { return (RCU_CFG0 & RCU_CFG0_SCSS) == RCU_CFG0_SCSS_IRC8M; },
                             kHxtalStartupPolls);
    RCU_CTL &= ~(RCU_CTL_PLLEN | RCU_CTL_CKMEN);
    RCU_CFG0 &= ~(RCU_CFG0_AHBPSC | RCU_CFG0_APB1PSC | RCU_CFG0_APB2PSC | RCU_CFG0_ADCPSC |
                  RCU_CFG0_PLLSEL | RCU_CFG0_PREDV0 | RCU_CFG0_PLLMF | RCU_CFG0_USBDPSC |
                  RCU_CFG0_CKOUT0SEL | RCU_CFG0_PLLMF_4 | RCU_CFG0_ADCPSC_2 | RCU_CFG0_USBDPSC_2);
    RCU_CTL &= ~RCU_CTL_HXTALBPS;
    RCU_INT = RCU_INT_FLAGS_CLEAR_ALL;
}

}  // namespace

void SystemInit(void) {
    clock_reset();

    // 8 MHz crystal; without it the chip stays here and main is never reached.
    RCU_CTL |= RCU_CTL_HXTALEN;
    const bool stable = gd32::detail::poll_until([] { return (RCU_CTL & RCU_CTL_HXTALSTB) != 0U; },
                                                 kHxtalStartupPolls);
    if (!stable) {
        halt();
    }

    // AHB /1, APB2 /1, APB1 /2 (at most 54 MHz); PLL from the crystal /2, x27 = 108 MHz.
    RCU_CFG0.modify(RCU_CFG0_AHBPSC | RCU_CFG0_APB1PSC | RCU_CFG0_APB2PSC | RCU_CFG0_PLLSEL |
                        RCU_CFG0_PREDV0 | RCU_CFG0_PLLMF | RCU_CFG0_PLLMF_4,
                    RCU_CFG0_AHBPSC_DIV1 | RCU_CFG0_APB2PSC_DIV1 | RCU_CFG0_APB1PSC_DIV2 |
                        RCU_CFG0_PLLSEL | RCU_CFG0_PREDV0 | RCU_CFG0_PLLMF_VALUE(27U));

    // Flash reads need 2 wait states above 48 MHz; set before the clock goes up.
    FMC_WS.modify(FMC_WS_WSCNT, WS_WSCNT_2);

    RCU_CTL |= RCU_CTL_PLLEN;
    while ((RCU_CTL & RCU_CTL_PLLSTB) == 0U) {
        gd32_wait_hint();
    }

    RCU_CFG0.modify(RCU_CFG0_SCS, RCU_CFG0_SCS_PLL);
    while ((RCU_CFG0 & RCU_CFG0_SCSS) != RCU_CFG0_SCSS_PLL) {
        gd32_wait_hint();
    }

    SystemCoreClock = kCoreClock;
    SCB_VTOR = kVectorTable;
}

void SystemCoreClockUpdate(void) {
    SystemCoreClock = rcu_clock_freq_get(CK_SYS);
}
