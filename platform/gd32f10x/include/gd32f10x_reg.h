// The one choke point for peripheral register access.
//
// Every register of the chip layer is reached through REG32(address), which yields a small
// descriptor with read/write/modify. The descriptor forwards to the build's backend
// (platform/target: a volatile load or store; platform/host: the virtual board's bus), so on the
// chip it compiles to the same single LDR/STR as a raw volatile lvalue.
#pragma once

#include <cstdint>

#include "gd32_reg_backend.h"

namespace gd32 {

class Reg32 {
  public:
    constexpr explicit Reg32(uint32_t address) : address_(address) {}

    uint32_t read() const { return backend::read32(address_); }
    void write(uint32_t value) const { backend::write32(address_, value); }
    // Read-modify-write: clears the bits of `clear`, then sets those of `set`.
    void modify(uint32_t clear, uint32_t set) const { write((read() & ~clear) | set); }
    uint32_t address() const { return address_; }

    // Lvalue-like use as in the vendor library's REG32 macro: REG32(a) |= bit; if (REG32(a) & f).
    operator uint32_t() const { return read(); }
    const Reg32& operator=(uint32_t value) const {
        write(value);
        return *this;
    }
    const Reg32& operator|=(uint32_t bits) const {
        write(read() | bits);
        return *this;
    }
    const Reg32& operator&=(uint32_t mask) const {
        write(read() & mask);
        return *this;
    }
    const Reg32& operator^=(uint32_t bits) const {
        write(read() ^ bits);
        return *this;
    }

  private:
    uint32_t address_;
};

}  // namespace gd32

#define REG32(addr) (::gd32::Reg32(static_cast<uint32_t>(addr)))

// Bit helpers in the vendor library's style.
#define BIT(x) ((uint32_t)((uint32_t)0x01U << (x)))
// 32 bits on both builds (unsigned long is 64 bits on the host), so ~BITS() fits a register.
#define BITS(start, end) \
    ((uint32_t)((0xFFFFFFFFUL << (start)) & (0xFFFFFFFFUL >> (31U - (uint32_t)(end)))))
#define GET_BITS(regval, start, end) (((regval)&BITS((start), (end))) >> (start))

// A busy-wait loop whose exit depends on an interrupt or a flag calls this in its body. On the
// chip it is a YIELD hint (a NOP to the Cortex-M3); on the virtual board, native or emulated, it
// lets virtual time run to the next event.
inline void gd32_wait_hint(void) {
    gd32::backend::wait_hint();
}
// Busy-waits until `word` reads 0, an interrupt handler counting it down: on the chip the same
// loop of reads and wait hints; the virtual board learns from it what ends the wait, so that it
// may take the interrupts on the way without returning to the loop between them.
inline void gd32_wait_zero(const volatile uint32_t* word) {
    gd32::backend::wait_zero(word);
}
