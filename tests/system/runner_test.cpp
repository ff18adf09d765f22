// The runner with real devices: which devices it leaves to the line, the options it refuses, a
// fast run that holds virtual time for the program on the bus's pseudo-terminal, and the bridge
// to a real serial device (a pseudo-terminal pair standing in for it).
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "board/board.h"
#include "runner_support.h"
#include "serial_device.h"

namespace runner_test {
namespace {

// What a run prints about the bus, with --real and without a bridge: the simulated devices and
// the real ones, each once, and the telemetry reads only the simulated ones.
TEST(RunnerReal, LeavesTheNamedDevicesToTheLine) {
    struct Case {
        std::string real;
        std::set<std::string> simulated;  // device identifiers printed as simulated
    };
    const std::set<std::string> all = {"THC-ROOM1", "VFD-PUMP2", "METER-07-A", "METER-97-B"};
    const Case cases[] = {
        {"", all},
        {"THC-ROOM1", {"VFD-PUMP2", "METER-07-A", "METER-97-B"}},
        {"THC-ROOM1,METER-97-B", {"VFD-PUMP2", "METER-07-A"}},
        {"all", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("--real " + c.real);
        std::vector<std::string> args = {"--fast", "--duration", "40", "--interval", "5000"};
        if (!c.real.empty()) {
            args.insert(args.end(), {"--real", c.real});
        }
        rig::Child runner;
        ASSERT_TRUE(runner.start(runner_argv(args), true));
        ASSERT_EQ(runner.wait_exit(kRunLimit), 0) << runner.output();
        const auto lines = runner.lines();
        for (const auto& id : all) {
            const bool sim = c.simulated.count(id) != 0;
            EXPECT_EQ(has_line(lines, "(" + id + ") at 9600 8E1"), sim) << id;
            EXPECT_EQ(has_line(lines, "real, not simulated: " + id + " ("), !sim) << id;
        }
        EXPECT_EQ(has_line(lines, "nothing bridges the bus"), !c.real.empty());
        // A cycle that read nothing publishes nothing.
        const auto telemetry = telemetry_of(lines);
        ASSERT_EQ(telemetry.empty(), c.simulated.empty()) << runner.output();
        for (const auto& payload : telemetry) {
            std::set<std::string> read;
            for (const auto& [point, value] : telemetry_points(payload)) {
                read.insert(point.substr(0, point.find('.')));
            }
            EXPECT_EQ(read, c.simulated) << payload;
        }
    }
}

TEST(RunnerOptions, RefusesWhatCannotWork) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"--fast", "--rs485-dev", "/dev/null"}, "runs in real time and cannot be held"},
        {{"--fast", "--maint-dev", "/dev/null"}, "runs in real time and cannot be held"},
        {{"--rs485-pty", "--rs485-dev", "/dev/null"}, "give one"},
        {{"--maint-pty", "--maint-dev", "/dev/null"}, "give one"},
        {{"--real", "THC-ROOM1,NOPE"}, "--real names NOPE, which is no device of the document"},
        {{"--rs485-dev", "/dev/null", "--duration", "1"}, "/dev/null is not a serial device"},
        {{"--rs485-dev", "/nonexistent/tty", "--duration", "1"}, "No such file or directory"},
        {{"--hold", "0"}, "--hold takes milliseconds"},
    };
    for (const Case& c : cases) {
        rig::Child runner;
        ASSERT_TRUE(runner.start(runner_argv(c.args), true));
        EXPECT_EQ(runner.wait_exit(kStartLimit), 2) << runner.output();
        EXPECT_NE(runner.output().find(c.says), std::string::npos) << runner.output();
        EXPECT_EQ(runner.output().find("booting"), std::string::npos) << runner.output();
    }
}

