// The emulated core: the chip build's ELF executed instruction by instruction on an emulated
// Cortex-M3 (Debian's unicorn engine, Thumb, M-class), inside the same board as the native core:
// peripheral and system-control addresses reach the same register models, the DMA reaches the
// emulated SRAM, and the board's NVIC/SCB/SysTick model decides every exception.
//
// Memory map (GD32F103VG): flash 1 MiB at 0x08000000, also seen at 0x00000000 (boot from main
// flash), read-only to the core (a write is a precise bus fault), erased (0xFF) where the ELF
// puts nothing, so the bootloader's 20 KiB read as erased; SRAM 96 KiB at 0x20000000 and its
// bit-band alias at 0x22000000; peripherals 0x40000000-0x4002FFFF and their bit-band alias at
// 0x42000000 through the board's models (same clock gating, same report of an address no model
// serves, which reads 0); the unique ID words at 0x1FFFF7E8 (the 1 KiB page around them goes to
// the board's bus); the system control space 0xE000E000-0xE000EFFF. Any other address faults:
// a data access is a precise bus fault (BFAR set), an instruction fetch a bus fault at the
// fetched address.
//
// Start: as the bootloader hands over, SP from 0x08005000, PC from 0x08005004, thread mode,
// privileged, on MSP, VTOR 0 until the image sets it. At power-on SRAM holds kPaint in every
// word (never zeros, so a read of memory nobody initialised shows, and the stack and heap
// high-water marks can be read off it); a software, watchdog or outside reset keeps SRAM as it
// was and starts the image again; flash keeps the ELF's contents.
//
// Time: each instruction costs 1.25 core cycles on average (kQuarterCyclesPerInstruction
// quarters), a peripheral or system-control register access `access_cost` more, an exception
// entry 12, a tail-chain 6, an exception return 10.
//
// Two modes, the same models and the same time per instruction:
// - fast (the default): time is kept per translated block (its instruction count, decoded once
//   from its Thumb code and cached, is charged when the block starts); events, interrupts, run
//   limits and stop requests are taken at block starts only, never from a register access. A
//   block ends at every branch, exception return, wait hint and mask change (CPS, MSR) and at
//   most at a 1 KiB page, so an interrupt is taken at most one block late: the block's
//   instruction count less one, never more than 511 instructions (the image's longest block is
//   far shorter: longest_block() tells). A register access sees the time at its block's end. A
//   fault is attributed to the block it happened in: the PC recorded and stacked is the block's
//   first instruction, the function the one it lies in. A stop for a reset requested by a
//   register write leaves the rest of that block to run (what it stores in SRAM stays). Each
//   wait hint gets a hook of its own when its block is first translated (the block is then
//   translated again), so the hints work as in precise mode.
// - precise (BoardConfig::precise_core, and always while a debugger is attached or a
//   breakpoint, watchpoint or step is set): events land on the first instruction boundary at or
//   after their time; interrupts are recognised at instruction boundaries, never inside an IT
//   block; fault PCs are the faulting instructions'. An instruction is charged once it has run
//   (a boundary's time is that of the instructions before it): one a run stops before (its
//   limit, the predicate, a breakpoint, a step) or an exception is taken in place of costs
//   nothing there, so the time and the counts do not depend on how the runs are cut. A wait
//   hint is charged when its wait is over; a run's limit that comes first leaves it waiting.
// Switching between them drops the translated code. The wait hint (gd32_wait_hint: the YIELD
// instruction, a no-op on the chip) and WFI/WFE let time run to the next event, as the native
// core's wait hint does; the fast-poll rule (eight identical reads of one register with nothing in
// between let time run to the next event) holds for register reads too; a run's limit that comes
// before the event leaves the rest of the way to the next run, which goes there first.
//
// The tick run (fast mode, no debugger): gd32_wait_zero()'s loop (LDR, CBNZ/CBZ, YIELD, B: it
// only reads one SRAM word) is recognised from its code when the SysTick handler returns to it.
// If the word still reads non-zero, the core does what the loop's four instructions would do
// (their time and counts, the word read into their register) and the hint's wait, and when
// SysTick is then the exception to take it enters the handler again at once, on the same frame,
// without running the loop in the engine; it goes back to the loop, at the instruction the loop
// would have reached, for anything else (the word reads 0, another exception pending or taken,
// the handler touched a register, an event or the run's limit before the hint, the predicate,
// a reset, an outside input while paced). Every tick is still one exception entry, one handler
// run and one EXC_RETURN, at the time the loop would have given it; what the board ends with
// (SRAM, time, counts) is what the loop would leave. The handler entered there runs in host code
// too, in a small interpreter of the Thumb instructions a leaf handler uses (thumb_leaf.h), so
// that a tick does not enter the engine at all: Debian's unicorn 2.0.1 sends every guest store to
// RAM down its slow path (its dirty tracking is stubbed, so each RAM page's write TLB entry keeps
// TLB_NOTDIRTY: about 750 host instructions a store with no hook at all,
// tests/image/bench_store_cost; the gateway's tick handler makes two), and the exception return
// and the new PC leave and re-enter its loop. The interpreter charges each instruction as fast
// mode does and runs only while no event or limit can fall due before the handler's end (no block
// boundary inside would have seen anything), with no outside input possible (paced, nothing
// calls Board::pace() meanwhile) and the predicate not holding; at its first instruction outside
// its set (another encoding, an access to anything but SRAM or flash, more than 64 instructions)
// the engine takes over there, with the registers and flags the handler has then; its return is the
// exception return's (a tail-chain goes on in the engine). write_memory() makes it decode the code
// afresh. Paced, the first wait of a tick run looks ahead: the interpreter runs the handler wrap
// after wrap on a copy of SRAM (nothing it stores reaches the image) until the word reads 0,
// bounded by the next other event and the run's limit, and the board may sleep in one through the
// wraps before the one that ends the wait (Board::pace()'s `quiet`, SysTick's wrap off the queue
// meanwhile); a handler the interpreter hands over ends the look with nothing learnt. The board's
// cut on input ends a run at the instant the clock goes on to, as a limit there would.
// Held (tick_burst()): from one interpreted handler's return on, while nothing else can come
// before the next tick is over (no predicate, unpaced, no other event or the run's limit near,
// nothing pending, SysTick the exception the masks let in), SysTick's wrap is taken off the event
// queue and the ticks run back to back in host code: the loop's instructions and word, the wait,
// the entry and the handler, each at its time, with no event, no NVIC bookkeeping and no look-up
// that cannot change meanwhile. SysTick's account (COUNTFLAG, its entries, the next wrap), the
// queue and the core's counts are brought up to date once, where the run ends (before any tick
// something else might touch, which goes the way above, or inside a handler that hands over).
// A handler that cannot hand over (every load and store on a base it set itself, no branch back)
// runs in the interpreter's lean form there: only what its return can see (SRAM, r4-r11, the
// count) is computed.
//
// Exceptions, as the Cortex-M3 takes them: an 8-word frame on the active stack, 8-byte aligned
// (CCR.STKALIGN, xPSR bit 9 records the realignment), LR = EXC_RETURN, IPSR, vector from VTOR;
// PRIMASK, BASEPRI and FAULTMASK come from the emulated core; pre-emption by a strictly higher
// group priority; late arrival (a higher-priority exception that became pending during the
// entry is taken instead); tail-chaining on return; return by EXC_RETURN (0xFFFFFFF1, F9, FD;
// anything else, or a return that does not match the active exceptions, is a UsageFault INVPC).
// Faults: a bus fault (unmapped access, a write to flash, a vector fetch from a bad address),
// an undefined instruction, an invalid state (a branch to an even address), a bad EXC_RETURN;
// each goes to BusFault or UsageFault when SHCSR enables it and its priority can pre-empt, else
// to HardFault (HFSR.FORCED); a fault at HardFault priority or above locks the core up (it
// stops executing until a reset; the watchdog may still reset it). CFSR, HFSR, BFAR are set.
// Each fault is recorded with the faulting PC, the function it lies in (from the ELF) and the
// address concerned, on the board's log and in the next reset record. SVC enters SVCall; BKPT
// halts an attached debugger, else it is a HardFault.
//
// Where it differs from the chip:
// - cycle counts: one average figure per instruction, not the Cortex-M3's per-instruction
//   timings (loads, taken branches, LDM/STM and divides take longer on the chip); no flash wait
//   states (the GD32F10x executes its first 512 KiB of flash without them) nor bus contention;
// - bit-band: modelled for SRAM and peripherals (a peripheral bit write is a read-modify-write
//   of the word through the models, with the read's side effects);
// - sub-word accesses to peripheral registers: a byte or halfword read reads the whole word
//   (with its side effects), a write is a read-modify-write of the word;
// - not modelled: the MPU (MemManage never raised), the FPB, DWT, ITM and the debug registers
//   of the private peripheral bus (accesses fault), sleep modes (WFI only waits), the
//   bootloader (its flash reads as erased), the system memory at 0x1FFFF000, option bytes,
//   flash programming, imprecise bus faults (every bus fault is precise), stacking and
//   unstacking faults (they lock the core up), unaligned-access and divide-by-zero traps,
//   code fetched from SRAM that the DMA or a debugger rewrites (write_memory() drops the
//   translated code it overwrites; the DMA does not);
// - PSP and CONTROL.SPSEL are honoured on entry and return; the image never uses them;
// - an IT block runs whole: the chip may take an exception inside one (ITSTATE is stacked), this
//   core takes it after the block's last instruction, at most four instructions later, and a
//   debugger cannot stop inside one either (unicorn neither stops nor takes a new PC there).
//
// Debugging: implements DebugTarget (breakpoints stop before the instruction, watchpoints after
// the access, stepping executes one instruction or enters one exception). Reads of peripheral
// registers through read_memory() go through the models with their side effects, as a real
// debugger's reads do.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core.h"
#include "debug_target.h"
#include "elf_image.h"
#include "thumb_leaf.h"

