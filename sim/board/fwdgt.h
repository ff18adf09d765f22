// Free watchdog (FWDGT) of the GD32F10x, at 0x40003000, clocked by the 40 kHz internal
// oscillator.
//
// CTL takes keys: 0xCCCC starts the counter, 0xAAAA reloads it with RLD, 0x5555 unlocks PSC and
// RLD for writing (any other key locks them again). PSC (/4 << n, n up to 6 = /256) and RLD
// (12 bits) take effect at the next reload; STAT shows PUD/RUD while such a write is being
// carried into the counter's clock domain (5 ticks of the 40 kHz clock). Once started the
// counter cannot be stopped; when it reaches zero the chip resets. The time-out is
// (RLD + 1) * divider / 40 kHz: at most 4096 * 256 / 40000 = 26.2144 s.
// Differences from the chip: the counter is not readable there either, so it is modelled as
// one expiry time; the 40 kHz oscillator is exact (the chip's varies between about 30 and
// 60 kHz) and a reload restarts its prescaler phase.
#pragma once

#include <cstdint>
#include <functional>

#include "bus_device.h"
#include "sim_time.h"

namespace sim {

class Fwdgt : public BusDevice {
  public:
    static constexpr Cycles kLsiTick = kCoreHz / 40'000;  // 2700 core cycles

    explicit Fwdgt(Scheduler& scheduler);
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    void reset() override;

    // Starts the counter with the given settings, as code before the image may have done.
    void start(uint8_t prescaler, uint16_t reload);
    bool running() const { return running_; }
    // Virtual time at which the counter reaches zero (kNever when stopped).
    Cycles expiry() const { return running_ ? expire_.when() : kNever; }
    static Cycles timeout(uint8_t prescaler, uint16_t reload) {
        return (static_cast<Cycles>(reload) + 1) * (4u << prescaler) * kLsiTick;
    }

    // Called when the counter reaches zero.
    std::function<void()> on_expire;

  private:
    void reload();

    Scheduler& sched_;
    bool running_ = false;
    bool unlocked_ = false;
    uint32_t psc_ = 0;
    uint32_t rld_ = 0xFFF;
    uint32_t stat_ = 0;
    Event expire_;
    Event psc_done_;
    Event rld_done_;
};

}  // namespace sim
