// A serial port of the board joined to a real serial device (a USB RS-485 adapter, an RS-232
// cable), so that the virtual gateway talks to the meters and slaves in a cabinet.
//
// The device is set through termios to the line settings of the port (rate, data bits, parity,
// stop bits), raw: no echo, no line editing, no translation, no flow control. What the board
// sends is decoded with those settings (a character the firmware sends with other settings
// arrives garbled, as on the wire) and written to the device; what the device receives is sent
// to the board back to back at the line's character time, as the thread's wait loop finds the
// device readable (what it takes it sends at the virtual time the board has reached). The far
// side runs on the wall clock and cannot be held: use it in real-time runs only.
#pragma once

#include <termios.h>

#include <cstdint>
#include <deque>
#include <string>

#include "board/serial_line.h"
#include "board/sim_time.h"
#include "io/wait_loop.h"

namespace rig {

// The termios settings for `frame` applied to `t` (raw, no flow control, receiver on, modem
// lines ignored); false, with the reason in `why`, when a serial device cannot carry the frame.
bool termios_for(const sim::Frame& frame, termios& t, std::string& why);

class SerialDevice : public sim::SerialSink {
  public:
    SerialDevice(sim::Scheduler& scheduler, std::string name, sim::Frame frame);
    ~SerialDevice() override;
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;

    // Opens the device, applies the settings and joins the thread's wait loop; false (see
    // error()) when the device cannot be opened or does not take the settings.
    bool open(const std::string& path, sim::WaitLoop& loop = sim::WaitLoop::current());
    bool is_open() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }
    // Whether the device failed after it was opened (unplugged); error() tells why.
    bool failed() const { return failed_; }
    const sim::Frame& frame() const { return frame_; }

    // Board side: characters towards the device arrive here...
    void on_char(const sim::WireChar& c) override;
    // ...and what the device receives goes to `sink`.
    void connect(sim::SerialSink* sink) { tx_.connect(sink); }
    sim::SerialTx& tx() { return tx_; }

    uint64_t bytes_to_device() const { return to_device_; }
    uint64_t bytes_from_device() const { return from_device_; }
    // Bytes the device did not take (its driver's buffer and ours full, or the device gone).
    uint64_t bytes_dropped() const { return dropped_; }

  private:
    void take();
    void flush_out();
    void fail(const char* what);
    void leave_loop();

    sim::Scheduler& sched_;
    std::string name_;
    sim::Frame frame_;
    sim::SerialTx tx_;
    sim::WaitLoop* loop_ = nullptr;
    sim::WaitLoop::Id fd_id_ = 0;
    bool want_write_ = false;
    int fd_ = -1;
    std::string path_;
    std::string error_;
    bool failed_ = false;
    std::deque<uint8_t> out_;
    uint64_t to_device_ = 0;
    uint64_t from_device_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace rig
