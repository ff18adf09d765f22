// The console face of a running gateway's control: lines on a descriptor (standard input), one
// command each, answered in one line. The descriptor is one more entry of the thread's wait loop
// and is read only when it is ready, never in a blocking read; at its end (closed, /dev/null, a
// pipe whose writer went) the console stops reading and the run goes on.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "control.h"
#include "io/wait_loop.h"

namespace rig {

class Console {
  public:
    // Answers go to `out`, one line each.
    Console(control::Control& control, int fd, std::function<void(const std::string&)> out);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;
    // Carries out the lines that came since the last call (between two runs of the board).
    void serve_pending();
    bool open() const { return id_ != 0; }

  private:
    void readable();
    control::Control& control_;
    int fd_;
    std::function<void(const std::string&)> out_;
    sim::WaitLoop::Id id_ = 0;
    std::string partial_;
    bool overlong_ = false;
    std::vector<std::pair<std::string, bool>> lines_;  // a line, and whether it was cut
};

}  // namespace rig
