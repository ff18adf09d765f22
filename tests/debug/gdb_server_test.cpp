// The GDB server on its loopback socket, polled as the board's owner polls it: a raw client for
// the wire rules (acks, no-ack mode, resends, the interrupt byte), and the real gdb-multiarch in
// batch mode for what a user does.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "board/gdb_server.h"
#include "peers.h"
#include "scripted_target.h"

namespace {

using gdbtest::ScriptedTarget;
using Clock = std::chrono::steady_clock;
using Op = ScriptedTarget::Op;

constexpr uint64_t kSlice = 10000;  // cycles a service() may run

// A client speaking the wire protocol by hand; every wait is bounded by the wall clock and
// services the server in between, as the board's owner would.
class RawClient {
  public:
    RawClient(sim::GdbServer& server) : server_(server) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(server.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { close(); }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    bool ok() const { return ok_; }
    void send_raw(const std::string& s) {
        ASSERT_EQ(::send(fd_, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
    }
    void send(const std::string& payload) { send_raw(sim::gdb_packet_frame(payload)); }
    // Services the server until `n` bytes have come or the wall-clock bound passes.
    std::string read_bytes(size_t n) {
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (in_.size() < n && Clock::now() < until) {
            pump();
        }
        std::string out = in_.substr(0, n);
        in_.erase(0, out.size());
        return out;
    }
    // The next whole packet's payload ("<none>" at the wall-clock bound).
    std::string packet() {
        const auto until = Clock::now() + std::chrono::seconds(20);
        for (;;) {
            const size_t start = in_.find('$');
            const size_t hash = start == std::string::npos ? start : in_.find('#', start);
            if (hash != std::string::npos && in_.size() >= hash + 3) {
                std::string payload = in_.substr(start + 1, hash - start - 1);
                EXPECT_EQ(in_.substr(hash, 3),
                          sim::gdb_packet_frame(payload).substr(payload.size() + 1))
                    << "checksum of " << payload;
                acks_ += in_.substr(0, start);
                in_.erase(0, hash + 3);
                return payload;
            }
            if (Clock::now() > until) {
                return "<none>";
            }
            pump();
        }
    }
    // Sends a packet, expects the server's ack (unless no-ack), returns its reply.
    std::string ask(const std::string& payload, bool acked = true) {
        send(payload);
        if (acked) {
            EXPECT_EQ(read_bytes(1), "+") << payload;
        }
        const std::string r = packet();
        if (acked) {
            send_raw("+");
        }
        return r;
    }
    // Bytes seen between packets (acks).
    std::string acks_;
    std::string in_;

  private:
    void pump() {
        server_.service(kSlice, 1);
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 1) == 1) {
            char b[4096];
            const ssize_t n = recv(fd_, b, sizeof b, 0);
            if (n > 0) {
                in_.append(b, static_cast<size_t>(n));
            }
        }
    }
    sim::GdbServer& server_;
    int fd_ = -1;
    bool ok_ = false;
};

class GdbServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.listen(0)) << server.error();
        ASSERT_NE(server.port(), 0);
        server.on_event = [this](const std::string& e) { events.push_back(e); };
        // A loop the program never leaves: reset entry, then round and round.
        target.program[ScriptedTarget::kResetPc + 0x10] = {Op::kJump, ScriptedTarget::kResetPc, 0};
    }
    ScriptedTarget target;
    sim::GdbServer server{target};
    std::vector<std::string> events;
};

TEST_F(GdbServerTest, AcksResendsNoAckModeAndTheInterruptByte) {
    // Without a debugger the core runs.
    for (int i = 0; i < 10; ++i) {
        server.service(kSlice, 0);
    }
    EXPECT_EQ(target.cycles(), 10 * kSlice);

    RawClient c(server);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.ask("?").substr(0, 3), "T05") << "halted where it was at attach";
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "debugger attached");

    // A corrupted packet is refused with '-'; the client's '-' gets the last reply again.
    c.send_raw("$g#00");
    EXPECT_EQ(c.read_bytes(1), "-");
    const std::string g = c.ask("g");
    EXPECT_EQ(g.size(), 23u * 8u);
    c.send_raw("-");
    EXPECT_EQ(c.packet(), g);

    // Time stands still while the debugger holds the core, however often the owner polls.
    const uint64_t halted_at = target.cycles();
    for (int i = 0; i < 50; ++i) {
        server.service(kSlice, 0);
    }
    EXPECT_EQ(target.cycles(), halted_at);
    EXPECT_FALSE(server.target_running());

    EXPECT_EQ(c.ask("QStartNoAckMode"), "OK");
    EXPECT_EQ(c.ask("m20000000,4", false), "a5a5a5a5") << "power-on fill, no ack any more";

    // Continue, let it run, interrupt with 0x03.
    c.send("c");
    for (int i = 0; i < 20; ++i) {
        server.service(kSlice, 0);
    }
    EXPECT_TRUE(server.target_running());
    EXPECT_EQ(target.cycles(), halted_at + 20 * kSlice);
    c.send_raw("\x03");
    EXPECT_EQ(c.packet().substr(0, 3), "T02");
    EXPECT_FALSE(server.target_running());
    EXPECT_TRUE(c.acks_.find('+') == std::string::npos || c.acks_.size() < 8)
        << "no acks once no-ack mode is on";
}

