// The modem model on its own: a scripted chip side sends command lines at 115200 baud and a
// recorder takes the modem's answers as bursts, in virtual time. Network commands go to a real
// HTTP server and a real mosquitto broker on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "devices/modem.h"
#include "../case_dir.h"
#include "peers.h"
#include "test_support.h"

namespace {

using sim::Cycles;
using sim::from_ms;

// A pin bus without a chip behind it: levels live in a map, and a change is passed straight to the
// watchers of that pin. Tests move pins through set(), while drive() takes the same path, so both
// sides see one shared state.
class FakePins : public sim::PinBus {
  public:
    // Port letter and number become one map key: 'D',2 gives 68 * 16 + 2 = 1090. Keys stay
    // distinct as long as pin numbers are below 16.
    static int key(sim::Pin p) { return p.port * 16 + p.number; }
    // A pin nobody has set reads high. The first set(pin, false) is therefore an edge that reaches
    // the watchers, while a first set(pin, true) is not.
    bool level(sim::Pin pin) const override {
        auto it = level_.find(key(pin));
        return it == level_.end() ? true : it->second;
    }
    // Entries are only ever added, with the value true, so the presence of the key is enough; a
    // pin once set stays an output.
    bool is_output(sim::Pin pin) const override { return output_.count(key(pin)) != 0; }
    void drive(sim::Pin pin, bool level) override { set(pin, level); }
    void watch(sim::Pin pin, std::function<void(bool)> fn) override {
        watchers_[key(pin)].push_back(std::move(fn));
    }
    // The new level is stored before the watchers run, so one that reads level() back gets the new
    // value. Setting the level a pin already has still marks it as an output but calls nobody. The
    // parameter hides the method of the same name, hence this->level().
    void set(sim::Pin pin, bool level) {
        output_[key(pin)] = true;
        const bool old = this->level(pin);
        level_[key(pin)] = level;
        if (old != level) {
            for (auto& w : watchers_[key(pin)]) {
                w(level);
            }
        }
    }

  private:
    std::map<int, bool> level_;
    std::map<int, bool> output_;
    std::map<int, std::vector<std::function<void(bool)>>> watchers_;
};

const sim::Pin kSupply{'D', 2};
const sim::Pin kKey{'C', 1};
const sim::Pin kReset{'B', 8};

// Wires a scripted sender to the modem and the modem to a burst recorder, all on one scheduler.
// Time moves only when a test runs the scheduler, so bursts can be compared to the exact cycle.
// The pins are left unattached; tests about power attach them, the others call power_on_now().
class ModemModel : public ::testing::Test {
  protected:
    void SetUp() override {
        chip_.connect(&modem_);
        modem_.connect(&rec_);
    }
    // One millisecond is 108000 cycles, so run_ms(50) advances 5,400,000. The product is cut to
    // whole cycles.
    void run_ms(double ms) { s_.run_until(s_.now() + static_cast<Cycles>(ms * 108000.0)); }
    // Sends `text` and runs `ms` milliseconds; returns what the modem sent meanwhile.
    std::string say(const std::string& text, double ms = 400) {
        // Cleared first, so that the result holds this exchange alone. The echo of the command is
        // part of it, which is why some expectations repeat the command line.
        rec_.clear();
        chip_.send(text);
        run_ms(ms);
        return rec_.all();
    }
    // Only the bursts after the echo.
    std::vector<std::string> answers() const {
        std::vector<std::string> out;
        // Burst 0 is taken to be the echo. Bytes sent in data mode are not echoed, so tests that
        // send a payload or a URL compare rec_.all() instead; here the first answer would be lost.
        // With no bursts at all the result is empty.
        for (size_t i = 1; i < rec_.bursts().size(); ++i) {
            out.push_back(rec_.bursts()[i].bytes);
        }
        return out;
    }
    // The gateway's power-up sequence on the pins, from an unpowered modem.
    void firmware_power_sequence() {
        // Measured from the call, the key falls at 5050 ms, the reset is released at 5370 ms and
        // the key rises at 6170 ms, where the function returns. The key is thus held low for 1120
        // ms.
        pins_.set(kKey, false);
        pins_.set(kReset, false);
        pins_.set(kSupply, true);
        run_ms(5000);
        pins_.set(kKey, true);
        pins_.set(kReset, false);
        run_ms(50);
        pins_.set(kKey, false);
        run_ms(320);
        pins_.set(kReset, true);
        run_ms(800);
        pins_.set(kKey, true);
    }

