// EXTI operations.
#include "chip_internal.h"

namespace {

constexpr uint32_t kAllLines = BITS(0, 18);

}  // namespace

void exti_deinit(void) {
    EXTI_INTEN = 0U;
    EXTI_EVEN = 0U;
    EXTI_RTEN = 0U;
    EXTI_FTEN = 0U;
    EXTI_SWIEV = 0U;
    // Writing ones clears pending bits; writing 0 would leave them set.
    EXTI_PD = kAllLines;
}

void exti_init(exti_line_enum linex, exti_mode_enum mode, exti_trig_type_enum trig_type) {
    EXTI_INTEN &= ~static_cast<uint32_t>(linex);
    EXTI_EVEN &= ~static_cast<uint32_t>(linex);
    EXTI_RTEN &= ~static_cast<uint32_t>(linex);
    EXTI_FTEN &= ~static_cast<uint32_t>(linex);
    // Edges first, so that the line does not see a stale trigger when it is unmasked.
    if (trig_type == EXTI_TRIG_RISING || trig_type == EXTI_TRIG_BOTH) {
        EXTI_RTEN |= linex;
    }
    if (trig_type == EXTI_TRIG_FALLING || trig_type == EXTI_TRIG_BOTH) {
        EXTI_FTEN |= linex;
    }
    // The two modes exclude each other here; use exti_event_enable afterwards for a line that
    // needs both.
    if (mode == EXTI_INTERRUPT) {
        EXTI_INTEN |= linex;
    } else {
        EXTI_EVEN |= linex;
    }
}

void exti_interrupt_enable(exti_line_enum linex) {
    EXTI_INTEN |= linex;
}

void exti_interrupt_disable(exti_line_enum linex) {
    EXTI_INTEN &= ~static_cast<uint32_t>(linex);
}

void exti_event_enable(exti_line_enum linex) {
    EXTI_EVEN |= linex;
}

void exti_event_disable(exti_line_enum linex) {
    EXTI_EVEN &= ~static_cast<uint32_t>(linex);
}

void exti_software_interrupt_enable(exti_line_enum linex) {
    EXTI_SWIEV |= linex;
}

void exti_software_interrupt_disable(exti_line_enum linex) {
    EXTI_SWIEV &= ~static_cast<uint32_t>(linex);
}

FlagStatus exti_flag_get(exti_line_enum linex) {
    return (EXTI_PD & linex) ? SET : RESET;
}

// Pending bits clear when written with 1; a plain write leaves the other lines alone.
void exti_flag_clear(exti_line_enum linex) {
    EXTI_PD = linex;
}

FlagStatus exti_interrupt_flag_get(exti_line_enum linex) {
    // A pending bit alone does not mean an interrupt: a line with its interrupt masked gives RESET
    // here even when exti_flag_get gives SET.
    return ((EXTI_PD & linex) && (EXTI_INTEN & linex)) ? SET : RESET;
}

void exti_interrupt_flag_clear(exti_line_enum linex) {
    // A handler has to do this before it returns, or the interrupt is taken again.
    EXTI_PD = linex;
}
