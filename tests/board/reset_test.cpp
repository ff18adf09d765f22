// Reset: what it restores, what it keeps, its causes and times; the free watchdog.
#include <gtest/gtest.h>

#include <vector>

#include "board/board.h"
#include "board/core_scs.h"
#include "board/fwdgt.h"
#include "board/gpio.h"
#include "test_image.h"

namespace {

using namespace test_image;
using sim::Board;
using sim::BoardConfig;
using sim::Cycles;
using sim::Fwdgt;
using sim::ResetCause;

// 0x5555, 0xCCCC and 0xAAAA go to the control register as keys: unlock, start and reload.
constexpr uint32_t kFwdgtCtl = 0x40003000, kFwdgtPsc = 0x40003004, kFwdgtRld = 0x40003008,
                   kFwdgtStat = 0x4000300C;
constexpr uint32_t kApb2En = 0x40021018, kGpioB = 0x40010C00, kAircr = 0xE000ED0C,
                   kIser0 = 0xE000E100, kAfioPcf0 = 0x40010004;

std::unique_ptr<Board> make_board(BoardConfig cfg = {}) {
    // The handler table is shared between tests and its lambdas capture test locals by reference,
    // so it is cleared before a board can run anything left there.
    clear();
    cfg.image = &image;
    return std::make_unique<Board>(cfg);
}

TEST(Reset, SystemResetRequestResetsPeripheralsNotDevicesAndRebootsAfterBoot) {
    auto b = make_board();
    int boots = 0;
    std::vector<Cycles> listener;
    bool go = false;
    // The event only sets a flag. The handler below polls it, so the reset request comes from
    // firmware context and not from the scheduler callback.
    sim::Event at_1ms(b->scheduler(), "go", [&] { go = true; });
    at_1ms.schedule_at(sim::from_ms(1));
    b->on_reset([&](const sim::ResetRecord& r) {
        EXPECT_EQ(r.cause, ResetCause::kSoftware);
        listener.push_back(r.at);
    });
    // The "firmware": at start, set up the LED pin, enable an interrupt and remap USART2, then
    // ask for a reset 1 ms in; after the reset it only idles.
    handlers[1] = [&] {
        ++boots;
        if (boots > 1)
            return;
        wr(kApb2En, (1u << 0) | (1u << 3));
        wr(kGpioB + 0x04, 0x44443444u);  // PB11 output
        wr(kGpioB + 0x10, 1u << 11);
        wr(kIser0, 1u << 7);
        wr(kAfioPcf0, 0x3u << 4);
        // The loop itself touches no register; wait() is what hands control back so that simulated
        // time can reach the event at 1 ms.
        while (!go)
            wait();
        // AIRCR takes the write only with 0x05FA in its upper half; bit 2 is SYSRESETREQ. The
        // handler is abandoned inside this call.
        wr(kAircr, 0x05FA0004u);
        ADD_FAILURE() << "SYSRESETREQ returned";
    };
    b->pins().drive({'A', 5}, false);  // a device holds PA5 low
    // Building the board may already have emptied the heap, so only the difference from this count
    // is checked.
    size_t heap_resets_at_start = heap_resets;
    b->boot();
    b->run_for(sim::from_ms(2));
    EXPECT_EQ(boots, 2);
    ASSERT_EQ(b->reset_count(), 1u);
    // reset_count() is 1 while the record sits at index 1: entry 0 is not counted as a reset.
    EXPECT_EQ(b->resets()[1].cause, ResetCause::kSoftware);
    // The flag is set at exactly 1 ms, and the AIRCR write then costs one bus access before the
    // reset is recorded.
    EXPECT_EQ(b->resets()[1].at, sim::from_ms(1) + b->config().access_cost);
    EXPECT_EQ(listener, std::vector<Cycles>{b->resets()[1].at});
    EXPECT_EQ(b->bus_read32(kApb2En), 0u);
    EXPECT_FALSE(b->core().enabled(7));
    // The reset has also switched the port clocks off, and an unclocked block reads 0. Without
    // this write the mode register could not show its reset value 0x44444444.
    b->bus_write32(kApb2En, (1u << 0) | (1u << 2) | (1u << 3));
    EXPECT_EQ(b->bus_read32(kGpioB + 0x04), 0x44444444u);
    EXPECT_EQ(b->bus_read32(kGpioB + 0x0C), 0u);
    EXPECT_FALSE(b->afio().usart2_full_remap());
    EXPECT_FALSE(b->pins().level({'A', 5}));           // the outside world is not reset
    EXPECT_EQ(heap_resets, heap_resets_at_start + 1);  // a linked image gets its heap emptied
}

TEST(Reset, ResetInsideAHandlerAbandonsTheNestedContext) {
    auto b = make_board();
    int boots = 0, after = 0;
    handlers[1] = [&] {
        ++boots;
        for (;;)
            wait();
    };
    // The table is indexed by exception number, so interrupt 7 is entry 16 + 7 = 23, while entry 1
    // is the reset handler.
    handlers[16 + 7] = [&] {
        wr(kAircr, 0x05FA0004u);
        ++after;  // never reached
    };
    b->boot();
    b->run_for(100);
    // Enable first, then set pending through 0xE000E200. The interrupt lands on top of the start
    // handler, which is still looping in wait(), so the reset has two nested contexts to drop.
    b->bus_write32(kIser0, 1u << 7);
    b->bus_write32(0xE000E200, 1u << 7);
    b->run_for(100);
    EXPECT_EQ(b->reset_count(), 1u);
    EXPECT_EQ(after, 0);
    EXPECT_EQ(boots, 2);
    // 0 means no exception is active. If 23 were still marked active, interrupt 8 at the same
    // priority could not be taken below.
    EXPECT_EQ(b->active_exception(), 0u);
    // Time and interrupts go on normally afterwards.
    b->bus_write32(kIser0, 1u << 8);
    int taken = 0;
    handlers[16 + 8] = [&] { ++taken; };
    b->bus_write32(0xE000E200, 1u << 8);
    b->run_for(100);
    EXPECT_EQ(taken, 1);
}

TEST(Reset, CallAbandonedByResetReturnsFalseAndBoardStaysIdle) {
    auto b = make_board();
    int boots = 0;
    handlers[1] = [&] { ++boots; };
    // The reset unwinds the lambda before it can finish, which call() reports as false.
    EXPECT_FALSE(b->call([] { wr(kAircr, 0x05FA0004u); }));
    EXPECT_EQ(b->reset_count(), 1u);
    b->run_for(1000);
    EXPECT_EQ(boots, 0);  // never booted: stays idle
    EXPECT_TRUE(b->call([] {}));
}

TEST(Fwdgt, TimeoutFollowsPrescalerAndReload) {
    struct Case {
        uint8_t psc;
        uint16_t rld;
        Cycles expect;
    };
    // The expected time is (reload + 1) * divider slow-clock ticks, the divider being 4 << psc up
    // to 256. For psc 3 and reload 1000 that is 1001 * 32 = 32032 ticks of 25 us, or 800.8 ms.
    const Case cases[] = {
        {0, 0, 4 * Fwdgt::kLsiTick},                     // 0.1 ms
        {0, 0xFFF, Cycles{4096} * 4 * Fwdgt::kLsiTick},  // 409.6 ms
        {3, 1000, Cycles{1001} * 32 * Fwdgt::kLsiTick},
        {6, 0xFFF, sim::from_ms(26214) + sim::from_us(400)},  // the longest: 26.2144 s
        {7, 10, Cycles{11} * 256 * Fwdgt::kLsiTick},          // 7 divides by 256 as 6 does
    };
    for (const Case& c : cases) {
        auto b = make_board();
        // Prescaler and reload accept writes only between this key and the start key, so both are
        // set before 0xCCCC.
        b->bus_write32(kFwdgtCtl, 0x5555);
        b->bus_write32(kFwdgtPsc, c.psc);
        b->bus_write32(kFwdgtRld, c.rld);
        EXPECT_EQ(b->bus_read32(kFwdgtStat), 0x3u);  // both updates in flight
        b->bus_write32(kFwdgtCtl, 0xCCCC);
        Cycles t0 = b->now();
        // Stopping one cycle short and then stepping a single cycle pins the timeout exactly, not
        // just within a margin.
        b->run_for(c.expect - 1);
        EXPECT_EQ(b->reset_count(), 0u) << int(c.psc) << "/" << c.rld;
        b->run_for(1);
        ASSERT_EQ(b->reset_count(), 1u) << int(c.psc) << "/" << c.rld;
        EXPECT_EQ(b->resets()[1].cause, ResetCause::kWatchdog);
        EXPECT_EQ(b->resets()[1].at - t0, c.expect);
        EXPECT_FALSE(b->fwdgt().running());                           // a reset stops it
        EXPECT_EQ(b->bus_read32(0x40021024) & (1u << 29), 1u << 29);  // FWDGTRSTF
    }
}

TEST(Fwdgt, ReloadKeepsItAliveAndLockedRegistersIgnoreWrites) {
    auto b = make_board();
    b->bus_write32(kFwdgtCtl, 0x5555);
    b->bus_write32(kFwdgtPsc, 0);
    b->bus_write32(kFwdgtRld, 99);  // 10 ms
    b->bus_write32(kFwdgtCtl, 0xCCCC);
    b->bus_write32(kFwdgtRld, 5);  // locked again by the start key
    EXPECT_EQ(b->bus_read32(kFwdgtRld), 99u);
    // Each round ends 1 ms before the 10 ms timeout. The 50 rounds span 450 ms, so a reload that
    // did nothing would show up as a reset.
    for (int i = 0; i < 50; ++i) {
        b->run_for(sim::from_ms(9));
        b->bus_write32(kFwdgtCtl, 0xAAAA);
    }
    EXPECT_EQ(b->reset_count(), 0u);
    b->run_for(sim::from_ms(10));
    EXPECT_EQ(b->reset_count(), 1u);
}

TEST(Fwdgt, StatusBitsClearAfterFiveSlowClockTicks) {
    auto b = make_board();
    b->bus_write32(kFwdgtCtl, 0x5555);
    b->bus_write32(kFwdgtRld, 7);
    b->run_for(5 * Fwdgt::kLsiTick - 1);
    // Only the reload register was written, so just bit 1 is set; the prescaler's bit 0 stays
    // clear.
    EXPECT_EQ(b->bus_read32(kFwdgtStat), 0x2u);
    b->run_for(1);
    EXPECT_EQ(b->bus_read32(kFwdgtStat), 0u);
}

// Started before the image got control, at every start: the firmware can only reload it.
TEST(Fwdgt, PrestartedRunsFromEveryStart) {
    BoardConfig cfg;
    cfg.fwdgt_prestarted = true;
    cfg.fwdgt_prescaler = 6;
    cfg.fwdgt_reload = 0xFFF;
    auto b = make_board(cfg);
    EXPECT_TRUE(b->fwdgt().running());
    const Cycles t = Fwdgt::timeout(6, 0xFFF);
    // 4096 * 256 = 1048576 ticks at 40 kHz are 26.2144 s, written here as 262144 / 10000 to stay
    // in integers.
    EXPECT_EQ(t, sim::kCoreHz * 262144 / 10000);
    b->run_for(t - 1);
    EXPECT_EQ(b->reset_count(), 0u);
    b->run_for(1);
    EXPECT_EQ(b->reset_count(), 1u);
    EXPECT_TRUE(b->fwdgt().running());
    b->run_for(t);
    EXPECT_EQ(b->reset_count(), 2u);
    // The second timeout is counted from the first reset with a full reload, so it falls at
    // exactly twice the period.
    EXPECT_EQ(b->resets()[2].at, 2 * t);
    // Unlock and stop keys do not exist: it keeps running whatever is written.
    b->bus_write32(kFwdgtCtl, 0x0000);
    EXPECT_TRUE(b->fwdgt().running());
}

TEST(Reset, ExternalResetAndFaultAreRecorded) {
    auto b = make_board();
    b->run_for(500);
    b->reset();
    b->run_for(500);
    b->fault("test fault");
    ASSERT_EQ(b->reset_count(), 2u);
    EXPECT_EQ(b->resets()[1].cause, ResetCause::kExternal);
    // Records carry absolute board time, and a reset does not set the clock back.
    EXPECT_EQ(b->resets()[1].at, 500u);
    EXPECT_EQ(b->resets()[2].cause, ResetCause::kFault);
    EXPECT_EQ(b->resets()[2].detail, "test fault");
    EXPECT_STREQ(sim::to_string(ResetCause::kWatchdog), "watchdog");
}

}  // namespace
