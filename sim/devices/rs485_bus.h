// The RS-485 field bus: one half-duplex wire that the gateway's USART1 and any number of device
// models share.
//
// Every character put on the wire is heard by every other member, its start bit as it begins
// (SerialSink::on_start) and the character at its end. The gateway reaches the wire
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

// How a device model's replies go on the wire: what real slaves, meters and the adapters in
// front of them may do, each a setting (the default: a reply back to back at the nominal rate).
// - Pauses inside a reply. Modbus over Serial Line v1.02 (2.5.1.1) wants the characters of a
//   frame within 1.5 character times, yet slaves that handle one interrupt per byte or run a
//   busy task leave gaps from a fraction of a character to well past t1.5 and t3.5; DL/T
//   645-2007 allows up to 500 ms between the bytes of a frame. `pause` after every byte
//   (`every` 1), or after every `every` bytes: a USB serial adapter delivers in packets (an FTDI
//   chip holds its bytes up to its 16 ms latency timer, CH340 and CP210x adapters forward one USB
//   packet per 1 ms frame).
// - A baud clock off the nominal rate by `clock_ppm` parts per million (±20000 is ±2 %, what an
//   RC oscillator or a coarse divider gives); the device receives with the same clock.
// - An echo: every request the device takes up is first heard back on the wire, `echo_delay`
//   after its end (a half-duplex adapter without echo suppression in front of a PC program,
//   a repeater), before the reply.
struct WirePacing {
    Cycles pause = 0;
    unsigned every = 1;
    int32_t clock_ppm = 0;
    bool echo = false;
    Cycles echo_delay = 0;  // 0: one character time
};

// `nominal` at the rate a clock `ppm` off gives.
Frame off_rate(Frame nominal, int32_t ppm);
// Queues `bytes` on `tx` as `pacing` spaces them, from when the line is free (not before now).
void send_paced(Scheduler& scheduler, SerialTx& tx, const std::vector<uint8_t>& bytes,
                const WirePacing& pacing);
// With `pacing.echo`: queues the request heard back, `pacing.echo_delay` (0: one `char_time`)
// after its `end`, before the device's reply. Nothing otherwise.
void send_echo(Scheduler& scheduler, SerialTx& tx, const std::vector<uint8_t>& request, Cycles end,
               const WirePacing& pacing, Cycles char_time);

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
    void on_talk_start(Member& from, const WireChar& c);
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
