/*
 * Joins serial talkers and listeners on one shared line in virtual time. A finished character
 * enters through its sender's sink, is checked against the other talkers and the gateway's
 * driver-enable pin, is altered if they overlap, is traced, and then goes to the other members'
 * listeners. Start bits take a shorter path with no collision check. The driver state, kept
 * current by a pin watch, steers both paths. The free functions shape what a device transmits: its
 * rate error, its pauses and its echo of the request.
 */
#include "rs485_bus.h"

#include <algorithm>

#include "board/board.h"
#include "board/usart.h"
#include "pty_bridge.h"

namespace sim {

struct Rs485Bus::Member {
    std::string name;
    SerialSink* listener = nullptr;
    // Whether the member is sending now. Left empty for a member that never talks, which the
    // collision check then skips.
    std::function<bool()> busy;
    std::unique_ptr<SerialSink> talk;
    // Until this is set, `last` holds no real character and must not be compared.
    bool said = false;
    bool gateway_rx = false;  // the gateway's receiver (hears only while its driver is off)
    WireChar last{};          // the member's latest character on the wire
};

// The sink a member's transmitter is connected to.
class Rs485Bus::Talk : public SerialSink {
  public:
    Talk(Rs485Bus& bus, Member& member) : bus_(bus), member_(member) {}
    void on_char(const WireChar& c) override { bus_.on_talk(member_, c); }
    void on_start(const WireChar& c) override { bus_.on_talk_start(member_, c); }

  private:
    Rs485Bus& bus_;
    Member& member_;
};

namespace {

// The gateway's transmitter: its characters go through the driver-enable check first.
class GatewayTx : public SerialSink {
  public:
    GatewayTx(std::function<void(const WireChar&)> fn, std::function<void(const WireChar&)> start)
        : fn_(std::move(fn)), start_(std::move(start)) {}
    void on_char(const WireChar& c) override { fn_(c); }
    void on_start(const WireChar& c) override { start_(c); }

  private:
    std::function<void(const WireChar&)> fn_;
    std::function<void(const WireChar&)> start_;
};

// A listener that forwards to the gateway's receiver.
class GatewayRx : public SerialSink {
  public:
    explicit GatewayRx(Usart& usart) : usart_(usart) {}
    void on_char(const WireChar& c) override { usart_.on_char(c); }
    void on_start(const WireChar& c) override { usart_.on_start(c); }

