// The control surface of a running gateway: its command table as the console and the JSON face
// drive it, the events it pushes, and what its operations do to the board, the models and the
// peers: a real mosquitto, the configuration server, the maintenance PC's XMODEM sender.
//
// Built twice: on the host build's core, and (GW_CONTROL_ON_CHIP) on the chip image run by the
// emulated core, for the key and the LED.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "control.h"
#include "../case_dir.h"
#include "devices/modbus_slave.h"
#include "frames.h"
#include "gateway_rig.h"
#include "gw_maint.h"
#include "peers.h"
#include "system_fixture.h"

namespace {

using namespace std::chrono_literals;
using sim::from_ms;
using sim::from_s;

std::string elf() {
#ifdef GW_CONTROL_ON_CHIP
    return rig::default_elf_path();
#else
    return {};
#endif
}

// A gateway with its control, against a real broker; telemetry every `interval_ms`.
class ControlSystem : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!elf().empty() && !std::ifstream(elf())) {
            GTEST_SKIP() << "no chip image at " << elf() << ": build it first (make gd32)";
        }
        if (!rig::have_program("mosquitto") || !rig::have_program("mosquitto_pub")) {
            GTEST_SKIP() << "mosquitto is not installed";
        }
        ASSERT_TRUE(broker.start());
    }

    void start(int interval_ms = 60000, bool listen = true) {
        rig::RigOptions o;
        o.document = rig::serve_form(
            system_test::document_with({{"inboundTime", std::to_string(interval_ms)}}), "127.0.0.1",
            broker.port());
        o.elf_path = elf();
        gw = std::make_unique<rig::Rig>(o);
        control::Peers peers;
        peers.broker = [this](bool up) {
            if (up) {
                return broker.start();
            }
            broker.stop();
            return true;
        };
        const uint16_t port = broker.port();
        peers.publish = [port](const std::string& topic, const std::string& payload) {
            EXPECT_TRUE(rig::publish("127.0.0.1", port, topic, payload));
        };
        peers.load_image = gwmaint::load_image;
        ctl = std::make_unique<control::Control>(*gw, peers);
        if (listen) {
            ctl->subscribe([this](const control::Event& e) { events.push_back(e); });
        }
        gw->boot();
    }

    // Runs the board in slices with the control looking after each, as the runner does.
    bool run_until(const std::function<bool()>& pred, sim::Cycles limit) {
        const sim::Cycles end = gw->board().now() + limit;
        for (;;) {
            ctl->poll();
            if (pred()) {
                return true;
            }
            if (gw->board().now() >= end) {
                return false;
            }
            ctl->run(std::min(from_ms(50), end - gw->board().now()));
        }
    }
    bool ready(size_t n = 1) {
        return run_until([&] { return gw->log().ready_marks().size() >= n; }, from_s(120));
    }
    // The first event of `kind` after index `from` whose JSON holds `text`; -1 when none.
    long find(const std::string& kind, const std::string& text, size_t from = 0) const {
        for (size_t i = from; i < events.size(); ++i) {
            if (events[i].kind == kind && events[i].json.find(text) != std::string::npos) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }
    bool wait_event(const std::string& kind, const std::string& text, size_t from,
                    sim::Cycles limit) {
        return run_until([&] { return find(kind, text, from) >= 0; }, limit);
    }

    rig::Broker broker;
    std::unique_ptr<rig::Rig> gw;
    std::unique_ptr<control::Control> ctl;
    std::vector<control::Event> events;
};

