/*
 * Lets GDB debug a DebugTarget over a loopback TCP connection with the remote serial protocol.
 * GdbPacketReader turns received bytes into packets, acknowledgements and interrupt requests,
 * GdbSession turns packets into target calls and reply payloads, and GdbServer owns the sockets
 * and decides when the core runs. A resume packet only sets flags in the session; the core
 * advances in slices inside service(), which has to be called repeatedly, and the stop reply goes
 * out when a slice ends in a stop. The session's stop state, the hold flag and the recorded points
 * have to stay in step with the target.
 */
#include "gdb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

// Packets carry a register as a bare number that is cast straight to DebugReg, so the order of
// that enum has to match the numbering in the target description below: 15 is pc, 16 xpsr, 22
// control.
constexpr unsigned kRegCount = static_cast<unsigned>(DebugReg::kCount);

// GDB's signal numbers for the stop replies.
constexpr unsigned kSigInt = 2;
constexpr unsigned kSigTrap = 5;
constexpr unsigned kSigSegv = 11;

// Registers as the target description numbers them: the m-profile core registers, then the
// system registers. All 32 bits wide, so the 'g' packet is 23 words.
const char kTargetXml[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
    "<target version=\"1.0\">\n"
    "<architecture>arm</architecture>\n"
    "<feature name=\"org.gnu.gdb.arm.m-profile\">\n"
    "<reg name=\"r0\" bitsize=\"32\" regnum=\"0\" type=\"uint32\" group=\"general\"/>\n"
    "<reg name=\"r1\" bitsize=\"32\" type=\"uint32\" group=\"general\"/>\n"
    "<reg name=\"r2\" bitsize=\"32\" type=\"uint32\" group=\"general\"/>\n"
    "<reg name=\"r3\" bitsize=\"32\" type=\"uint32\" group=\"general\"/>\n"
    "<reg name=\"r4\" bitsize=\"32\" type=\"uint32\" group=\"general\"/>\n"
    "<reg name=\"r5\" bitsize=\"32\" type=\"uint32\" group=\"general\"/>\n"
    "<reg name=\"r6\" bitsize=\"32\" type=\"uint32\" group=\"general\"/>\n"
    "<reg name=\"r7\" bitsize=\"32\" type=\"uint32\" group=\"general\"/>\n"
    "<reg name=\"r8\" bitsize=\"32\" type=\"uint32\" group=\"general\"/>\n"
    "<reg name=\"r9\" bitsize=\"32\" type=\"uint32\" group=\"general\"/>\n"
    "<reg name=\"r10\" bitsize=\"32\" type=\"uint32\" group=\"general\"/>\n"
    "<reg name=\"r11\" bitsize=\"32\" type=\"uint32\" group=\"general\"/>\n"
    "<reg name=\"r12\" bitsize=\"32\" type=\"uint32\" group=\"general\"/>\n"
    "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\" group=\"general\"/>\n"
    "<reg name=\"lr\" bitsize=\"32\" type=\"uint32\" group=\"general\"/>\n"
    "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\" group=\"general\"/>\n"
    "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"16\" type=\"uint32\" group=\"general\"/>\n"
    "</feature>\n"
    "<feature name=\"org.gnu.gdb.arm.m-system\">\n"
    "<reg name=\"msp\" bitsize=\"32\" regnum=\"17\" type=\"data_ptr\" group=\"system\"/>\n"
    "<reg name=\"psp\" bitsize=\"32\" regnum=\"18\" type=\"data_ptr\" group=\"system\"/>\n"
    "<reg name=\"primask\" bitsize=\"32\" regnum=\"19\" type=\"uint32\" group=\"system\"/>\n"
    "<reg name=\"basepri\" bitsize=\"32\" regnum=\"20\" type=\"uint32\" group=\"system\"/>\n"
    "<reg name=\"faultmask\" bitsize=\"32\" regnum=\"21\" type=\"uint32\" group=\"system\"/>\n"
    "<reg name=\"control\" bitsize=\"32\" regnum=\"22\" type=\"uint32\" group=\"system\"/>\n"
    "</feature>\n"
    "</target>\n";

const char kHex[] = "0123456789abcdef";

// Returns -1 for a character that is no hex digit, so that callers can refuse the text instead of
// reading it as a zero.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string hex_bytes(const uint8_t* data, size_t length) {
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 15];
    }
    return out;
}

std::string hex_text(const std::string& text) {
    return hex_bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Even-length hex into bytes; false on anything else.
bool unhex(const std::string& hex, std::string& out) {
    if (hex.size() % 2 != 0) {
        return false;
    }
    out.clear();
    // "4f4b" gives "OK". After a bad digit `out` holds the bytes decoded so far, so callers must
    // check the result before they use it.
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_value(hex[i]);
        int lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        out += static_cast<char>(hi << 4 | lo);
    }
    return true;
}

// A register as GDB sends it: eight hex digits, least significant byte first.
std::string hex_word(uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    return hex_bytes(b, 4);
}

bool parse_word(const std::string& hex, uint32_t& v) {
    std::string raw;
    // Exactly eight digits, so a short value is refused rather than padded. The bytes arrive
    // lowest first and the loop below rebuilds from the last one: "00510008" gives 0x08005100.
    if (hex.size() != 8 || !unhex(hex, raw)) {
        return false;
    }
    v = 0;
    for (int i = 3; i >= 0; --i) {
        v = v << 8 | static_cast<uint8_t>(raw[static_cast<size_t>(i)]);
    }
    return true;
}

