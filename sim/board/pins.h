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

// The board's wiring by function: the name a trace, the console and the page give a pin, and
// the peripheral it belongs to. Pins not listed are shown by their port name.
struct BoardSignal {
    const char* peripheral;
    const char* name;
    Pin pin;
};
// clang-format off
inline constexpr BoardSignal kBoardSignals[] = {
    {"led",   "LED",           {'B', 11}},
    {"key",   "KEY",           {'A', 1}},
    {"rs485", "RS485_DE",      {'A', 8}},
    {"modem", "MODEM_POWER",   {'D', 2}},
    {"modem", "MODEM_PWRKEY",  {'C', 1}},
    {"modem", "MODEM_RESET_N", {'B', 8}},
};
// clang-format on
// The signal wired to `pin`; null when it has no function on the board.
inline const BoardSignal* board_signal(Pin pin) {
    for (const auto& s : kBoardSignals) {
        if (s.pin == pin) {
            return &s;
        }
    }
    return nullptr;
}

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
