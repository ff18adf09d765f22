// The download check of the configuration file without the board: the modem's 16-bit XOR
// checksum, the "+QFDWL:" trailer and the acceptance rule that hands a verified file to the
// parser. These functions touch no peripheral, so the linked image is called directly.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device_message.h"
#include "ec800m.h"
#include "usart.h"

namespace {

TEST(Checksum, MatchesTheModemsRule) {
    struct Case {
        std::string data;
        uint16_t expected;
    };
    const std::vector<Case> cases = {
        {"", 0x0000},
        {"a", 0x6100},    // odd: the last byte is a high half
        {"abc", 0x0262},  // 0x6162 ^ 0x6300
        {"{}", 0x7b7d},
        {"abcde", 0x6162 ^ 0x6364 ^ 0x6500},
        {std::string("\xff\x80", 2), 0xff80},     // bytes taken unsigned
        {std::string("\x00\x01\x00\x01", 4), 0},  // pairs cancel out
    };
    for (const auto& c : cases) {
        EXPECT_EQ(checksum(c.data.data(), static_cast<uint16_t>(c.data.size())), c.expected)
            << "data \"" << c.data << "\"";
    }
}

TEST(Checksum, CoversOnlyTheGivenLength) {
    const char text[] = "abcdXYZ";
    EXPECT_EQ(checksum(text, 4), 0x6162 ^ 0x6364);
    EXPECT_EQ(checksum(text, 5), 0x6162 ^ 0x6364 ^ 0x5800);
}

struct Trailer {
    bool found;
    uint32_t len;
    uint16_t code;
};

Trailer extract(const std::string& text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    uint32_t len = 0xDEADBEEF;
    uint16_t code = 0xBEEF;
    extract_data_from_buffer(buf.data(), &len, &code);
    if (len == 0xDEADBEEF && code == 0xBEEF) {
        return {false, 0, 0};
    }
    return {true, len, code};
}

TEST(Trailer, ReadsLengthAndChecksum) {
    struct Case {
        std::string text;
        bool found;
        uint32_t len;
        uint16_t code;
    };
    const std::vector<Case> cases = {
        {"{}\r\n+QFDWL: 2,7b7d\r\n\r\nOK\r\n", true, 2, 0x7b7d},
        {"{}\r\n+QFDWL: 2,7B7D\r\n", true, 2, 0x7b7d},       // upper-case hexadecimal
        {"x\r\n+QFDWL: 47000,a1\r\n", true, 47000, 0x00a1},  // no zero padding
        {"+QFDWL: 120,1a2b", true, 120, 0x1a2b},
        {"+QFDWL: ,1a2b", true, 0, 0x1a2b},  // no digits: length 0
        {"+QFDWL: 7,", true, 7, 0},          // no hex digits: checksum 0
        {"no trailer here", false, 0, 0},
        {"{}\r\n+QFDWL: 2 7b7d\r\n", false, 0, 0},    // no comma on the line
        {"{}\r\n+QFDWL: 2\r\nOK,7b7d", false, 0, 0},  // a comma of a later line
        {"+QFDWL:", false, 0, 0},                     // text ends inside the trailer
    };
    for (const auto& c : cases) {
        const Trailer t = extract(c.text);
        EXPECT_EQ(t.found, c.found) << c.text;
        if (c.found && t.found) {
            EXPECT_EQ(t.len, c.len) << c.text;
            EXPECT_EQ(t.code, c.code) << c.text;
        }
    }
}

class DownloadCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        std::memset(&gateway_config_params, 0, sizeof gateway_config_params);
        buf_.assign(BufferSize, 0);
    }
    // The download buffer as the DMA leaves it: the file, its trailer line and the modem's OK.
    void transfer(const std::string& file, const std::string& trailer) {
        const std::string text = file + "\r\n" + trailer + "\r\n\r\nOK\r\n";
        ASSERT_LT(text.size(), buf_.size());
        std::memcpy(buf_.data(), text.data(), text.size());
    }
    static std::string trailer_for(const std::string& file) {
        char t[40];
        std::snprintf(t, sizeof t, "+QFDWL: %zu,%x", file.size(),
                      checksum(file.data(), static_cast<uint16_t>(file.size())));
        return t;
    }
    bool check() {
        UART0_RX_STAT = 1;
        return WaitForUpData(buf_.data());
    }
    std::vector<char> buf_;
};

TEST_F(DownloadCheck, EmptyObjectWithItsTrailerIsAccepted) {
    transfer("{}", "+QFDWL: 2,7b7d");
    EXPECT_TRUE(check());
    EXPECT_EQ(UART0_RX_STAT, 0);
}

TEST_F(DownloadCheck, OddLengthAcceptedInEitherCase) {
    const std::string file = "{\"port\":1883}";  // 13 bytes
    ASSERT_EQ(file.size() % 2, 1u);
    char lower[40], upper[40];
    const uint16_t sum = checksum(file.data(), static_cast<uint16_t>(file.size()));
    std::snprintf(lower, sizeof lower, "+QFDWL: 13,%x", sum);
    std::snprintf(upper, sizeof upper, "+QFDWL: 13,%X", sum);
    for (const char* t : {lower, upper}) {
        SetUp();
        transfer(file, t);
        EXPECT_TRUE(check()) << t;
        EXPECT_EQ(gateway_config_params.port, 1883) << t;
    }
}

