/*
 * Computes pin levels from mode registers, output latch and outside drive, and turns level changes
 * into interrupt requests. Register writes, drive() and set_af_level() end in Gpio::update(),
 * which reports the pins that differ through on_change. Pins installs that hook: it passes the
 * level to Exti when AFIO's selection names the port for that line, then to the watchers. Exti
 * latches selected edges in PD and derives the interrupt levels from PD and INTEN. Until Pins is
 * constructed the hooks are empty and changes reach nobody.
 */
#include "gpio.h"

#include <cstdlib>

namespace sim {

namespace {
constexpr uint32_t kCtl0 = 0x00, kCtl1 = 0x04, kIstat = 0x08, kOctl = 0x0C, kBop = 0x10, kBc = 0x14,
                   kLock = 0x18;
constexpr uint32_t kInten = 0x00, kEven = 0x04, kRten = 0x08, kFten = 0x0C, kSwiev = 0x10,
                   kPd = 0x14;
}  // namespace

// --- GPIO ----------------------------------------------------------------------------------------

Gpio::Gpio(char port) : port_(port) {
    reset();
}

// Each control register holds eight pins of four bits: pin 10 is found in ctl1_, bits 8 to 11.
uint32_t Gpio::mode(unsigned pin) const {
    uint32_t ctl = pin < 8 ? ctl0_ : ctl1_;
    return (ctl >> (4 * (pin % 8))) & 0xFu;
}

// Works from the stored state alone and leaves levels_ untouched, so update() can compare old and
// new.
uint16_t Gpio::compute() const {
    uint16_t out = 0;
    for (unsigned pin = 0; pin < 16; ++pin) {
        uint32_t m = mode(pin);
        uint32_t md = m & 0x3u;
        uint32_t cnf = m >> 2;
        bool ext = (ext_ >> pin) & 1u;
        bool driven = (driven_ >> pin) & 1u;
        bool latch = (octl_ >> pin) & 1u;
        bool af = (af_ >> pin) & 1u;
        bool v;
        if (md == 0) {
            switch (cnf) {
                case 0:  // analog
                    v = false;
                    break;
                case 2:  // pull-up/down
                    // Nothing clears a bit of driven_, so the pull counts only until the first
                    // drive() of the pin; from then on the outside level wins.
                    v = driven ? ext : latch;
                    break;
                default:  // floating
                    v = ext;
                    break;
            }
        } else {
            switch (cnf) {
                case 0:
                    v = latch;
                    break;
                case 1:
                    // Open drain: a 0 in the latch pulls the line low whatever is outside. With a
                    // 1, a pin driven low from outside reads low, and one that was not driven
                    // reads high.
                    v = latch && (driven ? ext : true);
                    break;
                case 2:
                    v = af;
                    break;
                default:
                    v = af && (driven ? ext : true);
                    break;
            }
        }
        out |= static_cast<uint16_t>(v) << pin;
    }
    return out;
}

void Gpio::update() {
    uint16_t now = compute();
    uint16_t diff = now ^ levels_;
    // Stored before the callbacks run: a callback that drives another pin of this port re-enters
    // update(), which must compare with these levels or it would report the same change twice.
    levels_ = now;
    if (diff && on_change) {
        for (unsigned pin = 0; pin < 16; ++pin) {
            if ((diff >> pin) & 1u) {
                on_change(pin, (now >> pin) & 1u);
            }
        }
    }
}

uint32_t Gpio::read32(uint32_t offset) {
    switch (offset) {
        case kCtl0:
            return ctl0_;
        case kCtl1:
            return ctl1_;
        case kIstat:
            return levels_;
        case kOctl:
            return octl_;
        case kLock:
            return lock_;
        default:
            return 0;
    }
}

void Gpio::write32(uint32_t offset, uint32_t value) {
    switch (offset) {
        case kCtl0:
            ctl0_ = value;
            break;
        case kCtl1:
            ctl1_ = value;
            break;
        case kOctl:
            octl_ = value & 0xFFFFu;
            break;
        case kBop:
            // The upper half clears first, then the lower half sets. With octl_ at 0x0002, writing
            // 0x00030001 clears bits 0 and 1 and then sets bit 0, which leaves 0x0001.
            octl_ = (octl_ & ~(value >> 16)) | (value & 0xFFFFu);
            break;
        case kBc:
            octl_ &= ~(value & 0xFFFFu);
            break;
        case kLock:
            lock_ = value & 0x1FFFFu;
            // No level depends on the lock bits, so update() is skipped.
            return;
        default:
            return;
    }
    update();
}

// ext_ and driven_ are kept, since what is wired to the pins does not reset with the chip. Pins
// whose level changes are still reported through on_change.
void Gpio::reset() {
    // The nibble 0x4 is MD 0 with CTL 1, a floating input, for all 16 pins.
    ctl0_ = ctl1_ = 0x44444444u;
    octl_ = 0;
    lock_ = 0;
    af_ = 0xFFFF;
    update();
}

void Gpio::drive(unsigned pin, bool level) {
    driven_ |= static_cast<uint16_t>(1u << pin);
    ext_ = static_cast<uint16_t>(level ? (ext_ | (1u << pin)) : (ext_ & ~(1u << pin)));
    update();
}

// The level is stored whatever the pin's mode, and shows once the mode selects an
// alternate-function output.
void Gpio::set_af_level(unsigned pin, bool level) {
    af_ = static_cast<uint16_t>(level ? (af_ | (1u << pin)) : (af_ & ~(1u << pin)));
    update();
}

// --- AFIO ----------------------------------------------------------------------------------------

Afio::Afio()
    : regs_({
          {0x00, "EC", 0, 0xFFu, 0, nullptr, nullptr},
          {0x04, "PCF0", 0, 0x0F1FFFFFu, 0, nullptr, nullptr},
          {0x08, "EXTISS0", 0, 0xFFFFu, 0, nullptr,
           [this](uint32_t, uint32_t) {
               if (on_select)
                   on_select(true);
           }},
          {0x0C, "EXTISS1", 0, 0xFFFFu, 0, nullptr,
           [this](uint32_t, uint32_t) {
               if (on_select)
                   on_select(true);
           }},
          {0x10, "EXTISS2", 0, 0xFFFFu, 0, nullptr,
           [this](uint32_t, uint32_t) {
               if (on_select)
                   on_select(true);
           }},
          {0x14, "EXTISS3", 0, 0xFFFFu, 0, nullptr,
           [this](uint32_t, uint32_t) {
               if (on_select)
                   on_select(true);
           }},
          {0x1C, "PCF1", 0, 0x000007E0u, 0, nullptr, nullptr},
      }) {}

unsigned Afio::exti_port(unsigned line) const {
    uint32_t reg = regs_.at(0x08 + 4 * (line / 4));
    return (reg >> (4 * (line % 4))) & 0xFu;
}

// --- EXTI ----------------------------------------------------------------------------------------

Exti::Exti(IrqSink& irq)
    : irq_(irq),
      regs_({
          {kInten, "INTEN", 0, kLineMask, 0, nullptr,
           [this](uint32_t, uint32_t) { update_irqs(); }},
          {kEven, "EVEN", 0, kLineMask, 0, nullptr, nullptr},
          {kRten, "RTEN", 0, kLineMask, 0, nullptr, nullptr},
          {kFten, "FTEN", 0, kLineMask, 0, nullptr, nullptr},
          {kSwiev, "SWIEV", 0, 0, 0, nullptr,
           [this](uint32_t old, uint32_t written) {
               uint32_t set = written & kLineMask & ~old;
               regs_.at(kSwiev) = old | (written & kLineMask);
               raise(set);
           }},
          {kPd, "PD", 0, 0, kLineMask, nullptr,
           [this](uint32_t, uint32_t written) {
               // With the software bit cleared as well, a later write of 1 to SWIEV counts as a
               // new 0-to-1 change.
               regs_.at(kSwiev) &= ~(written & kLineMask);
               update_irqs();
           }},
      }) {}

void Exti::reset() {
    regs_.reset();
    update_irqs();
}

void Exti::input(unsigned line, bool level) {
    uint32_t bit = 1u << line;
    bool old = inputs_ & bit;
    if (old == level) {
        return;
    }
    // The level is recorded even when neither edge is selected, so that a later edge is judged
    // against the true last level.
    inputs_ = level ? (inputs_ | bit) : (inputs_ & ~bit);
    uint32_t edge = level ? regs_.at(kRten) : regs_.at(kFten);
    if (edge & bit) {
        raise(bit);
    }
}

void Exti::raise(uint32_t lines) {
    // An edge on a line whose INTEN bit is clear is dropped: setting the bit afterwards does not
    // make it pending.
    regs_.at(kPd) |= lines & regs_.at(kInten);
    update_irqs();
}

void Exti::update_irqs() {
    static constexpr struct {
        uint32_t lines;
        unsigned irq;
    } kMap[8] = {{1u << 0, 6},  {1u << 1, 7}, {1u << 2, 8},  {1u << 3, 9},
                 {1u << 4, 10}, {0x3E0u, 23}, {0xFC00u, 40}, {0, 0}};
    static constexpr struct {
        uint32_t lines;
        unsigned irq;
    } kHigh[3] = {{1u << 16, 1}, {1u << 17, 41}, {1u << 18, 42}};
    uint32_t active = regs_.at(kPd) & regs_.at(kInten);
    for (size_t i = 0; i < 7; ++i) {
        bool lv = (active & kMap[i].lines) != 0;
        // irq_level_ holds the level last sent, so the sink hears of these seven only when they
        // change.
        if (lv != irq_level_[i]) {
            irq_level_[i] = lv;
            irq_.set_irq_level(kMap[i].irq, lv);
        }
    }
    // Lines 16..18 share the last slot's bookkeeping bits by line.
    for (const auto& h : kHigh) {
        bool lv = (active & h.lines) != 0;
        irq_.set_irq_level(h.irq, lv);
    }
}

// --- Pins ----------------------------------------------------------------------------------------

Pins::Pins(std::array<Gpio*, 5> ports, Afio& afio, Exti& exti)
    : ports_(ports), afio_(afio), exti_(exti) {
    // The hooks hold this object's address, so it must stay in place as long as the ports and AFIO
    // can call them.
    for (unsigned p = 0; p < 5; ++p) {
        ports_[p]->on_change = [this, p](unsigned pin, bool level) { changed(p, pin, level); };
    }
    // A reset of AFIO comes with the reset of everything: the detectors only take the levels.
    afio_.on_select = [this](bool written) { reselect(written); };
    reselect(false);
}

void Pins::reselect(bool edges) {
    for (unsigned line = 0; line < 16; ++line) {
        unsigned p = afio_.exti_port(line);
        // Ports F and G are not on this package: their inputs read low.
        bool level = p < 5 ? ports_[p]->level(line) : false;
        // Switching a line from a high pin to a low one counts as a falling edge. Lines whose
        // level stays the same return early from input().
        if (edges) {
            exti_.input(line, level);
        } else {
            exti_.sync(line, level);
        }
    }
}

Gpio& Pins::port(Pin pin) const {
    // A port letter below 'A' wraps to a large unsigned value, so the one comparison catches both
    // ends.
    unsigned p = static_cast<unsigned>(pin.port - 'A');
    if (p >= 5 || pin.number >= 16) {
        std::abort();
    }
    return *ports_[p];
}

bool Pins::level(Pin pin) const {
    return port(pin).level(pin.number);
}
bool Pins::is_output(Pin pin) const {
    return port(pin).is_output(pin.number);
}
void Pins::drive(Pin pin, bool level) {
    port(pin).drive(pin.number, level);
}

void Pins::watch(Pin pin, std::function<void(bool)> fn) {
    watchers_[static_cast<unsigned>(pin.port - 'A')][pin.number].push_back(std::move(fn));
}

void Pins::watch_all(std::function<void(char, unsigned, bool)> fn) {
    all_.push_back(std::move(fn));
}

void Pins::changed(unsigned p, unsigned pin, bool level) {
    if (afio_.exti_port(pin) == p) {
        exti_.input(pin, level);
    }
    for (auto& fn : all_) {
        fn(static_cast<char>('A' + p), pin, level);
    }
    for (auto& fn : watchers_[p][pin]) {
        fn(level);
    }
}

}  // namespace sim
