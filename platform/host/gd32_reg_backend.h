// Register backend of the host build: every access goes to the virtual board's bus, which moves
// virtual time on and takes the interrupts that are due (a pre-emption point).
#pragma once

#include <cstdint>

namespace gd32::backend {

uint32_t read32(uint32_t address);
void write32(uint32_t address, uint32_t value);
void wait_hint();
void wait_zero(const volatile uint32_t* word);
void dsb();
void isb();
void nop();
void disable_irq();
void enable_irq();

}  // namespace gd32::backend