// Whatever a user types for an option: one line that names the option and says what it takes,
// status 2, before anything starts. Each case is one a user typed, or one at a range's edge.
TEST(RunnerOptions, OneLineForEveryWrongValue) {
    struct Case {
        std::vector<std::string> args;
        const char* says;  // the whole line after "gateway-sim: ", up to its end
    };
    const Case cases[] = {
        {{"--duration", "-5"},
         "--duration takes seconds of virtual time, more than 0, at most 1e9, not '-5'"},
        {{"--duration", "0"},
         "--duration takes seconds of virtual time, more than 0, at most 1e9, not '0'"},
        {{"--duration", "abc"},
         "--duration takes seconds of virtual time, more than 0, at most 1e9, not 'abc'"},
        {{"--duration", "nan"},
         "--duration takes seconds of virtual time, more than 0, at most 1e9, not 'nan'"},
        {{"--duration", "2e9"},
         "--duration takes seconds of virtual time, more than 0, at most 1e9, not '2e9'"},
        {{"--duration"},
         "--duration takes seconds of virtual time, more than 0, at most 1e9, and was given none"},
        {{"--progress=-1"},
         "--progress takes seconds of virtual time, more than 0, at most 1e9, not '-1'"},
        {{"--uid", "1,2,3,4"},
         "--uid takes three hexadecimal 32-bit words separated by commas, not '1,2,3,4'"},
        {{"--uid", "123456789,1,2"},
         "--uid takes three hexadecimal 32-bit words separated by commas, not '123456789,1,2'"},
        {{"--uid", "1,2"},
         "--uid takes three hexadecimal 32-bit words separated by commas, not '1,2'"},
        {{"--uid", "1,,2"},
         "--uid takes three hexadecimal 32-bit words separated by commas, not '1,,2'"},
        {{"--uid", "g,1,2"},
         "--uid takes three hexadecimal 32-bit words separated by commas, not 'g,1,2'"},
        {{"--broker", "localhost:99999"},
         "--broker takes a host and a port 1 to 65535 (1883 if left out), not 'localhost:99999'"},
        {{"--broker", "localhost:0"},
         "--broker takes a host and a port 1 to 65535 (1883 if left out), not 'localhost:0'"},
        {{"--broker", "localhost:x"},
         "--broker takes a host and a port 1 to 65535 (1883 if left out), not 'localhost:x'"},
        {{"--broker", ":1883"},
         "--broker takes a host and a port 1 to 65535 (1883 if left out), not ':1883'"},
        {{"--broker", "localhost:0x50"},
         "--broker takes a host and a port 1 to 65535 (1883 if left out), not 'localhost:0x50'"},
        {{"--interval", "-1"}, "--interval takes milliseconds, 0 to 2147483647, not '-1'"},
        {{"--interval", "2147483648"},
         "--interval takes milliseconds, 0 to 2147483647, not '2147483648'"},
        {{"--interval", "1.5"}, "--interval takes milliseconds, 0 to 2147483647, not '1.5'"},
        {{"--hold", "0"}, "--hold takes milliseconds, 1 to 3600000, not '0'"},
        {{"--hold", "10s"}, "--hold takes milliseconds, 1 to 3600000, not '10s'"},
        {{"--gdb", "65536"}, "--gdb takes a TCP port, 0 to 65535 (0: any free one), not '65536'"},
        {{"--gdb", ""}, "--gdb takes a TCP port, 0 to 65535 (0: any free one), not ''"},
        {{"--config", "/nonexistent/doc.json"},
         "--config takes a readable file, not '/nonexistent/doc.json'"},
        {{"--fast=3"}, "--fast takes no value, not '3'"},
        {{"--duration", "--fast"},
         "--duration takes seconds of virtual time, more than 0, at most 1e9, and was given none"},
        {{"--nope"}, "not an option: --nope (gateway-sim --help lists the options)"},
        {{"stray", "words"}, "not an option: stray (gateway-sim --help lists the options)"},
    };
    for (const Case& c : cases) {
        std::string typed;
        for (const auto& a : c.args) {
            typed += " " + a;
        }
        SCOPED_TRACE("gateway-sim" + typed);
        rig::Child runner;
        ASSERT_TRUE(runner.start(runner_argv(c.args), true));
        EXPECT_EQ(runner.wait_exit(kStartLimit), 2) << runner.output();
        EXPECT_EQ(runner.output(), std::string("gateway-sim: ") + c.says + "\n");
    }
}

