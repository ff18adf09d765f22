// The Cortex-M3 core's system control space: NVIC, SCB and SysTick, the exception numbers of
// this chip, and the core operations the firmware uses.
// ARMv7-M Architecture Reference Manual, System Control Space (B3.2), SysTick (B3.3),
// NVIC (B3.4); GD32F10x User Manual, Interrupt/event controller > Interrupts function overview.
#pragma once

#include "gd32f10x_types.h"
#include "gd32_reg_backend.h"

// Priority bits implemented by this chip (the top bits of each 8-bit priority field).
#define __NVIC_PRIO_BITS 4U

// System control space.
#define SCS_BASE 0xE000E000U
#define SysTick_BASE (SCS_BASE + 0x0010U)
#define NVIC_BASE (SCS_BASE + 0x0100U)
#define SCB_BASE (SCS_BASE + 0x0D00U)

// SysTick.
#define SysTick_CTRL REG32(SysTick_BASE + 0x00U)
#define SysTick_LOAD REG32(SysTick_BASE + 0x04U)
#define SysTick_VAL REG32(SysTick_BASE + 0x08U)
#define SysTick_CALIB REG32(SysTick_BASE + 0x0CU)
#define SysTick_CTRL_ENABLE BIT(0)
#define SysTick_CTRL_TICKINT BIT(1)
#define SysTick_CTRL_CLKSOURCE BIT(2)
#define SysTick_CTRL_COUNTFLAG BIT(16)
#define SysTick_LOAD_RELOAD BITS(0, 23)

// NVIC: one bit per interrupt in each 32-bit word; priorities one byte per interrupt.
#define NVIC_ISER(n) REG32(NVIC_BASE + 0x000U + 4U * (uint32_t)(n))
#define NVIC_ICER(n) REG32(NVIC_BASE + 0x080U + 4U * (uint32_t)(n))
#define NVIC_ISPR(n) REG32(NVIC_BASE + 0x100U + 4U * (uint32_t)(n))
#define NVIC_ICPR(n) REG32(NVIC_BASE + 0x180U + 4U * (uint32_t)(n))
#define NVIC_IABR(n) REG32(NVIC_BASE + 0x200U + 4U * (uint32_t)(n))
#define NVIC_IPR(n) REG32(NVIC_BASE + 0x300U + 4U * (uint32_t)(n))  // interrupts 4n..4n+3
#define NVIC_STIR REG32(SCS_BASE + 0x0F00U)

// SCB.
#define SCB_CPUID REG32(SCB_BASE + 0x00U)
#define SCB_ICSR REG32(SCB_BASE + 0x04U)
#define SCB_VTOR REG32(SCB_BASE + 0x08U)
#define SCB_AIRCR REG32(SCB_BASE + 0x0CU)
#define SCB_SCR REG32(SCB_BASE + 0x10U)
#define SCB_CCR REG32(SCB_BASE + 0x14U)
#define SCB_SHPR(n) REG32(SCB_BASE + 0x18U + 4U * (uint32_t)(n))  // exceptions 4+4n..7+4n
#define SCB_SHCSR REG32(SCB_BASE + 0x24U)
#define SCB_CFSR REG32(SCB_BASE + 0x28U)
#define SCB_HFSR REG32(SCB_BASE + 0x2CU)

#define SCB_AIRCR_VECTKEY (0x05FAU << 16)
#define SCB_AIRCR_VECTKEY_MASK BITS(16, 31)
#define SCB_AIRCR_PRIGROUP BITS(8, 10)
#define SCB_AIRCR_SYSRESETREQ BIT(2)
#define SCB_AIRCR_VECTCLRACTIVE BIT(1)
#define SCB_VTOR_TBLOFF BITS(7, 29)

