// The firmware's own modem dialogues against the modem model on the virtual board, with a real
// HTTP configuration server and a real mosquitto broker on loopback: power-up, download and
// parse of the configuration (with the file in the same burst as its "CONNECT" line, as the real
// modem sends it, and in a burst of its own), MQTT connection and subscription, publishing, an
// incoming command, and the restart when the broker goes away.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "board/board.h"
#include "board/usart.h"
#include "device_message.h"
#include "main.h"
#include "devices/modem.h"
#include "ec800m.h"
#include "gd32f10x.h"
#include "mqttRecv.h"
#include "peers.h"
#include "systick.h"
#include "test_support.h"
#include "usart.h"

namespace {

using sim::Cycles;
using sim::from_ms;
using sim::from_s;

// Configuration document the tests serve. Its host, broker.test, is the name SetUp maps to the
// running broker's port. The two topics must match the ones the MQTT test subscribes and publishes
// to by hand, and port 1883 marks a value that came from this document.
const std::string kDoc =
    "{\"deviceId\":\"GW-SYS-1\",\"host\":\"broker.test\",\"port\":1883,"
    "\"commandTopic\":\"gw/sys/cmd\",\"messageTopic\":\"gw/sys/msg\",\"pollTime\":1000,"
    "\"inboundTime\":5000,\"baudrate\":9600,\"dataBit\":8,\"stopBit\":1,\"checkBit\":0,"
    "\"deviceList\":[{\"deviceId\":\"M1\",\"protocol\":3,\"bigLittleFormat\":1,\"dataType\":1,"
    "\"sensorData\":[{\"identifier\":\"t\",\"precise\":1,\"rFunctionCode\":3,\"slaveAddress\":1,"
    "\"registerAddress\":0,\"registerByteNum\":2}],\"commandData\":[{\"identifier\":\"w\","
    "\"registerByteNum\":2,\"wFunctionCode\":6,\"slaveAddress\":1,\"registerAddress\":1}]}]}";

// At namespace scope so the captureless lambda in power_up_and_download can use it; SetUp fills it
// before each test.
char g_url[100];

// Passes the modem's characters on to the chip and records them as bursts on the way.
class Tap : public sim::SerialSink {
  public:
    // The sink is borrowed, not owned, and must outlive the tap.
    explicit Tap(sim::SerialSink* to) : to_(to) {}
    // Recorded before it is passed on, so the recorder already holds a character when the chip
    // reacts to it.
    void on_char(const sim::WireChar& c) override {
        rec.on_char(c);
        to_->on_char(c);
    }
    // Nothing to record here: the recorder takes both start and end times from on_char.
    void on_start(const sim::WireChar& c) override { to_->on_start(c); }
    gwtest::BurstRecorder rec;

  private:
    sim::SerialSink* to_;
};

// Runs firmware functions on the virtual board against the modem model. SetUp prepares servers and
// firmware state, then a test calls power_up_and_download and, if it needs MQTT,
// connect_and_subscribe, which uses the configuration the download left in gateway_config_params.
class ModemSystem : public ::testing::Test {
  protected:
    ModemSystem() : modem(board.scheduler()) {}

