// The service PC on the maintenance port (see maintenance_pc.h).
#include "devices/maintenance_pc.h"
#include "devices/rs485_bus.h"

#include <algorithm>

namespace sim {

namespace {
constexpr uint8_t kSoh = 0x01, kEot = 0x04, kAck = 0x06, kNak = 0x15, kCan = 0x18, kC = 0x43;
constexpr size_t kPayload = 128;
}  // namespace

// CRC-16 with polynomial 0x1021, start value 0, top bit first and no final inversion. For the
// single byte 0x01 the register starts at 0x0100, reaches 0x8000 after seven shifts, and the
// eighth gives 0x1021.
uint16_t xmodem_crc16(const uint8_t* data, size_t len) {
    uint16_t crc = 0;
    for (size_t i = 0; i < len; ++i) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000u) ? static_cast<uint16_t>((crc << 1) ^ 0x1021u)
                                  : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

// Always 133 bytes: three of header, 128 of payload and the CRC, high byte first. A short payload
// is filled with pad and a long one cut; the CRC covers the padding but not the header.
std::vector<uint8_t> xmodem_block(uint8_t number, const std::vector<uint8_t>& payload,
                                  uint8_t pad) {
    std::vector<uint8_t> b{kSoh, number, static_cast<uint8_t>(~number)};
    b.insert(b.end(), payload.begin(), payload.begin() + std::min(payload.size(), kPayload));
    b.resize(3 + kPayload, pad);
    const uint16_t crc = xmodem_crc16(b.data() + 3, kPayload);
    b.push_back(static_cast<uint8_t>(crc >> 8));
    b.push_back(static_cast<uint8_t>(crc & 0xFF));
    return b;
}

std::vector<uint8_t> xmodem_padded(const std::vector<uint8_t>& image, uint8_t pad) {
    std::vector<uint8_t> p = image;
    // Rounds up to whole blocks: 300 bytes become 384, an exact multiple stays as it is and an
    // empty image stays empty. send_current relies on this when it slices 128 bytes without a
    // bounds check.
    p.resize((image.size() + kPayload - 1) / kPayload * kPayload, pad);
    return p;
}

std::vector<uint8_t> pc_frame(uint8_t code, uint8_t b2, uint8_t b3,
                              const std::vector<uint8_t>& extra) {
    std::vector<uint8_t> f{0xEE, code, b2, b3};
    f.insert(f.end(), extra.begin(), extra.end());
    f.push_back(0xBB);
    return f;
}

MaintenancePc::MaintenancePc(Scheduler& scheduler, std::string name)
    : sched_(scheduler),
      name_(std::move(name)),
      tx_(scheduler, name_),
      timeout_(scheduler, name_ + ".answer-timeout", [this] { on_answer_timeout(); }),
      next_(scheduler, name_ + ".next-block", [this] { send_current(); }),
      script_event_(scheduler, name_ + ".script", [this] {
          if (!script_.empty()) {
              tx_.send(script_.back());
              script_.pop_back();
          }
      }) {
    tx_.set_frame(Frame{115200, 8, Parity::kNone, 1});
}

MaintenancePc::~MaintenancePc() = default;

void MaintenancePc::on_char(const WireChar& c) {
    const Received r = decode(c, tx_.frame());
    const auto value = static_cast<uint8_t>(r.value);
    heard_.push_back(HeardByte{c.end, value, r.clean});
    if (!r.clean) {
        return;
    }
    // One burst goes out per delay: characters heard while a burst is already waiting do not
    // release another.
    if (!script_.empty() && !script_event_.pending()) {
        script_event_.schedule_in(options_.reply_delay);
    }
    on_gateway_byte(value);
}

void MaintenancePc::script(std::vector<std::vector<uint8_t>> bursts) {
    // Stored in reverse so that taking from the back plays the bursts in the order given.
    std::reverse(bursts.begin(), bursts.end());
    script_ = std::move(bursts);
}

std::string MaintenancePc::heard_text(size_t from) const {
    std::string s;
    for (size_t i = from; i < heard_.size(); ++i) {
        s.push_back(static_cast<char>(heard_[i].value));
    }
    return s;
}

// Sends nothing itself; the first block waits for the receiver's C. Blocks count from 1, which
// leaves 0 free to stand for the EOT in the faults and callbacks.
void MaintenancePc::start_xmodem(const std::vector<uint8_t>& image) {
    padded_ = xmodem_padded(image, options_.pad);
    current_ = 1;
    retries_ = acked_ = sends_ = naks_ = timeouts_ = stray_ = 0;
    awaiting_ = heard_can_ = false;
    state_ = XmodemState::kWaitStart;
}

// Serves first sends and repeats alike, always for current_; only an ACK moves that on. One past
// the last block means EOT.
void MaintenancePc::send_current() {
    const unsigned due = current_ <= blocks_total() ? current_ : 0;
    if (faults_.vanish_at == due) {
        stop(XmodemState::kGone);
        return;
    }
    if (faults_.cancel_at == due) {
        fail();
        return;
    }
    std::vector<uint8_t> bytes;
    if (current_ <= blocks_total()) {
        const auto first = padded_.begin() + static_cast<std::ptrdiff_t>((current_ - 1) * kPayload);
        // The number on the wire wraps at 256 while current_ does not: block 256 goes out as 0 and
        // block 257 as 1.
        bytes = xmodem_block(static_cast<uint8_t>(current_),
                             std::vector<uint8_t>(first, first + kPayload), options_.pad);
        // Erased as it is used, so the repeat after the receiver's NAK goes out with a good CRC.
        if (faults_.bad_crc_once.erase(current_) != 0) {
            bytes.back() ^= 0xFF;
        }
        auto header = faults_.header_once.find(current_);
        if (header != faults_.header_once.end()) {
            bytes[1] = header->second.number;
            bytes[2] = header->second.complement;
            faults_.header_once.erase(header);
        }
        if (on_block_) {
            on_block_(current_);
        }
    } else {
        bytes = {kEot};
        state_ = XmodemState::kWaitEotAck;
        if (on_block_) {
            on_block_(0);
        }
    }
    // In packets with idle line between them, as a USB adapter delivers: the devices' pacing.
    WirePacing packets;
    packets.pause = options_.packet_gap;
    packets.every = static_cast<unsigned>(options_.packet_size);
    send_paced(sched_, tx_, bytes, packets);
    ++sends_;
    awaiting_ = true;
    // Counted from when the transmitter falls idle, so the sending time is not charged to the
    // gateway. The bytes must be handed over before this is computed.
    timeout_.schedule_at(tx_.idle_at() + options_.answer_timeout);
}

void MaintenancePc::on_gateway_byte(uint8_t b) {
    if (state_ == XmodemState::kWaitStart) {
        if (b == kC) {
            state_ = XmodemState::kSending;
            next_.schedule_in(options_.reply_delay);
        }
        return;
    }
    if (state_ != XmodemState::kSending && state_ != XmodemState::kWaitEotAck) {
        return;
    }
    // The receiver cancels with two CANs in a row; one alone may be line noise.
    const bool can_before = heard_can_;
    heard_can_ = b == kCan;
    if (b == kCan && can_before) {
        stop(XmodemState::kCancelled);
        return;
    }
    // An ACK with nothing outstanding, such as a doubled one, must not advance current_, or a
    // block would be skipped. A first CAN and further Cs during the transfer are counted here too.
    if (!awaiting_ || (b != kAck && b != kNak)) {
        ++stray_;
        return;
    }
    const bool eot = state_ == XmodemState::kWaitEotAck;
    const unsigned answered = eot ? 0 : current_;
    // awaiting_ stays set and the timer keeps running, so the same block goes out again and the
    // receiver sees a duplicate number.
    if (b == kAck && !eot && faults_.lose_ack_once.erase(current_) != 0) {
        return;  // lost on the way: the answer time-out runs on
    }
    timeout_.cancel();
    awaiting_ = false;
    if (on_answer_) {
        on_answer_(b, answered);
    }
    if (b == kAck) {
        // The limit applies to failures in a row on one block, with NAKs and time-outs counted
        // together; max_retries of 3 gives up on the fourth.
        retries_ = 0;
        if (eot) {
            state_ = XmodemState::kDone;
            return;
        }
        ++acked_;
        ++current_;
        next_.schedule_in(options_.reply_delay);
        return;
    }
    ++naks_;
    if (++retries_ > options_.max_retries) {
        fail();
        return;
    }
    next_.schedule_in(options_.reply_delay);
}

void MaintenancePc::on_answer_timeout() {
    ++timeouts_;
    awaiting_ = false;
    if (++retries_ > options_.max_retries) {
        fail();
        return;
    }
    send_current();
}

void MaintenancePc::fail() {
    // Stopping first cancels the timers, so no further block is started behind the two CANs.
    stop(XmodemState::kFailed);
    tx_.send(std::vector<uint8_t>{kCan, kCan});
}

void MaintenancePc::stop(XmodemState why) {
    timeout_.cancel();
    // A block may be waiting out its reply delay when the cancel arrives; without this it would
    // still be sent.
    next_.cancel();
    awaiting_ = false;
    state_ = why;
}

}  // namespace sim
