// The byte stream the maintenance tool talks through: a serial device, a pseudo-terminal, or
// whatever a front end (the browser view) hands it. A narrow contract, so that the XMODEM sender
// and the upload run over any of them:
// - write() sends all bytes or fails;
// - read() returns what has arrived, at most `max` bytes, waiting up to `timeout_ms` for the
//   first one: a count > 0, 0 when nothing came in time, -1 when the stream is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace gwmaint {

class ByteStream {
  public:
    virtual ~ByteStream() = default;
    virtual bool write(const uint8_t* bytes, size_t n) = 0;
    virtual int read(uint8_t* buf, size_t max, int timeout_ms) = 0;
    // Drops what has arrived and not been read.
    virtual void discard_input() {}
};

// A serial device or pseudo-terminal, set through termios to 115200 8N1, raw, no flow control.
class SerialPort : public ByteStream {
  public:
    SerialPort() = default;
    ~SerialPort() override;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // False, with the reason in error(), when the device cannot be opened or set.
    bool open(const std::string& path);
    const std::string& error() const { return error_; }

    bool write(const uint8_t* bytes, size_t n) override;
    int read(uint8_t* buf, size_t max, int timeout_ms) override;
    void discard_input() override;

  private:
    int fd_ = -1;
    std::string error_;
};

}  // namespace gwmaint