// A broker's address as the runner and the fleet take it: HOST or HOST:PORT, the port in decimal
// digits.
TEST(RunnerOptions, BrokerAddresses) {
    const struct {
        const char* typed;
        bool ok;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"localhost", true, "localhost", 1883},
        {"127.0.0.1:1", true, "127.0.0.1", 1},
        {"broker.example:65535", true, "broker.example", 65535},
        {"h:0", false, "", 0},
        {"h:65536", false, "", 0},
        {"h:", false, "", 0},
        {":1883", false, "", 0},
        {"", false, "", 0},
        {"h:0x50", false, "", 0},
        {"h:+80", false, "", 0},
        {"h: 80", false, "", 0},
        {"h:80 ", false, "", 0},
    };
    for (const auto& c : cases) {
        std::string host = "unset";
        uint16_t port = 7;
        EXPECT_EQ(rig::parse_broker(c.typed, &host, &port), c.ok) << c.typed;
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.typed;
            EXPECT_EQ(port, c.port) << c.typed;
        }
        EXPECT_EQ(rig::parse_broker(c.typed, nullptr, nullptr), c.ok) << c.typed;
    }
}

// What the options accept at their edges is taken, and --help prints the options and nothing
// else.
TEST(RunnerOptions, TakesEveryValueInRange) {
    const std::vector<std::vector<std::string>> cases = {
        {"--duration", "0.5", "--progress", "0.25"},
        {"--duration", "1", "--interval", "0", "--hold", "3600000"},
        {"--duration=1", "--interval=2147483647", "--hold=1"},
        {"--duration", "1", "--uid", "0xFFFFFFFF,0,a0B1c2D3"},
        {"--duration", "1", "--fast", "--fast"},
        {"--duration", "5", "--duration", "1"},
    };
    for (const auto& args : cases) {
        std::string typed;
        for (const auto& a : args) {
            typed += " " + a;
        }
        SCOPED_TRACE("gateway-sim" + typed);
        rig::Child runner;
        ASSERT_TRUE(runner.start(runner_argv(args), true));
        EXPECT_EQ(runner.wait_exit(kRunLimit), 0) << runner.output();
        EXPECT_FALSE(has_line(runner.lines(), "gateway-sim:")) << runner.output();
        // The run ends at the last --duration given.
        double duration = 0;
        for (size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "--duration") {
                duration = std::stod(args[i + 1]);
            } else if (args[i].rfind("--duration=", 0) == 0) {
                duration = std::stod(args[i].substr(11));
            }
        }
        double stopped = -1;
        for (const auto& l : runner.lines()) {
            if (l.find("] stopped") != std::string::npos) {
                stopped = std::stod(l.substr(l.find_first_of("0123456789")));
            }
        }
        EXPECT_NEAR(stopped, duration, 0.11) << runner.output();
    }
    rig::Child help;
    ASSERT_TRUE(help.start(runner_argv({"--help"}), true));
    EXPECT_EQ(help.wait_exit(kStartLimit), 0);
    const auto lines = help.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(has_line(lines, "Usage: gateway-sim [OPTIONS]")) << help.output();
    for (const char* name : {"--fast", "--broker", "--duration", "--uid", "--hold", "--elf"}) {
        EXPECT_TRUE(has_line(lines, std::string("  ") + name + " ")) << name;
    }
    EXPECT_FALSE(has_line(lines, "[broker]")) << help.output();
}

