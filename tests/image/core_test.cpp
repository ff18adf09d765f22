// The emulated core's exception model and debugger interface, on a small test image built for
// the Cortex-M3 (core/core_image.c): pre-emption order, tail-chaining, masking, frame alignment,
// faults named by their symbol, and halt, step, registers, memory, breakpoints, watchpoints.
// What the image does comes out the same in both modes of the core; cycle gaps and exact fault
// and frame PCs are the precise mode's. Fast mode's time per executed block is held to
// unicorn's own instruction count on the compute-bound image (core/crc_image.c).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bare_unicorn.h"
#include "board/board.h"
#include "board/core_scs.h"
#include "board/debug_target.h"
#include "board/emulated_core.h"

namespace {

using namespace sim;

class CoreImage : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::ifstream(GW_CORE_IMAGE)) {
            GTEST_SKIP() << "no test image at " << GW_CORE_IMAGE << " (arm-none-eabi-gcc missing?)";
        }
    }

    // A board running scenario `n` of the test image until it says it is done, with the core in
    // its precise mode or its fast one.
    void run_scenario(uint32_t n, Cycles limit = from_ms(10), bool precise = true) {
        BoardConfig cfg;
        cfg.elf_path = GW_CORE_IMAGE;
        cfg.precise_core = precise;
        board = std::make_unique<Board>(cfg);
        core = board->emulated();
        ASSERT_NE(core, nullptr);
        board->boot();
        ASSERT_TRUE(core->write_memory(0x20000000u, reinterpret_cast<uint8_t*>(&n), 4));
        // Unwritten SRAM holds the paint, so "done" means the value 1.
        board->run_until([&] { return word("done") == 1; }, limit);
    }

    uint32_t address(const char* symbol) const {
        auto a = core->elf().symbol(symbol);
        EXPECT_TRUE(a.has_value()) << symbol;
        return a.value_or(0);
    }
    uint32_t word(const char* symbol) const { return core->sram_word(address(symbol)); }
    std::vector<uint32_t> log() const {
        std::vector<uint32_t> out;
        const uint32_t n = word("log_count");
        for (uint32_t i = 0; i < n && i < 32; ++i) {
            out.push_back(core->sram_word(address("log_entries") + 4 * i));
        }
        return out;
    }

    std::unique_ptr<Board> board;
    EmulatedCore* core = nullptr;
};

constexpr uint32_t kEnd = 0xE0D;

TEST_F(CoreImage, HandlersRunInTheOrderThePrioritiesGive) {
    struct Case {
        uint32_t scenario;
        const char* what;
        std::vector<uint32_t> log;
    };
    const Case cases[] = {
        // IRQ1 (0x40) pre-empts IRQ0 (0x80) at once; IRQ2 (0xC0) waits for IRQ0's end.
        {1, "pre-emption", {16, 17, 0x110, 18, kEnd}},
        // PRIGROUP 5: 0x40 and 0x60 share group 0x40, so IRQ1 waits although its priority is
        // higher.
        {2, "same group", {16, 0x110, 17, kEnd}},
        // Released together: the highest priority first (IRQ2), then by exception number.
        {3, "pending order", {1, 18, 16, 0x110, 17, 19, kEnd}},
    };
    for (const Case& c : cases) {
        for (bool precise : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (precise ? ", precise" : ", fast"));
            run_scenario(c.scenario, from_ms(10), precise);
            EXPECT_EQ(log(), c.log);
            EXPECT_EQ(board->active_exception(), 0u);
        }
    }
}

TEST_F(CoreImage, TheSecondHandlerTailChainsWithoutReturningToThread) {
    run_scenario(4, from_ms(10), false);
    EXPECT_EQ(log(), (std::vector<uint32_t>{16, 0x110, 17, kEnd}));
    EXPECT_EQ(word("handler_lr"), 0xFFFFFFF9u);
    run_scenario(4);
    EXPECT_EQ(log(), (std::vector<uint32_t>{16, 0x110, 17, kEnd}));
    // EXC_RETURN of the first entry kept. Between the two SysTick reads (core clock) lie the
    // rest of IRQ0's handler and the start of IRQ1's, about 29 cycles of instructions and a
    // register access, and the tail-chain's 6; a return to thread mode and a new entry would
    // take 22 instead of those 6.
    EXPECT_EQ(word("handler_lr"), 0xFFFFFFF9u);
    const uint32_t gap = word("tick_end0") - word("tick_start1");
    EXPECT_GE(gap, EmulatedCore::kTailChainCycles + 20);
    EXPECT_LT(gap, EmulatedCore::kTailChainCycles + 40);
}

TEST_F(CoreImage, MaskedInterruptsWaitForTheMaskToDrop) {
    struct Case {
        uint32_t scenario;
        const char* what;
        std::vector<uint32_t> log;
    };
    const Case cases[] = {
        // PRIMASK holds IRQ0 through a hundred loop passes; CPSIE lets it in at once.
        {5, "PRIMASK", {1, 16, 0x110, 2, kEnd}},
        // BASEPRI 0x80 holds IRQ0 (0x80) but not IRQ1 (0x40); clearing it lets IRQ0 in.
        {6, "BASEPRI", {17, 1, 16, 0x110, 2, kEnd}},
    };
    for (const Case& c : cases) {
        for (bool precise : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (precise ? ", precise" : ", fast"));
            run_scenario(c.scenario, from_ms(10), precise);
            EXPECT_EQ(log(), c.log);
        }
    }
}

