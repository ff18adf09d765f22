#include "pty_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace sim {

namespace {
// What the bridge keeps for a program that does not read, beyond the pseudo-terminal's own
// buffer.
constexpr size_t kMaxQueued = 1u << 20;

std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}
}  // namespace

PtyBridge::PtyBridge(Scheduler& scheduler, std::string name, Frame frame)
    : sched_(scheduler),
      name_(std::move(name)),
      tx_(scheduler, name_ + ".tx"),
      poll_(scheduler, name_ + ".poll", [this] { poll(); }),
      rx_frame_(frame) {
    tx_.set_frame(frame);
}

PtyBridge::~PtyBridge() {
    close_all();
}

void PtyBridge::close_all() {
    poll_.cancel();
    if (loop_ != nullptr) {
        loop_->remove_fd(master_id_);
        loop_->remove_fd(watch_id_);
        loop_ = nullptr;
    }
    if (!link_.empty()) {
        ::unlink(link_.c_str());
        link_.clear();
    }
    if (watch_ >= 0) {
        ::close(watch_);
        watch_ = -1;
    }
    if (slave_ >= 0) {
        ::close(slave_);
        slave_ = -1;
    }
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
}

bool PtyBridge::open() {
    if (master_ >= 0) {
        return true;
    }
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) {
        error_ = errno_text("posix_openpt");
        return false;
    }
    char name[128];
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0) {
        error_ = errno_text("pseudo-terminal set-up");
        close_all();
        return false;
    }
    path_ = name;
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    // Holding the slave open keeps the master readable while no program has it open, and lets
    // the bridge put the line in raw mode: bytes pass unchanged, nothing is echoed back.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave_ < 0) {
        error_ = errno_text("open slave");
        close_all();
        return false;
    }
    termios t{};
    if (::tcgetattr(slave_, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(slave_, TCSANOW, &t);
    }
    // Opens and closes of the device by programs (the bridge's own open came before).
    watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ >= 0 && ::inotify_add_watch(watch_, name, IN_OPEN | IN_CLOSE) < 0) {
        ::close(watch_);
        watch_ = -1;
    }
    peers_ = 0;
    poll_.schedule_in(poll_interval_);
    return true;
}

void PtyBridge::serve_from_loop(WaitLoop& loop) {
    if (master_ < 0 || loop_ != nullptr) {
        return;
    }
    poll_.cancel();
    loop_ = &loop;
    want_write_ = !out_.empty();
    master_id_ = loop.add_fd(master_, static_cast<short>(POLLIN | (want_write_ ? POLLOUT : 0)),
                             [this](short rev) {
                                 if ((rev & POLLOUT) != 0) {
                                     flush_out();
                                 }
                                 if ((rev & POLLIN) != 0) {
                                     on_readable();
                                 }
                             });
    if (watch_ >= 0) {
        watch_id_ = loop.add_fd(watch_, POLLIN, [this](short) { on_watch(); });
    }
}

void PtyBridge::on_readable() {
    if (gather_ == nullptr) {
        read_available(0);
        return;
    }
    const size_t before = gather_->got.size();
    drain(gather_->got);
    if (gather_->got.size() != before) {
        gather_->last_read = WaitLoop::now_ns();
    }
}

void PtyBridge::on_watch() {
    update_presence();
    if (gather_ != nullptr && !peer_present()) {
        gather_->gone = true;  // stop waiting for a program that has gone
    }
}

void PtyBridge::update_presence() {
    if (watch_ < 0) {
        return;
    }
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = ::read(watch_, buf, sizeof buf);
        if (n <= 0) {
            return;
        }
        for (ssize_t off = 0; off < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
            if (e->mask & IN_OPEN) {
                ++peers_;
            }
            if ((e->mask & IN_CLOSE) && peers_ > 0 && --peers_ == 0) {
                // Nobody reads what is left: a later program must not get it.
                dropped_ += out_.size();
                out_.clear();
                ::tcflush(slave_, TCIOFLUSH);
            }
            off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
}

bool PtyBridge::peer_present() {
    update_presence();
    return watch_ < 0 || peers_ > 0;
}

bool PtyBridge::make_link(const std::string& link) {
    if (path_.empty()) {
        error_ = "not open";
        return false;
    }
    ::unlink(link.c_str());
    if (::symlink(path_.c_str(), link.c_str()) != 0) {
        error_ = errno_text("symlink");
        return false;
    }
    link_ = link;
    return true;
}

void PtyBridge::set_frame(const Frame& f) {
    rx_frame_ = f;
    tx_.set_frame(f);
}

void PtyBridge::on_char(const WireChar& c) {
    uint8_t byte;
    if (follow_) {
        if (tx_.frame() != c.frame) {
            tx_.set_frame(c.frame);
        }
        byte = static_cast<uint8_t>(c.payload);
    } else {
        byte = static_cast<uint8_t>(decode(c, rx_frame_).value);
    }
    if (master_ < 0 || !peer_present()) {
        ++dropped_;
        return;
    }
    last_char_end_ = c.end;
    last_char_time_ = c.frame.char_time();
    awaiting_answer_ = true;
    if (out_.size() >= kMaxQueued) {
        ++dropped_;
        return;
    }
    out_.push_back(byte);
    ++to_peer_;
    flush_out();
}

void PtyBridge::flush_out() {
    while (master_ >= 0 && !out_.empty()) {
        uint8_t buf[512];
        size_t n = 0;
        for (auto it = out_.begin(); it != out_.end() && n < sizeof buf; ++it) {
            buf[n++] = *it;
        }
        const ssize_t w = ::write(master_, buf, n);
        if (w <= 0) {
            break;  // full (or the program went away): again at the next poll, or when writable
        }
        out_.erase(out_.begin(), out_.begin() + w);
    }
    if (loop_ != nullptr && want_write_ != !out_.empty()) {
        want_write_ = !out_.empty();
        loop_->set_events(master_id_, static_cast<short>(POLLIN | (want_write_ ? POLLOUT : 0)));
    }
}

void PtyBridge::drain(std::vector<uint8_t>& got) {
    uint8_t buf[1024];
    for (;;) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) {
            return;
        }
        got.insert(got.end(), buf, buf + n);
    }
}

