// The modem link's dialogues on the virtual board against a scripted modem on USART0, in exact
// polls and virtual times: the AT channel, power-up and data bearer, the configuration download
// and the MQTT session with its publish dialogue.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board/board.h"
#include "device_message.h"
#include "ec800m.h"
#include "gd32f10x.h"
#include "mqttRecv.h"
#include "script_modem.h"
#include "systick.h"
#include "usart.h"

namespace {

using gwtest::ScriptModem;
using sim::Cycles;
using sim::from_ms;
using sim::to_ms;

// Runs the firmware's modem code on a simulated board and checks it against a scripted modem at
// the far end of USART0. A test queues bursts or reply rules on the modem, calls a firmware
// function through fw or timed, then compares the virtual time taken, the chunks the modem
// received and the firmware's receive buffer and flags. Virtual time advances inside those calls
// and in board.run_for, so bursts must be queued before the call they are meant to reach. The
// modem is built on the board and is therefore declared after it.
class AtChannel : public ::testing::Test {
  protected:
    AtChannel() : modem(board) {}

    void SetUp() override {
        fw([] {
            SystemInit();
            systick_config();
            nvic_config();
            gd_com_init(USART2);  // the log's port
            gd_com_init(USART0);
            dma_config();
            // Buffer, ring and flags are put in a known state before the first wait, since a set
            // flag or leftover text could answer it.
            Clear_DMA_Buffer();
            ring_buffer_init(&mqttRecv);
            UART0_RX_STAT = 0;
            UART0_RX_MQTT_SUB_STAT = 0;
        });
    }

    // The limit is virtual time, so a firmware loop that never ends becomes a failure rather than
    // a hung test. The assertion leaves only this helper; the calling test goes on.
    void fw(const std::function<void()>& fn, Cycles limit = sim::from_s(120)) {
        ASSERT_TRUE(board.call(fn, limit)) << "did not return";
    }
    // Runs `fn` in the firmware and returns how long it took, in milliseconds.
    double timed(const std::function<void()>& fn, Cycles limit = sim::from_s(120)) {
        const Cycles t0 = board.now();
        fw(fn, limit);
        return to_ms(board.now() - t0);
    }
    // Looks at the whole buffer, not just its first byte, so old text behind a leading NUL still
    // counts as not empty. rx_text, by contrast, stops at the first NUL.
    static bool rx_empty() {
        for (size_t i = 0; i < UART0_RX_LEN; ++i) {
            if (UART0_RX_BUF[i] != 0) {
                return false;
            }
        }
        return true;
    }
    static std::string rx_text() { return reinterpret_cast<const char*>(UART0_RX_BUF); }

