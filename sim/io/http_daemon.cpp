/*
 * Hands a libmicrohttpd daemon's epoll descriptor and next time-out to a WaitLoop, both leading to
 * run(), so requests are served on the waiting thread.
 */
#include "io/http_daemon.h"

#include <microhttpd.h>

namespace sim {

unsigned HttpDaemonInLoop::start_flags() {
    return MHD_USE_EPOLL;
}

bool HttpDaemonInLoop::attach(WaitLoop& loop, MHD_Daemon* daemon) {
    // An earlier attachment ends even when the new daemon is then refused.
    detach();
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
    if (info == nullptr || info->epoll_fd < 0) {
        return false;
    }
    loop_ = &loop;
    daemon_ = daemon;
    fd_id_ = loop.add_fd(info->epoll_fd, POLLIN, [this](short) { run(); });
    // The daemon's own time-outs (idle connections, a request cut short).
    deadline_id_ = loop.add_deadline(
        [this]() -> int64_t {
            MHD_UNSIGNED_LONG_LONG ms = 0;
            if (MHD_get_timeout(daemon_, &ms) != MHD_YES) {
                return WaitLoop::kNone;
            }
            // Relative milliseconds become the loop's absolute nanoseconds: 250 ms gives now +
            // 250'000'000.
            return WaitLoop::now_ns() + static_cast<int64_t>(ms) * 1'000'000;
        },
        [this] { run(); });
    return true;
}

void HttpDaemonInLoop::detach() {
    if (loop_ != nullptr) {
        // Both entries' callbacks capture `this`, so they must go before the object does.
        loop_->remove_fd(fd_id_);
        loop_->remove_deadline(deadline_id_);
    }
    loop_ = nullptr;
    daemon_ = nullptr;
}

void HttpDaemonInLoop::run() {
    if (daemon_ != nullptr) {
        MHD_run(daemon_);
    }
}

}  // namespace sim