// A big-endian hex number (addresses, lengths); the whole text must be hex, at most 32 bits.
bool parse_number(const std::string& hex, uint32_t& v) {
    // Eight digits fill the 32 bits exactly, so the shift below cannot push a digit out. Longer
    // text is refused even when the extra digits are leading zeros.
    if (hex.empty() || hex.size() > 8) {
        return false;
    }
    v = 0;
    for (char c : hex) {
        int d = hex_value(c);
        if (d < 0) {
            return false;
        }
        v = v << 4 | static_cast<uint32_t>(d);
    }
    return true;
}

// "addr,length" at the start of `args`, up to `stop` (or the end).
bool parse_range(const std::string& args, uint32_t& address, uint32_t& length, char stop = 0) {
    size_t comma = args.find(',');
    if (comma == std::string::npos) {
        return false;
    }
    // When `stop` is given it must be present: "20000000,4:01020304" with ':' gives address
    // 0x20000000 and length 4. Without it, everything after the comma has to be the length.
    size_t end = stop != 0 ? args.find(stop, comma) : args.size();
    if (end == std::string::npos) {
        return false;
    }
    return parse_number(args.substr(0, comma), address) &&
           parse_number(args.substr(comma + 1, end - comma - 1), length);
}

bool starts_with(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

}  // namespace

// --- framing ---------------------------------------------------------------------------------

uint8_t gdb_checksum(const std::string& payload) {
    unsigned sum = 0;
    for (char c : payload) {
        sum += static_cast<uint8_t>(c);
    }
    return static_cast<uint8_t>(sum);
}

std::string gdb_packet_frame(const std::string& payload) {
    // The checksum covers the payload alone, without '$' and '#'. For "OK" it is 0x4F + 0x4B =
    // 0x9A, so the frame is "$OK#9a".
    const uint8_t sum = gdb_checksum(payload);
    std::string out;
    out.reserve(payload.size() + 4);
    out += '$';
    out += payload;
    out += '#';
    out += kHex[sum >> 4];
    out += kHex[sum & 15];
    return out;
}

std::string gdb_binary_escape(const std::string& raw) {
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        // '$', '#' and '}' have a meaning in the framing, and the debugger would take '*' in a
        // reply as run-length encoding. '#' (0x23) goes out as '}' followed by 0x03.
        if (c == '$' || c == '#' || c == '}' || c == '*') {
            out += '}';
            out += static_cast<char>(c ^ 0x20);
        } else {
            out += c;
        }
    }
    return out;
}

bool gdb_binary_unescape(const std::string& escaped, std::string& raw) {
    raw.clear();
    raw.reserve(escaped.size());
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '}') {
            // An escape mark at the very end has no byte to act on, so the data is malformed.
            // Otherwise the XOR undoes the escaping: '}' followed by 0x5D gives back 0x7D, a
            // literal '}'.
            if (++i == escaped.size()) {
                return false;
            }
            raw += static_cast<char>(escaped[i] ^ 0x20);
        } else {
            raw += escaped[i];
        }
    }
    return true;
}

void GdbPacketReader::reset() {
    // Run for each new connection, so that half a packet from the last one is not continued. sum_
    // and got_ need no clearing, because '$' and '#' set them before they are used.
    state_ = State::kIdle;
    buf_.clear();
    overflow_ = false;
}

// The state lives on between calls, because a TCP read may end in the middle of a packet; one call
// may also produce several events. Outside a packet, bytes other than '$', '+', '-' and 0x03 are
// dropped.
void GdbPacketReader::feed(const char* data, size_t length, std::vector<Event>& out) {
    for (size_t i = 0; i < length; ++i) {
        const char c = data[i];
        switch (state_) {
            case State::kIdle:
                if (c == '$') {
                    state_ = State::kData;
                    buf_.clear();
                    overflow_ = false;
                    sum_ = 0;
                } else if (c == '+') {
                    out.push_back({Event::kAck, {}, true});
                } else if (c == '-') {
                    out.push_back({Event::kNack, {}, true});
                } else if (c == '\x03') {
                    out.push_back({Event::kInterrupt, {}, true});
                }
                break;
            case State::kData:
                if (c == '#') {
                    state_ = State::kSum1;
                    got_ = 0;
                } else if (c == '$') {
                    // A packet cut short and started again: the debugger repeats it whole.
                    buf_.clear();
                    overflow_ = false;
                    sum_ = 0;
                } else {
                    sum_ = static_cast<uint8_t>(sum_ + static_cast<uint8_t>(c));
                    // Past the limit bytes are no longer stored, but the reader still follows the
                    // packet to its '#' and checksum digits. The stream stays in step and the
                    // packet is reported as bad.
                    if (buf_.size() < kMaxPacket) {
                        buf_ += c;
                    } else {
                        overflow_ = true;
                    }
                }
                break;
            case State::kSum1:
            case State::kSum2: {
                const int d = hex_value(c);
                // A bad digit sets a bit at or above 0x100, which the test below then refuses. For
                // "9a" got_ goes 0x9, 0x9A; for "x1" it goes 0x100, 0x1001.
                got_ = got_ << 4 | (d < 0 ? 0x100 : d);
                if (state_ == State::kSum1) {
                    state_ = State::kSum2;
                    break;
                }
                const bool ok = got_ < 0x100 && static_cast<uint8_t>(got_) == sum_ && !overflow_;
                out.push_back({Event::kPacket, ok ? std::move(buf_) : std::string(), ok});
                // The buffer may have been moved from, which leaves its contents unspecified, so
                // it is emptied explicitly.
                buf_.clear();
                state_ = State::kIdle;
                break;
            }
        }
    }
}

