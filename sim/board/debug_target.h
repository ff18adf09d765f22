// What a debugger needs of a core: stop and go, one instruction at a time, registers, memory,
// breakpoints and watchpoints. The emulated core implements it; the GDB remote server speaks
// to it and to nothing else, so the server can be tested against a scripted target.
//
// Threading: everything is called on the thread that drives the board. While the target is
// halted, virtual time stands still; the owner of the board keeps servicing its outside peers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

// Register numbers as GDB's "org.gnu.gdb.arm.m-profile" and "org.gnu.gdb.arm.m-system"
// features list them: r0-r12, sp, lr, pc, xpsr, then the system registers.
enum class DebugReg : unsigned {
    kR0 = 0,
    kSp = 13,
    kLr = 14,
    kPc = 15,
    kXpsr = 16,
    kMsp = 17,
    kPsp = 18,
    kPrimask = 19,
    kBasepri = 20,
    kFaultmask = 21,
    kControl = 22,
    kCount = 23,
};

enum class StopReason : uint8_t {
    kNone,         // still running (resume() returned because its slice ended)
    kStep,         // one instruction was executed
    kBreakpoint,   // PC reached a breakpoint (before executing it)
    kWatchpoint,   // a watched address was accessed (after the access)
    kInterrupted,  // request_halt() from outside
    kFault,        // the core took a fault the image cannot recover from, or a fault while
                   // a debugger is attached (halts at the fault handler's entry)
    kReset,        // the chip was reset
};

enum class WatchKind : uint8_t { kWrite, kRead, kAccess };

struct StopInfo {
    StopReason reason = StopReason::kNone;
    uint32_t pc = 0;
    uint32_t address = 0;  // watchpoint or fault address
    WatchKind watch = WatchKind::kWrite;
    std::string detail;  // e.g. the fault's description
};

class DebugTarget {
  public:
    virtual ~DebugTarget() = default;

    // Stops before the next instruction; the next resume()/step() goes on from there.
    virtual void request_halt() = 0;
    virtual bool halted() const = 0;
    // Runs until a stop (breakpoint, watchpoint, fault, reset, request_halt()) or until
    // `max_cycles` of virtual time have passed, whichever comes first; returns why it stopped
    // (kNone when the slice simply ended and the target is still running).
    virtual StopInfo resume(uint64_t max_cycles) = 0;
    // Executes exactly one instruction (an exception entry taken on the way counts as the step,
    // as on a real core with interrupts unmasked during stepping).
    virtual StopInfo step() = 0;
    // The last stop (what "?" reports).
    virtual StopInfo last_stop() const = 0;

    virtual uint32_t read_reg(DebugReg reg) = 0;
    virtual void write_reg(DebugReg reg, uint32_t value) = 0;
    // Memory as a debugger sees it: flash and SRAM directly, peripheral registers through the
    // models (read side effects as documented by the core). False when any byte is unmapped.
    virtual bool read_memory(uint32_t address, uint8_t* out, size_t length) = 0;
    virtual bool write_memory(uint32_t address, const uint8_t* data, size_t length) = 0;

    // Breakpoints stop before the instruction at `address` executes. Software and hardware
    // breakpoints behave the same on this core (flash is never patched).
    virtual bool add_breakpoint(uint32_t address) = 0;
    virtual bool remove_breakpoint(uint32_t address) = 0;
    virtual bool add_watchpoint(uint32_t address, uint32_t length, WatchKind kind) = 0;
    virtual bool remove_watchpoint(uint32_t address, uint32_t length, WatchKind kind) = 0;

    // Resets the chip as the reset pin would and halts at the image's reset entry.
    virtual void reset_and_halt() = 0;
    // Virtual time in core cycles and the core clock.
    virtual uint64_t cycles() const = 0;
    virtual uint64_t core_hz() const = 0;
    // Whether a debugger is connected: a fault then halts the target at the fault handler's
    // entry (kFault), a reset at the reset entry (kReset), and BKPT stops it (kBreakpoint).
    virtual void set_debugger_attached(bool attached) { (void)attached; }
};

}  // namespace sim