// A line rate the bus cannot run at ends the run with a message and status 1, never a signal;
// the slowest and the fastest it can run at are taken.
TEST(RunnerOptions, RefusesARateTheBusCannotRunAt) {
    const std::string dir = scratch_dir();
    ASSERT_FALSE(dir.empty());
    struct Case {
        const char* baudrate;
        int status;
    };
    const Case cases[] = {
        {"0", 1},         {"-9600", 1}, {"0.5", 1},       {"1e12", 1},
        {"108000001", 1}, {"1", 0},     {"108000000", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("baudrate ") + c.baudrate);
        rig::Child runner;
        ASSERT_TRUE(runner.start(runner_argv({"--fast", "--duration", "30", "--config",
                                              example_with(dir, "baudrate", c.baudrate)}),
                                 true));
        ASSERT_EQ(runner.wait_exit(kRunLimit), c.status) << runner.output();
        EXPECT_EQ(has_line(runner.lines(), "gateway-sim: the document's \"baudrate\" "),
                  c.status != 0)
            << runner.output();
        EXPECT_EQ(has_line(runner.lines(), "start-up complete"), c.status == 0) << runner.output();
    }
}

// A broker that accepts TCP and never speaks MQTT: the runner says it waits for it, the gateway
// runs and retries, and the run ends at --duration and on Ctrl-C. When a real broker takes the
// port over, the subscriber comes up and shows the telemetry; none of the programs the runner
// starts holds one of its descriptors.
TEST(RunnerBroker, WaitsForASilentBrokerAndGoesOnWhenOneAnswers) {
    const std::string waiting = "to answer as an MQTT broker";
    {
        rig::SilentListener silent;
        ASSERT_TRUE(silent.start());
        const std::string at = "127.0.0.1:" + std::to_string(silent.port());
        rig::Child ended;  // by --duration
        ASSERT_TRUE(
            ended.start(runner_argv({"--fast", "--duration", "100", "--broker", at}), true));
        EXPECT_EQ(ended.wait_exit(kRunLimit), 0) << ended.output();
        EXPECT_TRUE(has_line(ended.lines(), "waiting for " + at + " " + waiting)) << ended.output();
        EXPECT_TRUE(has_line(ended.lines(), "start-up complete")) << ended.output();
        EXPECT_TRUE(has_line(ended.lines(), "] stopped")) << ended.output();
        // The gateway tried again.
        const auto lines = ended.lines();
        EXPECT_GE(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) {
                                    return l.find("MQTT: AT+QMTOPEN") != std::string::npos;
                                }),
                  2)
            << ended.output();

        rig::Child stopped;  // real time, by Ctrl-C
        ASSERT_TRUE(stopped.start(runner_argv({"--broker", at}), true));
        ASSERT_TRUE(stopped.wait_output(waiting, kStartLimit)) << stopped.output();
        ASSERT_EQ(::kill(stopped.pid(), SIGINT), 0);
        EXPECT_NE(stopped.wait_exit(kStartLimit), -1) << stopped.output();
    }
    // In real time: the gateway's next attempt comes tens of seconds after the broker's start.
    const uint16_t port = rig::free_port();
    rig::SilentListener silent(port);
    ASSERT_TRUE(silent.start());
    // Every kind of descriptor the runner opens is open by then: the subscriber's programs,
    // started last, show whether any of them is inherited.
    const std::string dir = scratch_dir();
    ASSERT_FALSE(dir.empty());
    rig::Child runner;
    ASSERT_TRUE(runner.start(
        runner_argv({"--interval", "2000", "--broker", "127.0.0.1:" + std::to_string(port),
                     "--rs485-pty", "--maint-pty", "--vcd", dir + "/pins.vcd", "--serial-log",
                     dir + "/serial.log", "--modem-files", dir}),
        true));
    ASSERT_TRUE(runner.wait_output(waiting, kStartLimit)) << runner.output();
    silent.stop();
    rig::Broker broker(port);
    ASSERT_TRUE(broker.start());
    EXPECT_TRUE(runner.wait_output("127.0.0.1:" + std::to_string(port) + " answers", kStartLimit))
        << runner.output();
    EXPECT_TRUE(runner.wait_output("[telemetry ", kRunLimit)) << runner.output();
    EXPECT_EQ(inherited_descriptors(runner.pid()), std::vector<std::string>{});
    ASSERT_EQ(::kill(runner.pid(), SIGINT), 0);
    EXPECT_NE(runner.wait_exit(kStartLimit), -1) << runner.output();
}

