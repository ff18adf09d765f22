// Register-level models without firmware: RCU, clock gating, GPIO, AFIO/EXTI, unique ID.
#include <gtest/gtest.h>

#include <vector>

#include "board/board.h"
#include "board/core_scs.h"
#include "board/gpio.h"
#include "board/rcu.h"
#include "test_image.h"

namespace {

using namespace test_image;
using sim::Board;
using sim::BoardConfig;
using sim::Cycles;
using sim::Pin;
using sim::Rcu;

constexpr uint32_t kRcu = 0x40021000, kCtl = kRcu + 0x00, kCfg0 = kRcu + 0x04,
                   kApb2Rst = kRcu + 0x0C, kApb2En = kRcu + 0x18, kRstSck = kRcu + 0x24;
constexpr uint32_t kGpioA = 0x40010800, kGpioB = 0x40010C00;
constexpr uint32_t kAfio = 0x40010000, kExti = 0x40010400;
constexpr uint32_t kHxtalEn = 1u << 16, kHxtalStb = 1u << 17, kPllEn = 1u << 24, kPllStb = 1u << 25;

std::unique_ptr<Board> make_board(bool hxtal = true) {
    clear();
    BoardConfig cfg;
    cfg.image = &image;
    cfg.hxtal_starts = hxtal;
    return std::make_unique<Board>(cfg);
}

TEST(Rcu, CrystalReportsStableAfterItsStartUpTime) {
    auto b = make_board();
    EXPECT_EQ(b->bus_read32(kCtl), 0x83u);  // IRC8M on and stable
    b->bus_write32(kCtl, b->bus_read32(kCtl) | kHxtalEn);
    b->run_for(Rcu::kHxtalStartup - 1);
    EXPECT_EQ(b->bus_read32(kCtl) & kHxtalStb, 0u);
    b->run_for(1);
    EXPECT_EQ(b->bus_read32(kCtl) & kHxtalStb, kHxtalStb);
}

TEST(Rcu, NoCrystalNoStableFlag) {
    auto b = make_board(false);
    b->bus_write32(kCtl, b->bus_read32(kCtl) | kHxtalEn);
    b->run_for(sim::from_ms(100));
    EXPECT_EQ(b->bus_read32(kCtl) & kHxtalStb, 0u);
}

// The start-up clock tree: HXTAL / 2 * 27 = 108 MHz, APB1 / 2, and the switch to the PLL.
TEST(Rcu, PllLocksAndSystemClockFollowsTheSwitch) {
    auto b = make_board();
    uint32_t cfg = (1u << 16) | (1u << 17) | (0xAu << 18) | (1u << 27) | (0x4u << 8);
    b->bus_write32(kCfg0, cfg);
    b->bus_write32(kCtl, b->bus_read32(kCtl) | kHxtalEn | kPllEn);
    b->run_for(Rcu::kHxtalStartup + Rcu::kPllLock - 1);
    EXPECT_EQ(b->bus_read32(kCtl) & kPllStb, 0u);
    b->run_for(1);
    EXPECT_EQ(b->bus_read32(kCtl) & kPllStb, kPllStb);
    b->bus_write32(kCfg0, cfg | 0x2u);  // SCS = PLL
    EXPECT_EQ((b->bus_read32(kCfg0) >> 2) & 0x3u, 2u);
    EXPECT_EQ(b->rcu().sysclk_hz(), 108'000'000u);
    EXPECT_EQ(b->rcu().apb2_hz(), 108'000'000u);
    EXPECT_EQ(b->rcu().apb1_hz(), 54'000'000u);
    // The PLL cannot be switched off while it clocks the system.
    b->bus_write32(kCtl, b->bus_read32(kCtl) & ~kPllEn);
    EXPECT_EQ(b->bus_read32(kCtl) & kPllEn, kPllEn);
}

TEST(Rcu, SwitchToAnUnstableSourceWaitsForIt) {
    auto b = make_board();
    b->bus_write32(kCfg0, 0x1u);  // SCS = HXTAL, not yet on
    EXPECT_EQ((b->bus_read32(kCfg0) >> 2) & 0x3u, 0u);
    b->bus_write32(kCtl, b->bus_read32(kCtl) | kHxtalEn);
    b->run_for(Rcu::kHxtalStartup);
    EXPECT_EQ((b->bus_read32(kCfg0) >> 2) & 0x3u, 1u);
    EXPECT_EQ(b->rcu().sysclk_hz(), 8'000'000u);
}

TEST(Rcu, PllMultiplierTable) {
    struct Case {
        uint32_t code;
        uint32_t mul;
    };
    const Case cases[] = {{0, 2}, {6, 8}, {14, 16}, {15, 16}, {16, 17}, {26, 27}, {31, 32}};
    for (const Case& c : cases) {
        auto b = make_board();
        uint32_t cfg = (1u << 16) | ((c.code & 0xFu) << 18) | ((c.code & 0x10u) ? 1u << 27 : 0);
        b->bus_write32(kCfg0, cfg);
        b->bus_write32(kCtl, b->bus_read32(kCtl) | kHxtalEn | kPllEn);
        b->run_for(Rcu::kHxtalStartup + Rcu::kPllLock);
        b->bus_write32(kCfg0, cfg | 0x2u);
        EXPECT_EQ(b->rcu().sysclk_hz(), 8'000'000u * c.mul) << "code " << c.code;
    }
}

TEST(Rcu, ResetFlagsRecordTheCauseAndClearOnRequest) {
    auto b = make_board();
    EXPECT_EQ(b->bus_read32(kRstSck) & 0xFC000000u, (1u << 26) | (1u << 27));
    b->bus_write32(kRstSck, 1u << 24);
    EXPECT_EQ(b->bus_read32(kRstSck) & 0xFC000000u, 0u);
    b->bus_write32(0xE000ED0C, 0x05FA0004u);
    EXPECT_EQ(b->reset_count(), 1u);
    EXPECT_EQ(b->bus_read32(kRstSck) & 0xFC000000u, 1u << 28);  // software reset
}

// The backup registers keep what was written across every kind of reset; the PMU's write enable
// does not survive one, and without it (or without the clocks) nothing is written.
TEST(Backup, DataSurvivesResetsAndNeedsTheWriteEnable) {
    constexpr uint32_t kApb1En = kRcu + 0x1C, kPmuCtl = 0x40007000, kBkp = 0x40006C00;
    constexpr uint32_t kData0 = kBkp + 0x04, kData9 = kBkp + 0x28, kData10 = kBkp + 0x40,
                       kData41 = kBkp + 0xBC, kBkpWen = 1u << 8;
    auto b = make_board();
    b->bus_write32(kPmuCtl, kBkpWen);  // not clocked: ignored
    b->bus_write32(kApb1En, (1u << 27) | (1u << 28));
    EXPECT_EQ(b->bus_read32(kPmuCtl), 0u);
    b->bus_write32(kData0, 0x1234);  // no write enable: ignored
    EXPECT_EQ(b->bus_read32(kData0), 0u);
    b->bus_write32(kPmuCtl, kBkpWen);
    const std::vector<std::pair<uint32_t, uint32_t>> writes{
        {kData0, 0xA5C3}, {kData9, 0x0009}, {kData10, 0x000A}, {kData41, 0x12345}};
    for (const auto& [addr, v] : writes) {
        b->bus_write32(addr, v);
    }
    b->bus_write32(kBkp + 0x2C, 0xFFFF);  // not a data register
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(b->bus_read32(kData0), 0xA5C3u);
        EXPECT_EQ(b->bus_read32(kData9), 0x0009u);
        EXPECT_EQ(b->bus_read32(kData10), 0x000Au);
        EXPECT_EQ(b->bus_read32(kData41), 0x2345u);  // 16 bits
        EXPECT_EQ(b->bus_read32(kBkp + 0x2C), 0u);
    };
    check("written");
    b->bus_write32(0xE000ED0C, 0x05FA0004u);  // software reset
    b->bus_write32(kApb1En, (1u << 27) | (1u << 28));
    check("after a software reset");
    EXPECT_EQ(b->bus_read32(kPmuCtl), 0u) << "the write enable is reset";
    b->bus_write32(kData0, 0);
    EXPECT_EQ(b->bus_read32(kData0), 0xA5C3u);
    b->reset();  // the reset pin
    b->bus_write32(kApb1En, (1u << 27) | (1u << 28));
    check("after the reset pin");
    auto fresh = make_board();  // power-on
    fresh->bus_write32(kApb1En, (1u << 27) | (1u << 28));
    EXPECT_EQ(fresh->bus_read32(kData0), 0u);
}

