// A whole gateway on the virtual board against a real mosquitto broker and a real HTTP
// configuration server, seen the way a cloud client sees it: through mosquitto_sub and
// mosquitto_pub. Runs as fast as the board goes; every wait on a real process has a wall-clock
// bound of tens of seconds, every wait on the firmware a bound in virtual time.
#pragma once

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway_rig.h"
#include "peers.h"

namespace system_test {

using namespace std::chrono_literals;
using sim::Cycles;
using sim::from_ms;
using sim::from_s;

constexpr auto kWall = 30s;

// A Modbus RTU frame: the PDU and its CRC, low byte first (computed here, apart from the models).
inline std::vector<uint8_t> rtu(std::vector<uint8_t> pdu) {
    uint16_t crc = 0xFFFF;
    for (uint8_t b : pdu) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) {
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
        }
    }
    pdu.push_back(static_cast<uint8_t>(crc & 0xFF));
    pdu.push_back(static_cast<uint8_t>(crc >> 8));
    return pdu;
}
// THC-ROOM1's "setpoint" write: register 16 of slave 1.
inline std::vector<uint8_t> setpoint_write(uint16_t v) {
    return rtu({1, 6, 0, 16, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)});
}

// The example document with some members replaced (raw JSON values).
// A read of THC-ROOM1's fan state (a coil), with its messageId.
inline std::string fan_read(const std::string& message_id) {
    return R"({"action":"1","identifier":"fanRunning","deviceId":"THC-ROOM1","messageId":")" +
           message_id + R"("})";
}

inline std::string document_with(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string example = rig::example_document();
    rig::host_cjson();
    cJSON* root = cJSON_Parse(example.c_str());
    for (const auto& [key, value] : members) {
        cJSON* v = cJSON_Parse(value.c_str());
        cJSON_ReplaceItemInObjectCaseSensitive(root, key.c_str(), v);
    }
    char* text = cJSON_PrintUnformatted(root);
    std::string out = text;
    cJSON_free(text);
    cJSON_Delete(root);
    return out;
}

inline std::string json_member(const std::string& doc, const char* key) {
    return rig::HostJson(doc).text(key);
}

