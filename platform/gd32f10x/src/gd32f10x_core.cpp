// Core operations on the NVIC, SCB and SysTick, under their CMSIS names.
#include "chip_internal.h"

namespace {

// Exceptions 4..15 have their priority bytes in SHPR1..3; 1..3 (reset, NMI, hard fault) are
// fixed and have none.
bool system_priority_slot(IRQn_Type IRQn, uint32_t& word_address, uint32_t& lane) {
    // System exceptions have negative numbers, exception minus 16, so the low four bits give the
    // exception back: SysTick is -1, which becomes 15.
    const uint32_t exception = static_cast<uint32_t>(IRQn) & 0xFU;
    if (exception < 4U) {
        return false;
    }
    // Four priority bytes share a word: exception 15 lands in word 2, lane 3.
    word_address = SCB_SHPR((exception - 4U) / 4U).address();
    lane = (exception - 4U) % 4U;
    return true;
}

uint32_t irq_index(IRQn_Type IRQn) {
    return static_cast<uint32_t>(IRQn);
}

}  // namespace

void NVIC_EnableIRQ(IRQn_Type IRQn) {
    if (IRQn >= 0) {
        // Ones set and zeros do nothing, so a plain write leaves the other interrupts alone.
        // Interrupt 37 is word 1, bit 5.
        NVIC_ISER(irq_index(IRQn) / 32U) = BIT(irq_index(IRQn) % 32U);
    }
}

void NVIC_DisableIRQ(IRQn_Type IRQn) {
    if (IRQn >= 0) {
        NVIC_ICER(irq_index(IRQn) / 32U) = BIT(irq_index(IRQn) % 32U);
    }
}

uint32_t NVIC_GetPendingIRQ(IRQn_Type IRQn) {
    if (IRQn < 0) {
        return 0U;
    }
    return (NVIC_ISPR(irq_index(IRQn) / 32U) & BIT(irq_index(IRQn) % 32U)) ? 1U : 0U;
}

void NVIC_SetPendingIRQ(IRQn_Type IRQn) {
    if (IRQn >= 0) {
        NVIC_ISPR(irq_index(IRQn) / 32U) = BIT(irq_index(IRQn) % 32U);
    }
}

void NVIC_ClearPendingIRQ(IRQn_Type IRQn) {
    if (IRQn >= 0) {
        NVIC_ICPR(irq_index(IRQn) / 32U) = BIT(irq_index(IRQn) % 32U);
    }
}

uint32_t NVIC_GetActive(IRQn_Type IRQn) {
    if (IRQn < 0) {
        return 0U;
    }
    return (NVIC_IABR(irq_index(IRQn) / 32U) & BIT(irq_index(IRQn) % 32U)) ? 1U : 0U;
}

void NVIC_SetPriority(IRQn_Type IRQn, uint32_t priority) {
    // The implemented bits are the top ones of the byte. With four of them, 15 becomes 0xF0, while
    // 16 is cut to 0, the most urgent level.
    const uint32_t field = (priority << (8U - __NVIC_PRIO_BITS)) & 0xFFU;
    if (IRQn < 0) {
        uint32_t word = 0;
        uint32_t lane = 0;
        if (system_priority_slot(IRQn, word, lane)) {
            gd32::detail::write_byte_lane(word, lane, field);
        }
        // Exceptions with a fixed priority are ignored without notice.
        return;
    }
    gd32::detail::write_byte_lane(NVIC_IPR(irq_index(IRQn) / 4U).address(), irq_index(IRQn) % 4U,
                                  field);
}

uint32_t NVIC_GetPriority(IRQn_Type IRQn) {
    uint32_t field = 0;
    if (IRQn < 0) {
        uint32_t word = 0;
        uint32_t lane = 0;
        if (system_priority_slot(IRQn, word, lane)) {
            field = gd32::detail::read_byte_lane(word, lane);
        }
    } else {
        field = gd32::detail::read_byte_lane(NVIC_IPR(irq_index(IRQn) / 4U).address(),
                                             irq_index(IRQn) % 4U);
    }
    return field >> (8U - __NVIC_PRIO_BITS);
}

void NVIC_SetPriorityGrouping(uint32_t PriorityGroup) {
    // Writes to AIRCR without the key are ignored. The group is the bare 0 to 7; a shifted value
    // such as 0x500 would be masked to 0.
    SCB_AIRCR = SCB_AIRCR_VECTKEY | ((PriorityGroup & 0x7U) << 8);
}

uint32_t NVIC_GetPriorityGrouping(void) {
    return GET_BITS(SCB_AIRCR.read(), 8, 10);
}

void NVIC_SystemReset(void) {
    // Outstanding writes complete before the reset request; the grouping is kept.
    __DSB();
    SCB_AIRCR = SCB_AIRCR_VECTKEY | (SCB_AIRCR & SCB_AIRCR_PRIGROUP) | SCB_AIRCR_SYSRESETREQ;
    __DSB();
    // The reset may take a few cycles to arrive, and the caller must not run on meanwhile.
    for (;;) {
        gd32_wait_hint();
    }
}

uint32_t SysTick_Config(uint32_t ticks) {
    // ticks - 1 must fit the 24-bit reload; 0 wraps round and is refused as well.
    if (ticks - 1U > SysTick_LOAD_RELOAD) {
        return 1U;
    }
    // The counter includes 0 in its period: 108000 ticks reload 107999, 1 ms at 108 MHz.
    SysTick_LOAD = ticks - 1U;
    NVIC_SetPriority(SysTick_IRQn, (1U << __NVIC_PRIO_BITS) - 1U);
    // Any write clears the counter, so the first period is full length once the last write starts
    // it.
    SysTick_VAL = 0U;
    SysTick_CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_TICKINT | SysTick_CTRL_ENABLE;
    return 0U;
}
