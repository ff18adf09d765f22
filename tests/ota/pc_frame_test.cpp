// The maintenance port's frame receiver, driven byte by byte over the line with the pauses a
// PC makes.
#include <gtest/gtest.h>

#include "ota_fixture.h"

namespace ota_test {
namespace {

// Bursts sent one after another, each followed by an idle line.
struct FrameCase {
    const char* name;
    std::vector<std::vector<uint8_t>> bursts;
    int state;
    uint8_t ota_flag;
    uint16_t ota_cnt;
    uint8_t done;
};
void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.name;
}

class FrameTest : public OtaTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameTest, EndsInState) {
    const FrameCase& c = GetParam();
    for (const auto& b : c.bursts) {
        burst(b);
    }
    EXPECT_EQ(RxState, c.state);
    EXPECT_EQ(ota_data.ota_flag, c.ota_flag);
    EXPECT_EQ(ota_data.data_cnt, c.ota_cnt);
    EXPECT_EQ(ota_data.done, c.done);
    EXPECT_EQ(ota_data.cancel, 0);
    // No command is answered.
    EXPECT_TRUE(pc.heard().empty()) << pc.heard_text();
}

const std::vector<uint8_t> kOta = {0xEE, 0x05, 0x00, 0x00, 0xBB};

// Bytes [from, to) of a block.
std::vector<uint8_t> part(size_t from, size_t to) {
    const std::vector<uint8_t> b = xmodem_block(1, payload(1));
    return std::vector<uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(from),
                                b.begin() + static_cast<std::ptrdiff_t>(to));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameTest,
    ::testing::Values(
        FrameCase{"OtaEventThenPause", {kOta}, 4, 1, 0, 0},
        FrameCase{"ReadIdHasNoEffect", {{0xEE, 0x01, 0x00, 0x00, 0xBB}}, 0, 0, 0, 0},
        FrameCase{"OtaFrameBrokenByPause", {{0xEE, 0x05, 0x00}, {0x00, 0xBB}}, 0, 0, 0, 0},
        FrameCase{"BrokenBeforeEnd", {{0xEE, 0x05, 0x00, 0x00}, {0xBB}}, 0, 0, 0, 0},
        FrameCase{"LongFrameAccepted", {{0xEE, 0x02, 0x11, 0x22, 0x33, 0x44, 0xBB}}, 0, 0, 0, 0},
        FrameCase{"UnassignedCode", {{0xEE, 0x7F, 0x00, 0x00, 0xBB}}, 0, 0, 0, 0},
        FrameCase{"StrayBytesBeforeFrame", {{0x00, 0xBB, 0x12}, kOta}, 4, 1, 0, 0},
        FrameCase{"LoneTopThenSilence", {{0xEE}}, 1, 0, 0, 0},
        // In transfer mode an idle line ends nothing: what is no block waits for the time-out.
        FrameCase{
            "CommandsAreDataInTransferMode", {kOta, {0xEE, 0x01, 0x00, 0x00, 0xBB}}, 4, 1, 5, 0},
        FrameCase{"SecondOtaFrameIsData", {kOta, kOta}, 4, 1, 5, 0},
        FrameCase{
            "BytesBeyondRecordCounted", {kOta, std::vector<uint8_t>(140, 0x5A)}, 4, 1, 140, 0},
        // A block ends at its length, EOT at its one byte, whatever pauses came inside.
        FrameCase{"BlockEndsAtItsLength", {kOta, xmodem_block(1, payload(1))}, 4, 1, 133, 1},
        FrameCase{"BlockInPackets", {kOta, part(0, 62), part(62, 133)}, 4, 1, 133, 1},
        FrameCase{"BlockShortOfOneWaits", {kOta, part(0, 132)}, 4, 1, 132, 0},
        FrameCase{"Eot", {kOta, {0x04}}, 4, 1, 1, 1},
        // Bytes after a complete block are counted, not stored: the block is no longer whole.
        FrameCase{"BytesAfterEotCounted", {kOta, {0x04, 0x04, 0x04}}, 4, 1, 3, 1}),
    [](const ::testing::TestParamInfo<FrameCase>& i) { return std::string(i.param.name); });

