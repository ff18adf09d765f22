/*
 * Register model of the core's system control space together with the state that decides which
 * exception runs next. Register writes and peripheral lines change the enabled, priority and
 * pending state; pending_to_take() weighs the pending exceptions against the active ones and the
 * masks, and the core answers with activate() on entry and deactivate() on return. SysTick is not
 * stepped clock by clock: a running counter is a segment with a start time and a top value, VAL is
 * computed from the scheduler's time, and one event marks the moment it reaches 0. A core may take
 * that event off the queue for a run of wraps, and must put it back afterwards.
 */
#include "core_scs.h"

#include <algorithm>

namespace sim {

namespace {
// Offsets inside the system control space (base 0xE000E000).
constexpr uint32_t kStCtrl = 0x010, kStLoad = 0x014, kStVal = 0x018, kStCalib = 0x01C;
// With 60 interrupts each one-bit-per-line bank spans two words, while the priority bank has one
// byte per line and so ends at 0x43C.
constexpr uint32_t kIser = 0x100, kIcer = 0x180, kIspr = 0x200, kIcpr = 0x280, kIabr = 0x300,
                   kIpr = 0x400, kIprEnd = 0x400 + CoreScs::kIrqs;
constexpr uint32_t kCpuid = 0xD00, kIcsr = 0xD04, kVtor = 0xD08, kAircr = 0xD0C, kScr = 0xD10,
                   kCcr = 0xD14, kShpr1 = 0xD18, kShpr3 = 0xD20, kShcsr = 0xD24, kCfsr = 0xD28,
                   kHfsr = 0xD2C, kMmfar = 0xD34, kBfar = 0xD38, kStir = 0xF00;
constexpr uint32_t kIcsrPendStSet = 1u << 26, kIcsrPendStClr = 1u << 25, kIcsrPendSvSet = 1u << 28,
                   kIcsrPendSvClr = 1u << 27, kIcsrNmiPendSet = 1u << 31;
}  // namespace

// The event only calls systick_zero(), which starts the next segment itself, so the tick keeps
// going without help from the core.
CoreScs::CoreScs(Scheduler& scheduler)
    : sched_(scheduler), tick_(scheduler, "systick", [this] { systick_zero(); }) {
    reset();
}

// Clears everything except entries_, which counts over the life of the board. The segment times
// may stay stale because systick_val() ignores them while counting_ is false.
void CoreScs::reset() {
    pending_.fill(false);
    enabled_.fill(false);
    // Exceptions 1 to 15 have no bit in ISER or ICER, so they are enabled here and stay so;
    // interrupts start disabled.
    for (unsigned e = 1; e < 16; ++e) {
        enabled_[e] = true;
    }
    prio_.fill(0);
    active_.clear();
    pending_count_ = 0;
    pending_bits_ = {};
    prigroup_ = 0;
    vtor_ = scr_ = shcsr_ = 0;
    cfsr_ = hfsr_ = mmfar_ = bfar_ = 0;
    ccr_ = 0x200;
    ctrl_ = load_ = val_ = 0;
    counting_ = false;
    tick_.cancel();
    // The peripherals are reset with the core, so every line is low.
    level_.fill(false);
}

int CoreScs::priority(unsigned exc) const {
    switch (exc) {
        case 1:
            return -3;
        case 2:
            return -2;
        case 3:
            return -1;
        default:
            return prio_[exc];
    }
}

// Drops the sub-priority bits. With PRIGROUP 4 the mask is 0xE0, so priorities 0x60 and 0x70 both
// give 0x60 and cannot pre-empt each other; with PRIGROUP 7 the mask is 0 and all configurable
// priorities share one group. Negative values are the fixed ones and pass unchanged.
int CoreScs::group(int prio) const {
    if (prio < 0) {
        return prio;
    }
    uint32_t mask = (0xFFu << (prigroup_ + 1)) & 0xFFu;
    return static_cast<int>(static_cast<uint32_t>(prio) & mask);
}

bool CoreScs::active(unsigned exc) const {
    return std::find(active_.begin(), active_.end(), exc) != active_.end();
}

// The one place outside reset() that changes pending state: the flag array, the count and the bit
// words must agree, since next_to_take() trusts the count and the search reads only the bits.
// Setting a flag that already has the wanted value does nothing, which keeps the count right. Only
// a newly pending exception is reported to the scheduler.
void CoreScs::set_pending(unsigned exc, bool p) {
    if (pending_[exc] != p) {
        pending_[exc] = p;
        uint64_t bit = uint64_t{1} << (exc % 64);
        if (p) {
            sched_.note_change();
            ++pending_count_;
            pending_bits_[exc / 64] |= bit;
        } else {
            --pending_count_;
            pending_bits_[exc / 64] &= ~bit;
        }
    }
}

// Starts from 256, above any priority byte, and takes the minimum over all active exceptions, not
// just the latest. BASEPRI counts only in its top 4 bits and 0 there means no masking. PRIMASK
// gives 0, which only NMI and HardFault can beat; FAULTMASK gives -1, which leaves only NMI.
int CoreScs::execution_priority(uint32_t primask, uint32_t basepri, uint32_t faultmask) const {
    int exec = 256;
    for (unsigned a : active_) {
        exec = std::min(exec, group(priority(a)));
    }
    if ((basepri & 0xF0u) != 0) {
        exec = std::min(exec, group(static_cast<int>(basepri & 0xF0u)));
    }
    if (primask) {
        exec = std::min(exec, 0);
    }
    if (faultmask) {
        exec = std::min(exec, -1);
    }
    return exec;
}

void CoreScs::note_fault(uint32_t cfsr_bits, uint32_t hfsr_bits, uint32_t mmfar, uint32_t bfar) {
    cfsr_ |= cfsr_bits;
    hfsr_ |= hfsr_bits;
    // The address registers are replaced only when the report carries the matching valid bit, so
    // an address recorded earlier survives a later fault that has none.
    if (cfsr_bits & 0x80u) {
        mmfar_ = mmfar;
    }
    if (cfsr_bits & 0x8000u) {
        bfar_ = bfar;
    }
}

unsigned CoreScs::pending_to_take(uint32_t primask, uint32_t basepri, uint32_t faultmask) const {
    const int exec = active_.empty() && primask == 0 && faultmask == 0 && (basepri & 0xF0u) == 0
                         ? 256
                         : execution_priority(primask, basepri, faultmask);
    // The low word is tested first because the count-trailing-zeros builtin is undefined for 0;
    // with a count of 1, an empty low word means the bit is in the high one.
    if (pending_count_ == 1) {
        // The usual case (one tick or one line): no search.
        const unsigned e = pending_bits_[0] != 0
                               ? static_cast<unsigned>(__builtin_ctzll(pending_bits_[0]))
                               : 64u + static_cast<unsigned>(__builtin_ctzll(pending_bits_[1]));
        return enabled_[e] && group(priority(e)) < exec ? e : 0;
    }
    unsigned best = 0;
    int best_prio = 0;
    for (unsigned w = 0; w < 2; ++w) {
        for (uint64_t bits = pending_bits_[w]; bits != 0; bits &= bits - 1) {
            unsigned e = w * 64 + static_cast<unsigned>(__builtin_ctzll(bits));
            if (!enabled_[e]) {
                continue;
            }
            int p = priority(e);
            // Candidates are ranked by full priority, sub-priority included, and the scan runs
            // upwards, so the strict comparison leaves a tie to the lower number. Only the winner
            // is reduced to its group: with PRIGROUP 4 and an active 0x60, a pending 0x50 (group
            // 0x40) is taken, while 0x70 (group 0x60) waits.
            if (best == 0 || p < best_prio) {
                best = e;
                best_prio = p;
            }
        }
    }
    if (best != 0 && group(best_prio) < exec) {
        return best;
    }
    return 0;
}

// The pending flag goes at entry even if the line is still high; deactivate() looks at the line
// again, so a handler that does not quiet its source is entered once more.
void CoreScs::activate(unsigned exc) {
    set_pending(exc, false);
    active_.push_back(exc);
    ++entries_[exc];
}

// Searches for the exception instead of popping the last one, so returns need not come in strict
// reverse order of entry.
void CoreScs::deactivate(unsigned exc) {
    auto it = std::find(active_.begin(), active_.end(), exc);
    if (it != active_.end()) {
        active_.erase(it);
    }
    if (exc >= 16 && level_[exc - 16]) {
        set_pending(exc, true);
    }
}

// Only a change of level counts, so a peripheral may report the same level repeatedly. A falling
// line leaves the pending flag latched; a line rising while its handler runs pends it for after
// the return.
void CoreScs::set_irq_level(unsigned irq, bool asserted) {
    if (irq >= kIrqs || level_[irq] == asserted) {
        return;
    }
    level_[irq] = asserted;
    if (asserted) {
        set_pending(16 + irq, true);
    }
}

// --- SysTick -------------------------------------------------------------------------------------

uint32_t CoreScs::systick_val() const {
    if (!counting_) {
        return val_;
    }
    Cycles now = sched_.now();
    // Between reaching 0 and the clock that reloads LOAD, the segment has not begun and the
    // counter reads 0.
    if (now < seg_start_) {
        return 0;
    }
    // Whole clocks only: with HCLK/8, a top of 9 and a start at 100, time 140 gives 5 clocks done
    // and a value of 4.
    Cycles done = (now - seg_start_) / systick_unit();
    return done >= seg_top_ ? 0 : static_cast<uint32_t>(seg_top_ - done);
}

// Begins a segment at time `at` with the counter showing `from`. From 0, one extra clock goes to
// the reload: with LOAD 9 and a 1-cycle clock, a start at 1000 puts the top at 1001 and the next
// zero at 1010, LOAD + 1 clocks later.
void CoreScs::systick_start(Cycles at, uint32_t from) {
    counting_ = true;
    Cycles unit = systick_unit();
    if (from == 0) {
        // The first clock loads LOAD.
        seg_start_ = at + unit;
        seg_top_ = load_;
    } else {
        seg_start_ = at;
        seg_top_ = from;
    }
    // With a top of 0 there is no further zero to wait for; counting_ stays true and VAL reads 0.
    if (seg_top_ > 0) {
        zero_at_ = seg_start_ + static_cast<Cycles>(seg_top_) * unit;
        tick_.schedule_at(zero_at_);
    } else {
        tick_.cancel();
    }
}

Cycles CoreScs::systick_hold(Cycles before, uint32_t primask) {
    if (primask != 0 || !active_.empty()) {
        return kNever;
    }
    const Cycles at = systick_park(before);
    if (at != kNever) {
        // Pushed directly and not through activate(), because systick_take() counts the entries of
        // the run.
        active_.push_back(kSysTick);
    }
    return at;
}

Cycles CoreScs::systick_park(Cycles before) {
    // The wrap must be the next event, and its time plus the entry cost must fall before both the
    // caller's limit and the event after it; otherwise something else could be due before the
    // handler starts.
    if ((ctrl_ & 0x3u) != 0x3u || pending_count_ != 0 || !active_.empty() || !enabled_[kSysTick] ||
        !sched_.is_next(tick_) || zero_at_ < sched_.now() ||
        zero_at_ + kEntryCycles >= std::min(before, sched_.second_event_time()) || load_ == 0) {
        return kNever;
    }
    // From here the tick is counting without a queued event, the state that systick_unpark()
    // recognises.
    tick_.cancel();
    run_unit_ = systick_unit();
    run_span_ = static_cast<Cycles>(load_) * run_unit_;
    // The segments after the coming wrap all start from LOAD. systick_take() and systick_took()
    // move only the times, so the top is set here once.
    seg_top_ = load_;
    return zero_at_;
}

// Valid only after a systick_hold() that did not return kNever: the pop assumes that the SysTick
// entry pushed there is the last one.
void CoreScs::systick_release() {
    active_.pop_back();
    systick_unpark();
}

void CoreScs::systick_unpark() {
    // A handler may have stopped the counter, or restarted it and so queued a new event; in both
    // cases there is nothing to put back.
    if (counting_ && seg_top_ > 0 && !tick_.pending()) {
        tick_.schedule_at(zero_at_);
    }
}

// The next segment is measured from zero_at_, the computed time of the wrap, not from the current
// time, so the period does not drift. COUNTFLAG is set even when TICKINT is off.
void CoreScs::systick_zero() {
    ctrl_ |= kCountFlag;
    if (ctrl_ & 0x2u) {
        set_pending(kSysTick, true);
    }
    // The next clock reloads LOAD; a LOAD of 0 stops the counter at 0.
    systick_start(zero_at_, 0);
}

void CoreScs::systick_write_ctrl(uint32_t v) {
    bool was = ctrl_ & 1u;
    uint32_t old_src = ctrl_ & 0x4u;
    // Read before ctrl_ changes, because the value depends on the clock source that has been in
    // force until now.
    uint32_t current = systick_val();
    ctrl_ = (ctrl_ & kCountFlag) | (v & 0x7u);
    bool is = ctrl_ & 1u;
    // Stopping freezes the value, starting resumes from it, and a new clock source counts on from
    // the current value at the new rate: 500 left on HCLK/8 would take 4000 cycles, on HCLK 500. A
    // write that changes only TICKINT leaves the segment alone, as that bit is looked at when the
    // counter reaches 0.
    if (was && !is) {
        val_ = current;
        counting_ = false;
        tick_.cancel();
    } else if (!was && is) {
        systick_start(sched_.now(), val_);
    } else if (was && is && old_src != (ctrl_ & 0x4u)) {
        systick_start(sched_.now(), current);
    }
}

// --- registers -----------------------------------------------------------------------------------

uint32_t CoreScs::read32(uint32_t offset) {
    if (offset >= kIpr && offset < kIprEnd) {
        unsigned irq = offset - kIpr;
        uint32_t v = 0;
        for (unsigned i = 0; i < 4 && irq + i < kIrqs; ++i) {
            v |= static_cast<uint32_t>(prio_[16 + irq + i]) << (8 * i);
        }
        return v;
    }
    // Builds one word of a bank from per-exception state. The second word starts at interrupt 32
    // and ends at 59, so its top four bits read 0.
    auto bits = [&](uint32_t base, auto pred) {
        unsigned first = (offset - base) * 8;  // 32 interrupts per word
        uint32_t v = 0;
        for (unsigned i = 0; i < 32 && first + i < kIrqs; ++i) {
            if (pred(16 + first + i)) {
                v |= 1u << i;
            }
        }
        return v;
    };
    switch (offset) {
        case kStCtrl: {
            uint32_t v = ctrl_;
            // The caller still gets the flag in `v`; only the next read finds it cleared.
            ctrl_ &= ~kCountFlag;
            return v;
        }
        case kStLoad:
            return load_;
        case kStVal:
            return systick_val();
        case kStCalib:
            return 0x40000000u | 13499u;  // no exact 10 ms; 10 ms of HCLK/8 would be 13500
        case kIser:
        case kIser + 4:
        case kIcer:
        case kIcer + 4:
            return bits(offset >= kIcer ? kIcer : kIser, [&](unsigned e) { return enabled_[e]; });
        case kIspr:
        case kIspr + 4:
        case kIcpr:
        case kIcpr + 4:
            return bits(offset >= kIcpr ? kIcpr : kIspr, [&](unsigned e) { return pending_[e]; });
        case kIabr:
        case kIabr + 4:
            return bits(kIabr, [&](unsigned e) { return active(e); });
        case kCpuid:
            return 0x412FC231u;
        case kIcsr: {
            uint32_t v = active_exception() & 0x1FFu;
            if (active_.size() <= 1) {
                v |= 1u << 11;
            }
            // Reports the best pending enabled exception whether or not it could pre-empt now, so
            // masks and active handlers play no part.
            unsigned best = 0;
            int best_prio = 0;
            bool isr = false;
            for (unsigned e = 2; e < kExceptions; ++e) {
                if (!pending_[e]) {
                    continue;
                }
                // Set for a pending interrupt even when it is disabled, unlike the vector number
                // below.
                if (e >= 16) {
                    isr = true;
                }
                if (enabled_[e] && (best == 0 || priority(e) < best_prio)) {
                    best = e;
                    best_prio = priority(e);
                }
            }
            v |= (best & 0x3FFu) << 12;
            if (isr) {
                v |= 1u << 22;
            }
            if (pending_[kSysTick]) {
                v |= kIcsrPendStSet;
            }
            if (pending_[14]) {
                v |= kIcsrPendSvSet;
            }
            if (pending_[2]) {
                v |= kIcsrNmiPendSet;
            }
            return v;
        }
        case kVtor:
            return vtor_;
        case kAircr:
            // The key field reads as 0xFA05, the complement of the 0x05FA that a write needs.
            return 0xFA050000u | (prigroup_ << 8);
        case kScr:
            return scr_;
        case kCcr:
            return ccr_;
        case kShpr1:
        case kShpr1 + 4:
        case kShpr3: {
            // Each byte belongs to one exception: SHPR1 covers 4 to 7, the next word 8 to 11 and
            // SHPR3 12 to 15, which puts SysTick in the top byte of SHPR3.
            unsigned first = 4 + (offset - kShpr1);
            uint32_t v = 0;
            for (unsigned i = 0; i < 4; ++i) {
                v |= static_cast<uint32_t>(prio_[first + i]) << (8 * i);
            }
            return v;
        }
        case kShcsr:
            return shcsr_;
        case kCfsr:
            return cfsr_;
        case kHfsr:
            return hfsr_;
        case kMmfar:
            return mmfar_;
        case kBfar:
            return bfar_;
        default:
            return 0;
    }
}

void CoreScs::write32(uint32_t offset, uint32_t value) {
    if (offset >= kIpr && offset < kIprEnd) {
        unsigned irq = offset - kIpr;
        for (unsigned i = 0; i < 4 && irq + i < kIrqs; ++i) {
            // The low four bits are dropped, so 0xFF reads back as 0xF0.
            prio_[16 + irq + i] = static_cast<uint8_t>((value >> (8 * i)) & 0xF0u);
        }
        return;
    }
    // Acts only on the 1 bits of the value, so firmware can change one interrupt without reading
    // the others first.
    auto each = [&](uint32_t base, auto fn) {
        unsigned first = (offset - base) * 8;
        for (unsigned i = 0; i < 32 && first + i < kIrqs; ++i) {
            if (value & (1u << i)) {
                fn(16 + first + i);
            }
        }
    };
    switch (offset) {
        case kStCtrl:
            systick_write_ctrl(value);
            return;
        case kStLoad:
            // Only stored: the running segment keeps its top, and the new value counts from the
            // next reload.
            load_ = value & 0xFFFFFFu;
            return;
        case kStVal:
            val_ = 0;
            ctrl_ &= ~kCountFlag;
            if (counting_) {
                // Goes straight to the reload without passing through systick_zero(), so the write
                // neither sets COUNTFLAG nor pends the exception.
                systick_start(sched_.now(), 0);
            }
            return;
        case kIser:
        case kIser + 4:
            each(kIser, [&](unsigned e) { enabled_[e] = true; });
            return;
        case kIcer:
        case kIcer + 4:
            // Disabling keeps the pending flag, so an interrupt that came meanwhile can be taken
            // once it is enabled again.
            each(kIcer, [&](unsigned e) { enabled_[e] = false; });
            return;
        case kIspr:
        case kIspr + 4:
            each(kIspr, [&](unsigned e) { set_pending(e, true); });
            return;
        case kIcpr:
        case kIcpr + 4:
            // For an active interrupt the flag is just cleared; if its line is still high,
            // deactivate() pends it on return.
            each(kIcpr, [&](unsigned e) {
                // A line that is still high pends again at once.
                set_pending(e, level_[e - 16] && !active(e));
            });
            return;
        case kIcsr:
            // When a write has both the clear and the set bit, clear wins; PendSV below follows
            // the same rule.
            if (value & kIcsrPendStClr) {
                set_pending(kSysTick, false);
            } else if (value & kIcsrPendStSet) {
                set_pending(kSysTick, true);
            }
            if (value & kIcsrPendSvClr) {
                set_pending(14, false);
            } else if (value & kIcsrPendSvSet) {
                set_pending(14, true);
            }
            if (value & kIcsrNmiPendSet) {
                set_pending(2, true);
            }
            return;
        case kVtor:
            vtor_ = value & 0x3FFFFF80u;
            return;
        case kAircr:
            // Without the key the whole write is dropped, PRIGROUP included.
            if ((value >> 16) != 0x05FAu) {
                return;
            }
            prigroup_ = (value >> 8) & 0x7u;
            if ((value & 0x4u) && on_reset_request) {
                on_reset_request();
            }
            return;
        case kScr:
            scr_ = value & 0x16u;
            return;
        case kCcr:
            ccr_ = value & 0x31Bu;
            return;
        case kShpr1:
        case kShpr1 + 4:
        case kShpr3: {
            unsigned first = 4 + (offset - kShpr1);
            for (unsigned i = 0; i < 4; ++i) {
                prio_[first + i] = static_cast<uint8_t>((value >> (8 * i)) & 0xF0u);
            }
            return;
        }
        case kShcsr:
            shcsr_ = value & 0x00070000u;
            return;
        case kCfsr:
            cfsr_ &= ~value;
            return;
        case kHfsr:
            hfsr_ &= ~value;
            return;
        case kStir:
            // Takes an interrupt number, not an exception number: 5 pends exception 21. Numbers
            // from 60 up are ignored.
            if ((value & 0x1FFu) < kIrqs) {
                set_pending(16 + (value & 0x1FFu), true);
            }
            return;
        default:
            return;
    }
}

}  // namespace sim
