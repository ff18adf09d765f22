// Virtual time of a board: one clock in core cycles and one queue of timed events.
//
// Models never sleep or poll: they schedule an Event at the virtual time something happens (a
// character ends, a line falls idle, the SysTick counter wraps, a device answers). The board jumps
// from event to event. Events at the same instant run in the order of their priority, then of
// their scheduling, so runs are deterministic.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace sim {

using Cycles = uint64_t;

constexpr Cycles kCoreHz = 108'000'000;
constexpr Cycles kNever = std::numeric_limits<Cycles>::max();

constexpr Cycles from_us(uint64_t us) {
    return us * (kCoreHz / 1'000'000);
}
constexpr Cycles from_ms(uint64_t ms) {
    return ms * (kCoreHz / 1'000);
}
constexpr Cycles from_s(uint64_t s) {
    return s * kCoreHz;
}
constexpr double to_ms(Cycles c) {
    return static_cast<double>(c) * 1e3 / kCoreHz;
}
constexpr double to_s(Cycles c) {
    return static_cast<double>(c) / kCoreHz;
}

class Scheduler;

// A timed callback owned by a model. It is either idle or scheduled once; scheduling a scheduled
// event moves it. Destroying an event cancels it.
class Event {
  public:
    Event(Scheduler& scheduler, std::string name, std::function<void()> fn, int priority = 0);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void schedule_at(Cycles when);
    void schedule_in(Cycles delay);
    void cancel();
    bool pending() const { return heap_index_ != kIdle; }
    Cycles when() const { return when_; }
    const std::string& name() const { return name_; }

  private:
    friend class Scheduler;
    static constexpr size_t kIdle = static_cast<size_t>(-1);

    Scheduler& scheduler_;
    std::string name_;
    std::function<void()> fn_;
    int priority_;
    Cycles when_ = 0;
    uint64_t seq_ = 0;
    size_t heap_index_ = kIdle;
};

class Scheduler {
  public:
    Cycles now() const { return now_; }
    // Time of the earliest scheduled event, kNever when none is.
    Cycles next_event_time() const { return heap_.empty() ? kNever : heap_.front()->when_; }
    // Whether `e` is the event that runs next, and the time of the one after it (kNever: none).
    bool is_next(const Event& e) const { return !heap_.empty() && heap_.front() == &e; }
    Cycles second_event_time() const;
    // Counts every event scheduled or moved and every change noted with note_change() (the
    // firmware reaching the board, an exception made pending), so that a caller that sees the
    // same count twice knows that nothing came in between, without looking again.
    uint64_t version() const { return next_seq_; }
    void note_change() { ++next_seq_; }
    // Moves the clock on by `cycles` without running anything (the cost of an instruction or a
    // bus access); the caller runs what became due with run_due().
    void advance(Cycles cycles) { now_ += cycles; }
    // Runs every event due at or before now(), in order; returns whether any ran.
    bool run_due();
    // Moves the clock to `when` (never backwards), running the events due on the way.
    void run_until(Cycles when) {
        // Most calls find nothing due (an access, an exception entry): no call for those.
        if (heap_.empty() || heap_.front()->when_ > when) {
            if (when > now_) {
                now_ = when;
            }
            return;
        }
        run_events_until(when);
    }

  private:
    friend class Event;
    void run_events_until(Cycles when);
    bool earlier(const Event* a, const Event* b) const;
    void insert(Event* e);
    void remove(Event* e);
    void pop_front();
    void sift_up(size_t i);
    void sift_down(size_t i);

    Cycles now_ = 0;
    uint64_t next_seq_ = 0;
    std::vector<Event*> heap_;
};

}  // namespace sim
