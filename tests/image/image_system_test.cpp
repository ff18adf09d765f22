// The image a user flashes, run instruction by instruction on the emulated Cortex-M3: start-up,
// telemetry through a real mosquitto, a command, the configuration download and its check, a
// firmware upload over the maintenance port, and the watchdog.
#include <cmath>
#include <regex>
#include <thread>
#include <vector>

#include "board/core_scs.h"
#include "board/fwdgt.h"
#include "board/usart.h"
#include "devices/maintenance_pc.h"
#include "image_fixture.h"

namespace image_test {
namespace {

using sim::Cycles;
using sim::from_ms;
using sim::from_s;
using system_test::json_member;

TEST_F(ImageSystem, BootsAndItsTelemetryReachesTheBroker) {
    start({}, on_chip());
    ASSERT_NE(gw->board().emulated(), nullptr);
    ASSERT_TRUE(run_to_ready());
    auto t = next_message([&](const std::string& p) { return !is_reply(p); });
    ASSERT_TRUE(t) << "no telemetry";
    rig::HostJson j(*t);
    ASSERT_TRUE(j) << *t;
    EXPECT_EQ(j.text("deviceId"), json_member(doc, "deviceId"));
    // Every read point of the example document, with newlib-nano's float formatting.
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(j.get(), "data")), 19) << *t;
    EXPECT_NE(t->find(R"({"deviceId":"THC-ROOM1","setpoint": 22.00})"), std::string::npos) << *t;
    EXPECT_NE(t->find(R"({"deviceId":"VFD-PUMP2","runHours": 1234})"), std::string::npos) << *t;
    EXPECT_TRUE(std::regex_search(*t, std::regex(R"("voltageA": 2[0-9][0-9]\.[0-9][0-9])"))) << *t;
    // The start-up ran on the core: the SysTick and the serial ports' interrupts were taken.
    EXPECT_GT(core().exceptions_taken(), 10000u);
    EXPECT_GT(gw->board().core().entries(15), 18000u);   // 1 ms ticks for the 18 s start-up
    EXPECT_GT(gw->board().core().entries(16 + 37), 0u);  // USART0: the modem's bursts
}

// After a restart for the lost broker link the image waits a time of its chip's own before it
// connects: below the bound, different for neighbouring IDs, and the host build's for the same ID.
// Paced to real time, as `./run --elf` runs it: the idle millisecond ticks go through the tick
// run, and a command published from outside still reaches the waiting firmware as it comes.
TEST_F(ImageSystem, PacedChipGatewayTakesACommandAsItComesBetweenTicks) {
    rig::RigOptions options = on_chip();
    options.realtime = true;
    start(system_test::document_with({{"inboundTime", "3000"}}), options);
    ASSERT_TRUE(run_to_ready(1, from_s(60)));
    wait_for_subscription();
    const uint64_t ticks_before = core().run_ticks();
    ASSERT_TRUE(rig::publish(
        "127.0.0.1", broker.port(), command_topic,
        R"({"action":"0","identifier":"setpoint","deviceId":"THC-ROOM1","parameter":215,"messageId":"78"})"));
    const Cycles sent_at = gw->board().now();
    auto reply = next_message(
        [](const std::string& p) { return p.find(R"("messageId":"78")") != std::string::npos; },
        from_s(20));
    ASSERT_TRUE(reply) << "no reply to the command";
    EXPECT_NE(reply->find(R"("state":1)"), std::string::npos) << *reply;
    // The gateway looks for commands once a second.
    EXPECT_LT(sim::to_ms(gw->board().now() - sent_at), 3000.0);
    EXPECT_GT(core().run_ticks(), ticks_before + 100);
}

TEST_F(ImageSystem, FirstConnectionAfterALinkLossWaitsAsTheHostBuildDoes) {
    std::vector<double> on_core;
    for (uint32_t word0 : {0x00000005u, 0x00000006u}) {
        SCOPED_TRACE(testing::Message() << "unique ID word 0 " << word0);
        rig::RigOptions o;
        o.unique_id = {word0, 0x0A3B1C2Du, 0x47584931u};
        const auto host = wait_after_link_loss_ms(o);
        const auto chip = wait_after_link_loss_ms(on_chip(o));
        ASSERT_TRUE(host && chip);
        ASSERT_NE(gw->board().emulated(), nullptr);
        EXPECT_GE(*chip, -1.0);
        EXPECT_LT(*chip, kJitterBoundMs + 1.0);
        EXPECT_NEAR(*chip, *host, 2.0);
        on_core.push_back(*chip);
    }
    EXPECT_GT(std::abs(on_core[0] - on_core[1]), 5.0);
}

