// The service PC on the gateway's RS-232 maintenance port (USART2).
//
// Wire face: bytes from the gateway's TX arrive through on_char() and are recorded with their
// times; what the PC sends goes out through a SerialTx connected with connect(), each burst back
// to back at the line's character time, so a burst is never broken by an idle line.
//
// Two ways to drive it:
// - raw: send() a burst (a command frame, a hand-made block) and look at heard();
// - an XMODEM-CRC sender (start_xmodem): waits for the receiver's "C", sends 128-byte blocks
//   numbered from 1, moves on at ACK, repeats at NAK or when no answer comes within
//   `answer_timeout`, gives up with CAN CAN after `max_retries` repeats of one block, stops when
//   the receiver cancels with CAN CAN, and ends with EOT (repeated like a block until it is
//   acknowledged).
//
// Control face: the sender's options and fault controls (an acknowledgement lost once, a block
// sent once with a bad CRC or an altered number and complement, a cancel in the middle, a sender
// that goes away), hooks called before each block goes out and at each answer (a test uses them
// to change the modem's behaviour at one block), and the sender's counters.
//
// Blocks go out back to back, or in adapter-sized packets with gaps (XmodemOptions).
//
// Where it differs from a real PC: no line settings of its own (it sends and decodes with one
// frame, 115200 8N1 by default); it answers after a fixed virtual `reply_delay`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "board/serial_line.h"
#include "board/sim_time.h"

namespace sim {

// CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection, no final XOR).
uint16_t xmodem_crc16(const uint8_t* data, size_t len);
// One 133-byte XMODEM-CRC block: SOH, number, complement, 128 bytes (`payload` padded with
// `pad`), CRC high, CRC low.
std::vector<uint8_t> xmodem_block(uint8_t number, const std::vector<uint8_t>& payload,
                                  uint8_t pad = 0x1A);
// `image` padded with `pad` to whole 128-byte blocks.
std::vector<uint8_t> xmodem_padded(const std::vector<uint8_t>& image, uint8_t pad = 0x1A);
// A command frame: EE code b2 b3 [extra] BB.
std::vector<uint8_t> pc_frame(uint8_t code, uint8_t b2 = 0, uint8_t b3 = 0,
                              const std::vector<uint8_t>& extra = {});

struct HeardByte {
    Cycles at;  // end of the character
    uint8_t value;
    bool clean;  // decoded without framing or parity error
};

struct XmodemOptions {
    Cycles reply_delay = from_ms(1);  // from the gateway's answer to the next block
    Cycles answer_timeout = from_s(10);
    unsigned max_retries = 10;
    uint8_t pad = 0x1A;
    // Delivery as a USB serial adapter makes it (FTDI's application note AN232B-04: data goes
    // out in USB packets of up to 62 payload bytes, and a partly filled buffer waits for the
    // latency timer, 16 ms by default, 1 to 255 ms): packets of `packet_size` bytes with
    // `packet_gap` of idle line between them. 0: each block back to back.
    size_t packet_size = 0;
    Cycles packet_gap = 0;
};

struct XmodemFaults {
    // Blocks (numbered from 1) whose first ACK is not heard: the sender waits for its answer
    // time-out and sends the block again.
    std::set<unsigned> lose_ack_once;
    // Blocks sent once with a wrong CRC before they go out correctly.
    std::set<unsigned> bad_crc_once;
    // Blocks sent once with this number and complement byte instead of their own (a flipped
    // bit in one of them, or both changed alike so that they still agree), then correctly.
    struct Header {
        uint8_t number;
        uint8_t complement;
    };
    std::map<unsigned, Header> header_once;
    // When block `cancel_at` (0 for the EOT) is due, the sender sends CAN CAN instead and stops.
    std::optional<unsigned> cancel_at;
    // When block `vanish_at` (0 for the EOT) is due, the sender is gone: it sends nothing more
    // and hears nothing.
    std::optional<unsigned> vanish_at;
};

// kFailed: the sender gave up (retries used up, or its own cancel); kCancelled: the receiver
// cancelled; kGone: the sender went away.
enum class XmodemState : uint8_t {
    kIdle,
    kWaitStart,
    kSending,
    kWaitEotAck,
    kDone,
    kFailed,
    kCancelled,
    kGone
};

class MaintenancePc : public SerialSink {
  public:
    explicit MaintenancePc(Scheduler& scheduler, std::string name = "maintenance-pc");
    ~MaintenancePc() override;
    MaintenancePc(const MaintenancePc&) = delete;
    MaintenancePc& operator=(const MaintenancePc&) = delete;

