// Cloud commands through the real broker: mosquitto_pub in, the reply through mosquitto_sub,
// the field bus as the slaves hear it. Every reply must pass a strict JSON and UTF-8 validator.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "board/fwdgt.h"
#include "ec800m.h"
#include "strict_json.h"
#include "system_fixture.h"

namespace system_test {
namespace {

class Commands : public GatewaySystem {
  protected:
    void SetUp() override {
        GatewaySystem::SetUp();
        if (IsSkipped()) {
            return;
        }
        // A long interval: only command handling runs in these tests.
        start(document_with({{"inboundTime", "600000"}}));
        ASSERT_TRUE(run_to_ready());
    }

    // The reply carrying `message_id`, "" when none came.
    std::string reply_for(const std::string& message_id) {
        auto r = next_message([&](const std::string& p) {
            return is_reply(p) &&
                   p.find("\"messageId\":\"" + message_id + "\"") != std::string::npos;
        });
        return r ? *r : std::string();
    }

    struct Exchange {
        std::string reply;
        std::vector<uint8_t> bus;  // what the gateway said on the RS-485 bus meanwhile
    };
    // Sends `command` and waits for the reply carrying `message_id`.
    Exchange exchange(const std::string& command, const std::string& message_id) {
        gw->bus()->clear_trace();
        send_command(command);
        Exchange e;
        e.reply = reply_for(message_id);
        e.bus = gw->bus()->bytes_from("gateway");
        return e;
    }
};

// THC-ROOM1's "fanSwitch" is coil 0 of slave 1.
std::vector<uint8_t> fan_write(bool on) {
    return rtu({1, 5, 0, 0, static_cast<uint8_t>(on ? 0xFF : 0), 0});
}

std::string hex(const std::vector<uint8_t>& b) {
    std::string s;
    for (uint8_t x : b) {
        char t[4];
        std::snprintf(t, sizeof t, "%02X ", x);
        s += t;
    }
    return s;
}

// A command naming nothing configured gets one defined answer: state 0, echoing its texts.
TEST_F(Commands, UnknownDeviceActionOrPointIsAnsweredWithState0) {
    struct Case {
        const char* command;
        const char* id;
    };
    const Case cases[] = {
        {R"({"action":"0","identifier":"setpoint","deviceId":"NOPE","parameter":1,"messageId":"u1"})",
         "u1"},
        {R"({"action":"7","identifier":"setpoint","deviceId":"THC-ROOM1","messageId":"u2"})", "u2"},
        {R"({"action":"0","identifier":"nothing","deviceId":"THC-ROOM1","messageId":"u3"})", "u3"},
        {R"({"action":"1","identifier":"temperature","deviceId":"THC-ROOM1","messageId":"u4"})",
         "u4"},
    };
    for (const Case& c : cases) {
        send_command(c.command);
        std::string reply = reply_for(c.id);
        rig::HostJson r(reply);
        ASSERT_TRUE(r) << "no reply to " << c.command;
        EXPECT_EQ(r.number("state"), 0) << reply;
        EXPECT_EQ(r.size(), 5) << reply;
    }
}

TEST_F(Commands, InvalidJsonGivesOnlyTheLogLine) {
    auto replies = [&] {
        auto all = delivered();
        return std::count_if(all.begin(), all.end(),
                             [&](const std::string& p) { return is_reply(p); });
    };
    const auto before = replies();
    send_command(R"({"action":"0",identifier})");
    send_command(R"({"action":"0","identifier":"x","deviceId":"NOPE","messageId":"after"})");
    ASSERT_FALSE(reply_for("after").empty());
    // Only the reply to the second command came.
    EXPECT_EQ(replies(), before + 1);
    auto lines = log_lines();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) {
                               return l.find("Received JSON: {\"action\":\"0\",identifier}") !=
                                      std::string::npos;
                           }),
              lines.end());
}

TEST_F(Commands, TwoQueuedCommandsAreAnsweredInOrder) {
    send_command(R"({"action":"0","identifier":"a","deviceId":"NOPE","messageId":"first"})");
    send_command(R"({"action":"1","identifier":"b","deviceId":"NOPE","messageId":"second"})");
    auto r1 = next_message([&](const std::string& p) { return is_reply(p); });
    auto r2 = next_message([&](const std::string& p) { return is_reply(p); });
    ASSERT_TRUE(r1 && r2);
    EXPECT_NE(r1->find("\"first\""), std::string::npos) << *r1;
    EXPECT_NE(r2->find("\"second\""), std::string::npos) << *r2;
}

