// The MQTT downlink path without the board: the byte ring, the object reader and the extraction
// from the modem receive buffer (its reset branch is covered on the board).
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "mqttRecv.h"
#include "ring_buffer.h"
#include "usart.h"

namespace {

void push(const std::string& s) {
    for (char c : s) {
        ring_buffer_write(static_cast<unsigned char>(c), &mqttRecv);
    }
}

std::string drain(ring_buffer& ring) {
    std::string out;
    unsigned char c = 0;
    while (ring_buffer_read(&c, &ring) == 0) {
        out.push_back(static_cast<char>(c));
    }
    return out;
}

// One MQTT_BUFFER_READ call: the object it returns, or nullopt for false.
std::optional<std::string> read_object() {
    uint8_t json[MQTT_JSON_LEN + 16];
    std::memset(json, 0xAA, sizeof json);
    if (!MQTT_BUFFER_READ(json)) {
        // A false result leaves the caller's buffer alone.
        for (uint8_t b : json) {
            EXPECT_EQ(b, 0xAA);
        }
        return std::nullopt;
    }
    // Never written past the caller's MQTT_JSON_LEN bytes.
    for (size_t i = MQTT_JSON_LEN; i < sizeof json; ++i) {
        EXPECT_EQ(json[i], 0xAA) << "byte " << i;
    }
    const void* end = std::memchr(json, 0, MQTT_JSON_LEN);
    EXPECT_NE(end, nullptr) << "object not terminated within the caller's buffer";
    if (end == nullptr) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(json));
}

TEST(RingBuffer, HoldsAtMost4095Bytes) {
    ring_buffer ring;
    ring_buffer_init(&ring);
    for (int i = 0; i < BUFFER_SIZE; ++i) {
        ring_buffer_write(static_cast<unsigned char>(i % 251), &ring);
    }
    std::string out = drain(ring);
    ASSERT_EQ(out.size(), BUFFER_SIZE - 1u);
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(static_cast<unsigned char>(out[i]), i % 251) << "byte " << i;
    }
}

TEST(RingBuffer, EmptyReadLeavesTheByteAlone) {
    ring_buffer ring;
    ring_buffer_init(&ring);
    unsigned char c = 0x5A;
    EXPECT_EQ(ring_buffer_read(&c, &ring), -1);
    EXPECT_EQ(c, 0x5A);
}

TEST(RingBuffer, KeepsOrderAcrossTheWrap) {
    ring_buffer ring;
    ring_buffer_init(&ring);
    std::string written, read;
    // 3000-byte rounds move both indexes across the end of the array several times.
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 3000; ++i) {
            unsigned char c = static_cast<unsigned char>('a' + (round * 7 + i) % 26);
            ring_buffer_write(c, &ring);
            written.push_back(static_cast<char>(c));
        }
        read += drain(ring);
    }
    EXPECT_EQ(read, written);
}

TEST(RingBuffer, InitEmptiesTheRing) {
    ring_buffer ring;
    ring_buffer_init(&ring);
    ring_buffer_write('x', &ring);
    ring_buffer_init(&ring);
    unsigned char c = 0;
    EXPECT_EQ(ring_buffer_read(&c, &ring), -1);
}

// A step pushes bytes into the ring, then makes as many reads as it lists results.
struct Step {
    std::string push;
    std::vector<std::optional<std::string>> reads;
};
struct ReaderCase {
    const char* name;
    std::vector<Step> steps;
};

std::string object_of(size_t length) {
    std::string s = "{\"k\":\"";
    while (s.size() < length - 2) {
        s.push_back('v');
    }
    return s + "\"}";
}

