/*
 * Groups a line's characters into bursts by the gap before each one; all() joins the bursts in
 * order and drops the timing.
 */
#include "test_support.h"

namespace gwtest {

void BurstRecorder::on_char(const sim::WireChar& c) {
    const char ch = static_cast<char>(c.payload & 0xFF);
    if (bursts_.empty() || c.start >= bursts_.back().end + c.frame.char_time()) {
        bursts_.push_back({c.start, c.end, std::string(1, ch)});
    } else {
        bursts_.back().bytes += ch;
        bursts_.back().end = c.end;
    }
}

std::string BurstRecorder::all() const {
    std::string s;
    for (const auto& b : bursts_) {
        s += b.bytes;
    }
    return s;
}

}  // namespace gwtest
