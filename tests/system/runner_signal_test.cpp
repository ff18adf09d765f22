// The runner as a user starts it: it stops on SIGINT and on SIGTERM, whatever the gateway on the
// board is doing.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>

#include "peers.h"

namespace {

using namespace std::chrono_literals;

const std::string kRunner = GW_BINARY_DIR "/tools/gateway-sim/gateway-sim";

struct Case {
    const char* name;
    int signal;
    bool oversized;  // a document the gateway cannot take: it runs unconfigured
};

class Runner : public ::testing::TestWithParam<Case> {};

TEST_P(Runner, StopsOnTheSignal) {
    if (!rig::have_program("mosquitto")) {
        GTEST_SKIP() << "mosquitto is not installed";
    }
    const Case& c = GetParam();
    std::vector<std::string> argv = {kRunner, "--fast"};
    if (c.oversized) {
        std::ifstream in(GW_SOURCE_DIR "/tests/data/gateway-config.json");
        std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        doc.insert(1, "\"pad\":\"" + std::string(47100, 'p') + "\",");
        const std::string file = ::testing::TempDir() + "runner-oversized.json";
        std::ofstream(file) << doc;
        argv.push_back("--config");
        argv.push_back(file);
    }
    rig::Child runner;
    ASSERT_TRUE(runner.start(argv, true));
    ASSERT_TRUE(runner.wait_output("start-up complete", 60s)) << runner.output();
    ASSERT_EQ(kill(runner.pid(), c.signal), 0);
    // Generous on a loaded machine, but bounded: the runner must end by itself.
    EXPECT_NE(runner.wait_exit(30s), -1) << "still running after the signal";
}

INSTANTIATE_TEST_SUITE_P(Signals, Runner,
                         ::testing::Values(Case{"Int", SIGINT, false}, Case{"Term", SIGTERM, false},
                                           Case{"TermUnconfigured", SIGTERM, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
