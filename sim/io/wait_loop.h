// One wait loop per thread: every descriptor the thread serves (sockets, pseudo-terminals, serial
// devices, standard input, HTTP daemons) in one poll set, and the wall-clock deadlines of the
// libraries that need to be called back (curl's time-outs, libmosquitto's keep-alive, an HTTP
// daemon's connection time-outs) as its time-out.
//
// Whoever waits on the thread's wall clock waits here: a board paced to real time sleeps in
// wait_until() until a descriptor is ready or the next deadline, a device model that holds
// virtual time for a server's answer runs run_until(), a runner without a board calls run().
// So nothing the thread serves starves while another part waits, and no part polls on a timer.
//
// Contract:
// - add_fd(fd, events, cb): `events` as for poll(2) (POLLIN, POLLOUT); `cb(revents)` is called
//   from a wait whenever poll reports the descriptor (POLLERR, POLLHUP and POLLNVAL included,
//   whatever `events` says). Descriptors of any number (no select: 1024 and above work). The
//   callback may add, change and remove entries, its own included; it must not wait on the
//   loop itself (run_until inside a callback is refused: it returns false at once).
// - add_timer(at, cb): `cb()` once, at the first wait that finds the wall clock at or past `at`.
// - add_deadline(next, due): `next()` is asked before every wait for the next wall time at
//   which its owner needs a call (kNone: none); `due()` is called at the first wait that ends
//   at or past that time. For libraries that name their next time-out (curl, an HTTP daemon,
//   libmosquitto's keep-alive).
// - Times are now_ns(): the steady clock in nanoseconds.
// - A loop belongs to one thread; current() is that thread's loop, made on first use.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace sim {

class WaitLoop {
  public:
    using Id = uint64_t;
    using FdCallback = std::function<void(short revents)>;
    static constexpr int64_t kNone = std::numeric_limits<int64_t>::max();

    WaitLoop() = default;
    WaitLoop(const WaitLoop&) = delete;
    WaitLoop& operator=(const WaitLoop&) = delete;

    // The calling thread's loop.
    static WaitLoop& current();
    static int64_t now_ns();

    // --- descriptors ----------------------------------------------------------------------------
    Id add_fd(int fd, short events, FdCallback cb);
    void set_events(Id id, short events);
    void remove_fd(Id id);
    size_t fd_count() const { return live_fds_; }

    // --- wall-clock deadlines -------------------------------------------------------------------
    Id add_timer(int64_t at_ns, std::function<void()> cb);
    void cancel_timer(Id id);
    Id add_deadline(std::function<int64_t()> next_ns, std::function<void()> due);
    void remove_deadline(Id id);
    // The earliest timer or deadline, kNone when none.
    int64_t next_deadline() const;

    // --- waiting --------------------------------------------------------------------------------
    // Waits until a descriptor is ready, a timer is due or the wall clock reaches `until_ns`
    // (0 or the past: only looks), and runs the callbacks of what is ready. Returns the number
    // of callbacks run. `on_wake`, when given, is called when the wait has ended, before any
    // callback (a paced board moves its clock to the wall clock's there).
    int wait_until(int64_t until_ns, const std::function<void()>& on_wake = {});
    int poll_now() { return wait_until(0); }
    // Sleeps until a descriptor is ready, a timer or deadline is due, a signal comes or the wall
    // clock reaches `until_ns`, and runs nothing: true when something waits to be served (the
    // next wait_until() serves it), false when the time simply ran out. For a paced board that
    // first brings its clock up to the wall clock's and only then lets the callbacks schedule.
    bool sleep_until_ready(int64_t until_ns);
    // Waits and runs callbacks until `done()` holds (tested after each wait) or `until_ns`;
    // returns whether `done()` held. Refused (false) from inside a callback.
    bool run_until(const std::function<bool()>& done, int64_t until_ns);

    // --- figures --------------------------------------------------------------------------------
    struct Stats {
        uint64_t waits = 0;     // poll calls
        uint64_t sleeps = 0;    // poll calls with a time-out (the thread gave up the core)
        uint64_t fd_calls = 0;  // descriptor callbacks run
        uint64_t timer_calls = 0;
        uint64_t signals = 0;  // waits a signal ended
    };
    const Stats& stats() const { return stats_; }

  private:
    struct FdEntry {
        Id id;
        int fd;
        short events;
        FdCallback cb;
        bool live;
    };
    struct Timer {
        Id id;
        int64_t at;
        std::function<void()> cb;
    };
    struct Deadline {
        Id id;
        std::function<int64_t()> next;
        std::function<void()> due;
        int64_t at;  // as asked before the present wait
    };
    FdEntry* find_fd(Id id);
    void build_pollset();
    void compact();
    int run_timers(int64_t now);
    int run_deadlines(int64_t now);

    Id next_id_ = 1;
    std::vector<FdEntry> fds_;
    size_t live_fds_ = 0;
    bool dead_fds_ = false;
    std::vector<Timer> timers_;
    std::vector<Deadline> deadlines_;
    std::vector<pollfd> pollset_;
    std::vector<size_t> index_;  // each poll set entry's place in fds_
    bool pollset_dirty_ = true;
    std::vector<Id> due_ids_;
    int depth_ = 0;  // callbacks being run
    Stats stats_;
};

}  // namespace sim