struct uc_struct;

namespace sim {

class Board;
class Scheduler;
class CoreScs;

class EmulatedCore : public Core, public DebugTarget {
  public:
    static constexpr uint32_t kFlashBase = 0x08000000u, kFlashSize = 1u << 20;
    static constexpr uint32_t kSramBase = 0x20000000u, kSramSize = 96u * 1024u;
    static constexpr uint32_t kImageBase = 0x08005000u;  // where the bootloader hands over
    static constexpr uint32_t kPaint = 0xDEADBEEFu;
    static constexpr unsigned kQuarterCyclesPerInstruction = 5;
    static constexpr Cycles kTailChainCycles = 6, kReturnCycles = 10;

    // Loads `elf_path`; a file that cannot be read or is no ARM ELF ends the process with a
    // message (as a missing firmware image does on the native core).
    EmulatedCore(Board& board, const std::string& elf_path);
    ~EmulatedCore() override;
    EmulatedCore(const EmulatedCore&) = delete;
    EmulatedCore& operator=(const EmulatedCore&) = delete;

    // Core.
    void boot() override;
    bool booted() const override { return booted_; }
    bool run(Cycles end, const std::function<bool()>* pred) override;
    bool call(const std::function<void()>&, Cycles) override { return false; }
    bool executing() const override { return executing_; }
    void leave_for_reset() override;
    void after_reset(ResetCause cause) override;
    uint8_t* resolve(uint32_t address, uint32_t length) override;
    uint32_t primask() const override;
    DebugTarget* debug_target() override { return this; }

