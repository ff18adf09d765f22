// Pins of the board as the device models see them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sim_time.h"

namespace sim {

struct Pin {
    char port;       // 'A' .. 'E'
    uint8_t number;  // 0 .. 15
    bool operator==(const Pin& o) const { return port == o.port && number == o.number; }
    std::string to_string() const { return std::string("P") + port + std::to_string(number); }
};

// The electrical face of the GPIO blocks.
class PinBus {
  public:
    virtual ~PinBus() = default;
    // Level on the pin: the output latch when the pin is an output, else what is driven from
    // outside (floating inputs read the last external level, high by default).
    virtual bool level(Pin pin) const = 0;
    // Whether the chip drives the pin (configured as a push-pull or open-drain output).
    virtual bool is_output(Pin pin) const = 0;
    // Drives an input from outside (a key, a device line).
    virtual void drive(Pin pin, bool level) = 0;
    // Called whenever the pin's level changes, with the new level, at the current virtual time.
    virtual void watch(Pin pin, std::function<void(bool level)> fn) = 0;
};

}  // namespace sim