// --- one debugger's conversation -----------------------------------------------------------

GdbSession::GdbSession(DebugTarget& target) : target_(target) {}

// GDB prints an 'O' packet on its console. The text travels as hex, so no character in it needs
// escaping.
std::string GdbSession::console(const std::string& text) {
    return "O" + hex_text(text);
}

// Ends any resume in progress: with running_ false, an attached session keeps the core still until
// the next resume packet.
void GdbSession::set_stop(const StopInfo& stop) {
    stop_ = stop;
    running_ = false;
    stepping_ = false;
}

// Describes `stop` but reads pc and sp from the target at this moment, so the core must still
// stand where it stopped. A breakpoint at 0x08005100 gives a reply that begins
// "T050f:00510008;0d:".
std::string GdbSession::stop_reply(const StopInfo& stop) {
    unsigned sig = kSigTrap;
    if (stop.reason == StopReason::kInterrupted) {
        sig = kSigInt;
    } else if (stop.reason == StopReason::kFault) {
        sig = kSigSegv;
    }
    char b[96];
    std::snprintf(b, sizeof b, "T%02x", sig);
    std::string out = b;
    // Expedited: pc and sp, so that a stop costs the debugger no 'g' round trip.
    out += "0f:" + hex_word(target_.read_reg(DebugReg::kPc)) + ";";
    out += "0d:" + hex_word(target_.read_reg(DebugReg::kSp)) + ";";
    if (stop.reason == StopReason::kWatchpoint) {
        // The debugger needs the kind and the data address to tell which watchpoint fired. This
        // address is a plain hex number, highest digit first, unlike the register values above.
        const char* kind = stop.watch == WatchKind::kWrite  ? "watch"
                           : stop.watch == WatchKind::kRead ? "rwatch"
                                                            : "awatch";
        std::snprintf(b, sizeof b, "%s:%x;", kind, stop.address);
        out += b;
    } else if (stop.reason == StopReason::kBreakpoint && swbreak_) {
        // Reached only if the debugger announced swbreak+ in qSupported. When a software and a
        // hardware breakpoint share the address, the hardware one is named.
        bool hardware = false;
        for (const Point& p : points_) {
            hardware = hardware || (p.type == '1' && p.address == stop.pc);
        }
        out += hardware ? "hwbreak:;" : "swbreak:;";
    }
    out += "thread:1;";
    return out;
}

// Takes everything this session inserted out of the target, so that a core left to itself or
// restarted does not stop on leftovers. points_ may list one address as both a software and a
// hardware breakpoint while the target holds it once, so only the first entry for an address
// removes it.
void GdbSession::clear_points() {
    for (size_t i = 0; i < points_.size(); ++i) {
        const Point& p = points_[i];
        if (p.type == '0' || p.type == '1') {
            bool again = false;  // the same address was taken out already
            for (size_t k = 0; k < i; ++k) {
                again = again || ((points_[k].type == '0' || points_[k].type == '1') &&
                                  points_[k].address == p.address);
            }
            if (!again) {
                target_.remove_breakpoint(p.address);
            }
        } else {
            const WatchKind kind = p.type == '2'   ? WatchKind::kWrite
                                   : p.type == '3' ? WatchKind::kRead
                                                   : WatchKind::kAccess;
            target_.remove_watchpoint(p.address, p.length, kind);
        }
    }
    points_.clear();
}

std::string GdbSession::read_registers() {
    std::string out;
    // Sends registers 0 to 22 in order, eight digits each, so the reply is 184 characters long.
    for (unsigned r = 0; r < kRegCount; ++r) {
        out += hex_word(target_.read_reg(static_cast<DebugReg>(r)));
    }
    return out;
}

std::string GdbSession::write_registers(const std::string& hex) {
    if (hex.size() != kRegCount * 8) {
        return "E01";
    }
    uint32_t values[kRegCount];
    // All values are parsed before the first one is written, so a packet with a bad digit leaves
    // the registers as they were.
    for (unsigned r = 0; r < kRegCount; ++r) {
        if (!parse_word(hex.substr(r * 8, 8), values[r])) {
            return "E01";
        }
    }
    for (unsigned r = 0; r < kRegCount; ++r) {
        target_.write_reg(static_cast<DebugReg>(r), values[r]);
    }
    return "OK";
}

std::string GdbSession::read_memory(const std::string& args) {
    uint32_t address = 0;
    uint32_t length = 0;
    if (!parse_range(args, address, length)) {
        return "E01";
    }
    // The reply is hex: two characters a byte, within the packet size we announced.
    const uint32_t most = (kPacketSize - 8) / 2;
    // The protocol allows a reply shorter than the request; the debugger asks again for the rest.
    if (length > most) {
        length = most;
    }
    // Cuts a range that would run past the top of the address space: at 0xFFFFFFF0 there are 0xF +
    // 1 = 16 bytes left. For address 0 the sum wraps to 0 and would cut the read to nothing, hence
    // the second test.
    if (length > 0xFFFFFFFFu - address + 1 && address != 0) {
        length = 0xFFFFFFFFu - address + 1;
    }
    std::vector<uint8_t> buf(length);
    if (length == 0 || target_.read_memory(address, buf.data(), length)) {
        return hex_bytes(buf.data(), length);
    }
    // Part of the range unmapped: what can be read up to the first hole, as gdbserver answers.
    size_t good = 0;
    // Goes byte by byte until a read fails, so `good` ends as the number of bytes readable from
    // the start. The error is sent only when the very first byte cannot be read.
    while (good < length &&
           target_.read_memory(address + static_cast<uint32_t>(good), buf.data() + good, 1)) {
        ++good;
    }
    return good == 0 ? "E14" : hex_bytes(buf.data(), good);
}

