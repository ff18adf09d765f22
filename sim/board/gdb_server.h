// GDB's remote serial protocol for a DebugTarget: what gdb-multiarch's `target extended-remote
// :PORT` talks to.
//
// Three layers, each testable on its own:
// - framing (gdb_packet_*): "$payload#cs" with its checksum, "+"/"-" acknowledgements, the
//   interrupt byte 0x03, the binary escape ("}" then the byte XOR 0x20);
// - GdbSession: one debugger's conversation, payload in, payloads out, against the target;
// - GdbServer: a loopback TCP listener that the board's owner polls between run slices. It never
//   blocks longer than asked, so the owner keeps its peers serviced while the core stands.
//
// What the target holds still: while the debugger has the core halted, nobody calls resume(),
// so virtual time does not move. When no debugger is attached the server lets the core run (or
// holds it at reset with hold_at_reset(), for --gdb-wait); a fault stop with no debugger there
// holds the core until one attaches and sees it.
//
// Packets served: qSupported, qXfer:features:read (Cortex-M target description with the
// m-profile and m-system features), QStartNoAckMode, ?, g/G, p/P, m/M/X, c/C/s/S, vCont, the
// interrupt byte, Z0-Z4/z0-z4, qRcmd (monitor reset, monitor time, monitor help), D, k/vKill,
// !, R/vRun (both restart the chip from reset, halted), qAttached, and the thread queries,
// answered for the one thread there is. Anything else gets the empty reply ("not supported").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "debug_target.h"

namespace sim {

// --- framing ---------------------------------------------------------------------------------

// Sum of the bytes modulo 256, as the packet trailer carries it.
uint8_t gdb_checksum(const std::string& payload);
// "$payload#cs" (payload already escaped where it carries binary data).
std::string gdb_packet_frame(const std::string& payload);
// Escapes the bytes the framing reserves ('$', '#', '}', '*') for a binary payload.
std::string gdb_binary_escape(const std::string& raw);
// Undoes the escape; false when the text ends inside an escape.
bool gdb_binary_unescape(const std::string& escaped, std::string& raw);

// Splits the byte stream from a debugger into what it carries.
class GdbPacketReader {
  public:
    struct Event {
        enum Kind : uint8_t {
            kPacket,     // a whole packet; `ok` tells whether its checksum matched
            kAck,        // '+'
            kNack,       // '-': resend the last packet
            kInterrupt,  // 0x03 outside a packet
        } kind;
        std::string payload;  // kPacket: the payload as sent (escapes still in)
        bool ok = true;
    };
    // Feeds bytes; complete events are appended to `out`. Bytes outside a packet other than
    // the ones above are ignored, as is a packet longer than `max_packet` (then reported with
    // ok false so that the sender repeats it).
    void feed(const char* data, size_t length, std::vector<Event>& out);
    void reset();
    static constexpr size_t kMaxPacket = 0x4000;

  private:
    enum class State : uint8_t { kIdle, kData, kSum1, kSum2 };
    State state_ = State::kIdle;
    std::string buf_;
    bool overflow_ = false;
    uint8_t sum_ = 0;
    int got_ = 0;
};

// --- one debugger's conversation -----------------------------------------------------------

class GdbSession {
  public:
    explicit GdbSession(DebugTarget& target);

    // Largest packet we accept (hexadecimal in qSupported), and so the largest memory block.
    static constexpr size_t kPacketSize = GdbPacketReader::kMaxPacket;

    // Handles one packet from the debugger; what to send back is in `replies` (payloads, not yet
    // framed; in order). A packet that resumes the target gives no reply: the stop reply comes
    // from the server when the target stops.
    void handle(const std::string& payload, std::vector<std::string>& replies);

    // Whether the debugger has told the target to run (c, s, vCont) and no stop came since.
    bool running() const { return running_; }
    // Whether a single step (rather than a continue) is what running() stands for.
    bool stepping() const { return stepping_; }
    // The target stopped (or was found halted): what '?' reports, and the end of running().
    void set_stop(const StopInfo& stop);
    // The stop reply for a stop of the target.
    std::string stop_reply(const StopInfo& stop);
    // The debugger detached (D): still connected, but the core runs free of it.
    bool detached() const { return detached_; }
    bool no_ack() const { return no_ack_; }
    // Takes breakpoints and watchpoints out of the target (detach, disconnect).
    void clear_points();
    // Console text for the debugger's user ("O" packets) on the way to a stop reply.
    static std::string console(const std::string& text);

  private:
    struct Point {
        char type;
        uint32_t address;
        uint32_t length;
    };
    std::string read_registers();
    std::string write_registers(const std::string& hex);
    std::string read_memory(const std::string& args);
    std::string write_memory_hex(const std::string& args);
    std::string write_memory_binary(const std::string& args);
    std::string point(const std::string& payload, bool insert);
    std::string query(const std::string& payload, std::vector<std::string>& replies);
    std::string monitor(const std::string& hex_command, std::vector<std::string>& replies);
    std::string features(const std::string& args);
    bool resume(const std::string& action);
    std::string vcont(const std::string& args);

    DebugTarget& target_;
    bool running_ = false;
    bool stepping_ = false;
    bool detached_ = false;
    bool no_ack_ = false;
    bool swbreak_ = false;  // the debugger understands "swbreak:" / "hwbreak:" stop reasons
    std::vector<Point> points_;
    StopInfo stop_;
};

// --- the listener --------------------------------------------------------------------------

class GdbServer {
  public:
    explicit GdbServer(DebugTarget& target);
    ~GdbServer();
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    // Listens on 127.0.0.1:`port` (0: a free port, see port()). False, with the reason in
    // error(), when the socket cannot be had.
    bool listen(uint16_t port);
    uint16_t port() const { return port_; }
    const std::string& error() const { return error_; }

    // Holds the core where it stands (reset, for --gdb-wait) until a debugger attaches and lets
    // it go.
    void hold_at_reset();

    // One turn for the board's owner: accepts a debugger, answers what it sent, and runs the
    // target for at most `max_cycles` when it is meant to run. When the core stands, it waits up
    // to `idle_wall_ms` for the debugger to say something instead of returning at once, so a
    // halted board does not spin. Returns whether the target ran.
    bool service(uint64_t max_cycles, int idle_wall_ms = 20);

    bool attached() const { return client_ >= 0; }
    // Whether the core is meant to run now (no debugger holding it).
    bool target_running() const;
    // Every stop the target reported to the server, in order (for the runner's log and tests).
    std::function<void(const StopInfo&)> on_stop;
    // What the server has to say (debugger attached, detached, a stop with no debugger).
    std::function<void(const std::string&)> on_event;

  private:
    void accept_client();
    void drop_client(const char* why);
    void read_client(int wait_ms);
    void send_payload(const std::string& payload);
    void send_raw(const std::string& bytes);
    void report_stop(const StopInfo& stop);
    void event(const std::string& text);

    DebugTarget& target_;
    int listen_fd_ = -1;
    int client_ = -1;
    uint16_t port_ = 0;
    std::string error_;
    GdbPacketReader reader_;
    std::unique_ptr<GdbSession> session_;
    std::string last_sent_;  // for a '-' from the debugger
    bool hold_ = false;      // no debugger: the core stands (hold_at_reset or a fault stop)
    StopInfo held_stop_;
};

}  // namespace sim
