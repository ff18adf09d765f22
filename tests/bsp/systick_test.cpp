// The 1 ms time base on the virtual board, in exact virtual time.
#include <gtest/gtest.h>

#include "bsp_fixture.h"
#include "gd32f10x.h"
#include "systick.h"

namespace bsp_test {
namespace {

// Runs until the tick has just fired.
void align_to_tick(Board& board) {
    int32_t t = gettick();
    ASSERT_TRUE(board.run_until([t] { return gettick() != t; }, from_ms(2)));
}

TEST_F(BoardTest, Delay1msLastsBetweenCountMinusOneAndCount) {
    fw([] { systick_config(); });
    // A tick period is 108000 cycles; the phase is where in it the call starts.
    const Cycles tick = from_ms(1);
    const Cycles slack = from_us(2);
    const uint32_t counts[] = {1, 2, 3, 10, 250, 1000};
    const Cycles phases[] = {0, from_us(1), from_us(400), tick - from_us(1)};
    for (uint32_t n : counts) {
        for (Cycles phase : phases) {
            SCOPED_TRACE("count " + std::to_string(n) + " phase " + std::to_string(phase));
            align_to_tick(board);
            board.run_for(phase);
            Cycles t0 = board.now();
            fw([n] { delay_1ms(n); });
            Cycles took = board.now() - t0;
            // The countdown ends at the n-th tick after the call.
            EXPECT_GE(took + slack, n * tick - phase);
            EXPECT_LE(took, n * tick - phase + slack);
            EXPECT_GE(took, (n - 1) * tick);
            EXPECT_LE(took, n * tick);
        }
    }
}

TEST_F(BoardTest, Delay1msOfZeroReturnsAtOnce) {
    fw([] { systick_config(); });
    align_to_tick(board);
    board.run_for(from_us(300));
    Cycles t0 = board.now();
    fw([] { delay_1ms(0); });
    EXPECT_LT(board.now() - t0, from_us(2));
}

TEST_F(BoardTest, TickCountsMillisecondsAtTopPriority) {
    fw([] { systick_config(); });
    uint32_t priority = 99;
    fw([&] { priority = NVIC_GetPriority(SysTick_IRQn); });
    EXPECT_EQ(priority, 0u);
    align_to_tick(board);
    int32_t start = gettick();
    board.run_for(from_ms(1000) + from_us(500));
    EXPECT_EQ(gettick() - start, 1000);
}

// The counter's cycle is 2147483647 ms; reaching its end takes up to 2^31 half-ticks, which
// only the tick handler's half makes.
TEST(Gettick, StartsAgainAtZeroAfter2147483646) {
    int32_t t = gettick();
    for (uint64_t steps = 0; t >= 0 && t != 2147483646 && steps < (uint64_t{1} << 31); ++steps) {
        runtime_increment();
        t = gettick();
    }
    ASSERT_EQ(t, 2147483646);
    runtime_increment();
    EXPECT_EQ(gettick(), 0);
    runtime_increment();
    EXPECT_EQ(gettick(), 1);
}

}  // namespace
}  // namespace bsp_test