std::string GdbSession::write_memory_hex(const std::string& args) {
    uint32_t address = 0;
    uint32_t length = 0;
    const size_t colon = args.find(':');
    std::string data;
    // The order of the tests matters: substr() needs the colon to have been found. The decoded
    // byte count must equal the announced length, otherwise nothing is written.
    if (colon == std::string::npos || !parse_range(args, address, length, ':') ||
        !unhex(args.substr(colon + 1), data) || data.size() != length) {
        return "E01";
    }
    // A zero length succeeds without touching the target, whatever the address.
    return length == 0 || target_.write_memory(
                              address, reinterpret_cast<const uint8_t*>(data.data()), length)
               ? "OK"
               : "E14";
}

std::string GdbSession::write_memory_binary(const std::string& args) {
    uint32_t address = 0;
    uint32_t length = 0;
    const size_t colon = args.find(':');
    std::string data;
    // The data may contain ':' bytes of its own, but the first one in the packet ends the length,
    // since address and length are hex. The length counts bytes after unescaping: '}' followed by
    // 0x03 is one byte.
    if (colon == std::string::npos || !parse_range(args, address, length, ':') ||
        !gdb_binary_unescape(args.substr(colon + 1), data) || data.size() != length) {
        return "E01";
    }
    // "X addr,0:" is GDB's probe for binary downloads: yes, they work.
    return length == 0 || target_.write_memory(
                              address, reinterpret_cast<const uint8_t*>(data.data()), length)
               ? "OK"
               : "E14";
}

// Keeps points_ and the target in step. An insertion is recorded only once the target has accepted
// it, and a removal has to match a recorded entry by type, address and length.
std::string GdbSession::point(const std::string& payload, bool insert) {
    // "Zt,addr,kind[;cond]": the condition list (target-side conditions) is not announced.
    if (payload.size() < 2 || payload[1] < '0' || payload[1] > '4' || payload[2] != ',') {
        return "";
    }
    const char type = payload[1];
    std::string args = payload.substr(3);
    const size_t semi = args.find(';');
    if (semi != std::string::npos) {
        // Text after the ';' would make parse_range() refuse the kind, so it is cut off here and
        // plays no part.
        args.resize(semi);
    }
    uint32_t address = 0;
    uint32_t kind = 0;
    if (!parse_range(args, address, kind)) {
        return "E01";
    }
    const bool breakpoint = type == '0' || type == '1';
    // For a breakpoint the last field is an instruction kind, not a size. Storing 0 lets a later
    // removal match whatever kind it names. For a watchpoint the field is the number of bytes
    // watched.
    const uint32_t length = breakpoint ? 0 : kind;
    const WatchKind watch = type == '2'   ? WatchKind::kWrite
                            : type == '3' ? WatchKind::kRead
                                          : WatchKind::kAccess;
    if (!breakpoint && length == 0) {
        return "E01";
    }
    if (insert) {
        // The target holds one breakpoint an address; a software and a hardware one may meet
        // there, and the target's goes when the last of them does.
        bool there = false;
        for (const Point& q : points_) {
            there =
                there || (breakpoint && (q.type == '0' || q.type == '1') && q.address == address);
        }
        // With a breakpoint already at the address the target is not called again; only a second
        // entry is recorded below.
        const bool ok = there || (breakpoint ? target_.add_breakpoint(address)
                                             : target_.add_watchpoint(address, length, watch));
        if (!ok) {
            return "E01";
        }
        points_.push_back({type, address, length});
        return "OK";
    }
    for (size_t i = 0; i < points_.size(); ++i) {
        const Point& p = points_[i];
        if (p.type == type && p.address == address && p.length == length) {
            // `p` must not be used after the erase, as it then refers to the next entry or past
            // the end. The code below works with the values parsed from the packet instead.
            points_.erase(points_.begin() + static_cast<long>(i));
            bool still_there = false;
            // With a software and a hardware breakpoint both at 0x08005100, removing one finds the
            // other still listed, and the target keeps its breakpoint until the second removal.
            for (const Point& q : points_) {
                still_there = still_there || ((q.type == '0' || q.type == '1') && breakpoint &&
                                              q.address == address);
            }
            if (!still_there) {
                if (breakpoint) {
                    target_.remove_breakpoint(address);
                } else {
                    target_.remove_watchpoint(address, length, watch);
                }
            }
            return "OK";
        }
    }
    return "E01";
}

std::string GdbSession::features(const std::string& args) {
    // "target.xml:offset,length"
    const size_t colon = args.find(':');
    if (colon == std::string::npos || args.substr(0, colon) != "target.xml") {
        return "E00";
    }
    uint32_t offset = 0;
    uint32_t length = 0;
    if (!parse_range(args.substr(colon + 1), offset, length)) {
        return "E01";
    }
    const std::string xml = kTargetXml;
    // The debugger fetches the description in pieces, moving the offset on by what it received.
    // 'm' says that more follows, 'l' marks the last piece, and an offset at or past the end gets
    // an empty last piece.
    if (offset >= xml.size()) {
        return "l";
    }
    const size_t most = (kPacketSize - 8) / 2;  // room for escapes
    const size_t n = std::min<size_t>({length, most, xml.size() - offset});
    const bool last = offset + n >= xml.size();
    return (last ? "l" : "m") + gdb_binary_escape(xml.substr(offset, n));
}