// Texts echoed from the command are escaped: the reply is valid JSON carrying them unchanged.
TEST_F(Commands, EchoedTextsAreEscaped) {
    send_command(R"({"action":"1","identifier":"x\"y","deviceId":"NOPE","messageId":"q\"\\z"})");
    auto r = next_message([&](const std::string& p) { return is_reply(p); });
    ASSERT_TRUE(r);
    rig::HostJson j(*r);
    ASSERT_TRUE(j) << *r;
    EXPECT_EQ(j.text("messageId"), "q\"\\z");
    EXPECT_EQ(j.text("identifier"), "x\"y");
}

// A slave that does not answer: the write is reported failed.
TEST_F(Commands, WriteWithoutAnsweringSlaveReportsState0) {
    gw->slave(1)->set_fault(sim::ModbusSlave::Fault::kSilent, 1000);
    send_command(
        R"({"action":"0","identifier":"setpoint","deviceId":"THC-ROOM1","parameter":1234,"messageId":"42"})");
    EXPECT_EQ(
        reply_for("42"),
        R"({"action":"0","identifier":"setpoint","deviceId":"THC-ROOM1","messageId":"42","state":0})");
}

TEST_F(Commands, RegisterWriteIsCarriedOutAndConfirmed) {
    send_command(
        R"({"action":"0","identifier":"setpoint","deviceId":"THC-ROOM1","parameter":1234,"messageId":"42"})");
    EXPECT_EQ(
        reply_for("42"),
        R"({"action":"0","identifier":"setpoint","deviceId":"THC-ROOM1","messageId":"42","state":1})");
    EXPECT_EQ(gw->slave(1)->holding_register(16), 1234);
}

// A field device receives only a value that the command holds and that the point takes: any
// other write is answered with state 0 and puts nothing on the bus.
TEST_F(Commands, WritesCarryOnlyValuesTheCommandHolds) {
    struct Case {
        const char* identifier;
        const char* members;  // what follows "identifier" and "deviceId"
        std::vector<uint8_t> bus;
        int state;
    };
    const std::vector<uint8_t> none;
    const Case cases[] = {
        // Register writes: 0..65535, integral.
        {"setpoint", R"("parameter":0)", setpoint_write(0), 1},
        {"setpoint", R"("parameter":65535)", setpoint_write(65535), 1},
        {"setpoint", R"("parameter":215)", setpoint_write(215), 1},
        {"setpoint", R"("parameter":21.0)", setpoint_write(21), 1},
        {"setpoint", R"("parameter":1e3)", setpoint_write(1000), 1},
        {"setpoint", R"("parameter":-0)", setpoint_write(0), 1},
        {"setpoint", "", none, 0},
        {"setpoint", R"("parameter":-5)", none, 0},
        {"setpoint", R"("parameter":-1)", none, 0},
        {"setpoint", R"("parameter":65536)", none, 0},
        {"setpoint", R"("parameter":4294967296)", none, 0},
        {"setpoint", R"("parameter":1e30)", none, 0},
        {"setpoint", R"("parameter":-1e30)", none, 0},
        {"setpoint", R"("parameter":21.7)", none, 0},
        {"setpoint", R"("parameter":0.5)", none, 0},
        {"setpoint", R"("parameter":"abc")", none, 0},
        {"setpoint", R"("parameter":"5")", none, 0},
        {"setpoint", R"("parameter":null)", none, 0},
        {"setpoint", R"("parameter":true)", none, 0},
        {"setpoint", R"("parameter":[5])", none, 0},
        {"setpoint", R"("parameter":{"v":5})", none, 0},
        {"setpoint", R"("Parameter":5)", none, 0},
        // Coil writes: the byte of the coil write, 0 OFF and 1..255 ON.
        {"fanSwitch", R"("parameter":0)", fan_write(false), 1},
        {"fanSwitch", R"("parameter":1)", fan_write(true), 1},
        {"fanSwitch", R"("parameter":255)", fan_write(true), 1},
        {"fanSwitch", R"("parameter":256)", none, 0},
        {"fanSwitch", R"("parameter":-1)", none, 0},
        {"fanSwitch", R"("parameter":0.5)", none, 0},
        {"fanSwitch", R"("parameter":true)", none, 0},
        {"fanSwitch", "", none, 0},
    };
    int id = 0;
    for (const Case& c : cases) {
        const std::string mid = "w" + std::to_string(id++);
        std::string members = c.members;
        const std::string command = R"({"action":"0","identifier":")" + std::string(c.identifier) +
                                    R"(","deviceId":"THC-ROOM1",)" + members +
                                    (members.empty() ? "" : ",") + R"("messageId":")" + mid +
                                    R"("})";
        SCOPED_TRACE(command);
        Exchange e = exchange(command, mid);
        ASSERT_FALSE(e.reply.empty()) << "no reply";
        EXPECT_EQ(strict_json::problem(e.reply), "") << e.reply;
        EXPECT_EQ(e.reply, R"({"action":"0","identifier":")" + std::string(c.identifier) +
                               R"(","deviceId":"THC-ROOM1","messageId":")" + mid + R"(","state":)" +
                               std::to_string(c.state) + "}");
        EXPECT_EQ(hex(e.bus), hex(c.bus));
    }
}