    // DebugTarget.
    void request_halt() override;
    bool halted() const override { return halted_; }
    StopInfo resume(uint64_t max_cycles) override;
    StopInfo step() override;
    StopInfo last_stop() const override { return last_stop_; }
    uint32_t read_reg(DebugReg reg) override;
    void write_reg(DebugReg reg, uint32_t value) override;
    bool read_memory(uint32_t address, uint8_t* out, size_t length) override;
    bool write_memory(uint32_t address, const uint8_t* data, size_t length) override;
    bool add_breakpoint(uint32_t address) override;
    bool remove_breakpoint(uint32_t address) override;
    bool add_watchpoint(uint32_t address, uint32_t length, WatchKind kind) override;
    bool remove_watchpoint(uint32_t address, uint32_t length, WatchKind kind) override;
    void reset_and_halt() override;
    uint64_t cycles() const override;
    uint64_t core_hz() const override { return kCoreHz; }
    void set_debugger_attached(bool attached) override { attached_ = attached; }

    // --- for tests, benchmarks and the runner ------------------------------------------------
    const ElfImage& elf() const { return *elf_; }
    // A word of SRAM (the address must lie in SRAM).
    uint32_t sram_word(uint32_t address) const;
    // Bytes of [begin, end) that have been written since power-on, counted from the top (a
    // stack's high-water mark) or from the bottom (a heap's), by the paint left intact.
    uint32_t used_from_top(uint32_t begin, uint32_t end) const;
    uint32_t used_from_bottom(uint32_t begin, uint32_t end) const;
    // Instructions executed and cycles spent inside the wait hint (or WFI) since the board was
    // made: the CPU load over an interval is 1 - (wait cycles / elapsed cycles).
    uint64_t instructions() const { return instructions_; }
    Cycles wait_cycles() const { return wait_cycles_; }
    uint64_t exceptions_taken() const { return exceptions_; }
    bool locked_up() const { return locked_; }
    // The mode the core runs in now (see the header), and the most instructions one translated
    // block has held in fast mode since the board was made.
    bool precise() const { return precise_; }
    unsigned longest_block() const { return longest_block_; }
    // SysTick handler calls entered straight from the return of the one before (the tick run),
    // without the waiting thread's code in between.
    uint64_t run_ticks() const { return run_ticks_; }
    // Off: every tick returns to the waiting loop (for tests that compare the two paths).
    void set_tick_run(bool on) { tick_run_on_ = on; }
    // Off: the tick run leaves the SysTick handler to the engine (for tests that compare).
    void set_tick_leaf(bool on) { leaf_on_ = on; }
    // SysTick handlers the tick run ran to their return without the engine.
    uint64_t leaf_ticks() const { return leaf_ticks_; }
    // Of those, the ones run with SysTick's wrap held off the event queue (tick_burst()).
    uint64_t held_ticks() const { return held_ticks_; }

