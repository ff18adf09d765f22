// The modem receive path on the virtual board: bytes from the modem's line through the USART and
// DMA models into UART0_RX_BUF, one burst at a time, and the MQTT downlink extraction at the end
// of each burst.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "board/usart.h"
#include "bsp_fixture.h"
#include "ec800m.h"
#include "mqttRecv.h"
#include "usart.h"

namespace bsp_test {
namespace {

std::string pattern(size_t n, char first = 'A') {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(static_cast<char>(first + i % 26));
    }
    return s;
}

std::string rx_bytes(size_t n) {
    return std::string(reinterpret_cast<const char*>(UART0_RX_BUF), n);
}

size_t rx_text_length() {
    const void* nul = std::memchr(UART0_RX_BUF, 0, sizeof UART0_RX_BUF);
    return nul == nullptr ? sizeof UART0_RX_BUF
                          : static_cast<size_t>(static_cast<const uint8_t*>(nul) - UART0_RX_BUF);
}

bool rx_zero_from(size_t first) {
    for (size_t i = first; i < sizeof UART0_RX_BUF; ++i) {
        if (UART0_RX_BUF[i] != 0) {
            return false;
        }
    }
    return true;
}

class ModemRx : public BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        fw([] {
            nvic_config();
            gd_com_init(USART0);
            dma_config();
            Clear_DMA_Buffer();
            ring_buffer_init(&mqttRecv);
            UART0_RX_STAT = 0;
            UART0_RX_MQTT_SUB_STAT = 0;
        });
    }
};

TEST_F(ModemRx, ShorterBurstOverwritesTheStartOfTheLonger) {
    modem_burst("ABCDEF");
    EXPECT_EQ(UART0_RX_STAT, 1);
    UART0_RX_STAT = 0;
    modem_burst("XY");
    EXPECT_EQ(UART0_RX_STAT, 1);
    EXPECT_EQ(rx_text_length(), 6u);
    EXPECT_EQ(rx_bytes(6), "XYCDEF");
}

TEST_F(ModemRx, BurstAfterAClearIsFollowedByZeros) {
    modem_burst(pattern(300, 'a'));
    fw([] { Clear_DMA_Buffer(); });
    UART0_RX_STAT = 0;
    modem_burst("0123456789");
    EXPECT_EQ(UART0_RX_STAT, 1);
    EXPECT_EQ(rx_bytes(10), "0123456789");
    EXPECT_TRUE(rx_zero_from(10));
}

TEST_F(ModemRx, OverlongBurstKeepsItsFirst4096BytesAndStaysTerminated) {
    const std::string burst = pattern(5000);
    modem_burst(burst);
    EXPECT_EQ(UART0_RX_STAT, 1);
    EXPECT_EQ(rx_bytes(UART0_RX_LEN), burst.substr(0, UART0_RX_LEN));
    // Readers take the buffer as text: it must end inside the array.
    ASSERT_GT(sizeof UART0_RX_BUF, static_cast<size_t>(UART0_RX_LEN));
    EXPECT_EQ(rx_text_length(), static_cast<size_t>(UART0_RX_LEN));
    // The port is not left stuck by the bytes that did not fit: the next burst lands whole.
    UART0_RX_STAT = 0;
    modem_burst("next");
    EXPECT_EQ(UART0_RX_STAT, 1);
    EXPECT_EQ(rx_bytes(6), "nextEF");
}

TEST_F(ModemRx, BytesPastAFullBufferDoNotStallTheMainLoop) {
    // The excess of an overlong burst cannot go to the channel; the main loop must keep running
    // while it arrives, not wait behind a receive interrupt that stays raised.
    modem_tx.send(pattern(5000));
    Cycles max_gap = 0;
    fw([&] {
        Cycles last = board.now();
        while (UART0_RX_STAT == 0) {
            gd32_wait_hint();
            max_gap = std::max(max_gap, board.now() - last);
            last = board.now();
        }
    });
    EXPECT_LT(max_gap, from_ms(1));
    EXPECT_EQ(rx_bytes(UART0_RX_LEN), pattern(UART0_RX_LEN));
}

TEST_F(ModemRx, EveryBurstOfALongRunStartsAtTheFirstByte) {
    // 30 bursts of 250 bytes: far more than the buffer holds in total, so each burst must find
    // the whole buffer available again.
    for (int k = 0; k < 30; ++k) {
        SCOPED_TRACE("burst " + std::to_string(k));
        const std::string burst = pattern(250, static_cast<char>('A' + k % 20));
        UART0_RX_STAT = 0;
        modem_burst(burst);
        EXPECT_EQ(UART0_RX_STAT, 1);
        ASSERT_EQ(rx_bytes(burst.size()), burst);
    }
}

TEST_F(ModemRx, FullBufferBurstThenFullBurstAgain) {
    for (int k = 0; k < 3; ++k) {
        const std::string burst = pattern(UART0_RX_LEN, static_cast<char>('A' + k));
        modem_burst(burst);
        ASSERT_EQ(rx_bytes(UART0_RX_LEN), burst) << "burst " << k;
        EXPECT_EQ(UART0_RX_BUF[UART0_RX_LEN], 0);
    }
}

