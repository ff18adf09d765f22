// Reset of real firmware images: a fresh shared object has its globals and an empty heap back;
// the linked image keeps its globals and has its heap emptied.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "board/board.h"
#include "board/core_scs.h"
#include "board/rcu.h"
#include "board/usart.h"
#include "gd32f10x.h"
#include "gw_image.h"
#include "usart.h"

extern "C" void SystemInit(void);
// The firmware's printf after the image's link step renamed it.
extern "C" int gw_fw_printf(const char* fmt, ...);

namespace {

using sim::Board;
using sim::BoardConfig;

// Something that allocates on the firmware heap from inside the firmware context, as the
// firmware's malloc and its cJSON do.
void allocate(Board& b) {
    ASSERT_TRUE(b.call([&] {
        ASSERT_NE(b.image()->heap_alloc(100), nullptr);  // kept: it must show in the heap
    }));
}

TEST(SharedObjectImage, ResetLoadsAFreshCopy) {
    BoardConfig cfg;
    cfg.firmware_path = Board::default_firmware_path();
    {
        Board b(cfg);
        ASSERT_NE(b.image(), nullptr);
        EXPECT_NE(b.image(), gw_firmware());  // not the linked one
        allocate(b);
        EXPECT_GT(b.image()->heap_used(), 0u);
        *reinterpret_cast<int*>(b.image()->anchor) = 42;  // a firmware global
        b.reset();
        EXPECT_EQ(b.image()->heap_used(), 0u);
        EXPECT_EQ(*reinterpret_cast<int*>(b.image()->anchor), 0);
        // Two boards: two copies, each with its own globals.
        Board other(cfg);
        EXPECT_NE(other.image(), b.image());
        *reinterpret_cast<int*>(b.image()->anchor) = 7;
        EXPECT_EQ(*reinterpret_cast<int*>(other.image()->anchor), 0);
        uint32_t low = static_cast<uint32_t>(b.image()->anchor);
        EXPECT_EQ(b.resolve(low, 4), reinterpret_cast<uint8_t*>(b.image()->anchor));
        // So is a buffer on the firmware's stack, after the reload too.
        uint8_t* seen = nullptr;
        uint8_t* where = nullptr;
        ASSERT_TRUE(b.call([&] {
            uint8_t local[16];
            where = local;
            seen = b.resolve(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(local)), 16);
        }));
        EXPECT_EQ(seen, where);
    }
    cJSON_InitHooks(nullptr);
}

// The shared object carries cJSON of its own: the process's cJSON, used by host code even from
// inside the image's context (or from another thread while it runs), never reaches its heap.
TEST(SharedObjectImage, HostCjsonStaysOffTheImagesHeap) {
    BoardConfig cfg;
    cfg.firmware_path = Board::default_firmware_path();
    Board b(cfg);
    size_t during = 1;
    ASSERT_TRUE(b.call([&] {
        cJSON* j = cJSON_Parse("{\"deviceId\":\"abc\",\"points\":[1,2,3]}");
        ASSERT_NE(j, nullptr);
        during = b.image()->heap_used();
        cJSON_Delete(j);
    }));
    EXPECT_EQ(during, 0u);
}

TEST(LinkedImage, ResetEmptiesTheHeapButKeepsGlobals) {
    Board b;  // no path: the linked image
    ASSERT_EQ(b.image(), gw_firmware());
    allocate(b);
    EXPECT_GT(b.image()->heap_used(), 0u);
    *reinterpret_cast<int*>(b.image()->anchor) = 42;
    b.reset();
    EXPECT_EQ(b.image(), gw_firmware());
    EXPECT_EQ(b.image()->heap_used(), 0u);
    EXPECT_EQ(*reinterpret_cast<int*>(b.image()->anchor), 42);
    *reinterpret_cast<int*>(b.image()->anchor) = 0;
    cJSON_InitHooks(nullptr);
}