  private:
    enum class Stop : uint8_t {
        kNone,
        kLimit,
        kStuck,
        kReset,
        kBreakpoint,
        kWatchpoint,
        kStep,
        kInterrupted,
        kFault,
        kPendingFault,  // a hook saw a fault that the run loop raises
        kRetranslate,   // a block must be translated again (a wait hint's hook was added)
    };
    // A translated block as fast mode knows it, keyed by its address (| 1: 0 marks a free slot).
    struct Block {
        uint32_t key = 0;
        uint16_t size = 0;
        uint16_t count = 0;       // instructions
        bool ends_in_it = false;  // its last instruction leaves an IT block open
        bool masks = false;       // it may change PRIMASK, BASEPRI, FAULTMASK or CONTROL
    };
    struct PendingFault {
        unsigned kind = 0;  // a FaultKind
        uint32_t pc = 0;
        uint32_t address = 0;
    };
    struct Watch {
        uint32_t address, length;
        WatchKind kind;
        uint64_t hook;
    };
    struct MmioRegion;

    static void on_code(uc_struct* uc, uint64_t address, uint32_t size, void* self);
    __attribute__((aligned(64))) static void on_block(uc_struct* uc, uint64_t address,
                                                      uint32_t size, void* self);
    __attribute__((noinline)) static void on_block_slow(uc_struct* uc, uint64_t address,
                                                        uint32_t size, void* self);
    static void on_hint(uc_struct* uc, uint64_t address, uint32_t size, void* self);
    static void on_intr(uc_struct* uc, uint32_t intno, void* self);
    static bool on_invalid_insn(uc_struct* uc, void* self);
    static bool on_bad_access(uc_struct* uc, int type, uint64_t address, int size, int64_t value,
                              void* self);
    static void on_watch(uc_struct* uc, int type, uint64_t address, int size, int64_t value,
                         void* self);
    static uint64_t on_mmio_read(uc_struct* uc, uint64_t offset, unsigned size, void* region);
    static void on_mmio_write(uc_struct* uc, uint64_t offset, unsigned size, uint64_t value,
                              void* region);

