// Serial lines between the chip's USARTs and the device models.
//
// A character travels as what a logic analyser would see: its frame settings (rate, payload
// bits, parity, stop bits), its payload and the times its start bit begins and its last stop bit
// ends. The sender owns the timing; a receiver is told of each character when it has ended and
// decodes it with its own settings, so a receiver whose settings differ from the sender's gets
// the garbled value or framing error that sampling the waveform gives.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "sim_time.h"

namespace sim {

enum class Parity : uint8_t { kNone, kEven, kOdd };

struct Frame {
    uint32_t baud = 115200;
    uint8_t data_bits = 8;  // payload bits: 7, 8 or 9 (the parity bit comes on top)
    Parity parity = Parity::kNone;
    uint8_t stop_bits = 1;  // 1 or 2

    // Bits on the line for one character: start + payload + parity + stop.
    unsigned bits() const {
        return 1u + data_bits + (parity != Parity::kNone ? 1u : 0u) + stop_bits;
    }
    // Duration of one character in core cycles.
    Cycles char_time() const { return (static_cast<Cycles>(bits()) * kCoreHz + baud / 2) / baud; }
    Cycles bit_time() const { return (kCoreHz + baud / 2) / baud; }
    bool operator==(const Frame& o) const {
        return baud == o.baud && data_bits == o.data_bits && parity == o.parity &&
               stop_bits == o.stop_bits;
    }
    bool operator!=(const Frame& o) const { return !(*this == o); }
    std::string to_string() const;  // e.g. "9600 8E1"
};

struct WireChar {
    Frame frame;
    uint16_t payload = 0;  // the data_bits low bits are sent, least significant first
    Cycles start = 0;      // start bit begins
    Cycles end = 0;        // last stop bit ends
};

// What a receiver with settings `rx` makes of a character sent as `c`.
struct Received {
    uint16_t value = 0;  // payload bits as sampled (data_bits of rx)
    // The whole word as sampled: payload, then the parity bit on top when rx has one (what a
    // USART's DATA register shows).
    uint16_t word = 0;
    bool framing_error = false;
    bool parity_error = false;
    bool noise_error = false;  // the three samples of a bit disagreed
    // True when the receiver saw exactly what was sent (same settings, no noise).
    bool clean = false;
};
Received decode(const WireChar& c, const Frame& rx);
// The same, always by sampling the waveform bit by bit (decode() takes a shortcut when both ends
// share rate and word format; this is what the shortcut must agree with).
Received decode_sampled(const WireChar& c, const Frame& rx);

// Anything that hears characters: a USART's receiver, a device model, a bus, a log.
class SerialSink {
  public:
    virtual ~SerialSink() = default;
    // Called at virtual time c.end.
    virtual void on_char(const WireChar& c) = 0;
    // Called at virtual time c.start, when the start bit begins, by senders that know it (as
    // SerialTx does); a receiver may use it to see that the line is busy, but must not rely on
    // it. Whoever forwards characters forwards this too.
    virtual void on_start(const WireChar& c) { (void)c; }
};

// One line heard by several receivers: each gets every character and its start.
struct SerialTee : SerialSink {
    std::vector<SerialSink*> to;
    void on_start(const WireChar& c) override {
        for (auto* s : to) {
            s->on_start(c);
        }
    }
    void on_char(const WireChar& c) override {
        for (auto* s : to) {
            s->on_char(c);
        }
    }
};

// The sending half of a device model: queues bytes and puts them on the line back to back at the
// frame's character time, each delivered to the sink at its end. Gaps between bursts are the
// caller's: send() after the previous burst has gone, or send_at() a later time.
class SerialTx {
  public:
    SerialTx(Scheduler& scheduler, std::string name);
    void connect(SerialSink* sink) { sink_ = sink; }
    SerialSink* sink() const { return sink_; }
    void set_frame(const Frame& f) { frame_ = f; }
    const Frame& frame() const { return frame_; }
    // Queues bytes to start as soon as the line is free (not before now).
    void send(const std::vector<uint8_t>& bytes);
    void send(const std::string& text);
    // Queues bytes to start at `when` at the earliest.
    void send_at(Cycles when, const std::vector<uint8_t>& bytes);
    bool busy() const;
    // Time the last queued character ends (now() when idle).
    Cycles idle_at() const;
    // Called once when the queue has drained.
    void on_drained(std::function<void()> fn) { drained_ = std::move(fn); }
    void clear();

  private:
    void start_next();
    Scheduler& scheduler_;
    Frame frame_;
    SerialSink* sink_ = nullptr;
    struct Pending {
        uint16_t payload;
        Cycles not_before;
    };
    std::deque<Pending> queue_;
    WireChar current_{};
    bool sending_ = false;
    Event started_;
    Event done_;
    std::function<void()> drained_;
};

}  // namespace sim