// The write is then cleared on the broker (an empty retained publish on the command topic),
// whose copy comes back as an empty message and is neither a command nor a drop.
TEST_F(ImageSystem, RegisterWriteIsAnsweredWithState1AndClearedOnTheBroker) {
    start(system_test::document_with({{"inboundTime", "600000"}}), on_chip());
    ASSERT_TRUE(run_to_ready());
    send_command(
        R"({"action":"0","identifier":"setpoint","deviceId":"THC-ROOM1","parameter":1234,"messageId":"42"})");
    auto r = next_message([&](const std::string& p) {
        return is_reply(p) && p.find(R"("messageId":"42")") != std::string::npos;
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(
        *r,
        R"({"action":"0","identifier":"setpoint","deviceId":"THC-ROOM1","messageId":"42","state":1})");
    EXPECT_EQ(gw->slave(1)->holding_register(16), 1234);
    const std::string clear = "AT+QMTPUBEX=0,0,0,1,\"" + command_topic + "\",0";
    const std::string copy = "+QMTRECV: 0,0,\"" + command_topic + "\",0,\"\"";
    ASSERT_TRUE(gw->run_until(
        [&] {
            gw->modem().hold_mqtt(200);
            return count_in_modem_output(copy) != 0;
        },
        from_s(10)))
        << "no clear came back";
    size_t clears = 0;
    for (const auto& l : gw->modem().lines()) {
        clears += l.text == clear ? 1 : 0;
    }
    EXPECT_EQ(clears, 1u);
    // The next command's handling reports the drops counted since: the subscription probes
    // (texts without an object) only.
    send_command(
        R"({"action":"1","identifier":"fanRunning","deviceId":"THC-ROOM1","messageId":"43"})");
    ASSERT_TRUE(next_message([&](const std::string& p) {
        return is_reply(p) && p.find(R"("messageId":"43")") != std::string::npos;
    }));
    for (const auto& l : log_lines()) {
        EXPECT_TRUE(l.find("dropped") == std::string::npos ||
                    l.find(" messages dropped: no JSON object") != std::string::npos)
            << l;
    }
    EXPECT_EQ(logged_count(" messages dropped: no JSON object"),
              count_in_modem_output("subscription-probe"));
}

// A burst of commands whose replies the chip publishes while the modem still streams the
// notices, each prompt in the same burst as the last notice queued before it: every command is
// answered or counted as dropped, every message on the reply topic is a reply object.
TEST_F(ImageSystem, PromptAmongNoticesOfABurstIsTaken) {
    start(system_test::document_with({{"inboundTime", "600000"}}), on_chip());
    ASSERT_TRUE(run_to_ready());
    wait_for_subscription();
    gw->modem().timing().prompt_joins_notices = true;
    const int n = 40;
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(rig::publish(
            "127.0.0.1", broker.port(), command_topic,
            (i % 2 == 0
                 ? R"({"action":"0","identifier":"setpoint","deviceId":"THC-ROOM1","parameter":7,)"
                 : R"({"action":"1","identifier":"fanRunning","deviceId":"THC-ROOM1",)") +
                std::string(R"("messageId":"b)") + std::to_string(i) + "\"}"));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string last = "\"messageId\":\"b" + std::to_string(n - 1) + "\"";
    ASSERT_TRUE(gw->run_until(
        [&] {
            gw->modem().hold_mqtt(200);
            return count_in_modem_output(last) != 0;
        },
        from_s(30)));
    gw->board().run_for(from_s(60));
    size_t replies = 0;
    for (const std::string& p : delivered()) {
        EXPECT_TRUE(p.front() == '{' && p.back() == '}' && is_reply(p)) << "not a reply: " << p;
        replies += p.find("\"messageId\":\"b") != std::string::npos ? 1 : 0;
    }
    const size_t dropped = logged_count(" commands dropped");
    size_t unsent = 0;
    for (const auto& l : log_lines()) {
        unsent += l.find("not sent") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(unsent, 0u);
    EXPECT_EQ(replies + dropped, static_cast<size_t>(n));
    EXPECT_EQ(gw->board().reset_count(), 0u);
}

// The chip image under a stream of notices that outlasts its wait for a publish prompt: it
// restarts the link, publishes nothing but replies, and counts what its restart drops.
TEST_F(ImageSystem, NoticesOutlastingThePromptWaitRestartTheLink) {
    const StreamOutcome o = stream_past_the_prompt_wait(40, from_ms(200), on_chip());
    EXPECT_EQ(gw->board().reset_count(), 1u);
    ASSERT_TRUE(o.wait_ms);
    EXPECT_GE(*o.wait_ms, 5000.0);
    EXPECT_LT(*o.wait_ms, 5600.0);
    bool counted_restart = false;
    for (const auto& l : log_lines()) {
        counted_restart |= l.find("restarts for a lost broker link: 1,") != std::string::npos;
    }
    EXPECT_TRUE(counted_restart);
    EXPECT_TRUE(gw->modem().mqtt_connected());
    EXPECT_TRUE(o.not_replies.empty()) << "not a reply: " << o.not_replies.front();
    EXPECT_EQ(o.unsent, 1u);
    const size_t accounted = o.replies + o.dropped + o.unsent;
    EXPECT_LE(accounted, o.before_reset);
    EXPECT_GE(accounted + 1, o.before_reset) << "commands lost without a word";
}

// The chip image with a modem that refuses the length in its message notices frames them
// without it, as it does with the length.
TEST_F(ImageSystem, NoticesWithoutLengthAreFramedAlike) {
    notices_framed_alike(true, on_chip());
}

// The document comes with the modem's size and checksum; a transfer that fails the check is
// fetched again from the modem's file, and either way the gateway uses the served document.
TEST_F(ImageSystem, ConfigurationDownloadIsCheckedAndUsed) {
    struct Case {
        unsigned corrupted;
        size_t transfers;
    };
    for (const Case c : {Case{0, 1}, Case{1, 2}}) {
        SCOPED_TRACE("corrupted transfers: " + std::to_string(c.corrupted));
        subscribed = false;
        reset_consumed();
        start({}, on_chip());
        gw->modem().faults().corrupt_downloads = c.corrupted;
        ASSERT_TRUE(run_to_ready());
        size_t transfers = 0;
        bool subscribed_to_document = false;
        for (const auto& l : gw->modem().lines()) {
            transfers += l.text == "AT+QFDWL=http.txt" ? 1 : 0;
            subscribed_to_document |=
                l.text == "AT+QMTSUB=0,1,\"" + json_member(doc, "commandTopic") + "\",0";
        }
        EXPECT_EQ(transfers, c.transfers);
        EXPECT_TRUE(subscribed_to_document);
        EXPECT_EQ(gw->modem().file_text("http.txt"), doc);
        EXPECT_TRUE(gw->modem().mqtt_connected());
    }
}

TEST_F(ImageSystem, FirmwareUploadOverTheMaintenancePortEndsInARestart) {
    start({}, on_chip());
    gw->modem().timing().burst_gap = 0;
    sim::MaintenancePc pc(gw->board().scheduler());
    pc.connect(gw->board().usart(2));
    sim::SerialTee tee;
    tee.to = {&gw->log(), &pc};
    gw->board().usart(2)->connect_tx(&tee);
    ASSERT_TRUE(run_to_ready());

    std::vector<uint8_t> image(10000);
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<uint8_t>(i * 37u + 11u);
    }
    pc.start_xmodem(image);
    pc.send(sim::pc_frame(0x05));
    ASSERT_TRUE(gw->run_until([&] { return pc.finished(); }, from_s(200)));
    EXPECT_EQ(pc.state(), sim::XmodemState::kDone);
    ASSERT_TRUE(gw->run_until([&] { return gw->board().reset_count() >= 1; }, from_s(5)));
    EXPECT_EQ(gw->board().resets().back().cause, sim::ResetCause::kSoftware);
    const std::vector<uint8_t> padded = sim::xmodem_padded(image);
    auto data = gw->modem().file("otaDATA.txt");
    ASSERT_TRUE(data.has_value());
    EXPECT_TRUE(*data == padded);
    const auto n = static_cast<uint32_t>(padded.size());
    EXPECT_EQ(gw->modem().file("otaMSG.txt"),
              (std::vector<uint8_t>{1, 0, 0, 0, static_cast<uint8_t>(n),
                                    static_cast<uint8_t>(n >> 8), 0, 0}));
    // The image starts again with SRAM as it was and comes up to its marker once more (the
    // bytes of the transfer's answers precede it on the line, so look at what the PC heard).
    const Cycles restart = gw->board().resets().back().at;
    EXPECT_TRUE(gw->run_until(
        [&] {
            for (const auto& h : pc.heard()) {
                if (h.at > restart && h.value == 0x21) {
                    return true;
                }
            }
            return false;
        },
        from_s(120)));
}

// A watchdog left running with a time-out shorter than the start-up resets the chip again and
// again; the start-up never completes.
TEST_F(ImageSystem, WatchdogResetsAStartUpThatCannotFinish) {
    rig::RigOptions o = on_chip();
    o.fwdgt_prestarted = true;
    o.fwdgt_reload = 0x3FF;  // about 6.5 s; the start-up needs some 18 s
    start({}, o);
    const Cycles timeout = sim::Fwdgt::timeout(6, 0x3FF);
    ASSERT_TRUE(gw->run_until([&] { return gw->board().reset_count() >= 2; }, from_s(30)));
    const auto& resets = gw->board().resets();
    for (size_t i = 1; i < resets.size(); ++i) {
        EXPECT_EQ(resets[i].cause, sim::ResetCause::kWatchdog);
        EXPECT_NEAR(sim::to_s(resets[i].at - resets[i - 1].at), sim::to_s(timeout), 0.01);
    }
    EXPECT_TRUE(gw->log().ready_marks().empty());
    EXPECT_GE(gw->modem().boots(), 1u);
}

}  // namespace
}  // namespace image_test
