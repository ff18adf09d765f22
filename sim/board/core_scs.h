// The Cortex-M3 system control space as the firmware uses it, at 0xE000E000: SysTick, NVIC and
// SCB, with the exception model the board takes interrupts by.
//
// Exceptions: 1..15 core (NMI 2 and HardFault 3 at fixed priorities -2 and -1; MemManage,
// BusFault, UsageFault, SVC, DebugMon, PendSV and SysTick with SHPR1..3 priorities), 16 + n
// interrupt n (60 lines). Priority bytes keep their top 4 bits (the implemented ones). AIRCR's
// PRIGROUP splits them into group (pre-emption) and sub-priority. Among pending enabled
// exceptions the one with the lowest priority value wins, ties going to the lowest exception
// number; it is taken when its group priority is strictly below the current execution priority
// (the lowest group priority of the active ones, 0 with PRIMASK set, 256 in thread mode).
// Interrupt lines are level-sensitive: a rising line makes its interrupt pending; a line still
// high when its handler returns, or after ICPR cleared it, makes it pending again.
// SysTick (exception 15): CTRL (ENABLE, TICKINT, CLKSOURCE, COUNTFLAG cleared by reading CTRL
// or writing VAL), LOAD (24 bits, used at the next reload), VAL (any write clears it), CALIB.
// The counter goes from LOAD to 0 in LOAD + 1 clocks; on reaching 0 it sets COUNTFLAG and pends
// the exception if TICKINT is set.
// SCB: CPUID, ICSR (VECTACTIVE, RETTOBASE, VECTPENDING, ISRPENDING, PENDST/PENDSV set and
// clear, NMIPENDSET), VTOR, AIRCR (VECTKEY 0x05FA; PRIGROUP; SYSRESETREQ), SCR, CCR, SHPR1..3,
// SHCSR. STIR pends an interrupt.
// Fault status: CFSR, HFSR, MMFAR and BFAR hold what the core reported with note_fault() (the
// emulated core does; the native core never faults), a written 1 clears a CFSR or HFSR bit.
// Differences from the core: for the native core the vector table is always the image's (VTOR
// is stored, the emulated core fetches its vectors through it); the external SysTick clock
// (CLKSOURCE 0, HCLK/8) counts in steps of 8 core cycles from the time it was started; fault
// escalation is the core's business (execution_priority() gives what it needs); exception entry
// costs a fixed kEntryCycles and return costs nothing on the native core.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "bus_device.h"
#include "sim_time.h"

namespace sim {

class CoreScs : public BusDevice, public IrqSink {
  public:
    static constexpr unsigned kIrqs = 60;
    static constexpr unsigned kExceptions = 16 + kIrqs;
    static constexpr unsigned kSysTick = 15;
    static constexpr Cycles kEntryCycles = 12;
    static constexpr uint32_t kCountFlag = 1u << 16;

    explicit CoreScs(Scheduler& scheduler);

    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    void reset() override;
    void set_irq_level(unsigned irq, bool asserted) override;

    // The exception to take now, 0 when none may pre-empt. `basepri` (the register's value,
    // 0: no masking) and `faultmask` come from a core that has them.
    unsigned next_to_take(uint32_t primask, uint32_t basepri = 0, uint32_t faultmask = 0) const {
        return pending_count_ == 0 ? 0 : pending_to_take(primask, basepri, faultmask);
    }
    // The current execution priority (group priority of the active exceptions and the masks;
    // 256 in thread mode with nothing masked).
    int execution_priority(uint32_t primask, uint32_t basepri = 0, uint32_t faultmask = 0) const;
    // Group priority of a priority value under the current PRIGROUP.
    int group_priority(int prio) const { return group(prio); }
    size_t active_count() const { return active_.size(); }
    uint32_t shcsr() const { return shcsr_; }
    uint32_t ccr() const { return ccr_; }
    // A fault the core took: sets CFSR/HFSR bits and the fault address registers (valid bits in
    // CFSR say which is meaningful).
    void note_fault(uint32_t cfsr_bits, uint32_t hfsr_bits, uint32_t mmfar, uint32_t bfar);
    bool any_pending() const { return pending_count_ != 0; }
    void activate(unsigned exc);
    void deactivate(unsigned exc);
    // Forgets the handlers in progress (their context was abandoned).
    void clear_active() { active_.clear(); }
    unsigned active_exception() const { return active_.empty() ? 0 : active_.back(); }
    bool pending(unsigned exc) const { return pending_[exc]; }
    bool active(unsigned exc) const;
    bool enabled(unsigned irq) const { return enabled_[16 + irq]; }
    // Priority value (top 4 bits of the byte; negative for NMI and HardFault).
    int priority(unsigned exc) const;
    uint32_t prigroup() const { return prigroup_; }
    uint32_t vtor() const { return vtor_; }
    // Times the exception has been entered since the board was made.
    uint64_t entries(unsigned exc) const { return entries_[exc]; }

