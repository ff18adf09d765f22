// The serial device behind the maintenance tool (see byte_stream.h).
#include <fcntl.h>
#include <sys/file.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "byte_stream.h"

namespace gwmaint {

SerialPort::~SerialPort() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool SerialPort::open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        error_ = path + ": " + std::strerror(errno);
        return false;
    }
    termios t{};
    if (::tcgetattr(fd_, &t) != 0) {
        error_ = path + ": not a serial device (" + std::strerror(errno) + ")";
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    // One program at a time on the port: a second reader (the log in another terminal while an
    // upload runs) would take part of the gateway's answers. Terminal programs take the same
    // advisory lock.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        error_ = path + (errno == EWOULDBLOCK
                             ? std::string(": in use by another program")
                             : ": cannot be locked (" + std::string(std::strerror(errno)) + ")");
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    ::cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | CSIZE);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, B115200);
    ::cfsetospeed(&t, B115200);
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) {
        error_ = path + ": cannot set 115200 8N1 (" + std::strerror(errno) + ")";
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

bool SerialPort::write(const uint8_t* bytes, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd_, bytes + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 1000) < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

int SerialPort::read(uint8_t* buf, size_t max, int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    if (r < 0) {
        return errno == EINTR ? 0 : -1;
    }
    if (r == 0) {
        return 0;
    }
    const ssize_t n = ::read(fd_, buf, max);
    if (n > 0) {
        return static_cast<int>(n);
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return 0;
    }
    return -1;  // hung up (EIO on a pseudo-terminal whose other side closed) or gone
}

void SerialPort::discard_input() {
    ::tcflush(fd_, TCIFLUSH);
}

}  // namespace gwmaint