// An action is "0" or "1" exactly: anything else is no write and no read.
TEST_F(Commands, ActionIsZeroOrOneExactly) {
    const char* actions[] = {R"("0xyz")", R"("1abc")", R"("00")", R"("")",   R"(" 0")",
                             R"(0)",      R"(1)",      R"(null)", R"(["0"])"};
    int id = 0;
    for (const char* a : actions) {
        const std::string mid = "a" + std::to_string(id++);
        const std::string command = std::string(R"({"action":)") + a +
                                    R"(,"identifier":"setpoint","deviceId":"THC-ROOM1",)"
                                    R"("parameter":7,"messageId":")" +
                                    mid + R"("})";
        SCOPED_TRACE(command);
        Exchange e = exchange(command, mid);
        rig::HostJson r(e.reply);
        ASSERT_TRUE(r) << "no reply";
        EXPECT_EQ(strict_json::problem(e.reply), "") << e.reply;
        EXPECT_EQ(r.number("state"), 0) << e.reply;
        EXPECT_TRUE(e.bus.empty()) << hex(e.bus);
    }
    EXPECT_NE(gw->slave(1)->holding_register(16), 7);
}

TEST_F(Commands, CoilReadReportsTheCoilState) {
    gw->slave(1)->set_coil(0, true);
    gw->slave(1)->set_coil(1, false);
    send_command(
        R"({"action":"1","identifier":"fanRunning","deviceId":"THC-ROOM1","messageId":"c1"})");
    EXPECT_EQ(
        reply_for("c1"),
        R"({"action":"1","identifier":"fanRunning","deviceId":"THC-ROOM1","messageId":"c1","state":1,"parameter":1})");
    // Bit 0 is the point's own coil, whatever its neighbours are.
    gw->slave(1)->set_coil(0, false);
    gw->slave(1)->set_coil(1, true);
    send_command(
        R"({"action":"1","identifier":"fanRunning","deviceId":"THC-ROOM1","messageId":"c2"})");
    EXPECT_EQ(
        reply_for("c2"),
        R"({"action":"1","identifier":"fanRunning","deviceId":"THC-ROOM1","messageId":"c2","state":1,"parameter":0})");
}

TEST_F(Commands, MeterReadAnswersWithTheFirstPointWhateverTheIdentifier) {
    ASSERT_TRUE(gw->meter("210220003011")->set_value(0x00000000, 15234.56));
    send_command(
        R"({"action":"1","identifier":"voltageA","deviceId":"METER-07-A","messageId":"m1"})");
    EXPECT_EQ(
        reply_for("m1"),
        R"({"action":"1","identifier":"energyTotal","deviceId":"METER-07-A","messageId":"m1","state":1,"value":15234.56})");
    gw->meter("210220003011")->set_fault(sim::Dlt645Meter::Fault::kSilent, 1000);
    send_command(R"({"action":"1","identifier":"x","deviceId":"METER-07-A","messageId":"m2"})");
    EXPECT_EQ(
        reply_for("m2"),
        R"({"action":"1","identifier":"energyTotal","deviceId":"METER-07-A","messageId":"m2","state":0})");
}