    void map_memory();
    void load_elf();
    void reset_registers();
    void boundary(uint32_t pc);
    void hint(uint32_t pc, bool wfi);
    void hint_done(uint32_t pc, bool cut);
    void precharge(uint32_t pc);
    // A wait hint's wait: time runs to `target` (paced to the wall clock, with `quiet` as
    // Board::pace() has it), or what is due runs.
    void hint_wait(Cycles target, Cycles quiet = 0);
    // The wait-zero loop whose wait hint is at `yield` (see tick_run()): the word it reads and
    // the register it reads it into; false when the code there is no such loop.
    struct WaitLoop {
        uint32_t word = 0;
        unsigned rt = 0;
    };
    bool wait_loop(uint32_t yield, const uint32_t* frame, const uint32_t* high, WaitLoop& out);
    bool tick_run(const uint32_t* frame, uint32_t sp, uint32_t new_sp);
    enum class TickStep : uint8_t { kNone, kDone, kAgain };
    TickStep tick_once(uint32_t* f, uint32_t sp, uint32_t& new_sp, bool& leafed);
    TickStep leaf_handler(const uint32_t* frame, uint32_t sp, uint32_t vector, unsigned rt,
                          uint32_t word, bool& leafed, uint32_t& new_sp, uint32_t* f);
    TickStep tick_burst(uint32_t* f, uint32_t sp, uint32_t& new_sp);
    // Paced: the instant before which the wait that the tick run is in shows nothing outside (see
    // look_ahead()), found once per tick run; 0 when unknown or not worth it. The next wrap of
    // SysTick is at `at`, the hint's target.
    Cycles tick_quiet(const uint32_t* f, uint32_t sp, const WaitLoop& loop, bool leafed);
    // The SysTick handler at `vector` run wrap after wrap by the look-ahead interpreter on a copy
    // of SRAM, as the tick run would run it from frame `f` at `sp` with the loop's word reading
    // non-zero, until the word reads 0 (`zero`) or `most` wraps have run: the wraps run, 0 when
    // the interpreter left an instruction to the engine (a register, say), whose effect it cannot
    // know.
    uint64_t look_ahead(const uint32_t* f, uint32_t sp, const WaitLoop& loop, uint32_t vector,
                        const uint32_t* high, uint64_t most, bool& zero);
    // The interpreter's instructions on the clock, and its state to the engine (SysTick's
    // handler goes on there): the handler's xPSR from the interpreter's flags and the thread's.
    void leaf_instructions(unsigned count);
    void leaf_hand_over(const ThumbLeaf::State& s, uint32_t thread_xpsr);
    static uint32_t leaf_xpsr(const ThumbLeaf::State& s, uint32_t thread_xpsr) {
        return s.nzcv | (thread_xpsr & 0x08000000u) | (1u << 24) | 15u;  // IPSR: SysTick
    }
    // r4-r11 between leaf_saved_ and the engine: into the engine (`to_engine`) or from it.
    void move_leaf_registers(bool to_engine);
    void tail_chain(unsigned next, uint32_t excret, uint32_t xpsr);
    void unstack(const uint32_t* frame, uint32_t new_sp, uint32_t pc, unsigned rt, uint32_t value,
                 bool loaded, bool with_sp = true);
    void it_block(uint32_t pc, uint32_t mask);
    void stop(Stop why);
    // Board::pace(), and the run cut short where the board says so.
    Cycles pace(Cycles target, Cycles quiet = 0);
    void charge(Cycles cycles);
    void run_to(Cycles target);
    void read_masks();
    // The exception that may be taken now; `fresh`: read the masks first, else use masks_.
    unsigned takeable(bool fresh = true);
    bool take_pending(uint32_t return_pc);
    bool enter_exception(unsigned exc, uint32_t return_pc, bool synchronous);
    bool vector_of(unsigned exc, uint32_t& vector);
    void exception_return();
    void raise_fault(unsigned kind, uint32_t pc, uint32_t address);
    void lock_up(const std::string& why, uint32_t pc, uint32_t address);
    const uint8_t* code_at(uint32_t address) const;
    bool in_sram(uint32_t address, uint32_t length) const {
        return address >= kSramBase && address - kSramBase <= kSramSize - length &&
               length <= kSramSize;
    }
    uint32_t reg(int id) const;
    void set_reg(int id, uint32_t value);
    uint64_t mmio_read(uint32_t address, unsigned size);
    void mmio_write(uint32_t address, unsigned size, uint32_t value);
    StopInfo stop_info(Stop why) const;
    void update_checks();
    void recheck() {
        check_next_ = true;
        deadline_ = 0;
        set_budget(0);
    }
    void set_deadline(Cycles at);
    void stopped_at_block(uint32_t pc) { block_stop_pc_ = pc | 1u; }
    bool wants_precise() const;
    void apply_mode();
    const Block* block(uint32_t address, uint32_t size);
    __attribute__((noinline)) void block_start(uint32_t pc, uint32_t size);
    void charge_block(const Block& b) {
        room_ -= static_cast<int64_t>(kQuarterCyclesPerInstruction * b.count);
    }
    // Fast mode's block hook takes the blocks' quarter cycles off the room left; everything else
    // that looks at the time or the instruction count settles them first.
    uint64_t unsettled() const { return static_cast<uint64_t>(budget_ - room_); }
    void set_budget(uint64_t quarters) {
        const int64_t u = budget_ - room_;
        budget_ = static_cast<int64_t>(quarters);
        room_ = budget_ - u;
    }
    void settle() {
        charge_ran();
        if (room_ != budget_) {
            settle_slow();
        }
    }
    // Precise mode: the instruction the last code hook let run goes on the clock.
    void charge_ran() {
        if (ran_) {
            ran_ = false;
            charge_ran_now();
        }
    }
    void charge_ran_now() {
        ++instructions_;
        quarters_ += kQuarterCyclesPerInstruction;
        sched_.advance(quarters_ >> 2);
        quarters_ &= 3u;
    }
    void settle_slow();
    bool decode(uint32_t address, uint32_t size, Block& out);

