// The RS-485 field bus: one half-duplex wire that the gateway's USART1 and any number of device
// models share.
//
// Every character put on the wire is heard by every other member. The gateway reaches the wire
// only while its driver-enable pin (PA8) is high for the whole character, and hears the wire only
// while that pin is low (the transceiver's receiver is enabled by the same pin, inverted). A
// character that overlaps another talker's character, or a driver enabled by the gateway, is
// garbled for everyone. Each listener decodes what it hears with its own line settings
// (sim::decode), so a device whose settings differ from the port's sees garbage.
//
// Where the model differs from a real bus: no propagation delay, termination or bias; a garbled
// character is delivered with its payload mixed (AND of the clashing payloads, or inverted bits
// when the other talker's character is not known yet) rather than as undefined levels; a gateway
// character cut by the pin is not delivered at all.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/pins.h"
#include "board/serial_line.h"
#include "board/sim_time.h"

namespace sim {

class Board;
class PtyBridge;
class Usart;

// One character as it went over the wire, for tests that listen in.
struct BusChar {
    WireChar c;
    std::string talker;
    bool garbled = false;
};

class Rs485Bus {
  public:
    explicit Rs485Bus(Scheduler& scheduler);
    ~Rs485Bus();
    Rs485Bus(const Rs485Bus&) = delete;
    Rs485Bus& operator=(const Rs485Bus&) = delete;

    // Joins the board's RS-485 port: USART1's TX and RX and the driver-enable pin PA8.
    void attach_gateway(Board& board);
    // The same with explicit parts (model tests without the firmware).
    void attach_gateway(Usart& usart, PinBus& pins, Pin de_pin = Pin{'A', 8});

    // Joins a device. `listener` hears every other member's characters (null: talk only);
    // `busy` tells whether the member is sending right now (used to find clashes). Returns the
    // sink the member's SerialTx must be connected to. The bus keeps the member until it is
    // destroyed.
    SerialSink* join(const std::string& name, SerialSink* listener, std::function<bool()> busy);

    // Joins a pseudo-terminal bridge: the program on its far side hears the wire (the gateway
    // and every device) and talks on it like any device.
    void join(PtyBridge& bridge, const std::string& name = "pty");

    // Whether a member other than the one that listens through `listener` is sending a
    // character right now (a member whose transmitter holds bytes queued for later counts as
    // sending).
    bool talking_except(const SerialSink* listener) const;

    // What was said on the wire since the last clear: the latest trace_limit() characters, so a
    // gateway that runs for days does not keep every character it ever sent.
    const std::deque<BusChar>& trace() const { return trace_; }
    void clear_trace() { trace_.clear(); }
    // How many characters the trace keeps (0: none).
    void set_trace_limit(size_t chars);
    size_t trace_limit() const { return trace_limit_; }
    static constexpr size_t kDefaultTraceLimit = 65536;
    // Payload bytes of the trace said by `talker` (all talkers when empty), garbled ones included.
    std::vector<uint8_t> bytes_from(const std::string& talker) const;
    // Characters garbled by clashes since creation.
    uint64_t clashes() const { return clashes_; }
    bool driver_enabled() const { return de_high_; }

  private:
    struct Member;
    class Talk;
    friend class Talk;

    void on_talk(Member& from, const WireChar& c);
    void on_gateway_tx(const WireChar& c);

    Scheduler& sched_;
    std::vector<std::unique_ptr<Member>> members_;
    Member* gateway_ = nullptr;
    Usart* gateway_usart_ = nullptr;
    bool de_high_ = false;
    Cycles de_last_high_ = 0;  // last instant the gateway's driver was enabled
    bool de_ever_high_ = false;
    std::deque<BusChar> trace_;
    size_t trace_limit_ = kDefaultTraceLimit;
    uint64_t clashes_ = 0;
};

}  // namespace sim
