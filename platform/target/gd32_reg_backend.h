// Register backend of the chip build: plain volatile accesses and the core's instructions.
#pragma once

#include <cstdint>

namespace gd32::backend {

inline uint32_t read32(uint32_t address) {
    return *reinterpret_cast<volatile uint32_t*>(address);
}
inline void write32(uint32_t address, uint32_t value) {
    *reinterpret_cast<volatile uint32_t*>(address) = value;
}
// YIELD: a hint the Cortex-M3 executes as a NOP (one cycle, no effect), and the instruction
// ARMv7-M names for a spin-wait; the emulated core recognises it and lets time run to the next
// event there.
inline void wait_hint() {
    __asm volatile("yield" ::: "memory");
}
inline void wait_zero(const volatile uint32_t* word) {
    while (*word != 0U) {
        wait_hint();
    }
}
inline void dsb() {
    __asm volatile("dsb 0xF" ::: "memory");
}
inline void isb() {
    __asm volatile("isb 0xF" ::: "memory");
}
inline void nop() {
    __asm volatile("nop");
}
inline void disable_irq() {
    __asm volatile("cpsid i" ::: "memory");
}
inline void enable_irq() {
    __asm volatile("cpsie i" ::: "memory");
}

}  // namespace gd32::backend
