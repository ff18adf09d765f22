// Reset and clock unit.
// GD32F10x User Manual, Reset and clock unit (RCU) > Register definition.
#pragma once

#include "gd32f10x_types.h"

#define RCU RCU_BASE

// Registers.
#define RCU_CTL REG32(RCU + 0x00U)
#define RCU_CFG0 REG32(RCU + 0x04U)
#define RCU_INT REG32(RCU + 0x08U)
#define RCU_APB2RST REG32(RCU + 0x0CU)
#define RCU_APB1RST REG32(RCU + 0x10U)
#define RCU_AHBEN REG32(RCU + 0x14U)
#define RCU_APB2EN REG32(RCU + 0x18U)
#define RCU_APB1EN REG32(RCU + 0x1CU)
#define RCU_BDCTL REG32(RCU + 0x20U)
#define RCU_RSTSCK REG32(RCU + 0x24U)

#define RCU_CTL_OFFSET 0x00U
#define RCU_CFG0_OFFSET 0x04U
#define RCU_INT_OFFSET 0x08U
#define RCU_APB2RST_OFFSET 0x0CU
#define RCU_APB1RST_OFFSET 0x10U
#define RCU_AHBEN_OFFSET 0x14U
#define RCU_APB2EN_OFFSET 0x18U
#define RCU_APB1EN_OFFSET 0x1CU
#define RCU_BDCTL_OFFSET 0x20U
#define RCU_RSTSCK_OFFSET 0x24U

// RCU_CTL
#define RCU_CTL_IRC8MEN BIT(0)
#define RCU_CTL_IRC8MSTB BIT(1)
#define RCU_CTL_IRC8MADJ BITS(3, 7)
#define RCU_CTL_IRC8MCALIB BITS(8, 15)
#define RCU_CTL_HXTALEN BIT(16)
#define RCU_CTL_HXTALSTB BIT(17)
#define RCU_CTL_HXTALBPS BIT(18)
#define RCU_CTL_CKMEN BIT(19)
#define RCU_CTL_PLLEN BIT(24)
#define RCU_CTL_PLLSTB BIT(25)

// RCU_CFG0
#define RCU_CFG0_SCS BITS(0, 1)
#define RCU_CFG0_SCSS BITS(2, 3)
#define RCU_CFG0_AHBPSC BITS(4, 7)
#define RCU_CFG0_APB1PSC BITS(8, 10)
#define RCU_CFG0_APB2PSC BITS(11, 13)
#define RCU_CFG0_ADCPSC BITS(14, 15)
#define RCU_CFG0_PLLSEL BIT(16)
#define RCU_CFG0_PREDV0 BIT(17)
#define RCU_CFG0_PLLMF BITS(18, 21)
#define RCU_CFG0_USBDPSC BITS(22, 23)
#define RCU_CFG0_CKOUT0SEL BITS(24, 26)
#define RCU_CFG0_PLLMF_4 BIT(27)
#define RCU_CFG0_ADCPSC_2 BIT(28)
#define RCU_CFG0_USBDPSC_2 BIT(29)

#define RCU_CFG0_SCS_IRC8M (0U << 0)
#define RCU_CFG0_SCS_HXTAL (1U << 0)
#define RCU_CFG0_SCS_PLL (2U << 0)
#define RCU_CFG0_SCSS_IRC8M (0U << 2)
#define RCU_CFG0_SCSS_HXTAL (1U << 2)
#define RCU_CFG0_SCSS_PLL (2U << 2)
#define RCU_CFG0_AHBPSC_DIV1 (0U << 4)
#define RCU_CFG0_APB1PSC_DIV1 (0U << 8)
#define RCU_CFG0_APB1PSC_DIV2 (4U << 8)
#define RCU_CFG0_APB2PSC_DIV1 (0U << 11)
#define RCU_CFG0_APB2PSC_DIV2 (4U << 11)
// PLL multiplier: x2..x16 in PLLMF[3:0] (15 also gives x16); with PLLMF_4 set, x17..x32.
#define RCU_CFG0_PLLMF_VALUE(mul)                                                  \
    (((mul) <= 16U ? ((((mul)-2U) & 0xFU) << 18) : ((((mul)-17U) & 0xFU) << 18)) | \
     ((mul) > 16U ? RCU_CFG0_PLLMF_4 : 0U))

// RCU_INT: the clear bits of the stabilisation flags (16-20) and of the clock monitor (23).
#define RCU_INT_FLAGS_CLEAR_ALL (BITS(16, 20) | BIT(23))

// RCU_BDCTL, RCU_RSTSCK
#define RCU_BDCTL_LXTALEN BIT(0)
#define RCU_BDCTL_LXTALSTB BIT(1)
#define RCU_RSTSCK_IRC40KEN BIT(0)
#define RCU_RSTSCK_IRC40KSTB BIT(1)
#define RCU_RSTSCK_RSTFC BIT(24)      // write 1: clear every reset flag
#define RCU_RSTSCK_EPRSTF BIT(26)     // external reset pin
#define RCU_RSTSCK_PORRSTF BIT(27)    // power-on
#define RCU_RSTSCK_SWRSTF BIT(28)     // software (AIRCR SYSRESETREQ)
#define RCU_RSTSCK_FWDGTRSTF BIT(29)  // free watchdog