    Board& board_;
    Scheduler& sched_;
    CoreScs& scs_;
    std::unique_ptr<ElfImage> elf_;
    uc_struct* uc_ = nullptr;
    uint8_t* flash_ = nullptr;
    uint8_t* sram_ = nullptr;
    std::vector<std::unique_ptr<MmioRegion>> regions_;

    bool booted_ = false;
    bool executing_ = false;
    bool halted_ = false;
    bool locked_ = false;
    bool attached_ = false;
    bool reset_requested_ = false;
    Stop stop_ = Stop::kNone;
    PendingFault pending_fault_{};
    StopInfo last_stop_{};

    // The run in progress.
    Cycles limit_ = 0;
    Cycles deadline_ = 0;  // the next instruction boundary that needs a look: min(event, limit)
    const std::function<bool()>* pred_ = nullptr;
    bool pred_held_ = false;
    uint32_t pc_ = 0;        // address of the instruction being executed
    bool ran_ = false;       // precise mode: it runs, and is not on the clock yet
    unsigned quarters_ = 0;  // fraction of a cycle carried to the next instruction
    // Quarter cycles from the settled time to the deadline, and what is left of them after the
    // blocks not yet on the clock (one counter for the block hook to look at and count down).
    int64_t budget_ = 0;
    int64_t room_ = 0;
    uint32_t block_stop_pc_ = 0;  // where a stop from the block hook left the core (| 1)
    uint32_t precharged_at_ = 1;  // a hint left waiting, on the clock already (| 1; 1: none)
    bool check_next_ = false;
    // The IT block being executed, [begin, end), found from its IT instruction: unicorn's xPSR
    // does not show the IT state inside a hook.
    uint32_t it_begin_ = 0, it_end_ = 0;
    bool redirected_ = false;   // the PC was set at this boundary: the instruction did not run
    bool watch_masks_ = false;  // an exception waits for PRIMASK/BASEPRI/FAULTMASK to drop
    bool debug_checks_ = false;
    bool stepping_ = false;
    bool step_started_ = false;
    uint32_t skip_break_at_ = 1;  // odd: none
    bool watch_hit_ = false;
    uint32_t watch_address_ = 0;
    WatchKind watch_kind_ = WatchKind::kWrite;
    std::set<uint32_t> breakpoints_;
    std::vector<Watch> watches_;
    PollWatch poll_;
    bool poll_wait_ = false;  // a poll's way to the next event was cut by the run's limit
    uint32_t masks_[4] = {};  // -, PRIMASK, BASEPRI, FAULTMASK as last read
    bool masks_valid_ = false;

