// The interrupt controller and SysTick, driven by a test image whose handlers log what runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board.h"
#include "board/core_scs.h"
#include "test_image.h"

namespace {

using namespace test_image;
using sim::Board;
using sim::BoardConfig;
using sim::Cycles;

constexpr uint32_t kStCtrl = 0xE000E010, kStLoad = 0xE000E014, kStVal = 0xE000E018;
constexpr uint32_t kIser0 = 0xE000E100, kIcer0 = 0xE000E180, kIspr0 = 0xE000E200,
                   kIcpr0 = 0xE000E280, kIpr0 = 0xE000E400, kIcsr = 0xE000ED04, kAircr = 0xE000ED0C,
                   kShpr3 = 0xE000ED20;

class Core : public ::testing::Test {
  protected:
    void SetUp() override {
        clear();
        BoardConfig cfg;
        cfg.image = &image;
        board = std::make_unique<Board>(cfg);
    }
    // Sets the priority byte of interrupt `irq`.
    void prio(unsigned irq, uint8_t p) {
        uint32_t a = kIpr0 + (irq & ~3u);
        uint32_t v = board->bus_read32(a);
        unsigned sh = 8 * (irq % 4);
        board->bus_write32(a, (v & ~(0xFFu << sh)) | (uint32_t{p} << sh));
    }
    void group(uint32_t prigroup) { board->bus_write32(kAircr, 0x05FA0000u | (prigroup << 8)); }
    void enable(unsigned irq) { board->bus_write32(kIser0 + 4 * (irq / 32), 1u << (irq % 32)); }
    void pend(unsigned irq) { board->bus_write32(kIspr0 + 4 * (irq / 32), 1u << (irq % 32)); }

