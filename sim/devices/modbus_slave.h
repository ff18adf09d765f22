// A Modbus RTU slave on the RS-485 bus: coils and holding registers, functions 1, 3, 5 and 6.
//
// Wire face: characters heard on the bus are decoded with the slave's own line settings; a
// silence of 3.5 character times (1.75 ms above 19200 baud) ends a frame. Only a frame received
// whole, with clean characters and a good CRC, is looked at; one for another address is ignored,
// one for address 0 (broadcast) is carried out without a reply. The reply goes out a turnaround
// delay after the end of the request.
// Exceptions: 01 unknown function, 02 an address range outside the coils or registers, 03 a
// quantity out of range (1..2000 coils, 1..125 registers) or an FC5 value other than FF00/0000.
//
// While a reply waits for its turn (the turnaround, or a late reply's delay) the slave is busy:
// it hears requests but does not answer them, as a slave that serves one request at a time.
// A byte-swapped slave keeps its registers low byte first on the wire, for reads and writes.
//
// Control face: coils and registers, the turnaround delay, faults for the next replies (late,
// short, silent, garbled, wrong address, bad CRC, cut), byte order, and the requests received
// with their times.
//
// Replies can be paced as real slaves and adapters do (WirePacing): pauses within and past t1.5
// and t3.5, packets, a baud clock off by up to a few percent (received and sent with it), an
// echo of the request.
//
// Where the model differs from a real slave: no t1.5 inter-character check (a gap shorter than
// t3.5 continues the frame); no diagnostics counters; no other functions.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "board/serial_line.h"
#include "board/sim_time.h"
#include "rs485_bus.h"

namespace sim {

class Rs485Bus;

class ModbusSlave : public SerialSink {
  public:
    enum class Fault : uint8_t {
        kNone,
        kSilent,        // no reply
        kGarbage,       // a reply of bytes that are no frame
        kWrongAddress,  // the reply carries another address
        kBadCrc,        // the reply's CRC is wrong
        kTruncated,     // the reply loses its last bytes
        kLate,          // the reply comes after late_delay() instead of the turnaround
        kShort,         // a well-formed read reply with one register (status byte) less
    };

    struct Request {
        Cycles start = 0;  // first character began
        Cycles end = 0;    // last character ended
        std::vector<uint8_t> bytes;
        bool clean = true;  // every character decoded as sent
        bool crc_ok = false;
    };

    ModbusSlave(Scheduler& scheduler, std::string name, uint8_t address, Frame frame,
                unsigned coils = 2000, unsigned registers = 1000);
    ~ModbusSlave() override;

    void connect(Rs485Bus& bus);

    // SerialSink
    void on_char(const WireChar& c) override;

    // --- control face ------------------------------------------------------------------------
    uint8_t address() const { return address_; }
    void set_address(uint8_t a) { address_ = a; }
    void set_frame(const Frame& f);
    const Frame& frame() const { return frame_; }
    void set_coil(unsigned n, bool on) { coils_.at(n) = on; }
    bool coil(unsigned n) const { return coils_.at(n); }
    void set_register(unsigned n, uint16_t v) { registers_.at(n) = v; }
    uint16_t holding_register(unsigned n) const { return registers_.at(n); }
    // How replies go on the wire: pauses, packets, an off-rate clock, an echo (rs485_bus.h).
    void set_pacing(const WirePacing& p);
    const WirePacing& pacing() const { return pacing_; }
    // Delay from the end of a request (its t3.5 silence) to the first character of the reply;
    // from nothing up to just inside the master's time-out, as slaves answer.
    void set_turnaround(Cycles c) { turnaround_ = c; }
    Cycles turnaround() const { return turnaround_; }
    // The fault applies to the next `count` replies (0: until set again).
    void set_fault(Fault f, unsigned count = 0);
    // Delay of a late reply, from the end of its request (default 1.5 s, past the gateway's
    // 1 s time-out).
    void set_late_delay(Cycles c) { late_delay_ = c; }
    Cycles late_delay() const { return late_delay_; }
    // Registers low byte first on the wire (reads and writes); holding_register() and
    // set_register() keep the device's own value.
    void set_byte_swapped(bool on) { swapped_ = on; }
    // Requests heard while a reply was still waiting, left unanswered.
    unsigned ignored_busy() const { return ignored_busy_; }
    // Frames received, whatever their fate; the replies sent, with their end times.
    // The latest kHistory requests and replies are kept.
    static constexpr size_t kHistory = 4096;
    const std::deque<Request>& requests() const { return requests_; }
    const std::deque<std::vector<uint8_t>>& replies() const { return replies_; }
    unsigned replies_sent() const { return static_cast<unsigned>(replies_total_); }
    Cycles last_reply_end() const { return last_reply_end_; }
    // Silence that ends a frame at the present settings.
    Cycles frame_gap() const;

    static uint16_t crc16(const uint8_t* data, size_t n);

  private:
    void end_of_frame();
    void answer(const std::vector<uint8_t>& req);
    std::vector<uint8_t> exception(uint8_t function, uint8_t code) const;
    void send_reply(std::vector<uint8_t> reply);

    Scheduler& sched_;
    Rs485Bus* bus_ = nullptr;
    std::string name_;
    uint8_t address_;
    Frame frame_;
    std::vector<bool> coils_;
    std::vector<uint16_t> registers_;
    Cycles turnaround_ = from_ms(2);
    WirePacing pacing_;
    Cycles late_delay_ = from_ms(1500);
    bool swapped_ = false;
    unsigned ignored_busy_ = 0;
    Fault fault_ = Fault::kNone;
    unsigned fault_count_ = 0;
    SerialTx tx_;
    Request current_;
    bool receiving_ = false;
    // The latest kHistory of each, so that a device on a month-long run keeps bounded memory.
    std::deque<Request> requests_;
    std::deque<std::vector<uint8_t>> replies_;
    uint64_t replies_total_ = 0;
    std::vector<uint8_t> pending_reply_;
    Cycles last_reply_end_ = 0;
    Event gap_;
    Event reply_;
};

}  // namespace sim