// Each command is taken whole, however its texts and members nest: the reply names its own
// messageId and the command did what it asked.
TEST_F(Commands, CommandsAreTakenApartWhole) {
    struct Case {
        std::string command;
        std::string message_id;  // as it stands, escaped, in the reply
    };
    const Case cases[] = {
        {R"({"action":"1","identifier":"x","deviceId":"NOPE","messageId":"a}b"})", "a}b"},
        {R"({"action":"1","identifier":"x","deviceId":"NOPE","messageId":"{{"})", "{{"},
        {R"({"action":"1","identifier":"x","deviceId":"NOPE","messageId":"q\"}"})", R"(q\"})"},
        {R"({"action":"1","meta":{"source":{"id":"c1"}},"identifier":"x","deviceId":"NOPE","messageId":"n1"})",
         "n1"},
        {R"({"meta":{"action":"0"},"action":"1","identifier":"x","deviceId":"NOPE","messageId":"n2"})",
         "n2"},
        {"{\r\n  \"action\": \"1\",\r\n  \"identifier\": \"x\",\r\n  \"deviceId\": \"NOPE\",\r\n"
         "  \"messageId\": \"p1\"\r\n}",
         "p1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        send_command(c.command);
        const std::string reply = reply_for(c.message_id);
        ASSERT_FALSE(reply.empty()) << "no reply";
        EXPECT_EQ(strict_json::problem(reply), "") << reply;
        EXPECT_EQ(reply, R"({"action":"1","identifier":"x","deviceId":"NOPE","messageId":")" +
                             c.message_id + R"(","state":0})");
    }
}

// Echoed texts are cut at a character boundary and never carry invalid UTF-8.
TEST_F(Commands, EchoedTextsAreValidUtf8) {
    struct Case {
        std::string message_id;  // as sent, raw bytes inside the JSON string
        std::string echoed;      // the reply's messageId member, decoded
    };
    const std::string euro = "\xE2\x82\xAC";
    const Case cases[] = {
        {"ab" + euro + euro + euro, "ab" + euro + euro},  // 11 bytes; the 9-byte copy ends whole
        {"12345678" + euro, "12345678"},
        {"1234567" + euro, "1234567"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"x\xFFy", "x\xEF\xBF\xBDy"},  // a byte of no character becomes U+FFFD
        {"\xED\xA0\x80z", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},  // an encoded surrogate
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message_id);
        const size_t before = sub->payloads().size();
        send_command(R"({"action":"1","identifier":"x","deviceId":"NOPE","messageId":")" +
                     c.message_id + R"("})");
        auto r = next_message([&](const std::string& p) { return is_reply(p); });
        ASSERT_TRUE(r) << "no reply";
        EXPECT_EQ(sub->payloads().size(), before + 1);
        EXPECT_EQ(strict_json::problem(*r), "") << *r;
        rig::HostJson j(*r);
        ASSERT_TRUE(j) << *r;
        EXPECT_EQ(j.text("messageId"), c.echoed);
    }
}

// A command's CR and LF reach the maintenance log escaped: one log line, no line of its making.
TEST_F(Commands, LogLineEscapesControlCharacters) {
    const std::string fake = "LOG[INFO ][main                :  99] fake";
    send_command("{\"action\":\"1\",\"identifier\":\"x\r\n" + fake +
                 "\",\"deviceId\":\"NOPE\",\"messageId\":\"l1\"}");
    (void)reply_for("l1");
    bool escaped = false;
    for (const std::string& l : log_lines()) {
        EXPECT_NE(l.rfind("LOG[INFO ][main", 0), 0u) << "a command made a log line: " << l;
        escaped = escaped || l.find("\"identifier\":\"x\\r\\n" + fake) != std::string::npos;
        for (char ch : l) {
            EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20) << l;
        }
    }
    EXPECT_TRUE(escaped);
}

// A burst of 50 commands within one second: every one is answered, in order, and none dropped.
TEST_F(Commands, BurstOfFiftyCommandsWithinOneSecondAllAnswered) {
    wait_for_subscription();
    const int n = 50;
    auto command = [](int i) { return fan_read("b" + std::to_string(i)); };
    // All 50 reach the broker while virtual time stands still.
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(rig::publish("127.0.0.1", broker.port(), command_topic, command(i)));
    }
    // The modem passes on one message per look for incoming messages (every 20 ms), so they
    // reach the gateway over about a second.
    const std::string first_id = "\"messageId\":\"b0\"";
    const std::string last_id = "\"messageId\":\"b" + std::to_string(n - 1) + "\"";
    Cycles first = 0;
    for (int i = 0; i < 1000 && count_in_modem_output(last_id) == 0; ++i) {
        gw->modem().hold_mqtt(2000);
        gw->board().run_for(from_ms(5));
        if (first == 0 && count_in_modem_output(first_id) != 0) {
            first = gw->board().now();
        }
    }
    ASSERT_EQ(count_in_modem_output(last_id), 1u);
    ASSERT_NE(first, 0u);
    const Cycles arrived = gw->board().now();
    EXPECT_LE(arrived - first, from_ms(1500)) << "the burst came slower than planned";
    for (int i = 0; i < n; ++i) {
        const std::string reply = reply_for("b" + std::to_string(i));
        ASSERT_FALSE(reply.empty()) << "no reply to command " << i;
        EXPECT_EQ(strict_json::problem(reply), "") << reply;
        EXPECT_NE(reply.find("\"state\":1"), std::string::npos) << reply;
    }
    std::printf("50 commands arrived over %.3f s and were all answered %.3f s after the first\n",
                sim::to_s(arrived - first), sim::to_s(gw->board().now() - first));
    for (const std::string& l : log_lines()) {
        EXPECT_EQ(l.find("commands dropped"), std::string::npos) << l;
    }
}