    // --- wire face -----------------------------------------------------------------------------
    // Where the PC's characters go (the chip's USART2 receiver).
    void connect(SerialSink* chip_rx) { tx_.connect(chip_rx); }
    void set_frame(const Frame& f) { tx_.set_frame(f); }
    // A character from the gateway's TX.
    void on_char(const WireChar& c) override;

    // --- raw -----------------------------------------------------------------------------------
    // Queues one burst, back to back after anything still queued.
    void send(const std::vector<uint8_t>& bytes) { tx_.send(bytes); }
    // Queues one burst to start at `when` at the earliest.
    void send_at(Cycles when, const std::vector<uint8_t>& bytes) { tx_.send_at(when, bytes); }
    bool busy() const { return tx_.busy(); }
    // Time the last queued character ends.
    Cycles idle_at() const { return tx_.idle_at(); }
    const std::vector<HeardByte>& heard() const { return heard_; }
    // The payloads heard, as bytes, from index `from` on.
    std::string heard_text(size_t from = 0) const;
    void clear_heard() { heard_.clear(); }

    // Scripted answers: each burst goes out `reply_delay` after the next byte heard from the
    // gateway (the first after its first byte, normally the "C"), one burst per byte heard.
    void script(std::vector<std::vector<uint8_t>> bursts);
    size_t script_left() const { return script_.size(); }

    // --- XMODEM sender -------------------------------------------------------------------------
    // Sends `image` (padded to whole blocks) once the gateway asks with "C".
    void start_xmodem(const std::vector<uint8_t>& image);
    XmodemOptions& options() { return options_; }
    XmodemFaults& faults() { return faults_; }
    // Called with the block number (1-based; 0 for EOT) just before it goes out.
    void on_block(std::function<void(unsigned)> fn) { on_block_ = std::move(fn); }
    // Called with the answer byte and the block it answers (0 for EOT).
    void on_answer(std::function<void(uint8_t, unsigned)> fn) { on_answer_ = std::move(fn); }
    XmodemState state() const { return state_; }
    bool finished() const {
        return state_ != XmodemState::kIdle && state_ != XmodemState::kWaitStart &&
               state_ != XmodemState::kSending && state_ != XmodemState::kWaitEotAck;
    }
    unsigned blocks_total() const { return static_cast<unsigned>(padded_.size() / 128); }
    unsigned blocks_acknowledged() const { return acked_; }
    unsigned sends() const { return sends_; }  // blocks and EOTs put on the line
    unsigned naks() const { return naks_; }
    unsigned timeouts() const { return timeouts_; }
    // Bytes heard while the sender waited for an answer that were no XMODEM answer.
    unsigned stray() const { return stray_; }

  private:
    void send_current();
    void on_gateway_byte(uint8_t b);
    void on_answer_timeout();
    void fail();
    void stop(XmodemState why);

    Scheduler& sched_;
    std::string name_;
    SerialTx tx_;
    std::vector<HeardByte> heard_;

    XmodemOptions options_;
    XmodemFaults faults_;
    std::function<void(unsigned)> on_block_;
    std::function<void(uint8_t, unsigned)> on_answer_;
    XmodemState state_ = XmodemState::kIdle;
    std::vector<uint8_t> padded_;
    unsigned current_ = 0;  // block being sent, 1-based; blocks_total() + 1 is the EOT
    unsigned retries_ = 0;
    unsigned acked_ = 0;
    unsigned sends_ = 0;
    unsigned naks_ = 0;
    unsigned timeouts_ = 0;
    unsigned stray_ = 0;
    bool awaiting_ = false;
    bool heard_can_ = false;  // the last byte heard while sending was a CAN
    Event timeout_;
    Event next_;
    std::vector<std::vector<uint8_t>> script_;  // reversed: the next burst at the back
    Event script_event_;
};

}  // namespace sim
