// NVIC helpers of the vendor library's kind: grouping, and enabling with split priorities.
#include "chip_internal.h"

uint8_t nvic_priority_encode(uint32_t nvic_prigroup, uint8_t pre, uint8_t sub) {
    // PRIGROUP g puts the group/sub split after bit g of the 8-bit field; only bits 7:4 exist,
    // so groups 0 to 3 all give 4 pre-emption bits and no sub-priority.
    const uint32_t group = (nvic_prigroup >> 8) & 0x7U;
    const uint32_t pre_bits = group >= 3U ? 7U - group : 4U;
    const uint32_t sub_bits = __NVIC_PRIO_BITS - pre_bits;
    const uint32_t pre_part = pre & ((1U << pre_bits) - 1U);
    const uint32_t sub_part = sub & ((1U << sub_bits) - 1U);
    return static_cast<uint8_t>(((pre_part << sub_bits) | sub_part) << (8U - __NVIC_PRIO_BITS));
}

void nvic_priority_group_set(uint32_t nvic_prigroup) {
    SCB_AIRCR = SCB_AIRCR_VECTKEY | (nvic_prigroup & SCB_AIRCR_PRIGROUP);
}

void nvic_irq_enable(uint8_t nvic_irq, uint8_t nvic_irq_pre_priority,
                     uint8_t nvic_irq_sub_priority) {
    const uint32_t prigroup = SCB_AIRCR & SCB_AIRCR_PRIGROUP;
    const uint8_t field =
        nvic_priority_encode(prigroup, nvic_irq_pre_priority, nvic_irq_sub_priority);
    gd32::detail::write_byte_lane(NVIC_IPR(nvic_irq / 4U).address(), nvic_irq % 4U, field);
    NVIC_ISER(nvic_irq / 32U) = BIT(nvic_irq % 32U);
}

void nvic_irq_disable(uint8_t nvic_irq) {
    NVIC_ICER(nvic_irq / 32U) = BIT(nvic_irq % 32U);
}

void nvic_vector_table_set(uint32_t nvic_vict_tab, uint32_t offset) {
    SCB_VTOR = nvic_vict_tab | (offset & SCB_VTOR_TBLOFF);
}