// The example is served with a short interval unless the user names one or a document; the
// start-up lines say so.
TEST(RunnerDefaults, ServesTheExampleWithAShortInterval) {
    struct Case {
        std::vector<std::string> args;
        bool short_interval;
    };
    const std::string example = GW_EXAMPLE_DOCUMENT;
    const Case cases[] = {
        {{}, true},
        {{"--interval", "60000"}, false},
        {{"--config", example}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--fast", "--duration", "45"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        rig::Child runner;
        ASSERT_TRUE(runner.start(runner_argv(args), true));
        ASSERT_EQ(runner.wait_exit(kRunLimit), 0) << runner.output();
        EXPECT_EQ(has_line(runner.lines(),
                           "[config] serving the example document tests/data/gateway-config.json "
                           "with inboundTime 5000 instead of its 60000"),
                  c.short_interval)
            << runner.output();
        // Start-up ends at about 18 s: every 5 s from then on, or not once in the first minute.
        EXPECT_EQ(telemetry_of(runner.lines()).size() >= 3, c.short_interval) << runner.output();
        EXPECT_EQ(telemetry_of(runner.lines()).empty(), !c.short_interval) << runner.output();
    }
}

// An interval the firmware cannot use well is said among the start-up lines, as the firmware
// will take it; one it can use is not.
TEST(RunnerDefaults, WarnsOfAnIntervalTheGatewayCannotUseWell) {
    const std::string dir = scratch_dir();
    ASSERT_FALSE(dir.empty());
    struct Case {
        std::vector<std::string> args;
        const char* warning;  // nullptr: none
    };
    const Case cases[] = {
        {{"--interval", "0"},
         "[config] warning: inboundTime 0: the gateway acquires and publishes "
         "back to back and handles no commands at all"},
        {{"--config", example_with(dir, "inboundTime", "-5")},
         "[config] warning: inboundTime -5 is taken as 4294967291 ms: the gateway waits 49.71"},
        {{"--interval", "172800000"},
         "[config] warning: inboundTime 172800000 ms: the gateway waits 2.0000 days"},
        {{"--interval", "5000"}, nullptr},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--fast", "--duration", "20"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        rig::Child runner;
        ASSERT_TRUE(runner.start(runner_argv(args), true));
        ASSERT_EQ(runner.wait_exit(kRunLimit), 0) << runner.output();
        if (c.warning != nullptr) {
            EXPECT_TRUE(has_line(runner.lines(), c.warning)) << runner.output();
        } else {
            EXPECT_FALSE(has_line(runner.lines(), "warning: inboundTime")) << runner.output();
        }
    }
}

// --- the fast run's hold, with a slow program on the pseudo-terminal ----------------------------

uint16_t crc16(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) {
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
        }
    }
    return crc;
}

void add_crc(std::vector<uint8_t>& f) {
    const uint16_t crc = crc16(f.data(), f.size());
    f.push_back(static_cast<uint8_t>(crc & 0xFF));
    f.push_back(static_cast<uint8_t>(crc >> 8));
}

