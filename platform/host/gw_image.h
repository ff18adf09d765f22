// The interface between a firmware image built for the host and the virtual board that runs it.
//
// The firmware, its chip layer and this host backend are linked into one image: a shared object
// that the board loads afresh at every reset (so every firmware global starts from its initial
// value and the heap is empty), or a static library that unit tests link and call directly. The
// image exposes one symbol, gw_firmware(); everything else of it is local. Plain C types only.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// What the board offers the image. All calls are made on the firmware's own execution context.
struct gw_bus {
    void* board;
    uint32_t (*read32)(void* board, uint32_t address);
    void (*write32)(void* board, uint32_t address, uint32_t value);
    // Busy-wait hint: run virtual time to the next event and take the interrupts due.
    void (*wait)(void* board);
    // Core operations that are not register accesses.
    void (*set_primask)(void* board, uint32_t primask);
    void (*barrier)(void* board);
    // Busy-wait until *word reads 0 (an interrupt handler counts it down), as a loop of reads
    // and wait hints would.
    void (*wait_zero)(void* board, const volatile uint32_t* word);
};

typedef void (*gw_handler)(void);

// Number of vectors: 16 core exceptions and 60 interrupts of the GD32F10x high/XL density line.
enum { GW_VECTOR_COUNT = 16 + 60 };

// What the image offers the board.
struct gw_image {
    uint32_t abi_version;
    // Cortex-M layout: index 1 is the reset entry (clock set-up, then main), 2..15 the core
    // exceptions, 16 + n interrupt n. Index 0 (initial stack pointer) is null.
    const gw_handler* vectors;
    uint32_t vector_count;
    // Binds the image to a board; called each time the board switches to this image, before any
    // firmware code runs, so that several boards can share one process.
    void (*attach)(const gw_bus* bus);
    // Address of a firmware global. The firmware hands 32-bit memory addresses to the DMA; the
    // board turns them back into pointers next to this one (all firmware RAM lies within one
    // image, within 2 GiB of it).
    uintptr_t anchor;
    // Firmware heap (64 KiB): bytes in use, peak, and a reset to empty for linked images, which
    // are not reloaded.
    size_t (*heap_used)(void);
    size_t (*heap_peak)(void);
    void (*heap_reset)(void);
    // Called each time the board switches back out of this image (a run ends, a call returns,
    // a reset begins): the image lets go of process-wide state it took in attach().
    void (*detach)(void);
    // An allocation on the firmware heap, as the firmware's own (malloc, cJSON) are: for tests,
    // which cannot reach the image's private cJSON (null in test images).
    void* (*heap_alloc)(size_t size);
};

enum { GW_IMAGE_ABI = 3 };

const gw_image* gw_firmware(void);
}