TEST_F(DownloadCheck, WrongChecksumIsRejectedAndNotParsed) {
    const std::string file = "{\"port\":1883" + std::string(107, ' ') + "}";
    ASSERT_EQ(file.size(), 120u);
    ASSERT_NE(checksum(file.data(), 120), 0x1a2b);
    transfer(file, "+QFDWL: 120,1a2b");
    EXPECT_FALSE(check());
    EXPECT_EQ(gateway_config_params.port, 0);
}

TEST_F(DownloadCheck, NeedsABurstAndATrailer) {
    transfer("{}", "+QFDWL: 2,7b7d");
    UART0_RX_STAT = 0;
    EXPECT_FALSE(WaitForUpData(buf_.data()));  // no burst since the last look
    SetUp();
    const std::string file = "{\"port\":1883}";
    std::memcpy(buf_.data(), file.data(), file.size());  // the transfer stopped before its end
    EXPECT_FALSE(check());
    EXPECT_EQ(gateway_config_params.port, 0);
}

TEST_F(DownloadCheck, LengthBeyondTheReceivedBytesIsRejected) {
    // A trailer whose length runs past the trailer into bytes nobody received, chosen so that the
    // checksum over that whole stretch (the trailer's own bytes and the zeros after it) equals
    // the trailer's checksum: only the bound on the received bytes rejects it.
    const std::string file = "{}";
    std::string trailer;
    for (uint32_t len = 40000; len < 40400 && trailer.empty(); len += 2) {
        for (uint32_t code = 0; code <= 0xFFFF; ++code) {
            char t[40];
            std::snprintf(t, sizeof t, "+QFDWL: %u,%x", len, code);
            std::string text = file + "\r\n" + t + "\r\n\r\nOK\r\n";
            if (checksum(text.data(), static_cast<uint16_t>(text.size())) == code) {
                trailer = t;
                break;
            }
        }
    }
    ASSERT_FALSE(trailer.empty()) << "no self-matching trailer found";
    transfer(file, trailer);
    EXPECT_FALSE(check()) << trailer;
}

TEST_F(DownloadCheck, FileSentInOneBurstWithItsConnectLine) {
    // The modem need not pause between "CONNECT" and the file: then the burst stored from the
    // buffer's first byte begins with the CONNECT line, and the file sits between that line and
    // the trailer. Only a file that passes its checksum there is taken; any other text before it
    // is not a CONNECT line, and a wrong checksum stays wrong.
    const std::string file = "{\"port\":1883,\"inboundTime\":3000}";
    char wrong[40];
    std::snprintf(wrong, sizeof wrong, "+QFDWL: %zu,%x", file.size(),
                  checksum(file.data(), static_cast<uint16_t>(file.size())) ^ 0x0100);
    struct Case {
        std::string head;
        std::string trailer;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"\r\nCONNECT\r\n", trailer_for(file), true},
        {"AT+QFDWL=http.txt\r\r\nCONNECT\r\n", trailer_for(file), true},  // echo in the burst
        {"\r\nCONNECT\r\n", wrong, false},
        {"\r\nCONNECX\r\n", trailer_for(file), false},
        {"garbage", trailer_for(file), false},
    };
    for (const auto& c : cases) {
        SetUp();
        transfer(c.head + file, c.trailer);
        EXPECT_EQ(check(), c.accepted) << c.head << " / " << c.trailer;
        EXPECT_EQ(gateway_config_params.port, c.accepted ? 1883 : 0) << c.head;
        EXPECT_EQ(gateway_config_params.inboundTime, c.accepted ? 3000u : 0u) << c.head;
    }
}

TEST_F(DownloadCheck, ParserSeesTheFileOnly) {
    // Keys that stand after the file (in the modem's lines or in older bytes of the buffer) are
    // not taken into the configuration.
    const std::string file = "{\"port\":1883}";
    transfer(file, trailer_for(file));
    const std::string stale = "\"inboundTime\":5000,\"host\":\"evil\"";
    const size_t at = std::strlen(buf_.data()) + 1;  // beyond the terminator, as an older burst
    std::memcpy(buf_.data() + at - 1, stale.data(), stale.size());
    EXPECT_TRUE(check());
    EXPECT_EQ(gateway_config_params.port, 1883);
    EXPECT_EQ(gateway_config_params.inboundTime, 0u);
    EXPECT_EQ(gateway_config_params.host[0], 0);
}

TEST_F(DownloadCheck, ExampleDocumentIsParsed) {
    FILE* f = std::fopen(GW_SOURCE_DIR "/tests/data/gateway-config.json", "rb");
    ASSERT_NE(f, nullptr);
    std::string doc;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        doc.append(chunk, n);
    }
    std::fclose(f);
    while (!doc.empty() && (doc.back() == '\n' || doc.back() == '\r')) {
        doc.pop_back();
    }
    transfer(doc, trailer_for(doc));
    EXPECT_TRUE(check());
    EXPECT_EQ(gateway_config_params.port, 1883);
    EXPECT_STREQ(reinterpret_cast<const char*>(gateway_config_params.deviceId), "GW-EC800M-0001");
}

TEST(CommandText, RejectsLineBreaksAndQuotes) {
    struct Case {
        const char* text;
        bool safe;
    };
    const Case cases[] = {
        {"iot/transmit/cmd", true},   {"", true}, {"a\rb", false}, {"a\nb", false}, {"a\"b", false},
        {"broker.example.com", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EC800MTextIsSafe(c.text), c.safe) << c.text;
    }
    EXPECT_FALSE(EC800MTextIsSafe(nullptr));
}

}  // namespace
