// A small, exact interpreter for the few Thumb instructions of a leaf exception handler, so that
// the emulated core's tick run can run the SysTick handler without entering the engine (each
// entry and each guest store there costs far more than the handler's own work).
//
// It knows only these encodings, with the Cortex-M3's semantics (ARMv7-M ARM, A7.7): LDR
// (literal, T1), LDR and STR (immediate, T1 and T3), CBZ, CBNZ, ADDS and SUBS (immediate, T1 and
// T2), MOVS (immediate, T1), CMP (immediate T1, register T1), MOV.W and MVN.W (modified immediate),
// IT, NOP and BX LR. Inside an IT block the 16-bit data-processing forms set no flags and an
// instruction whose condition fails does nothing. Memory is reached only as aligned words of
// SRAM (loads and stores) and of flash (loads), through the host pointers the engine maps.
//
// Anything else stops it before the instruction, with the state untouched, so that the engine
// takes over there: another encoding, an access elsewhere (a register: the bus, a bit-band
// alias, a fault), an unaligned access, a write of SP or PC, an IT block with anything but
// the data-processing instructions above in it (so that a hand-over never falls inside one), a
// fetch outside flash. Each instruction is decoded once into a compact form kept per address (the
// handlers lie in flash, which the core cannot write; forget() drops them when something else
// does): a literal load holds its word, an IT instruction has had its block checked.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sim {

class ThumbLeaf {
  public:
    struct State {
        uint32_t r[16] = {};  // r13 (SP) and r14 (LR) only read; r[15] is the PC
        uint32_t nzcv = 0;    // in bits 31-28, as in the APSR
        uint8_t it = 0;       // ITSTATE: IT[7:0]
    };
    struct Memory {
        uint8_t* sram = nullptr;
        uint32_t sram_base = 0, sram_size = 0;
        const uint8_t* flash = nullptr;
        uint32_t flash_base = 0, flash_size = 0;
    };
    enum class Result : uint8_t {
        kDone,      // executed (or skipped by its IT condition): the PC is the next one
        kReturn,    // BX LR outside an IT block: not executed, the PC is at it
        kFallback,  // not executed: the engine must run it
    };

    explicit ThumbLeaf(const Memory& memory)
        : mem_(memory),
          sram_last_(memory.sram_size >= 4 ? memory.sram_size - 4 : UINT32_MAX),
          flash_last_(memory.flash_size >= 4 ? memory.flash_size - 4 : UINT32_MAX) {
        if (memory.sram_size < 4) {
            sram_last_ = 0;
            mem_.sram_base = 3;  // no aligned address lands there
        }
        if (memory.flash_size < 4) {
            flash_last_ = 0;
            mem_.flash_base = 3;
        }
    }

    Result step(State& s);
    // Steps until a result other than kDone, at most `limit` instructions (then kFallback):
    // `done` the instructions executed.
    Result run(State& s, unsigned limit, unsigned& done);
    // Drops the decoded instructions (the code under them was written).
    void forget() {
        window_ = 1;
        ops_.fill(Op{});
        for (Program& p : programs_) {
            p = Program{};
        }
        last_ = nullptr;
    }
    // The IT bits of an xPSR and back (xPSR[26:25] = IT[1:0], xPSR[15:10] = IT[7:2]).
    static uint8_t it_of(uint32_t xpsr) {
        return static_cast<uint8_t>(((xpsr >> 25) & 3u) | (((xpsr >> 10) & 0x3Fu) << 2));
    }
    static uint32_t xpsr_it(uint8_t it) { return ((it & 3u) << 25) | (((it >> 2) & 0x3Fu) << 10); }
    static bool condition(unsigned cond, uint32_t nzcv);

