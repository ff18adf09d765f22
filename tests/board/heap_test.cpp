// The firmware heap of the host image: 64 KiB, 8-byte headers and alignment, failing when full.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "heap.h"

namespace {

class Heap : public ::testing::Test {
  protected:
    void SetUp() override { gw_fw_heap_reset(); }
    void TearDown() override { gw_fw_heap_reset(); }
};

TEST_F(Heap, CapacityIsSixtyFourKibibytesWithHeaders) {
    void* all = gw_fw_malloc(64 * 1024 - 8);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(gw_fw_heap_used(), 64u * 1024);
    EXPECT_EQ(gw_fw_malloc(1), nullptr);
    gw_fw_free(all);
    EXPECT_EQ(gw_fw_heap_used(), 0u);
    EXPECT_EQ(gw_fw_malloc(64 * 1024 - 7), nullptr);
    EXPECT_EQ(gw_fw_malloc(0), nullptr);
}

// The start-up's download buffer and the telemetry text do not fit together.
TEST_F(Heap, DownloadBufferAndTelemetryTextDoNotFitTogether) {
    void* download = gw_fw_malloc(47104);
    ASSERT_NE(download, nullptr);
    EXPECT_EQ(gw_fw_malloc(25600), nullptr);
    gw_fw_free(download);
    void* text = gw_fw_malloc(25600);
    EXPECT_NE(text, nullptr);
    gw_fw_free(text);
    EXPECT_EQ(gw_fw_heap_peak(), 47104u + 8);
}

TEST_F(Heap, BlocksAreAlignedAndAccounted) {
    struct Case {
        size_t ask, used;
    };
    const Case cases[] = {{1, 16}, {8, 16}, {9, 24}, {100, 112}};
    for (const Case& c : cases) {
        gw_fw_heap_reset();
        void* p = gw_fw_malloc(c.ask);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        EXPECT_EQ(gw_fw_heap_used(), c.used) << c.ask;
    }
}

TEST_F(Heap, FreedNeighboursJoin) {
    void* a = gw_fw_malloc(20000);
    void* b = gw_fw_malloc(20000);
    void* c = gw_fw_malloc(20000);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(gw_fw_malloc(20000), nullptr);
    gw_fw_free(b);
    EXPECT_EQ(gw_fw_malloc(30000), nullptr);  // b alone is too small
    gw_fw_free(a);
    void* ab = gw_fw_malloc(40000);  // a and b joined
    EXPECT_EQ(ab, a);
    gw_fw_free(ab);
    gw_fw_free(c);
    EXPECT_EQ(gw_fw_heap_used(), 0u);
    gw_fw_free(nullptr);
    int outside = 0;
    gw_fw_free(&outside);  // not from this heap: ignored
    EXPECT_EQ(gw_fw_heap_used(), 0u);
}

TEST_F(Heap, CallocZeroesAndRefusesOverflowReallocKeepsTheBytes) {
    auto* z = static_cast<uint8_t*>(gw_fw_malloc(64));
    std::memset(z, 0xAB, 64);
    gw_fw_free(z);
    auto* c = static_cast<uint8_t*>(gw_fw_calloc(8, 8));
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(c[i], 0);
    EXPECT_EQ(gw_fw_calloc(SIZE_MAX / 2, 4), nullptr);
    std::memcpy(c, "configuration", 14);
    auto* r = static_cast<char*>(gw_fw_realloc(c, 4000));
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "configuration");
    EXPECT_EQ(gw_fw_realloc(r, 10), r);  // shrinking stays in place
    EXPECT_EQ(gw_fw_realloc(r, 0), nullptr);
    EXPECT_EQ(gw_fw_heap_used(), 0u);
}

// The free list must place every block where a plain walk over all blocks in address order
// would (first fit, split at the low end, neighbours joined on free): a reference heap of
// offsets, driven by the same seeded mix of sizes and frees, gives the expected addresses.
TEST_F(Heap, FreeListPlacesBlocksAsAFirstFitWalkWould) {
    struct Ref {
        std::map<size_t, std::pair<size_t, bool>> blocks{{0, {64 * 1024, true}}};  // size, free
        long alloc(size_t size) {
            const size_t need = (size + 8 + 7) & ~size_t{7};
            for (auto& [off, blk] : blocks) {
                if (!blk.second || blk.first < need) {
                    continue;
                }
                if (blk.first - need >= 16) {
                    blocks[off + need] = {blk.first - need, true};
                    blk.first = need;
                }
                blk.second = false;
                return static_cast<long>(off);
            }
            return -1;
        }
        void release(size_t off) {
            blocks[off].second = true;
            for (auto it = blocks.begin(); it != blocks.end();) {
                auto next = std::next(it);
                if (next != blocks.end() && it->second.second && next->second.second) {
                    it->second.first += next->second.first;
                    blocks.erase(next);
                } else {
                    it = next;
                }
            }
        }
    } ref;
    std::mt19937 rng(7);
    std::vector<std::pair<void*, size_t>> live;  // pointer, reference offset
    const auto* base = static_cast<uint8_t*>(gw_fw_malloc(1));
    gw_fw_free(const_cast<uint8_t*>(base));
    base -= 8;
    for (int i = 0; i < 20000; ++i) {
        if (!live.empty() && rng() % 5 < 2) {
            const size_t k = rng() % live.size();
            gw_fw_free(live[k].first);
            ref.release(live[k].second);
            live.erase(live.begin() + static_cast<long>(k));
            continue;
        }
        const size_t size = rng() % 4 == 0 ? 1 + rng() % 3000 : 1 + rng() % 64;
        void* p = gw_fw_malloc(size);
        const long expect = ref.alloc(size);
        if (expect < 0) {
            ASSERT_EQ(p, nullptr) << "step " << i;
            continue;
        }
        ASSERT_NE(p, nullptr) << "step " << i;
        ASSERT_EQ(static_cast<const uint8_t*>(p) - base - 8, expect) << "step " << i;
        live.emplace_back(p, static_cast<size_t>(expect));
    }
    for (auto& [p, off] : live) {
        gw_fw_free(p);
    }
    EXPECT_EQ(gw_fw_heap_used(), 0u);
    EXPECT_NE(gw_fw_malloc(64 * 1024 - 8), nullptr);  // joined back into one block
}

}  // namespace
