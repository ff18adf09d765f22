// USART of the GD32F10x (USART0 at 0x40013800 on APB2, USART1/2 at 0x40004400/0x40004800 on
// APB1), asynchronous mode.
//
// Registers: STAT0 0x00, DATA 0x04, BAUD 0x08, CTL0 0x0C, CTL1 0x10, CTL2 0x14, GP 0x18.
// The rate is pclk / BAUD (BAUD = INTDIV << 4 | FRADIV, 16x oversampling), so the real rate
// differs from the nominal one as on the chip. CTL0 WL with PCEN gives the frame: WL 0 is 8 bits
// on the line and WL 1 is 9, the parity bit (PCEN) taking the word's top bit; CTL1 STB picks
// 1 stop bit (0) or 2 (2; the half-bit settings 1 and 3 are taken as 1 and 2).
//
// Transmit: a DATA write while the shift register is idle moves the byte into it at once (TBE
// stays set), the character is on the line for one character time and goes to the connected
// sink at its end; TC rises when the shift register empties with TBE set. A write while TBE is
// clear overwrites the waiting byte. TC is cleared by reading STAT0 (with TC set) and then
// writing DATA, or by writing 0 to it. Setting TEN sends an idle frame (one character time of
// idle line) before the first character, as on the chip.
// Receive (only while UEN and REN): each character is decoded at its end with this port's own
// frame and rate as the chip's receiver samples it (sim::decode: start edge, samples 8 to 10 of
// 16 per bit; a sender within about ±4 % reads clean, beyond that garbled values, FERR when the
// stop bit's sample falls past the character, NERR when a bit's samples disagree, PERR). RBNE
// rises; if RBNE was still set, ORERR is set and the new character is lost. Reading DATA clears
// RBNE. IDLEF rises one character time after the last character ended, once per activity (not again
// before RBNE has been set again). PERR, FERR, NERR, ORERR and IDLEF clear by reading STAT0 (flag
// set) and then reading DATA. RBNE, TC, LBDF and CTSF clear by writing 0 to them in STAT0. DMA:
// with CTL2 DENR the receiver requests a read of DATA while RBNE is set; with DENT the transmitter
// requests a byte while TBE is set. Interrupt line: (RBNE|ORERR)&RBNEIE | IDLEF&IDLEIE | TBE&TBEIE
// | TC&TCIE | PERR&PERRIE | (FERR|NERR|ORERR)&ERRIE&DENR.
//
// Differences from the chip: the idle line is timed from the end of the last character; a
// start bit the sender announces (on_start) moves the time-out past the end of that character,
// so a sender slower than the receiver keeps its burst together only when it announces its
// start bits (SerialTx does). RBNE rises at the sender's end of character, not at the middle of
// the receiver's stop bit. The receiver sees each sender character on its own: one whose frame
// is shorter than the sender's never finds a second start bit inside a character, a longer one
// samples idle line past its end (a stop bit sampled there is a framing error). No line noise
// of its own (NERR comes only from a sender off-rate), break, LIN, IrDA, smartcard,
// synchronous or multiprocessor modes, no hardware flow control. Disabling UEN or TEN lets a
// character on the line finish and then stops. A DATA write moves the byte into an idle shift
// register in zero time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "bus_device.h"
#include "serial_line.h"
#include "sim_time.h"

namespace sim {

class Usart : public BusDevice, public SerialSink {
  public:
    static constexpr uint32_t kStat0 = 0x00, kData = 0x04, kBaud = 0x08, kCtl0 = 0x0C, kCtl1 = 0x10,
                              kCtl2 = 0x14, kGp = 0x18;
    // STAT0
    static constexpr uint32_t kPerr = 1u << 0, kFerr = 1u << 1, kNerr = 1u << 2, kOrerr = 1u << 3,
                              kIdlef = 1u << 4, kRbne = 1u << 5, kTc = 1u << 6, kTbe = 1u << 7,
                              kLbdf = 1u << 8, kCtsf = 1u << 9;
    // CTL0
    static constexpr uint32_t kSbkcmd = 1u << 0, kRwu = 1u << 1, kRen = 1u << 2, kTen = 1u << 3,
                              kIdleie = 1u << 4, kRbneie = 1u << 5, kTcie = 1u << 6,
                              kTbeie = 1u << 7, kPerrie = 1u << 8, kPm = 1u << 9, kPcen = 1u << 10,
                              kWm = 1u << 11, kWl = 1u << 12, kUen = 1u << 13;
    // CTL2
    static constexpr uint32_t kErrie = 1u << 0, kDenr = 1u << 6, kDent = 1u << 7;

