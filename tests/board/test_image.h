// A firmware image made of test functions, for driving the board without the firmware: every
// vector calls whatever the test put in its slot, and the test reaches the bus through the
// same gw_bus the firmware would use.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <utility>

#include "gw_image.h"

namespace test_image {

inline std::array<std::function<void()>, GW_VECTOR_COUNT> handlers;
inline const gw_bus* bus = nullptr;
inline int anchor_word = 0;
inline size_t heap_resets = 0;

inline uint32_t rd(uint32_t a) {
    return bus->read32(bus->board, a);
}
inline void wr(uint32_t a, uint32_t v) {
    bus->write32(bus->board, a, v);
}
inline void wait() {
    bus->wait(bus->board);
}
inline void primask(uint32_t m) {
    bus->set_primask(bus->board, m);
}

template <size_t N>
void trampoline() {
    if (handlers[N]) {
        handlers[N]();
    }
}

template <size_t... I>
constexpr std::array<gw_handler, GW_VECTOR_COUNT> make(std::index_sequence<I...>) {
    return {{&trampoline<I>...}};
}

inline const std::array<gw_handler, GW_VECTOR_COUNT> vectors =
    make(std::make_index_sequence<GW_VECTOR_COUNT>{});

inline size_t zero() {
    return 0;
}
inline void count_reset() {
    ++heap_resets;
}

inline const gw_image image = {
    GW_IMAGE_ABI,
    vectors.data(),
    GW_VECTOR_COUNT,
    [](const gw_bus* b) { bus = b; },
    reinterpret_cast<uintptr_t>(&anchor_word),
    zero,
    zero,
    count_reset,
    nullptr,
    nullptr,
};

// Clears every slot (call at the start of each test).
inline void clear() {
    for (auto& h : handlers) {
        h = nullptr;
    }
    heap_resets = 0;
}

}  // namespace test_image
