// A host image for the paced board's look-ahead: SysTick every millisecond counts a wait down,
// and the main loop sets the LED (PB11) to each pass's parity, then waits for the count to read
// 0. Built three ways: a handler that counts down by 1 (WAIT_STEP 1), one that counts down by 2,
// and one that also reads SysTick's counter, a register, whose effects no look-ahead could take
// back. PB12 goes high if a wait saw its wraps counted other than once each.
#include <cstddef>
#include <cstdint>

#include "gw_image.h"

#ifndef WAIT_STEP
#define WAIT_STEP 1
#endif
#ifndef WAIT_READS_REGISTER
#define WAIT_READS_REGISTER 0
#endif

namespace {

constexpr uint32_t kWaitTicks = 100;
constexpr uint32_t kApb2En = 0x40021018, kGpioBCtl1 = 0x40010C04, kGpioBBop = 0x40010C10;
constexpr uint32_t kStCtrl = 0xE000E010, kStLoad = 0xE000E014, kStVal = 0xE000E018;

const gw_bus* g_bus = nullptr;
volatile uint32_t g_delay = 0;
volatile uint32_t g_wraps = 0;
// The present wait's own count, on its stack: a handler may well reach a waiting caller's
// locals through a pointer.
volatile uint32_t* volatile g_on_stack = nullptr;

void wr(uint32_t address, uint32_t value) {
    g_bus->write32(g_bus->board, address, value);
}

void systick() {
#if WAIT_READS_REGISTER
    (void)g_bus->read32(g_bus->board, kStVal);
#endif
    g_wraps = g_wraps + 1;
    if (g_on_stack != nullptr) {
        *g_on_stack = *g_on_stack + 1;
    }
    const uint32_t d = g_delay;
    g_delay = d > WAIT_STEP ? d - WAIT_STEP : 0;
}

void reset_entry() {
    wr(kApb2En, 1u << 3);        // GPIOB clock
    wr(kGpioBCtl1, 0x44433444);  // PB11, PB12 push-pull outputs
    wr(kStLoad, 107999);         // a wrap per ms at 108 MHz
    wr(kStVal, 0);
    wr(kStCtrl, 7);
    for (uint32_t pass = 0;; ++pass) {
        wr(kGpioBBop, (pass & 1u) != 0 ? 1u << 11 : 1u << (16 + 11));
        volatile uint32_t counted = 0;
        g_on_stack = &counted;
        const uint32_t before = g_wraps;
        g_delay = kWaitTicks;
        g_bus->wait_zero(g_bus->board, &g_delay);
        g_on_stack = nullptr;
        if (counted != g_wraps - before || counted != (kWaitTicks + WAIT_STEP - 1) / WAIT_STEP) {
            wr(kGpioBBop, 1u << 12);
        }
    }
}

size_t none() {
    return 0;
}
void nothing() {}

struct Vectors {
    gw_handler v[GW_VECTOR_COUNT];
};
constexpr Vectors make_vectors() {
    Vectors t{};
    t.v[1] = reset_entry;
    t.v[15] = systick;
    return t;
}
const Vectors g_vectors = make_vectors();

const gw_image g_image = {GW_IMAGE_ABI,
                          g_vectors.v,
                          GW_VECTOR_COUNT,
                          [](const gw_bus* b) { g_bus = b; },
                          reinterpret_cast<uintptr_t>(&g_delay),
                          none,
                          none,
                          nothing,
                          nullptr,
                          nullptr};

}  // namespace

extern "C" const gw_image* gw_firmware(void) {
    return &g_image;
}