bool PtyBridge::read_available(int timeout_ms) {
    if (master_ < 0) {
        return false;
    }
    // An answer awaited in a held run is gathered whole within the hold's limit, also when its
    // first bytes were there before the hold began (a quick program on a loaded machine).
    const int gather_ms = (hold_.count() > 0 && awaiting_answer_)
                              ? std::max(timeout_ms, static_cast<int>(hold_.count()))
                              : timeout_ms;
    Gather g;
    drain(g.got);
    const bool linger = linger_.count() > 0 && gather_ms > 0;
    if (timeout_ms > 0 || (linger && !g.got.empty())) {
        hold(g, timeout_ms, gather_ms, linger);
    }
    if (g.got.empty()) {
        return false;
    }
    from_peer_ += g.got.size();
    awaiting_answer_ = false;
    tx_.send_at(sched_.now() + latency_, g.got);
    return true;
}

void PtyBridge::hold(Gather& g, int first_ms, int gather_ms, bool linger) {
    // The thread's wait loop serves everything else meanwhile (other boards' links, timers,
    // daemons); the hold is one deadline in it, moved on as the answer comes.
    WaitLoop& loop = loop_ != nullptr ? *loop_ : WaitLoop::current();
    const int64_t start = WaitLoop::now_ns();
    const int64_t first_by = start + int64_t{first_ms} * 1'000'000;
    const int64_t limit = start + int64_t{gather_ms} * 1'000'000;
    const int64_t linger_ns = std::chrono::nanoseconds(linger_).count();
    g.last_read = start;
    // When the hold ends unless more comes: the first bytes by `first_by`; then a pause of the
    // linger, or the limit for a pause inside an answer its first bytes say is longer (a USB
    // adapter's packets).
    auto ends_at = [&]() -> int64_t {
        if (g.got.empty()) {
            return first_by;
        }
        if (!linger) {
            return start;
        }
        const int64_t quiet = g.last_read + linger_ns;
        return answer_length_ && answer_length_(g.got) > g.got.size() ? std::max(quiet, limit)
                                                                      : quiet;
    };
    gather_ = &g;
    WaitLoop::Id master_id = 0, watch_id = 0;
    if (loop_ == nullptr) {
        // Polled from virtual time: the descriptors join the loop for the hold only.
        master_id = loop.add_fd(master_, POLLIN, [this](short) { on_readable(); });
        if (watch_ >= 0) {
            watch_id = loop.add_fd(watch_, POLLIN, [this](short) { on_watch(); });
        }
    }
    const WaitLoop::Id deadline = loop.add_deadline(ends_at, [] {});
    // Refused inside one of the loop's callbacks (no wait may nest there): then nothing is held
    // and the answer is taken as it comes.
    (void)loop.run_until([&] { return g.gone || WaitLoop::now_ns() >= ends_at(); },
                         WaitLoop::kNone);
    loop.remove_deadline(deadline);
    if (master_id != 0) {
        loop.remove_fd(master_id);
    }
    if (watch_id != 0) {
        loop.remove_fd(watch_id);
    }
    gather_ = nullptr;
    drain(g.got);
}

bool PtyBridge::wait_for_peer(std::chrono::milliseconds limit) {
    flush_out();
    return read_available(static_cast<int>(limit.count()));
}

void PtyBridge::poll() {
    flush_out();
    read_available(0);
    if (hold_.count() > 0 && awaiting_answer_ && out_.empty() && peer_present() &&
        sched_.now() >= last_char_end_ + last_char_time_) {
        // Once per burst: hold virtual time until the program answers or the limit passes.
        awaiting_answer_ = false;
        read_available(static_cast<int>(hold_.count()));
    }
    poll_.schedule_in(poll_interval_);
}

}  // namespace sim