// The command arrives as hex text. Its output goes into `replies` as console packets, and handle()
// appends the returned "OK" or error after them, which ends the command for the debugger.
std::string GdbSession::monitor(const std::string& hex_command, std::vector<std::string>& replies) {
    std::string command;
    if (!unhex(hex_command, command)) {
        return "E01";
    }
    // Only trailing spaces are dropped. A command of nothing but spaces becomes empty and shows
    // the help text.
    while (!command.empty() && command.back() == ' ') {
        command.pop_back();
    }
    char b[160];
    if (command == "reset" || command == "reset halt") {
        target_.reset_and_halt();
        // The recorded stop is replaced too, or '?' and "monitor stop" would go on telling of the
        // place before the reset. points_ is left as it is here, unlike with 'k' and vRun.
        set_stop({StopReason::kReset, target_.read_reg(DebugReg::kPc), 0, WatchKind::kWrite, {}});
        std::snprintf(b, sizeof b,
                      "chip reset, halted at the reset entry 0x%08x (maintenance flush "
                      "register-cache shows it)\n",
                      target_.read_reg(DebugReg::kPc));
        replies.push_back(console(b));
    } else if (command == "time") {
        const uint64_t cycles = target_.cycles();
        const uint64_t hz = target_.core_hz();
        std::snprintf(b, sizeof b, "virtual time %.6f s (%llu cycles at %llu Hz)\n",
                      hz != 0 ? static_cast<double>(cycles) / static_cast<double>(hz) : 0.0,
                      static_cast<unsigned long long>(cycles), static_cast<unsigned long long>(hz));
        replies.push_back(console(b));
    } else if (command == "stop") {
        std::string text = "last stop: ";
        switch (stop_.reason) {
            case StopReason::kNone:
                text += "halted by the debugger";
                break;
            case StopReason::kStep:
                text += "single step";
                break;
            case StopReason::kBreakpoint:
                text += "breakpoint";
                break;
            case StopReason::kWatchpoint:
                text += "watchpoint";
                break;
            case StopReason::kInterrupted:
                text += "interrupted";
                break;
            case StopReason::kFault:
                text += "fault";
                break;
            case StopReason::kReset:
                text += "reset";
                break;
        }
        std::snprintf(b, sizeof b, " at 0x%08x", stop_.pc);
        text += b;
        if (stop_.reason == StopReason::kWatchpoint || stop_.reason == StopReason::kFault) {
            std::snprintf(b, sizeof b, ", address 0x%08x", stop_.address);
            text += b;
        }
        if (!stop_.detail.empty()) {
            text += ": " + stop_.detail;
        }
        replies.push_back(console(text + "\n"));
    } else if (command == "help" || command.empty()) {
        replies.push_back(
            console("monitor reset   reset the chip as its reset pin would, halt at the entry\n"
                    "monitor time    virtual time of the board\n"
                    "monitor stop    why the core last stopped (fault details)\n"));
    } else {
        replies.push_back(console("unknown monitor command \"" + command + "\" (monitor help)\n"));
    }
    return "OK";
}

std::string GdbSession::query(const std::string& payload, std::vector<std::string>& replies) {
    if (starts_with(payload, "qSupported")) {
        // Kept for stop_reply(), which names a breakpoint stop only to a debugger that understands
        // it. In the answer below PacketSize is written in hex, as the protocol wants it.
        swbreak_ = payload.find("swbreak+") != std::string::npos;
        char b[160];
        std::snprintf(b, sizeof b,
                      "PacketSize=%zx;qXfer:features:read+;QStartNoAckMode+;swbreak+;hwbreak+;"
                      "vContSupported+",
                      kPacketSize);
        return b;
    }
    if (starts_with(payload, "qXfer:features:read:")) {
        return features(payload.substr(std::strlen("qXfer:features:read:")));
    }
    if (starts_with(payload, "qRcmd,")) {
        return monitor(payload.substr(6), replies);
    }
    if (payload == "qAttached" || starts_with(payload, "qAttached:")) {
        return "1";  // attached to a running chip: quitting detaches, it does not kill
    }
    if (payload == "qC") {
        return "QC1";
    }
    if (payload == "qfThreadInfo") {
        // The core is shown as one thread with the id 1. The debugger goes on with qsThreadInfo
        // until it gets "l", the end of the list.
        return "m1";
    }
    if (payload == "qsThreadInfo") {
        return "l";
    }
    if (starts_with(payload, "qThreadExtraInfo,")) {
        return hex_text("Cortex-M3");
    }
    if (starts_with(payload, "qSymbol")) {
        return "OK";
    }
    // An empty reply means that the query is not supported, and the debugger then does without it.
    return "";
}

