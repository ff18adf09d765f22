// A command reaches the field device once and as the cloud meant it, whatever the broker and the
// modem do with it: retained and repeated commands, ambiguous texts, messages too large for the
// receive path, and bursts. Through a real mosquitto; the field bus as the slaves hear it.
#include <algorithm>
#include <cstdio>
#include <thread>

#include "strict_json.h"
#include "system_fixture.h"

namespace system_test {
namespace {

size_t occurrences(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle) {
    size_t n = 0;
    for (auto it = hay.begin();
         (it = std::search(it, hay.end(), needle.begin(), needle.end())) != hay.end(); ++it) {
        ++n;
    }
    return n;
}

std::string setpoint_command(int value, const std::string& message_id) {
    std::string c = R"({"action":"0","identifier":"setpoint","deviceId":"THC-ROOM1","parameter":)" +
                    std::to_string(value);
    if (!message_id.empty()) {
        c += R"(,"messageId":")" + message_id + "\"";
    }
    return c + "}";
}

class CommandOnce : public GatewaySystem {
  protected:
    void boot(const std::string& interval = "600000") {
        start(document_with({{"inboundTime", interval}}));
        ASSERT_TRUE(run_to_ready());
    }

    std::string reply_for(const std::string& message_id) {
        auto r = next_message([&](const std::string& p) {
            return is_reply(p) &&
                   p.find("\"messageId\":\"" + message_id + "\"") != std::string::npos;
        });
        return r ? *r : std::string();
    }

    // Sends `command`, waits for the reply carrying `message_id`; the bus meanwhile.
    std::pair<std::string, std::vector<uint8_t>> exchange(const std::string& command,
                                                          const std::string& message_id) {
        gw->bus()->clear_trace();
        send_command(command);
        std::string reply = reply_for(message_id);
        return {reply, gw->bus()->bytes_from("gateway")};
    }