    // SysTick wraps without the event queue, for a core whose thread waits with nothing else due
    // (one wrap costs an event and a re-schedule otherwise). systick_hold() takes the wrap's event
    // off the queue and returns the time of the next wrap when that wrap is the next event, the
    // one after it comes later and the handler can be entered before `before`, and SysTick would
    // be taken at once (nothing else pending or active, enabled, no mask, LOAD not 0); else
    // kNever and the event stays. SysTick is then active until systick_release() (nothing runs
    // between its handler's calls to see it otherwise). systick_take() carries that wrap out at
    // that time (COUNTFLAG, the reload) and counts an entry (its pending state never shows),
    // returning the time of the wrap after. systick_release() puts the event back for the next
    // wrap. The caller stops the run when the handler touched a register (the board's epoch).
    Cycles systick_hold(Cycles before, uint32_t primask);
    // Whether SysTick's wrap is the queue's next event (a quick look before systick_hold()).
    bool systick_next() const { return sched_.is_next(tick_); }
    Cycles systick_take() {
        ctrl_ |= kCountFlag;
        ++entries_[kSysTick];
        // The next clock reloads LOAD.
        seg_start_ = zero_at_ + run_unit_;
        zero_at_ = seg_start_ + run_span_;
        return zero_at_;
    }
    void systick_release();
    // The same hold for a core that keeps its own account of what is active (the emulated
    // core's tick run): systick_park() takes the event off the queue under systick_hold()'s
    // conditions on SysTick and the queue (the caller sees to its masks and stack), leaving the
    // active exceptions alone; systick_unpark() puts the event back for the next wrap, after
    // systick_took() has carried out the wraps the caller ran. enter_parked() marks SysTick
    // active for a handler the caller entered and leaves to the core (its entry is one of
    // those systick_took() counts).
    Cycles systick_park(Cycles before);
    void systick_unpark();
    void enter_parked() { active_.push_back(kSysTick); }
    // For a caller that keeps the wraps of a held run in registers of its own: the time from
    // one wrap to the next, and the run's wraps taken so far, carried out at once (COUNTFLAG,
    // the entries, the counter's segment), `next` being the wrap after the last one taken.
    // The caller does this before anything looks at SysTick.
    Cycles systick_period() const { return run_unit_ + run_span_; }
    void systick_took(uint64_t wraps, Cycles next) {
        if (wraps != 0) {
            ctrl_ |= kCountFlag;
            entries_[kSysTick] += wraps;
            zero_at_ = next;
            seg_start_ = next - run_span_;
        }
    }

    // Called when software asks for a system reset (AIRCR SYSRESETREQ).
    std::function<void()> on_reset_request;

  private:
    unsigned pending_to_take(uint32_t primask, uint32_t basepri, uint32_t faultmask) const;
    int group(int prio) const;
    void set_pending(unsigned exc, bool p);
    void systick_write_ctrl(uint32_t v);
    uint32_t systick_val() const;
    void systick_start(Cycles at, uint32_t from);
    void systick_zero();
    Cycles systick_unit() const { return (ctrl_ & 0x4u) ? 1 : 8; }

    Scheduler& sched_;
    std::array<bool, kExceptions> pending_{};
    std::array<bool, kExceptions> enabled_{};
    std::array<uint8_t, kExceptions> prio_{};
    std::array<bool, kIrqs> level_{};
    std::array<uint64_t, kExceptions> entries_{};
    std::vector<unsigned> active_;
    unsigned pending_count_ = 0;
    std::array<uint64_t, 2> pending_bits_{};  // the pending flags as bits, for a quick scan
    uint32_t prigroup_ = 0;
    uint32_t vtor_ = 0, scr_ = 0, ccr_ = 0x200, shcsr_ = 0;
    uint32_t cfsr_ = 0, hfsr_ = 0, mmfar_ = 0, bfar_ = 0;

    // SysTick.
    uint32_t ctrl_ = 0;
    uint32_t load_ = 0;
    uint32_t val_ = 0;      // value while stopped
    Cycles zero_at_ = 0;    // next time the counter reaches 0 (while running)
    Cycles period_ = 0;     // clocks of the running segment (LOAD + 1), in core cycles
    Cycles seg_start_ = 0;  // time the running segment began counting down from its top
    uint32_t seg_top_ = 0;  // value at seg_start_
    bool counting_ = false;
    Cycles run_unit_ = 0, run_span_ = 0;  // a run of wraps: one clock, LOAD clocks
    Event tick_;
};

}  // namespace sim
