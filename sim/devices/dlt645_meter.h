// An electricity meter speaking DL/T 645 (2007 or 1997 edition) on the RS-485 bus.
//
// Wire face: characters heard on the bus are decoded with the meter's own line settings (2400
// baud 8E1 by default). A request ends when its length byte says so, or at a silence of 3.5
// character times; whatever precedes its first start character (wake-up bytes) is skipped. A whole,
// clean frame with a good checksum, the read-data control code of the edition (0x11 with a
// four-byte identifier, 0x01 with a two-byte one) and the meter's address (or the wildcard AA AA AA
// AA AA AA) gets an answer a turnaround delay later: wake-up bytes 0xFE (four by default), then the
// reply with the meter's own address, control code 0x91 / 0x81 and the identifier and value, each
// data byte with 0x33 added. An identifier the meter does not know gets the abnormal reply (0xD1 /
// 0xC1) with error byte 02 (no such data).
//
// Data items (BCD, least significant byte first) come with realistic values: energies,
// voltages, currents, powers, power factor, frequency, maximum demand with its time. Tests set
// values (set_value with the item's scale, or raw bytes with set_item); `on_request` lets a
// runner move them over time.
//
// Faults for the next replies: silent, garbage, another address, bad checksum, cut, abnormal,
// another identifier, no direction bit, a value one byte short, late, a write reply's control
// code.
//
// Replies can be paced as real meters and adapters do (WirePacing): pauses between bytes,
// packets, a baud clock a few percent off (received and sent with it), an echo of the request.
//
// Where the model differs from a real meter: only the read-data service; no password, no write,
// no subsequent-frame reads; sign bits are set for negative powers, currents, power factors and
// combined energies as the 2007 edition does, and never in the 1997 edition.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "board/serial_line.h"
#include "board/sim_time.h"
#include "rs485_bus.h"

namespace sim {

class Rs485Bus;

class Dlt645Meter : public SerialSink {
  public:
    enum class Edition : uint8_t { k2007, k1997 };
    enum class Fault : uint8_t {
        kNone,
        kSilent,        // no reply
        kGarbage,       // bytes that are no frame
        kWrongAddress,  // another meter's address in the reply
        kBadChecksum,   // the checksum is wrong
        kTruncated,     // the reply loses its last bytes
        kAbnormal,      // abnormal reply whatever the item
        kWrongItem,     // another identifier echoed
        kNoDirection,   // control code without the reply bit
        kShort,         // a well-formed reply whose value lacks its last byte
        kLate,          // the reply comes after late_delay() instead of the turnaround
        kWriteReply,    // the value under the control code of a write reply (0x94 / 0x84)
    };

    struct Request {
        Cycles start = 0;
        Cycles end = 0;
        std::vector<uint8_t> bytes;
        bool clean = true;
        bool answered = false;
    };

    // `address`: the twelve digits as printed on the meter, most significant pair first.
    Dlt645Meter(Scheduler& scheduler, std::string name, Edition edition,
                std::vector<uint8_t> address, Frame frame = Frame{2400, 8, Parity::kEven, 1});
    ~Dlt645Meter() override;

    void connect(Rs485Bus& bus);
    void on_char(const WireChar& c) override;

    // --- control face ------------------------------------------------------------------------
    Edition edition() const { return edition_; }
    void set_frame(const Frame& f);
    const Frame& frame() const { return frame_; }
    // Raw value bytes of an item (BCD as on the wire less the offset, least significant first).
    void set_item(uint32_t code, std::vector<uint8_t> value) { items_[code] = std::move(value); }
    void remove_item(uint32_t code) { items_.erase(code); }
    bool has_item(uint32_t code) const { return items_.count(code) != 0; }
    const std::vector<uint8_t>& item(uint32_t code) const { return items_.at(code); }
    // Sets a numeric item from its value in its unit (kWh, V, A, kW, Hz, ...), with the item's
    // digits and decimals; false for an item with no known scale.
    bool set_value(uint32_t code, double value);
    // Maximum demand: value in kW and time of occurrence (year 0-99, month, day, hour, minute).
    bool set_demand(uint32_t code, double kw, int year, int month, int day, int hour, int minute);
    // Number of 0xFE wake-up bytes before each reply (the standard allows 0 to 4).
    void set_preamble(unsigned n) { preamble_ = n; }
    // Delay of a late reply (default 1.5 s, past the gateway's 1 s time-out). While a reply
    // waits for its turn the meter is busy and leaves further requests unanswered.
    void set_late_delay(Cycles c) { late_delay_ = c; }
    // From the end of a request to the reply's first byte; DL/T 645-2007 gives a meter 20 to
    // 500 ms, and this goes from nothing up to just inside the master's time-out.
    void set_turnaround(Cycles c) { turnaround_ = c; }
    // How replies go on the wire: pauses, packets, an off-rate clock, an echo (rs485_bus.h).
    void set_pacing(const WirePacing& p);
    const WirePacing& pacing() const { return pacing_; }
    Cycles turnaround() const { return turnaround_; }
    // The fault applies to the next `count` replies (0: until set again).
    void set_fault(Fault f, unsigned count = 0);
    // Called before each reply with the item asked for (a runner moves values here).
    std::function<void(Dlt645Meter&, uint32_t code)> on_request;
    // Live values for interactive runs: before each reply the energies grow by the present
    // power over the virtual time since the last reply, and voltages, currents and powers swing
    // gently and deterministically with virtual time. Off by default (values stay as set).
    void set_live(bool on) { live_ = on; }
    // The latest kHistory requests and replies are kept.
    static constexpr size_t kHistory = 4096;
    const std::deque<Request>& requests() const { return requests_; }
    const std::deque<std::vector<uint8_t>>& replies() const { return replies_; }
    Cycles frame_gap() const { return frame_.char_time() * 7 / 2; }

  private:
    void end_of_frame();
    void answer(const std::vector<uint8_t>& frame);
    void load_defaults();
    void advance_live();

    Scheduler& sched_;
    std::string name_;
    Edition edition_;
    std::vector<uint8_t> addr_;  // frame order, A0 first
    Frame frame_;
    std::map<uint32_t, std::vector<uint8_t>> items_;
    unsigned preamble_ = 4;
    bool live_ = false;
    Cycles live_at_ = 0;
    double energy_kwh_ = 0;
    Cycles turnaround_ = from_ms(20);
    WirePacing pacing_;
    Cycles late_delay_ = from_ms(1500);
    Fault fault_ = Fault::kNone;
    unsigned fault_count_ = 0;
    SerialTx tx_;
    Request current_;
    bool receiving_ = false;
    // The latest kHistory of each, so that a device on a month-long run keeps bounded memory.
    std::deque<Request> requests_;
    std::deque<std::vector<uint8_t>> replies_;
    uint64_t replies_total_ = 0;
    std::vector<uint8_t> pending_;
    Event gap_;
    Event reply_;
};

// How a numeric item is written (BCD, least significant byte first): its bytes, its decimals,
// and whether the top bit of its top byte is its sign. One table for the meter and for whatever
// reads its frames. False for an item with no such scale (blocks, demand, texts).
struct Dlt645Scale {
    unsigned bytes;
    unsigned decimals;
    bool sign;
};
bool dlt645_scale(Dlt645Meter::Edition e, uint32_t code, Dlt645Scale& s);
// The item a data block starts with (the code itself for an item that is no block).
uint32_t dlt645_first_element(Dlt645Meter::Edition e, uint32_t code);

}  // namespace sim
