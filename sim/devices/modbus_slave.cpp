#include "modbus_slave.h"

#include <algorithm>

#include "rs485_bus.h"

namespace sim {

ModbusSlave::ModbusSlave(Scheduler& scheduler, std::string name, uint8_t address, Frame frame,
                         unsigned coils, unsigned registers)
    : sched_(scheduler),
      name_(std::move(name)),
      address_(address),
      frame_(frame),
      coils_(coils, false),
      registers_(registers, 0),
      tx_(scheduler, name_ + ".tx"),
      gap_(scheduler, name_ + ".t35", [this] { end_of_frame(); }),
      reply_(scheduler, name_ + ".reply", [this] {
          last_reply_end_ = sched_.now();
          send_paced(sched_, tx_, pending_reply_, pacing_);
          last_reply_end_ = tx_.idle_at();
      }) {
    tx_.set_frame(frame_);
}

ModbusSlave::~ModbusSlave() = default;

void ModbusSlave::connect(Rs485Bus& bus) {
    bus_ = &bus;
    tx_.connect(bus.join(name_, this, [this] { return tx_.busy(); }));
}

void ModbusSlave::set_frame(const Frame& f) {
    frame_ = f;
    tx_.set_frame(off_rate(frame_, pacing_.clock_ppm));
}

void ModbusSlave::set_pacing(const WirePacing& p) {
    pacing_ = p;
    set_frame(frame_);
}

void ModbusSlave::set_fault(Fault f, unsigned count) {
    fault_ = f;
    fault_count_ = count;
}

Cycles ModbusSlave::frame_gap() const {
    if (frame_.baud > 19200) {
        return from_us(1750);
    }
    // Multiplying before halving keeps the half character in whole cycles: 1001 cycles per
    // character give 3503, where halving first would give 3500.
    return frame_.char_time() * 7 / 2;
}

// The CRC goes out low byte first, so running this over a message with its CRC attached gives 0,
// the test end_of_frame() makes. For 01 03 00 00 00 0A the result is 0xCDC5, sent as C5 CD.
uint16_t ModbusSlave::crc16(const uint8_t* data, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) {
            crc = (crc & 1u) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001u)
                             : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

void ModbusSlave::on_char(const WireChar& c) {
    const Received r = decode(c, off_rate(frame_, pacing_.clock_ppm));
    if (!receiving_) {
        // The buffer's room is kept from frame to frame: no allocation per character.
        std::vector<uint8_t> room = std::move(current_.bytes);
        room.clear();
        current_ = Request{};
        current_.bytes = std::move(room);
        current_.start = c.start;
        receiving_ = true;
    }
    current_.bytes.push_back(static_cast<uint8_t>(r.value));
    current_.clean = current_.clean && r.clean;
    current_.end = c.end;
    gap_.schedule_at(c.end + frame_gap());
}

void ModbusSlave::end_of_frame() {
    // Characters are heard at their end: one under way now began before the silence was long
    // enough, so the frame goes on (its end reschedules the check).
    if (bus_ != nullptr && bus_->talking_except(this)) {
        gap_.schedule_in(frame_gap());
        return;
    }
    receiving_ = false;
    Request req = current_;
    const auto& b = req.bytes;
    req.crc_ok = b.size() >= 4 && crc16(b.data(), b.size()) == 0;
    if (requests_.size() >= kHistory) {
        requests_.pop_front();
    }
    requests_.push_back(req);
    if (!req.clean || !req.crc_ok) {
        return;
    }
    if (b[0] != address_ && b[0] != 0) {
        return;
    }
    if (reply_.pending()) {
        ++ignored_busy_;  // still serving the previous request
        return;
    }
    send_echo(sched_, tx_, b, req.end, pacing_, frame_.char_time());
    answer(b);
}

std::vector<uint8_t> ModbusSlave::exception(uint8_t function, uint8_t code) const {
    return {address_, static_cast<uint8_t>(function | 0x80u), code};
}

void ModbusSlave::answer(const std::vector<uint8_t>& req) {
    const bool broadcast = req[0] == 0;
    const uint8_t fc = req[1];
    std::vector<uint8_t> reply;
    auto word = [&](size_t i) { return static_cast<unsigned>(req[i] << 8 | req[i + 1]); };
    // Eight bytes are the address, the function, two words and the CRC, so word(2) and word(4)
    // stay inside the request.
    if ((fc == 1 || fc == 3 || fc == 5 || fc == 6) && req.size() != 8) {
        return;  // not a whole request of these functions
    }
    if (fc == 1 || fc == 3) {
        const unsigned start = word(2);
        const unsigned qty = word(4);
        const unsigned max_qty = fc == 1 ? 2000 : 125;
        const size_t size = fc == 1 ? coils_.size() : registers_.size();
        // The quantity is judged before the range, so a quantity of 0 gives exception 3 at
        // whatever address.
        if (qty < 1 || qty > max_qty) {
            reply = exception(fc, 3);
        } else if (start + qty > size) {
            reply = exception(fc, 2);
        } else if (fc == 1) {
            reply = {address_, fc, static_cast<uint8_t>((qty + 7) / 8)};
            // The first coil lands in bit 0. Ten coils take two bytes, the second using bits 0 and
            // 1 with the rest zero.
            for (unsigned i = 0; i < qty; i += 8) {
                uint8_t byte = 0;
                for (unsigned k = 0; k < 8 && i + k < qty; ++k) {
                    if (coils_[start + i + k]) {
                        byte |= static_cast<uint8_t>(1u << k);
                    }
                }
                reply.push_back(byte);
            }
        } else {
            reply = {address_, fc, static_cast<uint8_t>(2 * qty)};
            for (unsigned i = 0; i < qty; ++i) {
                const uint16_t v = registers_[start + i];
                reply.push_back(static_cast<uint8_t>(swapped_ ? v : v >> 8));
                reply.push_back(static_cast<uint8_t>(swapped_ ? v >> 8 : v));
            }
        }
    } else if (fc == 5) {
        const unsigned n = word(2);
        const unsigned v = word(4);
        if (v != 0xFF00 && v != 0x0000) {
            reply = exception(fc, 3);
        } else if (n >= coils_.size()) {
            reply = exception(fc, 2);
        } else {
            coils_[n] = v == 0xFF00;
            // The reply echoes the request without its CRC, which is appended again below.
            reply.assign(req.begin(), req.end() - 2);
        }
    } else if (fc == 6) {
        const unsigned n = word(2);
        if (n >= registers_.size()) {
            reply = exception(fc, 2);
        } else {
            const unsigned v = word(4);
            // With swapping on, wire bytes 34 12 read as 0x3412 and are stored as 0x1234.
            registers_[n] = static_cast<uint16_t>(swapped_ ? (v >> 8 | (v & 0xFF) << 8) : v);
            reply.assign(req.begin(), req.end() - 2);
        }
    } else {
        reply = exception(fc, 1);
    }
    // Writes have taken effect by now; leaving before send_reply() also means a broadcast uses up
    // no fault count.
    if (broadcast) {
        return;
    }
    const uint16_t crc = crc16(reply.data(), reply.size());
    reply.push_back(static_cast<uint8_t>(crc));
    reply.push_back(static_cast<uint8_t>(crc >> 8));
    send_reply(std::move(reply));
}

void ModbusSlave::send_reply(std::vector<uint8_t> reply) {
    Fault f = fault_;
    // f was copied first, so the reply that brings the count to 0 still gets the fault. A silent
    // reply counts as well.
    if (fault_count_ > 0 && --fault_count_ == 0) {
        fault_ = Fault::kNone;
    }
    switch (f) {
        case Fault::kNone:
            break;
        case Fault::kSilent:
            return;
        case Fault::kGarbage:
            reply = {0x5A, 0xC3, 0x00, 0xFF, 0x12};
            break;
        case Fault::kWrongAddress: {
            reply[0] = static_cast<uint8_t>(reply[0] + 1);
            const uint16_t crc = crc16(reply.data(), reply.size() - 2);
            reply[reply.size() - 2] = static_cast<uint8_t>(crc);
            reply[reply.size() - 1] = static_cast<uint8_t>(crc >> 8);
            break;
        }
        case Fault::kBadCrc:
            reply.back() ^= 0x01;
            break;
        case Fault::kTruncated:
            // The shortest reply is a five-byte exception, so at least two bytes remain.
            reply.resize(reply.size() - 3);
            break;
        case Fault::kLate:
            break;
        case Fault::kShort: {
            // Only a read reply carries data to leave out: one register, or one status byte.
            const unsigned unit = reply[1] == 3 ? 2u : 1u;
            // Exceptions have the function's top bit set and do not match. Two registers make nine
            // bytes: four are cut, the count drops from 4 to 2, and a new CRC makes seven.
            if ((reply[1] == 1 || reply[1] == 3) && reply[2] >= unit) {
                reply.resize(reply.size() - 2 - unit);
                reply[2] = static_cast<uint8_t>(reply[2] - unit);
                const uint16_t crc = crc16(reply.data(), reply.size());
                reply.push_back(static_cast<uint8_t>(crc));
                reply.push_back(static_cast<uint8_t>(crc >> 8));
            }
            break;
        }
    }
    if (replies_.size() >= kHistory) {
        replies_.pop_front();
    }
    replies_.push_back(reply);
    ++replies_total_;
    pending_reply_ = std::move(reply);
    reply_.schedule_in(f == Fault::kLate ? late_delay_ : turnaround_);
}

}  // namespace sim
