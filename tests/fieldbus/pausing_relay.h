// A relay between a pseudo-terminal of the board and one of its own, on which a real program
// (the libmodbus slave) sits: what the board sends passes at once, what the program answers goes
// on paced as slow slaves and USB adapters send it (pauses after every byte or every few bytes,
// in wall-clock time). For boards paced to the wall clock, where those pauses are pauses on the
// virtual line too.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace fieldbus_test {

class PausingRelay {
  public:
    struct Pacing {
        std::chrono::microseconds pause;
        unsigned every;
    };
    explicit PausingRelay(const std::string& gateway_side) {
        gateway_ = ::open(gateway_side.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
            path_ = ptsname(master_);
        }
        for (int fd : {gateway_, master_}) {
            termios t{};
            if (fd >= 0 && tcgetattr(fd, &t) == 0) {
                cfmakeraw(&t);
                tcsetattr(fd, TCSANOW, &t);
            }
        }
        // Raw mode on the slave side too, before the slave opens it: no echo, no translation.
        const int s = path_.empty() ? -1 : ::open(path_.c_str(), O_RDWR | O_NOCTTY);
        if (s >= 0) {
            termios t{};
            tcgetattr(s, &t);
            cfmakeraw(&t);
            tcsetattr(s, TCSANOW, &t);
            hold_open_ = s;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~PausingRelay() {
        stop_ = true;
        thread_.join();
        for (int fd : {gateway_, master_, hold_open_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    bool ok() const { return gateway_ >= 0 && !path_.empty() && hold_open_ >= 0; }
    const std::string& path() const { return path_; }
    void set_pacing(Pacing p) {
        std::lock_guard<std::mutex> lock(mu_);
        pacing_ = p;
    }

  private:
    void run() {
        while (!stop_) {
            pollfd p[2] = {{gateway_, POLLIN, 0}, {master_, POLLIN, 0}};
            if (poll(p, 2, 20) <= 0) {
                continue;
            }
            uint8_t buf[256];
            if ((p[0].revents & POLLIN) != 0) {
                const ssize_t n = read(gateway_, buf, sizeof buf);
                if (n > 0) {
                    write_all(master_, buf, static_cast<size_t>(n));
                }
            }
            if ((p[1].revents & POLLIN) != 0) {
                const ssize_t n = read(master_, buf, sizeof buf);
                Pacing pacing;
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    pacing = pacing_;
                }
                for (ssize_t i = 0; i < n; i += pacing.every) {
                    const size_t k = std::min<size_t>(pacing.every, static_cast<size_t>(n - i));
                    write_all(gateway_, buf + i, k);
                    if (pacing.pause.count() > 0) {
                        std::this_thread::sleep_for(pacing.pause);
                    }
                }
            }
        }
    }
    static void write_all(int fd, const uint8_t* b, size_t n) {
        while (n > 0) {
            const ssize_t w = write(fd, b, n);
            if (w > 0) {
                b += w;
                n -= static_cast<size_t>(w);
            } else if (errno != EAGAIN && errno != EINTR) {
                return;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
    }

    int gateway_ = -1;
    int master_ = -1;
    int hold_open_ = -1;
    std::string path_;
    std::mutex mu_;
    Pacing pacing_{std::chrono::microseconds(0), 1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace fieldbus_test