TEST_F(GdbServerTest, StopsAtBreakpointsWatchpointsAndSteps) {
    const uint32_t bp = ScriptedTarget::kResetPc + 8;
    const uint32_t var = ScriptedTarget::kRam + 0x100;
    target.program[ScriptedTarget::kResetPc + 4] = {Op::kStore, var, 7};
    EXPECT_FALSE(target.debugger);
    RawClient c(server);
    EXPECT_EQ(c.ask("Z2,20000100,4"), "OK");
    EXPECT_TRUE(target.debugger) << "the core is told, so that faults and resets halt it";
    c.send("c");
    EXPECT_EQ(c.read_bytes(1), "+");
    const std::string w = c.packet();
    EXPECT_NE(w.find("watch:20000100;"), std::string::npos) << w;
    EXPECT_EQ(target.word(var), 7u);
    c.send_raw("+");

    EXPECT_EQ(c.ask("z2,20000100,4"), "OK");
    EXPECT_EQ(c.ask("Z0,8000108,2"), "OK");
    c.send("vCont;c");
    c.read_bytes(1);
    const std::string b = c.packet();
    c.send_raw("+");
    EXPECT_EQ(b.substr(0, 3), "T05") << b;
    EXPECT_EQ(target.pc(), bp);

    c.send("vCont;s:1");
    c.read_bytes(1);
    EXPECT_EQ(c.packet().substr(0, 3), "T05");
    c.send_raw("+");
    EXPECT_EQ(target.pc(), bp + 2) << "one instruction";

    // Detach: breakpoints out, the core runs on without a debugger.
    EXPECT_EQ(c.ask("D"), "OK");
    EXPECT_EQ(target.points(), 0u);
    EXPECT_FALSE(target.debugger);
    const uint64_t before = target.cycles();
    for (int i = 0; i < 5; ++i) {
        server.service(kSlice, 0);
    }
    EXPECT_EQ(target.cycles(), before + 5 * kSlice);
}

TEST_F(GdbServerTest, WaitHoldsAtResetAndAFaultWaitsForADebugger) {
    server.hold_at_reset();
    for (int i = 0; i < 10; ++i) {
        server.service(kSlice, 0);
    }
    EXPECT_EQ(target.cycles(), 0u) << "--gdb-wait: nothing runs before a debugger comes";
    {
        RawClient c(server);
        EXPECT_EQ(c.ask("p0f"), "00010008") << "at the reset entry";
        target.program[ScriptedTarget::kResetPc + 6] = {Op::kFault, ScriptedTarget::kFlash, 0};
        c.send("c");
        c.read_bytes(1);
        // The fault's description comes on the console first, then the stop with SIGSEGV.
        const std::string o = c.packet();
        ASSERT_EQ(o[0], 'O');
        const std::string s = c.packet();
        EXPECT_EQ(s.substr(0, 3), "T0b") << s;
        c.send_raw("+");
        c.close();
    }
    // The debugger went away: the core runs on (into the fault handler's loop).
    target.program.erase(ScriptedTarget::kResetPc + 6);
    target.program[ScriptedTarget::kFaultHandler] = {Op::kFault, ScriptedTarget::kFlash, 0};
    target.write_reg(sim::DebugReg::kPc, ScriptedTarget::kResetPc);
    for (int i = 0; i < 10 && server.attached(); ++i) {
        server.service(kSlice, 0);
    }
    EXPECT_FALSE(server.attached());
    EXPECT_FALSE(target.debugger);
    // A fault with nobody attached holds the core, and the next debugger is shown it.
    target.program[ScriptedTarget::kResetPc + 6] = {Op::kFault, ScriptedTarget::kFlash, 0};
    for (int i = 0; i < 10; ++i) {
        server.service(kSlice, 0);
    }
    const uint64_t held = target.cycles();
    for (int i = 0; i < 10; ++i) {
        server.service(kSlice, 0);
    }
    EXPECT_EQ(target.cycles(), held);
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events.back().find("held for a debugger"), std::string::npos) << events.back();
    RawClient c2(server);
    EXPECT_EQ(c2.ask("?").substr(0, 3), "T0b");
    EXPECT_EQ(c2.ask("p0f"), "00040008") << "at the fault handler";
}

// --- with the real debugger -----------------------------------------------------------------

