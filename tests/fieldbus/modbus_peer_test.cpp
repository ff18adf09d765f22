// The gateway's Modbus master against a real libmodbus RTU slave on a pseudo-terminal, joined to
// the RS-485 bus by the bridge. Virtual time holds while the slave is expected to answer.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../case_dir.h"
#include "board/serial_log.h"

#include "devices/pty_bridge.h"
#include "pausing_relay.h"
#include "fieldbus_fixture.h"

extern char** environ;

namespace fieldbus_test {
namespace {

using namespace std::chrono_literals;

class ModbusPeer : public FieldbusTest {
  protected:
    explicit ModbusPeer(Frame port = Frame{9600, 8, Parity::kNone, 1}, BoardConfig config = {})
        : FieldbusTest(port, std::move(config)), bridge(board.scheduler(), "libmodbus") {}

    void SetUp() override {
        FieldbusTest::SetUp();
        ASSERT_TRUE(bridge.open()) << bridge.error();
        // Generous: a loaded machine may take long to schedule the slave.
        bridge.set_hold(30000ms);
        bus.join(bridge);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        const std::string baud = std::to_string(port_frame.baud);
        const std::string device = slave_device();
        char* argv[] = {const_cast<char*>(GW_PEER_SLAVE), const_cast<char*>(device.c_str()),
                        const_cast<char*>(baud.c_str()),  const_cast<char*>("N"),
                        const_cast<char*>("1"),           nullptr};
        ASSERT_EQ(posix_spawn(&pid_, GW_PEER_SLAVE, &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        // Wait for "ready" (the slave has opened the device), tens of seconds at most.
        std::string got;
        pollfd p{out[0], POLLIN, 0};
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (got.find("ready") == std::string::npos && std::chrono::steady_clock::now() < until &&
               poll(&p, 1, 1000) >= 0) {
            char buf[64];
            if ((p.revents & POLLIN) != 0) {
                ssize_t n = read(out[0], buf, sizeof buf);
                if (n <= 0) {
                    break;
                }
                got.append(buf, static_cast<size_t>(n));
            }
        }
        close(out[0]);
        ASSERT_NE(got.find("ready"), std::string::npos) << "the slave did not start";
    }

    // The device the slave opens: the bridge's pseudo-terminal.
    virtual std::string slave_device() { return bridge.path(); }

    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }

    PtyBridge bridge;
    pid_t pid_ = -1;
};

TEST_F(ModbusPeer, ReadsAndWritesARealSlave) {
    uint16_t regs[3] = {};
    ASSERT_TRUE(modbus([&] {
        mmodbus_set16bitOrder(MModBus_16bitOrder_AB);
        return mmodbus_readHoldingRegisters16i(1, 5, 3, regs);
    }));
    EXPECT_EQ(regs[0], 0x1005);
    EXPECT_EQ(regs[2], 0x1007);

    uint8_t coils[2] = {};
    ASSERT_TRUE(modbus([&] { return mmodbus_readCoils(1, 0, 10, coils); }));
    EXPECT_EQ(coils[0], 0x49);  // coils 0, 3 and 6
    EXPECT_EQ(coils[1], 0x02);  // coil 9

    EXPECT_TRUE(modbus([] { return mmodbus_writeCoil(1, 1, 1); }));
    EXPECT_TRUE(modbus([] { return mmodbus_writeHoldingRegister16i(1, 7, 0xBEEF); }));
    ASSERT_TRUE(modbus([&] { return mmodbus_readCoils(1, 0, 10, coils); }));
    EXPECT_EQ(coils[0], 0x4B);
    ASSERT_TRUE(modbus([&] { return mmodbus_readHoldingRegisters16i(1, 5, 3, regs); }));
    EXPECT_EQ(regs[2], 0xBEEF);

    // Registers the slave does not have: its exception reply fails the read.
    bus.clear_trace();
    EXPECT_FALSE(modbus([] { return mmodbus_readHoldingRegisters8i(1, 99, 5, nullptr); }));
    const Bytes from_slave = bus.bytes_from("pty");
    ASSERT_GE(from_slave.size(), 3u);
    EXPECT_EQ(from_slave[1], 0x83);
    EXPECT_EQ(from_slave[2], 0x02);
    // A value FC5 does not allow never leaves the master: any non-zero value is FF00.
    EXPECT_TRUE(modbus([] { return mmodbus_writeCoil(1, 2, 0x7F); }));

    // An address the slave does not serve: no answer, so only a short hold.
    bridge.set_hold(1500ms);
    bus.clear_trace();
    EXPECT_FALSE(modbus([] { return mmodbus_readHoldingRegisters8i(2, 0, 1, nullptr); }));
    EXPECT_TRUE(bus.bytes_from("pty").empty());
    EXPECT_EQ(bus.clashes(), 0u);
}

// At 115200 baud with every character of the RS-485 port in the serial log: the gaps inside the
// requests, taken from the logged times, stay under 1.5 characters, and a reply is followed by
// at least the 1750 us frame gap before the next request.
BoardConfig logged(const std::string& path) {
    BoardConfig c;
    c.serial_log_path = path;
    c.serial_log_bytes = true;
    return c;
}

// The case's folder, a base ahead of the board's: made before the board opens its log there,
// removed after the board has closed it.
struct LogDir {
    gwtest::CaseDir dir{"fieldbus-peer-"};
};

class ModbusPeerFast : private LogDir, public ModbusPeer {
  protected:
    ModbusPeerFast()
        : ModbusPeer(Frame{115200, 8, Parity::kNone, 1}, logged(dir.file("serial.log"))),
          path_(dir.file("serial.log")) {}