  private:
    Usart& usart_;
};

}  // namespace

Frame off_rate(Frame nominal, int32_t ppm) {
    // Multiplied in 64 bits, as 115200 * 1000000 would overflow 32. The division drops the
    // fraction: 9600 at +20000 ppm gives 9792, at +50 ppm it stays 9600.
    const int64_t baud = static_cast<int64_t>(nominal.baud) * (1000000 + ppm) / 1000000;
    nominal.baud = static_cast<uint32_t>(std::max<int64_t>(baud, 1));
    return nominal;
}

void send_paced(Scheduler& scheduler, SerialTx& tx, const std::vector<uint8_t>& bytes,
                const WirePacing& pacing) {
    // A group size of zero must also leave here, since the loop below would never advance.
    if (pacing.pause == 0 || pacing.every == 0) {
        tx.send(bytes);
        return;
    }
    // Bytes already queued on the transmitter finish before the first group starts.
    Cycles at = std::max(scheduler.now(), tx.idle_at());
    for (size_t i = 0; i < bytes.size(); i += pacing.every) {
        const size_t n = std::min<size_t>(pacing.every, bytes.size() - i);
        tx.send_at(at, std::vector<uint8_t>(bytes.begin() + static_cast<long>(i),
                                            bytes.begin() + static_cast<long>(i + n)));
        // Ten bytes with `every` at 4 go as 4, 4 and 2; the second group starts four character
        // times plus one pause after the first.
        at += n * tx.frame().char_time() + pacing.pause;
    }
}

void send_echo(Scheduler& scheduler, SerialTx& tx, const std::vector<uint8_t>& request, Cycles end,
               const WirePacing& pacing, Cycles char_time) {
    if (pacing.echo) {
        // A delay of zero stands for one character time, not for an immediate echo.
        const Cycles delay = pacing.echo_delay != 0 ? pacing.echo_delay : char_time;
        tx.send_at(std::max(scheduler.now(), end + delay), request);
    }
}

Rs485Bus::Rs485Bus(Scheduler& scheduler) : sched_(scheduler) {}

Rs485Bus::~Rs485Bus() {
    // The USART keeps a pointer to a sink owned by members_, so it is detached before that sink is
    // destroyed.
    if (gateway_usart_ != nullptr) {
        gateway_usart_->connect_tx(nullptr);
    }
}

void Rs485Bus::attach_gateway(Board& board) {
    attach_gateway(*board.usart(1), board.pins());
}

void Rs485Bus::attach_gateway(Usart& usart, PinBus& pins, Pin de_pin) {
    gateway_usart_ = &usart;
    auto m = std::make_unique<Member>();
    m->name = "gateway";
    m->listener = nullptr;  // the receiver is fed only while the driver is off, see on_talk
    // The USART can shift characters out with the driver off; those do not occupy the wire.
    m->busy = [this] { return gateway_usart_->transmitting() && de_high_; };
    auto tx = std::make_unique<GatewayTx>([this](const WireChar& c) { on_gateway_tx(c); },
                                          [this](const WireChar& c) {
                                              if (de_high_) {
                                                  on_talk_start(*gateway_, c);
                                              }
                                          });
    usart.connect_tx(tx.get());
    m->talk = std::move(tx);
    // The plain pointer stays good after the move below, because the Member itself stays where it
    // is on the heap.
    gateway_ = m.get();
    members_.push_back(std::move(m));
    members_.push_back(std::make_unique<Member>());  // the gateway's receiver
    Member& rx = *members_.back();
    rx.name = "gateway-rx";
    rx.gateway_rx = true;
    rx.talk = std::make_unique<GatewayRx>(usart);
    // A high level counts as driver on only if the pin is already an output.
    de_high_ = pins.level(de_pin) && pins.is_output(de_pin);
    if (de_high_) {
        de_ever_high_ = true;
        de_last_high_ = sched_.now();
    }
    pins.watch(de_pin, [this](bool level) {
        // de_last_high_ holds the time of the rise while the driver is on, and the time of the
        // fall once it is off. Both overlap tests against a character's start rely on this.
        if (de_high_ && !level) {
            de_last_high_ = sched_.now();
        }
        if (level) {
            de_ever_high_ = true;
            de_last_high_ = sched_.now();
        }
        de_high_ = level;
    });
}

SerialSink* Rs485Bus::join(const std::string& name, SerialSink* listener,
                           std::function<bool()> busy) {
    auto m = std::make_unique<Member>();
    m->name = name;
    m->listener = listener;
    m->busy = std::move(busy);
    // The sink refers back to its Member, which owns it, so the two live and die together. The
    // caller gets a pointer it does not own.
    m->talk = std::make_unique<Talk>(*this, *m);
    SerialSink* sink = m->talk.get();
    members_.push_back(std::move(m));
    return sink;
}

void Rs485Bus::join(PtyBridge& bridge, const std::string& name) {
    bridge.connect(join(name, &bridge, [&bridge] { return bridge.tx().busy(); }));
}

// Judged when the character ends. For one running from 1000 to 2000, a driver that rose at 1200
// fails since 1200 > 1000, and so does one that is off again by 2000.
void Rs485Bus::on_gateway_tx(const WireChar& c) {
    // The character reaches the wire only with the driver on from its start to its end.
    if (!de_high_ || de_last_high_ > c.start) {
        return;
    }
    on_talk(*gateway_, c);
}

void Rs485Bus::on_talk(Member& from, const WireChar& c) {
    WireChar heard = c;
    bool garbled = false;
    for (auto& m : members_) {
        if (m.get() == &from || !m->busy) {
            continue;
        }
        // Another talker whose latest character overlapped this one, or who is sending now.
        if (m->said && m->last.end > c.start && m->last.start < c.end) {
            // Both characters are known, so a low bit from either wins: 0x55 and 0x0F are heard as
            // 0x05. Characters that merely touch, one ending as the other starts, do not clash.
            heard.payload = static_cast<uint16_t>(heard.payload & m->last.payload);
            garbled = true;
        } else if (m->busy()) {
            // The other character has not ended and its bits are unknown here, so the data bits
            // are inverted instead: with 8 data bits, 0x41 becomes 0xBE.
            heard.payload =
                static_cast<uint16_t>(~heard.payload & ((1u << c.frame.data_bits) - 1u));
            garbled = true;
        }
    }
    // A device talking while the gateway's driver is on fights it.
    if (&from != gateway_ && (de_high_ || (de_ever_high_ && de_last_high_ > c.start))) {
        heard.payload = static_cast<uint16_t>(~heard.payload & ((1u << c.frame.data_bits) - 1u));
        garbled = true;
    }
    if (garbled) {
        // Counted once per spoiled character, however many talkers overlapped it.
        ++clashes_;
    }
    from.said = true;
    // Stores what was sent, not what was heard, so a later overlapping character is combined with
    // the undamaged bits.
    from.last = c;
    if (trace_limit_ != 0) {
        if (trace_.size() >= trace_limit_) {
            trace_.pop_front();
        }
        trace_.push_back(BusChar{heard, from.name, garbled});
    }
    for (auto& m : members_) {
        if (m.get() == &from) {
            continue;
        }
        if (m->gateway_rx) {
            // The gateway's receiver is off while its driver is on.
            if (&from != gateway_ && !de_high_ && !(de_ever_high_ && de_last_high_ > c.start)) {
                // Reached only if the driver was off for the whole character; one that was on for
                // just its first part still makes the receiver miss it.
                m->talk->on_char(heard);
            }
            continue;
        }
        if (m->listener != nullptr) {
            m->listener->on_char(heard);
        }
    }
}

// A start is no promise of a character: if the gateway's driver drops midway, listeners have seen
// the start but get no on_char.
void Rs485Bus::on_talk_start(Member& from, const WireChar& c) {
    // Every receiver on the wire sees the start bit as it begins, the gateway's too (while its
    // driver is off), so that its idle line waits for the character under way as on the chip.
    for (auto& m : members_) {
        if (m.get() == &from) {
            continue;
        }
        if (m->gateway_rx) {
            if (&from != gateway_ && !de_high_) {
                m->talk->on_start(c);
            }
            continue;
        }
        if (m->listener != nullptr) {
            m->listener->on_start(c);
        }
    }
}

// The caller is recognised by its listener pointer, not its name. The gateway's transmitter has a
// null listener, so it counts as a talker for any caller passing a real one.
bool Rs485Bus::talking_except(const SerialSink* listener) const {
    for (const auto& m : members_) {
        if (m->listener != listener && m->busy && m->busy()) {
            return true;
        }
    }
    return false;
}

// Reads the trace, so it returns only what the limit has kept, as heard on the wire with clashes
// included, and cut to the low 8 bits. An empty name selects all talkers.
std::vector<uint8_t> Rs485Bus::bytes_from(const std::string& talker) const {
    std::vector<uint8_t> out;
    for (const BusChar& b : trace_) {
        if (talker.empty() || b.talker == talker) {
            out.push_back(static_cast<uint8_t>(b.c.payload));
        }
    }
    return out;
}

// Lowering the limit discards the oldest characters at once; zero empties the trace and stops
// recording.
void Rs485Bus::set_trace_limit(size_t chars) {
    trace_limit_ = chars;
    while (trace_.size() > trace_limit_) {
        trace_.pop_front();
    }
}

}  // namespace sim
