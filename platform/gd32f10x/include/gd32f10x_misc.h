// The vendor library's NVIC helpers: priority grouping and enabling with a pre-emption and a
// sub-priority.
#pragma once

#include "gd32f10x_core.h"

// Values of the AIRCR PRIGROUP field for the splits of the 4 implemented priority bits.
#define NVIC_PRIGROUP_PRE0_SUB4 0x700U
#define NVIC_PRIGROUP_PRE1_SUB3 0x600U
#define NVIC_PRIGROUP_PRE2_SUB2 0x500U
#define NVIC_PRIGROUP_PRE3_SUB1 0x400U
#define NVIC_PRIGROUP_PRE4_SUB0 0x300U

#define NVIC_VECTTAB_RAM SRAM_BASE
#define NVIC_VECTTAB_FLASH FLASH_BASE

extern "C" {

void nvic_priority_group_set(uint32_t nvic_prigroup);
// Priorities are cut to the bits the current grouping gives them.
void nvic_irq_enable(uint8_t nvic_irq, uint8_t nvic_irq_pre_priority,
                     uint8_t nvic_irq_sub_priority);
void nvic_irq_disable(uint8_t nvic_irq);
void nvic_vector_table_set(uint32_t nvic_vict_tab, uint32_t offset);
// The 8-bit priority field for `pre`/`sub` under the given PRIGROUP value (bits 10:8).
uint8_t nvic_priority_encode(uint32_t nvic_prigroup, uint8_t pre, uint8_t sub);

}  // extern "C"