    struct Logged {
        double t;  // start of the character, seconds
        bool tx;
    };
    // USART1's characters from the log, in time order.
    std::vector<Logged> rs485_chars() {
        board.serial_log()->flush();
        std::ifstream in(path_);
        std::vector<Logged> out;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream f(line);
            double t = 0;
            std::string port, dir;
            if (f >> t >> port >> dir && port == "USART1") {
                out.push_back({t, dir == "tx"});
            }
        }
        return out;
    }

    const std::string path_;
};

TEST_F(ModbusPeerFast, RequestsBackToBackInTheSerialLog) {
    uint16_t regs[8] = {};
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(modbus([&] {
            mmodbus_set16bitOrder(MModBus_16bitOrder_AB);
            return mmodbus_readHoldingRegisters16i(1, 0, 8, regs);
        }));
        EXPECT_EQ(regs[7], 0x1007);
        ASSERT_TRUE(modbus([&] {
            return mmodbus_writeHoldingRegister16i(1, 20, static_cast<uint16_t>(0x4000 + i));
        }));
        uint8_t coils[2] = {};
        ASSERT_TRUE(modbus([&] { return mmodbus_readCoils(1, 0, 10, coils); }));
        EXPECT_EQ(coils[0], 0x49);
    }
    const double char_s = 10.0 / 115200.0;
    const double stamp_s = 1e-6;  // the log's resolution
    const std::vector<Logged> chars = rs485_chars();
    size_t requests = 0, request_chars = 0, reply_chars = 0;
    double worst_inside = 0;
    for (size_t i = 0; i < chars.size(); ++i) {
        (chars[i].tx ? request_chars : reply_chars)++;
        if (!chars[i].tx) {
            continue;
        }
        if (i == 0 || !chars[i - 1].tx) {
            ++requests;
            if (i > 0) {
                // From the end of the reply's last character to the request.
                const double silence = chars[i].t - chars[i - 1].t - char_s;
                EXPECT_GE(silence + stamp_s, 1750e-6) << "at " << chars[i].t << " s";
            }
            continue;
        }
        const double gap = chars[i].t - chars[i - 1].t - char_s;
        worst_inside = std::max(worst_inside, gap);
        EXPECT_LT(gap, 1.5 * char_s + stamp_s) << "inside a request at " << chars[i].t << " s";
    }
    EXPECT_EQ(requests, 15u);
    EXPECT_EQ(request_chars, 15u * 8u);
    // 21 + 8 + 7 bytes of reply per round.
    EXPECT_EQ(reply_chars, 5u * (21u + 8u + 7u));
    std::printf("largest gap inside a request: %.1f us (1.5 characters: %.1f us)\n",
                worst_inside * 1e6, 1.5 * char_s * 1e6);
}

BoardConfig paced_to_the_wall() {
    BoardConfig c;
    c.realtime = true;
    return c;
}

class ModbusPeerPaused : public ModbusPeer {
  protected:
    ModbusPeerPaused() : ModbusPeer(Frame{9600, 8, Parity::kNone, 1}, paced_to_the_wall()) {}
    std::string slave_device() override {
        // No hold: the board keeps to the wall clock, and the relay's pauses are the line's.
        bridge.set_hold(std::chrono::milliseconds(0));
        relay_ = std::make_unique<PausingRelay>(bridge.path());
        return relay_->ok() ? relay_->path() : std::string("/nonexistent");
    }
    std::unique_ptr<PausingRelay> relay_;
};

TEST_F(ModbusPeerPaused, EveryPacingOfARealSlavesReplyIsRead) {
    ASSERT_TRUE(relay_ && relay_->ok());
    using std::chrono::microseconds;
    // At 9600 baud a character takes 1.04 ms: t1.5 is 1.6 ms, t3.5 is 3.6 ms.
    struct Case {
        const char* what;
        PausingRelay::Pacing pacing;
    };
    const Case cases[] = {
        {"as the slave sends it", {microseconds(0), 1}},
        {"half a character after each byte", {microseconds(500), 1}},
        {"past t1.5 after each byte", {microseconds(2500), 1}},
        {"past t3.5 after each byte", {microseconds(8000), 1}},
        {"USB packets of 4 bytes, 16 ms apart", {microseconds(16000), 4}},
    };
    for (const Case& c : cases) {
        relay_->set_pacing(c.pacing);
        uint16_t regs[3] = {};
        EXPECT_TRUE(modbus([&] {
            mmodbus_set16bitOrder(MModBus_16bitOrder_AB);
            return mmodbus_readHoldingRegisters16i(1, 5, 3, regs);
        })) << c.what;
        EXPECT_EQ(regs[0], 0x1005) << c.what;
        EXPECT_EQ(regs[2], 0x1007) << c.what;
        uint8_t coils[2] = {};
        EXPECT_TRUE(modbus([&] { return mmodbus_readCoils(1, 0, 10, coils); })) << c.what;
        EXPECT_EQ(coils[0], 0x49) << c.what;
        EXPECT_TRUE(modbus([] { return mmodbus_writeHoldingRegister16i(1, 8, 0x1234); })) << c.what;
        EXPECT_TRUE(modbus([] { return mmodbus_writeCoil(1, 2, 0); })) << c.what;
    }
    EXPECT_EQ(bus.clashes(), 0u);
}

}  // namespace
}  // namespace fieldbus_test