// A Modbus slave of this test on the far side of the runner's pseudo-terminal, at one address,
// answering `delay` after a request: holding register r holds 0x2000 + r, coil c is on when c
// is even. It hears the whole bus (the other devices' requests and answers) in one stream, so it
// answers when what it has heard ends with a whole request to it (the runner holds virtual time
// right after one, while the line is quiet).
class SlowSlave {
  public:
    SlowSlave(const std::string& path, uint8_t address, std::chrono::milliseconds delay)
        : address_(address), delay_(delay) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        if (fd_ >= 0) {
            thread_ = std::thread([this] { serve(); });
        }
    }
    ~SlowSlave() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool ok() const { return fd_ >= 0; }
    unsigned answered() const { return answered_; }

  private:
    void serve() {
        std::vector<uint8_t> heard;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0 || (p.revents & POLLIN) == 0) {
                continue;
            }
            uint8_t buf[512];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) {
                continue;
            }
            heard.insert(heard.end(), buf, buf + n);
            if (heard.size() < 8) {
                continue;
            }
            const uint8_t* r = heard.data() + heard.size() - 8;
            const uint16_t crc = static_cast<uint16_t>(r[6] | (r[7] << 8));
            if (r[0] != address_ || (r[1] != 1 && r[1] != 3) || crc16(r, 6) != crc) {
                continue;
            }
            const unsigned start = static_cast<unsigned>(r[2] << 8 | r[3]);
            const unsigned count = static_cast<unsigned>(r[4] << 8 | r[5]);
            std::vector<uint8_t> reply{address_, r[1]};
            if (r[1] == 3) {
                reply.push_back(static_cast<uint8_t>(2 * count));
                for (unsigned i = 0; i < count; ++i) {
                    const unsigned v = 0x2000 + start + i;
                    reply.push_back(static_cast<uint8_t>(v >> 8));
                    reply.push_back(static_cast<uint8_t>(v & 0xFF));
                }
            } else {
                reply.push_back(static_cast<uint8_t>((count + 7) / 8));
                for (unsigned byte = 0; byte < (count + 7) / 8; ++byte) {
                    uint8_t bits = 0;
                    for (unsigned b = 0; b < 8 && byte * 8 + b < count; ++b) {
                        bits |= ((start + byte * 8 + b) % 2 == 0) ? (1u << b) : 0u;
                    }
                    reply.push_back(bits);
                }
            }
            add_crc(reply);
            heard.clear();
            std::this_thread::sleep_for(delay_);
            if (::write(fd_, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size())) {
                ++answered_;
            }
        }
    }

    uint8_t address_;
    std::chrono::milliseconds delay_;
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> answered_{0};
};

// One device real, the others simulated on the same bus: the real one's program answers 20 ms
// after each request, far later than a fast run would wait. Every point of every message is
// read and carries its own value: the real device's from the program, the others' from the
// models.
TEST(RunnerFastHold, SlowProgramBesideSimulatedDevices) {
    rig::Child runner;
    ASSERT_TRUE(
        runner.start(runner_argv({"--fast", "--rs485-pty", "--real", "THC-ROOM1", "--interval",
                                  "5000", "--duration", "60", "--hold", "30000"}),
                     true));
    const std::string path = rs485_pty_path(runner);
    ASSERT_FALSE(path.empty()) << runner.output();
    SlowSlave slave(path, 1, 20ms);
    ASSERT_TRUE(slave.ok()) << path;
    ASSERT_EQ(runner.wait_exit(kRunLimit), 0) << runner.output();
    EXPECT_TRUE(has_line(runner.lines(), "waiting for a program to open " + path));

    const std::map<std::string, std::string> real = {
        {"THC-ROOM1.temperature", register_text(0x2000, 1)},
        {"THC-ROOM1.humidity", register_text(0x2001, 1)},
        {"THC-ROOM1.setpoint", register_text(0x2010, 1)},
        {"THC-ROOM1.fanRunning", "1.00"},
    };
    // The models' readings that do not move with time.
    const std::map<std::string, std::string> simulated = {
        {"VFD-PUMP2.outputFrequency", "50.00"}, {"VFD-PUMP2.outputCurrent", "12.30"},
        {"VFD-PUMP2.runHours", "1234.00"},      {"VFD-PUMP2.faultCode", "0.00"},
        {"VFD-PUMP2.running", "1.00"},          {"METER-07-A.forwardEnergy", "12345.67"},
    };
    const auto telemetry = telemetry_of(runner.lines());
    ASSERT_GE(telemetry.size(), 5u) << runner.output();
    for (const auto& payload : telemetry) {
        const auto points = telemetry_points(payload);
        EXPECT_EQ(points.size(), 19u) << payload;
        for (const auto& expected : {real, simulated}) {
            for (const auto& [point, value] : expected) {
                auto it = points.find(point);
                ASSERT_NE(it, points.end()) << point << " missing in " << payload;
                EXPECT_EQ(it->second, value) << point << " in " << payload;
            }
        }
    }
    // Four reads per cycle, and nothing else was asked of the program; the run may end inside
    // a cycle whose telemetry it does not show, or right after its reads.
    EXPECT_GE(slave.answered(), 4 * telemetry.size());
    EXPECT_LE(slave.answered(), 4 * (telemetry.size() + 1));
}

