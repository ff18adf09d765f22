/*
 * Models the watchdog as one scheduled expiry event instead of a ticking count. Keys written to
 * the control register arm or re-arm that event through reload(), and the event calls on_expire
 * when simulated time reaches it. Prescaler and reload writes need the unlock key first; they
 * change the stored value at once and raise a busy bit that a timed event clears. A running count
 * keeps its old deadline until the next reload().
 */
#include "fwdgt.h"

namespace sim {

namespace {
constexpr uint32_t kCtl = 0x00, kPsc = 0x04, kRld = 0x08, kStat = 0x0C;
constexpr uint32_t kPud = 1u << 0, kRud = 1u << 1;
constexpr Cycles kUpdate = 5 * Fwdgt::kLsiTick;
}  // namespace

Fwdgt::Fwdgt(Scheduler& scheduler)
    : sched_(scheduler),
      expire_(scheduler, "fwdgt.expire",
              [this] {
                  if (on_expire)
                      on_expire();
              }),
      psc_done_(scheduler, "fwdgt.psc", [this] { stat_ &= ~kPud; }),
      rld_done_(scheduler, "fwdgt.rld", [this] { stat_ &= ~kRud; }) {}

uint32_t Fwdgt::read32(uint32_t offset) {
    switch (offset) {
        case kPsc:
            return psc_;
        case kRld:
            return rld_;
        case kStat:
            return stat_;
        default:
            return 0;
    }
}

void Fwdgt::write32(uint32_t offset, uint32_t value) {
    switch (offset) {
        case kCtl:
            switch (value & 0xFFFFu) {
                case 0x5555:
                    unlocked_ = true;
                    return;
                case 0xAAAA:
                    unlocked_ = false;
                    if (running_) {
                        reload();
                    }
                    return;
                case 0xCCCC:
                    unlocked_ = false;
                    // A start key on a counter that already runs does not move the deadline.
                    if (!running_) {
                        running_ = true;
                        reload();
                    }
                    return;
                default:
                    unlocked_ = false;
                    return;
            }
        case kPsc:
            if (unlocked_) {
                psc_ = value & 0x7u;
                stat_ |= kPud;
                psc_done_.schedule_in(kUpdate);
            }
            return;
        case kRld:
            if (unlocked_) {
                rld_ = value & 0xFFFu;
                stat_ |= kRud;
                rld_done_.schedule_in(kUpdate);
            }
            return;
        default:
            return;
    }
}

void Fwdgt::reload() {
    // Prescaler codes 6 and 7 both divide by 256.
    uint8_t p = static_cast<uint8_t>(psc_ > 6 ? 6 : psc_);
    // With the reset values, code 0 and 0xFFF, this is 4096 * 4 * 2700 = 44,236,800 core cycles,
    // or 0.4096 s.
    expire_.schedule_in(timeout(p, static_cast<uint16_t>(rld_)));
}

void Fwdgt::start(uint8_t prescaler, uint16_t reload_value) {
    psc_ = prescaler & 0x7u;
    rld_ = reload_value & 0xFFFu;
    running_ = true;
    reload();
}

void Fwdgt::reset() {
    running_ = false;
    unlocked_ = false;
    psc_ = 0;
    rld_ = 0xFFF;
    stat_ = 0;
    // Pending events must go too, or an old deadline would still call on_expire after the reset.
    expire_.cancel();
    psc_done_.cancel();
    rld_done_.cancel();
}

}  // namespace sim