// The console line and the JSON object of the same operation give the same answer.
TEST_F(ControlSystem, KeyPressRestartsTheGatewayAndTheLedBlinksAsTheFirmwareDrivesIt) {
    start();
    EXPECT_EQ(gw->board().emulated() != nullptr, !elf().empty());
    ASSERT_TRUE(ready());
    // The main loop toggles the LED once per one-second slice: the answer follows the pin.
    const std::string first = ctl->run_line("led").text;
    const size_t mark = events.size();
    ASSERT_TRUE(wait_event("pin", "\"name\":\"LED\"", mark, from_ms(1500)));
    const std::string second = ctl->run_json("led", "{}").text;
    EXPECT_NE(first, second);
    EXPECT_TRUE(second == "LED on" || second == "LED off") << second;
    const bool level = gw->board().pins().level(sim::Pin{'B', 11});
    EXPECT_EQ(second, level ? "LED on" : "LED off");
    EXPECT_NE(ctl->run_line("pins").text.find(std::string("LED=") + (level ? "1" : "0")),
              std::string::npos);

    // A click (press, release 100 ms later): the firmware resets one second after the edge and
    // says why on the maintenance port when it starts again.
    const sim::Cycles pressed = gw->board().now();
    ASSERT_TRUE(ctl->run_json("key", R"({"action":"click"})").ok);
    ASSERT_TRUE(wait_event("reset", "\"cause\":\"software\"", mark, from_s(3)));
    // (the first of the thousand ticks it counts comes within a millisecond)
    EXPECT_GE(gw->board().resets().back().at, pressed + from_ms(999));
    EXPECT_LT(gw->board().resets().back().at, pressed + from_ms(1100));
    EXPECT_EQ(find("pin", "\"name\":\"KEY\",\"peripheral\":\"key\",\"level\":0", mark) >= 0, true);
    ASSERT_TRUE(wait_event("log", "start-up after a software restart (key", mark, from_s(60)));
    EXPECT_NE(ctl->run_line("status").json.find("\"cause\":\"software\""), std::string::npos);

    // A press held down: the reset comes once, a second after the edge, whatever the length.
    const size_t before = gw->board().reset_count();
    ASSERT_TRUE(ready(2));
    ASSERT_TRUE(ctl->run_line("key hold 3000").ok);
    ASSERT_TRUE(run_until([&] { return gw->board().reset_count() > before; }, from_s(2)));
    EXPECT_TRUE(run_until([&] { return gw->board().pins().level(sim::Pin{'A', 1}); }, from_s(3)));
    EXPECT_EQ(gw->board().reset_count(), before + 1);
}

#ifndef GW_CONTROL_ON_CHIP