TEST_F(CoreImage, FramesAreEightByteAlignedAndTheRealignmentIsUndone) {
    for (uint32_t mode = 0; mode < 4; ++mode) {
        const uint32_t misaligned = mode & 1u;
        const bool precise = mode < 2;
        SCOPED_TRACE(std::string(misaligned ? "SP 4 mod 8" : "SP 8-byte aligned") +
                     (precise ? ", precise" : ", fast"));
        run_scenario(misaligned ? 8 : 7, from_ms(10), precise);
        const uint32_t before = word("sp_before");
        EXPECT_EQ(before % 8, misaligned ? 4u : 0u);
        EXPECT_EQ(word("frame_address") % 8, 0u);
        EXPECT_EQ(word("frame_address"), (before - 32) & ~7u);
        EXPECT_EQ((word("frame_xpsr") >> 9) & 1u, misaligned);
        EXPECT_EQ(word("frame_xpsr") & 0x1FFu, 0u);  // taken from thread mode
        EXPECT_EQ(word("sp_after"), before);
        EXPECT_EQ(log().back(), kEnd);
    }
}

// An interrupt due inside an IT block waits for the block's end: taken inside it, its frame
// would be pushed while the block went on, and the thread would return through a shifted stack.
TEST_F(CoreImage, InterruptsWaitForTheEndOfAnItBlock) {
    uint32_t expect = 0;
    for (uint32_t v = 5000; v != 0; --v) {
        expect += (v & 1u) ? 3u : 5u;
        expect += (v & 2u) ? 0u : 6u;
    }
    for (bool precise : {true, false}) {
        SCOPED_TRACE(precise ? "precise" : "fast");
        run_scenario(14, from_ms(50), precise);
        EXPECT_GT(word("ticks"), 100u);
        EXPECT_EQ(word("it_result"), expect);
        EXPECT_EQ(word("sp_after"), word("sp_before"));
        EXPECT_EQ(board->fault_count(), 0u);
        EXPECT_EQ(log().back(), kEnd);
    }
}

// In fast mode as well: the MSR ends the engine's translated block inside the IT block, and the
// interrupt it lets in waits for a block start after the IT block (precise: its first
// instruction; fast: the start of the block after the one the IT block ends in).
TEST_F(CoreImage, AnInterruptLetInInsideAnItBlockIsTakenAfterTheBlock) {
    for (bool precise : {true, false}) {
        SCOPED_TRACE(precise ? "precise" : "fast");
        run_scenario(16, from_ms(10), precise);
        EXPECT_EQ(log(), (std::vector<uint32_t>{16, 7, kEnd}));
        const uint32_t after = word("it_after") & ~1u, pc = word("frame_pc");
        if (precise) {
            EXPECT_EQ(pc, after);
        } else {
            // Not inside the block (MSR, MOV, ADD, MOV: 10 bytes before its end).
            EXPECT_TRUE(pc >= after || pc < after - 10) << std::hex << pc << " " << after;
        }
        EXPECT_EQ(board->fault_count(), 0u);
    }
}

TEST_F(CoreImage, AnInterruptPendedInsideAnItBlockIsTakenAfterTheBlock) {
    run_scenario(15);
    // The block ran whole under its condition (5 + 2, the "else" skipped), the handler after it,
    // on a frame whose return address is the instruction after the block, back in thread mode.
    EXPECT_EQ(log(), (std::vector<uint32_t>{16, 7, kEnd}));
    EXPECT_EQ(word("frame_pc"), word("it_after") & ~1u);
    EXPECT_EQ(word("frame_xpsr") & 0x1FFu, 0u);
    EXPECT_EQ(board->active_exception(), 0u);
    EXPECT_EQ(board->fault_count(), 0u);
}

TEST_F(CoreImage, FaultsGoToTheirHandlersAndAreReportedWithTheirSymbol) {
    struct Case {
        uint32_t scenario;
        const char* function;
        unsigned exception;  // the handler that runs
        const char* kind;
        uint32_t address;
        uint32_t cfsr;
        uint32_t hfsr;
    };
    const Case cases[] = {
        {9, "poke_flash", 3, "bus fault: write to flash, escalated to HardFault", 0x08010000u,
         0x8200u, 1u << 30},
        {10, "bad_opcode", 6, "usage fault: undefined instruction", 0, 1u << 16, 0},
        {11, "read_nowhere", 5, "bus fault: read of an unmapped address", 0x60000000u, 0x8200u, 0},
    };
    for (const Case& c : cases) {
        for (bool precise : {true, false}) {
            SCOPED_TRACE(std::string(c.function) + (precise ? ", precise" : ", fast"));
            run_scenario(c.scenario, from_ms(10), precise);
            EXPECT_EQ(log(), std::vector<uint32_t>{c.exception});
            ASSERT_EQ(board->faults().size(), 1u);
            const FaultRecord& f = board->faults().front();
            EXPECT_EQ(f.exception, c.exception);
            EXPECT_EQ(f.kind, c.kind);
            EXPECT_EQ(f.symbol.rfind(c.function, 0), 0u) << f.symbol;
            const auto* fn = core->elf().function_at(f.pc);
            ASSERT_NE(fn, nullptr);
            EXPECT_EQ(fn->name, c.function);
            EXPECT_EQ(f.address, c.address);
            EXPECT_EQ(board->bus_read32(0xE000ED28u), c.cfsr);
            EXPECT_EQ(board->bus_read32(0xE000ED2Cu), c.hfsr);
            if (c.address != 0) {
                EXPECT_EQ(board->bus_read32(0xE000ED38u), c.address);
            }
            EXPECT_FALSE(core->locked_up());
            // The report reaches the next reset record.
            board->reset();
            ASSERT_EQ(board->resets().back().faults.size(), 1u);
            EXPECT_EQ(to_string(board->resets().back().faults.front()).find(c.function) !=
                          std::string::npos,
                      true);
            EXPECT_TRUE(board->faults().empty());
        }
    }
}

