#include "usart.h"

#include <algorithm>

namespace sim {

namespace {
// Flags cleared by reading STAT0 and then reading DATA.
constexpr uint32_t kReadSequence =
    Usart::kPerr | Usart::kFerr | Usart::kNerr | Usart::kOrerr | Usart::kIdlef;
// Flags software clears by writing 0 to them.
constexpr uint32_t kWriteZero = Usart::kRbne | Usart::kTc | Usart::kLbdf | Usart::kCtsf;
constexpr uint32_t kStatReset = Usart::kTbe | Usart::kTc;
constexpr uint32_t kCtl0Mask = 0x3FFFu;
constexpr uint32_t kCtl1Mask = 0x7F6Fu;
constexpr uint32_t kCtl2Mask = 0x07FFu;
}  // namespace

Usart::Usart(Scheduler& scheduler, IrqSink& irq_sink, unsigned irq, std::string name,
             std::function<uint32_t()> pclk_hz)
    : sched_(scheduler),
      irq_sink_(irq_sink),
      irq_(irq),
      name_(std::move(name)),
      pclk_hz_(std::move(pclk_hz)),
      tx_done_(scheduler, name_ + ".tx", [this] { shift_done(); }),
      // After any character ending at the same instant, which keeps the line busy.
      idle_(
          scheduler, name_ + ".idle", [this] { idle_timeout(); }, 1) {
    reset();
}

Usart::~Usart() = default;

void Usart::reset() {
    tx_done_.cancel();
    idle_.cancel();
    stat_ = kStatReset;
    rdata_ = tdata_ = 0;
    baud_ = ctl0_ = ctl1_ = ctl2_ = gp_ = 0;
    seen_at_stat_read_ = 0;
    tdata_full_ = false;
    tx_busy_ = false;
    tx_char_ = false;
    idle_armed_ = false;
    irq_level_ = true;  // forces the line low below
    update_irq();
}

Frame Usart::frame() const {
    const uint64_t pclk = pclk_hz_ ? pclk_hz_() : 0;
    FrameMemo& m = frame_memo_;
    if (m.valid && m.baud == baud_ && m.ctl0 == ctl0_ && m.ctl1 == ctl1_ && m.pclk == pclk) {
        return m.frame;
    }
    Frame f;
    // The divider is a 12.4 fixed-point number of 16x-oversampling clocks: rate = pclk / BAUD.
    // Values below 16 (a divider under 1) are taken as 16.
    const uint32_t div = std::max<uint32_t>(baud_ & 0xFFFFu, 16u);
    f.baud = static_cast<uint32_t>(std::max<uint64_t>((pclk + div / 2) / div, 1));
    const bool nine = (ctl0_ & kWl) != 0;
    const bool parity = (ctl0_ & kPcen) != 0;
    f.data_bits = static_cast<uint8_t>((nine ? 9 : 8) - (parity ? 1 : 0));
    f.parity = !parity ? Parity::kNone : (ctl0_ & kPm) ? Parity::kOdd : Parity::kEven;
    // STB: 0 = 1 bit, 1 = 0.5 bit, 2 = 2 bits, 3 = 1.5 bits.
    const uint32_t stb = (ctl1_ >> 12) & 3u;
    f.stop_bits = stb >= 2 ? 2 : 1;
    m = {baud_, ctl0_, ctl1_, pclk, f, true};
    return f;
}

uint16_t Usart::word_mask() const {
    return (ctl0_ & kWl) ? 0x1FFu : 0xFFu;
}

bool Usart::dma_rx_pending() const {
    return (ctl2_ & kDenr) && (stat_ & kRbne);
}
bool Usart::dma_tx_pending() const {
    return (ctl2_ & kDent) && (stat_ & kTbe);
}

uint32_t Usart::read32(uint32_t offset) {
    switch (offset) {
        case kStat0:
            seen_at_stat_read_ = stat_ & (kReadSequence | kTc);
            return stat_;
        case kData:
            return read_data();
        case kBaud:
            return baud_;
        case kCtl0:
            return ctl0_;
        case kCtl1:
            return ctl1_;
        case kCtl2:
            return ctl2_;
        case kGp:
            return gp_;
        default:
            return 0;
    }
}

uint32_t Usart::read_data() {
    const uint32_t value = rdata_ & word_mask();
    stat_ &= ~kRbne;
    // The second half of the clearing sequence clears what the STAT0 read saw set, not what
    // arrived since.
    stat_ &= ~(seen_at_stat_read_ & kReadSequence);
    seen_at_stat_read_ &= ~kReadSequence;
    update_irq();
    return value;
}

void Usart::write32(uint32_t offset, uint32_t value) {
    switch (offset) {
        case kStat0:
            stat_ &= ~(kWriteZero & ~value);
            seen_at_stat_read_ &= stat_;  // a flag cleared meanwhile is no longer "seen"
            update_irq();
            return;
        case kData:
            write_data(value);
            return;
        case kBaud:
            baud_ = value & 0xFFFFu;
            return;
        case kCtl0: {
            const bool was_tx = tx_enabled();
            ctl0_ = value & kCtl0Mask;
            if (!was_tx && tx_enabled() && !tx_busy_) {
                // Enabling the transmitter sends an idle frame first.
                tx_busy_ = true;
                tx_char_ = false;
                tx_done_.schedule_in(frame().char_time());
            }
            update_irq();
            return;
        }
        case kCtl1:
            ctl1_ = value & kCtl1Mask;
            return;
        case kCtl2: {
            const uint32_t old = ctl2_;
            ctl2_ = value & kCtl2Mask;
            update_irq();
            if (!(old & kDenr) && dma_rx_pending() && dma_rx_request_) {
                dma_rx_request_();
            }
            if (!(old & kDent) && dma_tx_pending() && dma_tx_request_) {
                dma_tx_request_();
            }
            return;
        }
        case kGp:
            gp_ = value & 0xFFFFu;
            return;
        default:
            return;
    }
}

void Usart::write_data(uint32_t value) {
    if (seen_at_stat_read_ & kTc) {
        stat_ &= ~kTc;
        seen_at_stat_read_ &= ~kTc;
    }
    tdata_ = value & 0x1FFu;
    if (!tx_busy_ && tx_enabled()) {
        start_shift(static_cast<uint16_t>(tdata_));
        update_irq();
        if (dma_tx_pending() && dma_tx_request_) {
            dma_tx_request_();
        }
        return;
    }
    // Waits for the shift register; a second write before then overwrites it.
    tdata_full_ = true;
    stat_ &= ~kTbe;
    update_irq();
}

void Usart::start_shift(uint16_t word) {
    const Frame f = frame();
    tx_busy_ = true;
    tx_char_ = true;
    // TC is not cleared by the hardware here: software clears it (by the read-write sequence or
    // by writing 0), which is why a DMA transmission must clear it first.
    tx_current_.frame = f;
    tx_current_.payload = static_cast<uint16_t>(word & ((1u << f.data_bits) - 1u));
    tx_current_.start = sched_.now();
    tx_current_.end = tx_current_.start + f.char_time();
    tx_done_.schedule_at(tx_current_.end);
    if (tx_sink_ != nullptr) {
        tx_sink_->on_start(tx_current_);
    }
}

void Usart::shift_done() {
    tx_busy_ = false;
    if (tx_char_ && tx_monitor_ != nullptr) {
        tx_monitor_->on_char(tx_current_);
    }
    if (tx_char_ && tx_sink_ != nullptr) {
        tx_sink_->on_char(tx_current_);
    }
    tx_char_ = false;
    if (tx_busy_) {
        return;  // the sink's reaction already started the next character
    }
    if (tdata_full_ && tx_enabled()) {
        tdata_full_ = false;
        stat_ |= kTbe;
        start_shift(static_cast<uint16_t>(tdata_));
        update_irq();
        if (dma_tx_pending() && dma_tx_request_) {
            dma_tx_request_();
        }
        return;
    }
    if (stat_ & kTbe) {
        stat_ |= kTc;
    }
    update_irq();
}

void Usart::on_char(const WireChar& c) {
    if (rx_monitor_ != nullptr) {
        rx_monitor_->on_char(c);
    }
    if (!rx_enabled()) {
        return;
    }
    const Frame f = frame();
    const Received r = decode(c, f);
    const bool was_full = (stat_ & kRbne) != 0;
    if (was_full) {
        // The new character is lost; DATA keeps the unread one.
        stat_ |= kOrerr;
        ++overruns_;
    } else {
        rdata_ = r.word;
        uint32_t bits = kRbne;
        if (r.framing_error) {
            bits |= kFerr;
            ++framing_errors_;
        }
        if (r.parity_error) {
            bits |= kPerr;
            ++parity_errors_;
        }
        if (r.noise_error) {
            bits |= kNerr;
            ++noise_errors_;
        }
        stat_ |= bits;
    }
    idle_armed_ = true;
    idle_.schedule_at(c.end + f.char_time());
    update_irq();
    if (!was_full && dma_rx_pending() && dma_rx_request_) {
        dma_rx_request_();
    }
}

void Usart::on_start(const WireChar& c) {
    // The line is busy until this character ends; should it never be delivered (a sender cut
    // off), the idle line still comes after it.
    if (rx_enabled() && idle_.pending()) {
        idle_.schedule_at(c.end + frame().char_time());
    }
}

void Usart::idle_timeout() {
    if (!rx_enabled() || !idle_armed_) {
        return;
    }
    idle_armed_ = false;
    stat_ |= kIdlef;
    update_irq();
}

void Usart::update_irq() {
    const uint32_t s = stat_;
    const uint32_t c = ctl0_;
    bool level = ((s & (kRbne | kOrerr)) && (c & kRbneie)) || ((s & kIdlef) && (c & kIdleie)) ||
                 ((s & kTbe) && (c & kTbeie)) || ((s & kTc) && (c & kTcie)) ||
                 ((s & kPerr) && (c & kPerrie)) ||
                 ((s & (kFerr | kNerr | kOrerr)) && (ctl2_ & kErrie) && (ctl2_ & kDenr));
    if (level != irq_level_) {
        irq_level_ = level;
        irq_sink_.set_irq_level(irq_, level);
    }
}

}  // namespace sim