TEST_F(OtaTest, LongFrameStoresItsFirstFourBytes) {
    burst({0xEE, 0x02, 0x11, 0x22, 0x33, 0x44, 0xBB});
    EXPECT_EQ(RxPacket.data[0], 0xEE);
    EXPECT_EQ(RxPacket.data[1], 0x02);
    EXPECT_EQ(RxPacket.data[2], 0x11);
    EXPECT_EQ(RxPacket.data[3], 0x22);
    EXPECT_EQ(RxPacket.data_cnt, 3);
}

TEST_F(OtaTest, TransferDataStoredInBlockRecord) {
    request_transfer();
    burst({0xEE, 0x01, 0x00, 0x00, 0xBB});
    const uint8_t want[] = {0xEE, 0x01, 0x00, 0x00, 0xBB};
    for (size_t i = 0; i < sizeof want; ++i) {
        EXPECT_EQ(ota_data.data[i], want[i]) << i;
    }
    EXPECT_EQ(ota_data.data[5], 0);
}

TEST_F(OtaTest, OverlongBlockKeepsFirst133Bytes) {
    request_transfer();
    std::vector<uint8_t> bytes(200);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i);
    }
    burst(bytes);
    EXPECT_EQ(ota_data.data_cnt, 200);
    for (size_t i = 0; i < 133; ++i) {
        ASSERT_EQ(ota_data.data[i], static_cast<uint8_t>(i)) << i;
    }
}

TEST_F(OtaTest, ConfigurationTextCountedWithoutHeap) {
    const size_t heap_before = board.image()->heap_used();
    for (int frame = 0; frame < 3; ++frame) {
        std::vector<uint8_t> bytes = pc_frame(WIRTE_GATEWAY_JSON_CONFIG);
        const std::string text(100, 'x');
        bytes.insert(bytes.end(), text.begin(), text.end());
        burst(bytes);
        EXPECT_EQ(json_buf_num, 100u);
        EXPECT_EQ(RxState, 0);
    }
    // Each frame's text is counted afresh and no frame takes memory from the main loop's heap.
    EXPECT_EQ(board.image()->heap_used(), heap_before);
    // Back in state 0: a following frame is recognised.
    burst(pc_frame(OTA_EVENT));
    EXPECT_EQ(RxState, 4);
}

TEST_F(OtaTest, ConfigurationTextBeyondCapacityDropped) {
    std::vector<uint8_t> bytes = pc_frame(WIRTE_GATEWAY_JSON_CONFIG);
    bytes.resize(bytes.size() + JSON_BUF_SIZE + 100, '{');
    burst(bytes);
    EXPECT_EQ(json_buf_num, JSON_BUF_SIZE);
    EXPECT_EQ(RxState, 0);
}

TEST_F(OtaTest, PauseInsideTextEndsIt) {
    std::vector<uint8_t> bytes = pc_frame(WIRTE_GATEWAY_JSON_CONFIG);
    bytes.resize(bytes.size() + 10, 'a');
    burst(bytes);
    // After the idle line the text is over: these bytes are outside any frame.
    burst(std::vector<uint8_t>(20, 'b'));
    EXPECT_EQ(json_buf_num, 10u);
    EXPECT_EQ(RxState, 0);
}

TEST_F(OtaTest, LastByteAndIdleLinePendingTogether) {
    // Interrupts are masked from just before the frame's last byte ends until after the line
    // has fallen idle, as when a higher-priority handler holds the core: the handler then finds
    // the last byte and the idle line at once, and must act on both.
    pc.send(pc_frame(OTA_EVENT));
    const Cycles end = pc.idle_at();
    fw([&] {
        // Until the byte before the last one has been taken.
        while (RxState != 2) {
            gd32_wait_hint();
        }
        __disable_irq();
        while (board.now() < end + from_us(300)) {
            gd32_wait_hint();
        }
        __enable_irq();
    });
    board.run_for(from_ms(1));
    EXPECT_EQ(RxState, 4);
    EXPECT_EQ(ota_data.ota_flag, 1);
    EXPECT_EQ(ota_data.done, 0);  // the idle line after the frame is no block
    EXPECT_EQ(board.usart(2)->overruns(), 0u);
}