TEST_F(CoreImage, AFaultInTheHardFaultHandlerLocksTheCoreUp) {
    run_scenario(12, from_ms(10), false);
    EXPECT_TRUE(core->locked_up());
    run_scenario(12);
    EXPECT_TRUE(core->locked_up());
    ASSERT_EQ(board->faults().size(), 2u);
    EXPECT_EQ(board->faults()[1].exception, 0u);
    EXPECT_EQ(board->faults()[1].kind.rfind("lockup: ", 0), 0u);
    EXPECT_EQ(board->faults()[1].symbol.rfind("poke_flash", 0), 0u);
    // Time still runs: a locked-up core waits for a reset.
    const Cycles t = board->now();
    board->run_for(from_ms(5));
    EXPECT_EQ(board->now(), t + from_ms(5));
}

TEST_F(CoreImage, SvcEntersItsHandlerAndReturnsAfterTheInstruction) {
    for (bool precise : {true, false}) {
        SCOPED_TRACE(precise ? "precise" : "fast");
        run_scenario(13, from_ms(10), precise);
        EXPECT_EQ(log(), (std::vector<uint32_t>{11, 1, kEnd}));
    }
}

// The fast mode is the default; a debugger, a breakpoint or the configuration gets the precise
// one, and the fast one comes back when they have gone. A run in either mode goes on where the
// other left off.
TEST_F(CoreImage, TheCoreIsPreciseWhileADebuggerOrABreakpointNeedsIt) {
    run_scenario(14, from_us(100), false);
    ASSERT_NE(word("done"), 1u);  // the IT blocks still run
    EXPECT_FALSE(core->precise());
    DebugTarget& dbg = *core;
    dbg.set_debugger_attached(true);
    board->run_for(from_us(100));
    EXPECT_TRUE(core->precise());
    dbg.set_debugger_attached(false);
    board->run_for(from_us(100));
    EXPECT_FALSE(core->precise());
    const uint32_t tick = core->elf().symbol("Tick_Handler").value() & ~1u;
    ASSERT_TRUE(dbg.add_breakpoint(tick));
    EXPECT_EQ(dbg.resume(from_ms(1)).reason, StopReason::kBreakpoint);
    EXPECT_TRUE(core->precise());
    EXPECT_NE(word("done"), 1u);
    EXPECT_EQ(dbg.read_reg(DebugReg::kPc), tick);
    ASSERT_TRUE(dbg.remove_breakpoint(tick));
    EXPECT_EQ(dbg.resume(from_ms(5)).reason, StopReason::kNone);
    EXPECT_FALSE(core->precise());
    // The IT blocks' sums came out right across the switches.
    uint32_t expect = 0;
    for (uint32_t v = 5000; v != 0; --v) {
        expect += (v & 1u) ? 3u : 5u;
        expect += (v & 2u) ? 0u : 6u;
    }
    EXPECT_EQ(word("it_result"), expect);
    EXPECT_EQ(board->fault_count(), 0u);
    EXPECT_EQ(log().back(), kEnd);

    run_scenario(14, from_ms(1), true);
    EXPECT_TRUE(core->precise());
}

TEST_F(CoreImage, ADebuggerStopsAtBreakpointsStepsAndSeesRegistersAndMemory) {
    BoardConfig cfg;
    cfg.elf_path = GW_CORE_IMAGE;
    Board b(cfg);
    DebugTarget* dbg = b.debug_target();
    ASSERT_NE(dbg, nullptr);
    auto* emu = b.emulated();
    dbg->set_debugger_attached(true);
    b.boot();
    uint32_t scenario = 1;
    ASSERT_TRUE(dbg->write_memory(0x20000000u, reinterpret_cast<uint8_t*>(&scenario), 4));

    // Breakpoint at the second handler: stops before its first instruction, in handler mode.
    const uint32_t irq1 = emu->elf().symbol("Irq1_Handler").value() & ~1u;
    ASSERT_TRUE(dbg->add_breakpoint(irq1));
    StopInfo s = dbg->resume(from_ms(10));
    EXPECT_EQ(s.reason, StopReason::kBreakpoint);
    EXPECT_EQ(s.pc, irq1);
    EXPECT_TRUE(dbg->halted());
    EXPECT_EQ(dbg->read_reg(DebugReg::kPc), irq1);
    EXPECT_EQ(dbg->read_reg(DebugReg::kXpsr) & 0x1FFu, 17u);
    EXPECT_EQ(dbg->read_reg(DebugReg::kLr), 0xFFFFFFF1u);  // nested in IRQ0
    // Halted: time stands still.
    const Cycles t = b.now();
    b.run_for(from_ms(1));
    EXPECT_EQ(b.now(), t);

    // One step executes one instruction.
    s = dbg->step();
    EXPECT_EQ(s.reason, StopReason::kStep);
    EXPECT_NE(dbg->read_reg(DebugReg::kPc), irq1);
    EXPECT_GT(dbg->read_reg(DebugReg::kPc), irq1);
    EXPECT_LT(dbg->read_reg(DebugReg::kPc), irq1 + 8);

    // Registers and memory as the image sees them.
    dbg->write_reg(DebugReg::kR0, 0x1234u);
    EXPECT_EQ(dbg->read_reg(DebugReg::kR0), 0x1234u);
    uint8_t vec[8];
    ASSERT_TRUE(dbg->read_memory(0x08005000u, vec, sizeof vec));
    EXPECT_EQ(vec[0] | vec[1] << 8 | vec[2] << 16 | static_cast<uint32_t>(vec[3]) << 24,
              0x20018000u);
    uint8_t cpuid[4];
    ASSERT_TRUE(dbg->read_memory(0xE000ED00u, cpuid, 4));
    EXPECT_EQ(cpuid[3], 0x41);
    EXPECT_FALSE(dbg->read_memory(0x60000000u, vec, 4));

    // A watchpoint on the log count stops after the write that changes it.
    ASSERT_TRUE(dbg->remove_breakpoint(irq1));
    const uint32_t count = emu->elf().symbol("log_count").value();
    ASSERT_TRUE(dbg->add_watchpoint(count, 4, WatchKind::kWrite));
    s = dbg->resume(from_ms(10));
    EXPECT_EQ(s.reason, StopReason::kWatchpoint);
    EXPECT_EQ(s.address, count);
    EXPECT_EQ(emu->sram_word(count), 2u);  // IRQ1's entry noted: 16, 17
    ASSERT_TRUE(dbg->remove_watchpoint(count, 4, WatchKind::kWrite));
    s = dbg->resume(from_ms(10));
    EXPECT_EQ(emu->sram_word(emu->elf().symbol("done").value()), 1u);

    // Reset and halt: at the reset entry, SRAM kept.
    dbg->reset_and_halt();
    EXPECT_TRUE(dbg->halted());
    EXPECT_EQ(dbg->last_stop().reason, StopReason::kReset);
    EXPECT_EQ(dbg->read_reg(DebugReg::kPc), emu->elf().symbol("Reset_Handler").value() & ~1u);
    EXPECT_EQ(dbg->read_reg(DebugReg::kSp), 0x20018000u);
    EXPECT_EQ(emu->sram_word(count), 5u);
}

