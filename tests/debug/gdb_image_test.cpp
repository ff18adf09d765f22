// Chip images on the emulated core under gdb-multiarch, as a firmware engineer debugs them:
// - the gateway's image through the runner (gateway-sim --elf --gdb PORT --gdb-wait), one batch
//   session from the acquisition cycle to a detach, after which the gateway publishes telemetry;
// - the emulated core's small test image on a board in this process, where a bad access ends in
//   HardFault, which halts the core under the debugger with the faulting PC in the backtrace.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board/emulated_core.h"
#include "board/gdb_server.h"
#include "peers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kElf = GW_SOURCE_DIR "/build/gd32/platform/target/gateway.elf";
const std::string kRunner = GW_BINARY_DIR "/tools/gateway-sim/gateway-sim";

bool contains(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

// gdb-multiarch in batch mode on `elf` against 127.0.0.1:`port`, running `commands`. A loaded
// machine may hold the runner for a while: the debugger waits for its replies generously.
std::vector<std::string> gdb_argv(const std::string& elf, uint16_t port,
                                  const std::vector<std::string>& commands) {
    std::vector<std::string> argv = {
        "gdb-multiarch", "-nx",
        "-batch",        elf,
        "-ex",           "set pagination off",
        "-ex",           "set confirm off",
        "-ex",           "set remotetimeout 60",
        "-ex",           "target extended-remote 127.0.0.1:" + std::to_string(port)};
    for (const auto& c : commands) {
        argv.push_back("-ex");
        argv.push_back(c);
    }
    return argv;
}

TEST(GdbImage, BreakBacktraceGlobalsStepWatchDetachAndTelemetryGoesOn) {
    if (!rig::have_program("gdb-multiarch") || !rig::have_program("mosquitto")) {
        GTEST_SKIP() << "gdb-multiarch and mosquitto are needed";
    }
    if (!std::ifstream(kElf)) {
        GTEST_SKIP() << "no chip build (" << kElf << "): cmake --preset gd32 first";
    }

    const uint16_t port = rig::free_port();
    rig::Child gw;
    ASSERT_TRUE(gw.start({kRunner, "--fast", "--interval", "3000", "--elf", kElf, "--gdb",
                          std::to_string(port), "--gdb-wait"},
                         true));
    ASSERT_TRUE(gw.wait_output("[gdb] listening on 127.0.0.1:" + std::to_string(port), 120s))
        << gw.output();
    ASSERT_TRUE(rig::port_open(port)) << gw.output();

    rig::Child gdb;
    const std::vector<std::string> commands = {
        // A function of the acquisition cycle, reached from main.
        "break Read_Data",
        "continue",
        "backtrace",
        "print gateway_config_params.inboundTime",
        "next",
        "info line *$pc",
        "info symbol $pc",
        // The receiver selector changes when the cycle goes from the Modbus devices to a meter.
        "watch protocol",
        "continue",
        "delete",
        // In a handler: the exception frame unwinds back into thread mode.
        "break USART1_IRQHandler",
        "continue",
        "backtrace",
        "delete",
        "monitor time",
        "detach",
    };
    ASSERT_TRUE(gdb.start(gdb_argv(kElf, port, commands), true));
    ASSERT_EQ(gdb.wait_exit(300s), 0) << gdb.output();
    const std::string out = gdb.output();

    std::smatch hit;
    ASSERT_TRUE(std::regex_search(
        out, hit,
        std::regex(R"(Breakpoint 1, Read_Data \(\) at \S*parseDeviceMessage\.cpp:(\d+))")))
        << out;
    EXPECT_TRUE(contains(out, " in main ")) << "main's caller chain:\n" << out;
    EXPECT_TRUE(contains(out, "$1 = 3000")) << "the configured interval:\n" << out;
    // "next" went on to another line of the same function.
    std::smatch line;
    ASSERT_TRUE(
        std::regex_search(out, line, std::regex(R"(Line (\d+) of "\S*parseDeviceMessage\.cpp")")))
        << out;
    EXPECT_NE(line[1].str(), hit[1].str()) << out;
    EXPECT_TRUE(contains(out, "Read_Data() + ")) << out;
    EXPECT_TRUE(contains(out, "Hardware watchpoint 2: protocol")) << out;
    EXPECT_TRUE(contains(out, "New value = ")) << out;
    EXPECT_TRUE(contains(out, "USART1_IRQHandler")) << out;
    EXPECT_TRUE(contains(out, "virtual time ")) << out;
    EXPECT_TRUE(contains(out, "(Remote target) detached]")) << out;
    // The handler's backtrace reaches thread mode: past the frame, a function that runs there.
    const size_t frame = out.find("<signal handler called>");
    ASSERT_NE(frame, std::string::npos) << "the exception frame:\n" << out;
    EXPECT_TRUE(contains(out.substr(frame), " in main ")) << out.substr(frame);

    // Detached, the gateway goes on and publishes telemetry, and takes no fault.
    EXPECT_TRUE(gw.wait_output("[telemetry ", 120s)) << gw.output();
    gw.stop();
    EXPECT_FALSE(contains(gw.output(), "board: ")) << gw.output();
}

// The core's test image (tests/image/core): scenario 9 writes to flash, a bus fault that
// escalates to HardFault.
TEST(GdbImage, AHardFaultHaltsTheCoreWithTheFaultingPcInTheBacktrace) {
    if (!rig::have_program("gdb-multiarch")) {
        GTEST_SKIP() << "gdb-multiarch is needed";
    }
    if (!std::ifstream(GW_CORE_IMAGE)) {
        GTEST_SKIP() << "no test image at " << GW_CORE_IMAGE << " (arm-none-eabi-gcc missing?)";
    }
    sim::BoardConfig cfg;
    cfg.elf_path = GW_CORE_IMAGE;
    sim::Board board(cfg);
    board.boot();
    sim::GdbServer server(*board.debug_target());
    ASSERT_TRUE(server.listen(0)) << server.error();
    server.hold_at_reset();

    rig::Child gdb;
    ASSERT_TRUE(
        gdb.start(gdb_argv(GW_CORE_IMAGE, server.port(),
                           {"set var scenario = 9", "continue", "backtrace", "monitor time",
                            "frame 2", "print/x $pc", "monitor time", "monitor stop", "detach"}),
                  true));
    // The board's owner: serves the debugger until it has gone.
    const auto until = Clock::now() + 120s;
    while (gdb.running() && Clock::now() < until) {
        server.service(sim::from_ms(1), 5);
    }
    ASSERT_EQ(gdb.wait_exit(10s), 0) << gdb.output();
    const std::string out = gdb.output();

    // Exactly one fault, in poke_flash, and the core stood at the handler's entry meanwhile.
    ASSERT_EQ(board.fault_count(), 1u) << out;
    const sim::FaultRecord& fault = board.faults().front();
    EXPECT_EQ(fault.exception, 3u);
    EXPECT_EQ(fault.symbol.rfind("poke_flash", 0), 0u) << fault.symbol;
    EXPECT_TRUE(contains(out, "Program received signal SIGSEGV")) << out;
    EXPECT_TRUE(contains(out, "Fault_Handler")) << out;
    const size_t frame = out.find("<signal handler called>");
    ASSERT_NE(frame, std::string::npos) << out;
    EXPECT_TRUE(contains(out.substr(frame), " in poke_flash ")) << out;
    char pc[32];
    std::snprintf(pc, sizeof pc, "$1 = 0x%x", fault.pc);
    EXPECT_TRUE(contains(out, pc)) << "the faulting instruction, frame 2:\n" << out;
    EXPECT_TRUE(contains(out, "write to flash")) << out;
    // Halted, virtual time stood still between the two looks at it.
    std::smatch t1, t2;
    const std::regex time(R"(virtual time [0-9.]+ s \((\d+) cycles)");
    ASSERT_TRUE(std::regex_search(out, t1, time)) << out;
    const std::string rest = t1.suffix();
    ASSERT_TRUE(std::regex_search(rest, t2, time)) << out;
    EXPECT_EQ(t1[1].str(), t2[1].str());
}

}  // namespace
