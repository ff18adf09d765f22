// The vectors of the GD32F10x XL-density line (GD32F103xG), as X-macros, so that the chip's
// vector table and the host image's table list the same handlers in the same slots.
// GD32_CORE_VECTORS(X): X(slot, name); GD32_IRQ_VECTORS(X): X(irq number, name).
#pragma once

// Lists the exception and interrupt handlers once, as number and name pairs, and applies a macro
// supplied by the user to each pair. The header itself expands both lists to declare the handlers;
// a table builder can expand them again with its own macro. The two lists count differently: this
// one gives vector table slots, the other interrupt numbers. Slots 0 and 1, the initial stack
// pointer and the reset vector, are not listed, and neither are the reserved slots 7 to 10 and 13,
// so a table has to fill these separately.
#define GD32_CORE_VECTORS(X) \
    X(2, NMI_Handler)        \
    X(3, HardFault_Handler)  \
    X(4, MemManage_Handler)  \
    X(5, BusFault_Handler)   \
    X(6, UsageFault_Handler) \
    X(11, SVC_Handler)       \
    X(12, DebugMon_Handler)  \
    X(14, PendSV_Handler)    \
    X(15, SysTick_Handler)

// Interrupt n belongs in vector slot n + 16: USART0, number 37, goes in slot 53, at byte offset
// 212 of the table. The numbers run from 0 to 59 without a gap and must agree with IRQn_Type,
// since enabling one number while the handler sits under another would run the wrong handler.
#define GD32_IRQ_VECTORS(X)                  \
    X(0, WWDGT_IRQHandler)                   \
    X(1, LVD_IRQHandler)                     \
    X(2, TAMPER_IRQHandler)                  \
    X(3, RTC_IRQHandler)                     \
    X(4, FMC_IRQHandler)                     \
    X(5, RCU_IRQHandler)                     \
    X(6, EXTI0_IRQHandler)                   \
    X(7, EXTI1_IRQHandler)                   \
    X(8, EXTI2_IRQHandler)                   \
    X(9, EXTI3_IRQHandler)                   \
    X(10, EXTI4_IRQHandler)                  \
    X(11, DMA0_Channel0_IRQHandler)          \
    X(12, DMA0_Channel1_IRQHandler)          \
    X(13, DMA0_Channel2_IRQHandler)          \
    X(14, DMA0_Channel3_IRQHandler)          \
    X(15, DMA0_Channel4_IRQHandler)          \
    X(16, DMA0_Channel5_IRQHandler)          \
    X(17, DMA0_Channel6_IRQHandler)          \
    X(18, ADC0_1_IRQHandler)                 \
    X(19, USBD_HP_CAN0_TX_IRQHandler)        \
    X(20, USBD_LP_CAN0_RX0_IRQHandler)       \
    X(21, CAN0_RX1_IRQHandler)               \
    X(22, CAN0_EWMC_IRQHandler)              \
    X(23, EXTI5_9_IRQHandler)                \
    X(24, TIMER0_BRK_TIMER8_IRQHandler)      \
    X(25, TIMER0_UP_TIMER9_IRQHandler)       \
    X(26, TIMER0_TRG_CMT_TIMER10_IRQHandler) \
    X(27, TIMER0_Channel_IRQHandler)         \
    X(28, TIMER1_IRQHandler)                 \
    X(29, TIMER2_IRQHandler)                 \
    X(30, TIMER3_IRQHandler)                 \
    X(31, I2C0_EV_IRQHandler)                \
    X(32, I2C0_ER_IRQHandler)                \
    X(33, I2C1_EV_IRQHandler)                \
    X(34, I2C1_ER_IRQHandler)                \
    X(35, SPI0_IRQHandler)                   \
    X(36, SPI1_IRQHandler)                   \
    X(37, USART0_IRQHandler)                 \
    X(38, USART1_IRQHandler)                 \
    X(39, USART2_IRQHandler)                 \
    X(40, EXTI10_15_IRQHandler)              \
    X(41, RTC_Alarm_IRQHandler)              \
    X(42, USBD_WKUP_IRQHandler)              \
    X(43, TIMER7_BRK_TIMER11_IRQHandler)     \
    X(44, TIMER7_UP_TIMER12_IRQHandler)      \
    X(45, TIMER7_TRG_CMT_TIMER13_IRQHandler) \
    X(46, TIMER7_Channel_IRQHandler)         \
    X(47, ADC2_IRQHandler)                   \
    X(48, EXMC_IRQHandler)                   \
    X(49, SDIO_IRQHandler)                   \
    X(50, TIMER4_IRQHandler)                 \
    X(51, SPI2_IRQHandler)                   \
    X(52, UART3_IRQHandler)                  \
    X(53, UART4_IRQHandler)                  \
    X(54, TIMER5_IRQHandler)                 \
    X(55, TIMER6_IRQHandler)                 \
    X(56, DMA1_Channel0_IRQHandler)          \
    X(57, DMA1_Channel1_IRQHandler)          \
    X(58, DMA1_Channel2_IRQHandler)          \
    X(59, DMA1_Channel3_4_IRQHandler)

// The semicolon is part of the macro because the lists put no separator between entries; the
// number is not needed for a declaration.
#define GD32_DECLARE_HANDLER(n, name) void name(void);
extern "C" {
// C linkage keeps the names unmangled, so a handler defined in a C++ source that includes this
// header matches the symbol the table refers to. Reset_Handler is declared by hand because neither
// list contains it.
GD32_CORE_VECTORS(GD32_DECLARE_HANDLER)
GD32_IRQ_VECTORS(GD32_DECLARE_HANDLER)
void Reset_Handler(void);
}
#undef GD32_DECLARE_HANDLER