    // Fast mode's state.
    bool precise_ = true;  // the mode the hooks are set up for
    uint64_t code_hook_ = 0, block_hook_ = 0;
    std::vector<Block> blocks_;
    size_t block_count_ = 0;
    std::vector<std::pair<uint32_t, uint64_t>> hint_hooks_;  // address, hook
    uint32_t retranslate_begin_ = 0, retranslate_end_ = 0;
    bool in_it_ = false;  // the block that ran last left an IT block open
    // The block last seen at each halfword slot, for the block hook's quick look-up: its
    // address (0 and size 0: none), size and quarter cycles. Eight bytes a slot, one slot for
    // each halfword of 64 KiB of code (the image is far smaller: no two of its blocks share a
    // slot), so that the look-up is the address's low 16 bits as a scaled index. A block holds
    // at most 512 instructions of at most 4 bytes: size and quarters fit 16 bits.
    struct Recent {
        uint32_t pc = 0;
        uint16_t size = 0, quarters = 0;
    };
    static constexpr size_t kRecent = 32768;
    static_assert(sizeof(Recent) == 8 && kQuarterCyclesPerInstruction * 512 <= 0xFFFF);
    // One slot more: an odd address (Thumb code never starts at one) still lands inside.
    std::array<Recent, kRecent + 1> recent_{};
    // The slot of halfword pc / 2 mod kRecent: pc mod 64 KiB times 4 bytes in.
    Recent& recent_at(uint32_t pc) {
        return *reinterpret_cast<Recent*>(reinterpret_cast<char*>(recent_.data()) +
                                          size_t{static_cast<uint16_t>(pc)} * (sizeof(Recent) / 2));
    }
    unsigned longest_block_ = 0;

    uint64_t instructions_ = 0;
    Cycles wait_cycles_ = 0;
    uint64_t exceptions_ = 0;
    // The tick run's state: register accesses so far, and the accesses and exceptions counted
    // when the SysTick handler running now was entered; the ticks taken by the run.
    uint64_t accesses_ = 0;
    uint64_t tick_accesses_ = 0, tick_exceptions_ = 0;
    uint64_t run_ticks_ = 0;
    bool tick_run_on_ = true;
    uint32_t loop_at_ = 1;   // the hint whose loop was decoded last (odd: none)
    uint32_t loop_ldr_ = 0;  // its LDR, 0 when it is no wait-zero loop
    // The leaf interpreter the tick run runs the SysTick handler with; the thread's r4-r11 while
    // it does (dirty: the engine does not hold them yet).
    std::unique_ptr<ThumbLeaf> leaf_;
    bool leaf_on_ = true;
    uint32_t leaf_saved_[8] = {};
    bool leaf_dirty_ = false;
    uint64_t leaf_ticks_ = 0;
    uint64_t held_ticks_ = 0;
    // The look-ahead's interpreter, on its own copy of SRAM (its stores never reach the image's),
    // and the quiet the tick run in progress found (tick_looked_: it looked).
    std::unique_ptr<ThumbLeaf> ahead_;
    std::vector<uint8_t> ahead_sram_;
    bool tick_looked_ = false;
    Cycles tick_quiet_ = 0;
    // The most instructions one handler runs there, and a bound of the cycles they and the
    // return take: no event may fall due within it.
    static constexpr unsigned kLeafSteps = 64;
    static constexpr Cycles kLeafCycles = 2 * kLeafSteps + 16;
};

}  // namespace sim