class GatewaySystem : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!rig::have_program("mosquitto") || !rig::have_program("mosquitto_sub")) {
            GTEST_SKIP() << "mosquitto is not installed";
        }
        ASSERT_TRUE(broker.start());
    }

    // Boots a gateway served `document` (the example with the broker filled in by default).
    void start(std::string document = {}, rig::RigOptions options = {}) {
        if (document.empty()) {
            document = rig::example_document();
        }
        doc = rig::serve_form(document, "127.0.0.1", broker.port());
        ASSERT_FALSE(doc.empty());
        options.document = doc;
        gw = std::make_unique<rig::Rig>(options);
        handed_over = 0;
        gw->modem().on_publish = [this](const std::string& t, const std::string&, bool sent) {
            handed_over += sent && t == topic ? 1 : 0;
        };
        taken.clear();
        gw->modem().on_receive = [this](const std::string&, const std::string& p) { ++taken[p]; };
        topic = json_member(doc, "messageTopic");
        command_topic = json_member(doc, "commandTopic");
        sub = std::make_unique<rig::Subscriber>("127.0.0.1", broker.port(), topic);
        ASSERT_TRUE(sub->ok()) << "mosquitto_sub did not subscribe";
        gw->boot();
    }

    // Runs until the start-up has completed `n` times in all.
    bool run_to_ready(size_t n = 1, Cycles limit = from_s(120)) {
        return gw->run_until([&] { return gw->log().ready_marks().size() >= n; }, limit);
    }

    size_t publishes() const {
        size_t n = 0;
        for (const auto& l : gw->modem().lines()) {
            n += l.text.rfind("AT+QMTPUBEX", 0) == 0 ? 1 : 0;
        }
        return n;
    }

    // Runs the gateway until a message on the topic that satisfies `pred` has reached the
    // subscriber; virtual time holds while a message the modem has published is on its way.
    std::optional<std::string> next_message(const std::function<bool(const std::string&)>& pred,
                                            Cycles limit = from_s(120)) {
        const Cycles end = gw->board().now() + limit;
        while (gw->board().now() < end) {
            auto got = sub->wait_payload(pred, 0ms, consumed);
            if (got) {
                consumed = index_after(*got);
                return got;
            }
            size_t before = publishes();
            gw->board().run_for(from_ms(50));
            if (publishes() > before) {
                // The payload follows the command line at 115200 baud.
                gw->board().run_for(from_ms(500));
                got = sub->wait_payload(pred, kWall, consumed);
                if (got) {
                    consumed = index_after(*got);
                    return got;
                }
            }
        }
        return std::nullopt;
    }

    // Publishes a command the way a cloud client does, and runs the board until the modem has
    // announced it to the firmware; the modem's looks for incoming messages hold virtual time
    // meanwhile, so this does not depend on how fast the broker delivers.
    void send_command(const std::string& payload) {
        if (!subscribed) {
            wait_for_subscription();
        }
        const size_t before = count_in_modem_output(payload);
        const size_t taken_before = taken[payload];
        ASSERT_TRUE(rig::publish("127.0.0.1", broker.port(), command_topic, payload));
        // Held only until the modem has taken the message: its notice follows in virtual time.
        for (int i = 0; i < 20 && taken[payload] == taken_before; ++i) {
            gw->modem().hold_mqtt(2000);
            gw->board().run_for(from_ms(20));
        }
        gw->run_until([&] { return count_in_modem_output(payload) > before; }, from_s(1));
        ASSERT_GT(count_in_modem_output(payload), before) << "the modem never got " << payload;
    }
    // How often the modem has taken each payload from the broker (its notice may still be due).
    std::map<std::string, size_t> taken;

    // The gateway's subscription reaches the broker a little after the modem's "OK"; a message
    // published before that is lost (QoS 0). Probes the command topic with a text that holds no
    // command until the modem passes one on.
    void wait_for_subscription() {
        const std::string probe = "subscription-probe";
        for (int i = 0; i < 100 && !subscribed; ++i) {
            rig::publish("127.0.0.1", broker.port(), command_topic, probe);
            gw->modem().hold_mqtt(200);
            gw->board().run_for(from_ms(20));
            subscribed = count_in_modem_output(probe) > 0;
        }
        ASSERT_TRUE(subscribed) << "the gateway's subscription never took effect";
    }
    bool subscribed = false;

    size_t count_in_modem_output(const std::string& text) const {
        const std::string& s = gw->modem().sent();
        size_t n = 0;
        for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) {
            ++n;
        }
        return n;
    }

    // Waits (wall clock, generously) until the subscriber has received as many messages as the
    // modem has handed to the broker on the topic, and returns what it holds: a fast run is far
    // ahead of the real broker and subscriber, so counting at once races their delivery.
    std::vector<std::string> delivered(std::chrono::milliseconds limit = kWall) {
        if (handed_over > 0) {
            sub->wait_payload([](const std::string&) { return true; }, limit, handed_over - 1);
        }
        return sub->payloads();
    }
    // Messages the modem has handed to the broker on the topic since start().
    size_t handed_over = 0;

    // A new subscriber starts counting its messages from the first.
    void reset_consumed() { consumed = 0; }

    bool is_reply(const std::string& p) const { return p.find("\"action\"") != std::string::npos; }

    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        for (const auto& l : gw->log().lines()) {
            out.push_back(l.text);
        }
        return out;
    }

    // The bound of the wait of its own each chip adds before it connects again (MQTT_JITTER_MS).
    static constexpr double kJitterBoundMs = 2048;

    // From the last line the firmware sent the modem before its n-th broker disconnect command
    // (the first of each connection attempt) to that command, in virtual milliseconds.
    std::optional<double> gap_before_connect_ms(size_t n) const {
        const auto& lines = gw->modem().lines();
        size_t seen = 0;
        for (size_t i = 1; i < lines.size(); ++i) {
            if (lines[i].text == "AT+QMTDISC=0" && ++seen == n) {
                return sim::to_ms(lines[i].at - lines[i - 1].at);
            }
        }
        return std::nullopt;
    }

    // Boots a gateway with `options`, lets the broker go away until the firmware restarts the
    // chip for the lost link, brings the broker back and runs the second start-up: how much
    // longer its connection waited than the power-on start-up's, in milliseconds.
    std::optional<double> wait_after_link_loss_ms(rig::RigOptions options) {
        start({}, options);
        if (!gw->run_until([&] { return gw->log().ready_marks().size() >= 1; }, from_s(120))) {
            return std::nullopt;
        }
        const auto first = gap_before_connect_ms(1);
        broker.stop();
        // Virtual time holds at the modem's next look until it has noticed the lost link.
        gw->modem().hold_mqtt(20000);
        const bool restarted =
            gw->run_until([&] { return gw->board().reset_count() >= 1; }, from_s(60));
        if (!first || !restarted || !broker.start()) {
            return std::nullopt;
        }
        if (!gw->run_until([&] { return gw->log().ready_marks().size() >= 2; }, from_s(120))) {
            return std::nullopt;
        }
        const auto second = gap_before_connect_ms(2);
        if (!second) {
            return std::nullopt;
        }
        return *second - *first;
    }

    // What became of a burst of read commands whose notices the modem hands on more slowly than
    // the gateway waits for a publish prompt (see stream_past_the_prompt_wait).
    struct StreamOutcome {
        size_t commands = 0;      // published
        size_t before_reset = 0;  // notices the modem had begun to send when the chip restarted
        size_t replies = 0;       // replies to them on the reply topic
        size_t dropped = 0;       // commands the log counts as dropped
        size_t unsent = 0;        // replies the log says were not sent
        std::vector<std::string> not_replies;  // anything else on the reply topic
        std::optional<double> wait_ms;         // from the last publish command to the restart
    };
    // Boots a gateway on the example document (no telemetry in the run), then publishes `n` read
    // commands while the modem hands its notices on `gap` apart: a stream of notices longer than
    // the gateway's wait for a publish prompt (5 s), the prompt of the first reply behind it. Runs
    // until the chip has restarted and started up again.
    StreamOutcome stream_past_the_prompt_wait(int n, Cycles gap, rig::RigOptions options = {}) {
        StreamOutcome out;
        start(document_with({{"inboundTime", "600000"}}), options);
        if (!run_to_ready()) {
            ADD_FAILURE() << "no start-up";
            return out;
        }
        wait_for_subscription();
        gw->modem().timing().notice_gap = gap;
        std::optional<size_t> sent_at_reset;
        gw->board().on_reset([&](const sim::ResetRecord&) {
            if (!sent_at_reset) {
                sent_at_reset = gw->modem().sent().size();
            }
        });
        auto command = [](int i) { return fan_read("s" + std::to_string(i)); };
        out.commands = static_cast<size_t>(n);
        for (int i = 0; i < n; ++i) {
            if (!rig::publish("127.0.0.1", broker.port(), command_topic, command(i))) {
                ADD_FAILURE() << "mosquitto_pub failed";
                return out;
            }
        }
        // The modem's client takes them from the broker (virtual time holding for them) and
        // queues one notice each.
        auto all_taken = [&] {
            for (int i = 0; i < n; ++i) {
                if (taken[command(i)] == 0) {
                    return false;
                }
            }
            return true;
        };
        const auto give_up = std::chrono::steady_clock::now() + kWall;
        while (!all_taken() && std::chrono::steady_clock::now() < give_up) {
            gw->modem().hold_mqtt(200);
            gw->board().run_for(from_ms(20));
        }
        if (!all_taken()) {
            ADD_FAILURE() << "the broker did not hand every command over";
            return out;
        }
        if (!gw->run_until([&] { return gw->board().reset_count() >= 1; },
                           from_s(60 + n * gap / from_s(1)))) {
            ADD_FAILURE() << "no restart";
            return out;
        }
        if (!run_to_ready(2)) {
            ADD_FAILURE() << "no start-up after the restart";
        }
        const Cycles reset_at = gw->board().resets().at(1).at;
        // A notice is handed to the line whole, at its start: the one on the line at the restart
        // reached the chip cut, if at all.
        const std::string before = gw->modem().sent().substr(0, sent_at_reset.value_or(0));
        for (int i = 0; i < n; ++i) {
            out.before_reset += before.find(command(i)) != std::string::npos ? 1 : 0;
        }
        for (const auto& l : gw->modem().lines()) {
            if (l.at < reset_at && l.text.rfind("AT+QMTPUBEX", 0) == 0) {
                out.wait_ms = sim::to_ms(reset_at - l.at);
            }
        }
        for (const std::string& p : delivered()) {
            if (!is_reply(p) || p.front() != '{' || p.back() != '}') {
                out.not_replies.push_back(p);
            }
            out.replies += p.find("\"messageId\":\"s") != std::string::npos ? 1 : 0;
        }
        out.dropped = logged_count(" commands dropped");
        for (const auto& l : log_lines()) {
            out.unsent += l.find("not sent: no prompt") != std::string::npos ? 1 : 0;
        }
        return out;
    }

    // The sum of the counts N of every log line holding "N" followed by `text`.
    size_t logged_count(const std::string& text) const {
        size_t n = 0;
        for (const auto& l : gw->log().lines()) {
            const size_t at = l.text.find(text);
            size_t b = at;
            while (at != std::string::npos && b > 0 &&
                   std::isdigit(static_cast<unsigned char>(l.text[b - 1]))) {
                --b;
            }
            n += at != std::string::npos && b < at ? std::stoul(l.text.substr(b, at - b)) : 0;
        }
        return n;
    }

    // Boots a gateway whose modem refuses the length in its message notices (`refused`; the
    // manual allows ERROR for AT+QMTCFG="recv/mode") or takes it, and checks that its commands
    // are framed alike either way: a write is answered and carried out once, the empty copy of
    // the clear that follows is no drop, and in a burst of reads whose prompts come in the burst
    // of the notice before them no prompt is missed and no command line becomes a payload; every
    // read is answered or counted. A refusal is logged once per connection.
    void notices_framed_alike(bool refused, rig::RigOptions options = {}) {
        start(document_with({{"inboundTime", "600000"}}), options);
        if (refused) {
            gw->modem().faults().error_cfgs = {"recv/mode"};
        }
        ASSERT_TRUE(run_to_ready());
        wait_for_subscription();
        EXPECT_EQ(count_in_modem_output("\",18,\"subscription-probe\"") != 0, !refused)
            << "the notices' form does not show the setting";
        size_t refusals = 0;
        for (const auto& l : log_lines()) {
            refusals += l.find("modem refused recv/mode") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(refusals, refused ? 1u : 0u);
        // A write, its reply and the clear of the command topic, whose empty copy comes back.
        gw->bus()->clear_trace();
        send_command(
            R"({"action":"0","identifier":"setpoint","deviceId":"THC-ROOM1","parameter":612,"messageId":"rm-1"})");
        auto reply = next_message([](const std::string& p) {
            return p.find(R"("messageId":"rm-1")") != std::string::npos;
        });
        ASSERT_TRUE(reply) << "no reply to the write";
        EXPECT_NE(reply->find("\"state\":1"), std::string::npos) << *reply;
        const auto write = rtu({1, 6, 0, 16, 612 >> 8, 612 & 0xFF});
        const auto heard = gw->bus()->bytes_from("gateway");
        size_t writes = 0;
        for (auto it = heard.begin();
             (it = std::search(it, heard.end(), write.begin(), write.end())) != heard.end(); ++it) {
            ++writes;
        }
        EXPECT_EQ(writes, 1u) << "the write did not reach the slave once";
        const std::string empty = refused ? "\",\"\"\r\n" : ",0,\"\"\r\n";
        const Cycles end = gw->board().now() + from_s(10);
        while (count_in_modem_output(empty) == 0 && gw->board().now() < end) {
            gw->modem().hold_mqtt(200);
            gw->board().run_for(from_ms(20));
        }
        ASSERT_NE(count_in_modem_output(empty), 0u) << "the clear did not come back";
        // Reads whose replies go out while the notices still stream (for some seconds), each
        // prompt in the burst of the last notice before it.
        gw->modem().timing().prompt_joins_notices = true;
        gw->modem().timing().notice_gap = from_ms(60);
        const int n = 40;
        auto read = [](int i) { return fan_read("q" + std::to_string(i)); };
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(rig::publish("127.0.0.1", broker.port(), command_topic, read(i)));
        }
        const auto give_up = std::chrono::steady_clock::now() + kWall;
        while (taken[read(n - 1)] == 0 && std::chrono::steady_clock::now() < give_up) {
            gw->modem().hold_mqtt(200);
            gw->board().run_for(from_ms(20));
        }
        ASSERT_GT(taken[read(n - 1)], 0u) << "the broker did not hand the burst over";
        gw->board().run_for(from_s(60));
        EXPECT_EQ(gw->board().reset_count(), 0u);
        size_t replies = 0;
        for (const std::string& p : delivered()) {
            EXPECT_TRUE(p.front() == '{' && p.back() == '}' && is_reply(p)) << "not a reply: " << p;
            replies += p.find("\"messageId\":\"q") != std::string::npos ? 1 : 0;
        }
        for (const auto& l : log_lines()) {
            // The probes are messages without a command; nothing else is dropped.
            EXPECT_TRUE(l.find("dropped") == std::string::npos ||
                        l.find("commands dropped: queue full") != std::string::npos ||
                        l.find("messages dropped: no JSON object") != std::string::npos)
                << l;
            EXPECT_EQ(l.find("not sent"), std::string::npos) << l;
        }
        EXPECT_EQ(replies + logged_count(" commands dropped"), static_cast<size_t>(n));
        EXPECT_EQ(logged_count(" messages dropped: no JSON object"),
                  count_in_modem_output("subscription-probe"));
    }

    rig::Broker broker;
    std::string doc;
    std::string topic;
    std::string command_topic;
    std::unique_ptr<rig::Rig> gw;
    std::unique_ptr<rig::Subscriber> sub;

  private:
    size_t index_after(const std::string& payload) const {
        auto all = sub->payloads();
        for (size_t i = consumed; i < all.size(); ++i) {
            if (all[i] == payload) {
                return i + 1;
            }
        }
        return all.size();
    }
    size_t consumed = 0;
};

}  // namespace system_test
