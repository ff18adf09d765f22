// A readable trace of the characters on the board's serial lines, stamped with virtual time.
//
// Put a tap between a sender and its receiver: tap("USART0", "tx", &modem) returns a sink that
// records each character and passes it on. Spliced into wiring that exists:
//   usart.connect_tx(log.tap("USART0", "tx", usart.tx_sink()));
//   modem_tx.connect(log.tap("USART0", "rx", modem_tx.sink()));
// The board does this itself through the USARTs' monitors when BoardConfig::serial_log_path is
// set. One line per burst (characters until the line has been idle for one character time),
// stamped with the start of its first character:
//
//        1.234567 USART0 tx [4] "AT\r\n"  (115139 8N1)
//        1.235012 USART0 rx [9] "AT\r\r\nOK\r\n"
//        3.000100 USART1 tx [8] 01 03 00 00 00 02 C4 0B  (9600 8E1)
//
// Text that is printable (with CR, LF and tab escaped) is quoted, anything else is shown in hex;
// long bursts go on continuation lines. The line settings are shown with the first burst of a
// tap and whenever they change. A burst is written when it has ended (or at flush()), so lines
// of different ports may appear slightly out of time order. Style kBytes writes one line per
// character instead: "   12.345678 USART0 tx 41 'A'".
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "serial_line.h"
#include "sim_time.h"

namespace sim {

class SerialLog {
  public:
    enum class Style : uint8_t { kBursts, kBytes };

    SerialLog(Scheduler& scheduler, std::ostream& out, Style style = Style::kBursts);
    ~SerialLog();
    SerialLog(const SerialLog&) = delete;
    SerialLog& operator=(const SerialLog&) = delete;

    // A sink that records what passes through it (while enabled) and forwards every character
    // to `next` (null: nowhere). The log owns it.
    SerialSink* tap(const std::string& port, const std::string& direction,
                    SerialSink* next = nullptr);
    // Where a tap forwards to, changeable after wiring.
    static void retarget(SerialSink* tap, SerialSink* next);

    void set_enabled(bool on);
    bool enabled() const { return enabled_; }
    void set_style(Style style) { style_ = style; }
    // Writes out every burst still open.
    void flush();

  private:
    class Tap;
    void write_burst(Tap& tap);

    Scheduler& sched_;
    std::ostream& out_;
    Style style_;
    bool enabled_ = true;
    std::vector<std::unique_ptr<Tap>> taps_;
};

}  // namespace sim
