// Fuzz target for what a debugger sends the GDB server: the byte stream is split into packets
// and each one is handled against the scripted target. Every reply must frame into one valid
// packet that reads back unchanged, and the replies whose form is fixed must have it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "board/gdb_server.h"
#include "scripted_target.h"

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

bool is_hex(const std::string& s) {
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

bool is_error(const std::string& s) {
    return s.size() == 3 && s[0] == 'E' && is_hex(s.substr(1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gdbtest::ScriptedTarget target;
    target.program[gdbtest::ScriptedTarget::kResetPc + 4] = {
        gdbtest::ScriptedTarget::Op::kStore, gdbtest::ScriptedTarget::kRam + 0x10, 1};
    target.program[gdbtest::ScriptedTarget::kResetPc + 8] = {gdbtest::ScriptedTarget::Op::kJump,
                                                             gdbtest::ScriptedTarget::kResetPc, 0};
    sim::GdbSession session(target);
    sim::GdbPacketReader reader;
    std::vector<sim::GdbPacketReader::Event> events;
    reader.feed(reinterpret_cast<const char*>(data), size, events);
    for (const auto& e : events) {
        if (e.kind != sim::GdbPacketReader::Event::kPacket || !e.ok) {
            continue;
        }
        check(e.payload.size() <= sim::GdbPacketReader::kMaxPacket);
        std::vector<std::string> replies;
        session.handle(e.payload, replies);
        if (session.running()) {
            // The server's part: run a little, then the stop reply.
            const sim::StopInfo stop = session.stepping() ? target.step() : target.resume(50);
            const std::string r = session.stop_reply(stop);
            check(r.size() > 3 && r[0] == 'T' && is_hex(r.substr(1, 2)));
            check(r.size() >= 9 && r.compare(r.size() - 9, 9, "thread:1;") == 0);
            replies.push_back(r);
            session.set_stop(stop);
        }
        for (const auto& r : replies) {
            check(r.size() + 4 <= sim::GdbSession::kPacketSize);
            // Framed, it reads back as exactly one good packet with the same payload.
            const std::string framed = sim::gdb_packet_frame(r);
            sim::GdbPacketReader back;
            std::vector<sim::GdbPacketReader::Event> out;
            back.feed(framed.data(), framed.size(), out);
            check(out.size() == 1 && out[0].kind == sim::GdbPacketReader::Event::kPacket &&
                  out[0].ok && out[0].payload == r);
        }
        if (replies.empty()) {
            continue;
        }
        const std::string& r = replies.back();
        switch (e.payload[0]) {
            case 'g':
                check(r.size() == 23 * 8 && is_hex(r));
                break;
            case 'm':
                check(is_error(r) || (r.size() % 2 == 0 && is_hex(r)));
                break;
            case 'p':
                check(is_error(r) || (r.size() == 8 && is_hex(r)));
                break;
            case 'M':
            case 'X':
            case 'G':
            case 'P':
                check(r == "OK" || is_error(r));
                break;
            case 'Z':
            case 'z':
                check(r.empty() || r == "OK" || is_error(r));
                break;
            default:
                break;
        }
    }
    return 0;
}
