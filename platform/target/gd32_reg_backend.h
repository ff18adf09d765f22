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
inline void wait_hint() {}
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