// --- the bridge to a real serial device ---------------------------------------------------------

struct PtyPair {
    int master = -1;
    int slave = -1;
    std::string path;
    PtyPair() {
        char name[128];
        if (::openpty(&master, &slave, name, nullptr, nullptr) == 0) {
            path = name;
        }
    }
    ~PtyPair() {
        ::close(master);
        ::close(slave);
    }
    termios settings() const {
        termios t{};
        ::tcgetattr(master, &t);
        return t;
    }
};

// The settings a device gets for a frame, as the other side of the line sees them. A
// pseudo-terminal keeps everything but the data bits and the parity enable: the kernel always
// gives it 8 bits without parity, whatever was set (the odd/even choice it keeps).
void expect_line_settings(const termios& t, const sim::Frame& f, const std::string& what) {
    SCOPED_TRACE(what + " " + f.to_string());
    speed_t speed;
    switch (f.baud) {
        case 2400:
            speed = B2400;
            break;
        case 9600:
            speed = B9600;
            break;
        case 19200:
            speed = B19200;
            break;
        default:
            speed = B115200;
            break;
    }
    EXPECT_EQ(::cfgetospeed(&t), speed);
    EXPECT_EQ(::cfgetispeed(&t), speed);
    EXPECT_EQ((t.c_cflag & PARODD) != 0, f.parity == sim::Parity::kOdd);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, f.stop_bits == 2);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | ICRNL | INPCK | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
}

TEST(SerialDevice, SetsTheLineSettingsOnTheDevice) {
    const sim::Frame frames[] = {
        {9600, 8, sim::Parity::kEven, 1},
        {19200, 8, sim::Parity::kNone, 2},
        {2400, 7, sim::Parity::kOdd, 1},
        {115200, 8, sim::Parity::kNone, 1},
    };
    for (const sim::Frame& f : frames) {
        PtyPair pair;
        ASSERT_FALSE(pair.path.empty());
        sim::Scheduler sched;
        rig::SerialDevice dev(sched, "dev", f);
        ASSERT_TRUE(dev.open(pair.path)) << dev.error();
        expect_line_settings(pair.settings(), f, "device");
    }
}

TEST(SerialDevice, RefusesWhatADeviceCannotCarry) {
    const sim::Frame frames[] = {
        {9601, 8, sim::Parity::kNone, 1},
        {9600, 9, sim::Parity::kNone, 1},
    };
    for (const sim::Frame& f : frames) {
        PtyPair pair;
        sim::Scheduler sched;
        rig::SerialDevice dev(sched, "dev", f);
        EXPECT_FALSE(dev.open(pair.path)) << f.to_string();
        EXPECT_FALSE(dev.is_open());
        EXPECT_FALSE(dev.error().empty());
    }
}

struct Recorder : sim::SerialSink {
    std::vector<sim::WireChar> got;
    void on_char(const sim::WireChar& c) override { got.push_back(c); }
};