TEST(Gating, UnclockedBlockReadsZeroAndIgnoresWrites) {
    auto b = make_board();
    EXPECT_EQ(b->bus_read32(kGpioA + 0x00), 0u);
    b->bus_write32(kGpioA + 0x0C, 0xFFFF);
    b->bus_write32(kApb2En, 1u << 2);  // GPIOA clock
    EXPECT_EQ(b->bus_read32(kGpioA + 0x00), 0x44444444u);
    EXPECT_EQ(b->bus_read32(kGpioA + 0x0C), 0u);  // the earlier write was lost
    b->bus_write32(kGpioA + 0x00, 0x33333333u);
    b->bus_write32(kGpioA + 0x0C, 0x00FFu);
    // The peripheral reset bit puts the block back to its reset state.
    b->bus_write32(kApb2Rst, 1u << 2);
    b->bus_write32(kApb2Rst, 0);
    EXPECT_EQ(b->bus_read32(kGpioA + 0x00), 0x44444444u);
    EXPECT_EQ(b->bus_read32(kGpioA + 0x0C), 0u);
}

class Gpio : public ::testing::Test {
  protected:
    void SetUp() override {
        b = make_board();
        b->bus_write32(kApb2En, (1u << 0) | (1u << 2) | (1u << 3));  // AFIO, GPIOA, GPIOB
    }
    // Sets the 4-bit mode of a pin on port base `port`.
    void mode(uint32_t port, unsigned pin, uint32_t m) {
        uint32_t a = port + (pin < 8 ? 0x00 : 0x04);
        unsigned sh = 4 * (pin % 8);
        b->bus_write32(a, (b->bus_read32(a) & ~(0xFu << sh)) | (m << sh));
    }
    std::unique_ptr<Board> b;
};

