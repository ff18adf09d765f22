// The event queue of a board: a binary min-heap of events ordered by time, then priority, then
// the order they were scheduled in.
#include "sim_time.h"

#include <algorithm>
#include <utility>

namespace sim {

// The event starts idle. It keeps a reference to the scheduler and cancels through it on
// destruction, so the scheduler must outlive it while it is pending.
Event::Event(Scheduler& scheduler, std::string name, std::function<void()> fn, int priority)
    : scheduler_(scheduler), name_(std::move(name)), fn_(std::move(fn)), priority_(priority) {}

Event::~Event() {
    cancel();
}

void Event::schedule_at(Cycles when) {
    // An event can never run in the past: a model asking for "now or earlier" gets now.
    const Cycles before = when_;
    when_ = when < scheduler_.now() ? scheduler_.now() : when;
    seq_ = scheduler_.next_seq_++;
    if (pending()) {
        // Moved where it stands: the order (time, priority, sequence) is total, so the heap's
        // shape never changes which event runs next. Moved later (a timer pushed on, the common
        // case) it can only go down; else up.
        if (when_ >= before) {
            scheduler_.sift_down(heap_index_);
        } else {
            scheduler_.sift_up(heap_index_);
        }
    } else {
        scheduler_.insert(this);
    }
}

void Event::schedule_in(Cycles delay) {
    Cycles now = scheduler_.now();
    // Saturates at kNever; a wrapped sum would land in the past and run at once.
    schedule_at(delay > kNever - now ? kNever : now + delay);
}

void Event::cancel() {
    if (pending()) {
        scheduler_.remove(this);
    }
}

Cycles Scheduler::second_event_time() const {
    // A binary heap: the runner-up is one of the front's two children.
    Cycles t = kNever;
    for (size_t i = 1; i < 3 && i < heap_.size(); ++i) {
        t = std::min(t, heap_[i]->when_);
    }
    return t;
}

bool Scheduler::earlier(const Event* a, const Event* b) const {
    if (a->when_ != b->when_) {
        return a->when_ < b->when_;
    }
    if (a->priority_ != b->priority_) {
        return a->priority_ < b->priority_;
    }
    return a->seq_ < b->seq_;
}

void Scheduler::insert(Event* e) {
    e->heap_index_ = heap_.size();
    heap_.push_back(e);
    sift_up(e->heap_index_);
}

// The event must be in the heap, as its stored index is used unchecked; callers test pending() or
// take the front.
void Scheduler::remove(Event* e) {
    size_t i = e->heap_index_;
    size_t last = heap_.size() - 1;
    e->heap_index_ = Event::kIdle;
    if (i != last) {
        heap_[i] = heap_[last];
        heap_[i]->heap_index_ = i;
        heap_.pop_back();
        // The filler may come from another branch, so it can need to go either way. With times 1,
        // 10, 2, 11, 12, 3, removing 11 puts 3 below 10, and it must rise.
        sift_down(i);
        sift_up(i);
    } else {
        heap_.pop_back();
    }
}

void Scheduler::sift_up(size_t i) {
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        if (!earlier(heap_[i], heap_[parent])) {
            break;
        }
        std::swap(heap_[i], heap_[parent]);
        heap_[i]->heap_index_ = i;
        heap_[parent]->heap_index_ = parent;
        i = parent;
    }
}

void Scheduler::sift_down(size_t i) {
    size_t n = heap_.size();
    for (;;) {
        size_t best = i;
        size_t l = 2 * i + 1;
        size_t r = l + 1;
        if (l < n && earlier(heap_[l], heap_[best])) {
            best = l;
        }
        if (r < n && earlier(heap_[r], heap_[best])) {
            best = r;
        }
        if (best == i) {
            break;
        }
        std::swap(heap_[i], heap_[best]);
        heap_[i]->heap_index_ = i;
        heap_[best]->heap_index_ = best;
        i = best;
    }
}

void Scheduler::pop_front() {
    Event* e = heap_.front();
    e->heap_index_ = Event::kIdle;
    Event* last = heap_.back();
    heap_.pop_back();
    if (last != e) {
        heap_.front() = last;
        last->heap_index_ = 0;
        sift_down(0);
    }
}

bool Scheduler::run_due() {
    bool ran = false;
    while (!heap_.empty() && heap_.front()->when_ <= now_) {
        Event* e = heap_.front();
        pop_front();
        ran = true;
        // The callback may reschedule this event or others, or destroy other events.
        e->fn_();
    }
    return ran;
}

void Scheduler::run_events_until(Cycles when) {
    while (!heap_.empty() && heap_.front()->when_ <= when) {
        Event* e = heap_.front();
        if (e->when_ > now_) {
            now_ = e->when_;
        }
        pop_front();
        e->fn_();
    }
    if (when > now_) {
        now_ = when;
    }
}

}  // namespace sim