  private:
    enum Kind : uint8_t {
        kUnknown = 0,  // not decoded yet
        kUnsupported,
        kConst,  // LDR (literal) from flash, its word read when decoded (flash only changes
                 // through forget()'s callers)
        kLdrImm,
        kStrImm,
        kCbz,
        kCbnz,
        kAddImm,
        kSubImm,
        kMovImm,
        kCmpImm,
        kCmpReg,
        kMovW,  // MOV.W / MVN.W: imm holds the expanded value, carry its carry out (or -1)
        kIt,    // an IT whose every slot holds one of kAddImm..kMovW (else kUnsupported)
        kNop,
        kBxLr,
        kSlot,    // a program's instruction inside an IT block (Step::sub says which)
        kExit,    // a program's end before an instruction it leaves to the engine
        kLdrAbs,  // a program's LDR or STR whose base register the program itself set: imm is
        kStrAbs,  // the word's offset in SRAM, checked when decoded
        kAdd0,    // a program's ADDS or SUBS whose flags nothing sees
        kSub0,
        kLdrAdd,   // a lean program's kLdrAbs and the kAdd0 or kSub0 on what it loaded (imm2)
        kAddWord,  // ... and the kStrAbs of that back to the same word
        kLdrCbz,   // a lean program's kLdrAbs and the kCbz or kCbnz on what it loaded
        kLdrCbnz,
        kCmpSet,  // a lean program's kCmpImm and the IT slot after it that moves a constant (imm2)
        kKinds,
    };
    struct Op {
        Kind kind = kUnknown;
        uint8_t size = 2;
        uint8_t d = 0, n = 0, m = 0;
        bool setflags = false;  // the 32-bit forms' S bit
        int8_t carry = -1;      // kMovW: the modified immediate's carry out, -1: C unchanged
        uint32_t imm = 0;
    };
    // One instruction at `pc` (s.r[15] is not looked at), which it moves on; inside an IT block
    // the slow way of its own.
    __attribute__((always_inline)) inline Result exec(State& s, uint32_t& pc);
    __attribute__((noinline)) Result exec_it(State& s, uint32_t& pc, const Op& op);
    const Op& op_at(uint32_t pc) {
        const uint32_t slot = (pc - window_) / 2;
        if (slot < ops_.size() && ops_[slot].kind != kUnknown) {
            return ops_[slot];
        }
        return op_slow(pc);
    }
    const Op& op_slow(uint32_t pc);
    bool decode(uint32_t pc, Op& op) const;
    bool decode_one(uint32_t pc, Op& op) const;
    const uint8_t* fetch(uint32_t pc) const;
    __attribute__((always_inline)) inline bool load(uint32_t address, uint32_t& value) const;
    uint32_t* store_at(uint32_t address) const {
        const uint32_t off = address - mem_.sram_base;
        if ((address & 3u) != 0 || off > sram_last_) {
            return nullptr;
        }
        return reinterpret_cast<uint32_t*>(mem_.sram + off);
    }

  public:
    // A handler's code from its first instruction on, decoded into one array in the order it lies
    // in (the branches' targets as indices, each IT slot with the condition ITAdvance gives it),
    // so that a run needs no look-up per instruction and no IT state: it stops only outside a
    // block. Up to kProgram instructions, ending at the first BX LR or at an instruction the
    // interpreter does not know; a branch out of it leaves the code to the per-address path.
    struct Step {
        Kind kind = kExit;
        Kind sub = kExit;  // kSlot: the instruction
        uint8_t d = 0, n = 0, m = 0;
        uint8_t cond = 14;   // kSlot: its condition
        bool flags = false;  // it sets N, Z (and C, V as its kind does)
        int8_t carry = -1;
        uint16_t target = 0;  // kCbz, kCbnz: the step branched to
        uint8_t weight = 1;   // the instructions it stands for (lean: with the ones left out)
        uint32_t imm = 0;
        uint32_t imm2 = 0;  // kLdrAdd, kAddWord: what is added; kCmpSet: what is moved
        uint32_t pc = 0;
    };
    struct Program {
        uint32_t entry = 1;  // odd: none
        bool ok = false;
        bool bounded = false;  // no branch back: it runs at most steps.size() instructions
        std::vector<Step> steps;
        std::vector<Step> fast;  // the same without the flags nothing sees (bounded runs)
        // As a handler (see handler()): closed, and then the steps that its return can see the
        // effect of, the registers they read first (bit 16: the flags) and where its BX LR is.
        bool closed = false;
        std::vector<Step> lean;
        uint32_t reads = 0;
        uint32_t return_pc = 0;
        bool writes_high = false;      // it may write one of r4-r11
        std::vector<uint32_t> stores;  // the SRAM offsets of the words it may store to
    };
    // For a caller that needs only an exception handler's effect up to its BX LR (the return
    // restores r0-r3, r12, LR and the flags from the frame): the handler at `entry` if it is a
    // closed program (it cannot hand over: every load and store reaches a word of SRAM known
    // when decoded; no branch back), else nullptr. run_handler() leaves SRAM, r4-r11 and `done`
    // (the instructions before its BX LR) as run() would, the other registers and the flags
    // unspecified; it reads only the registers in Program::reads.
    const Program* handler(uint32_t entry) {
        const Program* p =
            last_ != nullptr && last_->entry == entry ? last_ : (last_ = program(entry));
        return p != nullptr && p->closed ? p : nullptr;
    }
    void run_handler(const Program& h, State& s, unsigned& done) const {
        run_program<false>(h.lean, s, kProgram, done);
    }

  private:
    static constexpr unsigned kProgram = 64;
    const Program* program(uint32_t entry);
    template <bool kLimit>
    Result run_program(const std::vector<Step>& steps, State& s, unsigned limit,
                       unsigned& done) const;
    void fold_bases(Program& p) const;
    static void drop_dead_flags(std::vector<Step>& steps);
    static void make_lean(Program& p);
    static void fuse(std::vector<Step>& steps);

    Memory mem_;
    std::array<Program, 2> programs_{};
    unsigned next_program_ = 0;
    const Program* last_ = nullptr;  // the program run last
    // The last word offset of SRAM and of flash (a region under a word long gets an odd base,
    // which no word access reaches).
    uint32_t sram_last_ = 0, flash_last_ = 0;
    // One slot per halfword of a window of flash, from the first address asked for.
    static constexpr uint32_t kWindow = 1024;
    uint32_t window_ = 1;  // odd: none yet
    std::array<Op, kWindow / 2> ops_{};
    Op scratch_;
};

}  // namespace sim
