// The host image's side of the register shim, its vector table and its entry.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdint>

#include "gd32_reg_backend.h"
#include "gd32f10x_irq_list.h"
#include "gw_image.h"
#include "heap.h"

extern "C" void SystemInit(void);
// The firmware's main, renamed by the image's link step so that it never meets the host's.
extern "C" int gw_fw_main(void);

namespace {

const gw_bus* g_bus = nullptr;

void attach(const gw_bus* bus) {
    g_bus = bus;
    // Linked into a test, cJSON is the distribution's shared library, one per process: point it
    // at this image's heap whenever this image gets the processor. (The shared object has its
    // own cJSON, on this heap already: this changes nothing there.)
    cJSON_Hooks hooks{gw_fw_malloc, gw_fw_free};
    cJSON_InitHooks(&hooks);
}

// Host code in the same process uses the same cJSON: give it back the C library's heap while
// the firmware is not running (and before this image may be unloaded).
void detach() {
    cJSON_InitHooks(nullptr);
}

}  // namespace

namespace gd32::backend {

uint32_t read32(uint32_t address) {
    return g_bus->read32(g_bus->board, address);
}
void write32(uint32_t address, uint32_t value) {
    g_bus->write32(g_bus->board, address, value);
}
void wait_hint() {
    g_bus->wait(g_bus->board);
}
void wait_zero(const volatile uint32_t* word) {
    g_bus->wait_zero(g_bus->board, word);
}
void dsb() {
    g_bus->barrier(g_bus->board);
}
void isb() {
    g_bus->barrier(g_bus->board);
}
void nop() {
    g_bus->barrier(g_bus->board);
}
void disable_irq() {
    g_bus->set_primask(g_bus->board, 1);
}
void enable_irq() {
    g_bus->set_primask(g_bus->board, 0);
}

}  // namespace gd32::backend

// Vectors without a handler of their own stop in an endless loop, as on the chip.
extern "C" void Default_Handler(void) {
    for (;;) {
        gd32::backend::wait_hint();
    }
}

#define GD32_WEAK_HANDLER(n, name) \
    extern "C" __attribute__((weak, alias("Default_Handler"))) void name(void);
GD32_CORE_VECTORS(GD32_WEAK_HANDLER)
GD32_IRQ_VECTORS(GD32_WEAK_HANDLER)
#undef GD32_WEAK_HANDLER

// The reset entry: clock set-up, then the application. Static data needs no copying here: a
// fresh image is loaded at every reset.
extern "C" void Reset_Handler(void) {
    SystemInit();
    gw_fw_main();
    Default_Handler();
}

namespace {

struct VectorTable {
    gw_handler v[GW_VECTOR_COUNT];
};

constexpr VectorTable make_vectors() {
    VectorTable t{};
    t.v[1] = Reset_Handler;
#define GD32_CORE_SLOT(n, name) t.v[n] = name;
#define GD32_IRQ_SLOT(n, name) t.v[16 + (n)] = name;
    GD32_CORE_VECTORS(GD32_CORE_SLOT)
    GD32_IRQ_VECTORS(GD32_IRQ_SLOT)
#undef GD32_CORE_SLOT
#undef GD32_IRQ_SLOT
    return t;
}

const VectorTable g_vectors = make_vectors();
int g_anchor;

const gw_image g_image = {
    GW_IMAGE_ABI,
    g_vectors.v,
    GW_VECTOR_COUNT,
    attach,
    reinterpret_cast<uintptr_t>(&g_anchor),
    gw_fw_heap_used,
    gw_fw_heap_peak,
    gw_fw_heap_reset,
    detach,
    gw_fw_malloc,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const gw_image* gw_firmware(void) {
    return &g_image;
}