TEST(MqttBufferRead, Table) {
    const std::optional<std::string> none;
    const std::vector<ReaderCase> cases = {
        {"two objects with noise", {{"xx{a}yy{b}", {"{a}", "{b}", none}}}},
        {"unfinished object is not continued", {{"{ab", {none}}, {"c}", {none}}}},
        {"unfinished object gives way to the next", {{"{ab", {none}}, {"{d}", {"{d}"}}}},
        {"a brace restarts the object", {{"{ab{cd}", {"{cd}", none}}}},
        {"nested object yields the inner one", {{"{\"a\":{\"b\":1}}", {"{\"b\":1}", none}}}},
        {"empty ring", {{"", {none}}}},
        {"127 characters fit", {{object_of(127), {object_of(127), none}}}},
        {"128 characters are dropped", {{object_of(128) + "{n}", {"{n}", none}}}},
        {"200 characters dropped, next whole",
         {{object_of(200), {none}}, {"{\"next\":1}", {"{\"next\":1}", none}}}},
        {"long object split over pushes",
         {{object_of(200).substr(0, 90), {none}},
          {object_of(200).substr(90) + "{z}", {"{z}", none}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ring_buffer_init(&mqttRecv);
        for (const auto& step : c.steps) {
            push(step.push);
            for (const auto& expected : step.reads) {
                EXPECT_EQ(read_object(), expected);
            }
        }
    }
}

// Puts `text` into the modem receive buffer as the DMA would leave it after a clear.
void set_rx_text(const std::string& text) {
    ASSERT_LE(text.size(), static_cast<size_t>(UART0_RX_LEN));
    Clear_DMA_Buffer();
    std::memcpy(UART0_RX_BUF, text.data(), text.size());
}

bool rx_buffer_is_zero() {
    for (size_t i = 0; i < sizeof UART0_RX_BUF; ++i) {
        if (UART0_RX_BUF[i] != 0) {
            return false;
        }
    }
    return true;
}

struct ExtractCase {
    const char* name;
    std::string burst;
    bool notice;         // the burst counts as a message notice
    std::string queued;  // what the ring receives
};

TEST(ReceiveMqttDataPack, Table) {
    const std::string obj30 = "{\"id\":1,\"cmd\":\"read\",\"k\":\"ab\"}";
    ASSERT_EQ(obj30.size(), 30u);
    const std::vector<ExtractCase> cases = {
        {"one notice", "\r\n+QMTRECV: 0,0,\"cmd/t\",\"" + obj30 + "\"\r\n", true, obj30},
        {"two notices queue both",
         "\r\n+QMTRECV: 0,1,\"t\",\"{\"a\":1}\"\r\n\r\n+QMTRECV: 0,2,\"t\",\"{\"b\":2}\"\r\n", true,
         "{\"a\":1}{\"b\":2}"},
        {"notice without an object", "\r\n+QMTRECV: 0,0,\"t\",\"hello\"\r\n", true, ""},
        {"object without its brace", "\r\n+QMTRECV: 0,0,\"t\",\"{\"a\":1", true, "{\"a\":1"},
        {"brace before the notice counts", "{x}\r\n+QMTRECV: 0,0,\"t\",\"{y}\"", true, "{x}{y}"},
        {"status with a message is handled, no reset",
         "\r\n+QMTSTAT: 0,1\r\n+QMTRECV: 0,0,\"t\",\"{q}\"\r\n", true, "{q}"},
        {"dialogue text is left alone", "\r\nOK\r\n{not a message}", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ring_buffer_init(&mqttRecv);
        UART0_RX_MQTT_SUB_STAT = 0;
        set_rx_text(c.burst);
        Receive_MQTT_DataPack();
        EXPECT_EQ(drain(mqttRecv), c.queued);
        EXPECT_EQ(UART0_RX_MQTT_SUB_STAT, c.notice ? 1 : 0);
        if (c.notice) {
            EXPECT_TRUE(rx_buffer_is_zero());
        } else {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(UART0_RX_BUF)), c.burst);
        }
    }
}

TEST(ReceiveMqttDataPack, TwoNoticesComeOutAsTwoCommands) {
    ring_buffer_init(&mqttRecv);
    set_rx_text("+QMTRECV: 0,1,\"t\",\"{\"a\":1}\"\r\n+QMTRECV: 0,2,\"t\",\"{\"b\":2}\"\r\n");
    Receive_MQTT_DataPack();
    EXPECT_EQ(read_object(), std::optional<std::string>("{\"a\":1}"));
    EXPECT_EQ(read_object(), std::optional<std::string>("{\"b\":2}"));
    EXPECT_EQ(read_object(), std::nullopt);
}

TEST(ReceiveMqttDataPack, ScanStopsAtTheEndOfAFullBuffer) {
    // A burst that filled all 4096 bytes: the last object has no brace inside the buffer, and the
    // copy must end at the buffer's end, not run into whatever lies behind it.
    ring_buffer_init(&mqttRecv);
    std::string text = "+QMTRECV: 0,0,\"t\",\"";
    std::string tail = "{\"open\":\"";
    text += std::string(UART0_RX_LEN - text.size() - tail.size() - 10, 'p');
    text += tail + std::string(10, 'q');
    ASSERT_EQ(text.size(), static_cast<size_t>(UART0_RX_LEN));
    std::memcpy(UART0_RX_BUF, text.data(), text.size());
    Receive_MQTT_DataPack();
    EXPECT_EQ(drain(mqttRecv), tail + std::string(10, 'q'));
    EXPECT_TRUE(rx_buffer_is_zero());
}

}  // namespace
