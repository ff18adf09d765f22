/*
 * Carries bytes between a simulated serial line and a terminal device, with both directions driven
 * by one wait loop. Characters from the board are decoded to bytes, queued in out_ and written as
 * far as the driver accepts them; the loop watches for writability just while a remainder is
 * queued. Bytes read from the device go to tx_ at the scheduler's current time. Nothing flows
 * until open() has succeeded, and a read or write error closes the descriptor and leaves the loop.
 */
#include "serial_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace rig {

namespace {

// What is kept for a device that does not take its bytes, beyond its driver's buffer.
constexpr size_t kMaxQueued = 1u << 16;

bool speed_for(uint32_t baud, speed_t& speed) {
    static const struct {
        uint32_t baud;
        speed_t speed;
    } kRates[] = {
        {300, B300},         {600, B600},         {1200, B1200},       {2400, B2400},
        {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
        {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},
        {500000, B500000},   {576000, B576000},   {921600, B921600},   {1000000, B1000000},
        {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {3000000, B3000000}};
    for (const auto& r : kRates) {
        if (r.baud == baud) {
            speed = r.speed;
            return true;
        }
    }
    return false;
}

}  // namespace

// The frame is checked in full before `t` is touched, so a refusal leaves `t` as it was. For 7
// data bits, odd parity and 2 stop bits the control flags gain CS7, PARENB, PARODD and CSTOPB.
bool termios_for(const sim::Frame& frame, termios& t, std::string& why) {
    speed_t speed;
    if (!speed_for(frame.baud, speed)) {
        why = std::to_string(frame.baud) + " baud is not a rate a serial device can be set to";
        return false;
    }
    tcflag_t size;
    switch (frame.data_bits) {
        case 5:
            size = CS5;
            break;
        case 6:
            size = CS6;
            break;
        case 7:
            size = CS7;
            break;
        case 8:
            size = CS8;
            break;
        default:
            why = std::to_string(frame.data_bits) + " data bits cannot be set on a serial device";
            return false;
    }
    if (frame.stop_bits != 1 && frame.stop_bits != 2) {
        why = std::to_string(frame.stop_bits) + " stop bits cannot be set on a serial device";
        return false;
    }
    ::cfmakeraw(&t);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP | PARMRK);
    // cfmakeraw has set CS8, so the size bits are cleared before the wanted size goes in. Without
    // HUPCL, closing the device does not drop the modem lines.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
    t.c_cflag |= size | CREAD | CLOCAL;
    if (frame.parity != sim::Parity::kNone) {
        t.c_cflag |= PARENB;
        if (frame.parity == sim::Parity::kOdd) {
            t.c_cflag |= PARODD;
        }
    }
    if (frame.stop_bits == 2) {
        t.c_cflag |= CSTOPB;
    }
    // With both at zero a read returns at once with whatever is there, which lets take() read on
    // until nothing is left.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    return true;
}

SerialDevice::SerialDevice(sim::Scheduler& scheduler, std::string name, sim::Frame frame)
    : sched_(scheduler), name_(std::move(name)), frame_(frame), tx_(scheduler, name_ + ".tx") {
    tx_.set_frame(frame);
}

SerialDevice::~SerialDevice() {
    // The loop lets go of the descriptor before it is closed, so it does not poll a number the
    // system may give to another file.
    leave_loop();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool SerialDevice::open(const std::string& path, sim::WaitLoop& loop) {
    path_ = path;
    termios t{};
    if (!termios_for(frame_, t, error_)) {
        return false;
    }
    // O_NONBLOCK keeps the open from waiting for a carrier and later reads and writes from
    // stalling the loop; O_NOCTTY keeps the device from becoming the controlling terminal.
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        error_ = path + ": " + std::strerror(errno);
        return false;
    }
    termios now{};
    if (!::isatty(fd_) || ::tcgetattr(fd_, &now) != 0) {
        error_ = path + " is not a serial device";
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    // tcsetattr succeeds when any of the settings took: read them back to see that all did. A
    // pseudo-terminal standing in for a device always reads back 8 data bits and no parity (it
    // has no line to frame), so those two are not asked of one.
    struct stat st {};
    const bool pty = ::fstat(fd_, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 &&
                     major(st.st_rdev) <= 143;
    // A frame of 7 bits and even parity thus passes on a pseudo-terminal that reads back 8 bits
    // and no parity, while another device has to show both settings.
    const tcflag_t checked =
        pty ? tcflag_t{PARODD | CSTOPB} : tcflag_t{CSIZE | PARENB | PARODD | CSTOPB};
    termios got{};
    if (::tcsetattr(fd_, TCSANOW, &t) != 0 || ::tcgetattr(fd_, &got) != 0 ||
        ::cfgetospeed(&got) != ::cfgetospeed(&t) || ::cfgetispeed(&got) != ::cfgetispeed(&t) ||
        (got.c_cflag & checked) != (t.c_cflag & checked)) {
        error_ = path + " does not take " + frame_.to_string();
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    // What the device heard before the gateway was there is not for it.
    ::tcflush(fd_, TCIOFLUSH);
    loop_ = &loop;
    want_write_ = false;
    fd_id_ = loop.add_fd(fd_, POLLIN, [this](short rev) {
        if ((rev & POLLOUT) != 0) {
            flush_out();
        }
        if ((rev & (POLLIN | POLLHUP | POLLERR)) != 0) {
            take();
        }
    });
    return true;
}

void SerialDevice::leave_loop() {
    if (loop_ != nullptr) {
        loop_->remove_fd(fd_id_);
        loop_ = nullptr;
    }
}

// The reason is taken from errno before close() can change it. Bytes still queued count as
// dropped, although on_char() has already counted them in to_device_.
void SerialDevice::fail(const char* what) {
    error_ = path_ + ": " + what + ": " + std::strerror(errno);
    failed_ = true;
    dropped_ += out_.size();
    out_.clear();
    leave_loop();
    ::close(fd_);
    fd_ = -1;
}

void SerialDevice::on_char(const sim::WireChar& c) {
    if (fd_ < 0 || out_.size() >= kMaxQueued) {
        ++dropped_;
        return;
    }
    out_.push_back(static_cast<uint8_t>(sim::decode(c, frame_).value));
    ++to_device_;
    flush_out();
}

// Offers up to 256 bytes at a time and erases only what write() took: if 100 of 256 are accepted,
// the other 156 lead the next attempt.
void SerialDevice::flush_out() {
    while (fd_ >= 0 && !out_.empty()) {
        uint8_t buf[256];
        size_t n = 0;
        for (auto it = out_.begin(); it != out_.end() && n < sizeof buf; ++it) {
            buf[n++] = *it;
        }
        const ssize_t w = ::write(fd_, buf, n);
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
            break;  // the driver's buffer is full: again when the device is writable
        }
        if (w <= 0) {
            fail("write");
            return;
        }
        out_.erase(out_.begin(), out_.begin() + w);
    }
    // A device with room in its buffer is writable all the time, so POLLOUT left on with an empty
    // queue would keep waking the loop for nothing.
    if (loop_ != nullptr && want_write_ != !out_.empty()) {
        want_write_ = !out_.empty();
        loop_->set_events(fd_id_, static_cast<short>(POLLIN | (want_write_ ? POLLOUT : 0)));
    }
}

void SerialDevice::take() {
    if (fd_ < 0) {
        return;
    }
    std::vector<uint8_t> got;
    uint8_t buf[512];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
            got.insert(got.end(), buf, buf + n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Running out of data shows as 0 or EAGAIN. Another error closes the device, yet the bytes
        // read before it are still sent to the board below.
        if (n < 0 && errno != EAGAIN) {
            fail("read");
        }
        break;
    }
    if (!got.empty()) {
        from_device_ += got.size();
        tx_.send_at(sched_.now(), got);
    }
}

}  // namespace rig