// Every input a user can type gets one clear line, never a crash; a bad one changes nothing.
TEST(ControlCommands, BadInputIsAnsweredWithWhatWasWrong) {
    rig::RigOptions o;
    o.document = rig::example_document();
    o.start_config_server = true;
    rig::Rig gw(o);
    control::Control ctl(gw, {});
    const struct {
        const char* line;
        const char* says;
    } cases[] = {
        {"", "empty line"},
        {"launch", "unknown command 'launch'"},
        {"key", "usage: key action [ms]"},
        {"key sideways", "key: press, release, click or hold MS"},
        {"key hold -5", "a time in milliseconds"},
        {"key hold soon", "a time in milliseconds"},
        {"led now", "usage: led"},
        {"set THC-ROOM1 temperature", "usage: set device point value"},
        {"set THC-ROOM1 nosuch 1", "no read point 'nosuch' at device 'THC-ROOM1'"},
        {"set THC-ROOM1 temperature warm", "must be a number or auto"},
        {"set THC-ROOM1 temperature 1e9", "does not fit the point's 2 bytes with 1 decimals"},
        {"set THC-ROOM1 temperature nan", "must be a number or auto"},
        {"fault THC-ROOM1 melting", "fault: none, silent, crc, slow, pausing, garbage or short"},
        {"fault NOPE silent", "no device 'NOPE'"},
        {"broker down", "not the runner's own"},
        {"config sideways", "config: say up or down"},
        {"send THC-ROOM1 setpoint toggle", "the action is read or write"},
        {"send THC-ROOM1 setpoint write", "the value must be a number"},
        {"send THC-ROOM1 setpoint read 5", "read takes no value"},
        {"publish", "usage: publish json"},
        {"upload /nonexistent/image.bin", "no files here"},
        {"time real 0", "a factor above 0"},
        {"time backwards", "time: pause, resume, real [K] or fast"},
    };
    for (const auto& c : cases) {
        const control::Answer a = ctl.run_line(c.line);
        EXPECT_FALSE(a.ok) << c.line;
        EXPECT_NE(a.text.find(c.says), std::string::npos) << c.line << " -> " << a.text;
    }
    EXPECT_TRUE(ctl.history().empty());  // nothing happened
    // The JSON face: named arguments, strings or numbers, and the same checks.
    const struct {
        const char* name;
        const char* body;
        const char* says;
    } json[] = {
        {"key", "[1]", "not a JSON object"},
        {"key", "{\"action\":true}", "action: a string or a number"},
        {"set", "{\"device\":\"THC-ROOM1\",\"point\":\"temperature\"}", "usage: set"},
        {"reboot", "{}", "unknown command 'reboot'"},
        {"time", "{\"mode\":\"real\",\"factor\":-2}", "a factor above 0"},
    };
    for (const auto& c : json) {
        const control::Answer a = ctl.run_json(c.name, c.body);
        EXPECT_FALSE(a.ok) << c.name << " " << c.body;
        EXPECT_NE(a.text.find(c.says), std::string::npos) << c.body << " -> " << a.text;
    }
    // help lists every command of the table with its arguments, on both faces.
    const control::Answer help = ctl.run_line("help");
    for (const auto& c : ctl.commands()) {
        EXPECT_NE(help.text.find(c.name), std::string::npos) << c.name;
        EXPECT_NE(help.json.find("\"name\":\"" + c.name + "\""), std::string::npos) << c.name;
    }
    // A value that fits is taken, held against the slow waves, and given back with auto.
    ASSERT_TRUE(ctl.run_line("set THC-ROOM1 temperature -12.3").ok);
    gw.animate();
    EXPECT_EQ(static_cast<int16_t>(gw.slave(1)->holding_register(0)), -123);
    ASSERT_TRUE(
        ctl.run_json("set", R"({"device":"VFD-PUMP2","point":"runHours","value":70000})").ok);
    EXPECT_EQ(gw.slave(2)->holding_register(4112), 1);
    EXPECT_EQ(gw.slave(2)->holding_register(4113), 70000 - 65536);
    ASSERT_TRUE(ctl.run_line("set THC-ROOM1 temperature auto").ok);
    gw.animate();
    EXPECT_NE(static_cast<int16_t>(gw.slave(1)->holding_register(0)), -123);
}

// Readings, faults and commands as the cloud sees them, through the control.
TEST_F(ControlSystem, SetFaultAndCommandShowInTelemetryAndReplies) {
    start(3000);
    ASSERT_TRUE(ready());
    ASSERT_TRUE(ctl->run_line("set THC-ROOM1 temperature 30.5").ok);
    size_t mark = events.size();
    const bool seen = wait_event("telemetry", "\\\"temperature\\\": 30.50", mark, from_s(30));
    for (size_t i = mark; !seen && i < events.size(); ++i) {
        if (events[i].kind != "pin") {
            ADD_FAILURE() << events[i].json;
        }
    }
    ASSERT_TRUE(seen);

    // A silent slave: its points leave the telemetry; back to normal, they return.
    ASSERT_TRUE(ctl->run_line("fault THC-ROOM1 silent").ok);
    mark = events.size();
    ASSERT_TRUE(wait_event("telemetry", "", mark, from_s(30)));  // the cycle under way
    const size_t next = events.size();
    ASSERT_TRUE(wait_event("telemetry", "", next, from_s(30)));
    EXPECT_EQ(events[static_cast<size_t>(find("telemetry", "", next))].json.find("THC-ROOM1"),
              std::string::npos);
    EXPECT_GE(find("telemetry", "VFD-PUMP2", next), 0);
    ASSERT_TRUE(ctl->run_json("fault", R"({"device":"THC-ROOM1","kind":"none"})").ok);
    mark = events.size();
    ASSERT_TRUE(wait_event("telemetry", "THC-ROOM1", mark, from_s(30)));

    // A read and a write command on the command topic; each reply comes with its messageId.
    const control::Answer w = ctl->run_line("send THC-ROOM1 setpoint write 215");
    ASSERT_TRUE(w.ok) << w.text;
    ASSERT_TRUE(wait_event("reply", "\\\"identifier\\\":\\\"setpoint\\\"", mark, from_s(10)));
    EXPECT_EQ(gw->slave(1)->holding_register(16), 215);
    EXPECT_NE(w.json.find("\"messageId\":\"1\""), std::string::npos);
    EXPECT_GE(find("reply", "\\\"state\\\":1", mark), 0);

    // The field bus, decoded: the write request and its echo.
    EXPECT_GE(find("frame", "\"text\":\"slave 1 write single register 16 = 215\"", mark), 0);
    EXPECT_GE(find("frame", "\"text\":\"slave 1 write single register 16 = 215 done\"", mark), 0);
}

