// The firmware heap on the host: 64 KiB, first fit, as small and as finite as the chip's.
//
// The image's link step renames the firmware's malloc/free/calloc/realloc to these functions, so
// firmware code (and cJSON, through its hooks) allocates here while the host program keeps the
// C library's heap. Each block carries an 8-byte header and is 8-byte aligned, like newlib-nano's
// allocator, so capacity measured here carries over to the chip. When the heap is used up,
// allocation fails as it would on the chip.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "heap.h"

namespace {

constexpr size_t kHeapSize = 64 * 1024;
constexpr size_t kAlign = 8;
constexpr size_t kHeader = 8;

// Block header: size of the whole block (header included) and whether it is free.
struct Block {
    uint32_t size;
    uint32_t free;
};

alignas(16) uint8_t g_heap[kHeapSize];
bool g_ready = false;
size_t g_used = 0;
size_t g_peak = 0;

Block* at(size_t offset) {
    return reinterpret_cast<Block*>(g_heap + offset);
}

void ensure_ready() {
    if (!g_ready) {
        *at(0) = Block{static_cast<uint32_t>(kHeapSize), 1};
        g_ready = true;
        g_used = 0;
    }
}

size_t offset_of(void* p) {
    return static_cast<size_t>(static_cast<uint8_t*>(p) - g_heap) - kHeader;
}

bool owns(void* p) {
    auto* b = static_cast<uint8_t*>(p);
    return b >= g_heap + kHeader && b < g_heap + kHeapSize;
}

// Joins every run of free blocks; called on free so that fragmentation behaves sensibly.
void coalesce() {
    size_t off = 0;
    while (off < kHeapSize) {
        Block* b = at(off);
        size_t next = off + b->size;
        while (b->free && next < kHeapSize && at(next)->free) {
            b->size += at(next)->size;
            next = off + b->size;
        }
        off = next;
    }
}

}  // namespace

extern "C" {

void* gw_fw_malloc(size_t size) {
    ensure_ready();
    if (size == 0 || size > kHeapSize) {
        return nullptr;
    }
    size_t need = (size + kHeader + kAlign - 1) & ~(kAlign - 1);
    for (size_t off = 0; off < kHeapSize; off += at(off)->size) {
        Block* b = at(off);
        if (!b->free || b->size < need) {
            continue;
        }
        if (b->size - need >= kHeader + kAlign) {
            *at(off + need) = Block{static_cast<uint32_t>(b->size - need), 1};
            b->size = static_cast<uint32_t>(need);
        }
        b->free = 0;
        g_used += b->size;
        if (g_used > g_peak) {
            g_peak = g_used;
        }
        return g_heap + off + kHeader;
    }
    return nullptr;
}

void gw_fw_free(void* p) {
    if (p == nullptr || !owns(p)) {
        return;
    }
    Block* b = at(offset_of(p));
    if (b->free) {
        return;
    }
    b->free = 1;
    g_used -= b->size;
    coalesce();
}

void* gw_fw_calloc(size_t n, size_t size) {
    if (size != 0 && n > kHeapSize / size) {
        return nullptr;
    }
    void* p = gw_fw_malloc(n * size);
    if (p != nullptr) {
        std::memset(p, 0, n * size);
    }
    return p;
}

void* gw_fw_realloc(void* p, size_t size) {
    if (p == nullptr) {
        return gw_fw_malloc(size);
    }
    if (size == 0) {
        gw_fw_free(p);
        return nullptr;
    }
    Block* b = at(offset_of(p));
    size_t have = b->size - kHeader;
    if (have >= size) {
        return p;
    }
    void* q = gw_fw_malloc(size);
    if (q != nullptr) {
        std::memcpy(q, p, have);
        gw_fw_free(p);
    }
    return q;
}

size_t gw_fw_heap_used(void) {
    return g_used;
}
size_t gw_fw_heap_peak(void) {
    return g_peak;
}
void gw_fw_heap_reset(void) {
    g_ready = false;
    g_peak = 0;
    ensure_ready();
}

}  // extern "C"
