// A libmicrohttpd daemon served by a thread's wait loop, without a thread of its own.
//
// Start the daemon with MHD_USE_EPOLL and no internal thread (start_flags() gives the flags),
// then attach it: its one epoll descriptor joins the loop's poll set (so any number of
// connections, of any descriptor number, cost the loop one entry), MHD_run() is called whenever
// that descriptor is ready, and MHD_get_timeout() is the loop's deadline for the daemon's own
// time-outs. Detach (or destroy the attachment) before MHD_stop_daemon().
#pragma once

#include "io/wait_loop.h"

struct MHD_Daemon;

namespace sim {

class HttpDaemonInLoop {
  public:
    // The flags to add to a daemon's own for this way of running it.
    static unsigned start_flags();

    HttpDaemonInLoop() = default;
    ~HttpDaemonInLoop() { detach(); }
    HttpDaemonInLoop(const HttpDaemonInLoop&) = delete;
    HttpDaemonInLoop& operator=(const HttpDaemonInLoop&) = delete;

    // False when the daemon has no epoll descriptor (not started with start_flags()).
    bool attach(WaitLoop& loop, MHD_Daemon* daemon);
    void detach();
    bool attached() const { return daemon_ != nullptr; }
    // Serves what is ready now (for a caller that knows a request is waiting).
    void run();

  private:
    WaitLoop* loop_ = nullptr;
    MHD_Daemon* daemon_ = nullptr;
    WaitLoop::Id fd_id_ = 0;
    WaitLoop::Id deadline_id_ = 0;
};

}  // namespace sim
