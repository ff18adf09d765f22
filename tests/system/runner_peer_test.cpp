// The runner against a real libmodbus slave on its RS-485 pseudo-terminal, in a fast run: the
// slave answers 20 ms after each request, and the run holds virtual time for it, so every point
// is read and carries its own register's value; and the chip image against the slave behind a
// relay that pauses its bytes.
#include <fstream>

#include "pausing_relay.h"
#include "runner_support.h"

namespace runner_test {
namespace {

// Two devices on the one slave, every point a register or coil of its own, so that an answer
// taken for the wrong request shows as a wrong value.
const char kDocument[] = R"({"deviceId":"GW-RUNNER-0001","host":"127.0.0.1","port":1883,
  "commandTopic":"iot/transmit/GW-RUNNER-0001/command",
  "messageTopic":"iot/transmit/GW-RUNNER-0001/message","pollTime":1000,"inboundTime":5000,
  "baudrate":9600,"dataBit":8,"stopBit":1,"checkBit":0,"deviceList":[
  {"deviceId":"THC-ROOM1","protocol":3,"bigLittleFormat":1,"dataType":1,"sensorData":[
    {"identifier":"temperature","precise":1,"rFunctionCode":3,"slaveAddress":1,"registerAddress":0,"registerByteNum":2},
    {"identifier":"humidity","precise":1,"rFunctionCode":3,"slaveAddress":1,"registerAddress":1,"registerByteNum":2},
    {"identifier":"setpoint","precise":1,"rFunctionCode":3,"slaveAddress":1,"registerAddress":16,"registerByteNum":2},
    {"identifier":"fanRunning","precise":0,"rFunctionCode":1,"slaveAddress":1,"registerAddress":0,"registerByteNum":2}],
   "commandData":[]},
  {"deviceId":"THC-ROOM2","protocol":3,"bigLittleFormat":1,"dataType":1,"sensorData":[
    {"identifier":"temperature","precise":1,"rFunctionCode":3,"slaveAddress":1,"registerAddress":2,"registerByteNum":2},
    {"identifier":"humidity","precise":2,"rFunctionCode":3,"slaveAddress":1,"registerAddress":3,"registerByteNum":2},
    {"identifier":"alarm","precise":0,"rFunctionCode":1,"slaveAddress":1,"registerAddress":1,"registerByteNum":2},
    {"identifier":"door","precise":0,"rFunctionCode":1,"slaveAddress":1,"registerAddress":3,"registerByteNum":2},
    {"identifier":"starts","precise":0,"rFunctionCode":3,"slaveAddress":1,"registerAddress":7,"registerByteNum":2}],
   "commandData":[]}]})";

// Every point of kDocument as the test slave holds it.
std::map<std::string, std::string> every_point() {
    return {
        {"THC-ROOM1.temperature", register_text(0x1000, 1)},
        {"THC-ROOM1.humidity", register_text(0x1001, 1)},
        {"THC-ROOM1.setpoint", register_text(0x1010, 1)},
        {"THC-ROOM1.fanRunning", "1.00"},
        {"THC-ROOM2.temperature", register_text(0x1002, 1)},
        {"THC-ROOM2.humidity", register_text(0x1003, 2)},
        {"THC-ROOM2.alarm", "0.00"},
        {"THC-ROOM2.door", "1.00"},
        {"THC-ROOM2.starts", register_text(0x1007, 0)},
    };
}

// Waits for the run to end for as long as it keeps making progress: every stretch without a new
// line may take up to `stall` (the longest one wait of the run, a hold for the program's answer,
// and then some), however long the whole run takes on a loaded machine. The run's exit status,
// or -1 when it stalled.
int wait_exit_while_progressing(rig::Child& runner, std::chrono::milliseconds stall) {
    for (;;) {
        const size_t seen = runner.output().size();
        const int status = runner.wait_exit(stall);
        if (status != -1 || !runner.running()) {
            return status;
        }
        if (runner.output().size() == seen) {
            return -1;
        }
    }
}

TEST(RunnerPeer, SlowLibmodbusSlaveHasEveryPointRead) {
    const std::string doc_path = std::string(GW_BINARY_DIR) + "/runner-peer-document.json";
    {
        std::ofstream out(doc_path);
        out << kDocument;
    }
    rig::Child runner;
    // A progress line every 5 s of virtual time shows the run moving on.
    const auto hold = 30000ms;
    ASSERT_TRUE(runner.start(
        runner_argv({"--fast", "--config", doc_path, "--rs485-pty", "--real", "all", "--duration",
                     "60", "--hold", std::to_string(hold.count()), "--progress", "5"}),
        true));
    const std::string path = rs485_pty_path(runner);
    ASSERT_FALSE(path.empty()) << runner.output();
    // The test slave: holding register r holds 0x1000 + r, every third coil is on.
    rig::Child slave;
    ASSERT_TRUE(slave.start({GW_PEER_SLAVE, path, "9600", "N", "1", "20"}, true));
    ASSERT_TRUE(slave.wait_output("ready", kStartLimit)) << slave.output();
    ASSERT_EQ(wait_exit_while_progressing(runner, 3 * hold), 0) << runner.output();
    slave.stop();

    const auto telemetry = telemetry_of(runner.lines());
    // Start-up takes about 18 s of the 60, then a message every 5 s.
    ASSERT_GE(telemetry.size(), 5u) << runner.output();
    for (const auto& payload : telemetry) {
        EXPECT_EQ(telemetry_points(payload), every_point()) << payload;
    }
}