// Two CANs cancel where a block's header is due, whatever else the burst holds; inside a block
// they are data.
struct CancelCase {
    const char* name;
    std::vector<std::vector<uint8_t>> bursts;
    uint8_t cancel;
};
void PrintTo(const CancelCase& c, std::ostream* os) {
    *os << c.name;
}
class CancelTest : public OtaTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelTest, SeenOnlyWhereAHeaderIsDue) {
    request_transfer();
    for (const auto& b : GetParam().bursts) {
        burst(b);
    }
    EXPECT_EQ(ota_data.cancel, GetParam().cancel);
}

std::vector<uint8_t> block_with_cans() {
    return xmodem_block(1, std::vector<uint8_t>(128, 0x18));
}
// A block whose last byte (the CRC's low byte) is a CAN.
std::vector<uint8_t> block_ending_in_can() {
    for (uint32_t seed = 1;; ++seed) {
        std::vector<uint8_t> b = xmodem_block(1, payload(seed));
        if (b.back() == 0x18) {
            return b;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cancels, CancelTest,
    ::testing::Values(
        CancelCase{"Alone", {{0x18, 0x18}}, 1},
        CancelCase{"AfterNoise", {{0x55, 0x0D, 0x18, 0x18}}, 1},
        CancelCase{
            "AfterBlockInSameBurst", {concat({xmodem_block(1, payload(1)), {0x18, 0x18}})}, 1},
        CancelCase{"AsSenderSendsIt",
                   {concat({std::vector<uint8_t>(8, 0x18), std::vector<uint8_t>(8, 8)})},
                   1},
        CancelCase{"InsideBlockIsData", {block_with_cans()}, 0},
        CancelCase{"OneAlone", {{0x18, 0x55}}, 0},
        // The block's last CAN was data: one more after it is a lone CAN.
        CancelCase{"OneAfterBlockEndingInCan", {concat({block_ending_in_can(), {0x18}})}, 0}),
    [](const ::testing::TestParamInfo<CancelCase>& i) { return std::string(i.param.name); });

TEST_F(OtaTest, MainLoopKeepsRunningAfterLoneTop) {
    burst({0xEE});
    EXPECT_EQ(RxState, 1);
    // The idle-line event was acknowledged: the interrupt line is down and thread mode runs.
    EXPECT_FALSE(board.usart(2)->irq_level());
    int32_t before = 0, after = 0;
    fw([&] {
        before = gettick();
        delay_1ms(100);
        after = gettick();
    });
    EXPECT_GE(after - before, 99);
}

}  // namespace
}  // namespace ota_test

namespace ota_test {
namespace {

// A handler held off past the end of a block (the modem port's handler ran) finds the block's
// last byte (here the one byte of EOT) and the idle line pending together; the one data read
// clears both, and the block must still be reported complete.
TEST_F(OtaTest, LateInterruptStillEndsTheBlock) {
    request_transfer();
    fw([] {
        // The idle line after the request has been reported; wait for the block's own.
        ota_data.done = 0;
        ota_data.data_cnt = 0;
        nvic_irq_disable(USART2_IRQn);
    });
    pc.send({0x04});
    board.run_until([this] { return !pc.busy(); }, from_s(1));
    board.run_for(from_ms(1));
    ASSERT_TRUE(board.usart(2)->irq_level());
    fw([] { nvic_irq_enable(USART2_IRQn, 2, 0); });
    board.run_for(from_ms(1));
    EXPECT_EQ(ota_data.done, 1);
    EXPECT_EQ(ota_data.data_cnt, 1);
    EXPECT_EQ(ota_data.data[0], 0x04);
    EXPECT_FALSE(board.usart(2)->irq_level());
}

}  // namespace
}  // namespace ota_test