    // The servers start first because map_host needs the ports they listen on.
    void SetUp() override {
        ASSERT_TRUE(broker.start()) << "mosquitto did not start";
        ASSERT_TRUE(http.start()) << "the configuration server did not start";
        modem.attach(board);
        modem.map_host(CONFIG_SERVER_HOST, http.port());
        modem.map_host("broker.test", broker.port());
        http.set_response(200, kDoc);
        // The firmware's globals outlive a test, so they are reset here. The zeroed port also lets
        // a test tell "no key found" (0) from a parsed value.
        std::memset(&gateway_config_params, 0, sizeof gateway_config_params);
        // The 8082 in the URL is not the server's real port; the host mapping above leads the
        // request to http.port().
        std::snprintf(g_url, sizeof g_url, "http://%s:8082/iot/transmit/getTransmitConfig/%s",
                      CONFIG_SERVER_HOST, "DTsystest1");
        fw([] {
            SystemInit();
            systick_config();
            nvic_config();
            gd_com_init(USART2);  // the log
            gd_com_init(USART0);
            dma_config();
            Clear_DMA_Buffer();
            UART0_RX_STAT = 0;
            UART0_RX_MQTT_SUB_STAT = 0;
            ring_buffer_init(&mqttRecv);
            gd_EC800M_pin_init();
        });
    }
    // The limit counts virtual time. A failed assertion leaves only this helper, so the calling
    // test carries on with its next statement.
    void fw(const std::function<void()>& fn, Cycles limit = from_s(300)) {
        ASSERT_TRUE(board.call(fn, limit)) << "did not return";
    }
    // Start-up steps of the modem link, in the firmware's order.
    void power_up_and_download() {
        fw([] {
            EC800MPwoerOn();
            EC800MWaitReady();
            EC800MSetPDP();
            http_load_config(reinterpret_cast<uint8_t*>(g_url));
        });
    }
    void connect_and_subscribe() {
        // Needs a parsed configuration, so power_up_and_download has to run before it.
        fw([] {
            // The start-up's step: ConnectMQTTSever, then MQTTSubTopic.
            mqtt_link_connect(get_gateway_config_params());
            // Emptied after the connection dialogue, so that a later read starts with what arrives
            // from then on.
            ring_buffer_init(&mqttRecv);
        });
    }

    rig::Broker broker;
    rig::ConfigServer http;
    sim::Board board;
    // Declared after board because its constructor takes the board's scheduler; members are built
    // in declaration order and destroyed in reverse.
    sim::Modem modem;
};

// How the file of AT+QFDWL follows its "CONNECT" line.
struct DownloadForm {
    const char* name;
    // 0 puts the file in the same burst as the line; any other value gives it a burst of its own.
    Cycles gap;  // the model's download_gap
};

class ModemSystemDownload : public ModemSystem, public ::testing::WithParamInterface<DownloadForm> {
  protected:
    // The base attaches the modem first; only then is its output led through the tap.
    void SetUp() override {
        ModemSystem::SetUp();
        modem.timing().download_gap = GetParam().gap;
        modem.connect(&tap);
    }
    // The bursts that carried the file: the one with its "CONNECT" line and the next.
    void expect_form(const std::string& file) {
        // Finds the first burst that carries the file in either form, then checks that this form
        // is the one the parameter asked for.
        const auto& bursts = tap.rec.bursts();
        const std::string connect = "\r\nCONNECT\r\n";
        size_t at = 0;
        for (; at < bursts.size(); ++at) {
            // rfind with position 0 can match only at the start, which makes it a prefix test. The
            // index check keeps the look at the following burst inside the vector.
            if (bursts[at].bytes.rfind(connect + file, 0) == 0 ||
                (bursts[at].bytes == connect && at + 1 < bursts.size() &&
                 bursts[at + 1].bytes.rfind(file, 0) == 0)) {
                break;
            }
        }
        ASSERT_LT(at, bursts.size()) << "no transfer of the file";
        if (GetParam().gap == 0) {
            // The closing +QFDWL line has to follow in the same burst too, with no pause after the
            // file.
            EXPECT_EQ(bursts[at].bytes.rfind(connect + file + "\r\n+QFDWL: ", 0), 0u);
        } else {
            EXPECT_EQ(bursts[at].bytes, connect);
            EXPECT_GE(bursts[at + 1].start - bursts[at].end, GetParam().gap);
        }
    }