// Only marks the session as running. The core moves in GdbServer::service(), and the debugger gets
// its answer when a slice there ends in a stop. A bad address returns false before anything has
// changed.
bool GdbSession::resume(const std::string& action) {
    // "c[addr]", "s[addr]", "Csig[;addr]", "Ssig[;addr]": signals are not delivered to a core.
    const char what = action[0];
    std::string addr;
    if (what == 'c' || what == 's') {
        addr = action.substr(1);
    } else {
        // "C05;8005100" sets pc to 0x08005100 and drops the signal 05, while "C05" goes on from
        // the current pc.
        const size_t semi = action.find(';');
        addr = semi == std::string::npos ? "" : action.substr(semi + 1);
    }
    if (!addr.empty()) {
        uint32_t pc = 0;
        if (!parse_number(addr, pc)) {
            return false;
        }
        target_.write_reg(DebugReg::kPc, pc);
    }
    running_ = true;
    stepping_ = what == 's' || what == 'S';
    return true;
}

std::string GdbSession::vcont(const std::string& args) {
    // ";action[:thread]" repeated; the one thread takes the first action that names it or all.
    size_t pos = 0;
    // Each turn takes one item. For ";s:1;c" the first is "s:1", which names thread 1, so the core
    // steps and the "c" meant for the remaining threads is not looked at. An item without a thread
    // applies as well.
    while (pos < args.size() && args[pos] == ';') {
        size_t end = args.find(';', pos + 1);
        std::string item = args.substr(pos + 1, end == std::string::npos ? end : end - pos - 1);
        pos = end == std::string::npos ? args.size() : end;
        const size_t colon = item.find(':');
        const std::string thread = colon == std::string::npos ? "" : item.substr(colon + 1);
        const std::string action = item.substr(0, colon);
        if (!thread.empty() && thread != "1" && thread != "-1" && thread != "p1.1" &&
            thread != "p1.-1") {
            continue;
        }
        if (action.empty()) {
            return "E01";
        }
        switch (action[0]) {
            case 'c':
            case 's':
                running_ = true;
                stepping_ = action[0] == 's';
                // The empty string tells handle() to send nothing now; the later stop reply is the
                // answer.
                return {};
            case 'C':
            case 'S':
                running_ = true;
                stepping_ = action[0] == 'S';
                return {};
            case 't':
                return "OK";  // already stopped
            default:
                return "E01";
        }
    }
    // No item applied to the one thread, so nothing was started.
    return "E01";
}

// Collects reply payloads, which the caller frames and sends in order. A successful resume adds
// none, because its answer is the later stop reply. A command that no case handles leaves `reply`
// empty, which the protocol reads as not supported.
void GdbSession::handle(const std::string& payload, std::vector<std::string>& replies) {
    if (payload.empty()) {
        replies.push_back("");
        return;
    }
    std::string reply;
    switch (payload[0]) {
        case '?':
            reply = stop_reply(stop_);
            break;
        case '!':
            reply = "OK";  // extended mode: the server stays when the debugger detaches
            break;
        case 'g':
            reply = read_registers();
            break;
        case 'G':
            reply = write_registers(payload.substr(1));
            break;
        case 'p': {
            uint32_t n = 0;
            if (!parse_number(payload.substr(1), n)) {
                reply = "E01";
            } else if (n >= kRegCount) {
                reply = "E00";
            } else {
                reply = hex_word(target_.read_reg(static_cast<DebugReg>(n)));
            }
            break;
        }
        case 'P': {
            const size_t eq = payload.find('=');
            uint32_t n = 0;
            uint32_t v = 0;
            // The number between 'P' and '=' is plain hex, but the value comes lowest byte first:
            // "Pf=00510008" writes 0x08005100 to register 15.
            if (eq == std::string::npos || !parse_number(payload.substr(1, eq - 1), n) ||
                !parse_word(payload.substr(eq + 1), v) || n >= kRegCount) {
                reply = "E01";
            } else {
                target_.write_reg(static_cast<DebugReg>(n), v);
                reply = "OK";
            }
            break;
        }
        case 'm':
            reply = read_memory(payload.substr(1));
            break;
        case 'M':
            reply = write_memory_hex(payload.substr(1));
            break;
        case 'X':
            reply = write_memory_binary(payload.substr(1));
            break;
        case 'c':
        case 's':
        case 'C':
        case 'S':
            if (resume(payload)) {
                return;
            }
            reply = "E01";
            break;
        case 'Z':
        case 'z':
            reply = point(payload, payload[0] == 'Z');
            break;
        case 'H':
        case 'T':
            reply = "OK";  // one thread: every thread id names it
            break;
        case 'D':
            // The points must be gone before the core runs on without its debugger.
            // GdbServer::read_client() notices the change of detached_ and tells the target.
            clear_points();
            detached_ = true;
            reply = "OK";
            break;
        case 'k':
            // No reply: the debugger does not wait for one.
            clear_points();
            target_.reset_and_halt();
            set_stop(
                {StopReason::kReset, target_.read_reg(DebugReg::kPc), 0, WatchKind::kWrite, {}});
            return;
        case 'R':
            // Restart: no reply; the debugger asks '?' next.
            target_.reset_and_halt();
            set_stop(
                {StopReason::kReset, target_.read_reg(DebugReg::kPc), 0, WatchKind::kWrite, {}});
            // The restarted core belongs to this debugger again, even if it had detached before.
            detached_ = false;
            return;
        case 'q':
            reply = query(payload, replies);
            break;
        case 'Q':
            if (payload == "QStartNoAckMode") {
                reply = "OK";
                replies.push_back(reply);
                no_ack_ = true;  // after this reply, which is still acknowledged
                return;
            }
            break;
        case 'v':
            if (payload == "vCont?") {
                reply = "vCont;c;C;s;S;t";
            } else if (starts_with(payload, "vCont;")) {
                // Cutting off five characters keeps the ';' that vcont() expects in front of each
                // action.
                reply = vcont(payload.substr(5));
                if (reply.empty()) {
                    return;
                }
            } else if (starts_with(payload, "vRun;") || starts_with(payload, "vAttach;")) {
                // The chip has one program: running it again starts it from reset; attaching
                // halts it where it is.
                if (payload[1] == 'R') {
                    clear_points();
                    target_.reset_and_halt();
                    set_stop({StopReason::kReset,
                              target_.read_reg(DebugReg::kPc),
                              0,
                              WatchKind::kWrite,
                              {}});
                } else if (!target_.halted()) {
                    // A core that is already halted skips this and keeps its recorded stop, so a
                    // fault held by service() is still what the reply below reports.
                    target_.request_halt();
                    set_stop({StopReason::kNone,
                              target_.read_reg(DebugReg::kPc),
                              0,
                              WatchKind::kWrite,
                              {}});
                }
                detached_ = false;
                reply = stop_reply(stop_);
            } else if (starts_with(payload, "vKill;")) {
                clear_points();
                target_.reset_and_halt();
                set_stop({StopReason::kReset,
                          target_.read_reg(DebugReg::kPc),
                          0,
                          WatchKind::kWrite,
                          {}});
                reply = "OK";
            }
            break;
        default:
            break;
    }
    replies.push_back(reply);
}