// cJSON is one library per process: while the firmware runs it allocates from the firmware heap,
// and host code afterwards gets the C library's heap back, whatever ran before it.
TEST(LinkedImage, HostCjsonNeverUsesTheFirmwareHeap) {
    Board b;
    b.image()->heap_reset();
    size_t during = 0;
    ASSERT_TRUE(b.call([&] {
        cJSON* inside = cJSON_Parse("{\"a\":1}");
        during = b.image()->heap_used();
        cJSON_Delete(inside);
    }));
    EXPECT_GT(during, 0u);
    EXPECT_EQ(b.image()->heap_used(), 0u);
    cJSON* outside = cJSON_Parse("{\"host\":\"side\",\"n\":[1,2,3]}");
    ASSERT_NE(outside, nullptr);
    EXPECT_EQ(b.image()->heap_used(), 0u);
    b.run_for(1000);  // the firmware runs in between: the host's object stays valid
    cJSON_Delete(outside);
    EXPECT_EQ(b.image()->heap_used(), 0u);
}

}  // namespace

namespace {

// The real start-up on the board: SystemInit brings the clock tree to 108 MHz from the crystal
// and points VTOR at the image; main starts the 1 ms tick.
TEST(SharedObjectImage, BootsThroughSystemInitIntoMain) {
    BoardConfig cfg;
    cfg.firmware_path = Board::default_firmware_path();
    Board b(cfg);
    b.boot();
    b.run_for(sim::from_ms(20));
    EXPECT_EQ((b.bus_read32(0x40021004) >> 2) & 0x3u, 2u);  // SCSS: PLL
    EXPECT_EQ(b.rcu().sysclk_hz(), 108'000'000u);
    EXPECT_EQ(b.rcu().apb1_hz(), 54'000'000u);
    EXPECT_EQ(b.core().vtor(), 0x08005000u);
    EXPECT_EQ(b.bus_read32(0xE000E014), 107999u);  // SysTick LOAD
    EXPECT_EQ(b.reset_count(), 0u);
    cJSON_InitHooks(nullptr);
}

// Without a crystal the start-up stops before main: SysTick is never started.
TEST(SharedObjectImage, NoCrystalNoMain) {
    BoardConfig cfg;
    cfg.firmware_path = Board::default_firmware_path();
    cfg.hxtal_starts = false;
    Board b(cfg);
    b.boot();
    b.run_for(sim::from_ms(200));
    EXPECT_EQ(b.bus_read32(0xE000E014), 0u);
    EXPECT_EQ((b.bus_read32(0x40021004) >> 2) & 0x3u, 0u);
    cJSON_InitHooks(nullptr);
}

}  // namespace

namespace {

// Distinct firmware copies mapped into the process.
size_t mapped_copies() {
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> inodes;
    for (std::string line; std::getline(maps, line);) {
        if (line.find("memfd:gw_firmware") == std::string::npos)
            continue;
        std::istringstream f(line);
        std::string range, perms, offset, dev, inode;
        f >> range >> perms >> offset >> dev >> inode;
        inodes.insert(dev + ":" + inode);
    }
    return inodes.size();
}

// A reset unloads the old copy: restarting many times keeps one copy per board.
TEST(SharedObjectImage, OldCopiesAreUnloaded) {
    BoardConfig cfg;
    cfg.firmware_path = Board::default_firmware_path();
    size_t before = mapped_copies();
    {
        Board b(cfg);
        EXPECT_EQ(mapped_copies(), before + 1);
        for (int i = 0; i < 20; ++i) {
            b.boot();
            b.run_for(sim::from_ms(1));
            b.reset();
        }
        EXPECT_EQ(b.reset_count(), 20u);
        EXPECT_EQ(mapped_copies(), before + 1);
    }
    EXPECT_EQ(mapped_copies(), before);
    cJSON_InitHooks(nullptr);
}

}  // namespace

namespace {

struct Collect : sim::SerialSink {
    std::string text;
    void on_char(const sim::WireChar& c) override { text.push_back(static_cast<char>(c.payload)); }
};

// printf of the image goes out whole through the firmware's fputc, however long it is.
TEST(LinkedImage, LongPrintfReachesTheMaintenancePortWhole) {
    Board b;
    Collect pc;
    b.usart(2)->connect_tx(&pc);
    std::string line(3000, 'x');
    for (size_t i = 0; i < line.size(); i += 100)
        line[i] = static_cast<char>('A' + i / 100 % 26);
    int n = 0;
    ASSERT_TRUE(b.call(
        [&] {
            SystemInit();
            gd_com_init(USART2);
            n = gw_fw_printf("<%s>", line.c_str());
        },
        sim::from_s(5)));
    b.run_for(sim::from_ms(5));
    EXPECT_EQ(n, 3002);
    EXPECT_EQ(pc.text, "<" + line + ">");
    cJSON_InitHooks(nullptr);
}

}  // namespace