    // Declared before the modem and the sender, which are both constructed with a reference to it;
    // members are built in this order and destroyed in reverse.
    sim::Scheduler s_;
    sim::Modem modem_{s_};
    sim::SerialTx chip_{s_, "chip.tx"};
    gwtest::BurstRecorder rec_;
    FakePins pins_;
};

TEST_F(ModemModel, SilentUntilPoweredThenReadyAfterTheKeySequence) {
    modem_.attach_pins(pins_);
    // No pin has been set yet, so each reads high and none is an output. In that state not even an
    // echo may come back.
    EXPECT_EQ(say("AT\r\n", 200), "");
    const Cycles seq_start = s_.now();
    firmware_power_sequence();
    // The key went down at 5050 ms; it counts 500 ms, then the modem boots for 800 ms.
    const Cycles rdy_due = seq_start + from_ms(5050 + 500 + 800);
    // The sequence returned at 6170 ms and RDY is due at 6350 ms, so the recorder can still be
    // cleared without losing it.
    rec_.clear();
    // Stopping one cycle short of the due time proves RDY is not early; the exact start compared
    // below proves it is not late.
    s_.run_until(rdy_due - 1);
    EXPECT_TRUE(rec_.bursts().empty());
    run_ms(100);
    ASSERT_GE(rec_.bursts().size(), 1u);
    EXPECT_EQ(rec_.bursts()[0].bytes, "\r\nRDY\r\n");
    EXPECT_EQ(rec_.bursts()[0].start, rdy_due);
    EXPECT_EQ(modem_.boots(), 1u);
    EXPECT_EQ(say("AT\r\n", 200), "AT\r\n\r\nOK\r\n");
}

TEST_F(ModemModel, ResetLineOrSupplyTurnsItOffAndTheKeyBringsItBack) {
    modem_.attach_pins(pins_);
    firmware_power_sequence();
    run_ms(2000);
    ASSERT_TRUE(modem_.running());
    // No time runs between this edge and the next check, so the modem has to be off at once, not
    // at some later event.
    pins_.set(kReset, false);
    EXPECT_FALSE(modem_.running());
    EXPECT_EQ(say("AT\r\n", 200), "");
    // The key has been high since the end of the power sequence, so the reset is the only line
    // that moves here.
    pins_.set(kReset, true);
    run_ms(3000);
    EXPECT_FALSE(modem_.running()) << "releasing the reset alone does not start it";
    pins_.set(kSupply, false);
    firmware_power_sequence();
    run_ms(2000);
    EXPECT_TRUE(modem_.running());
    // Two boots in all: the released reset must not have counted as one.
    EXPECT_EQ(modem_.boots(), 2u);
    // A short key press does not turn it on.
    pins_.set(kSupply, false);
    // The key has to be high before the supply returns, so that the next low is a fresh press.
    // That press lasts 300 ms, short of the 500 ms the modem counts.
    pins_.set(kKey, true);
    pins_.set(kSupply, true);
    pins_.set(kKey, false);
    run_ms(300);
    pins_.set(kKey, true);
    run_ms(3000);
    EXPECT_FALSE(modem_.running());
}

TEST_F(ModemModel, EchoAndAnswerComeAsSeparateBursts) {
    modem_.power_on_now();
    run_ms(100);
    say("AT+QICSGP=1,1,\"CTNET\",\"\",\"\",1\r\n");
    // Asserted, not just expected, because the lines below index the second burst.
    ASSERT_EQ(rec_.bursts().size(), 2u);
    EXPECT_EQ(rec_.bursts()[0].bytes, "AT+QICSGP=1,1,\"CTNET\",\"\",\"\",1\r\n");
    EXPECT_EQ(rec_.bursts()[1].bytes, "\r\nOK\r\n");
    // The answer follows the end of the line (its CR) by the response latency.
    const Cycles cr_end = modem_.lines().back().at;
    // Equality to the cycle: the latency runs from the CR, and the LF that follows arrives while
    // it is already counting. An answer timed from the LF would start later and fail here.
    EXPECT_EQ(rec_.bursts()[1].start, cr_end + modem_.timing().response_latency);
}

TEST_F(ModemModel, CommandTable) {
    modem_.power_on_now();
    run_ms(100);
    struct Case {
        std::string line;
        std::vector<std::string> answers;
    };
    // The rows share one modem and run in order. The refusals of QFCLOSE, QMTCONN and QMTPUBEX
    // depend on no earlier row having opened a file or a connection, so a row that does so must
    // not be put before them. The first row ends in a bare CR, which completes a line by itself.
    const std::vector<Case> cases = {
        {"AT\r", {"\r\nOK\r\n"}},
        {"AT+QIACT=1\r\n", {"\r\nOK\r\n"}},
        {"AT+QIACT?\r\n", {"\r\n+QIACT: 1,1,1,\"10.7.157.1\"\r\n\r\nOK\r\n"}},
        {"AT+QMTCFG=\"version\",0,4\r\n", {"\r\nOK\r\n"}},
        {"AT+QMTCFG=\"qmtping\",0,60\r\n", {"\r\nOK\r\n"}},
        {"AT+QMTCFG=\"qmtping\",0,2\r\n", {"\r\nERROR\r\n"}},
        {"AT+QMTCFG=\"bogus\",0,1\r\n", {"\r\nERROR\r\n"}},
        {"AT+NOSUCH\r\n", {"\r\nERROR\r\n"}},
        {"AT+QFCLOSE=1\r\n", {"\r\n+CME ERROR: 416\r\n"}},
        {"AT+QFDWL=missing.txt\r\n", {"\r\n+CME ERROR: 405\r\n"}},
        {"AT+QMTCONN=0,\"id\",\"\",\"\"\r\n", {"\r\nERROR\r\n"}},  // not opened
        {"AT+QMTPUBEX=0,0,0,0,\"t\",3\r\n", {"\r\nERROR\r\n"}},    // not connected
    };
    for (const auto& c : cases) {
        say(c.line, 600);
        EXPECT_EQ(answers(), c.answers) << c.line;
    }
}

TEST_F(ModemModel, FileCommandsWriteReadAndList) {
    modem_.power_on_now();
    run_ms(100);
    say("AT+QFOPEN=\"otaDATA.txt\",0\r\n");
    // The information response and its OK in one burst, so that OK cannot overwrite it.
    EXPECT_EQ(answers(), std::vector<std::string>{"\r\n+QFOPEN: 1\r\n\r\nOK\r\n"});
    say("AT+QFWRITE=1,5,2\r\n");
    EXPECT_EQ(answers(), std::vector<std::string>{"\r\nCONNECT\r\n"});
    // The five announced bytes end data mode without waiting for the time-out.
    say("hello", 400);
    EXPECT_EQ(rec_.all(), "\r\n+QFWRITE: 5,5\r\n\r\nOK\r\n");
    // A short block: the modem leaves data mode after the time-out with what it has.
    say("AT+QFWRITE=1,4,1\r\n");
    say("ab", 1500);
    // The first number counts this block, the second the running total: 2 bytes now, 5 + 2 = 7 in
    // all.
    EXPECT_EQ(rec_.all(), "\r\n+QFWRITE: 2,7\r\n\r\nOK\r\n");
    say("AT+QFCLOSE=1\r\n");
    EXPECT_EQ(answers(), std::vector<std::string>{"\r\nOK\r\n"});
    EXPECT_EQ(modem_.file_text("otaDATA.txt"), "helloab");
    // Mode 0 opens an existing file from its start without emptying it; mode 1 empties it.
    say("AT+QFOPEN=\"otaDATA.txt\",0\r\n");
    say("AT+QFWRITE=1,2\r\n");
    say("XY");
    say("AT+QFCLOSE=1\r\n");
    // The two bytes replace "he" at the start of "helloab" and leave the other five in place.
    EXPECT_EQ(modem_.file_text("otaDATA.txt"), "XYlloab");
    say("AT+QFOPEN=\"otaMSG.txt\",1\r\n");
    say("AT+QFWRITE=1,8,3\r\n");
    // The length is given because the data contains zero bytes; built from the literal alone, the
    // string would end after its first byte.
    say(std::string("\x01\x00\x00\x00\x80\x00\x00\x00", 8));
    EXPECT_EQ(rec_.all(), "\r\n+QFWRITE: 8,8\r\n\r\nOK\r\n");
    say("AT+QFCLOSE=1\r\n");
    EXPECT_EQ(modem_.file("otaMSG.txt"), (std::vector<uint8_t>{1, 0, 0, 0, 0x80, 0, 0, 0}));
    say("AT+QFLST\r\n");
    EXPECT_EQ(
        answers(),
        std::vector<std::string>{
            "\r\n+QFLST: \"UFS:otaDATA.txt\",7\r\n+QFLST: \"UFS:otaMSG.txt\",8\r\n\r\nOK\r\n"});
    say("AT+QFDEL=\"otaMSG.txt\"\r\n");
    EXPECT_EQ(answers(), std::vector<std::string>{"\r\nOK\r\n"});
    EXPECT_FALSE(modem_.file("otaMSG.txt").has_value());
}

TEST_F(ModemModel, DownloadSendsConnectFileAndTrailerJoinedOrApart) {
    modem_.power_on_now();
    run_ms(100);
    struct Case {
        const char* name;
        Cycles gap;
        // Bursts after the echo, split where the modem leaves the line idle.
        std::vector<std::string> bursts;
    };
    // The checksum of "abc" is 0x6162 ^ 0x6300 = 0x0262, which the trailer writes without its
    // leading zero as 262.
    const Case cases[] = {
        {"joined", 0, {"\r\nCONNECT\r\nabc\r\n+QFDWL: 3,262\r\n\r\nOK\r\n"}},
        {"apart", from_ms(5), {"\r\nCONNECT\r\n", "abc\r\n+QFDWL: 3,262\r\n\r\nOK\r\n"}},
        // Shorter than the least gap between bursts: that one holds.
        {"apart, short", 1, {"\r\nCONNECT\r\n", "abc\r\n+QFDWL: 3,262\r\n\r\nOK\r\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        modem_.timing().download_gap = c.gap;
        modem_.set_file("http.txt", std::string("abc"));
        say("AT+QFDWL=http.txt\r\n", 500);
        EXPECT_EQ(answers(), c.bursts);
        // Only the rows sent apart have an idle stretch to measure: burst 0 is the echo, 1 the
        // CONNECT line and 2 the file. For the row with a gap of one cycle, the maximum picks
        // burst_gap.
        if (c.bursts.size() == 2 && rec_.bursts().size() == 3) {
            const Cycles idle = rec_.bursts()[2].start - rec_.bursts()[1].end;
            EXPECT_GE(idle, std::max(c.gap, modem_.timing().burst_gap));
        }
        // A corrupted transfer keeps the trailer of the stored file.
        modem_.faults().corrupt_downloads = 1;
        modem_.set_file("http.txt", std::string("{\"a\":1}"));
        say("AT+QFDWL=http.txt\r\n", 500);
        // Copied now, because the next say() clears the recorder. The fault was set for one
        // download, so the second transfer of the same file is the intact one to compare with.
        const std::string bad = rec_.all();
        EXPECT_EQ(answers().size(), c.bursts.size());
        say("AT+QFDWL=http.txt\r\n", 500);
        const std::string good = rec_.all();
        EXPECT_EQ(answers().size(), c.bursts.size());
        const std::string file = "\r\nCONNECT\r\n{\"a\":1}\r\n+QFDWL: 7,";
        EXPECT_EQ(bad.find(file), std::string::npos) << bad;
        // If the trailer were missing, substr() below would get npos and throw, so these two are
        // asserted.
        ASSERT_NE(bad.find("\r\n+QFDWL: 7,"), std::string::npos) << bad;
        ASSERT_NE(good.find("\r\n+QFDWL:"), std::string::npos) << good;
        // Both transfers end in the same length and checksum although the file bytes differ. A
        // receiver can therefore notice the damage only by computing the checksum itself.
        EXPECT_EQ(bad.substr(bad.find("\r\n+QFDWL:")), good.substr(good.find("\r\n+QFDWL:")));
        EXPECT_NE(good.find(file), std::string::npos) << good;
    }
}

TEST_F(ModemModel, FaultsSilentSlowAndError) {
    modem_.power_on_now();
    run_ms(100);
    modem_.faults().silent = true;
    // Silence covers the echo too, not just the answer.
    EXPECT_EQ(say("AT\r\n"), "");
    modem_.faults().silent = false;
    modem_.faults().extra_latency = from_ms(700);
    say("AT\r\n", 500);
    EXPECT_TRUE(answers().empty());
    // Time goes on without clearing the recorder: the echo stays burst 0, and the answer, held
    // back by 700 ms, becomes burst 1 within the 1000 ms total.
    run_ms(500);
    EXPECT_EQ(answers(), std::vector<std::string>{"\r\nOK\r\n"});
    modem_.faults().extra_latency = 0;
    // The name is given without "AT" and without parameters; the same command line is answered
    // with OK in the command table.
    modem_.faults().error_cmds.insert("+QIACT");
    say("AT+QIACT=1\r\n");
    EXPECT_EQ(answers(), std::vector<std::string>{"\r\nERROR\r\n"});
}

TEST_F(ModemModel, FilesSurviveInAHostFolder) {
    const gwtest::CaseDir scratch("gw-modem-fs-");
    ASSERT_TRUE(scratch.ok());
    // A folder the modem makes itself, as on a first start.
    const std::string dir = scratch.file("fs");
    {
        sim::Modem m(s_);
        m.use_folder(dir);
        m.set_file("http.txt", std::string("{\"port\":1}"));
    }
    sim::Modem again(s_);
    again.use_folder(dir);
    EXPECT_EQ(again.file_text("http.txt"), "{\"port\":1}");
}

TEST_F(ModemModel, HttpGetIntoAFileWithTheHostMapped) {
    rig::ConfigServer server;
    ASSERT_TRUE(server.start());
    server.set_response(200, "{\"host\":\"127.0.0.1\"}");
    // The mapping replaces the port as well: the URL names 8082, but the request reaches the port
    // the test server listens on.
    modem_.map_host("config.example", server.port());
    modem_.power_on_now();
    run_ms(100);
    const std::string url = "http://config.example:8082/iot/transmit/getTransmitConfig/DTabc";
    // The command announces the byte count, and the URL follows as raw data after CONNECT.
    say("AT+QHTTPURL=" + std::to_string(url.size()) + "\r\n");
    EXPECT_EQ(answers(), std::vector<std::string>{"\r\nCONNECT\r\n"});
    say(url);
    EXPECT_EQ(rec_.all(), "\r\nOK\r\n");
    say("AT+QHTTPGET=100\r\n", 1000);
    EXPECT_EQ(answers(), (std::vector<std::string>{"\r\nOK\r\n", "\r\n+QHTTPGET: 0,200,20\r\n"}));
    EXPECT_EQ(server.requests(), std::vector<std::string>{"/iot/transmit/getTransmitConfig/DTabc"});
    say("AT+QHTTPREADFILE=\"UFS:http.txt\",80\r\n", 1000);
    EXPECT_EQ(answers(), (std::vector<std::string>{"\r\nOK\r\n", "\r\n+QHTTPREADFILE: 0\r\n"}));
    EXPECT_EQ(modem_.file_text("http.txt"), "{\"host\":\"127.0.0.1\"}");

    // An error status is reported and its body stored, as the module does.
    server.set_response(404, "nope");
    say("AT+QHTTPGET=100\r\n", 1000);
    EXPECT_EQ(answers().back(), "\r\n+QHTTPGET: 0,404,4\r\n");
    say("AT+QHTTPREADFILE=\"UFS:http.txt\",80\r\n", 1000);
    EXPECT_EQ(modem_.file_text("http.txt"), "nope");

    // A request that fails leaves the stored file alone.
    modem_.set_file("http.txt", std::string("kept"));
    // With the server gone the GET fails and leaves no new body, so the read that follows must
    // report an error instead of emptying the file.
    server.stop();
    say("AT+QHTTPGET=100\r\n", 1000);
    EXPECT_EQ(answers().back(), "\r\n+QHTTPGET: 716\r\n");
    say("AT+QHTTPREADFILE=\"UFS:http.txt\",80\r\n", 1000);
    EXPECT_EQ(answers().back(), "\r\n+QHTTPREADFILE: 705\r\n");
    EXPECT_EQ(modem_.file_text("http.txt"), "kept");
}

TEST_F(ModemModel, HttpFaults) {
    rig::ConfigServer server;
    ASSERT_TRUE(server.start());
    server.set_response(200, "{}");
    modem_.map_host("h", server.port());
    modem_.power_on_now();
    run_ms(100);
    const std::string url = "http://h:8082/x";
    say("AT+QHTTPURL=" + std::to_string(url.size()) + "\r\n");
    say(url);
    modem_.faults().http_fail = true;
    say("AT+QHTTPGET=100\r\n", 1000);
    EXPECT_EQ(answers().back(), "\r\n+QHTTPGET: 716\r\n");
    // The server is up, yet saw nothing: this fault stops the request before it reaches the
    // network.
    EXPECT_TRUE(server.requests().empty());
    modem_.faults().http_fail = false;
    modem_.faults().http_status = 503;
    say("AT+QHTTPGET=100\r\n", 1000);
    // Only the status is replaced; the length 2 is still that of the real body "{}".
    EXPECT_EQ(answers().back(), "\r\n+QHTTPGET: 0,503,2\r\n");
    // Unmapped names are resolved for real; this one does not exist.
    const std::string bad = "http://no-such-host.invalid/x";
    say("AT+QHTTPURL=" + std::to_string(bad.size()) + "\r\n");
    say(bad);
    modem_.faults().http_status = 0;
    say("AT+QHTTPGET=100\r\n", 1000);
    EXPECT_EQ(answers().back(), "\r\n+QHTTPGET: 714\r\n");
}

TEST_F(ModemModel, MqttThroughARealBroker) {
    rig::Broker broker;
    ASSERT_TRUE(broker.start()) << "mosquitto did not start";
    modem_.map_host("broker.example", broker.port());
    modem_.power_on_now();
    run_ms(100);
    say("AT+QMTOPEN=0,\"broker.example\",1883\r\n", 1000);
    EXPECT_EQ(answers(), (std::vector<std::string>{"\r\nOK\r\n", "\r\n+QMTOPEN: 0,0\r\n"}));
    say("AT+QMTCONN=0,\"gw-test\",\"\",\"\"\r\n", 1000);
    EXPECT_EQ(answers(), (std::vector<std::string>{"\r\nOK\r\n", "\r\n+QMTCONN: 0,0,0\r\n"}));
    say("AT+QMTSUB=0,1,\"gw/cmd\",0\r\n", 1000);
    EXPECT_EQ(answers(), (std::vector<std::string>{"\r\nOK\r\n", "\r\n+QMTSUB: 0,1,0,0\r\n"}));

    // Publish: prompt, payload, OK and the result notice; a subscriber gets the bytes exactly.
    rig::Child sub;
    ASSERT_TRUE(sub.start(
        {"stdbuf", "-oL", "mosquitto_sub", "-d", "-h", "127.0.0.1", "-p",
         std::to_string(broker.port()), "-t", "gw/msg", "-C", "1", "-W", "30", "-F", "<<%x>>"},
        true));
    // The broker does not keep an ordinary message for later subscribers, so publishing before the
    // subscription is confirmed could lose it and leave the subscriber waiting.
    ASSERT_TRUE(sub.wait_output("SUBACK", std::chrono::seconds(20))) << sub.output();
    const std::string payload = "{\"a\":1,\"b\":\"x y\"}";
    // The length must match the payload, here 17 bytes: the modem stays in data mode until it has
    // that many.
    say("AT+QMTPUBEX=0,0,0,0,\"gw/msg\"," + std::to_string(payload.size()) + "\r\n", 200);
    EXPECT_EQ(answers(), std::vector<std::string>{">"});
    say(payload, 1000);
    EXPECT_EQ(rec_.all(), "\r\nOK\r\n\r\n+QMTPUBEX: 0,0,0\r\n");
    EXPECT_EQ(sub.wait_exit(std::chrono::seconds(20)), 0);
    std::string hex;
    // Taken as unsigned char so that a byte above 0x7f would still print as two digits; h has room
    // for just those and the terminator.
    for (unsigned char c : payload) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", c);
        hex += h;
    }
    EXPECT_NE(sub.output().find("<<" + hex + ">>"), std::string::npos) << sub.output();

    // An incoming message becomes a notice with its payload.
    rig::Child pub;
    ASSERT_TRUE(pub.start({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                           "-t", "gw/cmd", "-m", "{\"cmd\":1}"},
                          true));
    ASSERT_EQ(pub.wait_exit(std::chrono::seconds(20)), 0);
    // Waiting for the child processes takes wall time only. Virtual time has stood still since the
    // publish, so clearing here drops old bursts and not the new notice.
    rec_.clear();
    modem_.hold_mqtt(10000);
    run_ms(200);
    // The payload is passed on as it is: its own quotes are not escaped inside the quoted field.
    EXPECT_EQ(rec_.all(), "\r\n+QMTRECV: 0,0,\"gw/cmd\",\"{\"cmd\":1}\"\r\n");

    // The broker goes away: the modem reports the closed link.
    broker.stop();
    rec_.clear();
    modem_.hold_mqtt(10000);
    run_ms(200);
    EXPECT_EQ(rec_.all(), "\r\n+QMTSTAT: 0,1\r\n");
    EXPECT_FALSE(modem_.mqtt_connected());
}

TEST_F(ModemModel, BrokerDownOrDroppedConnection) {
    rig::Broker broker;
    ASSERT_TRUE(broker.start());
    modem_.map_host("b", broker.port());
    modem_.power_on_now();
    run_ms(100);
    // The broker keeps running, so the failed open comes from the fault alone and the same command
    // works once it is lifted.
    modem_.faults().broker_down = true;
    say("AT+QMTOPEN=0,\"b\",1883\r\n", 1000);
    EXPECT_EQ(answers().back(), "\r\n+QMTOPEN: 0,-1\r\n");
    modem_.faults().broker_down = false;
    say("AT+QMTOPEN=0,\"b\",1883\r\n", 1000);
    say("AT+QMTCONN=0,\"gw-drop\"\r\n", 1000);
    ASSERT_TRUE(modem_.mqtt_connected());
    modem_.drop_mqtt();
    // The notice goes out over the serial line in virtual time, so clearing after the drop but
    // before run_ms() cannot lose it.
    rec_.clear();
    run_ms(200);
    EXPECT_EQ(rec_.all(), "\r\n+QMTSTAT: 0,1\r\n");
}

// A listener that accepts TCP and never speaks MQTT: the module waits its packet time-out,
// retransmits, and gives up with its result notices, all in virtual time; the run is held only
// for the short wall-clock bound of the first wait.
TEST_F(ModemModel, SilentListenerGetsTheModulesTimeOutsInVirtualTime) {
    struct Case {
        const char* config;  // AT+QMTCFG="timeout" line, or none
        double first_notice_s;
        double fail_s;
        std::vector<std::string> notices;
    };
    // The rows share one modem and a time-out setting is not undone, so the row with the defaults
    // must come first. In the second row a wait of 2 s gives the first notice at 2 s, and one
    // repeat gives the failure at 2 + 2 = 4 s.
    const std::vector<Case> cases{
        {nullptr, 20, 20, {"\r\n+QMTCONN: 0,2\r\n", "\r\n+QMTSTAT: 0,4\r\n"}},
        {"AT+QMTCFG=\"timeout\",0,2,1,1\r\n",
         2,
         4,
         {"\r\n+QMTCONN: 0,1\r\n", "\r\n+QMTCONN: 0,2\r\n", "\r\n+QMTSTAT: 0,4\r\n"}},
    };
    rig::SilentListener silent;
    ASSERT_TRUE(silent.start());
    modem_.map_host("silent", silent.port());
    modem_.timing().answer_hold_ms = 500;
    modem_.power_on_now();
    run_ms(100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config != nullptr ? c.config : "defaults");
        if (c.config != nullptr) {
            EXPECT_EQ(say(c.config, 300), std::string(c.config) + "\r\nOK\r\n");
        }
        say("AT+QMTOPEN=0,\"silent\",1883\r\n", 1000);
        ASSERT_EQ(answers().back(), "\r\n+QMTOPEN: 0,0\r\n");
        const auto wall0 = std::chrono::steady_clock::now();
        say("AT+QMTCONN=0,\"gw-silent\",\"\",\"\"\r\n", 200);
        EXPECT_EQ(answers(), std::vector<std::string>{"\r\nOK\r\n"});
        // say() has just run 200 ms, so this goes back to the moment the line began to be sent.
        // The modem starts counting a little later, which the 500 ms of slack in the upper bounds
        // absorbs.
        const Cycles sent = s_.now() - from_ms(200);
        // A second connect while the first waits is refused.
        EXPECT_EQ(say("AT+QMTCONN=0,\"gw-silent\"\r\n", 200),
                  "AT+QMTCONN=0,\"gw-silent\"\r\n\r\nERROR\r\n");
        rec_.clear();
        // The two say() calls since `sent` used 400 ms, so the run ends one second after the
        // expected failure: 20600 ms more for the defaults, 4600 ms for the short time-out.
        run_ms((c.fail_s + 1) * 1000 - 400);
        std::vector<std::string> got;
        for (const auto& b : rec_.bursts()) {
            got.push_back(b.bytes);
        }
        EXPECT_EQ(got, c.notices);
        ASSERT_FALSE(rec_.bursts().empty());
        EXPECT_GE(rec_.bursts().front().start - sent, from_ms(c.first_notice_s * 1000));
        EXPECT_LE(rec_.bursts().front().start - sent, from_ms(c.first_notice_s * 1000 + 500));
        EXPECT_GE(rec_.bursts().back().start - sent, from_ms(c.fail_s * 1000));
        EXPECT_LE(rec_.bursts().back().start - sent, from_ms(c.fail_s * 1000 + 500));
        // The first row covers 21 s of virtual time, so a modem that waited in real time would
        // exceed this bound.
        EXPECT_LT(std::chrono::steady_clock::now() - wall0, std::chrono::seconds(15))
            << "the silent broker held the run in wall time";
        EXPECT_FALSE(modem_.mqtt_connected());
    }
    // Two rows with one open and one connect each make four; the refused second connect must not
    // reach the listener.
    EXPECT_EQ(silent.accepted(), 4u) << "each open probes, each connect connects";
}

// The broker's end closes right behind a packet, or under a publish: either way the module has
// lost its link then, not at some later look. The modem looks at the broker here only when the
// test holds it, so a loss left for a later look would never show.
TEST_F(ModemModel, BrokerGoneBehindAMessageOrUnderAPublishIsALostLinkAtOnce) {
    rig::Broker broker;
    ASSERT_TRUE(broker.start());
    modem_.map_host("b", broker.port());
    modem_.power_on_now();
    run_ms(100);
    auto connect = [&] {
        say("AT+QMTOPEN=0,\"b\",1883\r\n", 1000);
        say("AT+QMTCONN=0,\"gw-gone\"\r\n", 1000);
        say("AT+QMTSUB=0,1,\"gw/cmd\",0\r\n", 1000);
        ASSERT_EQ(answers(), (std::vector<std::string>{"\r\nOK\r\n", "\r\n+QMTSUB: 0,1,0,0\r\n"}));
    };
    modem_.timing().mqtt_poll_wall_ms = 3600 * 1000;
    connect();

    // The modem's own publish on its subscribed topic (as the gateway's clear of a retained
    // command) comes back; the broker stops right after it has sent it out.
    rig::Child witness;
    ASSERT_TRUE(
        witness.start({"stdbuf", "-oL", "mosquitto_sub", "-d", "-h", "127.0.0.1", "-p",
                       std::to_string(broker.port()), "-t", "gw/cmd", "-C", "2", "-W", "30"},
                      true));
    ASSERT_TRUE(witness.wait_output("SUBACK", std::chrono::seconds(20))) << witness.output();
    // Two copies: more than one packet waits before the close.
    for (const char* m : {"mine", "more"}) {
        say("AT+QMTPUBEX=0,0,0,0,\"gw/cmd\",4\r\n", 100);
        EXPECT_EQ(say(m, 500), "\r\nOK\r\n\r\n+QMTPUBEX: 0,0,0\r\n");
    }
    ASSERT_TRUE(witness.wait_output("more", std::chrono::seconds(20))) << witness.output();
    broker.stop();
    rec_.clear();
    modem_.hold_mqtt(10000);
    run_ms(100);
    EXPECT_NE(rec_.all().find("+QMTRECV: 0,0,\"gw/cmd\",\"mine\""), std::string::npos)
        << rec_.all();
    EXPECT_NE(rec_.all().find("+QMTRECV: 0,0,\"gw/cmd\",\"more\""), std::string::npos)
        << rec_.all();
    EXPECT_NE(rec_.all().find("+QMTSTAT: 0,1"), std::string::npos) << rec_.all();
    EXPECT_FALSE(modem_.mqtt_connected());

    // The broker stops; the first publish after it goes into the socket, a later one finds the
    // socket reset and is refused: the link is lost there and then.
    ASSERT_TRUE(broker.start());
    connect();
    broker.stop();
    std::string refused;
    for (int i = 0; i < 10 && modem_.mqtt_connected(); ++i) {
        say("AT+QMTPUBEX=0,0,0,0,\"gw/msg\",1\r\n", 100);
        refused = say("x", 500);
    }
    EXPECT_FALSE(modem_.mqtt_connected()) << "a refused write left the link up";
    EXPECT_NE(refused.find("+QMTPUBEX: 0,0,2"), std::string::npos) << refused;
    rec_.clear();
    modem_.hold_mqtt(10000);
    run_ms(100);
    EXPECT_EQ(rec_.all(), "\r\n+QMTSTAT: 0,1\r\n");
}

// A module that hands its messages on at a pace of its own: each notice a burst of its own, at
// least `notice_gap` of idle line after the one before, and a publish command's prompt behind all
// of them, the whole stream long after the command.
TEST_F(ModemModel, PacedNoticesKeepThePromptBehindTheStream) {
    rig::Broker broker;
    ASSERT_TRUE(broker.start());
    modem_.map_host("b", broker.port());
    modem_.timing().notice_gap = from_ms(300);
    modem_.power_on_now();
    run_ms(100);
    say("AT+QMTOPEN=0,\"b\",1\r\n", 1000);
    say("AT+QMTCONN=0,\"gw-paced\"\r\n", 1000);
    say("AT+QMTSUB=0,1,\"gw/cmd\",0\r\n", 1000);
    const int n = 20;
    for (int i = 0; i < n; ++i) {
        rig::Child pub;
        ASSERT_TRUE(
            pub.start({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                       "-t", "gw/cmd", "-m", "m" + std::to_string(i)},
                      true));
        ASSERT_EQ(pub.wait_exit(std::chrono::seconds(20)), 0);
    }
    rec_.clear();
    int taken = 0;
    modem_.on_receive = [&](const std::string&, const std::string&) { ++taken; };
    // Virtual time holds at the next look until the client has taken every message; their
    // notices are queued then, the first on its way.
    for (int i = 0; i < 200 && taken < n; ++i) {
        modem_.hold_mqtt(2000);
        run_ms(20);
    }
    ASSERT_EQ(taken, n) << "the broker did not hand every message over";
    chip_.send("AT+QMTPUBEX=0,0,0,0,\"gw/msg\",1\r\n");
    const Cycles command_at = s_.now();
    run_ms(n * 300.0 + 1000);
    std::vector<size_t> notices;
    size_t prompt = 0;
    const auto& b = rec_.bursts();
    for (size_t i = 0; i < b.size(); ++i) {
        if (b[i].bytes.find("+QMTRECV") != std::string::npos) {
            EXPECT_EQ(b[i].bytes.find("+QMTRECV", 1 + b[i].bytes.find("+QMTRECV")),
                      std::string::npos)
                << "two notices in one burst";
            if (!notices.empty()) {
                EXPECT_GE(b[i].start - b[notices.back()].end, from_ms(300)) << b[i].bytes;
            }
            notices.push_back(i);
        }
        prompt = b[i].bytes == ">" ? i : prompt;
    }
    EXPECT_EQ(notices.size(), static_cast<size_t>(n));
    ASSERT_GT(prompt, 0u) << "no prompt";
    EXPECT_GT(prompt, notices.back()) << "the prompt went ahead of a notice queued before it";
    EXPECT_GT(b[prompt].start - command_at, from_ms(5000));
}

// A setting the module refuses answers ERROR and stays as it was: refused, "recv/mode" leaves
// the notices without the payload's length.
TEST_F(ModemModel, RefusedSettingAnswersErrorAndKeepsItsValue) {
    rig::Broker broker;
    ASSERT_TRUE(broker.start());
    modem_.map_host("b", broker.port());
    modem_.power_on_now();
    run_ms(100);
    say("AT+QMTOPEN=0,\"b\",1\r\n", 1000);
    say("AT+QMTCONN=0,\"gw-cfg\"\r\n", 1000);
    say("AT+QMTSUB=0,1,\"gw/cmd\",0\r\n", 1000);
    for (const bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "refused" : "taken");
        modem_.faults().error_cfgs =
            refused ? std::set<std::string>{"recv/mode"} : std::set<std::string>{};
        say("AT+QMTCFG=\"recv/mode\",0,0,1\r\n");
        EXPECT_EQ(answers(), std::vector<std::string>{refused ? "\r\nERROR\r\n" : "\r\nOK\r\n"});
        rig::Child pub;
        ASSERT_TRUE(pub.start({"mosquitto_pub", "-h", "127.0.0.1", "-p",
                               std::to_string(broker.port()), "-t", "gw/cmd", "-m", "{}"},
                              true));
        ASSERT_EQ(pub.wait_exit(std::chrono::seconds(20)), 0);
        rec_.clear();
        bool taken = false;
        modem_.on_receive = [&](const std::string&, const std::string&) { taken = true; };
        for (int i = 0; i < 100 && !taken; ++i) {
            modem_.hold_mqtt(2000);
            run_ms(20);
        }
        run_ms(100);
        EXPECT_EQ(rec_.all(), refused ? "\r\n+QMTRECV: 0,0,\"gw/cmd\",\"{}\"\r\n"
                                      : "\r\n+QMTRECV: 0,0,\"gw/cmd\",2,\"{}\"\r\n");
    }
}

TEST_F(ModemModel, PublishLongerThanTheLimitIsRefused) {
    rig::Broker broker;
    ASSERT_TRUE(broker.start());
    modem_.map_host("b", broker.port());
    modem_.timing().publish_max = 10;
    modem_.power_on_now();
    run_ms(100);
    say("AT+QMTOPEN=0,\"b\",1\r\n", 1000);
    say("AT+QMTCONN=0,\"gw-max\"\r\n", 1000);
    // One byte over the limit is refused right away, without the prompt; exactly ten still gets
    // it. The port 1 in the open does not matter, because the mapped name leads to the broker's
    // own port.
    say("AT+QMTPUBEX=0,0,0,0,\"t\",11\r\n");
    EXPECT_EQ(answers(), std::vector<std::string>{"\r\nERROR\r\n"});
    say("AT+QMTPUBEX=0,0,0,0,\"t\",10\r\n");
    EXPECT_EQ(answers(), std::vector<std::string>{">"});
}

}  // namespace
