// The telemetry report on the board, with a scripted modem that prompts for every payload: what
// the firmware announces and sends, message by message, when the readings outgrow one message.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/serial_line.h"
#include "board/usart.h"
#include "gd32f10x.h"
#include "heap.h"
#include "parseDeviceMessage.h"
#include "script_modem.h"
#include "system_gd32f10x.h"
#include "systick.h"
#include "usart.h"

namespace {

using namespace sim;

struct Published {
    std::string topic;
    size_t announced;
    std::string payload;
};

// Splits the modem line into publish commands and the payloads that follow them.
std::vector<Published> publishes(const std::string& line) {
    std::vector<Published> out;
    const std::string cmd = "AT+QMTPUBEX=0,0,0,0,\"";
    size_t at = line.find(cmd);
    while (at != std::string::npos) {
        size_t q = line.find('"', at + cmd.size());
        size_t eol = line.find("\r\n", q);
        Published p;
        p.topic = line.substr(at + cmd.size(), q - at - cmd.size());
        p.announced = std::stoul(line.substr(q + 2, eol - q - 2));
        p.payload = line.substr(eol + 2, p.announced);
        out.push_back(p);
        at = line.find(cmd, eol + 2 + p.announced);
    }
    return out;
}

class Publish : public ::testing::Test {
  protected:
    void SetUp() override {
        std::memset(&gateway_config_params, 0, sizeof gateway_config_params);
        gw_fw_heap_reset();
        modem.on("AT+QMTPUBEX=", {{30, ">"}});
        // A payload and the next command line follow each other without a pause, and the
        // scripted modem hears them as one chunk: that chunk is prompted for as well.
        modem.on("{", {{30, ">"}});
        ASSERT_TRUE(board.call([] {
            SystemInit();
            systick_config();
            nvic_config();
            gd_com_init(USART2);  // the log's port
            gd_com_init(USART0);
            dma_config();
        }));
        std::strcpy(reinterpret_cast<char*>(gateway_config_params.deviceId), "GW-0123456789");
        std::strcpy(reinterpret_cast<char*>(gateway_config_params.messageTopic), "gw/telemetry");
    }

    // `n` holding-register points with 19-character names and long values, 20 per device.
    void points(size_t n) {
        DEVICE_PARAMS* last = nullptr;
        READ_MODBUS_COMMAND* tail = nullptr;
        for (size_t i = 0; i < n; ++i) {
            if (i % 20 == 0) {
                DEVICE_PARAMS& d = devices.emplace_back();
                PARAMS_PROTOCOL_COMMAND& h = holders.emplace_back();
                std::memset(&d, 0, sizeof d);
                std::memset(&h, 0, sizeof h);
                std::snprintf(reinterpret_cast<char*>(d.deviceID), sizeof d.deviceID,
                              "DEVICE-%012zu", i / 20);
                d.protocol = MODBUS;
                d.params = &h;
                (last ? last->nextDevice : gateway_config_params.device_params) = &d;
                last = &d;
                tail = nullptr;
            }
            READ_MODBUS_COMMAND& p = nodes.emplace_back();
            std::memset(&p, 0, sizeof p);
            std::snprintf(reinterpret_cast<char*>(p.keyword), sizeof p.keyword, "POINT-%013zu", i);
            p.functionCode = 3;
            p.decimalPoint = 2;
            float v = 42949672.0f;
            std::memcpy(p.value, &v, 4);
            p.rxLen = (i % 11 == 5) ? 0 : 4;
            if (p.rxLen != 0) {
                expected.insert(reinterpret_cast<char*>(p.keyword));
            }
            (tail ? tail->nextParams : last->params->node_read_modbus_command) = &p;
            tail = &p;
        }
    }

    // Everything the firmware sent on the modem line.
    std::string modem_line() const {
        std::string all;
        for (const auto& c : modem.chunks()) {
            all += c.bytes;
        }
        return all;
    }

    Board board;
    gwtest::ScriptModem modem{board};
    std::deque<DEVICE_PARAMS> devices;
    std::deque<PARAMS_PROTOCOL_COMMAND> holders;
    std::deque<READ_MODBUS_COMMAND> nodes;
    std::set<std::string> expected;
};

TEST_F(Publish, ReadingsBeyondOneMessageGoOutInSeveralCompleteMessages) {
    points(450);  // about 28 KB of entries
    const size_t heap_before = gw_fw_heap_used();
    ASSERT_TRUE(board.call([] { MQTTPublish(); }, from_s(120)));
    board.run_for(from_ms(5));  // the last character leaves the transmitter
    EXPECT_EQ(gw_fw_heap_used(), heap_before) << "the text buffer was not released";
    auto msgs = publishes(modem_line());
    ASSERT_GE(msgs.size(), 2u);
    std::set<std::string> seen;
    for (const auto& m : msgs) {
        EXPECT_EQ(m.topic, "gw/telemetry");
        EXPECT_EQ(m.payload.size(), m.announced) << "announced length and payload differ";
        EXPECT_LT(m.announced, TELEMETRY_BUF_LEN);
        cJSON_InitHooks(nullptr);
        cJSON* root = cJSON_Parse(m.payload.c_str());
        ASSERT_NE(root, nullptr) << m.payload.substr(0, 120);
        EXPECT_STREQ(cJSON_GetObjectItem(root, "deviceId")->valuestring, "GW-0123456789");
        cJSON* e = nullptr;
        cJSON_ArrayForEach(e, cJSON_GetObjectItem(root, "data")) {
            EXPECT_TRUE(seen.insert(e->child->next->string).second);
        }
        cJSON_Delete(root);
    }
    EXPECT_EQ(seen, expected);
}

TEST_F(Publish, OneMessageWhenItFitsAndNoneWithoutReadings) {
    points(10);
    ASSERT_TRUE(board.call([] { MQTTPublish(); }, from_s(30)));
    board.run_for(from_ms(5));
    EXPECT_EQ(publishes(modem_line()).size(), 1u);
    for (auto& p : nodes) {
        p.rxLen = 0;
    }
    modem.clear();
    ASSERT_TRUE(board.call([] { MQTTPublish(); }, from_s(30)));
    board.run_for(from_ms(5));
    EXPECT_TRUE(modem_line().empty()) << modem_line();
}

}  // namespace
