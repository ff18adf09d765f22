/*
 * Records the characters that pass through its taps and writes them to a stream, one line per
 * burst or per character. Each tap gathers a burst and moves its end event on with every
 * character. That event, a change of frame, flush() or switching the log off leads to
 * write_burst(), which formats the burst and empties the tap. Forwarding to the next sink comes
 * after recording and goes on while the log is disabled.
 */
#include "serial_log.h"

#include <cstdio>

namespace sim {

namespace {

constexpr size_t kTextPerLine = 96;
constexpr size_t kHexPerLine = 32;

// Pads to 12 columns with microsecond digits, so 162,000,000 cycles at 108 MHz give "1.500000"
// behind four spaces. Longer times widen the column instead of being cut.
std::string stamp(Cycles t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%12.6f", to_s(t));
    return buf;
}

bool printable(uint16_t c) {
    return c >= 0x20 && c < 0x7F;
}

// Text when the burst reads as text: printable apart from CR, LF and tab.
bool is_text(const std::vector<uint16_t>& bytes) {
    for (uint16_t c : bytes) {
        if (!printable(c) && c != '\r' && c != '\n' && c != '\t') {
            return false;
        }
    }
    return true;
}

std::string escape(uint16_t c) {
    switch (c) {
        case '\r':
            return "\\r";
        case '\n':
            return "\\n";
        case '\t':
            return "\\t";
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        default: {
            if (printable(c)) {
                return std::string(1, static_cast<char>(c));
            }
            char buf[8];
            // Keeps the low eight bits only: 0x141 becomes \x41, while the hex column of a kBytes
            // line still shows 141. Burst text never gets here, because is_text() admits nothing
            // but the cases above.
            std::snprintf(buf, sizeof buf, "\\x%02X", c & 0xFFu);
            return buf;
        }
    }
}

std::string hex(uint16_t c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, c > 0xFF ? "%03X" : "%02X", c);
    return buf;
}

}  // namespace

class SerialLog::Tap : public SerialSink {
  public:
    Tap(SerialLog& log, std::string port, std::string dir, SerialSink* next)
        : log_(log),
          port(std::move(port)),
          dir(std::move(dir)),
          next(next),
          // After a character that ends at the same instant, which belongs to the burst.
          end_(
              log.sched_, this->port + "." + this->dir + ".log",
              [this] { log_.write_burst(*this); }, 2) {}

    void on_start(const WireChar& c) override {
        // The next character may end after the current deadline, so its start already moves the
        // deadline past it; otherwise a short gap would split the burst. In kBytes style the
        // buffer stays empty and no event is needed.
        if (log_.enabled_ && !bytes.empty()) {
            end_.schedule_at(c.end + c.frame.char_time());  // the burst goes on
        }
        if (next != nullptr) {
            next->on_start(c);
        }
    }

    void on_char(const WireChar& c) override {
        if (log_.enabled_) {
            record(c);
        }
        if (next != nullptr) {
            next->on_char(c);
        }
    }

    void record(const WireChar& c) {
        if (log_.style_ == Style::kBytes) {
            std::string line = stamp(c.start) + " " + port + " " + dir + " " + hex(c.payload) +
                               " '" + escape(c.payload) + "'";
            // write_burst() updates the same frame and has_frame, so changing style does not
            // repeat settings already shown.
            if (!has_frame || c.frame != frame) {
                line += "  (" + c.frame.to_string() + ")";
            }
            frame = c.frame;
            has_frame = true;
            log_.out_ << line << "\n";
            return;
        }
        // write_burst() leaves the buffer empty, so the block below opens a new burst with this
        // character's start and frame.
        if (!bytes.empty() && c.frame != burst_frame) {
            log_.write_burst(*this);  // new settings, new line
        }
        if (bytes.empty()) {
            first = c.start;
            burst_frame = c.frame;
        }
        bytes.push_back(c.payload);
        end_.schedule_at(c.end + c.frame.char_time());
    }

    SerialLog& log_;
    std::string port;
    std::string dir;
    SerialSink* next;
    std::vector<uint16_t> bytes;
    Cycles first = 0;
    Frame burst_frame;
    Frame frame;  // of the last line written
    bool has_frame = false;
    Event end_;
};

SerialLog::SerialLog(Scheduler& scheduler, std::ostream& out, Style style)
    : sched_(scheduler), out_(out), style_(style) {}

SerialLog::~SerialLog() {
    flush();
}

SerialSink* SerialLog::tap(const std::string& port, const std::string& direction,
                           SerialSink* next) {
    // The end event captures the tap's address; holding taps by pointer keeps it valid when the
    // vector grows.
    taps_.push_back(std::make_unique<Tap>(*this, port, direction, next));
    return taps_.back().get();
}

void SerialLog::retarget(SerialSink* tap, SerialSink* next) {
    // The cast is unchecked: the sink must be one that tap() returned.
    static_cast<Tap*>(tap)->next = next;
}

void SerialLog::set_enabled(bool on) {
    if (!on) {
        flush();
    }
    enabled_ = on;
}

void SerialLog::flush() {
    for (auto& t : taps_) {
        write_burst(*t);
    }
    out_.flush();
}

void SerialLog::write_burst(Tap& t) {
    // Matters when flush() or a frame change ends the burst early: a deadline left behind could
    // cut the next burst short.
    t.end_.cancel();
    if (t.bytes.empty()) {
        return;
    }
    const std::string head =
        stamp(t.first) + " " + t.port + " " + t.dir + " [" + std::to_string(t.bytes.size()) + "] ";
    std::vector<std::string> lines;
    if (is_text(t.bytes)) {
        // Break after each LF and at a width, each piece quoted.
        std::string cur;
        size_t n = 0;
        for (size_t i = 0; i < t.bytes.size(); ++i) {
            cur += escape(t.bytes[i]);
            ++n;
            // Counts characters, not escaped width: 100 letters without LF give pieces of 96 and
            // 4.
            if ((t.bytes[i] == '\n' && i + 1 < t.bytes.size()) || n >= kTextPerLine) {
                lines.push_back("\"" + cur + "\"");
                cur.clear();
                n = 0;
            }
        }
        // A burst that ended exactly at the width left n at 0, so no empty piece is added.
        if (n > 0) {
            lines.push_back("\"" + cur + "\"");
        }
    } else {
        std::string cur;
        for (size_t i = 0; i < t.bytes.size(); ++i) {
            if (!cur.empty()) {
                cur += ' ';
            }
            cur += hex(t.bytes[i]);
            if ((i + 1) % kHexPerLine == 0) {
                lines.push_back(cur);
                cur.clear();
            }
        }
        if (!cur.empty()) {
            lines.push_back(cur);
        }
    }
    // The buffer was not empty, so at least one line exists and front() is valid here and below.
    if (!t.has_frame || t.burst_frame != t.frame) {
        lines.front() += "  (" + t.burst_frame.to_string() + ")";
    }
    t.frame = t.burst_frame;
    t.has_frame = true;
    out_ << head << lines.front() << "\n";
    for (size_t i = 1; i < lines.size(); ++i) {
        out_ << std::string(head.size(), ' ') << lines[i] << "\n";
    }
    t.bytes.clear();
}

}  // namespace sim