// A fast run against the same slave behind a USB serial adapter: the adapter hands its reply
// over in packets, one each time its latency timer runs out (16 ms by default, 1 to 255 ms as
// set: FTDI AN232B-04), here 40 ms after every four bytes. The run holds virtual time until the
// whole answer its first bytes announce is in, so that a reply split by the adapter is no reply
// cut by a time-out.
TEST(RunnerPeer, FastRunReadsASlaveWhoseAdapterDeliversInPackets) {
    const std::string doc_path = std::string(GW_BINARY_DIR) + "/runner-peer-packets.json";
    {
        std::ofstream out(doc_path);
        out << kDocument;
    }
    rig::Child runner;
    const auto hold = 30000ms;
    ASSERT_TRUE(runner.start(
        runner_argv({"--fast", "--config", doc_path, "--rs485-pty", "--real", "all", "--duration",
                     "60", "--hold", std::to_string(hold.count()), "--progress", "5"}),
        true));
    const std::string path = rs485_pty_path(runner);
    ASSERT_FALSE(path.empty()) << runner.output();
    fieldbus_test::PausingRelay relay(path);
    ASSERT_TRUE(relay.ok()) << path;
    relay.set_pacing({std::chrono::milliseconds(40), 4});
    rig::Child slave;
    ASSERT_TRUE(slave.start({GW_PEER_SLAVE, relay.path(), "9600", "N", "1"}, true));
    ASSERT_TRUE(slave.wait_output("ready", kStartLimit)) << slave.output();
    ASSERT_EQ(wait_exit_while_progressing(runner, 3 * hold), 0) << runner.output();
    slave.stop();

    const auto telemetry = telemetry_of(runner.lines());
    ASSERT_GE(telemetry.size(), 2u) << runner.output();
    for (const auto& payload : telemetry) {
        EXPECT_EQ(telemetry_points(payload), every_point()) << payload;
    }
}

// The chip image on the emulated core, paced to the wall clock, against the same libmodbus slave
// behind a relay that pauses past t1.5 after every byte of its replies (the example document's
// line, 9600 8E1: a character of 1.15 ms). Every point of the real device is read, every cycle.
TEST(RunnerPeer, ChipReadsAPausedLibmodbusSlave) {
    if (!std::ifstream(rig::default_elf_path())) {
        GTEST_SKIP() << "no chip image at " << rig::default_elf_path() << ": build it first";
    }
    rig::Child runner;
    ASSERT_TRUE(
        runner.start(runner_argv({"--elf", "--rs485-pty", "--real", "THC-ROOM1", "--interval",
                                  "3000", "--duration", "32", "--progress", "2"}),
                     true));
    const std::string path = rs485_pty_path(runner);
    ASSERT_FALSE(path.empty()) << runner.output();
    fieldbus_test::PausingRelay relay(path);
    ASSERT_TRUE(relay.ok()) << path;
    relay.set_pacing({std::chrono::microseconds(2500), 1});
    rig::Child slave;
    ASSERT_TRUE(slave.start({GW_PEER_SLAVE, relay.path(), "9600", "E", "1"}, true));
    ASSERT_TRUE(slave.wait_output("ready", kStartLimit)) << slave.output();
    // A real-time run, with a progress line every 2 s of its virtual time: a minute without a
    // line is a stall, however long the run takes on a loaded machine.
    ASSERT_EQ(wait_exit_while_progressing(runner, 60s), 0) << runner.output();
    slave.stop();

    const std::map<std::string, std::string> real = {
        {"THC-ROOM1.temperature", register_text(0x1000, 1)},
        {"THC-ROOM1.humidity", register_text(0x1001, 1)},
        {"THC-ROOM1.setpoint", register_text(0x1010, 1)},
        {"THC-ROOM1.fanRunning", "1.00"},
    };
    const auto telemetry = telemetry_of(runner.lines());
    ASSERT_GE(telemetry.size(), 2u) << runner.output();
    for (const auto& payload : telemetry) {
        const auto points = telemetry_points(payload);
        for (const auto& [point, value] : real) {
            auto it = points.find(point);
            ASSERT_NE(it, points.end()) << point << " missing in " << payload;
            EXPECT_EQ(it->second, value) << point << " in " << payload;
        }
    }
}

}  // namespace
}  // namespace runner_test
