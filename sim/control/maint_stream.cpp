/*
 * Passes bytes between two threads: the tool calls read() and write(), while the board's thread
 * delivers characters through on_char() and sends the tool's output through pump(). One mutex
 * guards both queues and both flags, and one condition variable wakes either side. open() must
 * come first, since until then write() refuses and read() returns -1.
 */
#include "maint_stream.h"

#include <chrono>

namespace control {

MaintenanceStream::MaintenanceStream(sim::Scheduler& scheduler, sim::SerialSink* chip_rx)
    : tx_(scheduler, "maintenance-tool") {
    tx_.set_frame(sim::Frame{115200, 8, sim::Parity::kNone, 1});
    tx_.connect(chip_rx);
}

bool MaintenanceStream::write(const uint8_t* bytes, size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!open_) {
        return false;
    }
    outbox_.insert(outbox_.end(), bytes, bytes + n);
    return true;
}

int MaintenanceStream::read(uint8_t* buf, size_t max, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (inbox_.empty() && open_) {
        waiting_ = true;
        cv_.notify_all();
        // Watching open_ as well lets close() end a blocked read at once with -1, while a plain
        // timeout gives 0.
        cv_.wait_until(lock, until, [&] { return !inbox_.empty() || !open_; });
        waiting_ = false;
    }
    if (inbox_.empty()) {
        return open_ ? 0 : -1;
    }
    size_t n = 0;
    while (n < max && !inbox_.empty()) {
        buf[n++] = inbox_.front();
        inbox_.pop_front();
    }
    return static_cast<int>(n);
}

void MaintenanceStream::discard_input() {
    std::lock_guard<std::mutex> lock(mu_);
    inbox_.clear();
}

void MaintenanceStream::on_char(const sim::WireChar& c) {
    std::lock_guard<std::mutex> lock(mu_);
    if (open_) {
        inbox_.push_back(static_cast<uint8_t>(c.payload));
        cv_.notify_all();
    }
}

bool MaintenanceStream::tool_has_word() const {
    std::lock_guard<std::mutex> lock(mu_);
    // Unsent output counts even while the tool waits, so the board is held until wait_for_tool()
    // has pumped it.
    return open_ && (!waiting_ || !inbox_.empty() || !outbox_.empty());
}

bool MaintenanceStream::wait_for_tool(int limit_ms) {
    bool answered = true;
    {
        std::unique_lock<std::mutex> lock(mu_);
        answered = cv_.wait_for(lock, std::chrono::milliseconds(limit_ms),
                                [&] { return !open_ || (waiting_ && inbox_.empty()); });
    }
    pump();
    return answered;
}

void MaintenanceStream::pump() {
    std::vector<uint8_t> out;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Swapping empties the outbox in one step under the lock; sending follows after its
        // release, so the tool's calls are not held up meanwhile.
        out.swap(outbox_);
    }
    if (!out.empty()) {
        tx_.send(out);
    }
}

void MaintenanceStream::close() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = false;
    inbox_.clear();
    outbox_.clear();
    cv_.notify_all();
}

void MaintenanceStream::open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    inbox_.clear();
    outbox_.clear();
}

}  // namespace control