// --- the listener --------------------------------------------------------------------------

GdbServer::GdbServer(DebugTarget& target) : target_(target) {}

GdbServer::~GdbServer() {
    // No events from here: whoever listens may be gone already.
    if (client_ >= 0) {
        close(client_);
    }
    if (listen_fd_ >= 0) {
        close(listen_fd_);
    }
}

bool GdbServer::listen(uint16_t port) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        error_ = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    // Lets a restarted simulator bind the port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // Bound to the loopback address, so only programs on this machine can connect.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 1) != 0) {
        // The message is built before close(), which may change errno.
        error_ = "port " + std::to_string(port) + ": " + std::strerror(errno);
        close(listen_fd_);
        // With -1 service() does not poll the socket and the destructor does not close it a second
        // time.
        listen_fd_ = -1;
        return false;
    }
    socklen_t len = sizeof a;
    // For port 0 the kernel picks a free port, so the number actually bound is read back into
    // port_.
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    return true;
}

// The core then stays still in service() until a debugger connects and resumes it. The stop is
// kept so that accept_client() can hand it to that debugger's session.
void GdbServer::hold_at_reset() {
    target_.reset_and_halt();
    hold_ = true;
    held_stop_ = {StopReason::kReset, target_.read_reg(DebugReg::kPc), 0, WatchKind::kWrite, {}};
}

// An attached debugger decides through its resume packets and the stops that follow. With none, or
// with one that has detached, the core runs unless it is held at reset or at a fault.
bool GdbServer::target_running() const {
    if (session_ != nullptr && !session_->detached()) {
        return session_->running();
    }
    return !hold_;
}

void GdbServer::event(const std::string& text) {
    if (on_event) {
        on_event(text);
    }
}

void GdbServer::accept_client() {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // The listening socket does not block, so a connection that vanished after poll() only gives
    // an error here, and a later service() can accept the next one.
    if (fd < 0) {
        return;
    }
    int one = 1;
    // The protocol is a chain of small requests and replies; holding back short packets to merge
    // them would slow down each exchange.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_ = fd;
    // Nothing may carry over from the previous connection: no half-read packet, no last reply that
    // a '-' would repeat, and no mode such as no-ack, which lives in the session.
    reader_.reset();
    last_sent_.clear();
    session_ = std::make_unique<GdbSession>(target_);
    // The debugger finds the core halted: where it was held, or where it stands now.
    if (hold_) {
        session_->set_stop(held_stop_);
    } else {
        target_.request_halt();
        session_->set_stop(
            {StopReason::kNone, target_.read_reg(DebugReg::kPc), 0, WatchKind::kWrite, {}});
    }
    // From here the session's running flag decides whether the core runs, and the held stop has
    // already been handed over.
    hold_ = false;
    target_.set_debugger_attached(true);
    event("debugger attached");
}

void GdbServer::drop_client(const char* why) {
    if (session_ != nullptr) {
        // The list of points lives in the session, so they have to leave the target before
        // session_ is reset. Otherwise the free-running core would go on stopping at them.
        session_->clear_points();
    }
    target_.set_debugger_attached(false);
    close(client_);
    client_ = -1;
    session_.reset();
    hold_ = false;  // the core goes on without a debugger
    event(std::string("debugger gone (") + why + "), the core runs on");
}

void GdbServer::send_raw(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size() && client_ >= 0) {
        // send() may take only part of the bytes, so `done` counts what has gone. MSG_NOSIGNAL
        // turns a closed connection into an error return instead of a SIGPIPE, which by default
        // ends the process.
        const ssize_t n = send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // A full send buffer is no failure: wait up to a second for room, then try again. The
            // core does not advance meanwhile.
            pollfd p{client_, POLLOUT, 0};
            ::poll(&p, 1, 1000);
        } else {
            drop_client("write failed");
        }
    }
}

void GdbServer::send_payload(const std::string& payload) {
    // The whole frame is kept for a '-' from the debugger. After several replies in a row only the
    // last one can be repeated.
    last_sent_ = gdb_packet_frame(payload);
    send_raw(last_sent_);
}

