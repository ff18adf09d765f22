// The gateway's Modbus master against a real libmodbus RTU slave on a pseudo-terminal, joined to
// the RS-485 bus by the bridge. Virtual time holds while the slave is expected to answer.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "devices/pty_bridge.h"
#include "fieldbus_fixture.h"

extern char** environ;

namespace fieldbus_test {
namespace {

using namespace std::chrono_literals;

class ModbusPeer : public FieldbusTest {
  protected:
    ModbusPeer() : bridge(board.scheduler(), "libmodbus") {}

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
        char* argv[] = {const_cast<char*>(GW_PEER_SLAVE), const_cast<char*>(bridge.path().c_str()),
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

}  // namespace
}  // namespace fieldbus_test