    // Built after the base class's members, so board already exists when its USART is taken.
    Tap tap{board.usart(0)};
};

TEST_P(ModemSystemDownload, StartUpDownloadsVerifiesAndParsesTheDocument) {
    const Cycles t0 = board.now();
    power_up_and_download();
    // The stages listed below add up to about 16.0 s, which lies inside the 15.0 to 17.5 s window.
    const double took = sim::to_s(board.now() - t0);
    EXPECT_EQ(modem.boots(), 1u);
    EXPECT_EQ(http.requests(),
              std::vector<std::string>{"/iot/transmit/getTransmitConfig/DTsystest1"});
    EXPECT_EQ(modem.file_text("http.txt"), kDoc);
    EXPECT_EQ(gateway_config_params.port, 1883);
    EXPECT_STREQ(reinterpret_cast<const char*>(gateway_config_params.host), "broker.test");
    EXPECT_STREQ(reinterpret_cast<const char*>(gateway_config_params.commandTopic), "gw/sys/cmd");
    EXPECT_EQ(gateway_config_params.inboundTime, 5000u);
    // Power-up 6.2 s, data bearer about 0.8 s, download about 9 s.
    EXPECT_GT(took, 15.0);
    EXPECT_LT(took, 17.5);
    // The modem was up for the data bearer commands, and every command was one it knows.
    std::vector<std::string> lines;
    for (const auto& l : modem.lines()) {
        lines.push_back(l.text);
    }
    // Stops the test before the two lines are indexed.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "AT+QICSGP=1,1,\"CTNET\",\"\",\"\",1");
    EXPECT_EQ(lines[1], "AT+QIACT=1");
    std::printf("start-up to parsed configuration: %.3f s of virtual time\n", took);
    EXPECT_EQ(modem.sent().find("ERROR"), std::string::npos) << modem.sent();
    expect_form(kDoc);
}

TEST_P(ModemSystemDownload, CorruptedTransferIsRejectedThenTheRetransferAccepted) {
    modem.faults().corrupt_downloads = 1;
    power_up_and_download();
    // The first transfer fails its check; the fallback transfers the stored file again.
    EXPECT_EQ(gateway_config_params.port, 1883);
    // Two identical download commands prove that the transfer was repeated; the parsed port alone
    // would not show it.
    size_t n = 0;
    for (const auto& l : modem.lines()) {
        n += l.text == "AT+QFDWL=http.txt" ? 1 : 0;
    }
    EXPECT_EQ(n, 2u);
    expect_form(kDoc);
}

INSTANTIATE_TEST_SUITE_P(Forms, ModemSystemDownload,
                         ::testing::Values(DownloadForm{"Joined", 0},
                                           DownloadForm{"Apart", from_ms(5)}),
                         [](const ::testing::TestParamInfo<DownloadForm>& p) {
                             // Becomes the suffix of the test's name, so it may hold only letters,
                             // digits and underscores.
                             return std::string(p.param.name);
                         });

TEST_F(ModemSystem, FailedRequestFallsBackToTheStoredFile) {
    // Port 2883 differs from the 1883 in kDoc, so the parsed value shows which document was used.
    const std::string stored = "{\"host\":\"broker.test\",\"port\":2883}";
    modem.set_file("http.txt", stored);
    http.stop();
    power_up_and_download();
    EXPECT_EQ(gateway_config_params.port, 2883);
    EXPECT_EQ(modem.file_text("http.txt"), stored);
}

TEST_F(ModemSystem, ErrorStatusBodyIsTransferredAndFindsNoKeys) {
    // A valid document is stored beforehand: falling back to it would give port 1883, while
    // parsing the error body leaves the 0 from SetUp.
    modem.set_file("http.txt", kDoc);
    http.set_response(500, "{\"error\":\"server\"}");
    power_up_and_download();
    EXPECT_EQ(modem.file_text("http.txt"), "{\"error\":\"server\"}");
    EXPECT_EQ(gateway_config_params.port, 0);
}

TEST_F(ModemSystem, ConnectPublishAndReceive) {
    power_up_and_download();
    connect_and_subscribe();
    ASSERT_TRUE(modem.mqtt_connected());

    rig::Child sub;
    // Line buffering through stdbuf makes the debug output readable while the client still runs.
    // It exits after two messages (-C 2) or 30 s (-W 30), and prints each payload in hex between
    // markers.
    ASSERT_TRUE(sub.start(
        {"stdbuf", "-oL", "mosquitto_sub", "-d", "-h", "127.0.0.1", "-p",
         std::to_string(broker.port()), "-t", "gw/sys/msg", "-C", "2", "-W", "30", "-F", "<<%x>>"},
        true));
    // The broker passes a message only to clients already subscribed, so publishing has to wait
    // for the SUBACK.
    ASSERT_TRUE(sub.wait_output("SUBACK", std::chrono::seconds(20))) << sub.output();
    // Static, so the captureless lambda below can name them.
    static const char telemetry[] = "{\"deviceId\":\"GW-SYS-1\",\"data\":[{\"t\":21.5}]}";
    static const char reply[] = "{\"result\":\"ok\",\"v\":\"a b\"}";
    fw([] {
        EC800MPublish("gw/sys/msg", telemetry, EC800M_PUBLISH_TELEMETRY);
        EC800MPublish("gw/sys/msg", reply, EC800M_PUBLISH_REPLY);
    });
    ASSERT_EQ(sub.wait_exit(std::chrono::seconds(20)), 0) << sub.output();
    auto hex = [](const std::string& s) {
        std::string h;
        // Taken as unsigned char so that bytes from 0x80 up give two digits instead of a
        // sign-extended value. A payload starting with {" becomes <<7b22 and so on.
        for (unsigned char c : s) {
            char b[3];
            std::snprintf(b, sizeof b, "%02x", c);
            h += b;
        }
        return "<<" + h + ">>";
    };
    const std::string out = sub.output();
    const size_t a = out.find(hex(telemetry));
    const size_t b = out.find(hex(reply));
    EXPECT_NE(a, std::string::npos) << out;
    EXPECT_NE(b, std::string::npos) << out;
    // Positions in the output follow arrival, so this checks that the telemetry came before the
    // reply.
    EXPECT_LT(a, b);

    // A command from the cloud arrives in the ring.
    rig::Child pub;
    ASSERT_TRUE(pub.start({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                           "-t", "gw/sys/cmd", "-m", "{\"action\":\"read\",\"id\":7}"},
                          true));
    ASSERT_EQ(pub.wait_exit(std::chrono::seconds(20)), 0);
    modem.hold_mqtt(10000);
    ASSERT_TRUE(board.run_until([] { return UART0_RX_MQTT_SUB_STAT != 0; }, from_s(5)));
    // Zero-filled, so the text compared below is terminated.
    uint8_t json[MQTT_JSON_LEN] = {};
    bool got = false;
    // fw takes a function without a result, so the return value leaves through the captured
    // variable.
    fw([&] { got = MQTT_BUFFER_READ(json); });
    ASSERT_TRUE(got);
    EXPECT_STREQ(reinterpret_cast<const char*>(json), "{\"action\":\"read\",\"id\":7}");
}

TEST_F(ModemSystem, BrokerDownLeavesTheGatewayUnconnected) {
    power_up_and_download();
    // Stopped only after the download, so the firmware has a full configuration and just the
    // broker is absent.
    broker.stop();
    connect_and_subscribe();
    EXPECT_FALSE(modem.mqtt_connected());
    size_t opens = 0, conns = 0;
    for (const auto& l : modem.lines()) {
        opens += l.text.rfind("AT+QMTOPEN=", 0) == 0 ? 1 : 0;
        conns += l.text.rfind("AT+QMTCONN=", 0) == 0 ? 1 : 0;
    }
    // Three attempts to open the connection and no QMTCONN: the MQTT login is not tried on a
    // connection that never opened.
    EXPECT_EQ(opens, 3u);
    EXPECT_EQ(conns, 0u);
}

TEST_F(ModemSystem, BrokerStoppedYieldsQmtstatAndAReset) {
    power_up_and_download();
    connect_and_subscribe();
    ASSERT_TRUE(modem.mqtt_connected());
    ASSERT_EQ(EC800M_MQTT_LINK_UP, 1u);
    // Taken once the link is up, so the check below counts only a reset that follows the broker's
    // stop.
    const unsigned resets = board.reset_count();
    broker.stop();
    modem.hold_mqtt(10000);
    board.run_until([&] { return board.reset_count() != resets; }, from_s(5));
    // Also covers the case where run_until hit its limit, since the count would then be unchanged.
    ASSERT_EQ(board.reset_count(), resets + 1);
    EXPECT_EQ(board.resets().back().cause, sim::ResetCause::kSoftware);
    EXPECT_NE(modem.sent().find("\r\n+QMTSTAT: 0,1\r\n"), std::string::npos);
}

}  // namespace
