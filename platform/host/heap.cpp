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

// Block header: size of the whole block (header included) and whether it is free. A free block
// keeps the offset of the next free block (address order, kNone at the end) in its payload, as
// newlib-nano's free list does, so a search walks free blocks only: with hundreds of live
// configuration nodes, walking every block made the parse quadratic.
struct Block {
    uint32_t size;
    uint32_t free;
    uint32_t next_free;  // valid only while free
};
constexpr uint32_t kNone = 0xFFFFFFFFu;
static_assert(sizeof(Block) <= kHeader + kAlign, "a free block holds its link");

alignas(16) uint8_t g_heap[kHeapSize];
bool g_ready = false;
size_t g_used = 0;
size_t g_peak = 0;
uint32_t g_free_head = kNone;

Block* at(size_t offset) {
    return reinterpret_cast<Block*>(g_heap + offset);
}

void ensure_ready() {
    if (!g_ready) {
        *at(0) = Block{static_cast<uint32_t>(kHeapSize), 1, kNone};
        g_free_head = 0;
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

}  // namespace

extern "C" {

// First fit in address order: the lowest free block that holds the request, split when the
// rest can hold a block of its own.
void* gw_fw_malloc(size_t size) {
    ensure_ready();
    if (size == 0 || size > kHeapSize) {
        return nullptr;
    }
    const size_t need = (size + kHeader + kAlign - 1) & ~(kAlign - 1);
    uint32_t* link = &g_free_head;
    for (uint32_t off = g_free_head; off != kNone; off = at(off)->next_free) {
        Block* b = at(off);
        if (b->size < need) {
            link = &b->next_free;
            continue;
        }
        if (b->size - need >= kHeader + kAlign) {
            const auto rest = static_cast<uint32_t>(off + need);
            *at(rest) = Block{static_cast<uint32_t>(b->size - need), 1, b->next_free};
            b->size = static_cast<uint32_t>(need);
            *link = rest;
        } else {
            *link = b->next_free;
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

// Back into the free list at its address, joined with a free neighbour on either side.
void gw_fw_free(void* p) {
    if (p == nullptr || !owns(p)) {
        return;
    }
    const auto off = static_cast<uint32_t>(offset_of(p));
    Block* b = at(off);
    if (b->free) {
        return;
    }
    b->free = 1;
    g_used -= b->size;
    uint32_t prev = kNone;
    uint32_t next = g_free_head;
    while (next != kNone && next < off) {
        prev = next;
        next = at(next)->next_free;
    }
    b->next_free = next;
    if (next != kNone && off + b->size == next) {
        b->size += at(next)->size;
        b->next_free = at(next)->next_free;
    }
    if (prev == kNone) {
        g_free_head = off;
    } else if (prev + at(prev)->size == off) {
        at(prev)->size += b->size;
        at(prev)->next_free = b->next_free;
    } else {
        at(prev)->next_free = off;
    }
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