TEST_F(Gpio, LevelsByModeOutputsReadBackOnIstat) {
    const Pin led{'B', 11};
    std::vector<bool> seen;
    b->pins().watch(led, [&](bool lv) { seen.push_back(lv); });
    mode(kGpioB, 11, 0x3);  // push-pull output, 50 MHz
    EXPECT_TRUE(b->pins().is_output(led));
    EXPECT_FALSE(b->pins().level(led));       // OCTL 0
    b->bus_write32(kGpioB + 0x10, 1u << 11);  // BOP set
    EXPECT_TRUE(b->pins().level(led));
    EXPECT_EQ(b->bus_read32(kGpioB + 0x08) & (1u << 11), 1u << 11);  // ISTAT shows the output
    b->bus_write32(kGpioB + 0x14, 1u << 11);                         // BC
    EXPECT_FALSE(b->pins().level(led));
    b->bus_write32(kGpioB + 0x10, (1u << 11) | (1u << (16 + 11)));  // set wins over reset
    EXPECT_TRUE(b->pins().level(led));
    b->bus_write32(kGpioB + 0x10, 1u << (16 + 11));
    EXPECT_FALSE(b->pins().level(led));
    EXPECT_EQ(seen, (std::vector<bool>{false, true, false, true, false}));
}

TEST_F(Gpio, InputsFollowOutsideOrPull) {
    struct Case {
        uint32_t mode;
        bool octl;
        int drive;  // -1: not driven
        bool level;
    };
    const Case cases[] = {
        {0x4, false, -1, true},   // floating, undriven: high
        {0x4, false, 0, false},   // floating, driven low
        {0x8, false, -1, false},  // pull-down
        {0x8, true, -1, true},    // pull-up
        {0x8, true, 0, false},    // pull-up, driven low
        {0x0, false, 1, false},   // analog reads 0
        {0x7, true, 0, false},    // open-drain released, line held low outside
        {0x7, true, -1, true},    // open-drain released, nothing outside
        {0x7, false, 1, false},   // open-drain pulling low
    };
    unsigned pin = 0;
    for (const Case& c : cases) {
        ++pin;
        mode(kGpioA, pin, c.mode);
        b->bus_write32(kGpioA + 0x10, c.octl ? 1u << pin : 1u << (16 + pin));
        if (c.drive >= 0)
            b->pins().drive({'A', static_cast<uint8_t>(pin)}, c.drive != 0);
        EXPECT_EQ(b->pins().level({'A', static_cast<uint8_t>(pin)}), c.level) << "pin " << pin;
        EXPECT_EQ((b->bus_read32(kGpioA + 0x08) >> pin) & 1u, c.level ? 1u : 0u);
    }
}

// The recovery key: PA1 floating input, EXTI line 1 from port A on the falling edge.
TEST_F(Gpio, FallingEdgeOnPa1RaisesExtiLine1) {
    std::vector<Cycles> entries;
    handlers[16 + 7] = [&] {
        entries.push_back(b->now());
        wr(kExti + 0x14, 1u << 1);  // clear PD
    };
    mode(kGpioA, 1, 0x4);
    b->bus_write32(kAfio + 0x08, 0x0000u);  // EXTISS0: line 1 from port A
    b->bus_write32(kExti + 0x0C, 1u << 1);  // FTEN
    b->bus_write32(kExti + 0x00, 1u << 1);  // INTEN
    b->bus_write32(0xE000E100, 1u << 7);    // EXTI1_IRQn
    b->run_for(1000);
    b->pins().drive({'A', 1}, true);  // no edge: it was high already
    b->run_for(1000);
    EXPECT_TRUE(entries.empty());
    Cycles t = b->now();
    b->pins().drive({'A', 1}, false);
    EXPECT_EQ(b->bus_read32(kExti + 0x14), 1u << 1);
    b->run_for(1000);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], t + sim::CoreScs::kEntryCycles);
    EXPECT_EQ(b->bus_read32(kExti + 0x14), 0u);
    b->pins().drive({'A', 1}, true);  // rising: not selected
    b->run_for(1000);
    EXPECT_EQ(entries.size(), 1u);
}

