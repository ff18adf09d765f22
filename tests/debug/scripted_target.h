// A debug target with memory, registers and a scripted program instead of a core, for the GDB
// server's tests. Each halfword address of flash holds one "instruction" from the script
// (default: do nothing, go on to the next); an instruction takes one cycle.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "board/debug_target.h"

namespace gdbtest {

// Plays the part of a halted or running core by looking up each PC in a map of scripted
// operations, so a test can place a store, load, jump or fault at an exact address. resume() and
// step() both go through execute(), which moves the PC, counts the cycle and hands back a reason
// to stop. stop() then records that reason for last_stop() and marks the core halted. Registers,
// memory, breakpoints and watchpoints are shared between the program and the debugger's calls, and
// a script entry can be changed between runs.
class ScriptedTarget : public sim::DebugTarget {
  public:
    static constexpr uint32_t kFlash = 0x08000000;
    static constexpr uint32_t kFlashSize = 0x1000;
    static constexpr uint32_t kRam = 0x20000000;
    static constexpr uint32_t kRamSize = 0x1000;
    static constexpr uint32_t kResetSp = kRam + kRamSize;
    static constexpr uint32_t kResetPc = kFlash + 0x100;
    static constexpr uint32_t kFaultHandler = kFlash + 0x400;

    struct Op {
        enum Kind : uint8_t { kStore, kLoad, kJump, kFault } kind;
        uint32_t address = 0;  // kStore/kLoad: the word; kJump: where to
        uint32_t value = 0;    // kStore: what
    };

    ScriptedTarget() : flash_(kFlashSize, 0xFF), ram_(kRamSize, 0xA5) {
        // The first two flash words act as the vector table, so they must be written before the
        // reset below reads them. Bit 0 of the entry address is the Thumb mark.
        put32(flash_, 0, kResetSp);
        put32(flash_, 4, kResetPc | 1);
        reset_and_halt();
    }

    // The program: what the instruction at `pc` does.
    std::map<uint32_t, Op> program;
    // How many instructions resume() and step() executed, and how often they were called.
    uint64_t executed = 0;
    // Counted by resume() alone; step() adds to executed but not to this.
    unsigned resumes = 0;

    // Takes effect between slices: resume() clears the flag on entry and does not look at it in
    // its loop. last_stop() keeps the earlier reason.
    void request_halt() override { halted_ = true; }
    bool halted() const override { return halted_; }

    sim::StopInfo resume(uint64_t max_cycles) override {
        ++resumes;
        halted_ = false;
        const uint64_t end = cycles_ + max_cycles;
        // The first instruction skips the breakpoint test; otherwise a core stopped at 0x08000108
        // would stop there again at once and never get past it.
        bool first = true;
        while (cycles_ < end) {
            // Tested before execution, so the instruction at the breakpoint has not run and has
            // cost no cycle.
            if (!first && breakpoints_.count(pc()) != 0) {
                return stop({sim::StopReason::kBreakpoint, pc(), 0, sim::WatchKind::kWrite, {}});
            }
            first = false;
            sim::StopInfo s = execute();
            if (s.reason != sim::StopReason::kNone) {
                return stop(s);
            }
        }
        // The budget ran out: an empty stop is returned, halted_ stays false and last_ keeps the
        // previous stop.
        return {};
    }

    sim::StopInfo step() override {
        halted_ = false;
        sim::StopInfo s = execute();
        // A watchpoint or fault met during the step keeps its own reason; just an uneventful
        // instruction is reported as a step.
        if (s.reason == sim::StopReason::kNone) {
            s = {sim::StopReason::kStep, pc(), 0, sim::WatchKind::kWrite, {}};
        }
        return stop(s);
    }

    sim::StopInfo last_stop() const override { return last_; }

    uint32_t read_reg(sim::DebugReg reg) override { return regs_[static_cast<unsigned>(reg)]; }
    void write_reg(sim::DebugReg reg, uint32_t value) override {
        regs_[static_cast<unsigned>(reg)] = value;
    }

    bool read_memory(uint32_t address, uint8_t* out, size_t length) override {
        for (size_t i = 0; i < length; ++i) {
            const uint8_t* b = byte(address + static_cast<uint32_t>(i));
            if (b == nullptr) {
                // Bytes before the first unmapped one have already been copied to the output.
                return false;
            }
            out[i] = *b;
        }
        return true;
    }
    // The debugger writes SRAM; flash is not patched.
    bool write_memory(uint32_t address, const uint8_t* data, size_t length) override {
        // Compares offsets instead of end addresses, so a huge length cannot wrap round. Four
        // bytes at 0x20000ffe are refused whole, as only 2 remain.
        if (address < kRam || address - kRam > kRamSize || length > kRamSize - (address - kRam)) {
            return false;
        }
        std::memcpy(&ram_[address - kRam], data, length);
        return true;
    }

