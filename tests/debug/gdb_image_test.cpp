// The chip image on the emulated core under gdb-multiarch, as a firmware engineer debugs it:
// gateway-sim --elf --gdb PORT --gdb-wait, then one batch session from the acquisition cycle to
// a detach, after which the gateway publishes telemetry.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "peers.h"

namespace {

using namespace std::chrono_literals;

const std::string kElf = GW_SOURCE_DIR "/build/gd32/platform/target/gateway.elf";
const std::string kRunner = GW_BINARY_DIR "/tools/gateway-sim/gateway-sim";

bool contains(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

// Whether the runner offers the debugger (the emulated core is built in).
bool runner_serves_gdb() {
    rig::Child help;
    if (!help.start({kRunner, "--help"}, true) || help.wait_exit(30s) != 0) {
        return false;
    }
    return contains(help.output(), "--gdb PORT");
}

TEST(GdbImage, BreakBacktraceGlobalsStepWatchDetachAndTelemetryGoesOn) {
    if (!rig::have_program("gdb-multiarch") || !rig::have_program("mosquitto")) {
        GTEST_SKIP() << "gdb-multiarch and mosquitto are needed";
    }
    if (!std::ifstream(kElf)) {
        GTEST_SKIP() << "no chip build (" << kElf << "): cmake --preset gd32 first";
    }
    if (!runner_serves_gdb()) {
        GTEST_SKIP() << kRunner << " has no --gdb option: the emulated core is not wired in";
    }

    const uint16_t port = rig::free_port();
    rig::Child gw;
    ASSERT_TRUE(gw.start({kRunner, "--fast", "--interval", "3000", "--elf", kElf, "--gdb",
                          std::to_string(port), "--gdb-wait"},
                         true));
    ASSERT_TRUE(gw.wait_output("gdb", 60s)) << gw.output();
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!rig::port_open(port) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(rig::port_open(port)) << gw.output();

    rig::Child gdb;
    const std::vector<std::string> commands = {
        "set pagination off",
        "set confirm off",
        "target extended-remote 127.0.0.1:" + std::to_string(port),
        // A function of the acquisition cycle, reached from main.
        "break Read_Data",
        "continue",
        "backtrace",
        "print gateway_config_params.inboundTime",
        "next",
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
    std::vector<std::string> argv = {"gdb-multiarch", "-nx", "-batch", kElf};
    for (const auto& c : commands) {
        argv.push_back("-ex");
        argv.push_back(c);
    }
    ASSERT_TRUE(gdb.start(argv, true));
    ASSERT_EQ(gdb.wait_exit(240s), 0) << gdb.output();
    const std::string out = gdb.output();

    EXPECT_TRUE(contains(out, "Breakpoint 1, Read_Data")) << out;
    EXPECT_TRUE(contains(out, " in main ")) << "main's caller chain:\n" << out;
    EXPECT_TRUE(contains(out, "$1 = 3000")) << "the configured interval:\n" << out;
    EXPECT_TRUE(contains(out, "Hardware watchpoint 2: protocol")) << out;
    EXPECT_TRUE(contains(out, "New value = ")) << out;
    EXPECT_TRUE(contains(out, "USART1_IRQHandler")) << out;
    EXPECT_TRUE(contains(out, "<signal handler called>")) << "the exception frame:\n" << out;
    EXPECT_TRUE(contains(out, "virtual time ")) << out;
    EXPECT_TRUE(contains(out, "(Remote target) detached]")) << out;
    // The handler's backtrace reaches thread mode: past the frame, a function that runs there.
    const size_t frame = out.find("<signal handler called>");
    ASSERT_NE(frame, std::string::npos);
    EXPECT_TRUE(contains(out.substr(frame), " in main ")) << out.substr(frame);

    // Detached, the gateway goes on and publishes telemetry.
    EXPECT_TRUE(gw.wait_output("[telemetry] ", 120s)) << gw.output();
    gw.stop();
}

}  // namespace