void GdbServer::report_stop(const StopInfo& stop) {
    if (on_stop) {
        on_stop(stop);
    }
    session_->set_stop(stop);
    // The text has to go before the stop reply: GDB accepts 'O' packets while it waits for the
    // core to stop, and the 'T' reply ends that wait.
    if (stop.reason == StopReason::kFault || stop.reason == StopReason::kReset) {
        char b[64];
        std::snprintf(b, sizeof b, "%s at 0x%08x",
                      stop.reason == StopReason::kFault ? "fault" : "reset", stop.pc);
        send_payload(GdbSession::console(std::string(b) +
                                         (stop.detail.empty() ? "" : ": " + stop.detail) + "\n"));
    }
    send_payload(session_->stop_reply(stop));
}

void GdbServer::read_client(int wait_ms) {
    pollfd p{client_, POLLIN, 0};
    // The caller passes 0 while the core runs, so looking for input does not hold up the
    // simulation. One call makes one read, and what is left over is picked up by the next.
    if (::poll(&p, 1, wait_ms) <= 0) {
        return;
    }
    char buf[4096];
    const ssize_t n = recv(client_, buf, sizeof buf, 0);
    // A result of 0 is an orderly close by the other side. The errno values excluded here only
    // mean that there is nothing to read at the moment, and the connection stays.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        drop_client(n == 0 ? "connection closed" : "read failed");
        return;
    }
    if (n < 0) {
        return;
    }
    std::vector<GdbPacketReader::Event> events;
    reader_.feed(buf, static_cast<size_t>(n), events);
    for (const auto& e : events) {
        // An earlier event may have dropped the connection, and the session with it, so the
        // remaining events are discarded.
        if (client_ < 0) {
            return;
        }
        switch (e.kind) {
            case GdbPacketReader::Event::kAck:
                break;
            case GdbPacketReader::Event::kNack:
                if (!session_->no_ack() && !last_sent_.empty()) {
                    send_raw(last_sent_);
                }
                break;
            case GdbPacketReader::Event::kInterrupt:
                // The interrupt byte counts only while the core runs for this debugger, since
                // otherwise no resume is waiting for an answer. The core is between two slices
                // here, so the stop is reported at once without running it again.
                if (!session_->detached() && session_->running()) {
                    target_.request_halt();
                    report_stop({StopReason::kInterrupted,
                                 target_.read_reg(DebugReg::kPc),
                                 0,
                                 WatchKind::kWrite,
                                 {}});
                }
                break;
            case GdbPacketReader::Event::kPacket: {
                // The acknowledgement goes out before the packet is handled, so the request that
                // switches acknowledgements off still gets one. A '-' asks the debugger to send
                // the packet again.
                if (!session_->no_ack()) {
                    send_raw(e.ok ? "+" : "-");
                }
                if (!e.ok) {
                    break;
                }
                // Handling a packet may detach the session or attach it again. Comparing the state
                // before and after tells the target only when it changes.
                const bool was_detached = session_->detached();
                std::vector<std::string> replies;
                session_->handle(e.payload, replies);
                for (const auto& r : replies) {
                    send_payload(r);
                }
                if (!was_detached && session_->detached()) {
                    target_.set_debugger_attached(false);
                    event("debugger detached, the core runs on");
                } else if (was_detached && !session_->detached()) {
                    target_.set_debugger_attached(true);
                    hold_ = false;  // the debugger has the core again
                }
                break;
            }
        }
    }
}

// One turn of the server's loop: accept, read, then run the core. Returns false when the core did
// not run and true after a step or a slice. The socket is not read during a slice, so `max_cycles`
// also bounds how long an interrupt request waits.
bool GdbServer::service(uint64_t max_cycles, int idle_wall_ms) {
    if (client_ < 0 && listen_fd_ >= 0) {
        pollfd p{listen_fd_, POLLIN, 0};
        // Waits for a connection only while the core is held; a running core is not delayed.
        if (::poll(&p, 1, target_running() ? 0 : idle_wall_ms) > 0) {
            accept_client();
        }
    }
    if (client_ >= 0) {
        read_client(target_running() ? 0 : idle_wall_ms);
    }
    // Asked anew, because the packets just handled may have started or stopped the core.
    if (!target_running()) {
        return false;
    }
    const bool debugged = session_ != nullptr && !session_->detached();
    if (debugged && session_->stepping()) {
        // The report clears the session's stepping flag through set_stop(), so each step request
        // moves the core once.
        report_stop(target_.step());
        return true;
    }
    const StopInfo stop = target_.resume(max_cycles);
    // The slice ran out with nothing to report, and the core goes on in the next call.
    if (stop.reason == StopReason::kNone) {
        return true;
    }
    if (debugged) {
        report_stop(stop);
    } else if (stop.reason == StopReason::kFault) {
        // Nobody to show it to yet: hold the core at the fault for the next debugger.
        hold_ = true;
        held_stop_ = stop;
        if (session_ != nullptr) {
            session_->set_stop(stop);  // what a debugger that attaches again is told
        }
        if (on_stop) {
            on_stop(stop);
        }
        char b[64];
        std::snprintf(b, sizeof b, "fault at 0x%08x", stop.pc);
        event(std::string(b) + (stop.detail.empty() ? "" : ": " + stop.detail) +
              "; the core is held for a debugger");
    } else if (on_stop) {
        // Without a debugger, a stop other than a fault is only announced. hold_ stays false, so
        // the next call runs the core again.
        on_stop(stop);
    }
    return true;
}

}  // namespace sim