TEST_F(CoreImage, WatchpointsOfEachKindStopAtAnAccessOfCodeThatRanBefore) {
    struct Case {
        WatchKind kind;
        const char* what;
        WatchKind seen;  // the access that stops: the loop reads counter, then writes it
    };
    const Case cases[] = {
        {WatchKind::kWrite, "write", WatchKind::kWrite},
        {WatchKind::kRead, "read", WatchKind::kRead},
        {WatchKind::kAccess, "access", WatchKind::kRead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BoardConfig cfg;
        cfg.elf_path = GW_CORE_IMAGE;
        board = std::make_unique<Board>(cfg);
        core = board->emulated();
        DebugTarget* dbg = board->debug_target();
        dbg->set_debugger_attached(true);
        board->boot();
        uint32_t scenario = 5;  // a hundred passes of counter = counter + 1
        ASSERT_TRUE(dbg->write_memory(0x20000000u, reinterpret_cast<uint8_t*>(&scenario), 4));
        // Well into the loop, so that its code has been translated before the watchpoint.
        const auto count = [&] { return word("counter"); };
        for (int i = 0; i < 100000 && (count() == EmulatedCore::kPaint || count() < 30); ++i) {
            dbg->resume(20);
        }
        ASSERT_GE(count(), 30u);
        ASSERT_LT(count(), 100u);
        // On to just after a write of the counter, so that the next access is the next pass's
        // read, wherever the runs above ended.
        const uint32_t was = count();
        for (int i = 0; i < 1000 && count() == was; ++i) {
            ASSERT_EQ(dbg->step().reason, StopReason::kStep);
        }
        ASSERT_EQ(count(), was + 1);
        const uint32_t before = count();
        ASSERT_TRUE(dbg->add_watchpoint(address("counter"), 4, c.kind));
        const StopInfo s = dbg->resume(from_ms(10));
        EXPECT_EQ(s.reason, StopReason::kWatchpoint);
        EXPECT_EQ(s.address, address("counter"));
        EXPECT_EQ(s.watch, c.seen);
        EXPECT_EQ(count(), c.seen == WatchKind::kWrite ? before + 1 : before);
    }
}

// A register read eight times over with nothing in between lets time run to the next event; a
// run's limit that comes first leaves the rest of that way to the next run, before its first
// instruction, so that the loop polling IRQ0's pending bit (pended from outside while PRIMASK
// holds it) makes as many passes in short runs as in one. Precise mode's time, counts,
// registers and SRAM come out the same as well; fast mode's may differ by the blocks a stop
// inside one charges again (its wait hint's at the end).
TEST_F(CoreImage, APollCutByARunLimitGoesOnAtTheNextRun) {
    struct State {
        Cycles now = 0;
        uint64_t instructions = 0;
        std::vector<uint32_t> log, regs;
        std::vector<uint8_t> sram;
        unsigned runs = 0;
    };
    constexpr Cycles kUntil = from_us(100);
    for (const bool precise : {true, false}) {
        SCOPED_TRACE(precise ? "precise" : "fast");
        const auto run = [&](Cycles slice) {
            BoardConfig cfg;
            cfg.elf_path = GW_CORE_IMAGE;
            cfg.precise_core = precise;
            board = std::make_unique<Board>(cfg);
            core = board->emulated();
            board->boot();
            const uint32_t n = 18;
            core->write_memory(0x20000000u, reinterpret_cast<const uint8_t*>(&n), 4);
            Event irq(board->scheduler(), "test irq", [&] { board->bus_write32(0xE000E200u, 1u); });
            irq.schedule_at(from_us(60));
            State s;
            for (; slice != 0 && board->now() + slice < kUntil; ++s.runs) {
                board->run_for(slice);
            }
            board->run_for(kUntil - board->now());
            s.now = board->now();
            s.instructions = core->instructions();
            s.log = log();
            for (unsigned r = 0; r <= static_cast<unsigned>(DebugReg::kPc); ++r) {
                s.regs.push_back(core->read_reg(static_cast<DebugReg>(r)));
            }
            s.sram.resize(EmulatedCore::kSramSize);
            core->read_memory(EmulatedCore::kSramBase, s.sram.data(), s.sram.size());
            return s;
        };
        const State whole = run(0);
        ASSERT_EQ(word("done"), 1u);
        // The passes, IRQ0's entry and exit, the end.
        ASSERT_EQ(whole.log, (std::vector<uint32_t>{whole.log[0], 16, 0x110, kEnd}));
        EXPECT_LT(whole.log[0], 20u) << "the poll did not let time run";
        for (const Cycles slice : {Cycles{97}, Cycles{1013}}) {
            SCOPED_TRACE("runs of " + std::to_string(slice) + " cycles");
            const State cut = run(slice);
            EXPECT_GT(cut.runs, 5u);
            EXPECT_EQ(cut.log, whole.log);
            if (precise) {
                EXPECT_EQ(cut.now, whole.now);
                EXPECT_EQ(cut.instructions, whole.instructions);
                EXPECT_EQ(cut.regs, whole.regs);
                EXPECT_TRUE(cut.sram == whole.sram) << "SRAM differs";
            }
        }
    }
}

// Each mode's time is exact per executed instruction or block. The compute-bound image (a CRC-32
// loop, bit by bit and by table: no interrupts, no register accesses, one instruction 1.25
// cycles) runs cut into short runs; each run must end at the first instruction boundary (precise)
// or block start (fast) at or after its end, so exactly there or at most the longest block less
// one instruction late, and the core must then stand where unicorn alone stands after exactly
// the instructions the core has counted: an instruction or block charged more or less than it
// ran (one charged at a stop and again at the next run's start), or a run end missed, shows as
// other registers or a later stop.
void check_cut_crc_runs(bool precise) {
    if (!std::ifstream(GW_CRC_IMAGE)) {
        GTEST_SKIP() << "no benchmark image at " << GW_CRC_IMAGE << " (arm-none-eabi-gcc missing?)";
    }
    for (const uint32_t form : {0u, 1u}) {
        SCOPED_TRACE(form != 0 ? "by table" : "bit by bit");
        BoardConfig cfg;
        cfg.elf_path = GW_CRC_IMAGE;
        cfg.precise_core = precise;
        Board board(cfg);
        EmulatedCore& core = *board.emulated();
        DebugTarget& regs = core;
        board.boot();
        const uint32_t rounds[2] = {1, form};
        ASSERT_TRUE(core.write_memory(0x20000000u, reinterpret_cast<const uint8_t*>(rounds),
                                      sizeof rounds));
        BareUnicorn peer(core.elf(), {rounds[0], rounds[1]});
        ASSERT_TRUE(peer.ok());
        const uint32_t done = core.elf().symbol("done").value_or(0);
        // An odd length, so that the ends fall at every phase of the blocks and quarter cycles.
        constexpr Cycles kSlice = 613;
        unsigned runs = 0, late = 0;
        uint64_t counted = 0;
        for (Cycles end = kSlice;; end += kSlice, ++runs) {
            ASSERT_LT(runs, 5000u) << "the image does not finish";
            board.run_for(end - board.now());
            if (core.sram_word(done) == 1) {
                break;  // at the wait hint after it, where time runs to the end of the run
            }
            // The time is the instructions' (5 quarter cycles each), and it reached the end.
            ASSERT_EQ(board.now(), core.instructions() * 5 / 4) << "run " << runs;
            ASSERT_GE(board.now(), end) << "run " << runs;
            const uint64_t first = (end * 4 + 4) / 5;  // the first instruction at or after it
            if (precise) {
                ASSERT_EQ(core.instructions(), first) << "run " << runs;
            } else {
                ASSERT_LT(core.instructions() - first, core.longest_block()) << "run " << runs;
            }
            late = std::max<unsigned>(late, static_cast<unsigned>(core.instructions() - first));
            ASSERT_TRUE(peer.run(0, core.instructions() - counted));
            counted = core.instructions();
            for (int r = 0; r <= 12; ++r) {
                ASSERT_EQ(regs.read_reg(static_cast<DebugReg>(r)), peer.reg(UC_ARM_REG_R0 + r))
                    << "R" << r << ", run " << runs;
            }
            ASSERT_EQ(regs.read_reg(DebugReg::kSp), peer.reg(UC_ARM_REG_SP)) << "run " << runs;
            ASSERT_EQ(regs.read_reg(DebugReg::kLr), peer.reg(UC_ARM_REG_LR)) << "run " << runs;
            ASSERT_EQ(regs.read_reg(DebugReg::kPc), peer.reg(UC_ARM_REG_PC)) << "run " << runs;
            ASSERT_EQ(regs.read_reg(DebugReg::kXpsr) >> 27, peer.reg(UC_ARM_REG_XPSR) >> 27)
                << "NZCVQ, run " << runs;
        }
        EXPECT_GT(runs, 20u);
        if (!precise) {
            EXPECT_GT(late, 0u);  // some runs did end inside a block
        }
        EXPECT_EQ(core.precise(), precise);
        // Still counting: dropping the count makes unicorn flush all its translated code.
        ASSERT_TRUE(peer.run(core.elf().symbol("crc_finished").value_or(0) & ~1u, size_t{1} << 30));
        const uint32_t result = core.elf().symbol("crc_result").value_or(0);
        EXPECT_EQ(core.sram_word(result), peer.sram_word(result));
    }
}

TEST(CoreTime, FastModeChargesEachBlockItRanAndStopsAtMostOneBlockLate) {
    check_cut_crc_runs(false);
}

TEST(CoreTime, PreciseModeChargesEachInstructionItRanAndStopsAtTheFirstBoundary) {
    check_cut_crc_runs(true);
}

// Precise mode's time does not depend on how a run is cut. The image runs with interrupts taken
// while it computes (SysTick every 38 cycles through IT blocks) and while it waits (a tick every
// 1000 cycles, an interrupt from outside during a wait) to the same end, once in one run and
// once cut by run limits, by a predicate, at a breakpoint on the tick handler, and by single
// steps through the debug target; each cut run must end as the one run does: time, instruction
// and exception counts, registers, SRAM byte for byte.
TEST_F(CoreImage, PreciseTimeDoesNotDependOnWhereRunsStop) {
    enum class Cut { kNone, kLimits, kPredicate, kBreakpoint, kSteps };
    struct CutCase {
        const char* what;
        Cut cut;
        Cycles every;  // slice length, or a predicate that holds at every n-th look
    };
    const CutCase cuts[] = {
        {"run limits every 97 cycles", Cut::kLimits, 97},
        {"run limits every 1013 cycles", Cut::kLimits, 1013},
        {"a predicate at every 7th look", Cut::kPredicate, 7},
        {"a breakpoint on the tick handler", Cut::kBreakpoint, 0},
        {"single steps", Cut::kSteps, 0},
    };
    struct Scenario {
        uint32_t n;
        Cycles irq_at;  // IRQ0 pended from outside (ISPR), 0: never
        Cycles end;
        bool between;  // interrupts come between instructions (else at the wait hint, in the
                       // step that runs it)
    };
    const Scenario scenarios[] = {{14, 0, from_us(300), true},
                                  {17, from_us(213), from_us(1500), false}};
    struct State {
        Cycles now = 0;
        uint64_t instructions = 0, exceptions = 0;
        std::vector<uint32_t> regs;
        std::vector<uint8_t> sram;
        unsigned stops = 0;
    };
    const auto run = [&](const Scenario& sc, const CutCase& c) {
        BoardConfig cfg;
        cfg.elf_path = GW_CORE_IMAGE;
        cfg.precise_core = true;
        board = std::make_unique<Board>(cfg);
        core = board->emulated();
        DebugTarget& dbg = *core;
        board->boot();
        core->write_memory(0x20000000u, reinterpret_cast<const uint8_t*>(&sc.n), 4);
        Event irq(board->scheduler(), "test irq", [&] { board->bus_write32(0xE000E200u, 1u); });
        if (sc.irq_at != 0) {
            irq.schedule_at(sc.irq_at);
        }
        State s;
        unsigned looks = 0;
        const auto left = [&] { return sc.end - board->now(); };
        switch (c.cut) {
            case Cut::kNone:
                break;
            case Cut::kLimits:
                for (; board->now() + c.every < sc.end; ++s.stops) {
                    board->run_for(c.every);
                }
                break;
            case Cut::kPredicate:
                while (board->now() < sc.end &&
                       board->run_until([&] { return ++looks % c.every == 0; }, left())) {
                    ++s.stops;
                }
                break;
            case Cut::kBreakpoint:
                dbg.add_breakpoint(address("Tick_Handler"));
                while (board->now() < sc.end &&
                       dbg.resume(left()).reason == StopReason::kBreakpoint) {
                    ++s.stops;
                }
                dbg.remove_breakpoint(address("Tick_Handler"));
                break;
            case Cut::kSteps: {
                // A step runs one instruction (an IT instruction and its block run whole), or
                // enters an exception in its place: an interrupted instruction is charged when
                // it runs after the return, not also when the exception is taken.
                unsigned entered = 0;
                for (; s.stops < 3000 && board->now() < sc.end / 2; ++s.stops) {
                    const uint64_t i0 = core->instructions(), e0 = core->exceptions_taken();
                    uint8_t op[2] = {};
                    dbg.read_memory(dbg.read_reg(DebugReg::kPc), op, 2);
                    const bool it = op[1] == 0xBF && (op[0] & 0xFu) != 0;
                    EXPECT_EQ(dbg.step().reason, StopReason::kStep);
                    const uint64_t ran = core->instructions() - i0;
                    EXPECT_LE(ran, it ? 5u : 1u) << "step " << s.stops;
                    if (ran == 0) {
                        EXPECT_GT(core->exceptions_taken(), e0) << "step " << s.stops;
                        ++entered;
                    }
                }
                if (sc.between) {
                    EXPECT_GT(entered, 20u);
                }
                EXPECT_LT(board->now(), sc.end);
                break;
            }
        }
        if (board->now() < sc.end) {
            if (dbg.halted()) {
                dbg.resume(left());
            } else {
                board->run_for(left());
            }
        }
        s.now = board->now();
        s.instructions = core->instructions();
        s.exceptions = core->exceptions_taken();
        for (unsigned r = 0; r <= static_cast<unsigned>(DebugReg::kControl); ++r) {
            s.regs.push_back(dbg.read_reg(static_cast<DebugReg>(r)));
        }
        s.sram.resize(EmulatedCore::kSramSize);
        core->read_memory(EmulatedCore::kSramBase, s.sram.data(), s.sram.size());
        return s;
    };
    for (const Scenario& sc : scenarios) {
        SCOPED_TRACE("scenario " + std::to_string(sc.n));
        const State whole = run(sc, {"one run", Cut::kNone, 0});
        EXPECT_GT(whole.exceptions, 100u);
        EXPECT_EQ(board->fault_count(), 0u);
        for (const CutCase& c : cuts) {
            SCOPED_TRACE(c.what);
            const State cut = run(sc, c);
            EXPECT_GT(cut.stops, 20u);
            EXPECT_EQ(cut.now, whole.now);
            EXPECT_EQ(cut.instructions, whole.instructions);
            EXPECT_EQ(cut.exceptions, whole.exceptions);
            for (size_t r = 0; r < whole.regs.size(); ++r) {
                EXPECT_EQ(cut.regs[r], whole.regs[r]) << "register " << r;
            }
            EXPECT_TRUE(cut.sram == whole.sram) << "SRAM differs";
        }
    }
}

}  // namespace

