#include "io/wait_loop.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

namespace sim {

WaitLoop& WaitLoop::current() {
    thread_local WaitLoop loop;
    return loop;
}

int64_t WaitLoop::now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

WaitLoop::Id WaitLoop::add_fd(int fd, short events, FdCallback cb) {
    const Id id = next_id_++;
    fds_.push_back(FdEntry{id, fd, events, std::move(cb), true});
    ++live_fds_;
    pollset_dirty_ = true;
    return id;
}

WaitLoop::FdEntry* WaitLoop::find_fd(Id id) {
    for (auto& e : fds_) {
        if (e.id == id && e.live) {
            return &e;
        }
    }
    return nullptr;
}

void WaitLoop::set_events(Id id, short events) {
    if (FdEntry* e = find_fd(id)) {
        if (e->events != events) {
            e->events = events;
            pollset_dirty_ = true;
        }
    }
}

void WaitLoop::remove_fd(Id id) {
    if (FdEntry* e = find_fd(id)) {
        e->live = false;
        --live_fds_;
        dead_fds_ = true;
        pollset_dirty_ = true;
    }
}

void WaitLoop::compact() {
    // Entries move only here, never while callbacks run.
    if (dead_fds_ && depth_ == 0) {
        fds_.erase(
            std::remove_if(fds_.begin(), fds_.end(), [](const FdEntry& e) { return !e.live; }),
            fds_.end());
        dead_fds_ = false;
    }
}

WaitLoop::Id WaitLoop::add_timer(int64_t at_ns, std::function<void()> cb) {
    const Id id = next_id_++;
    timers_.push_back(Timer{id, at_ns, std::move(cb)});
    return id;
}

void WaitLoop::cancel_timer(Id id) {
    timers_.erase(
        std::remove_if(timers_.begin(), timers_.end(), [id](const Timer& t) { return t.id == id; }),
        timers_.end());
}

WaitLoop::Id WaitLoop::add_deadline(std::function<int64_t()> next_ns, std::function<void()> due) {
    const Id id = next_id_++;
    deadlines_.push_back(Deadline{id, std::move(next_ns), std::move(due), kNone});
    return id;
}

void WaitLoop::remove_deadline(Id id) {
    deadlines_.erase(std::remove_if(deadlines_.begin(), deadlines_.end(),
                                    [id](const Deadline& d) { return d.id == id; }),
                     deadlines_.end());
}

int64_t WaitLoop::next_deadline() const {
    int64_t next = kNone;
    for (const auto& t : timers_) {
        next = std::min(next, t.at);
    }
    for (const auto& d : deadlines_) {
        next = std::min(next, d.next());
    }
    return next;
}

int WaitLoop::run_deadlines(int64_t now) {
    int ran = 0;
    // By id, as a callback may add or remove deadlines (a list kept from wait to wait: no
    // allocation per wait).
    std::vector<Id>& due = due_ids_;
    due.clear();
    for (const auto& d : deadlines_) {
        if (d.at <= now) {
            due.push_back(d.id);
        }
    }
    if (due.empty()) {
        return 0;
    }
    // A callback may wait on the loop (a nested run_deadlines): this pass works on its own copy.
    std::vector<Id> ids;
    ids.swap(due);
    for (Id id : ids) {
        auto it = std::find_if(deadlines_.begin(), deadlines_.end(),
                               [id](const Deadline& d) { return d.id == id; });
        if (it == deadlines_.end()) {
            continue;
        }
        it->at = kNone;
        std::function<void()> cb = it->due;
        ++depth_;
        cb();
        --depth_;
        ++ran;
        ++stats_.timer_calls;
    }
    return ran;
}

int WaitLoop::run_timers(int64_t now) {
    int ran = 0;
    // A timer's callback may add or cancel timers: take the due ones one at a time.
    for (;;) {
        auto due = std::find_if(timers_.begin(), timers_.end(),
                                [now](const Timer& t) { return t.at <= now; });
        if (due == timers_.end()) {
            return ran;
        }
        std::function<void()> cb = std::move(due->cb);
        timers_.erase(due);
        ++depth_;
        cb();
        --depth_;
        ++ran;
        ++stats_.timer_calls;
    }
}

int WaitLoop::wait_until(int64_t until_ns, const std::function<void()>& on_wake) {
    compact();
    int64_t now = now_ns();
    int ran = run_timers(now);
    int64_t next = kNone;
    for (const auto& t : timers_) {
        next = std::min(next, t.at);
    }
    for (auto& d : deadlines_) {
        d.at = d.next();
        next = std::min(next, d.at);
    }
    // Something ran already: look at the descriptors without waiting.
    const int64_t limit = ran > 0 ? 0 : std::min(until_ns, next);
    int timeout_ms = 0;
    if (limit > now) {
        // Rounded up, so that a wait never ends just before what it waits for.
        const int64_t ms = (limit - now + 999'999) / 1'000'000;
        timeout_ms = ms > 3'600'000 ? 3'600'000 : static_cast<int>(ms);
    }
    build_pollset();
    // A callback below may change the set: this wait goes on with what it polled.
    const size_t polled = pollset_.size();
    ++stats_.waits;
    if (timeout_ms > 0) {
        ++stats_.sleeps;
    }
    int n;
    if (pollset_.empty()) {
        if (timeout_ms > 0) {
            timespec ts{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1'000'000};
            while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
                ++stats_.signals;
                if (now_ns() >= limit) {
                    break;
                }
            }
        }
        n = 0;
    } else {
        n = ::poll(pollset_.data(), pollset_.size(), timeout_ms);
        stats_.signals += n < 0 && errno == EINTR ? 1 : 0;
    }
    if (on_wake) {
        on_wake();
    }
    if (n > 0) {
        for (size_t k = 0; k < polled && k < pollset_.size(); ++k) {
            const short rev = pollset_[k].revents;
            if (rev == 0) {
                continue;
            }
            FdEntry& e = fds_[index_[k]];
            if (!e.live) {
                continue;  // removed by an earlier callback of this wait
            }
            FdCallback cb = e.cb;  // the entry may move if the callback adds one
            ++depth_;
            cb(rev);
            --depth_;
            ++ran;
            ++stats_.fd_calls;
        }
    }
    now = now_ns();
    ran += run_timers(now);
    ran += run_deadlines(now);
    return ran;
}

void WaitLoop::build_pollset() {
    // The poll set is built again only when the descriptors changed, not at every wait.
    if (!pollset_dirty_) {
        return;
    }
    pollset_.clear();
    index_.clear();
    for (size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i].live) {
            pollset_.push_back(pollfd{fds_[i].fd, fds_[i].events, 0});
            index_.push_back(i);
        }
    }
    pollset_dirty_ = false;
}

