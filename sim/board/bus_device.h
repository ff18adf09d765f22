// What a register-level peripheral model offers the bus, and what the bus offers models.
#pragma once

#include <cstdint>

namespace sim {

class BusDevice {
  public:
    virtual ~BusDevice() = default;
    // Word accesses at an offset from the block's base. Side effects (a read that clears a
    // flag, a write that starts a transfer) happen here.
    virtual uint32_t read32(uint32_t offset) = 0;
    virtual void write32(uint32_t offset, uint32_t value) = 0;
    // Back to the reset state of the chip.
    virtual void reset() = 0;
};

// Interrupt lines into the NVIC. Peripherals drive a level (flag AND enable); the controller
// latches it as pending and takes it again after return while it stays high, as on the core.
class IrqSink {
  public:
    virtual ~IrqSink() = default;
    virtual void set_irq_level(unsigned irq, bool asserted) = 0;
};

// Memory as the DMA sees it: 32-bit bus addresses of firmware RAM turned into host pointers.
class Memory {
  public:
    virtual ~Memory() = default;
    // Null when the address is not firmware RAM.
    virtual uint8_t* resolve(uint32_t address, uint32_t length) = 0;
};

}  // namespace sim

namespace sim {

// The system bus as another master than the core sees it (the DMA): accesses that reach the
// peripheral models with their side effects but take no processor time.
class BusMaster {
  public:
    virtual ~BusMaster() = default;
    virtual uint32_t bus_read32(uint32_t address) = 0;
    virtual void bus_write32(uint32_t address, uint32_t value) = 0;
};

}  // namespace sim
