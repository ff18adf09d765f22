// The fuzz targets' small board (see fuzz_port.h).
#include "fuzz_port.h"

#include <algorithm>

#include "gd32_reg_backend.h"
#include "gd32f10x.h"

namespace fuzzport {

namespace {

// The shim's functions are free functions with no context argument, so they reach the rig through
// this pointer. The constructor sets it and the destructor clears it, which allows one rig at a
// time.
Rig* g_rig = nullptr;

// A bus access costs a few core cycles, so a loop that polls a flag moves time on.
constexpr sim::Cycles kAccessCycles = 4;
constexpr sim::Cycles kCyclesPerMs = sim::kCoreHz / 1000;
// Ticks run from 0 to 2147483646 and then start again at 0, so the signed result is never
// negative.
constexpr uint32_t kTickCycle = 2147483647U;
constexpr uint32_t kBlockSize = 0x400;

}  // namespace

Rig& rig() {
    check(g_rig != nullptr);
    return *g_rig;
}

Rig::Rig(uint32_t tick_at_start) : tick_at_start_(tick_at_start % kTickCycle) {
    check(g_rig == nullptr);
    g_rig = this;
}

// The body runs before the members are destroyed, so the events and ports go while the scheduler
// they were built on still exists.
Rig::~Rig() {
    for (sim::Event* e : holds_) {
        delete e;
    }
    for (sim::Usart* u : owned_) {
        delete u;
    }
    g_rig = nullptr;
}

// The interrupt number handed to the USART is the index its entry is about to get in ports_, and
// set_irq_level relies on that match. The entry is added before the registers are written, so a
// level raised by those writes has a place to land. The writes go straight to the model: no time
// passes and no handler runs during set-up.
sim::Usart& Rig::attach(uint32_t base, void (*handler)(), const sim::Frame& frame) {
    const uint32_t pclk = base == USART0 ? 108000000U : 54000000U;
    auto* u = new sim::Usart(sched_, *this, static_cast<unsigned>(ports_.size()), "port",
                             [pclk] { return pclk; });
    owned_.push_back(u);
    ports_.push_back(Port{base, handler, u, false});
    uint32_t ctl0 = sim::Usart::kUen | sim::Usart::kTen | sim::Usart::kRen | sim::Usart::kRbneie |
                    sim::Usart::kIdleie;
    if (frame.parity != sim::Parity::kNone) {
        // With parity on, the word grows to 9 bits so that 8 data bits remain beside the parity
        // bit.
        ctl0 |= sim::Usart::kPcen | sim::Usart::kWl;
        if (frame.parity == sim::Parity::kOdd) {
            ctl0 |= sim::Usart::kPm;
        }
    }
    // Half the baud rate is added to round to the nearest divisor: 54 MHz at 115200 is 468.75 and
    // gives 469.
    u->write32(sim::Usart::kBaud, (pclk + frame.baud / 2) / frame.baud);
    u->write32(sim::Usart::kCtl1, frame.stop_bits == 2 ? (2U << 12) : 0U);
    u->write32(sim::Usart::kCtl0, ctl0);
    return *u;
}

// The pointer leads into a vector that attach can reallocate, so it must not be kept across an
// attach.
Rig::Port* Rig::find(uint32_t address) {
    for (Port& p : ports_) {
        if (address >= p.base && address < p.base + kBlockSize) {
            return &p;
        }
    }
    return nullptr;
}

void Rig::set_irq_level(unsigned irq, bool asserted) {
    if (irq < ports_.size()) {
        ports_[irq].level = asserted;
    }
}

void Rig::hold_at(sim::Cycles when, sim::Cycles cycles) {
    auto* e = new sim::Event(sched_, "hold", [this, cycles] {
        // Taking the maximum means an overlapping hold can lengthen the current one but never
        // shorten it.
        hold_until_ = std::max(hold_until_, sched_.now() + cycles);
    });
    holds_.push_back(e);
    e->schedule_at(std::max(when, sched_.now()));
}

void Rig::take_interrupts() {
    // A handler's own register accesses come back here through settle; the flag keeps handlers
    // from nesting. A masked request is not lost, since its level stays in the port.
    if (in_handler_ || masked_) {
        return;
    }
    // The processor is busy elsewhere: time passes, characters land, nothing here runs.
    while (sched_.now() < hold_until_) {
        sched_.run_until(hold_until_);
    }
    for (size_t i = 0; i < ports_.size(); ++i) {
        unsigned repeats = 0;
        // The request is a level: the handler is called again until the USART drops it, and a
        // handler that never clears its cause trips the check.
        while (ports_[i].level) {
            check(++repeats <= kMaxHandlerRepeats);
            in_handler_ = true;
            ports_[i].handler();
            in_handler_ = false;
        }
    }
}

void Rig::settle() {
    sched_.run_due();
    take_interrupts();
}

uint32_t Rig::read32(uint32_t address) {
    // Time moves and due interrupts run before the access itself, so a read sees the registers as
    // the handler left them.
    sched_.advance(kAccessCycles);
    settle();
    Port* p = find(address);
    return p != nullptr ? p->usart->read32(address - p->base) : 0U;
}

void Rig::write32(uint32_t address, uint32_t value) {
    sched_.advance(kAccessCycles);
    settle();
    Port* p = find(address);
    if (p != nullptr) {
        p->usart->write32(address - p->base, value);
    }
}

void Rig::run_until(sim::Cycles when) {
    settle();
    while (sched_.now() < when) {
        // Stepping from event to event lets a handler run when its interrupt arises, not at the
        // end of the wait. A hold or a handler's accesses can carry time past the requested
        // moment.
        sched_.run_until(std::min(when, sched_.next_event_time()));
        take_interrupts();
    }
}

void Rig::wait_hint() {
    // To the next event, but never more than a millisecond, so that a wait on the clock alone
    // still ends.
    run_until(std::min(sched_.next_event_time(), sched_.now() + kCyclesPerMs));
}

int32_t Rig::tick() const {
    // The sum is made in 64 bits and wrapped afterwards: a start of 2147483646 reads 0 one
    // millisecond later.
    const uint64_t ms = tick_at_start_ + sched_.now() / kCyclesPerMs;
    return static_cast<int32_t>(ms % kTickCycle);
}

void Rig::delay_ms(uint32_t count) {
    // The count is widened before the multiplication so that a long delay is not cut to 32 bits.
    run_until(sched_.now() + std::max(static_cast<sim::Cycles>(count) * kCyclesPerMs, min_delay_));
}

uint16_t modbus_crc(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) {
            crc = (crc & 1U) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001U)
                                  : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

uint16_t xmodem_crc(const uint8_t* p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        // This CRC takes the high bit first, so the byte enters at the top; the reflected Modbus
        // form above enters it at the bottom and shifts right.
        crc ^= static_cast<uint16_t>(p[i] << 8);
        for (int b = 0; b < 8; ++b) {
            crc = (crc & 0x8000U) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021U)
                                       : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

}  // namespace fuzzport

// The chip layer's register shim, bound to the rig.
namespace gd32::backend {

uint32_t read32(uint32_t address) {
    return fuzzport::rig().read32(address);
}
void write32(uint32_t address, uint32_t value) {
    fuzzport::rig().write32(address, value);
}
void wait_hint() {
    fuzzport::rig().wait_hint();
}
void dsb() {}
void isb() {}
void nop() {}
void disable_irq() {
    fuzzport::rig().set_primask(true);
}
// Unmasking runs nothing by itself; a waiting interrupt is taken at the next register access or
// wait.
void enable_irq() {
    fuzzport::rig().set_primask(false);
}

}  // namespace gd32::backend

// The time base on the rig's clock (the firmware's own needs the SysTick exception).
int32_t gettick(void) {
    // Reading the tick costs no virtual time, so a loop waiting on it must also touch a register
    // or call wait_hint to get anywhere.
    return fuzzport::rig().tick();
}

void delay_1ms(uint32_t count) {
    fuzzport::rig().delay_ms(count);
}
