// The firmware heap of the host image (64 KiB). Firmware code calls malloc/free; the image's
// link step points those calls here.
#pragma once

#include <cstddef>

extern "C" {
void* gw_fw_malloc(size_t size);
void gw_fw_free(void* p);
void* gw_fw_calloc(size_t n, size_t size);
void* gw_fw_realloc(void* p, size_t size);
size_t gw_fw_heap_used(void);
size_t gw_fw_heap_peak(void);
void gw_fw_heap_reset(void);
}