    Usart(Scheduler& scheduler, IrqSink& irq_sink, unsigned irq, std::string name,
          std::function<uint32_t()> pclk_hz);
    ~Usart() override;

    // BusDevice
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    void reset() override;

    // SerialSink: a character arriving on RX, at its end.
    void on_char(const WireChar& c) override;
    // A start bit begins: the line is no longer idle.
    void on_start(const WireChar& c) override;

    // Where transmitted characters go (null: nowhere).
    void connect_tx(SerialSink* sink) { tx_sink_ = sink; }
    SerialSink* tx_sink() const { return tx_sink_; }
    // Listeners that see every character on the TX and RX lines (a trace); they change nothing.
    void set_monitors(SerialSink* tx, SerialSink* rx) {
        tx_monitor_ = tx;
        rx_monitor_ = rx;
    }
    // Line settings from BAUD, CTL0 (WL, PCEN, PM), CTL1 (STB) and the bus clock.
    Frame frame() const;

    // Called when RBNE rises while DENR is set (and when DENR is set with RBNE up).
    void set_dma_rx_request(std::function<void()> fn) { dma_rx_request_ = std::move(fn); }
    // Called when TBE rises while DENT is set (and when DENT is set with TBE up).
    void set_dma_tx_request(std::function<void()> fn) { dma_tx_request_ = std::move(fn); }
    // Request levels as the DMA sees them.
    bool dma_rx_pending() const;
    bool dma_tx_pending() const;

    // --- control face ------------------------------------------------------------------------
    const std::string& name() const { return name_; }
    unsigned irq() const { return irq_; }
    bool irq_level() const { return irq_level_; }
    uint32_t stat() const { return stat_; }
    bool transmitting() const { return tx_busy_; }
    // Characters lost to overrun, received with framing, parity or noise errors, since creation.
    uint64_t overruns() const { return overruns_; }
    uint64_t framing_errors() const { return framing_errors_; }
    uint64_t parity_errors() const { return parity_errors_; }
    uint64_t noise_errors() const { return noise_errors_; }

  private:
    bool rx_enabled() const { return (ctl0_ & (kUen | kRen)) == (kUen | kRen); }
    bool tx_enabled() const { return (ctl0_ & (kUen | kTen)) == (kUen | kTen); }
    uint16_t word_mask() const;
    void write_data(uint32_t value);
    uint32_t read_data();
    void start_shift(uint16_t word);
    void shift_done();
    void idle_timeout();
    void set_flags(uint32_t bits);
    void update_irq();

    Scheduler& sched_;
    IrqSink& irq_sink_;
    unsigned irq_;
    std::string name_;
    std::function<uint32_t()> pclk_hz_;
    SerialSink* tx_sink_ = nullptr;
    SerialSink* tx_monitor_ = nullptr;
    SerialSink* rx_monitor_ = nullptr;
    std::function<void()> dma_rx_request_;
    std::function<void()> dma_tx_request_;

    uint32_t stat_ = 0;
    uint32_t rdata_ = 0;
    uint32_t tdata_ = 0;
    uint32_t baud_ = 0;
    uint32_t ctl0_ = 0;
    uint32_t ctl1_ = 0;
    uint32_t ctl2_ = 0;
    uint32_t gp_ = 0;
    uint32_t seen_at_stat_read_ = 0;  // clear-by-sequence flags seen by the last STAT0 read
    bool tdata_full_ = false;         // TBE clear: a byte waits for the shift register
    bool tx_busy_ = false;            // the shift register holds a character or an idle frame
    bool tx_char_ = false;            // ... and it is a character (not the idle preamble)
    WireChar tx_current_{};
    bool idle_armed_ = false;  // RBNE has risen since IDLEF was last set
    bool irq_level_ = false;
    uint64_t overruns_ = 0;
    uint64_t framing_errors_ = 0;
    uint64_t parity_errors_ = 0;
    uint64_t noise_errors_ = 0;
    // The line settings as last worked out, with what they came from (asked several times a
    // character, they change only with a register write or the bus clock).
    struct FrameMemo {
        uint32_t baud = 0, ctl0 = 0, ctl1 = 0;
        uint64_t pclk = 0;
        Frame frame{};
        bool valid = false;
    };
    mutable FrameMemo frame_memo_;
    Event tx_done_;
    Event idle_;
};

}  // namespace sim