    bool logged(const std::string& text) const {
        for (const auto& l : gw->log().lines()) {
            if (l.text.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Publish command lines the modem received with the retain flag set and no payload.
    size_t retained_clears() const {
        size_t n = 0;
        const std::string head = "AT+QMTPUBEX=0,0,0,1,\"" + command_topic + "\",0";
        for (const auto& l : gw->modem().lines()) {
            n += l.text == head ? 1 : 0;
        }
        return n;
    }

    // Runs the board, holding virtual time for the broker's deliveries, until the modem has
    // printed `text` `n` times in all (or a generous wall-clock bound has passed).
    bool modem_printed(const std::string& text, size_t n = 1) {
        const auto give_up = std::chrono::steady_clock::now() + kWall;
        while (count_in_modem_output(text) < n && std::chrono::steady_clock::now() < give_up) {
            gw->modem().hold_mqtt(200);
            gw->board().run_for(from_ms(20));
        }
        return count_in_modem_output(text) >= n;
    }
};

// A command that can be read two ways is refused: state 0, a log line, nothing on the bus.
TEST_F(CommandOnce, AmbiguousCommandsAreRefused) {
    boot();
    struct Case {
        const char* name;
        std::string command;
        std::string id;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"parameter twice",
         R"({"action":"0","identifier":"setpoint","deviceId":"THC-ROOM1","parameter":1,"parameter":99,"messageId":"a1"})",
         "a1", true},
        {"deviceId twice",
         R"({"action":"0","identifier":"setpoint","deviceId":"NOPE","deviceId":"THC-ROOM1","parameter":5,"messageId":"a2"})",
         "a2", true},
        {"NUL in the identifier",
         R"({"action":"0","identifier":"setpoint\u0000x","deviceId":"THC-ROOM1","parameter":6,"messageId":"a3"})",
         "a3", true},
        {"NUL in the device",
         R"({"action":"0","identifier":"setpoint","deviceId":"THC-ROOM1\u0000","parameter":7,"messageId":"a4"})",
         "a4", true},
        {"a read with a member twice",
         R"({"action":"1","identifier":"fanRunning","identifier":"fanRunning","deviceId":"THC-ROOM1","messageId":"a5"})",
         "a5", true},
        // An escaped backslash before "u0000" is text, not a NUL; the same member in a nested
        // object is not at the command's level.
        {"escaped backslash is no NUL",
         R"({"action":"0","identifier":"setpoint","deviceId":"THC-ROOM1","parameter":8,"messageId":"a6\\u0000"})",
         "a6\\\\u0000", false},
        {"nested member is not a duplicate",
         R"({"action":"0","identifier":"setpoint","deviceId":"THC-ROOM1","parameter":9,"x":{"parameter":1},"messageId":"a7"})",
         "a7", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [reply, bus] = exchange(c.command, c.id);
        rig::HostJson r(reply);
        ASSERT_TRUE(r) << "no reply to " << c.command;
        EXPECT_EQ(strict_json::problem(reply), "") << reply;
        if (c.refused) {
            EXPECT_EQ(r.number("state"), 0) << reply;
            EXPECT_TRUE(bus.empty()) << "the bus carried " << bus.size() << " bytes";
        } else {
            EXPECT_EQ(r.number("state"), 1) << reply;
            EXPECT_FALSE(bus.empty());
        }
    }
    EXPECT_TRUE(logged("command refused, ambiguous: a member twice"));
    EXPECT_TRUE(logged("command refused, ambiguous: a NUL in a text"));
}

// A write is carried out once per messageId: a repeat is answered with the state it had,
// without the bus; a write without messageId cannot be recognised and goes out every time.
// Every write that reaches its point is followed by an empty retained publish on the command
// topic.
TEST_F(CommandOnce, RepeatedWriteIsAnsweredWithoutTheBus) {
    boot();
    auto first = exchange(setpoint_command(301, "rep-1"), "rep-1");
    EXPECT_NE(first.first.find("\"state\":1"), std::string::npos) << first.first;
    EXPECT_EQ(occurrences(first.second, setpoint_write(301)), 1u);
    auto again = exchange(setpoint_command(301, "rep-1"), "rep-1");
    EXPECT_NE(again.first.find("\"state\":1"), std::string::npos) << again.first;
    EXPECT_TRUE(again.second.empty()) << "a repeat reached the bus";
    EXPECT_TRUE(logged("write rep-1 repeated: answered"));
    // A messageId longer than the reply's copy is told apart by all of it.
    auto long_a = exchange(setpoint_command(302, "long-id-0001"), "long-id-0");
    auto long_b = exchange(setpoint_command(303, "long-id-0002"), "long-id-0");
    EXPECT_EQ(occurrences(long_a.second, setpoint_write(302)), 1u);
    EXPECT_EQ(occurrences(long_b.second, setpoint_write(303)), 1u);
    // Without messageId: every time.
    for (int i = 0; i < 2; ++i) {
        gw->bus()->clear_trace();
        send_command(setpoint_command(304, ""));
        ASSERT_TRUE(gw->run_until(
            [&] { return occurrences(gw->bus()->bytes_from("gateway"), setpoint_write(304)); },
            from_s(10)));
    }
    gw->board().run_for(from_s(2));
    EXPECT_EQ(retained_clears(), 6u);
}

// A retained write (a dashboard's "last value") reaches the slave once, however many writes
// come between two connections: the gateway clears it on the broker once it has carried it out,
// and the empty message the broker hands back for that is no command and no drop. The broker
// keeps retained messages across its restart (a witness shows it), so without the clear it
// would hand the write over again after more writes than the gateway remembers.
TEST_F(CommandOnce, RetainedWriteReachesTheSlaveOnceAcrossABrokerRestart) {
    broker.stop();
    broker.set_persistent(true);
    ASSERT_TRUE(broker.start());
    start(document_with({{"inboundTime", "600000"}}));
    const std::string retained = setpoint_command(777, "dash-42");
    // On the broker before the gateway subscribes: handed over at the subscription.
    ASSERT_TRUE(rig::publish("127.0.0.1", broker.port(), command_topic, retained, true));
    const std::string witness_topic = command_topic + "/witness";
    ASSERT_TRUE(rig::publish("127.0.0.1", broker.port(), witness_topic, "kept", true));
    ASSERT_TRUE(run_to_ready());
    ASSERT_TRUE(modem_printed(retained)) << "the broker never handed the retained command over";
    subscribed = true;  // the retained command came through the subscription
    EXPECT_NE(reply_for("dash-42").find("\"state\":1"), std::string::npos);
    // More live writes than the gateway remembers.
    for (int i = 0; i < 17; ++i) {
        const std::string id = "live-" + std::to_string(i);
        send_command(setpoint_command(400 + i, id));
        ASSERT_FALSE(reply_for(id).empty()) << id;
    }
    broker.stop();
    // Virtual time holds at the modem's next look until it has noticed the lost link.
    gw->modem().hold_mqtt(20000);
    ASSERT_TRUE(gw->run_until([&] { return gw->board().reset_count() >= 1; }, from_s(60)))
        << "the lost link was not noticed";
    ASSERT_TRUE(broker.start());
    sub = std::make_unique<rig::Subscriber>("127.0.0.1", broker.port(), topic);
    ASSERT_TRUE(sub->ok());
    reset_consumed();
    ASSERT_TRUE(run_to_ready(2)) << "no start-up after the broker's restart";
    // A read sent after the subscription took effect: a retained message would have come before
    // it (the broker queues retained messages at the subscription).
    const std::string marker =
        R"({"action":"1","identifier":"fanRunning","deviceId":"THC-ROOM1","messageId":"mark"})";
    for (int i = 0; i < 100 && taken[marker] == 0; ++i) {
        rig::publish("127.0.0.1", broker.port(), command_topic, marker);
        gw->modem().hold_mqtt(200);
        gw->board().run_for(from_ms(20));
    }
    ASSERT_GT(taken[marker], 0u) << "the gateway's subscription never took effect";
    EXPECT_FALSE(reply_for("mark").empty());
    EXPECT_EQ(count_in_modem_output(retained), 1u) << "the broker handed the write over again";
    EXPECT_EQ(occurrences(gw->bus()->bytes_from("gateway"), setpoint_write(777)), 1u);
    EXPECT_EQ(gw->board().reset_count(), 1u);
    // What the broker retains, as a cloud client asks for it: the command topic first, so that
    // its retained message, if any, comes before the witness's.
    rig::Child q;
    ASSERT_TRUE(q.start({"stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p",
                         std::to_string(broker.port()), "-v", "--retained-only", "-t",
                         command_topic, "-t", witness_topic, "-W", "60"}));
    EXPECT_TRUE(q.wait_output(witness_topic + " kept", kWall))
        << "the broker kept no retained message across its restart: the test shows nothing";
    q.stop();
    EXPECT_EQ(q.lines(), std::vector<std::string>{witness_topic + " kept"});
    // The empty messages that came back are neither commands nor drops.
    EXPECT_GE(count_in_modem_output(",0,\"\"\r\n"), 17u) << "the clears did not come back";
    size_t writes = 0;
    for (const auto& l : gw->log().lines()) {
        EXPECT_EQ(l.text.find("dropped"), std::string::npos) << l.text;
        if (l.text.find("Received JSON: ") != std::string::npos) {
            const bool write = l.text.find("setpoint") != std::string::npos;
            EXPECT_TRUE(write || l.text.find("\"mark\"") != std::string::npos) << l.text;
            writes += write ? 1 : 0;
        }
    }
    EXPECT_EQ(writes, 1u + 17u);
}

// Messages the receive path cannot take whole are dropped whole, counted and logged with their
// size; telemetry goes on and a command after them is answered. `whole`: the modem hands over a
// message of any size in one notice (the worst case of the family); otherwise the module drops
// what is longer than it takes.
class LargeMessage : public CommandOnce, public ::testing::WithParamInterface<bool> {};

TEST_P(LargeMessage, IsDroppedWholeAndTelemetryGoesOn) {
    boot("5000");
    gw->modem().timing().recv_oversize_whole = GetParam();
    wait_for_subscription();
    auto telemetry_count = [&] {
        size_t n = 0;
        for (const auto& l : gw->modem().lines()) {
            n += l.text.rfind("AT+QMTPUBEX=0,0,0,0,\"" + topic + "\"", 0) == 0 ? 1 : 0;
        }
        return n;
    };
    // A 2000-byte command fits the module and the buffer, not the command's 127 characters.
    std::string big(100000, 'x');
    big = R"({"action":"0","pad":")" + big + "\"}";
    std::string mid(2000, 'y');
    mid = R"({"action":"0","pad":")" + mid + "\"}";
    const size_t before = telemetry_count();
    gw->modem().hold_mqtt(2000);
    ASSERT_TRUE(rig::publish("127.0.0.1", broker.port(), command_topic, big));
    gw->modem().hold_mqtt(2000);
    ASSERT_TRUE(rig::publish("127.0.0.1", broker.port(), command_topic, mid));
    gw->board().run_for(from_s(30));
    send_command(setpoint_command(555, "after-big"));
    EXPECT_NE(reply_for("after-big").find("\"state\":1"), std::string::npos);
    gw->board().run_for(from_s(30));
    EXPECT_GE(telemetry_count(), before + 9) << "telemetry stalled";
    EXPECT_TRUE(logged("1 commands dropped: over 127 characters"));
    if (GetParam()) {
        EXPECT_TRUE(logged("1 messages dropped: over the receive buffer, last " +
                           std::to_string(big.size()) + " bytes"));
    } else {
        EXPECT_EQ(gw->modem().mqtt_recv_dropped(), 1u);
    }
    // Nothing of the large message was taken as a command.
    for (const auto& l : gw->log().lines()) {
        EXPECT_EQ(l.text.find("Received JSON: {\"action\":\"0\",\"pad\""), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Modem, LargeMessage, ::testing::Values(false, true), [](const auto& info) {
    return std::string(info.param ? "HandsOverAnySize" : "DropsPastItsLimit");
});

// A burst of 150 commands (half writes) while the broker is up, the gateway publishing replies
// while the modem still streams the notices: no restart; every command is answered or counted as
// dropped; every message on the reply topic is a reply object (no command line taken as a
// payload). The modem puts each prompt behind the notices queued before it: in bursts of their
// own, in the same burst as the last of them, or held longer than a second behind the stream.
struct PromptPlace {
    const char* name;
    bool joins_notices;
    Cycles delay;
};

class BurstWhilePublishing : public CommandOnce,
                             public ::testing::WithParamInterface<PromptPlace> {};

TEST_P(BurstWhilePublishing, EveryCommandIsAnsweredOrCounted) {
    boot();
    wait_for_subscription();
    gw->modem().timing().prompt_joins_notices = GetParam().joins_notices;
    gw->modem().timing().prompt_delay = GetParam().delay;
    const int n = 150;
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(rig::publish("127.0.0.1", broker.port(), command_topic,
                                 i % 2 == 0 ? setpoint_command(100 + i, "x" + std::to_string(i))
                                            : fan_read("x" + std::to_string(i))));
    }
    // The broker's deliveries gather in the modem's client, whose next look queues them as one
    // stream of notices, more than a second of output.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(modem_printed("\"messageId\":\"x" + std::to_string(n - 1) + "\""));
    gw->board().run_for(from_s(150));
    EXPECT_EQ(gw->board().reset_count(), 0u);
    size_t replies = 0;
    for (const std::string& p : delivered()) {
        EXPECT_TRUE(strict_json::valid(p) && p.front() == '{' && is_reply(p))
            << "not a reply: " << p;
        replies += is_reply(p) && p.find("\"messageId\":\"x") != std::string::npos ? 1 : 0;
    }
    const size_t dropped = logged_count(" commands dropped");
    size_t unsent = 0;
    for (const auto& l : gw->log().lines()) {
        unsent += l.text.find("not sent") != std::string::npos ? 1 : 0;
    }
    std::printf("150 commands: %zu answered, %zu counted as dropped, %zu replies not sent\n",
                replies, dropped, unsent);
    EXPECT_EQ(replies + dropped + unsent, static_cast<size_t>(n));
    // This modem refuses no publish: a reply not sent is a prompt the gateway missed.
    EXPECT_EQ(unsent, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modem, BurstWhilePublishing,
                         ::testing::Values(PromptPlace{"PromptInBurstsOfItsOwn", false, 0},
                                           PromptPlace{"PromptInTheNoticesBurst", true, 0},
                                           PromptPlace{"PromptLateBehindTheStream", false,
                                                       from_ms(1500)}),
                         [](const auto& info) { return std::string(info.param.name); });

// A modem that refuses the length in its message notices (AT+QMTCFG="recv/mode" answers ERROR,
// as the manual allows) hands messages over without it: see notices_framed_alike. The modem
// that takes the setting is the same test's guard.
class RecvMode : public CommandOnce, public ::testing::WithParamInterface<bool> {};

TEST_P(RecvMode, NoticesWithOrWithoutLengthAreFramedAlike) {
    notices_framed_alike(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Modem, RecvMode, ::testing::Values(true, false), [](const auto& info) {
    return std::string(info.param ? "LengthRefused" : "LengthTaken");
});

// A modem that hands its notices on slowly keeps the prompt of a reply behind them for longer
// than the gateway waits (5 s): the gateway restarts (a broker-link restart), since the modem may
// yet take the next command line as payload; nothing reaches the reply topic but replies, and
// every command the chip was handed before its restart is answered or counted as dropped.
TEST_F(CommandOnce, NoticesOutlastingThePromptWaitRestartTheLink) {
    const StreamOutcome o = stream_past_the_prompt_wait(60, from_ms(150));
    EXPECT_EQ(gw->board().reset_count(), 1u);
    ASSERT_TRUE(o.wait_ms);
    EXPECT_GE(*o.wait_ms, 5000.0);
    EXPECT_LT(*o.wait_ms, 5600.0);
    EXPECT_TRUE(
        logged("start-up after a restart for the lost broker link (+QMTSTAT); restarts "
               "for a lost broker link: 1"));
    EXPECT_GE(gw->modem().boots(), 2u) << "the modem was not powered up again";
    EXPECT_TRUE(gw->modem().mqtt_connected());
    EXPECT_TRUE(o.not_replies.empty()) << "not a reply: " << o.not_replies.front();
    EXPECT_EQ(o.unsent, 1u);
    EXPECT_EQ(logged_count(" commands dropped: restart"), o.dropped);
    std::printf(
        "%zu commands, %zu handed to the chip before its restart: %zu answered, %zu "
        "counted as dropped, %zu replies not sent\n",
        o.commands, o.before_reset, o.replies, o.dropped, o.unsent);
    const size_t accounted = o.replies + o.dropped + o.unsent;
    EXPECT_LE(accounted, o.before_reset);
    EXPECT_GE(accounted + 1, o.before_reset) << "commands lost without a word";
}

}  // namespace
}  // namespace system_test