// Oscillator frequencies of this board.
#define HXTAL_VALUE 8000000U
#define IRC8M_VALUE 8000000U

// A peripheral's enable or reset bit: register offset in bits 6 and up, bit number below.
#define RCU_REGIDX_BIT(offset, bit) (((uint32_t)(offset) << 6) | (uint32_t)(bit))
#define RCU_REG_OFFSET(idx) ((uint32_t)(idx) >> 6)
#define RCU_BIT_POS(idx) ((uint32_t)(idx)&0x1FU)

extern "C" {

typedef enum {
    RCU_DMA0 = RCU_REGIDX_BIT(RCU_AHBEN_OFFSET, 0),
    RCU_DMA1 = RCU_REGIDX_BIT(RCU_AHBEN_OFFSET, 1),
    RCU_CRC = RCU_REGIDX_BIT(RCU_AHBEN_OFFSET, 6),
    RCU_AF = RCU_REGIDX_BIT(RCU_APB2EN_OFFSET, 0),
    RCU_GPIOA = RCU_REGIDX_BIT(RCU_APB2EN_OFFSET, 2),
    RCU_GPIOB = RCU_REGIDX_BIT(RCU_APB2EN_OFFSET, 3),
    RCU_GPIOC = RCU_REGIDX_BIT(RCU_APB2EN_OFFSET, 4),
    RCU_GPIOD = RCU_REGIDX_BIT(RCU_APB2EN_OFFSET, 5),
    RCU_GPIOE = RCU_REGIDX_BIT(RCU_APB2EN_OFFSET, 6),
    RCU_USART0 = RCU_REGIDX_BIT(RCU_APB2EN_OFFSET, 14),
    RCU_WWDGT = RCU_REGIDX_BIT(RCU_APB1EN_OFFSET, 11),
    RCU_USART1 = RCU_REGIDX_BIT(RCU_APB1EN_OFFSET, 17),
    RCU_USART2 = RCU_REGIDX_BIT(RCU_APB1EN_OFFSET, 18),
    RCU_BKPI = RCU_REGIDX_BIT(RCU_APB1EN_OFFSET, 27),
    RCU_PMU = RCU_REGIDX_BIT(RCU_APB1EN_OFFSET, 28),
} rcu_periph_enum;

typedef enum {
    RCU_AFRST = RCU_REGIDX_BIT(RCU_APB2RST_OFFSET, 0),
    RCU_GPIOARST = RCU_REGIDX_BIT(RCU_APB2RST_OFFSET, 2),
    RCU_GPIOBRST = RCU_REGIDX_BIT(RCU_APB2RST_OFFSET, 3),
    RCU_GPIOCRST = RCU_REGIDX_BIT(RCU_APB2RST_OFFSET, 4),
    RCU_GPIODRST = RCU_REGIDX_BIT(RCU_APB2RST_OFFSET, 5),
    RCU_GPIOERST = RCU_REGIDX_BIT(RCU_APB2RST_OFFSET, 6),
    RCU_USART0RST = RCU_REGIDX_BIT(RCU_APB2RST_OFFSET, 14),
    RCU_WWDGTRST = RCU_REGIDX_BIT(RCU_APB1RST_OFFSET, 11),
    RCU_USART1RST = RCU_REGIDX_BIT(RCU_APB1RST_OFFSET, 17),
    RCU_USART2RST = RCU_REGIDX_BIT(RCU_APB1RST_OFFSET, 18),
} rcu_periph_reset_enum;

typedef enum {
    RCU_HXTAL = RCU_REGIDX_BIT(RCU_CTL_OFFSET, 16),
    RCU_LXTAL = RCU_REGIDX_BIT(RCU_BDCTL_OFFSET, 0),
    RCU_IRC8M = RCU_REGIDX_BIT(RCU_CTL_OFFSET, 0),
    RCU_IRC40K = RCU_REGIDX_BIT(RCU_RSTSCK_OFFSET, 0),
    RCU_PLL_CK = RCU_REGIDX_BIT(RCU_CTL_OFFSET, 24),
} rcu_osci_type_enum;

typedef enum { CK_SYS = 0, CK_AHB, CK_APB1, CK_APB2 } rcu_clock_freq_enum;

void rcu_periph_clock_enable(rcu_periph_enum periph);
void rcu_periph_clock_disable(rcu_periph_enum periph);
void rcu_periph_reset_enable(rcu_periph_reset_enum periph_reset);
void rcu_periph_reset_disable(rcu_periph_reset_enum periph_reset);
void rcu_osci_on(rcu_osci_type_enum osci);
void rcu_osci_off(rcu_osci_type_enum osci);
// Waits (bounded) until the oscillator reports stable; ERROR when it does not.
ErrStatus rcu_osci_stab_wait(rcu_osci_type_enum osci);
// Clock frequencies in Hz, derived from the RCU registers as they stand.
uint32_t rcu_clock_freq_get(rcu_clock_freq_enum clock);

}  // extern "C"