// With no one listening, the frequent events (frames, pins) are written only when the history
// is read: they come out as a listener would have had them, at their own times, decoded from
// the bytes the slave heard.
TEST_F(ControlSystem, EventsWrittenWhenTheHistoryIsReadAreThoseAListenerGets) {
    start(3000, false);
    ASSERT_TRUE(run_until([&] { return gw->log().ready_marks().size() >= 1; }, from_s(120)));
    const sim::Cycles ready_at = gw->board().now();
    run_until([] { return false; }, from_s(7));
    const auto& history = ctl->history();
    ASSERT_FALSE(history.empty());
    size_t checked = 0;
    for (const auto& req : gw->slave(1)->requests()) {
        if (req.start < ready_at || req.bytes.size() != 8 || req.bytes[0] != 1 || !req.crc_ok ||
            req.start < history.front().at) {
            continue;
        }
        const control::DecodedFrame d = control::decode_frame(req.bytes, true);
        char t[32];
        std::snprintf(t, sizeof t, "{\"t\":%.3f,\"kind\":\"frame\",", sim::to_s(req.start));
        bool found = false;
        for (const auto& e : history) {
            if (e.kind == "frame" && e.at == req.start) {
                EXPECT_EQ(e.json.rfind(t, 0), 0u) << e.json;
                EXPECT_NE(e.json.find("\"text\":" + control::json_string(d.text)),
                          std::string::npos)
                    << e.json;
                found = true;
            }
        }
        EXPECT_TRUE(found) << d.text;
        ++checked;
    }
    EXPECT_GE(checked, 4u);  // two acquisitions of slave 1's four points at least
    long leds = 0;
    for (const auto& e : history) {
        EXPECT_EQ(e.json.rfind("{\"t\":", 0), 0u) << e.kind;
        if (e.kind == "pin" &&
            e.json.find("\"name\":\"LED\",\"peripheral\"") != std::string::npos) {
            ++leds;
        }
    }
    EXPECT_GE(leds, 5);  // the main loop's blink, once a second
}

// A pausing slave's reply goes over the wire in pieces with silences between them.
TEST_F(ControlSystem, PausingReplyIsCutIntoFramesOnTheWire) {
    start(3000);
    ASSERT_TRUE(ready());
    ASSERT_TRUE(ctl->run_line("fault VFD-PUMP2 pausing").ok);
    const size_t mark = events.size();
    ASSERT_TRUE(wait_event("frame",
                           "\"dir\":\"request\",\"protocol\":\"modbus\",\"text\":\"slave 2", mark,
                           from_s(8)));
    const long req = find("frame", "\"text\":\"slave 2 read holding registers", mark);
    ASSERT_GE(req, 0);
    auto frame_after = [&](long i) { return find("frame", "", static_cast<size_t>(i) + 1); };
    ASSERT_TRUE(run_until(
        [&] { return frame_after(req) >= 0 && frame_after(frame_after(req)) >= 0; }, from_s(2)));
    // The first half of a one-register reply (7 bytes) ends a frame of its own; nothing more
    // is on the wire for the pause.
    const auto& a = events[static_cast<size_t>(frame_after(req))];
    const auto& b = events[static_cast<size_t>(frame_after(frame_after(req)))];
    EXPECT_NE(a.json.find("\"dir\":\"reply\""), std::string::npos) << a.json;
    EXPECT_NE(a.json.find("\"bytes\":\"02 03 02\""), std::string::npos) << a.json;
    EXPECT_GE(b.at - a.at, gw->slave(2)->frame().char_time() * 13);
    // Back to normal: the device's own pacing, whole replies.
    ASSERT_TRUE(ctl->run_line("fault VFD-PUMP2 none").ok);
    EXPECT_EQ(gw->slave(2)->pacing().pause, 0u);
}

