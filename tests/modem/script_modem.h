// A scripted stand-in for the modem on USART0 of the virtual board: "expect this, answer that".
//
// What the firmware sends is cut into chunks at idle gaps of two character times (each command
// line, URL or payload the firmware sends is one chunk). A rule answers the chunks that start with
// its prefix with bursts at given delays after the chunk's end; a chunk that matches no rule is
// only recorded. Bursts are separated by idle time, so each reaches the firmware as one burst.
#pragma once

#include <string>
#include <vector>

#include "board/board.h"
#include "board/serial_line.h"
#include "board/usart.h"

namespace gwtest {

class ScriptModem : public sim::SerialSink {
  public:
    struct Chunk {
        sim::Cycles start;
        sim::Cycles end;
        std::string bytes;
    };
    struct Reply {
        double after_ms;  // from the end of the chunk
        std::string bytes;
    };

    explicit ScriptModem(sim::Board& board);

    // Answers chunks starting with `prefix`; `uses` answers at most (0: any number).
    void on(const std::string& prefix, std::vector<Reply> replies, unsigned uses = 0);
    // Sends a burst `after_ms` from now.
    void burst(double after_ms, const std::string& bytes);
    // Stops answering and forgets the rules.
    void clear_rules() { rules_.clear(); }

    const std::vector<Chunk>& chunks() const { return chunks_; }
    // The chunks, as text.
    std::vector<std::string> texts() const;
    // How many chunks start with `prefix`.
    size_t count(const std::string& prefix) const;
    void clear() { chunks_.clear(); }

    void on_char(const sim::WireChar& c) override;

  private:
    struct Rule {
        std::string prefix;
        std::vector<Reply> replies;
        int left;  // answers left, -1: any number
    };
    void chunk_done();

    sim::Board& board_;
    sim::SerialTx tx_;
    sim::Event idle_;
    std::vector<Rule> rules_;
    std::vector<Chunk> chunks_;
    bool open_ = false;
};

}  // namespace gwtest
