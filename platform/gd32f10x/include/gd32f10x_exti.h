// External interrupt and event controller.
// GD32F10x User Manual, Interrupt/event controller (EXTI) > Register definition.
#pragma once

#include "gd32f10x_types.h"

// Maps the EXTI registers and declares the calls that configure, trigger and acknowledge its
// lines. Every line is identified by a one-bit mask. The interrupt flag query combines pending
// with enabled, unlike the plain flag query.
#define EXTI EXTI_BASE

#define EXTI_INTEN REG32(EXTI + 0x00U)  // interrupt enable
#define EXTI_EVEN REG32(EXTI + 0x04U)   // event enable
#define EXTI_RTEN REG32(EXTI + 0x08U)   // rising-edge trigger
#define EXTI_FTEN REG32(EXTI + 0x0CU)   // falling-edge trigger
#define EXTI_SWIEV REG32(EXTI + 0x10U)  // software event
// Write just the mask of the line being acknowledged: an OR into the value read back would also
// clear every other line pending at that moment.
#define EXTI_PD REG32(EXTI + 0x14U)     // pending, write 1 to clear

extern "C" {

typedef enum {
    EXTI_0 = BIT(0),
    EXTI_1 = BIT(1),
    EXTI_2 = BIT(2),
    EXTI_3 = BIT(3),
    EXTI_4 = BIT(4),
    EXTI_5 = BIT(5),
    EXTI_6 = BIT(6),
    EXTI_7 = BIT(7),
    EXTI_8 = BIT(8),
    EXTI_9 = BIT(9),
    EXTI_10 = BIT(10),
    EXTI_11 = BIT(11),
    EXTI_12 = BIT(12),
    EXTI_13 = BIT(13),
    EXTI_14 = BIT(14),
    EXTI_15 = BIT(15),
    EXTI_16 = BIT(16),
    EXTI_17 = BIT(17),
    EXTI_18 = BIT(18),
} exti_line_enum;

typedef enum { EXTI_INTERRUPT = 0, EXTI_EVENT } exti_mode_enum;

typedef enum {
    EXTI_TRIG_RISING = 0,
    EXTI_TRIG_FALLING,
    EXTI_TRIG_BOTH,
    EXTI_TRIG_NONE
} exti_trig_type_enum;

void exti_deinit(void);
void exti_init(exti_line_enum linex, exti_mode_enum mode, exti_trig_type_enum trig_type);
void exti_interrupt_enable(exti_line_enum linex);
void exti_interrupt_disable(exti_line_enum linex);
void exti_event_enable(exti_line_enum linex);
void exti_event_disable(exti_line_enum linex);
void exti_software_interrupt_enable(exti_line_enum linex);
void exti_software_interrupt_disable(exti_line_enum linex);
FlagStatus exti_flag_get(exti_line_enum linex);
void exti_flag_clear(exti_line_enum linex);
// Pending and enabled.
FlagStatus exti_interrupt_flag_get(exti_line_enum linex);
void exti_interrupt_flag_clear(exti_line_enum linex);

}  // extern "C"