extern "C" {

// Exception numbers minus 16: core exceptions negative, interrupts as in gd32f10x_irq_list.h.
typedef enum IRQn {
    NonMaskableInt_IRQn = -14,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
    WWDGT_IRQn = 0,
    LVD_IRQn = 1,
    TAMPER_IRQn = 2,
    RTC_IRQn = 3,
    FMC_IRQn = 4,
    RCU_IRQn = 5,
    EXTI0_IRQn = 6,
    EXTI1_IRQn = 7,
    EXTI2_IRQn = 8,
    EXTI3_IRQn = 9,
    EXTI4_IRQn = 10,
    DMA0_Channel0_IRQn = 11,
    DMA0_Channel1_IRQn = 12,
    DMA0_Channel2_IRQn = 13,
    DMA0_Channel3_IRQn = 14,
    DMA0_Channel4_IRQn = 15,
    DMA0_Channel5_IRQn = 16,
    DMA0_Channel6_IRQn = 17,
    ADC0_1_IRQn = 18,
    USBD_HP_CAN0_TX_IRQn = 19,
    USBD_LP_CAN0_RX0_IRQn = 20,
    CAN0_RX1_IRQn = 21,
    CAN0_EWMC_IRQn = 22,
    EXTI5_9_IRQn = 23,
    TIMER0_BRK_TIMER8_IRQn = 24,
    TIMER0_UP_TIMER9_IRQn = 25,
    TIMER0_TRG_CMT_TIMER10_IRQn = 26,
    TIMER0_Channel_IRQn = 27,
    TIMER1_IRQn = 28,
    TIMER2_IRQn = 29,
    TIMER3_IRQn = 30,
    I2C0_EV_IRQn = 31,
    I2C0_ER_IRQn = 32,
    I2C1_EV_IRQn = 33,
    I2C1_ER_IRQn = 34,
    SPI0_IRQn = 35,
    SPI1_IRQn = 36,
    USART0_IRQn = 37,
    USART1_IRQn = 38,
    USART2_IRQn = 39,
    EXTI10_15_IRQn = 40,
    RTC_Alarm_IRQn = 41,
    USBD_WKUP_IRQn = 42,
    TIMER7_BRK_TIMER11_IRQn = 43,
    TIMER7_UP_TIMER12_IRQn = 44,
    TIMER7_TRG_CMT_TIMER13_IRQn = 45,
    TIMER7_Channel_IRQn = 46,
    ADC2_IRQn = 47,
    EXMC_IRQn = 48,
    SDIO_IRQn = 49,
    TIMER4_IRQn = 50,
    SPI2_IRQn = 51,
    UART3_IRQn = 52,
    UART4_IRQn = 53,
    TIMER5_IRQn = 54,
    TIMER6_IRQn = 55,
    DMA1_Channel0_IRQn = 56,
    DMA1_Channel1_IRQn = 57,
    DMA1_Channel2_IRQn = 58,
    DMA1_Channel3_4_IRQn = 59,
} IRQn_Type;

// Core exception and interrupt control (CMSIS names).
void NVIC_EnableIRQ(IRQn_Type IRQn);
void NVIC_DisableIRQ(IRQn_Type IRQn);
uint32_t NVIC_GetPendingIRQ(IRQn_Type IRQn);
void NVIC_SetPendingIRQ(IRQn_Type IRQn);
void NVIC_ClearPendingIRQ(IRQn_Type IRQn);
uint32_t NVIC_GetActive(IRQn_Type IRQn);
// `priority` in the implemented bits (0..15), written shifted into the top of the field.
void NVIC_SetPriority(IRQn_Type IRQn, uint32_t priority);
uint32_t NVIC_GetPriority(IRQn_Type IRQn);
void NVIC_SetPriorityGrouping(uint32_t PriorityGroup);
uint32_t NVIC_GetPriorityGrouping(void);
// Requests a system reset, keeping the priority grouping; does not return.
[[noreturn]] void NVIC_SystemReset(void);
// 0 when started with `ticks` core cycles per exception, 1 when the reload does not fit 24 bits.
uint32_t SysTick_Config(uint32_t ticks);

}  // extern "C"

static inline void __DSB(void) {
    ::gd32::backend::dsb();
}
static inline void __ISB(void) {
    ::gd32::backend::isb();
}
static inline void __NOP(void) {
    ::gd32::backend::nop();
}
static inline void __disable_irq(void) {
    ::gd32::backend::disable_irq();
}
static inline void __enable_irq(void) {
    ::gd32::backend::enable_irq();
}
