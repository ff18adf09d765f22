// GPIO ports A to E, the alternate-function block (AFIO) and the external interrupt
// controller (EXTI) of the GD32F10x.
//
// GPIO (0x40010800 + 0x400 * n): CTL0/CTL1 pin modes, ISTAT (the level on the pin, outputs
// included), OCTL, BOP (set wins over reset), BC, LOCK. A pin's level: a GPIO output shows
// OCTL; an open-drain output releases the line to the outside level when OCTL is 1; a pulled
// input undriven from outside shows its pull (OCTL selects up or down); a floating input shows
// the last level driven from outside, high by default; an analog input reads 0.
// Differences from the chip: alternate-function outputs (a USART's TX) show a level that the
// peripheral model sets (high, idle, unless it says otherwise), since the serial models carry
// characters, not waveforms; output speed is ignored; LOCK stores its bits and locks nothing.
//
// AFIO (0x40010000): EC, PCF0 (remaps, among them USART2's full remap), EXTISS0..3 (which port
// feeds EXTI lines 0..15), PCF1. Remaps store their bits; pins are not rerouted (device models
// ask usart2_full_remap() where the maintenance port is wired).
//
// EXTI (0x40010400): INTEN, EVEN, RTEN, FTEN, SWIEV, PD (write 1 to clear; clearing also clears
// the software event). An edge selected by RTEN/FTEN on a line whose INTEN is set makes the line
// pending, as the chip's edge detector feeds the pending register through the interrupt mask.
// Lines 0..4 drive their own interrupts, 5..9 and 10..15 share one each, 16..18 go to LVD,
// RTC alarm and USB wake-up. Differences: events (EVEN) wake nothing, since there is no sleep.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "bus_device.h"
#include "pins.h"
#include "registers.h"

namespace sim {

class Gpio : public BusDevice {
  public:
    explicit Gpio(char port);

    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    void reset() override;

    char port() const { return port_; }
    bool level(unsigned pin) const { return (levels_ >> pin) & 1u; }
    uint16_t levels() const { return levels_; }
    bool is_output(unsigned pin) const { return (mode(pin) & 0x3u) != 0; }
    // 4-bit mode field (MD in bits 1:0, CTL in bits 3:2) of a pin.
    uint32_t mode(unsigned pin) const;
    // Drives the pin from outside.
    void drive(unsigned pin, bool level);
    // The level a peripheral puts on an alternate-function output.
    void set_af_level(unsigned pin, bool level);

    // Called for each pin whose level changed: (pin, new level).
    std::function<void(unsigned pin, bool level)> on_change;

  private:
    void update();
    uint16_t compute() const;

    char port_;
    uint32_t ctl0_ = 0, ctl1_ = 0, octl_ = 0, lock_ = 0;
    uint16_t ext_ = 0xFFFF;     // level driven from outside (or last driven)
    uint16_t driven_ = 0;       // pins driven from outside at least once
    uint16_t af_ = 0xFFFF;      // levels of alternate-function outputs
    uint16_t levels_ = 0xFFFF;  // current levels
};

class Afio : public BusDevice {
  public:
    Afio();
    uint32_t read32(uint32_t offset) override { return regs_.read(offset); }
    void write32(uint32_t offset, uint32_t value) override { regs_.write(offset, value); }
    void reset() override {
        regs_.reset();
        if (on_select)
            on_select(false);
    }

    // Called after a write to EXTISS0..3 (true) and after a reset (false), so that the lines
    // see the newly selected pins.
    std::function<void(bool written)> on_select;

    // Port index (0 = A .. 6 = G) that feeds EXTI line `line` (0..15).
    unsigned exti_port(unsigned line) const;
    bool usart2_full_remap() const { return ((regs_.at(0x04) >> 4) & 0x3u) == 0x3u; }

  private:
    RegisterFile regs_;
};

class Exti : public BusDevice {
  public:
    static constexpr unsigned kLines = 19;
    static constexpr uint32_t kLineMask = (1u << kLines) - 1;

    explicit Exti(IrqSink& irq);
    uint32_t read32(uint32_t offset) override { return regs_.read(offset); }
    void write32(uint32_t offset, uint32_t value) override { regs_.write(offset, value); }
    void reset() override;

    // The input of a line changed level (an edge when it differs from the last one).
    void input(unsigned line, bool level);
    // Sets the level a line's edge detector last saw, without an edge (after a reset).
    void sync(unsigned line, bool level) {
        inputs_ = level ? (inputs_ | (1u << line)) : (inputs_ & ~(1u << line));
    }
    uint32_t pending() const { return regs_.at(0x14); }

  private:
    void raise(uint32_t lines);
    void update_irqs();

    IrqSink& irq_;
    RegisterFile regs_;
    uint32_t inputs_ = 0xFFFF;
    std::array<bool, 8> irq_level_{};
};

// The pins of all ports as device models see them. Edges go to EXTI through AFIO's selection.
class Pins : public PinBus {
  public:
    Pins(std::array<Gpio*, 5> ports, Afio& afio, Exti& exti);
    bool level(Pin pin) const override;
    bool is_output(Pin pin) const override;
    void drive(Pin pin, bool level) override;
    void watch(Pin pin, std::function<void(bool level)> fn) override;
    // Also reports every change of every pin (the trace).
    void watch_all(std::function<void(char port, unsigned pin, bool level)> fn);

  private:
    Gpio& port(Pin pin) const;
    void changed(unsigned port, unsigned pin, bool level);
    // Feeds each EXTI line the level of its selected pin; `edges`: as an input change (the
    // multiplexer switching can make an edge), else only as the detector's reference.
    void reselect(bool edges);

    std::array<Gpio*, 5> ports_;
    Afio& afio_;
    Exti& exti_;
    std::array<std::array<std::vector<std::function<void(bool)>>, 16>, 5> watchers_;
    std::vector<std::function<void(char, unsigned, bool)>> all_;
};

}  // namespace sim