// The tick run: while the thread waits in a wait-zero loop, SysTick's handler is entered again
// from its own return without the loop's instructions running in between. Whatever comes
// during the waits, the board ends as the same run with every tick going back to the loop
// does: SRAM byte for byte (the ticks counted, where each wait ended, the frames left on the
// stack, what IRQ0's handler and an event saw), the time, the instruction, exception, SysTick
// entry and wait counts.
TEST_F(CoreImage, TheTickRunLeavesWhatTheLoopWouldLeave) {
    enum class Then : uint8_t { kNothing, kAttach, kReset };
    struct Case {
        const char* what;
        Cycles irq_at;         // IRQ0 pended from outside (ISPR), 0: never
        Cycles event_at;       // an event that notes the tick count in `counter`, 0: never
        uint32_t until_ticks;  // a predicate that stops the run there first, 0: none
        Cycles slice;          // run in slices of this length (limits inside the waits)
        bool runs;             // to the end in runs without a predicate (SysTick held there)
        Then then;             // after the fourth slice: a debugger attaches, or a reset
    };
    const Case cases[] = {
        {"three waits", 0, 0, 0, 0, false, Then::kNothing},
        {"an interrupt during a wait", from_us(213), 0, 0, 0, false, Then::kNothing},
        {"an interrupt late in a wait", from_us(441) + 3, 0, 0, 0, false, Then::kNothing},
        {"an event during a wait", 0, from_us(301), 0, 0, false, Then::kNothing},
        {"a predicate during a wait", 0, 0, 23, 0, false, Then::kNothing},
        {"run limits inside the waits", 0, 0, 0, 7777, false, Then::kNothing},
        {"three waits in runs", 0, 0, 0, 0, true, Then::kNothing},
        {"an interrupt during a wait in runs", from_us(213), 0, 0, 0, true, Then::kNothing},
        {"an interrupt late in a wait in runs", from_us(441) + 3, 0, 0, 0, true, Then::kNothing},
        {"an event during a wait in runs", 0, from_us(301), 0, 0, true, Then::kNothing},
        {"long run limits inside the waits", 0, 0, 0, 29999, true, Then::kNothing},
        {"a debugger attaching in a wait", 0, 0, 0, 29999, true, Then::kAttach},
        {"a reset requested in a wait", 0, 0, 0, 29999, true, Then::kReset},
    };
    struct State {
        std::vector<uint8_t> sram;
        Cycles now;
        uint64_t instructions, exceptions, ticks, run_ticks, leaf_ticks, held_ticks;
        uint64_t looked_ahead;  // paced: paces given a quiet past their target
        Cycles waited;
        Cycles stopped_at;  // where the predicate or the first slice stopped the run
        uint32_t ticks_then;
        uint32_t csr, cvr;  // SysTick as a read at the end finds it
    };
    for (const Case& c : cases) {
        for (bool precise : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (precise ? ", precise" : ", fast"));
            // `leaf`: the tick run runs the handler itself, else it leaves it to the engine.
            // `paced`: to the wall clock, with no slack, so that the tick run looks ahead at
            // every wait and sleeps through it.
            auto run = [&](bool tick_run, bool leaf, Cycles irq_at,
                           bool paced = false) {  // NOLINT(readability-function-size)
                BoardConfig cfg;
                cfg.elf_path = GW_CORE_IMAGE;
                cfg.precise_core = precise;
                cfg.realtime = paced;
                cfg.pace_slack_ms = 0;
                board = std::make_unique<Board>(cfg);
                core = board->emulated();
                core->set_tick_run(tick_run);
                core->set_tick_leaf(leaf);
                board->boot();
                uint32_t n = 17;
                core->write_memory(0x20000000u, reinterpret_cast<uint8_t*>(&n), 4);
                Scheduler& sched = board->scheduler();
                Event irq(sched, "test irq", [&] { board->bus_write32(0xE000E200u, 1u); });
                Event note(sched, "test note", [&] {
                    const uint32_t t = word("ticks");
                    core->write_memory(address("counter"), reinterpret_cast<const uint8_t*>(&t), 4);
                });
                if (irq_at != 0) {
                    irq.schedule_at(irq_at);
                }
                if (c.event_at != 0) {
                    note.schedule_at(c.event_at);
                }
                State s{};
                if (c.until_ticks != 0) {
                    board->run_until([&] { return word("ticks") == c.until_ticks; }, from_ms(10));
                    s.stopped_at = sched.now();
                    s.ticks_then = word("ticks");
                }
                if (c.slice != 0) {
                    for (int i = 0; i < 400 && word("done") != 1; ++i) {
                        board->run_for(c.slice);
                        if (i == 3) {
                            s.stopped_at = sched.now();
                            s.ticks_then = word("ticks");
                            if (c.then == Then::kAttach) {
                                core->set_debugger_attached(true);
                            } else if (c.then == Then::kReset) {
                                board->bus_write32(0xE000ED0Cu, 0x05FA0004u);  // SYSRESETREQ
                            }
                        }
                    }
                }
                if (c.runs) {
                    for (int i = 0; i < 100 && word("done") != 1; ++i) {
                        board->run_for(from_us(500));
                    }
                }
                board->run_until([&] { return word("done") == 1; }, from_ms(10));
                s.csr = board->core().read32(0x010);
                s.cvr = board->core().read32(0x018);
                s.sram.resize(EmulatedCore::kSramSize);
                core->read_memory(EmulatedCore::kSramBase, s.sram.data(), s.sram.size());
                s.now = sched.now();
                s.instructions = core->instructions();
                s.exceptions = core->exceptions_taken();
                s.ticks = board->core().entries(CoreScs::kSysTick);
                s.run_ticks = core->run_ticks();
                s.leaf_ticks = core->leaf_ticks();
                s.held_ticks = core->held_ticks();
                s.looked_ahead = board->pace_stats().looked_ahead;
                s.waited = core->wait_cycles();
                return s;
            };
            const State plain = run(false, true, c.irq_at);
            const State engine = run(true, false, c.irq_at);
            EXPECT_EQ(engine.leaf_ticks, 0u);
            EXPECT_TRUE(engine.sram == plain.sram) << "SRAM differs (the engine's handler)";
            EXPECT_EQ(engine.now, plain.now);
            EXPECT_EQ(engine.instructions, plain.instructions);
            const State fast = run(true, true, c.irq_at);
            ASSERT_EQ(word("done"), 1u);
            // The reset came, and the image ran its waits again from the start.
            EXPECT_EQ(board->resets().size(), c.then == Then::kReset ? 2u : 1u);
            // Three waits' notes and the end, and IRQ0's two when it came, inside a wait.
            EXPECT_EQ(log().size(), c.irq_at != 0 ? 9u : 7u);
            const uint32_t total = word("ticks");
            if (c.irq_at != 0) {
                EXPECT_GT(word("irq_ticks"), 0u);
                EXPECT_LT(word("irq_ticks"), total);
            }
            if (c.event_at != 0) {
                EXPECT_GT(word("counter"), 0u);
                EXPECT_LT(word("counter"), total);
            }
            EXPECT_EQ(plain.run_ticks, 0u);
            if (precise) {
                EXPECT_EQ(fast.run_ticks, 0u);  // precise mode keeps the loop
            } else {
                EXPECT_GT(fast.run_ticks, 60u) << "the tick run was not taken";
                EXPECT_GT(fast.leaf_ticks, 60u) << "the interpreter did not run the handler";
                if (c.runs || c.slice != 0) {
                    EXPECT_GT(fast.held_ticks, 30u) << "no tick ran with SysTick held";
                }
            }
            EXPECT_TRUE(fast.sram == plain.sram) << "SRAM differs";
            for (const char* w : {"ticks", "irq_ticks", "irq_value", "counter", "tick_flags"}) {
                const uint32_t a = address(w) - EmulatedCore::kSramBase;
                uint32_t p = 0, f = 0;
                std::memcpy(&p, plain.sram.data() + a, 4);
                std::memcpy(&f, fast.sram.data() + a, 4);
                EXPECT_EQ(f, p) << w;
            }
            EXPECT_EQ(fast.now, plain.now);
            EXPECT_EQ(fast.instructions, plain.instructions);
            EXPECT_EQ(fast.exceptions, plain.exceptions);
            EXPECT_EQ(fast.ticks, plain.ticks);
            EXPECT_EQ(fast.waited, plain.waited);
            EXPECT_EQ(fast.stopped_at, plain.stopped_at);
            EXPECT_EQ(fast.ticks_then, plain.ticks_then);
            EXPECT_EQ(fast.csr, plain.csr);
            EXPECT_EQ(fast.cvr, plain.cvr);
            EXPECT_EQ(engine.csr, plain.csr);
            EXPECT_EQ(engine.cvr, plain.cvr);
            if (!precise) {
                // Paced, the interpreter runs the handler too, and what the look-ahead ran on
                // its copy of SRAM is nowhere to be seen.
                const State paced = run(true, true, c.irq_at, true);
                EXPECT_GT(paced.leaf_ticks, 60u)
                    << "paced: the interpreter did not run the handler";
                // Whether the board then slept through it depends on the wall clock (a board
                // that a loaded machine held back runs at once); that it looked ahead does not.
                if (c.runs && c.then == Then::kNothing) {
                    EXPECT_GT(paced.looked_ahead, 0u) << "paced: no wait was looked ahead through";
                }
                EXPECT_TRUE(paced.sram == plain.sram) << "paced: SRAM differs";
                EXPECT_EQ(paced.now, plain.now);
                EXPECT_EQ(paced.instructions, plain.instructions);
                EXPECT_EQ(paced.exceptions, plain.exceptions);
                EXPECT_EQ(paced.ticks, plain.ticks);
                EXPECT_EQ(paced.waited, plain.waited);
                EXPECT_EQ(paced.stopped_at, plain.stopped_at);
                EXPECT_EQ(paced.ticks_then, plain.ticks_then);
                EXPECT_EQ(paced.csr, plain.csr);
                EXPECT_EQ(paced.cvr, plain.cvr);
            }
            // COUNTFLAG read after each wait: the wraps of a held run leave it set.
            EXPECT_EQ(word("tick_flags") & 7u, 7u);
        }
    }
}

