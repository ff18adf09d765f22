// Helpers shared by the chip layer's sources; not part of its interface.
#pragma once

#include "gd32f10x.h"

namespace gd32::detail {

// Writes one 8-bit field of a byte-laned register (priority registers) through a word access.
inline void write_byte_lane(uint32_t word_address, uint32_t lane, uint32_t value) {
    const uint32_t shift = 8U * (lane & 3U);
    REG32(word_address).modify(0xFFU << shift, (value & 0xFFU) << shift);
}

inline uint32_t read_byte_lane(uint32_t word_address, uint32_t lane) {
    return (REG32(word_address).read() >> (8U * (lane & 3U))) & 0xFFU;
}

// Polls `done` up to `polls` times, letting time run between polls; true when it became true.
template <typename Done>
bool poll_until(Done done, uint32_t polls) {
    for (uint32_t i = 0; i < polls; ++i) {
        if (done()) {
            return true;
        }
        gd32_wait_hint();
    }
    return done();
}

}  // namespace gd32::detail