// A message of many empty objects: each is a command of its own and is answered, while the
// acquisition keeps its rhythm and the watchdog, running at its longest time-out, never expires.
class CommandFlood : public GatewaySystem {
  protected:
    // Publish command lines the modem received, with the announced length.
    std::vector<std::pair<Cycles, size_t>> publish_lines() const {
        std::vector<std::pair<Cycles, size_t>> out;
        for (const auto& l : gw->modem().lines()) {
            const size_t comma = l.text.rfind(',');
            if (l.text.rfind("AT+QMTPUBEX", 0) == 0 && comma != std::string::npos) {
                out.emplace_back(l.at, std::stoul(l.text.substr(comma + 1)));
            }
        }
        return out;
    }
    // Replies are shorter than 300 bytes, telemetry messages of the example longer.
    static constexpr size_t kReplyMax = 300;
    size_t reply_publishes() const {
        size_t n = 0;
        for (const auto& [at, len] : publish_lines()) {
            n += len <= kReplyMax ? 1 : 0;
        }
        return n;
    }
    std::vector<Cycles> telemetry_times() const {
        std::vector<Cycles> t;
        for (const auto& [at, len] : publish_lines()) {
            if (len > kReplyMax) {
                t.push_back(at);
            }
        }
        return t;
    }
    // Runs until the modem has published `n` replies in all, then waits (wall clock) for the
    // subscriber to hold them; returns the replies it holds.
    std::vector<std::string> replies_after(size_t n, Cycles limit) {
        gw->run_until([&] { return reply_publishes() >= n; }, limit);
        gw->board().run_for(from_ms(500));  // the last payload leaves the line
        std::vector<std::string> replies;
        const auto give_up = std::chrono::steady_clock::now() + kWall;
        for (;;) {
            replies.clear();
            for (const std::string& p : sub->payloads()) {
                if (is_reply(p)) {
                    replies.push_back(p);
                }
            }
            if (replies.size() >= n || std::chrono::steady_clock::now() > give_up) {
                return replies;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
};

TEST_F(CommandFlood, NeitherStarvesAcquisitionNorLetsTheWatchdogExpire) {
    rig::RigOptions o;
    o.fwdgt_prestarted = true;  // prescaler /256, reload 0xFFF: about 26 s
    const int interval_ms = 5000;
    start(document_with({{"inboundTime", std::to_string(interval_ms)}}), o);
    ASSERT_TRUE(run_to_ready());
    ASSERT_TRUE(gw->run_until([&] { return telemetry_times().size() >= 3; }, from_s(60)));
    std::vector<Cycles> calm = telemetry_times();
    const Cycles period = calm[2] - calm[1];

    const int n = 200;
    std::string flood;
    for (int i = 0; i < n; ++i) {
        flood += "{}";
    }
    send_command(flood);
    const Cycles flooded = gw->board().now();
    auto replies = replies_after(n, from_s(300));
    ASSERT_EQ(replies.size(), static_cast<size_t>(n));
    for (const std::string& r : replies) {
        EXPECT_EQ(strict_json::problem(r), "") << r;
        EXPECT_EQ(r, R"({"action":"","identifier":"","deviceId":"","messageId":"","state":0})");
    }
    const Cycles answered = gw->board().now();
    std::vector<Cycles> t = telemetry_times();
    size_t during = 0;
    Cycles longest = 0;
    for (size_t i = 1; i < t.size(); ++i) {
        if (t[i] > flooded && t[i - 1] < answered) {
            ++during;
            longest = std::max(longest, t[i] - t[i - 1]);
        }
    }
    std::printf(
        "telemetry every %.3f s calm, at most %.3f s apart while %d commands were handled\n",
        sim::to_s(period), sim::to_s(longest), n);
    EXPECT_GE(during, 3u) << "acquisition starved";
    // One command's handling: at most a second for the prompt, one for the OK and the
    // master's one-second time-out; these commands take a fraction of it.
    EXPECT_LE(longest, period + from_ms(1000));
    for (const auto& r : gw->board().resets()) {
        EXPECT_NE(r.cause, sim::ResetCause::kWatchdog) << "at " << sim::to_s(r.at) << " s";
    }
    EXPECT_EQ(gw->log().ready_marks().size(), 1u);
}

// A gateway without a configuration (no devices, no interval) keeps a sane pace: one pass a
// second, the LED blinking, the watchdog fed.
TEST_F(CommandFlood, UnconfiguredGatewayKeepsItsPaceAndFeedsTheWatchdog) {
    // A document that names nothing but the broker, and one a byte longer than the download
    // takes (the start-up's retries outlast any watchdog, so that one runs without).
    std::string oversized = rig::example_document();
    const std::string pad_key = "{\"pad\":\"";
    oversized.insert(1, "\"pad\":\"\",");
    const size_t served = rig::serve_form(oversized, "127.0.0.1", broker.port()).size();
    ASSERT_LT(served, static_cast<size_t>(HTTP_DOCUMENT_MAX));
    oversized.insert(pad_key.size(), std::string(HTTP_DOCUMENT_MAX + 1 - served, 'p'));
    ASSERT_EQ(rig::serve_form(oversized, "127.0.0.1", broker.port()).size(),
              HTTP_DOCUMENT_MAX + 1u);
    struct Case {
        const char* name;
        std::string document;
        bool watchdog;
    };
    const Case cases[] = {
        {"empty document", R"({"messageTopic":"gw/u/message","commandTopic":"gw/u/command"})",
         true},
        {"oversized document", oversized, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig::RigOptions o;
        o.fwdgt_prestarted = c.watchdog;
        start(c.document, o);
        std::vector<Cycles> led;
        gw->board().pins().watch(sim::Pin{'B', 11},
                                 [&](bool) { led.push_back(gw->board().now()); });
        ASSERT_TRUE(run_to_ready(1, from_s(200)));
        const Cycles ready = gw->log().ready_marks().front();
        gw->board().run_for(from_s(120));
        size_t toggles = 0;
        Cycles shortest = from_s(1000);
        Cycles previous = 0;
        for (Cycles t : led) {
            if (t > ready) {
                ++toggles;
                if (previous != 0) {
                    shortest = std::min(shortest, t - previous);
                }
                previous = t;
            }
        }
        // About one toggle a second; the attempts to reach a broker the document does not name
        // take some of the seconds.
        EXPECT_GE(toggles, 80u);
        EXPECT_GE(shortest, from_ms(999));
        for (const auto& r : gw->board().resets()) {
            EXPECT_NE(r.cause, sim::ResetCause::kWatchdog) << "at " << sim::to_s(r.at) << " s";
        }
        EXPECT_EQ(gw->log().ready_marks().size(), 1u);
        EXPECT_TRUE(telemetry_times().empty()) << "a configuration was taken after all";
        sub.reset();
        gw.reset();
    }
}

// A message topic that holds the prompt character: replies and telemetry still go out whole,
// and no command line is ever published as data.
TEST_F(CommandFlood, TopicWithThePromptCharacter) {
    start(document_with({{"inboundTime", "3000"}, {"messageTopic", "\"gw>1/message\""}}));
    ASSERT_TRUE(run_to_ready());
    for (int i = 0; i < 3; ++i) {
        send_command(fan_read("t" + std::to_string(i)));
    }
    auto replies = replies_after(3, from_s(60));
    ASSERT_EQ(replies.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(strict_json::problem(replies[i]), "") << replies[i];
        EXPECT_NE(replies[i].find("\"messageId\":\"t" + std::to_string(i) + "\",\"state\":1"),
                  std::string::npos)
            << replies[i];
    }
    ASSERT_TRUE(gw->run_until([&] { return !telemetry_times().empty(); }, from_s(60)));
    auto t = next_message(
        [](const std::string& p) { return p.find("\"data\":[") != std::string::npos; });
    ASSERT_TRUE(t);
    EXPECT_EQ(strict_json::problem(*t), "") << *t;
    for (const std::string& p : sub->payloads()) {
        EXPECT_EQ(p.find("AT+"), std::string::npos) << "a command line went out as data: " << p;
    }
}

}  // namespace
}  // namespace system_test
