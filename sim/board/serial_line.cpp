#include "serial_line.h"

#include <algorithm>

namespace sim {

std::string Frame::to_string() const {
    std::string s = std::to_string(baud) + " " + std::to_string(data_bits);
    s += parity == Parity::kNone ? 'N' : parity == Parity::kEven ? 'E' : 'O';
    s += std::to_string(stop_bits);
    return s;
}

namespace {

unsigned parity_of(uint32_t bits) {
    return static_cast<unsigned>(__builtin_parity(bits));
}

// Level of the sender's line during its bit `index` (0 = start bit); idle (1) after the
// character.
bool sent_level(const WireChar& c, uint64_t index) {
    const Frame& f = c.frame;
    if (index == 0) {
        return false;
    }
    if (index <= f.data_bits) {
        return ((c.payload >> (index - 1)) & 1u) != 0;
    }
    if (f.parity != Parity::kNone && index == f.data_bits + 1u) {
        const uint32_t data = c.payload & ((1u << f.data_bits) - 1u);
        const unsigned p = parity_of(data);
        return f.parity == Parity::kEven ? p != 0 : p == 0;
    }
    return true;  // stop bits, then idle line
}

}  // namespace

// The receiver as the STM32F1 reference manual (RM0008, USART chapter: character reception,
// noise error, receiver tolerance to clock deviation) describes it, which the GD32F10x follows:
// it aligns on the start bit's falling edge and, at 16x oversampling, takes samples 8, 9 and 10
// of each of its bits, the majority deciding and a disagreement raising the noise flag. Sample s
// (in sixteenths of a receiver bit from the edge) falls into the sender's bit
// floor(s * tx_baud / (16 * rx_baud)); integer arithmetic keeps it exact and repeatable.
namespace {
constexpr uint64_t kFirstSample = 7, kLastSample = 9;  // samples 8 to 10, counted from 0

uint64_t sender_bit(uint64_t sixteenths, const Frame& tx, const Frame& rx) {
    const uint64_t tx_baud = std::max<uint32_t>(tx.baud, 1);
    const uint64_t rx_baud = std::max<uint32_t>(rx.baud, 1);
    return sixteenths * tx_baud / (16 * rx_baud);
}
}  // namespace

// Whether every sample up to the first stop bit falls inside the sender's own bit: the error
// grows with each bit, so the stop bit (the last one sampled) decides. Rates a few percent apart
// (±2 % of a clock, the dividers' rounding) pass.
static bool samples_own_bits(const Frame& tx, const Frame& rx) {
    if (tx.baud == rx.baud) {
        return true;  // every sample (8 to 10 of 16) lies in its own bit
    }
    const uint64_t k = 1u + rx.data_bits + (rx.parity != Parity::kNone ? 1u : 0u);
    return sender_bit(16 * k + kFirstSample, tx, rx) == k &&
           sender_bit(16 * k + kLastSample, tx, rx) == k;
}

Received decode(const WireChar& c, const Frame& rx) {
    // Same word on both ends, rates close enough that every sample falls in the sender's own
    // bit: the character arrives as sent. This is nearly every character, and the general path
    // below costs a 64-bit division per bit.
    if (c.frame.data_bits == rx.data_bits && c.frame.parity == rx.parity && rx.baud != 0 &&
        samples_own_bits(c.frame, rx)) {
        Received r;
        const uint32_t data = c.payload & ((1u << rx.data_bits) - 1u);
        uint32_t word = data;
        if (rx.parity != Parity::kNone) {
            const unsigned p = parity_of(data);
            if (rx.parity == Parity::kEven ? p != 0 : p == 0) {
                word |= 1u << rx.data_bits;
            }
        }
        r.value = static_cast<uint16_t>(data);
        r.word = static_cast<uint16_t>(word);
        r.clean = true;
        return r;
    }
    return decode_sampled(c, rx);
}

Received decode_sampled(const WireChar& c, const Frame& rx) {
    Received r;
    // One bit of the receiver: the majority of its three samples.
    auto sample = [&](uint64_t k) {
        unsigned high = 0;
        for (uint64_t s = kFirstSample; s <= kLastSample; ++s) {
            high += sent_level(c, sender_bit(16 * k + s, c.frame, rx)) ? 1u : 0u;
        }
        r.noise_error = r.noise_error || (high != 0 && high != 3);
        return high >= 2;
    };
    // A start bit that is high at its centre was a glitch on the chip; here the character is
    // still taken, with a framing error, so the receiver notices something went wrong.
    bool bad = sample(0);
    uint32_t data = 0;
    for (unsigned i = 0; i < rx.data_bits; ++i) {
        if (sample(1 + i)) {
            data |= 1u << i;
        }
    }
    unsigned k = 1u + rx.data_bits;
    uint32_t word = data;
    if (rx.parity != Parity::kNone) {
        const bool pbit = sample(k++);
        if (pbit) {
            word |= 1u << rx.data_bits;
        }
        const unsigned expect = rx.parity == Parity::kEven ? parity_of(data) : parity_of(data) ^ 1u;
        r.parity_error = (pbit ? 1u : 0u) != expect;
    }
    // Only the first stop bit is checked, as the chip does. A stop bit that the rates'
    // accumulated error pushes past the end of the sender's character (a sender that fast)
    // falls on whatever follows, the next start bit of a stream: a framing error. (A receiver
    // expecting a longer frame at the same rate samples the idle line there.)
    const bool past_end = c.frame.bits() >= rx.bits() &&
                          sender_bit(16 * k + kLastSample, c.frame, rx) >= c.frame.bits();
    r.framing_error = bad || !sample(k) || past_end;
    r.value = static_cast<uint16_t>(data);
    r.word = static_cast<uint16_t>(word);
    const uint32_t sent = c.payload & ((1u << c.frame.data_bits) - 1u);
    r.clean = !r.framing_error && !r.parity_error && !r.noise_error &&
              rx.data_bits == c.frame.data_bits && rx.parity == c.frame.parity && data == sent;
    return r;
}

SerialTx::SerialTx(Scheduler& scheduler, std::string name)
    : scheduler_(scheduler),
      started_(scheduler, name + ".start",
               [this] {
                   if (sink_ != nullptr) {
                       sink_->on_start(current_);
                   }
               }),
      done_(scheduler, name, [this] {
          sending_ = false;
          if (sink_ != nullptr) {
              sink_->on_char(current_);
          }
          start_next();
          if (!busy() && drained_) {
              drained_();
          }
      }) {}

void SerialTx::send(const std::vector<uint8_t>& bytes) {
    send_at(scheduler_.now(), bytes);
}

void SerialTx::send(const std::string& text) {
    send(std::vector<uint8_t>(text.begin(), text.end()));
}

void SerialTx::send_at(Cycles when, const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) {
        queue_.push_back({b, when});
    }
    start_next();
}

bool SerialTx::busy() const {
    return sending_ || !queue_.empty();
}

Cycles SerialTx::idle_at() const {
    Cycles t = sending_ ? current_.end : scheduler_.now();
    for (const Pending& p : queue_) {
        t = std::max(t, p.not_before) + frame_.char_time();
    }
    return t;
}

void SerialTx::clear() {
    queue_.clear();
    started_.cancel();
    done_.cancel();
    sending_ = false;
}

void SerialTx::start_next() {
    if (sending_ || queue_.empty()) {
        return;
    }
    const Pending p = queue_.front();
    queue_.pop_front();
    current_.frame = frame_;
    current_.payload = static_cast<uint16_t>(p.payload & ((1u << frame_.data_bits) - 1u));
    current_.start = std::max(scheduler_.now(), p.not_before);
    current_.end = current_.start + frame_.char_time();
    sending_ = true;
    done_.schedule_at(current_.end);
    if (current_.start == scheduler_.now()) {
        if (sink_ != nullptr) {
            sink_->on_start(current_);
        }
    } else {
        started_.schedule_at(current_.start);
    }
}

}  // namespace sim
