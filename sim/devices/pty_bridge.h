// A serial port of the board joined to a Linux pseudo-terminal, so that a real program (a
// Modbus slave, an XMODEM sender, a terminal) can sit on the far side of the line.
//
// Two ends, agnostic of what the board side is (a USART, the RS-485 bus):
// - the bridge is a SerialSink: characters sent towards the far side are written to the
//   pseudo-terminal as they end;
// - its SerialTx (connect()) sends what the program writes, back to back at the line's
//   character time.
// Line settings: the pseudo-terminal carries bytes only. By default the bridge takes the
// settings of the characters it is sent (so the program's answers go out at the board's rate
// and framing); with follow_frame(false) it keeps its own, decodes what it is sent with them
// (mismatched settings garble as on a real line) and sends with them.
//
// Timing: the master side is polled from a periodic event (every 100 µs of virtual time by
// default), or, for a board paced to real time, served from the thread's wait loop
// (serve_from_loop(): what the program writes is taken as the loop finds it readable, at the
// virtual time the board has reached, and nothing polls). In a fast run virtual time races ahead of
// the program; set_hold(limit) makes the bridge hold virtual time after each burst it passed to the
// program (once the line has been quiet for a character time) until the program answers or `limit`
// of wall-clock time has passed, then collect the whole answer (until it pauses for `linger` of
// wall time) and send it at once. wait_for_peer() holds explicitly. A hold waits in the thread's
// wait loop (a deadline there, moved on as the answer comes), so the thread's other descriptors
// and timers are served meanwhile; inside one of the loop's own callbacks, where no wait may
// nest, nothing is held. In real-time runs leave the hold off.
//
// The bridge keeps the slave side open itself, in raw mode (no echo, no line editing, no CR/LF
// translation), so the program may open and close it at will. It watches the device for opens
// and closes by others: while no program has it open, what the board sends is lost, as on a
// line nobody listens to (and nothing is held for), and what was left unread when the last
// program closed it is discarded, so a program never reads stale bytes from before it came.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "board/serial_line.h"
#include "board/sim_time.h"
#include "io/wait_loop.h"

namespace sim {

class PtyBridge : public SerialSink {
  public:
    PtyBridge(Scheduler& scheduler, std::string name, Frame frame = {});
    ~PtyBridge() override;
    PtyBridge(const PtyBridge&) = delete;
    PtyBridge& operator=(const PtyBridge&) = delete;

    // Creates the pseudo-terminal and starts polling; false (see error()) when it fails.
    bool open();
    // Instead of polling: the pseudo-terminal and the watch of its opens in the thread's wait
    // loop (for a board paced to real time; not with set_hold).
    void serve_from_loop(WaitLoop& loop = WaitLoop::current());
    bool is_open() const { return master_ >= 0; }
    // The slave device the program opens, e.g. "/dev/pts/7".
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }
    // Also reachable at `link` (a symbolic link, removed with the bridge).
    bool make_link(const std::string& link);

    // Board side: characters towards the program arrive here...
    void on_char(const WireChar& c) override;
    // ...and what the program writes goes to `sink`.
    void connect(SerialSink* sink) { tx_.connect(sink); }
    SerialTx& tx() { return tx_; }

    void follow_frame(bool on) { follow_ = on; }
    void set_frame(const Frame& f);
    const Frame& frame() const { return tx_.frame(); }
    void set_poll_interval(Cycles interval) { poll_interval_ = interval; }
    void set_hold(std::chrono::milliseconds limit,
                  std::chrono::milliseconds linger = std::chrono::milliseconds(10)) {
        hold_ = limit;
        linger_ = linger;
    }
    // While holding, how long the answer gathered so far says it is as a whole (0: it cannot
    // tell): a pause before that length is a pause inside the answer, waited out within the
    // hold's limit, not its end.
    void set_answer_length(std::function<size_t(const std::vector<uint8_t>&)> length) {
        answer_length_ = std::move(length);
    }
    // Virtual delay between reading the program's bytes and sending the first of them.
    void set_latency(Cycles latency) { latency_ = latency; }

    // Holds the caller (and virtual time) until the program has written something or `limit`
    // has passed; queues what came. Returns whether anything came.
    bool wait_for_peer(std::chrono::milliseconds limit);

    // Whether a program has the device open (true when that cannot be watched).
    bool peer_present();

    uint64_t bytes_to_peer() const { return to_peer_; }
    uint64_t bytes_from_peer() const { return from_peer_; }
    // Bytes lost because no program had the device open, or because the program did not read
    // them (the pseudo-terminal was full and the bridge's own queue too).
    uint64_t bytes_dropped() const { return dropped_; }

  private:
    // An answer being gathered during a hold.
    struct Gather {
        std::vector<uint8_t> got;
        int64_t last_read = 0;  // WaitLoop::now_ns() of the latest bytes
        bool gone = false;      // the program closed the device
    };
    void poll();
    bool read_available(int timeout_ms);
    void hold(Gather& g, int first_ms, int gather_ms, bool linger);
    void drain(std::vector<uint8_t>& got);
    void on_readable();
    void on_watch();
    void flush_out();
    void close_all();
    void update_presence();

    Scheduler& sched_;
    std::string name_;
    SerialTx tx_;
    Event poll_;
    WaitLoop* loop_ = nullptr;
    WaitLoop::Id master_id_ = 0;
    WaitLoop::Id watch_id_ = 0;
    bool want_write_ = false;
    int master_ = -1;
    int slave_ = -1;
    int watch_ = -1;  // inotify on the slave device, -1 when unavailable
    int peers_ = 0;   // opens by others not yet closed
    std::string path_;
    std::string link_;
    std::string error_;
    bool follow_ = true;
    Frame rx_frame_;
    Cycles poll_interval_ = from_us(100);
    Cycles latency_ = 0;
    std::chrono::milliseconds hold_{0};
    std::chrono::milliseconds linger_{10};
    std::function<size_t(const std::vector<uint8_t>&)> answer_length_;
    bool awaiting_answer_ = false;  // a burst went to the program since it last answered
    Gather* gather_ = nullptr;      // during a hold
    Cycles last_char_end_ = 0;
    Cycles last_char_time_ = 0;
    std::deque<uint8_t> out_;
    uint64_t to_peer_ = 0;
    uint64_t from_peer_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace sim