TEST_F(Gpio, ExtiOnlyFromTheSelectedPortAndOnlyWhenUnmasked) {
    mode(kGpioB, 1, 0x4);
    b->bus_write32(kAfio + 0x08, 0x0010u);  // line 1 from port B
    b->bus_write32(kExti + 0x0C, 1u << 1);
    b->pins().drive({'B', 1}, false);  // masked (INTEN 0): nothing pends
    EXPECT_EQ(b->bus_read32(kExti + 0x14), 0u);
    b->bus_write32(kExti + 0x00, 1u << 1);
    b->pins().drive({'B', 1}, true);
    b->pins().drive({'B', 1}, false);
    EXPECT_EQ(b->bus_read32(kExti + 0x14), 1u << 1);
    EXPECT_TRUE(b->core().pending(16 + 7));
    b->bus_write32(kExti + 0x14, 1u << 1);
    b->bus_write32(kAfio + 0x08, 0x0000u);  // back to port A: port B no longer feeds line 1
    b->pins().drive({'B', 1}, true);
    b->pins().drive({'B', 1}, false);
    EXPECT_EQ(b->bus_read32(kExti + 0x14), 0u);
    // Software interrupt on line 9 shares EXTI5_9 (irq 23).
    b->bus_write32(kExti + 0x00, (1u << 1) | (1u << 9));
    b->bus_write32(kExti + 0x10, 1u << 9);
    EXPECT_TRUE(b->core().pending(16 + 23));
    b->bus_write32(kExti + 0x14, 1u << 9);
    EXPECT_EQ(b->bus_read32(kExti + 0x10), 0u);
}

// Switching a line's source to a pin at another level is an edge for the detector, as on the
// chip; a reset only re-reads the levels.
TEST_F(Gpio, ChangingTheLineSourceSeesTheNewPinsLevel) {
    mode(kGpioB, 1, 0x4);
    b->pins().drive({'B', 1}, false);  // PB1 low, PA1 high (floating, undriven)
    b->bus_write32(kExti + 0x0C, 1u << 1);
    b->bus_write32(kExti + 0x00, 1u << 1);
    b->bus_write32(kAfio + 0x08, 0x0010u);  // line 1: A (high) -> B (low): falling edge
    EXPECT_EQ(b->bus_read32(kExti + 0x14), 1u << 1);
    b->bus_write32(kExti + 0x14, 1u << 1);
    b->pins().drive({'B', 1}, true);  // the line now follows PB1
    b->pins().drive({'B', 1}, false);
    EXPECT_EQ(b->bus_read32(kExti + 0x14), 1u << 1);
}

TEST_F(Gpio, Usart2FullRemapIsVisible) {
    EXPECT_FALSE(b->afio().usart2_full_remap());
    b->bus_write32(kAfio + 0x04, 0x3u << 4);
    EXPECT_TRUE(b->afio().usart2_full_remap());
}

TEST(ChipInfo, UniqueIdIsPerBoardAndReadOnly) {
    clear();
    BoardConfig c1, c2;
    c1.image = c2.image = &image;
    c2.unique_id = {1, 2, 3};
    Board b1(c1), b2(c2);
    EXPECT_EQ(b1.bus_read32(0x1FFFF7E8), c1.unique_id[0]);
    EXPECT_EQ(b1.bus_read32(0x1FFFF7EC), c1.unique_id[1]);
    EXPECT_EQ(b1.bus_read32(0x1FFFF7F0), c1.unique_id[2]);
    b2.bus_write32(0x1FFFF7EC, 99);
    EXPECT_EQ(b2.bus_read32(0x1FFFF7E8), 1u);
    EXPECT_EQ(b2.bus_read32(0x1FFFF7EC), 2u);
    EXPECT_EQ(b2.bus_read32(0x1FFFF7F0), 3u);
}

}  // namespace

namespace {

TEST(Bus, UnmappedAddressesReadZeroAndAreCounted) {
    auto b = make_board();
    EXPECT_EQ(b->unmapped_accesses(), 0u);
    b->bus_write32(0x40005400, 1);  // a block without a model
    EXPECT_EQ(b->bus_read32(0x40005400), 0u);
    EXPECT_EQ(b->unmapped_accesses(), 2u);
}

}  // namespace