    bool add_breakpoint(uint32_t address) override {
        // Counted per address: a breakpoint added twice needs two removals before it stops taking
        // effect.
        breakpoints_[address]++;
        return true;
    }
    bool remove_breakpoint(uint32_t address) override {
        auto it = breakpoints_.find(address);
        if (it == breakpoints_.end()) {
            return false;
        }
        if (--it->second == 0) {
            breakpoints_.erase(it);
        }
        return true;
    }
    bool add_watchpoint(uint32_t address, uint32_t length, sim::WatchKind kind) override {
        watches_.push_back({address, length, kind});
        return true;
    }
    bool remove_watchpoint(uint32_t address, uint32_t length, sim::WatchKind kind) override {
        for (size_t i = 0; i < watches_.size(); ++i) {
            // Address, length and kind must all match, and one call drops one entry even if
            // duplicates exist.
            if (watches_[i].address == address && watches_[i].length == length &&
                watches_[i].kind == kind) {
                watches_.erase(watches_.begin() + static_cast<long>(i));
                return true;
            }
        }
        return false;
    }
    size_t points() const { return breakpoints_.size() + watches_.size(); }

    // Restores registers alone: memory, breakpoints, watchpoints and the cycle count carry on. The
    // constructor calls it too, so resets is already 1 in a fresh target.
    void reset_and_halt() override {
        for (auto& r : regs_) {
            r = 0;
        }
        regs_[13] = regs_[17] = get32(flash_, 0);
        // The PC is kept without the Thumb bit, 0x08000101 becoming 0x08000100, because program
        // and breakpoints are keyed by even addresses.
        regs_[15] = get32(flash_, 4) & ~1u;
        regs_[16] = 0x01000000;  // Thumb
        regs_[14] = 0xFFFFFFFF;
        halted_ = true;
        ++resets;
        last_ = {sim::StopReason::kReset, pc(), 0, sim::WatchKind::kWrite, {}};
    }
    unsigned resets = 0;

    void set_debugger_attached(bool attached) override { debugger = attached; }
    bool debugger = false;

    uint64_t cycles() const override { return cycles_; }
    uint64_t core_hz() const override { return 108000000; }

    uint32_t word(uint32_t address) {
        // Zeroed first, so a word at an unmapped address reads as 0.
        uint8_t b[4] = {};
        read_memory(address, b, 4);
        return static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24);
    }
    uint32_t pc() const { return regs_[15]; }

  private:
    struct Watch {
        uint32_t address, length;
        sim::WatchKind kind;
    };
    static void put32(std::vector<uint8_t>& m, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            m[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
        }
    }
    static uint32_t get32(const std::vector<uint8_t>& m, size_t at) {
        return static_cast<uint32_t>(m[at] | m[at + 1] << 8 | m[at + 2] << 16 | m[at + 3] << 24);
    }
    uint8_t* byte(uint32_t a) {
        if (a >= kFlash && a - kFlash < kFlashSize) {
            return &flash_[a - kFlash];
        }
        if (a >= kRam && a - kRam < kRamSize) {
            return &ram_[a - kRam];
        }
        return nullptr;
    }
    const Watch* watched(uint32_t address, bool write) const {
        for (const Watch& w : watches_) {
            const bool hit_kind =
                w.kind == sim::WatchKind::kAccess || (w.kind == sim::WatchKind::kWrite) == write;
            // Overlap test for a 4-byte access. An access at 0x20000100 hits a 2-byte watch at
            // 0x20000102, but not one at 0x20000104.
            if (hit_kind && address < w.address + w.length && w.address < address + 4) {
                return &w;
            }
        }
        return nullptr;
    }
    sim::StopInfo stop(const sim::StopInfo& s) {
        last_ = s;
        halted_ = true;
        return s;
    }
    // One instruction; a watchpoint reports after the access, with the PC past it.
    sim::StopInfo execute() {
        ++cycles_;
        ++executed;
        const uint32_t at = pc();
        auto it = program.find(at);
        // Advanced before the operation runs, so that a jump or fault can overwrite it and a
        // watchpoint reports the next instruction.
        regs_[15] = at + 2;
        if (it == program.end()) {
            return {};
        }
        const Op& op = it->second;
        switch (op.kind) {
            case Op::kStore: {
                uint8_t b[4];
                for (int i = 0; i < 4; ++i) {
                    b[i] = static_cast<uint8_t>(op.value >> (8 * i));
                }
                // The result is ignored: a store outside RAM changes nothing, yet still takes its
                // cycle and can trip a watchpoint.
                write_memory(op.address, b, 4);
                if (const Watch* w = watched(op.address, true)) {
                    return {sim::StopReason::kWatchpoint, pc(), op.address, w->kind, {}};
                }
                return {};
            }
            case Op::kLoad:
                regs_[0] = word(op.address);
                if (const Watch* w = watched(op.address, false)) {
                    return {sim::StopReason::kWatchpoint, pc(), op.address, w->kind, {}};
                }
                return {};
            case Op::kJump:
                regs_[15] = op.address;
                return {};
            case Op::kFault:
                regs_[15] = kFaultHandler;
                // The stop carries the address of the faulting instruction, while the PC register
                // already points at the handler.
                return {sim::StopReason::kFault, at, op.address, sim::WatchKind::kWrite,
                        "bus fault: write to flash"};
        }
        return {};
    }

    std::vector<uint8_t> flash_;
    std::vector<uint8_t> ram_;
    // Indexed by DebugReg; the code here also uses plain numbers, such as 13 and 17 for the stack
    // pointers and 15 for the PC, so the enum's order matters.
    uint32_t regs_[static_cast<unsigned>(sim::DebugReg::kCount)] = {};
    std::map<uint32_t, unsigned> breakpoints_;
    std::vector<Watch> watches_;
    bool halted_ = true;
    uint64_t cycles_ = 0;
    sim::StopInfo last_;
};

}  // namespace gdbtest