namespace {

// Fast mode: a run's limit that cuts a wait hint's wait leaves the hint waiting on at the next
// run, charged once: the waits' count, time, instructions and SRAM do not depend on where the
// runs stop (with the tick run and without, whose hints run in the engine).
TEST_F(CoreImage, FastTimeDoesNotDependOnWhereRunsCutTheWaits) {
    struct State {
        Cycles now, waited;
        uint64_t instructions, exceptions;
        std::vector<uint8_t> sram;
    };
    for (bool tick_run : {false, true}) {
        auto run = [&](Cycles slice) {
            BoardConfig cfg;
            cfg.elf_path = GW_CORE_IMAGE;
            board = std::make_unique<Board>(cfg);
            core = board->emulated();
            core->set_tick_run(tick_run);
            board->boot();
            uint32_t n = 17;
            core->write_memory(0x20000000u, reinterpret_cast<uint8_t*>(&n), 4);
            const Cycles end = from_us(500);
            for (Cycles step = slice != 0 ? slice : end; board->now() < end;) {
                board->run_for(std::min(step, end - board->now()));
            }
            State s{board->now(), core->wait_cycles(), core->instructions(),
                    core->exceptions_taken(), std::vector<uint8_t>(EmulatedCore::kSramSize)};
            core->read_memory(EmulatedCore::kSramBase, s.sram.data(), s.sram.size());
            return s;
        };
        const State whole = run(0);
        EXPECT_GT(whole.exceptions, 40u);
        for (Cycles slice : {Cycles{7777}, Cycles{333}, Cycles{1000}}) {
            SCOPED_TRACE(std::string(tick_run ? "tick run" : "loop") + ", runs of " +
                         std::to_string(slice));
            const State cut = run(slice);
            EXPECT_EQ(cut.now, whole.now);
            EXPECT_EQ(cut.instructions, whole.instructions);
            EXPECT_EQ(cut.waited, whole.waited);
            EXPECT_EQ(cut.exceptions, whole.exceptions);
            EXPECT_TRUE(cut.sram == whole.sram) << "SRAM differs";
        }
    }
}

}  // namespace
