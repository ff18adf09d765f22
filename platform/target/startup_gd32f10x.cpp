// Start-up of the chip build: the vector table and the reset entry.
#include <cstdint>
#include <cstdio>

#include "gd32f10x.h"

extern "C" {
// Linker script symbols.
extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss, _estack;
extern void (*__preinit_array_start[])(void);
extern void (*__preinit_array_end[])(void);
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);

int main(void);

// Faults, SysTick and interrupts without a handler of their own stop here for good.
void Default_Handler(void) {
    for (;;) {
        gd32_wait_hint();
    }
}

// Exceptions that are harmless when nobody handles them return at once.
void Return_Handler(void) {}
}

#define GD32_LOOPING_HANDLER(name) \
    extern "C" __attribute__((weak, alias("Default_Handler"))) void name(void);
#define GD32_RETURNING_HANDLER(name) \
    extern "C" __attribute__((weak, alias("Return_Handler"))) void name(void);
GD32_RETURNING_HANDLER(NMI_Handler)
GD32_LOOPING_HANDLER(HardFault_Handler)
GD32_LOOPING_HANDLER(MemManage_Handler)
GD32_LOOPING_HANDLER(BusFault_Handler)
GD32_LOOPING_HANDLER(UsageFault_Handler)
GD32_RETURNING_HANDLER(SVC_Handler)
GD32_RETURNING_HANDLER(DebugMon_Handler)
GD32_RETURNING_HANDLER(PendSV_Handler)
GD32_LOOPING_HANDLER(SysTick_Handler)
#define GD32_IRQ_DEFAULT(n, name) GD32_LOOPING_HANDLER(name)
GD32_IRQ_VECTORS(GD32_IRQ_DEFAULT)
#undef GD32_IRQ_DEFAULT
#undef GD32_LOOPING_HANDLER
#undef GD32_RETURNING_HANDLER

namespace {

[[noreturn]] void start(void);

}  // namespace

// The stack pointer is loaded here as well as from the vector table, so that the image starts
// the same whichever way the bootloader jumps to it.
extern "C" __attribute__((naked)) void Reset_Handler(void) {
    __asm volatile(
        "ldr r0, =_estack\n"
        "mov sp, r0\n"
        "b %0\n" ::"i"(start));
}

namespace {

void start(void) {
    // Initialised data from its load image in flash, then zero-initialised data.
    for (uint32_t *src = &_sidata, *dst = &_sdata; dst < &_edata;) {
        *dst++ = *src++;
    }
    for (uint32_t* dst = &_sbss; dst < &_ebss;) {
        *dst++ = 0U;
    }
    SystemInit();
    // C++ static constructors.
    for (auto* f = __preinit_array_start; f < __preinit_array_end; ++f) {
        (*f)();
    }
    for (auto* f = __init_array_start; f < __init_array_end; ++f) {
        (*f)();
    }
    // Nothing is printed through the C library's streams (the log writes to its port itself),
    // so stdout is never set up: no stream code, and no stream buffer out of the 64 KiB heap.
    main();
    Default_Handler();
    for (;;) {
    }
}

}  // namespace

namespace {

using Handler = void (*)(void);
constexpr unsigned kVectorCount = 16U + 60U;

struct Handlers {
    Handler slot[kVectorCount - 1U];  // from slot 1, the reset entry
};

constexpr Handlers make_handlers() {
    Handlers h{};
    for (auto& s : h.slot) {
        s = Default_Handler;  // reserved slots 7-10 and 13 as well
    }
    h.slot[0] = Reset_Handler;
#define GD32_CORE_SLOT(n, name) h.slot[(n)-1] = name;
#define GD32_IRQ_SLOT(n, name) h.slot[16 + (n)-1] = name;
    GD32_CORE_VECTORS(GD32_CORE_SLOT)
    GD32_IRQ_VECTORS(GD32_IRQ_SLOT)
#undef GD32_CORE_SLOT
#undef GD32_IRQ_SLOT
    return h;
}

struct VectorTable {
    const void* initial_sp;
    Handlers handlers;
};

}  // namespace

// Slot 0 is the initial stack pointer, then the handlers in exception-number order.
extern "C" __attribute__((section(".isr_vector"), used))
const VectorTable g_pfnVectors = {&_estack, make_handlers()};

static_assert(sizeof(VectorTable) == kVectorCount * 4U, "one word per vector");
