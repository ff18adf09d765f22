/*
 * Plays the modem's side of USART0. on_char gathers the firmware's characters into the last entry
 * of chunks_ and pushes the idle event back; when that fires, chunk_done closes the chunk, picks a
 * rule and queues its replies through burst. While open_ is set both rely on that last entry, so
 * clear() belongs between chunks.
 */
#include "script_modem.h"

#include <algorithm>

namespace gwtest {

namespace {
const sim::Frame k115200{115200, 8, sim::Parity::kNone, 1};
}

ScriptModem::ScriptModem(sim::Board& board)
    : board_(board),
      tx_(board.scheduler(), "script-modem"),
      idle_(board.scheduler(), "script-modem.idle", [this] { chunk_done(); }) {
    tx_.set_frame(k115200);
    tx_.connect(board.usart(0));
    board.usart(0)->connect_tx(this);
}

void ScriptModem::on(const std::string& prefix, std::vector<Reply> replies, unsigned uses) {
    // 0 uses is stored as -1, which chunk_done never counts down.
    rules_.push_back({prefix, std::move(replies), uses == 0 ? -1 : static_cast<int>(uses)});
}

void ScriptModem::burst(double after_ms, const std::string& bytes) {
    const double ms = after_ms < 0 ? 0 : after_ms;
    // 108000 cycles make one millisecond, so 1.5 ms is 162000 cycles.
    const sim::Cycles when = board_.now() + static_cast<sim::Cycles>(ms * 108000.0);
    // Keeps at least two character times after the previous burst, even if the requested time is
    // earlier.
    tx_.send_at(std::max(when, tx_.idle_at() + 2 * k115200.char_time()),
                std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

void ScriptModem::on_char(const sim::WireChar& c) {
    const sim::Received r = sim::decode(c, k115200);
    if (!open_) {
        chunks_.push_back({c.start, c.end, {}});
        open_ = true;
    }
    chunks_.back().bytes.push_back(static_cast<char>(r.value));
    chunks_.back().end = c.end;
    idle_.schedule_at(c.end + 2 * c.frame.char_time());
}

void ScriptModem::chunk_done() {
    open_ = false;
    const std::string& text = chunks_.back().bytes;
    // The first matching rule with answers left wins; a spent one lets a later rule with the same
    // prefix take over.
    for (auto& rule : rules_) {
        if (text.compare(0, rule.prefix.size(), rule.prefix) != 0) {
            continue;
        }
        if (rule.left == 0) {
            continue;  // spent
        }
        if (rule.left > 0) {
            rule.left--;
        }
        // Delays count from the chunk's end, which was two character times ago.
        const double since_end_ms = sim::to_ms(board_.now() - chunks_.back().end);
        for (const auto& reply : rule.replies) {
            // A delay of 0 turns negative here, and burst raises it to 0.
            burst(reply.after_ms - since_end_ms, reply.bytes);
        }
        return;
    }
}

std::vector<std::string> ScriptModem::texts() const {
    std::vector<std::string> out;
    for (const auto& c : chunks_) {
        out.push_back(c.bytes);
    }
    return out;
}

size_t ScriptModem::count(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& c : chunks_) {
        n += c.bytes.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    }
    return n;
}

}  // namespace gwtest