    sim::Board board;
    ScriptModem modem;
};

// --- WaitResponse ------------------------------------------------------------------------------

TEST_F(AtChannel, TimeoutZeroLooksOnceAfter50ms) {
    struct Case {
        double burst_at_ms;  // < 0: no burst
        bool found;
    };
    // The single look comes at 50 ms: a burst at 45 is in the buffer by then, one at 55 is not.
    const Case cases[] = {{10, true}, {45, true}, {55, false}, {-1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("burst at " + std::to_string(c.burst_at_ms));
        if (c.burst_at_ms >= 0) {
            modem.burst(c.burst_at_ms, "\r\nRDY\r\n");
        }
        // Starts as the opposite of what is expected, so a call that never set it would fail the
        // check.
        bool got = !c.found;
        const double took = timed([&] { got = WaitResponse("RDY", 0); });
        EXPECT_EQ(got, c.found);
        EXPECT_GE(took, 49.0);
        EXPECT_LE(took, 50.1);
        EXPECT_TRUE(rx_empty());
        board.run_for(from_ms(100));  // let a late burst land
        // The burst at 55 ms arrives after the wait has given up, and leaves its text and flag
        // behind; without this reset they would answer the next case.
        fw([] {
            Clear_DMA_Buffer();
            UART0_RX_STAT = 0;
        });
    }
}

TEST_F(AtChannel, OneSecondIsTwentyLooks) {
    // A burst between the 19th (950 ms) and the 20th look (1000 ms) is still seen; one after the
    // 20th is not.
    modem.burst(975, "\r\nOK\r\n");
    bool got = false;
    double took = timed([&] { got = WaitResponse("OK", 1000); });
    EXPECT_TRUE(got);
    EXPECT_NEAR(took, 1000, 1.1);

    // Burst times count from the moment of this call, not from the start of the test. At 1010 ms
    // the burst lands 10 ms after the last look.
    modem.burst(1010, "\r\nOK\r\n");
    took = timed([&] { got = WaitResponse("OK", 1000); });
    EXPECT_FALSE(got);
    EXPECT_NEAR(took, 1000, 1.1);
    EXPECT_TRUE(rx_empty()) << "a time-out clears the buffer";
}

TEST_F(AtChannel, PollCountFollowsTheTimeout) {
    struct Case {
        int timeout;
        double ms;
    };
    // The timeout is rounded up to whole steps of 50 ms, with one step as the least: 51 takes two
    // looks and ends at 100 ms, while 0 still takes one.
    const Case cases[] = {{0, 50}, {50, 50}, {51, 100}, {100, 100}, {1000, 1000}, {5000, 5000}};
    for (const auto& c : cases) {
        const double took = timed([&] { WaitResponse("nothing", c.timeout); });
        EXPECT_NEAR(took, c.ms, 1.1) << "timeout " << c.timeout;
    }
}

TEST_F(AtChannel, TextSplitOverTwoBurstsIsNotFound) {
    // Both halves arrive before the first look, but each burst is stored from the start of the
    // buffer. The 11 characters of the second cover the 6 of the first, so the joined text never
    // stands there.
    modem.burst(10, "\r\n+QMT");
    modem.burst(20, "OPEN: 0,0\r\n");
    bool got = true;
    const double took = timed([&] { got = WaitResponse("QMTOPEN: 0,0", 1000); });
    EXPECT_FALSE(got);
    EXPECT_NEAR(took, 1000, 1.1);
}

TEST_F(AtChannel, RejectedBurstStaysUntilALaterOneMatches) {
    modem.burst(10, "\r\n+QIND: PB DONE\r\n");
    modem.burst(120, "\r\nOK\r\n");
    bool got = false;
    std::string seen_after_first_look;
    board.run_for(from_ms(0));
    const double took = timed([&] { got = WaitResponse("OK", 1000); });
    EXPECT_TRUE(got);
    // The look at 50 ms rejects the first burst and the one at 100 ms finds nothing new; the OK of
    // 120 ms is seen at the third look, at 150.
    EXPECT_NEAR(took, 150, 1.1);
    EXPECT_TRUE(rx_empty());
    // The shorter burst overwrote the start of the longer one, which was still in the buffer.
    modem.burst(10, "ABCDEF");
    modem.burst(20, "XY");
    // A wait that times out empties the buffer, so the next two bursts start from a clean one.
    fw([&] { WaitResponse("nothing", 0); });  // clears
    modem.burst(10, "\r\n+QIND: PB DONE\r\n");
    modem.burst(20, "ZZ");
    board.run_for(from_ms(40));
    // The two characters of the second burst replace just the leading line break of the first; the
    // rest of the older text is untouched.
    EXPECT_EQ(rx_text(), "ZZ+QIND: PB DONE\r\n");
    fw([&] { got = WaitResponse("QIND", 0); });
    EXPECT_TRUE(got) << "an older burst's text can still be found";
}

TEST_F(AtChannel, SearchedBurstIsNotSearchedAgain) {
    // The first look sees "WAIT" and rejects it; the text then changes in place with no new
    // burst (no idle line), so no later look searches it.
    modem.burst(10, "\r\nWAIT\r\n");
    bool got = true;
    fw([&] { delay_1ms(0); });
    board.run_for(from_ms(20));
    fw([&] {
        // The flag tells WaitResponse that there is an unsearched burst. With it set, the text
        // already in the buffer is found at the first look.
        UART0_RX_STAT = 1;
        got = WaitResponse("WAIT", 0);
    });
    EXPECT_TRUE(got);
    modem.burst(10, "\r\nWAIT\r\n");
    board.run_for(from_ms(20));
    fw([&] {
        // The same text is in the buffer but the flag is down, so four looks (200 / 50) pass
        // without a search.
        UART0_RX_STAT = 0;
        got = WaitResponse("WAIT", 200);
    });
    EXPECT_FALSE(got) << "the burst had already been flagged and taken";
}

TEST_F(AtChannel, NegativeTimeoutWaitsWithoutLimit) {
    modem.burst(30000, "\r\nOK\r\n");
    bool got = false;
    const double took = timed([&] { got = WaitResponse("OK", -1); });
    EXPECT_TRUE(got);
    // The burst at 30 s is picked up by the next look, at most 50 ms later; the tolerance of 51 ms
    // covers one look either way.
    EXPECT_NEAR(took, 30050, 51);
}

TEST_F(AtChannel, SendCmdSendsExactlyTheBytes) {
    // The length decides, not the text: with 0 nothing goes out, though the string is not empty.
    fw([] { EC800MSendCmd("AT\r\n", 0); });
    board.run_for(from_ms(10));
    EXPECT_TRUE(modem.chunks().empty());
    // NUL bytes in the middle and near the end show that the sender does not stop at a terminator.
    const char raw[] = {'A', 0, 'B', 0, 0, '\r'};
    const double took = timed([&] { EC800MSendCmd(raw, sizeof raw); });
    board.run_for(from_ms(10));
    ASSERT_EQ(modem.chunks().size(), 1u);
    EXPECT_EQ(modem.chunks()[0].bytes, std::string(raw, sizeof raw));
    // Returns once the last byte is in the transmitter: about five character times.
    EXPECT_LT(took, 6 * 10 / 115.2);
}

TEST_F(AtChannel, WaitResponseValue) {
    struct Case {
        std::vector<std::pair<double, std::string>> bursts;
        int timeout;
        uint8_t value;
        double ms;
    };
    // The result is the number after the colon, up to any comma, cut to one byte: 300 becomes 44
    // and -3 becomes 253. A burst without a number does not end the wait, and a time-out gives 0,
    // so the result alone cannot tell it from a reported 0.
    const Case cases[] = {
        {{{20, "\r\n+QFWRITE: 128,1024\r\n\r\nOK\r\n"}}, 2000, 128, 50},
        {{{20, "\r\nCONNECT\r\n"}, {120, "\r\n+QFWRITE: 8,8\r\n"}}, 2000, 8, 150},  // keeps waiting
        {{{20, "\r\n+QFWRITE: 300,300\r\n"}}, 2000, 300 % 256, 50},                 // wraps
        {{{20, "\r\nCONNECT\r\n"}}, 500, 0, 500},                                   // time-out
        {{{20, "x: -3"}}, 100, static_cast<uint8_t>(-3), 50},
    };
    for (const auto& c : cases) {
        for (const auto& b : c.bursts) {
            modem.burst(b.first, b.second);
        }
        // A value that no case expects, so a result that was never written cannot pass.
        uint8_t v = 0xEE;
        const double took = timed([&] { v = WaitResponse_value(c.timeout); });
        EXPECT_EQ(v, c.value) << c.bursts.back().second;
        EXPECT_NEAR(took, c.ms, 1.1) << c.bursts.back().second;
        EXPECT_TRUE(rx_empty());
        board.run_for(from_ms(200));
        fw([] {
            Clear_DMA_Buffer();
            UART0_RX_STAT = 0;
        });
    }
}

TEST_F(AtChannel, IncomingMessageEmptiesTheBufferUnderAWait) {
    // The OK shares its burst with a +QMTRECV line. The burst is taken as an incoming message and
    // the buffer emptied before the look at 50 ms, so the wait runs out although the modem did say
    // OK.
    modem.burst(10, "\r\nOK\r\n\r\n+QMTRECV: 0,0,\"cmd\",\"{\"a\":1}\"\r\n");
    bool got = true;
    fw([&] { got = WaitResponse("OK", 200); });
    EXPECT_FALSE(got);
    EXPECT_EQ(UART0_RX_MQTT_SUB_STAT, 1);
}

// --- power-up and data bearer -------------------------------------------------------------------

TEST_F(AtChannel, PowerOnSequenceOnThePins) {
    struct Edge {
        double ms;
        std::string pin;
        bool level;
    };
    std::vector<Edge> edges;
    const Cycles t0 = board.now();
    auto watch = [&](sim::Pin p) {
        board.pins().watch(p, [&, p](bool level) {
            edges.push_back({to_ms(board.now() - t0), p.to_string(), level});
        });
    };
    // The pins are set up before the watches are attached, so edges from this step stay out of the
    // record.
    fw([] { gd_EC800M_pin_init(); });
    watch({'D', 2});
    watch({'C', 1});
    watch({'B', 8});
    const double took = timed([] { EC800MPwoerOn(); });
    // The sum of the four gaps checked below: 5000 + 50 + 320 + 800 ms.
    EXPECT_NEAR(took, 6170, 5);
    // PD2 goes high (its set-up as an output may drive it low for an instant first) before any
    // modem control line moves; then the key and reset pulses in the firmware's order.
    std::vector<std::string> order;
    std::vector<double> at;
    for (const auto& e : edges) {
        order.push_back(e.pin + (e.level ? "+" : "-"));
        at.push_back(e.ms);
    }
    // The optional first edge is dropped from both lists, so that the indices below mean the same
    // edges whether or not it occurred.
    if (!order.empty() && order.front() == "PD2-") {
        order.erase(order.begin());
        at.erase(at.begin());
    }
    ASSERT_EQ(order, (std::vector<std::string>{"PD2+", "PC1+", "PC1-", "PB8+", "PC1+"}));
    EXPECT_NEAR(at[1] - at[0], 5000, 2);
    EXPECT_NEAR(at[2] - at[1], 50, 2);
    EXPECT_NEAR(at[3] - at[2], 320, 2);
    EXPECT_NEAR(at[4] - at[3], 800, 2);
    EXPECT_TRUE(board.pins().level({'D', 2}));
}

TEST_F(AtChannel, WaitReadyLooksOnce) {
    modem.burst(100, "\r\nRDY\r\n");
    // The one look comes at 50 ms, before the RDY of 100 ms, and the call returns without waiting
    // any longer for it.
    const double took = timed([] { EC800MWaitReady(); });
    EXPECT_NEAR(took, 50, 1.1);
    board.run_for(from_ms(200));
    EXPECT_EQ(rx_text(), "\r\nRDY\r\n") << "a late RDY stays for the next dialogue";
}

TEST_F(AtChannel, SetPdpSilentAndAnswering) {
    double took = timed([] { EC800MSetPDP(); });
    EXPECT_NEAR(took, 2600, 3);
    EXPECT_EQ(modem.texts(), (std::vector<std::string>{"AT+QICSGP=1,1,\"CTNET\",\"\",\"\",1\r\n",
                                                       "AT+QIACT=1\r\n"}));
    modem.clear();
    // Both commands begin with this text, so the one rule answers both. The echo comes first and
    // the OK, 10 ms on, overwrites it in the buffer well before a look. The answers take 1900 ms
    // of waiting out of the dialogue: 2600 ms down to 700.
    modem.on("AT", {{0, "AT\r\n"}, {10, "\r\nOK\r\n"}});
    took = timed([] { EC800MSetPDP(); });
    EXPECT_NEAR(took, 700, 8);
}

// --- configuration download ---------------------------------------------------------------------

std::string trailer(const std::string& file) {
    char t[48];
    // Gives the length in decimal and the checksum in hex, as the modem reports them after a file.
    // The sum comes from the firmware's own checksum(), so a file sent with its own trailer passes
    // the check.
    std::snprintf(t, sizeof t, "\r\n+QFDWL: %zu,%x\r\n\r\nOK\r\n", file.size(),
                  checksum(file.data(), static_cast<uint16_t>(file.size())));
    return t;
}

// A writable array, as http_load_config takes a non-const pointer. Its 74 characters are the
// length announced in the AT+QHTTPURL command.
char g_url[] = "http://config.gateway.local:8082/iot/transmit/getTransmitConfig/DT12345678";

TEST_F(AtChannel, SilentModemFallsBackInAbout9s) {
    // Port 0 is the mark for "nothing loaded" in the download tests: a value left by earlier code
    // would otherwise hide a download that did or did not take effect.
    std::memset(&gateway_config_params, 0, sizeof gateway_config_params);
    const double took = timed([] { http_load_config(reinterpret_cast<uint8_t*>(g_url)); });
    EXPECT_NEAR(took, 9300, 60);
    // With no answer to the URL step, the request and the saving of its result are skipped, and
    // the file already stored in the modem is asked for directly.
    EXPECT_EQ(modem.texts(),
              (std::vector<std::string>{"AT+QHTTPURL=74\r\n", g_url, "AT+QFDWL=http.txt\r\n"}));
    EXPECT_EQ(gateway_config_params.port, 0);
    // The receive DMA is back on UART0_RX_BUF.
    modem.burst(5, "\r\nBACK\r\n");
    board.run_for(from_ms(20));
    EXPECT_EQ(rx_text(), "\r\nBACK\r\n");
    EXPECT_EQ(UART0_RX_STAT, 1);
}

// Adds a modem that answers every step of the download, leaving the file and its trailer to the
// test.
class Download : public AtChannel {
  protected:
    // Each command is answered with its echo and then its results at set delays; the URL gets no
    // echo. The rules have no use count, so a repeated request is answered again. File and trailer
    // go out as one burst, 10 ms after CONNECT.
    void script(const std::string& file, const std::string& trail) {
        modem.on("AT+QHTTPURL=", {{0, "AT+QHTTPURL=75\r\n"}, {20, "\r\nCONNECT\r\n"}});
        modem.on("http://", {{20, "\r\nOK\r\n"}});
        modem.on(
            "AT+QHTTPGET=",
            {{0, "AT+QHTTPGET=100\r\n"}, {20, "\r\nOK\r\n"}, {300, "\r\n+QHTTPGET: 0,200,2\r\n"}});
        modem.on("AT+QHTTPREADFILE=", {{0, "AT+QHTTPREADFILE=\"UFS:http.txt\",80\r\n"},
                                       {20, "\r\nOK\r\n"},
                                       {200, "\r\n+QHTTPREADFILE: 0\r\n"}});
        modem.on("AT+QFDWL=",
                 {{0, "AT+QFDWL=http.txt\r\n"}, {20, "\r\nCONNECT\r\n"}, {30, file + trail}});
    }
};

TEST_F(Download, VerifiedFileIsParsed) {
    std::memset(&gateway_config_params, 0, sizeof gateway_config_params);
    const std::string file = "{\"host\":\"broker.local\",\"port\":1883}";
    script(file, trailer(file));
    const double took = timed([] { http_load_config(reinterpret_cast<uint8_t*>(g_url)); });
    EXPECT_EQ(gateway_config_params.port, 1883);
    EXPECT_STREQ(reinterpret_cast<const char*>(gateway_config_params.host), "broker.local");
    EXPECT_EQ(modem.count("AT+QFDWL="), 1u);
    // 8.6 s of pauses plus the looks at the answers.
    EXPECT_GT(took, 8600);
    EXPECT_LT(took, 9500);
    EXPECT_EQ(board.image()->heap_used(), 0u) << "the download buffer is released";
}

TEST_F(Download, BadChecksumRetriesThenFallsBack) {
    std::memset(&gateway_config_params, 0, sizeof gateway_config_params);
    const std::string file = "{\"port\":1883}";
    // The length is right, as the file has 13 characters, so the checksum alone is what fails it.
    script(file, "\r\n+QFDWL: 13,1a2b\r\n\r\nOK\r\n");
    timed([] { http_load_config(reinterpret_cast<uint8_t*>(g_url)); });
    EXPECT_EQ(gateway_config_params.port, 0);
    // The second request's answers go to the download buffer, so its URL step times out and
    // the stored file is fetched once more.
    EXPECT_EQ(modem.count("AT+QHTTPURL="), 2u);
    EXPECT_EQ(modem.count("AT+QHTTPGET="), 1u);
    EXPECT_EQ(modem.count("AT+QFDWL="), 2u);
}

TEST_F(Download, FileLongerThanTheBufferIsRejected) {
    std::memset(&gateway_config_params, 0, sizeof gateway_config_params);
    // The padding by itself fills BufferSize, so the whole file cannot fit. The port stands near
    // the front, within the part that could be received, so a parse of the cut text might still
    // pick it up; the check for 0 rules that out.
    std::string file = "{\"port\":1883,\"pad\":\"" + std::string(BufferSize, 'x') + "\"}";
    script(file, trailer(file.substr(0, 100)));
    timed([] { http_load_config(reinterpret_cast<uint8_t*>(g_url)); }, sim::from_s(200));
    EXPECT_EQ(gateway_config_params.port, 0);
}

// --- MQTT ---------------------------------------------------------------------------------------

uint8_t g_host[] = "broker.local";
uint8_t g_id[] = "GW-0001";
uint8_t g_topic[] = "iot/cmd";

TEST_F(AtChannel, ConnectSendsTheCommandsInOrder) {
    // The result line follows the OK by 350 ms. That is inside the second after which AT+QMTOPEN
    // is sent again, so the list below holds it once.
    modem.on("AT+QMTOPEN=", {{50, "\r\nOK\r\n"}, {400, "\r\n+QMTOPEN: 0,0\r\n"}});
    modem.on("AT+QMTCONN=", {{50, "\r\nOK\r\n"}, {400, "\r\n+QMTCONN: 0,0,0\r\n"}});
    fw([] { ConnectMQTTSever(g_host, 1883, 60, g_id); });
    // The first entry holds two commands because they are sent with no pause between them and
    // reach the modem as one chunk. The port and keep-alive arguments show up as 1883 and 60.
    EXPECT_EQ(
        modem.texts(),
        (std::vector<std::string>{
            "AT+QMTDISC=0\r\nAT+QMTCFG=\"version\",0,4\r\n", "AT+QMTCFG=\"recv/mode\",0,0,1\r\n",
            "AT+QMTCFG=\"qmtping\",0,60\r\n", "AT+QMTOPEN=0,\"broker.local\",1883\r\n",
            "AT+QMTCONN=0,\"GW-0001\",\"\",\"\"\r\n"}));
}

TEST_F(AtChannel, OpenNeverAnsweredIsSentThreeTimes) {
    const double took = timed([] { ConnectMQTTSever(g_host, 1883, 60, g_id); });
    // An assertion rather than an expectation, because the gaps below index three start times.
    ASSERT_EQ(modem.count("AT+QMTOPEN="), 3u);
    EXPECT_EQ(modem.count("AT+QMTCONN="), 0u);
    std::vector<Cycles> at;
    for (const auto& c : modem.chunks()) {
        if (c.bytes.rfind("AT+QMTOPEN=", 0) == 0) {
            at.push_back(c.start);
        }
    }
    EXPECT_NEAR(to_ms(at[1] - at[0]), 1000, 5);
    EXPECT_NEAR(to_ms(at[2] - at[1]), 1000, 5);
    // 100 + 100 + 50 for the configuration, three failed seconds, and the commands on the line.
    EXPECT_NEAR(took, 3250, 15);
}

TEST_F(AtChannel, SubscribeStopsAtTheFirstOk) {
    // This rule is good for one use; the second attempt falls through to the next rule and gets
    // its OK. The totals below show that no third attempt follows.
    modem.on("AT+QMTSUB=", {{50, "\r\nERROR\r\n"}}, 1);
    modem.on("AT+QMTSUB=", {{50, "\r\nOK\r\n"}});
    fw([] { MQTTSubTopic(g_topic); });
    EXPECT_EQ(modem.count("AT+QMTSUB=0,1,\"iot/cmd\",0\r\n"), 2u);
    EXPECT_EQ(modem.chunks().size(), 2u);
}

TEST_F(AtChannel, UnsafeTextsNeverReachACommandLine) {
    // A quote would close the command's string argument, and a line break after it would start a
    // command of the text's own choosing. The three texts try the quote, the line break and both
    // together.
    static uint8_t bad_host[] = "evil\"\r\nAT+QFDEL=\"*";
    static uint8_t bad_id[] = "id\"x";
    static uint8_t bad_topic[] = "t\r\nAT";
    modem.on("AT+QMTOPEN=", {{50, "\r\n+QMTOPEN: 0,0\r\n"}});
    fw([] { ConnectMQTTSever(bad_host, 1883, 60, g_id); });
    EXPECT_EQ(modem.count("AT+QMTOPEN="), 0u);
    modem.clear();
    fw([] { ConnectMQTTSever(g_host, 1883, 60, bad_id); });
    // clear() forgets what was received but keeps the rules, so the open is still answered and
    // sent just once. The bad id is stopped at the next step, before AT+QMTCONN.
    EXPECT_EQ(modem.count("AT+QMTOPEN="), 1u);
    EXPECT_EQ(modem.count("AT+QMTCONN="), 0u);
    modem.clear();
    bool sent = true;
    fw([&] {
        MQTTSubTopic(bad_topic);
        sent = EC800MPublish(reinterpret_cast<const char*>(bad_topic), "{}", EC800M_PUBLISH_REPLY);
    });
    EXPECT_FALSE(sent);
    EXPECT_TRUE(modem.chunks().empty());
}

TEST_F(AtChannel, PublishTelemetryAndReply) {
    struct Case {
        EC800M_PUBLISH_KIND kind;
        std::string payload;
    };
    // The empty payload is announced with length 0, and then the command is the only chunk the
    // modem gets.
    const Case cases[] = {{EC800M_PUBLISH_TELEMETRY, "{\"t\":1}"},
                          {EC800M_PUBLISH_REPLY, "{\"r\":\"ok\"}"},
                          {EC800M_PUBLISH_TELEMETRY, ""}};
    for (const auto& c : cases) {
        modem.clear();
        modem.clear_rules();
        modem.on("AT+QMTPUBEX=", {{0, "AT+QMTPUBEX\r\n"}, {30, ">"}});
        modem.on("{", {{40, "\r\nOK\r\n"}});
        bool sent = false;
        const double took =
            timed([&] { sent = EC800MPublish("iot/msg", c.payload.c_str(), c.kind); });
        // A telemetry publish returns without waiting for an answer, so the payload may still be
        // on the line; this lets it reach the modem before the texts are read.
        board.run_for(from_ms(20));
        EXPECT_TRUE(sent);
        const auto t = modem.texts();
        ASSERT_GE(t.size(), 1u);
        EXPECT_EQ(t[0],
                  "AT+QMTPUBEX=0,0,0,0,\"iot/msg\"," + std::to_string(c.payload.size()) + "\r\n");
        if (c.payload.empty()) {
            EXPECT_EQ(t.size(), 1u);
        } else {
            ASSERT_EQ(t.size(), 2u);
            EXPECT_EQ(t[1], c.payload);
        }
        // There is a gap only if a payload followed; the test for a second chunk keeps the index
        // in range for the empty one.
        const Cycles gap =
            modem.chunks().size() > 1 ? modem.chunks()[1].start - modem.chunks()[0].end : 0;
        // The prompt 30 ms after the command is seen at the 10-ms look after it, and the
        // payload follows at once.
        if (!c.payload.empty()) {
            EXPECT_NEAR(to_ms(gap), 40, 2);
        }
        if (c.kind == EC800M_PUBLISH_TELEMETRY) {
            // Nothing awaited after the payload.
            EXPECT_NEAR(took, 40, 4);
        } else {
            // The OK 40 ms after the payload, seen at the next look.
            EXPECT_NEAR(took, 90, 4);
        }
    }
}

// The payload goes out only once the modem has prompted for it, after the echoed command line:
// a ">" inside the echo is no prompt, and after an ERROR or without a prompt nothing is sent.
TEST_F(AtChannel, PayloadOnlyAfterThePrompt) {
    struct Case {
        const char* name;
        const char* topic;
        std::vector<ScriptModem::Reply> answer;
        bool sent;
        double payload_after_ms;  // from the end of the command line
    };
    const std::string payload = "{\"r\":1}";
    // The prompt is looked for every 10 ms, so one sent at 60 ms releases the payload at about 70,
    // and one at 200 at about 210. The echoes end in 7, the length of the payload. A ">" counts at
    // the start of a line, not inside the quoted topic, even when it is the topic's first
    // character. The prompt at 1100 ms comes after the wait has ended.
    const Case cases[] = {
        {"prompt", "iot/msg", {{60, ">"}}, true, 70},
        {"prompt framed as a line", "iot/msg", {{60, "\r\n> "}}, true, 70},
        {"echo with a > in the topic, then the prompt",
         "a>b",
         {{0, "AT+QMTPUBEX=0,0,0,0,\"a>b\",7\r\n"}, {200, ">"}},
         true,
         210},
        {"echo and prompt joined", "x>", {{0, "AT+QMTPUBEX=0,0,0,0,\"x>\",7\r\n\r\n>"}}, true, 10},
        {"topic starting with >", ">t", {{0, "AT+QMTPUBEX=0,0,0,0,\">t\",7\r\n"}}, false, 0},
        {"ERROR",
         "iot/msg",
         {{0, "AT+QMTPUBEX=0,0,0,0,\"iot/msg\",7\r\n"}, {60, "\r\nERROR\r\n"}},
         false,
         0},
        {"CME ERROR", "iot/msg", {{60, "\r\n+CME ERROR: 50\r\n"}}, false, 0},
        {"no answer at all", "iot/msg", {}, false, 0},
        {"prompt too late", "iot/msg", {{1100, ">"}}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        modem.clear();
        modem.clear_rules();
        modem.on("AT+QMTPUBEX=", c.answer);
        modem.on("{", {{20, "\r\nOK\r\n"}});
        bool sent = !c.sent;
        fw([&] { sent = EC800MPublish(c.topic, payload.c_str(), EC800M_PUBLISH_REPLY); });
        // The dialogue leaves nothing behind for a later wait.
        EXPECT_TRUE(rx_empty()) << rx_text();
        // Runs past the latest scripted reply, the prompt at 1100 ms, so that a payload sent in
        // answer to it would be caught by the count below.
        board.run_for(from_ms(1500));
        EXPECT_EQ(sent, c.sent);
        const auto t = modem.texts();
        ASSERT_GE(t.size(), 1u);
        EXPECT_EQ(t[0].rfind("AT+QMTPUBEX=0,0,0,0,", 0), 0u) << t[0];
        if (c.sent) {
            ASSERT_EQ(t.size(), 2u);
            EXPECT_EQ(t[1], payload);
            // The tolerance is one 10-ms look plus a millisecond for the characters on the line.
            EXPECT_NEAR(to_ms(modem.chunks()[1].start - modem.chunks()[0].end), c.payload_after_ms,
                        11);
        } else {
            EXPECT_EQ(t.size(), 1u) << "payload sent without a prompt: " << t.back();
        }
    }
}

}  // namespace
