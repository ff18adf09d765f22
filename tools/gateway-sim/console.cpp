/*
 * Turns input on a descriptor into commands that run later, on request. The wait loop calls
 * readable(), which cuts the bytes into lines and queues them; serve_pending() runs the queue
 * through the control and hands the answers to out_. No command runs inside the loop's callback.
 */
#include "console.h"

#include <unistd.h>

namespace rig {

namespace {
constexpr size_t kLineLimit = 64 * 1024;
}

Console::Console(control::Control& control, int fd, std::function<void(const std::string&)> out)
    : control_(control), fd_(fd), out_(std::move(out)) {
    id_ = sim::WaitLoop::current().add_fd(fd_, POLLIN, [this](short) { readable(); });
}

Console::~Console() {
    if (id_ != 0) {
        sim::WaitLoop::current().remove_fd(id_);
    }
}

void Console::readable() {
    char buf[4096];
    // The loop found the descriptor ready: one read returns at once.
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
        // The end of the input (or an error): the console is done, the run goes on.
        sim::WaitLoop::current().remove_fd(id_);
        // Zero marks the console as closed: open() turns false and the destructor does not remove
        // the entry again.
        id_ = 0;
        if (!partial_.empty()) {
            // A last line without a newline is still carried out.
            lines_.emplace_back(partial_, overlong_);
            partial_.clear();
        }
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\n') {
            lines_.emplace_back(partial_, overlong_);
            partial_.clear();
            overlong_ = false;
        } else if (partial_.size() < kLineLimit) {
            partial_.push_back(buf[i]);
        } else {
            // A line of exactly 65536 characters passes; further ones are dropped, which bounds
            // the memory, and serve_pending() refuses the line.
            overlong_ = true;
        }
    }
}

void Console::serve_pending() {
    std::vector<std::pair<std::string, bool>> now;
    // Empties the queue first, so lines added while a command runs wait for the next call and
    // cannot disturb this loop.
    now.swap(lines_);
    for (auto& [line, cut] : now) {
        if (cut) {
            out_("error: a line longer than " + std::to_string(kLineLimit) +
                 " characters, not carried out");
            continue;
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.find_first_not_of(" \t") == std::string::npos) {
            continue;
        }
        const control::Answer a = control_.run_line(line);
        out_(a.ok ? a.text : "error: " + a.text);
    }
}

}  // namespace rig