TEST_F(ModemRx, CallersBufferGetsEachBurstFromItsStartThenTheModemBufferAgain) {
    // The firmware waits for each burst's end as the download does.
    static char buf[24];
    std::memset(buf, 0, sizeof buf);
    std::string first, second, third;
    bool guard_kept = false;
    modem_tx.send_at(board.now() + from_ms(5),
                     std::vector<uint8_t>{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'});
    fw([&] {
        dma_config_change(buf, 16);
        auto wait_burst = [] {
            UART0_RX_STAT = 0;
            while (UART0_RX_STAT == 0) {
                gd32_wait_hint();
            }
        };
        wait_burst();
        first.assign(buf, 8);
        modem_tx.send("XY");
        wait_burst();
        second.assign(buf, 8);
        modem_tx.send(pattern(20, 'a'));
        wait_burst();
        third.assign(buf, 16);
        guard_kept = buf[16] == 0;
        dma_config();
    });
    EXPECT_EQ(first, "ABCDEFGH");
    EXPECT_EQ(second, "XYCDEFGH");
    EXPECT_EQ(third, pattern(16, 'a'));
    EXPECT_TRUE(guard_kept) << "a burst was stored past the caller's size";
    // Back on the modem buffer with its whole size.
    const std::string burst = pattern(UART0_RX_LEN, 'K');
    modem_burst(burst);
    EXPECT_EQ(rx_bytes(UART0_RX_LEN), burst);
}

TEST_F(ModemRx, MessageNoticeQueuesTheObjectAndClearsTheBuffer) {
    const std::string obj = "{\"id\":7,\"cmd\":\"read\",\"k\":\"xy\"}";
    ASSERT_EQ(obj.size(), 30u);
    modem_burst("\r\n+QMTRECV: 0,0,\"gw/cmd\",\"" + obj + "\"\r\n");
    EXPECT_EQ(UART0_RX_STAT, 1);
    EXPECT_EQ(UART0_RX_MQTT_SUB_STAT, 1);
    EXPECT_TRUE(rx_zero_from(0));
    uint8_t json[MQTT_JSON_LEN];
    bool got = false;
    fw([&] { got = MQTT_BUFFER_READ(json); });
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(json)), obj);
    fw([&] { got = MQTT_BUFFER_READ(json); });
    EXPECT_FALSE(got);
}

TEST_F(ModemRx, TwoNoticesInOneBurstGiveTwoCommands) {
    modem_burst(
        "\r\n+QMTRECV: 0,1,\"gw/cmd\",\"{\"n\":1}\"\r\n\r\n+QMTRECV: "
        "0,2,\"gw/cmd\",\"{\"n\":2}\"\r\n");
    EXPECT_EQ(UART0_RX_MQTT_SUB_STAT, 1);
    uint8_t json[MQTT_JSON_LEN];
    bool got = false;
    std::string a, b;
    fw([&] {
        got = MQTT_BUFFER_READ(json);
        a = reinterpret_cast<char*>(json);
        got = got && MQTT_BUFFER_READ(json);
        b = reinterpret_cast<char*>(json);
    });
    EXPECT_TRUE(got);
    EXPECT_EQ(a, "{\"n\":1}");
    EXPECT_EQ(b, "{\"n\":2}");
}

// A session that is up and closes restarts the chip; a client that never came up has no link to
// lose: the notice is only counted, for the main loop's next attempt to log.
TEST_F(ModemRx, LinkStatusNoticeResetsTheChipOnlyWhileTheSessionIsUp) {
    EC800M_MQTT_LINK_UP = 0U;
    EC800M_MQTT_STAT_IGNORED = 0U;
    unsigned before = board.reset_count();
    modem_burst("\r\n+QMTSTAT: 0,4\r\n");
    EXPECT_EQ(board.reset_count(), before);
    EXPECT_EQ(EC800M_MQTT_STAT_IGNORED, 1U);

    EC800M_MQTT_LINK_UP = 1U;
    modem_burst("\r\n+QMTSTAT: 0,1\r\n");
    ASSERT_EQ(board.reset_count(), before + 1);
    EXPECT_EQ(board.resets().back().cause, ResetCause::kSoftware);
    EC800M_MQTT_LINK_UP = 0U;
    EC800M_MQTT_STAT_IGNORED = 0U;
}

TEST_F(ModemRx, DialogueTextIsLeftForTheReader) {
    modem_burst("AT+QMTPUBEX=0,0,0,0,\"t\",5\r\n");
    EXPECT_EQ(board.reset_count(), 0u);
    EXPECT_EQ(UART0_RX_MQTT_SUB_STAT, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(UART0_RX_BUF)),
              "AT+QMTPUBEX=0,0,0,0,\"t\",5\r\n");
}

}  // namespace
}  // namespace bsp_test