// An image over the maintenance port: progress by block, then the restart.
TEST_F(ControlSystem, UploadShowsProgressAndTheRestart) {
    start();
    ASSERT_TRUE(ready());
    std::vector<uint8_t> image(1000);
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<uint8_t>(i * 7);
    }
    // From a file, as the console takes it; the tool's own check of it first.
    const control::Answer missing = ctl->run_line("upload /nonexistent/image.bin");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.text.rfind("/nonexistent/image.bin: no such file", 0), 0u) << missing.text;
    const gwtest::CaseDir dir("control-image-");
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("image.bin");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    const size_t mark = events.size();
    const control::Answer a = ctl->run_line("upload " + path);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "uploading 1000 bytes in 8 blocks");
    EXPECT_FALSE(ctl->upload(image).ok);  // one transfer at a time
    ASSERT_TRUE(wait_event("upload", "\"done\":true,\"ok\":true,\"blocks\":8", mark, from_s(60)));
    for (int n = 1; n <= 8; ++n) {
        EXPECT_GE(find("upload", "\"block\":" + std::to_string(n) + ",\"total\":8", mark), 0) << n;
    }
    ASSERT_TRUE(wait_event("reset", "\"cause\":\"software\"", mark, from_s(5)));
    EXPECT_EQ(gw->modem().file("otaDATA.txt")->size(), 1024u);
    EXPECT_TRUE(ready(2));
    EXPECT_EQ(ctl->phase(), "running");
}

// The peers and time: the broker and the configuration server down and up, the pace.
TEST_F(ControlSystem, PeersAndTime) {
    start();
    ASSERT_TRUE(ready());
    ASSERT_TRUE(ctl->run_line("config down").ok);
    EXPECT_FALSE(rig::port_open(gw->config_server()->port()));
    ASSERT_TRUE(ctl->run_line("config up").ok);
    EXPECT_TRUE(rig::port_open(gw->config_server()->port()));
    ASSERT_TRUE(ctl->run_line("broker down").ok);
    EXPECT_FALSE(rig::port_open(broker.port()));
    const size_t mark = events.size();
    // The modem notices the lost link; the firmware restarts for it.
    EXPECT_TRUE(wait_event("mqtt", "\"connected\":false", mark, from_s(60)));
    ASSERT_TRUE(ctl->run_json("broker", R"({"state":"up"})").ok);
    EXPECT_TRUE(rig::port_open(broker.port()));
    EXPECT_TRUE(wait_event("mqtt", "\"connected\":true", mark, from_s(120)));

    EXPECT_EQ(gw->board().pace_factor(), 0);
    ASSERT_TRUE(ctl->run_line("time real 4").ok);
    EXPECT_EQ(gw->board().pace_factor(), 4);
    ASSERT_TRUE(ctl->run_line("time pause").ok);
    EXPECT_TRUE(ctl->paused());
    ASSERT_TRUE(ctl->run_line("time fast").ok);
    ASSERT_TRUE(ctl->run_line("time resume").ok);
    EXPECT_FALSE(ctl->paused());
    EXPECT_EQ(gw->board().pace_factor(), 0);
}

#endif

}  // namespace