bool WaitLoop::sleep_until_ready(int64_t until_ns) {
    compact();
    int64_t next = until_ns;
    for (const auto& t : timers_) {
        next = std::min(next, t.at);
    }
    for (auto& d : deadlines_) {
        next = std::min(next, d.next());
    }
    const int64_t now = now_ns();
    if (next <= now) {
        return next < until_ns;
    }
    const int64_t ms = (next - now + 999'999) / 1'000'000;
    const int timeout_ms = ms > 3'600'000 ? 3'600'000 : static_cast<int>(ms);
    build_pollset();
    ++stats_.waits;
    ++stats_.sleeps;
    int n = 0;
    if (pollset_.empty()) {
        timespec ts{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1'000'000};
        if (nanosleep(&ts, nullptr) != 0) {
            ++stats_.signals;
            return true;  // a signal: its handler may want the caller back soon
        }
    } else {
        n = ::poll(pollset_.data(), pollset_.size(), timeout_ms);
        if (n != 0) {
            stats_.signals += n < 0 && errno == EINTR ? 1 : 0;
            return true;  // ready, or a signal
        }
    }
    // The time-out: a timer's or deadline's, or the caller's own.
    return next < until_ns;
}

bool WaitLoop::run_until(const std::function<bool()>& done, int64_t until_ns) {
    if (depth_ > 0) {
        return false;
    }
    for (;;) {
        if (done()) {
            return true;
        }
        if (now_ns() >= until_ns) {
            return false;
        }
        wait_until(until_ns);
    }
}

}  // namespace sim
