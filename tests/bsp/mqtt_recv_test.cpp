// The MQTT downlink path without the board: the byte ring, the extraction of commands from the
// modem receive buffer and the reader (the reset branch is covered on the board).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "mqttRecv.h"
#include "ring_buffer.h"
#include "usart.h"

namespace {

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
    EXPECT_EQ(ring_buffer_space(&ring), BUFFER_SIZE - 1u);
    for (int i = 0; i < BUFFER_SIZE; ++i) {
        ring_buffer_write(static_cast<unsigned char>(i % 251), &ring);
        EXPECT_EQ(ring_buffer_space(&ring), i < BUFFER_SIZE - 1 ? BUFFER_SIZE - 2u - i : 0u);
    }
    std::string out = drain(ring);
    EXPECT_EQ(ring_buffer_space(&ring), BUFFER_SIZE - 1u);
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

std::string notice(const std::string& payload, int id = 0) {
    return "\r\n+QMTRECV: 0," + std::to_string(id) + ",\"gw/cmd\",\"" + payload + "\"\r\n";
}

std::string object_of(size_t length) {
    std::string s = "{\"k\":\"";
    while (s.size() < length - 2) {
        s.push_back('v');
    }
    return s + "\"}";
}

void reset_downlink() {
    ring_buffer_init(&mqttRecv);
    std::memset(&mqtt_drops, 0, sizeof mqtt_drops);
    UART0_RX_MQTT_SUB_STAT = 0;
}

// Every object the reader hands out, in order.
std::vector<std::string> read_all() {
    std::vector<std::string> out;
    for (int guard = 0; guard < 10000; ++guard) {
        auto o = read_object();
        if (!o) {
            return out;
        }
        out.push_back(*o);
    }
    ADD_FAILURE() << "the reader never ran empty";
    return out;
}

struct Drops {
    uint32_t full, too_long, unclosed, no_object, too_large = 0, too_large_size = 0;
    bool operator==(const Drops& o) const {
        return full == o.full && too_long == o.too_long && unclosed == o.unclosed &&
               no_object == o.no_object && too_large == o.too_large &&
               too_large_size == o.too_large_size;
    }
};
std::ostream& operator<<(std::ostream& os, const Drops& d) {
    return os << "{full " << d.full << ", too_long " << d.too_long << ", unclosed " << d.unclosed
              << ", no_object " << d.no_object << ", too_large " << d.too_large << " ("
              << d.too_large_size << " bytes)}";
}
Drops drops() {
    return {mqtt_drops.full,      mqtt_drops.too_long,  mqtt_drops.unclosed,
            mqtt_drops.no_object, mqtt_drops.too_large, mqtt_drops.too_large_size};
}

struct ExtractCase {
    const char* name;
    std::string burst;
    bool notice;                       // the burst counts as a message notice
    std::vector<std::string> objects;  // what the reader then hands out
    Drops dropped;
};

// Each command's extent is found by a scan that knows strings and escapes and balances braces;
// what cannot be queued whole is counted by reason, never handed out in part.
TEST(ReceiveMqttDataPack, Table) {
    const std::string obj30 = "{\"id\":1,\"cmd\":\"read\",\"k\":\"ab\"}";
    ASSERT_EQ(obj30.size(), 30u);
    const std::string cmd =
        R"({"action":"0","identifier":"setpoint","deviceId":"THC-ROOM1","parameter":215,"messageId":"7"})";
    const Drops none{0, 0, 0, 0};
    const std::vector<ExtractCase> cases = {
        {"one notice", notice(obj30), true, {obj30}, none},
        {"a whole command", notice(cmd), true, {cmd}, none},
        {"two notices queue both",
         notice("{\"a\":1}", 1) + notice("{\"b\":2}", 2),
         true,
         {"{\"a\":1}", "{\"b\":2}"},
         none},
        {"two objects in one message",
         notice("{\"a\":1}{\"b\":2}"),
         true,
         {"{\"a\":1}", "{\"b\":2}"},
         none},
        {"notice without an object", notice("hello"), true, {}, {0, 0, 0, 1}},
        {"object-less notice before a command",
         notice("probe", 1) + notice("{\"c\":3}", 2),
         true,
         {"{\"c\":3}"},
         {0, 0, 0, 1}},
        {"object without its brace", "\r\n+QMTRECV: 0,0,\"t\",\"{\"a\":1", true, {}, {0, 0, 1, 0}},
        {"brace inside a string",
         notice(R"({"messageId":"a}b","x":1})"),
         true,
         {R"({"messageId":"a}b","x":1})"},
         none},
        {"opening brace inside a string",
         notice(R"({"messageId":"{{","x":1})"),
         true,
         {R"({"messageId":"{{","x":1})"},
         none},
        {"escaped quote before a brace",
         notice(R"({"m":"q\"}{","n":2})"),
         true,
         {R"({"m":"q\"}{","n":2})"},
         none},
        {"escaped backslash ends the string",
         notice(R"({"m":"b\\"})"),
         true,
         {R"({"m":"b\\"})"},
         none},
        {"member holding an object is one command",
         notice(R"({"a":{"b":{"c":1}},"d":2})"),
         true,
         {R"({"a":{"b":{"c":1}},"d":2})"},
         none},
        {"notice text inside a command whose length is given",
         "\r\n+QMTRECV: 0,0,\"gw/cmd\",25,\"" + std::string(R"({"messageId":"QMTRECV {"})") +
             "\"\r\n",
         true,
         {R"({"messageId":"QMTRECV {"})"},
         none},
        {"pretty-printed command",
         notice("{\r\n  \"action\": \"1\",\r\n  \"m\": 2\r\n}"),
         true,
         {"{\r\n  \"action\": \"1\",\r\n  \"m\": 2\r\n}"},
         none},
        {"127 characters fit", notice(object_of(127)), true, {object_of(127)}, none},
        {"128 characters are dropped whole",
         notice(object_of(128)) + notice("{\"n\":1}"),
         true,
         {"{\"n\":1}"},
         {0, 1, 0, 0}},
        {"long object with braces inside is skipped whole",
         notice("{\"k\":{" + std::string(150, 'x') + "{\"inner\":1}}}"),
         true,
         {},
         {0, 1, 0, 0}},
        {"member-name code bytes pass through",
         notice("{\"\x01\":\"\x01\x02\"}"),
         true,
         {"{\"\x01\":\"\x01\x02\"}"},
         none},
        {"status with a message is handled, no reset",
         "\r\n+QMTSTAT: 0,1\r\n" + notice("{\"q\":1}"),
         true,
         {"{\"q\":1}"},
         none},
        {"dialogue text is left alone", "\r\nOK\r\n{not a message}", false, {}, none},
        // With the payload's length (the receive mode the gateway sets): a message is exactly
        // that many bytes; one that runs past what the buffer holds is dropped whole, counted
        // with its size; an empty one (the clearing of a retained command) is no drop.
        {"length bounds the message",
         "\r\n+QMTRECV: 0,0,\"gw/cmd\",7,\"{\"a\":1}\"\r\n" +
             std::string("\r\n+QMTRECV: 0,1,\"gw/cmd\",9,\"x{\"b\":2}\"\r\n"),
         true,
         {"{\"a\":1}", "{\"b\":2}"},
         none},
        {"message longer than the buffer took",
         "\r\n+QMTRECV: 0,0,\"gw/cmd\",100000,\"{\"a\":1}{\"b\":2}",
         true,
         {},
         {0, 0, 0, 0, 1, 100000}},
        {"empty message is no drop", "\r\n+QMTRECV: 0,0,\"gw/cmd\",0,\"\"\r\n", true, {}, none},
        {"length form without an object",
         "\r\n+QMTRECV: 0,0,\"gw/cmd\",5,\"hello\"\r\n",
         true,
         {},
         {0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_downlink();
        set_rx_text(c.burst);
        Receive_MQTT_DataPack();
        EXPECT_EQ(UART0_RX_MQTT_SUB_STAT, c.notice ? 1 : 0);
        if (c.notice) {
            EXPECT_TRUE(rx_buffer_is_zero());
        } else {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(UART0_RX_BUF)), c.burst);
        }
        EXPECT_EQ(read_all(), c.objects);
        EXPECT_EQ(drops(), c.dropped);
    }
}

TEST(ReceiveMqttDataPack, ScanStopsAtTheEndOfAFullBuffer) {
    // A burst that filled all 4096 bytes: the last object has no brace inside the buffer, and the
    // scan must end at the buffer's end, not run into whatever lies behind it.
    reset_downlink();
    std::string text = "+QMTRECV: 0,0,\"t\",\"";
    std::string tail = "{\"open\":\"";
    text += std::string(UART0_RX_LEN - text.size() - tail.size() - 10, 'p');
    text += tail + std::string(10, 'q');
    ASSERT_EQ(text.size(), static_cast<size_t>(UART0_RX_LEN));
    std::memcpy(UART0_RX_BUF, text.data(), text.size());
    Receive_MQTT_DataPack();
    EXPECT_TRUE(read_all().empty());
    EXPECT_EQ(drops(), (Drops{0, 0, 1, 0}));
    EXPECT_TRUE(rx_buffer_is_zero());
}

// The ring holds a realistic burst: more than a hundred typical commands; past that, every
// command that finds no room is counted, none is queued in part, and the ring takes commands
// again once read.
TEST(ReceiveMqttDataPack, FullRingDropsWholeCommandsAndCountsThem) {
    reset_downlink();
    auto command = [](int i) {
        return R"({"action":"1","identifier":"fanRunning","deviceId":"THC-ROOM1","messageId":"b)" +
               std::to_string(i) + R"("})";
    };
    int sent = 0;
    while (mqtt_drops.full == 0 && sent < 1000) {
        set_rx_text(notice(command(sent), sent));
        Receive_MQTT_DataPack();
        ++sent;
    }
    const int held = sent - 1;
    std::printf("the ring held %d commands of about 82 characters\n", held);
    EXPECT_GE(held, 90) << "a burst of typical commands does not fit";
    for (int i = 0; i < 5; ++i) {
        set_rx_text(notice(command(sent + i)));
        Receive_MQTT_DataPack();
    }
    EXPECT_EQ(drops(), (Drops{6, 0, 0, 0}));
    auto got = read_all();
    ASSERT_EQ(got.size(), static_cast<size_t>(held));
    for (int i = 0; i < held; ++i) {
        ASSERT_EQ(got[static_cast<size_t>(i)], command(i));
    }
    set_rx_text(notice(command(7)));
    Receive_MQTT_DataPack();
    EXPECT_EQ(read_all(), std::vector<std::string>{command(7)});
}

TEST(MqttBufferRead, EmptyRingLeavesTheBufferAlone) {
    reset_downlink();
    EXPECT_EQ(read_object(), std::nullopt);
}

}  // namespace
