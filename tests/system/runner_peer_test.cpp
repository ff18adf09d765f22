// The runner against a real libmodbus slave on its RS-485 pseudo-terminal, in a fast run: the
// slave answers 20 ms after each request, and the run holds virtual time for it, so every point
// is read and carries its own register's value.
#include <fstream>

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

TEST(RunnerPeer, SlowLibmodbusSlaveHasEveryPointRead) {
    const std::string doc_path = std::string(GW_BINARY_DIR) + "/runner-peer-document.json";
    {
        std::ofstream out(doc_path);
        out << kDocument;
    }
    rig::Child runner;
    ASSERT_TRUE(runner.start(runner_argv({"--fast", "--config", doc_path, "--rs485-pty", "--real",
                                          "all", "--duration", "60", "--hold", "30000"}),
                             true));
    const std::string path = rs485_pty_path(runner);
    ASSERT_FALSE(path.empty()) << runner.output();
    // The test slave: holding register r holds 0x1000 + r, every third coil is on.
    rig::Child slave;
    ASSERT_TRUE(slave.start({GW_PEER_SLAVE, path, "9600", "N", "1", "20"}, true));
    ASSERT_TRUE(slave.wait_output("ready", kStartLimit)) << slave.output();
    ASSERT_EQ(runner.wait_exit(kRunLimit), 0) << runner.output();
    slave.stop();

    const std::map<std::string, std::string> expected = {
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
    const auto telemetry = telemetry_of(runner.lines());
    // Start-up takes about 18 s of the 60, then a message every 5 s.
    ASSERT_GE(telemetry.size(), 5u) << runner.output();
    for (const auto& payload : telemetry) {
        EXPECT_EQ(telemetry_points(payload), expected) << payload;
    }
}

}  // namespace
}  // namespace runner_test
