// A small board for fuzz targets that drive firmware code through its serial ports: the
// virtual board's own USART model and event queue behind the chip layer's register shim, an
// interrupt per port taken at every register access and busy-wait, and the time base
// (gettick, delay_1ms) on the same virtual clock. No heap of its own, no other peripheral:
// registers outside the attached ports read 0 and ignore writes.
//
// One Rig lives for one fuzz input; its ports and events die with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "board/serial_line.h"
#include "board/sim_time.h"
#include "board/usart.h"

namespace fuzzport {

// Stops the run with a crash that libFuzzer records as a finding.
inline void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

// Reads the fuzz input front to back; past its end every read is 0.
class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() {
        const uint16_t hi = u8();
        return static_cast<uint16_t>((hi << 8) | u8());
    }
    bool empty() const { return pos_ >= size_; }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

class Rig : public sim::IrqSink {
  public:
    // `tick_at_start`: the value gettick() returns at virtual time 0.
    explicit Rig(uint32_t tick_at_start = 0);
    ~Rig() override;
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // A USART at `base` with its interrupt handler, opened as the firmware's port set-up
    // would: `frame` line settings, transmitter and receiver on, receive and idle-line
    // interrupts enabled.
    sim::Usart& attach(uint32_t base, void (*handler)(), const sim::Frame& frame);

    sim::Scheduler& scheduler() { return sched_; }
    sim::Cycles now() const { return sched_.now(); }

    // From `when` on, a higher-priority handler holds the processor for `cycles`: neither
    // the main loop nor this port's handler runs meanwhile, so flags pile up as on a late
    // interrupt.
    void hold_at(sim::Cycles when, sim::Cycles cycles);

    // Runs virtual time to `when` as the main loop would spend it waiting (interrupts taken).
    void run_until(sim::Cycles when);

    // From now on every delay lasts at least `cycles` (0: as asked): once nothing more will
    // happen on the lines, a long wait of the firmware runs out in few steps.
    void set_min_delay(sim::Cycles cycles) { min_delay_ = cycles; }

    // The shim's side.
    uint32_t read32(uint32_t address);
    void write32(uint32_t address, uint32_t value);
    void wait_hint();
    void set_primask(bool masked) { masked_ = masked; }
    int32_t tick() const;
    void delay_ms(uint32_t count);

    // IrqSink
    void set_irq_level(unsigned irq, bool asserted) override;

    // Longest run of handler calls without the level falling (an interrupt never cleared
    // locks the main loop out); checked against a bound by take_interrupts.
    static constexpr unsigned kMaxHandlerRepeats = 1000;

  private:
    struct Port {
        uint32_t base;
        void (*handler)();
        sim::Usart* usart;
        bool level;
    };
    Port* find(uint32_t address);
    void take_interrupts();
    void settle();

    sim::Scheduler sched_;
    std::vector<Port> ports_;
    std::vector<sim::Usart*> owned_;
    uint32_t tick_at_start_;
    bool in_handler_ = false;
    bool masked_ = false;
    sim::Cycles hold_until_ = 0;
    sim::Cycles min_delay_ = 0;
    std::vector<sim::Event*> holds_;
};

// The rig the shim talks to while a target runs (one at a time).
Rig& rig();

// CRC-16 of Modbus computed bit by bit (reflected 0xA001, initial 0xFFFF), independent of the
// firmware's table.
uint16_t modbus_crc(const uint8_t* p, size_t n);
// CRC-16/XMODEM bit by bit (0x1021, initial 0).
uint16_t xmodem_crc(const uint8_t* p, size_t n);

}  // namespace fuzzport