// Bytes both ways: what the board sends reaches the device; what the device receives reaches
// the board back to back at the line's character time; a character sent with other settings
// arrives as the device's settings decode it.
TEST(SerialDevice, CarriesBytesBothWays) {
    PtyPair pair;
    const sim::Frame f{9600, 8, sim::Parity::kEven, 1};
    sim::Scheduler sched;
    rig::SerialDevice dev(sched, "dev", f);
    ASSERT_TRUE(dev.open(pair.path)) << dev.error();
    Recorder board;
    dev.connect(&board);

    sim::WireChar c{f, 0x5A, 0, f.char_time()};
    dev.on_char(c);
    sim::WireChar other = c;
    other.frame.baud = 19200;
    dev.on_char(other);
    uint8_t got[2] = {};
    pollfd p{pair.master, POLLIN, 0};
    size_t n = 0;
    while (n < 2 && ::poll(&p, 1, 30000) > 0) {
        const ssize_t r = ::read(pair.master, got + n, sizeof got - n);
        ASSERT_GT(r, 0);
        n += static_cast<size_t>(r);
    }
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(got[0], 0x5A);
    EXPECT_EQ(got[1], sim::decode(other, f).value);
    EXPECT_NE(got[1], 0x5A);

    const uint8_t answer[] = {0x01, 0x03, 0x02, 0x12, 0x34};
    ASSERT_EQ(::write(pair.master, answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
    // Virtual time goes on while the bytes cross the pseudo-terminal (wall clock, bounded);
    // the device is served by the thread's wait loop, as a paced board sleeps on it.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (board.got.size() < sizeof answer && std::chrono::steady_clock::now() < until) {
        sim::WaitLoop::current().wait_until(sim::WaitLoop::now_ns() + 1'000'000);
        sched.run_until(sched.now() + sim::from_ms(1));
    }
    ASSERT_EQ(board.got.size(), sizeof answer);
    for (size_t i = 0; i < sizeof answer; ++i) {
        EXPECT_EQ(board.got[i].payload, answer[i]);
        EXPECT_EQ(board.got[i].frame, f);
        if (i > 0) {
            EXPECT_EQ(board.got[i].start, board.got[i - 1].end);
        }
    }
    EXPECT_EQ(dev.bytes_to_device(), 2u);
    EXPECT_EQ(dev.bytes_from_device(), sizeof answer);
}

// The runner sets both devices to their port's settings when it starts: the RS-485 device to
// the document's (9600 8E1 in the example), the maintenance device to 115200 8N1.
TEST(RunnerSerialDevice, SetsEachDeviceToItsPortsSettings) {
    PtyPair bus, maint;
    ASSERT_FALSE(bus.path.empty());
    ASSERT_FALSE(maint.path.empty());
    // Something else first, so that the check sees the runner's doing.
    for (const PtyPair* p : {&bus, &maint}) {
        termios t = p->settings();
        ::cfsetspeed(&t, B38400);
        t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS7 | CSTOPB;
        ASSERT_EQ(::tcsetattr(p->master, TCSANOW, &t), 0);
    }
    rig::Child runner;
    ASSERT_TRUE(runner.start(
        runner_argv({"--rs485-dev", bus.path, "--maint-dev", maint.path, "--duration", "2"}),
        true));
    ASSERT_TRUE(runner.wait_output("booting", kStartLimit)) << runner.output();
    EXPECT_TRUE(runner.wait_output(
        "the rs485 port is bridged to the device " + bus.path + " at 9600 8E1", kStartLimit));
    EXPECT_TRUE(runner.wait_output(
        "the maintenance port is bridged to the device " + maint.path + " at 115200 8N1",
        kStartLimit));
    expect_line_settings(bus.settings(), {9600, 8, sim::Parity::kEven, 1}, "rs485");
    expect_line_settings(maint.settings(), {115200, 8, sim::Parity::kNone, 1}, "maintenance");
    EXPECT_EQ(runner.wait_exit(kRunLimit), 0) << runner.output();
}

}  // namespace
}  // namespace runner_test