// Runs gdb-multiarch in batch mode against the server, servicing it until gdb ends.
// `each_turn` is called between services, with the debugger's process id.
std::string run_gdb(sim::GdbServer& server, const std::vector<std::string>& commands,
                    const std::function<void(int)>& each_turn = {}) {
    std::vector<std::string> argv = {
        "gdb-multiarch",
        "-nx",
        "-batch",
        "-ex",
        "set pagination off",
        "-ex",
        "set confirm off",
        "-ex",
        "target extended-remote 127.0.0.1:" + std::to_string(server.port())};
    for (const auto& c : commands) {
        argv.push_back("-ex");
        argv.push_back(c);
    }
    rig::Child gdb;
    if (!gdb.start(argv, true)) {
        return "<gdb did not start>";
    }
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (gdb.running() && Clock::now() < until) {
        server.service(kSlice, 5);
        if (each_turn) {
            each_turn(gdb.pid());
        }
    }
    gdb.wait_exit(std::chrono::seconds(5));
    // Let the server see the connection close.
    for (int i = 0; i < 20 && server.attached(); ++i) {
        server.service(kSlice, 5);
    }
    return gdb.output();
}

bool contains(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

TEST_F(GdbServerTest, GdbMultiarchReadsRegistersAndMemoryAndStopsWhereItShould) {
    if (!rig::have_program("gdb-multiarch")) {
        GTEST_SKIP() << "gdb-multiarch is not installed";
    }
    const uint32_t var = ScriptedTarget::kRam + 0x100;
    target.program[ScriptedTarget::kResetPc + 4] = {Op::kStore, var, 0x1234};
    const std::string out =
        run_gdb(server, {"info registers",
                         "set {int}0x20000200 = 0x5a5a1234",
                         "x/1xw 0x20000200",
                         "restore " GW_SOURCE_DIR "/tests/debug/binary-bytes.bin binary 0x20000300",
                         "x/8xb 0x20000300",
                         "break *0x08000108",
                         "continue",
                         "info registers pc",
                         "stepi",
                         "info registers pc",
                         "delete",
                         "watch *(int*)0x20000100",
                         "monitor reset",
                         "maintenance flush register-cache",
                         "set {int}0x20000100 = 0",
                         "continue",
                         "monitor time",
                         "print $primask",
                         "print $control",
                         "print $msp",
                         "detach"});
    // The Cortex-M description: system registers by name.
    for (const char* reg : {"xpsr", "msp", "psp", "primask", "basepri", "faultmask", "control"}) {
        EXPECT_TRUE(contains(out, std::string("\n") + reg)) << reg << "\n" << out;
    }
    EXPECT_TRUE(contains(out, "0x20000200:\t0x5a5a1234")) << out;
    // Binary X writes with every reserved byte.
    EXPECT_TRUE(contains(out, "0x20000300:\t0x23\t0x24\t0x7d\t0x2a\t0x00\t0x03\t0xff\t0x7e"))
        << out;
    EXPECT_TRUE(contains(out, "Breakpoint 1, 0x08000108")) << out;
    EXPECT_TRUE(contains(out, "pc             0x800010a")) << out;
    EXPECT_TRUE(contains(out, "Hardware watchpoint 2: *(int*)0x20000100")) << out;
    EXPECT_TRUE(contains(out, "New value = 4660")) << out;
    EXPECT_TRUE(contains(out, "chip reset, halted at the reset entry 0x08000100")) << out;
    EXPECT_TRUE(contains(out, "virtual time ")) << out;
    EXPECT_TRUE(contains(out, "(Remote target) detached]")) << out;
    EXPECT_EQ(target.points(), 0u);
    EXPECT_FALSE(server.attached());
}

TEST_F(GdbServerTest, GdbMultiarchInterruptsARunningCoreAndRestartsIt) {
    if (!rig::have_program("gdb-multiarch")) {
        GTEST_SKIP() << "gdb-multiarch is not installed";
    }
    target.write_reg(sim::DebugReg::kPc, ScriptedTarget::kResetPc + 0x20);
    target.program[ScriptedTarget::kResetPc + 0x20] = {Op::kJump, ScriptedTarget::kResetPc + 0x20,
                                                       0};
    // Ctrl-C at the debugger's terminal while the core runs: gdb sends the interrupt byte.
    unsigned running_turns = 0;
    bool interrupted = false;
    const std::string out = run_gdb(
        server,
        {"continue", "info registers pc", "break *0x08000104", "run", "info registers pc", "kill"},
        [&](int pid) {
            running_turns = server.attached() && server.target_running() ? running_turns + 1 : 0;
            if (running_turns == 20 && !interrupted) {
                interrupted = true;
                kill(pid, SIGINT);
            }
        });
    EXPECT_TRUE(interrupted);
    EXPECT_TRUE(contains(out, "received signal SIGINT")) << out;
    EXPECT_TRUE(contains(out, "pc             0x8000120")) << out;
    // run: the chip starts again from reset and runs to the breakpoint.
    EXPECT_TRUE(contains(out, "Breakpoint 1, 0x08000104")) << out;
    EXPECT_GT(target.resets, 1u) << out;
}

}  // namespace
