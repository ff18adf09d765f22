// The processor of a board: what executes the firmware. A board has exactly one, chosen by its
// configuration, and everything else on the board (bus, peripheral models, scheduler, device
// models, traces, reset records) is the same whichever it is:
// - NativeCore runs the host build of the firmware as a coroutine on the host thread;
// - EmulatedCore runs the chip build's ELF instruction by instruction on an emulated Cortex-M3.
// The board calls a core only from the thread that drives it.
#pragma once

#include <cstdint>
#include <functional>

#include "gw_image.h"
#include "sim_time.h"

namespace sim {

class DebugTarget;
enum class ResetCause : uint8_t;

class Core {
  public:
    virtual ~Core() = default;

    // Starts the firmware from its reset entry at the next run.
    virtual void boot() = 0;
    virtual bool booted() const = 0;
    // Runs the firmware (or idles, time running from event to event) until virtual time reaches
    // `end`, `pred` holds or time cannot go on; returns whether `pred` held. A reset on the way is
    // carried out (the board's complete_reset()) and the run goes on.
    virtual bool run(Cycles end, const std::function<bool()>* pred) = 0;
    // Runs a host function in the firmware's context; false when the core cannot (see
    // Board::call).
    virtual bool call(const std::function<void()>& fn, Cycles end) = 0;
    // Whether the firmware is executing right now (a reset must then leave it first).
    virtual bool executing() const = 0;
    // Called by Board::reset() while executing(): stop the firmware where it stands. The core's
    // run() then completes the reset.
    virtual void leave_for_reset() = 0;
    // After the board has reset its models: the firmware back to its state at reset.
    virtual void after_reset(ResetCause cause) = 0;
    // Firmware RAM as the DMA sees it; null outside it.
    virtual uint8_t* resolve(uint32_t address, uint32_t length) = 0;
    virtual uint32_t primask() const = 0;
    // The host image, null on a core that runs no host image.
    virtual const gw_image* image() const { return nullptr; }
    // The debugger's view of the core, null when it has none.
    virtual DebugTarget* debug_target() { return nullptr; }
};

// Repeated identical register reads (the fast-poll rule, shared by both cores): true on the
// eighth read in a row of the same value from the same address with nothing in between
// (`epoch` unchanged), when time may run on to the next event.
class PollWatch {
  public:
    bool repeated(uint32_t address, uint32_t value, uint64_t epoch) {
        bool hit = false;
        if (address == addr_ && value == value_ && epoch == epoch_) {
            if (++repeats_ >= 8) {
                hit = true;
                repeats_ = 0;
            }
        } else {
            addr_ = address;
            value_ = value;
            repeats_ = 0;
        }
        epoch_ = epoch;
        return hit;
    }
    // After the caller moved time on: the next read starts a new run of repeats.
    void moved(uint64_t epoch) { epoch_ = epoch; }

  private:
    uint32_t addr_ = 0;
    uint32_t value_ = 0;
    unsigned repeats_ = 0;
    uint64_t epoch_ = 0;
};

}  // namespace sim