    std::unique_ptr<Board> board;
    std::vector<std::string> log;
};

TEST_F(Core, PriorityBytesKeepTheirTopFourBits) {
    board->bus_write32(kIpr0 + 8, 0xFFFFFFFFu);
    EXPECT_EQ(board->bus_read32(kIpr0 + 8), 0xF0F0F0F0u);
    board->bus_write32(kShpr3, 0x5A3C0000u);
    EXPECT_EQ(board->bus_read32(kShpr3), 0x50300000u);
    EXPECT_EQ(board->core().priority(15), 0x50);
}

TEST_F(Core, AircrNeedsItsKeyAndReadsItsKeyReversed) {
    board->bus_write32(kAircr, 0x00000500u);  // no key: ignored
    EXPECT_EQ(board->bus_read32(kAircr), 0xFA050000u);
    group(5);
    EXPECT_EQ(board->bus_read32(kAircr), 0xFA050500u);
    EXPECT_EQ(board->core().prigroup(), 5u);
}

// An interrupt pending while a handler runs: it pre-empts only with a strictly higher group
// priority; otherwise it waits and follows.
TEST_F(Core, PreemptionOnlyByStrictlyHigherGroupPriority) {
    struct Case {
        uint32_t prigroup;
        uint8_t running, arriving;
        bool preempts;
    };
    const Case cases[] = {
        {5, 0x40, 0x00, true},   // group 1 vs group 0
        {5, 0x40, 0x50, false},  // same group, lower sub
        {5, 0x50, 0x40, false},  // same group, higher sub: still no pre-emption
        {5, 0x00, 0x40, false},  // lower group
        {3, 0x50, 0x40, true},   // 4 group bits: 0x40 is a higher group than 0x50
        {7, 0xF0, 0x00, false},  // no group bits: nothing pre-empts
        {4, 0x30, 0x20,
         false},  // PRIGROUP 4: bit 4 is sub-priority, so 0x20 and 0x30 share a group
        {4, 0x40, 0x20, true},
    };
    for (const Case& c : cases) {
        SetUp();
        log.clear();
        group(c.prigroup);
        prio(20, c.running);
        prio(21, c.arriving);
        enable(20);
        enable(21);
        handlers[16 + 20] = [&] {
            log.push_back("A+");
            wr(kIspr0, 1u << 21);
            log.push_back("A-");
        };
        handlers[16 + 21] = [&] { log.push_back("B"); };
        pend(20);
        board->run_for(1000);
        std::vector<std::string> expect = c.preempts ? std::vector<std::string>{"A+", "B", "A-"}
                                                     : std::vector<std::string>{"A+", "A-", "B"};
        EXPECT_EQ(log, expect) << "prigroup " << c.prigroup << " running " << int(c.running)
                               << " arriving " << int(c.arriving);
    }
}

// Several pending at once (released by PRIMASK): by full priority, then exception number.
TEST_F(Core, PendingOrderIsPriorityThenExceptionNumber) {
    group(5);
    prio(30, 0x50);                           // group 1 sub 1
    prio(31, 0x40);                           // group 1 sub 0
    prio(32, 0x40);                           // same as 31, higher number
    prio(10, 0x80);                           // group 2
    board->bus_write32(kShpr3, 0x40000000u);  // SysTick 0x40: ties with 31, lower number
    for (unsigned irq : {30u, 31u, 32u, 10u}) {
        enable(irq);
        handlers[16 + irq] = [this, irq] { log.push_back(std::to_string(irq)); };
    }
    handlers[15] = [this] { log.push_back("systick"); };
    ASSERT_TRUE(board->call([&] {
        primask(1);
        wr(kIspr0, (1u << 10) | (1u << 30) | (1u << 31));
        wr(kIspr0 + 4, 1u << 0);  // irq 32
        wr(kIcsr, 1u << 26);      // PENDSTSET
        log.push_back("masked");
        primask(0);
        log.push_back("done");
    }));
    EXPECT_EQ(log, (std::vector<std::string>{"masked", "systick", "31", "32", "30", "10", "done"}));
}

TEST_F(Core, DisabledInterruptStaysPendingUntilEnabled) {
    handlers[16 + 5] = [this] { log.push_back("rcu"); };
    pend(5);
    board->run_for(100);
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(board->core().pending(16 + 5));
    EXPECT_EQ(board->bus_read32(kIspr0), 1u << 5);
    enable(5);
    board->run_for(100);
    EXPECT_EQ(log, std::vector<std::string>{"rcu"});
    EXPECT_FALSE(board->core().pending(16 + 5));
    board->bus_write32(kIcer0, 1u << 5);
    EXPECT_EQ(board->bus_read32(kIser0), 0u);
}

// A level line still high when its handler returns is taken again; lowering it ends that.
TEST_F(Core, LevelSensitiveLineIsTakenAgainWhileHigh) {
    enable(37);
    int entries = 0;
    handlers[16 + 37] = [&] {
        if (++entries == 3)
            board->set_irq_level(37, false);
        rd(kIcsr);
    };
    board->set_irq_level(37, true);
    board->run_for(10'000);
    EXPECT_EQ(entries, 3);
    // A line that is still high pends again right after ICPR.
    board->set_irq_level(38, true);
    board->bus_write32(kIcpr0 + 4, 1u << (38 - 32));
    EXPECT_TRUE(board->core().pending(16 + 38));
    board->set_irq_level(38, false);
    board->bus_write32(kIcpr0 + 4, 1u << (38 - 32));
    EXPECT_FALSE(board->core().pending(16 + 38));
}

// A handler that never clears its source is entered again and again; the run still ends.
TEST_F(Core, RunEndsAtItsLimitUnderAnInterruptStorm) {
    enable(38);
    int entries = 0;
    handlers[16 + 38] = [&] { ++entries; };
    board->set_irq_level(38, true);
    board->run_for(1200);
    EXPECT_EQ(board->now(), 1200u);
    EXPECT_EQ(entries, 1200 / static_cast<int>(sim::CoreScs::kEntryCycles));
}

TEST_F(Core, IcsrShowsActiveAndPendingVectors) {
    enable(40);
    enable(41);
    prio(41, 0x80);
    uint32_t seen = 0;
    handlers[16 + 40] = [&] {
        wr(kIspr0 + 4, 1u << (41 - 32));
        seen = rd(kIcsr);
    };
    pend(40);
    board->run_for(1000);
    EXPECT_EQ(seen & 0x1FFu, 16u + 40);          // VECTACTIVE
    EXPECT_EQ((seen >> 12) & 0x3FFu, 16u + 41);  // VECTPENDING
    EXPECT_TRUE(seen & (1u << 22));              // ISRPENDING
    EXPECT_TRUE(seen & (1u << 11));              // RETTOBASE: only one active
    EXPECT_EQ(board->core().entries(16 + 41), 1u);
}

// SysTick as the firmware starts it: reload 107999, counter cleared, core clock, exception on.
TEST_F(Core, SysTickPeriodAndCountFlagAreExact) {
    int ticks = 0;
    handlers[15] = [&] { ++ticks; };
    board->bus_write32(kStLoad, 107999);
    board->bus_write32(kStVal, 0);
    board->bus_write32(kStCtrl, 0x5);  // enabled, core clock, no exception yet
    Cycles t0 = board->now();
    board->run_for(107999);
    EXPECT_EQ(board->bus_read32(kStCtrl) & (1u << 16), 0u);
    EXPECT_EQ(board->bus_read32(kStVal), 1u);
    board->run_for(1);
    EXPECT_EQ(board->now() - t0, 108000u);
    EXPECT_EQ(board->bus_read32(kStVal), 0u);
    EXPECT_EQ(board->bus_read32(kStCtrl) & (1u << 16), 1u << 16);
    EXPECT_EQ(board->bus_read32(kStCtrl) & (1u << 16), 0u);  // cleared by the read
    board->run_for(1);
    EXPECT_EQ(board->bus_read32(kStVal), 107999u);
    EXPECT_EQ(ticks, 0);
    board->bus_write32(kStCtrl, 0x7);
    board->run_for(sim::from_ms(10) - 1);
    EXPECT_EQ(ticks, 10);  // at t0 + 1 ms .. 10 ms
    board->run_for(1);
    EXPECT_EQ(ticks, 10);
    board->run_for(107999);
    EXPECT_EQ(ticks, 11);
    // A VAL write restarts the count from LOAD and clears the flag.
    board->bus_write32(kStVal, 12345);
    EXPECT_EQ(board->bus_read32(kStVal), 0u);
    board->run_for(1);
    EXPECT_EQ(board->bus_read32(kStVal), 107999u);
}

// A wait for a countdown that the SysTick handler keeps (the chip layer's wait for zero): the
// board may run the handler wrap after wrap without returning to the waiting code, and all comes
// out as with a loop of wait hints: the handler called once a wrap at the same times, other
// events at theirs, the wait over at the same time; also when the handler reloads SysTick, an
// event falls inside an exception entry, or another interrupt comes in between.
TEST_F(Core, AWaitForZeroRunsTheTicksAsALoopOfWaitHintsDoes) {
    struct Seen {
        std::vector<Cycles> ticks, events, irqs;
        std::vector<uint32_t> reads;  // SysTick's VAL and CTRL as a handler read them
        Cycles end = 0;
        uint64_t entries = 0;
    };
    enum Extra { kNothing, kEvent, kEventInEntry, kReload, kInterrupt, kRead };
    auto run = [&](bool wait_zero, Extra extra) {
        clear();
        BoardConfig cfg;
        cfg.image = &image;
        board = std::make_unique<Board>(cfg);
        Seen seen;
        volatile uint32_t countdown = 0;
        sim::Event event(board->scheduler(), "test", [&] {
            seen.events.push_back(board->now());
            if (extra == kInterrupt) {
                board->set_irq_level(5, true);
                board->set_irq_level(5, false);
            }
        });
        handlers[15] = [&] {
            seen.ticks.push_back(board->now());
            if (extra == kReload && seen.ticks.size() == 3) {
                wr(kStLoad, 53999);  // half the period from the next reload on
            }
            if (extra == kRead && (seen.ticks.size() == 5 || seen.ticks.size() == 6)) {
                seen.reads.push_back(rd(kStVal));
                seen.reads.push_back(rd(kStCtrl));
                seen.reads.push_back(static_cast<uint32_t>(board->core().entries(15)));
            }
            if (extra == kEventInEntry && seen.ticks.size() == 3) {
                // Five cycles after the next wrap, before its handler has been entered.
                event.schedule_at(board->now() - sim::CoreScs::kEntryCycles + 108000 + 5);
            }
            if (countdown != 0) {
                countdown = countdown - 1;
            }
        };
        handlers[16 + 5] = [&] { seen.irqs.push_back(board->now()); };
        handlers[1] = [&] {
            enable(5);
            wr(kStLoad, 107999);
            wr(kStVal, 0);
            wr(kStCtrl, 0x7);
            countdown = 20;
            if (extra == kEvent || extra == kInterrupt) {
                event.schedule_at(board->now() + sim::from_us(7500) + 3);
            }
            if (wait_zero) {
                bus->wait_zero(bus->board, &countdown);
            } else {
                while (countdown != 0) {
                    wait();
                }
            }
            seen.end = board->now();
            for (;;) {
                wait();
            }
        };
        board->boot();
        board->run_for(sim::from_ms(25));
        seen.entries = board->core().entries(15);
        return seen;
    };
    for (Extra extra : {kNothing, kEvent, kEventInEntry, kReload, kInterrupt, kRead}) {
        SCOPED_TRACE(extra);
        const Seen loop = run(false, extra);
        const Seen batched = run(true, extra);
        ASSERT_GE(loop.ticks.size(), 24u);  // the first a millisecond after the set-up
        for (size_t i = 1; i < loop.ticks.size(); ++i) {
            EXPECT_EQ(loop.ticks[i] - loop.ticks[i - 1],
                      extra == kReload && i >= 4 ? 54000u : 108000u);
        }
        EXPECT_EQ(batched.ticks, loop.ticks);
        EXPECT_EQ(batched.events, loop.events);
        EXPECT_EQ(batched.irqs, loop.irqs);
        EXPECT_EQ(batched.reads, loop.reads);
        if (extra == kRead) {
            // Read in the handler of the fifth and sixth wraps: the count a few cycles after its
            // reload, the wrap's flag (cleared by the read), the entries so far.
            ASSERT_EQ(loop.reads.size(), 6u);
            EXPECT_GT(loop.reads[0], 107900u);
            EXPECT_NE(loop.reads[1] & (1u << 16), 0u);
            EXPECT_EQ(loop.reads[2], 5u);
            EXPECT_EQ(loop.reads[5], 6u);
        }
        EXPECT_EQ(batched.irqs.size(), extra == kInterrupt ? 1u : 0u);
        EXPECT_EQ(batched.events.size(),
                  extra == kNothing || extra == kReload || extra == kRead ? 0u : 1u);
        EXPECT_EQ(batched.end, loop.end);
        EXPECT_EQ(batched.end, loop.ticks[19]);
        EXPECT_EQ(batched.entries, loop.ticks.size());
    }
}

// Every register access costs its cycles, and an event that falls due during one runs at its
// own time, before the access completes, whatever the firmware does next (here: nothing but
// reads of a register no event touches).
TEST_F(Core, AnEventDueDuringAnAccessRunsAtItsTime) {
    for (const Cycles due : {Cycles{1}, Cycles{4}, Cycles{5}, Cycles{17}, Cycles{40}}) {
        SCOPED_TRACE(due);
        Cycles start = 0, ran_at = 0, after = 0;
        sim::Event ev(board->scheduler(), "due", [&] { ran_at = board->now(); });
        ASSERT_TRUE(board->call([&] {
            start = board->now();
            ev.schedule_at(start + due);
            for (int i = 0; i < 12; ++i) {
                (void)rd(kIcsr);
                if (ran_at != 0 && after == 0) {
                    after = board->now();  // the access during which it came has completed
                }
            }
        }));
        EXPECT_EQ(ran_at, start + due);
        const Cycles cost = board->config().access_cost;
        EXPECT_EQ(after, start + (due + cost - 1) / cost * cost);
    }
}

TEST_F(Core, SysTickExternalClockCountsEveryEightCycles) {
    board->bus_write32(kStLoad, 99);
    board->bus_write32(kStVal, 0);
    board->bus_write32(kStCtrl, 0x1);
    board->run_for(8 * 100 - 1);
    EXPECT_EQ(board->bus_read32(kStCtrl) & (1u << 16), 0u);
    board->run_for(1);
    EXPECT_EQ(board->bus_read32(kStCtrl) & (1u << 16), 1u << 16);
}

// SysTick and an interrupt of the same priority pending together: SysTick (15) comes first.
TEST_F(Core, SysTickBeforeInterruptOfEqualPriority) {
    group(5);
    prio(37, 0x00);
    enable(37);
    handlers[15] = [&] { log.push_back("systick"); };
    handlers[16 + 37] = [&] {
        log.push_back("usart0");
        board->set_irq_level(37, false);
    };
    ASSERT_TRUE(board->call([&] {
        primask(1);
        board->set_irq_level(37, true);
        wr(kIcsr, 1u << 26);
        primask(0);
    }));
    EXPECT_EQ(log, (std::vector<std::string>{"systick", "usart0"}));
}

// A handler waiting for the tick (the key's one-second wait) is pre-empted by it.
TEST_F(Core, TickPreemptsALowerHandlerThatWaits) {
    group(5);
    prio(7, 0x80);                            // EXTI1 at group 2
    board->bus_write32(kShpr3, 0x00000000u);  // SysTick 0
    enable(7);
    volatile int ms = 0;
    handlers[15] = [&] { ++ms; };
    handlers[16 + 7] = [&] {
        int start = ms;
        while (ms - start < 100)
            wait();
        log.push_back("waited");
    };
    board->bus_write32(kStLoad, 107999);
    board->bus_write32(kStVal, 0);
    board->bus_write32(kStCtrl, 0x7);
    pend(7);
    board->run_for(sim::from_ms(150));
    EXPECT_EQ(log, std::vector<std::string>{"waited"});
    EXPECT_EQ(ms, 150);
}

TEST_F(Core, CallRunsInThreadModeAndReportsAFunctionThatNeverReturns) {
    unsigned seen = 99;
    EXPECT_TRUE(board->call([&] { seen = board->active_exception(); }));
    EXPECT_EQ(seen, 0u);
    // Waiting with nothing scheduled and no limit cannot go on.
    EXPECT_FALSE(board->call([] {
        for (;;)
            wait();
    }));
    // With a limit, time runs to it.
    Cycles t = board->now();
    EXPECT_FALSE(board->call(
        [] {
            for (;;)
                wait();
        },
        5000));
    EXPECT_EQ(board->now() - t, 5000u);
    // The board goes on normally afterwards.
    EXPECT_TRUE(board->call([&] { seen = 7; }));
    EXPECT_EQ(seen, 7u);
}

TEST_F(Core, RunUntilStopsWhenThePredicateHolds) {
    int ticks = 0;
    handlers[15] = [&] { ++ticks; };
    board->bus_write32(kStLoad, 999);
    board->bus_write32(kStVal, 0);
    board->bus_write32(kStCtrl, 0x7);
    EXPECT_TRUE(board->run_until([&] { return ticks == 3; }, 1'000'000));
    EXPECT_EQ(ticks, 3);
    EXPECT_LT(board->now(), 3000u + 100);
    EXPECT_FALSE(board->run_until([&] { return ticks == 1000; }, 5000));
    EXPECT_EQ(ticks, 8);
}

}  // namespace
