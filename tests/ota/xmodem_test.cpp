// Firmware image reception: XMODEM-CRC from the maintenance PC model into the modem model's
// files, and the restart that ends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "ota_fixture.h"

namespace ota_test {
namespace {

TEST(XmodemCrc, CheckValueAndAgreementWithIndependentCrc) {
    uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(Xmodem_CRC16(check, sizeof check), 0x31C3);
    EXPECT_EQ(Xmodem_CRC16(check, 0), 0x0000);
    std::vector<uint8_t> data = test_image(128, 7);
    EXPECT_EQ(Xmodem_CRC16(data.data(), 128), sim::xmodem_crc16(data.data(), 128));
    data[5] ^= 0x01;
    EXPECT_EQ(Xmodem_CRC16(data.data(), 128), sim::xmodem_crc16(data.data(), 128));
}

TEST_F(OtaTest, NothingRequestedReturnsAtOnce) {
    int8_t r = -1;
    const Cycles start = board.now();
    ASSERT_TRUE(run_ota(from_ms(10), &r));
    EXPECT_EQ(r, 0);
    EXPECT_LT(board.now() - start, from_ms(1));
    EXPECT_TRUE(pc.heard().empty());
}

// Whole transfers with the XMODEM sender model: what the files hold afterwards.
struct TransferCase {
    const char* name;
    size_t image_size;
    std::vector<uint32_t> lose_ack_once;
    std::vector<uint32_t> bad_crc_once;
    std::string answers;  // A = ACK, N = NAK, C = invitation
    std::vector<std::pair<unsigned, XmodemFaults::Header>> header_once = {};
};
void PrintTo(const TransferCase& c, std::ostream* os) {
    *os << c.name;
}

class TransferTest : public OtaTest, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(TransferTest, StoresImageAndRecordThenRestarts) {
    const TransferCase& c = GetParam();
    const std::vector<uint8_t> image = test_image(c.image_size, 3);
    pc.faults().lose_ack_once.insert(c.lose_ack_once.begin(), c.lose_ack_once.end());
    pc.faults().bad_crc_once.insert(c.bad_crc_once.begin(), c.bad_crc_once.end());
    pc.faults().header_once.insert(c.header_once.begin(), c.header_once.end());
    pc.start_xmodem(image);
    request_transfer();

    EXPECT_FALSE(run_ota(from_s(200)));  // it ends in a restart, not a return
    EXPECT_TRUE(restarted_by_software());
    EXPECT_EQ(pc.state(), XmodemState::kDone);

    const std::vector<uint8_t> padded = xmodem_padded(image);
    EXPECT_EQ(file("otaDATA.txt"), padded);
    EXPECT_EQ(file("otaMSG.txt"), le_record(1, static_cast<uint32_t>(padded.size())));
    EXPECT_EQ(answers(), c.answers);
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, TransferTest,
    ::testing::Values(
        // Three blocks and EOT: the record holds 384.
        TransferCase{"ThreeBlocks", 384, {}, {}, "CAAANA"},
        // The last block's filler counts in the length.
        TransferCase{"PartialLastBlock", 300, {}, {}, "CAAANA"},
        // The sender repeats block 2 after losing its ACK: acknowledged, not written again.
        TransferCase{"LostAckOnce", 640, {2}, {}, "CAAAAAANA"},
        TransferCase{"LostAckOfFirstAndLast", 384, {1, 3}, {}, "CAAAAANA"},
        // A bad CRC is refused and the repeat stored.
        TransferCase{"BadCrcOnce", 384, {}, {2}, "CANAANA"},
        // One bit flipped in the number (3 became 2) or in its complement: the two disagree, the
        // block is refused and its repeat stored in its place.
        TransferCase{"NumberBitFlipped", 512, {}, {}, "CAANAANA", {{3, {2, 0xFC}}}},
        TransferCase{"ComplementBitFlipped", 384, {}, {}, "CANAANA", {{2, {2, 0xFD ^ 0x10}}}},
        TransferCase{"FirstNumberBitFlipped", 256, {}, {}, "CNAANA", {{1, {0x81, 0xFE}}}},
        // 258 blocks: numbers 1 to 255, then 0, 1 and 2.
        TransferCase{"NumbersWrapAfter255", 258 * 128, {}, {}, "C" + std::string(258, 'A') + "NA"}),
    [](const ::testing::TestParamInfo<TransferCase>& i) { return std::string(i.param.name); });

TEST_F(OtaTest, FirstBlockAnsweredOnceRecordInvalidAndDataFileEmptied) {
    // An earlier, longer image is in the data file: none of it may stay behind the new one.
    modem.set_file("otaDATA.txt", test_image(9 * 128, 2));
    pc.start_xmodem(test_image(128));
    request_transfer();
    EXPECT_FALSE(run_ota(from_s(30)));
    ASSERT_GE(pc.heard().size(), 2u);
    EXPECT_EQ(pc.heard()[0].value, kC);
    EXPECT_EQ(pc.heard()[1].value, kAck);
    // The record is emptied, then the data file opened emptied, then the block written.
    std::vector<std::string> cmds;
    for (const auto& l : modem.lines()) {
        cmds.push_back(l.text);
    }
    auto record = std::find(cmds.begin(), cmds.end(), "AT+QFOPEN=\"otaMSG.txt\",1");
    auto open = std::find(cmds.begin(), cmds.end(), "AT+QFOPEN=\"otaDATA.txt\",1");
    auto write = std::find(cmds.begin(), cmds.end(), "AT+QFWRITE=1,128,2");
    ASSERT_NE(record, cmds.end());
    ASSERT_NE(open, cmds.end());
    ASSERT_NE(write, cmds.end());
    EXPECT_LT(record, open);
    EXPECT_LT(open, write);
    EXPECT_EQ(file("otaDATA.txt"), xmodem_padded(test_image(128)));
}

// A transfer that brought no block writes nothing: the data file and the record stay as they
// were.
TEST_F(OtaTest, EotFirstWritesNothing) {
    const std::vector<uint8_t> old_image = test_image(7 * 128, 8);
    modem.set_file("otaDATA.txt", old_image);
    modem.set_file("otaMSG.txt", le_record(1, 7 * 128));
    pc.script({{0x04}, {0x04}});
    request_transfer();
    EXPECT_FALSE(run_ota(from_s(30)));
    EXPECT_TRUE(restarted_by_software());
    EXPECT_EQ(answers(), "CNA");
    EXPECT_EQ(file("otaDATA.txt"), old_image);
    EXPECT_EQ(file("otaMSG.txt"), le_record(1, 7 * 128));
    for (const auto& l : modem.lines()) {
        EXPECT_EQ(l.text.rfind("AT+QF", 0), std::string::npos) << l.text;
    }
}

// A USB serial adapter delivers each block in packets with gaps: every block is still one.
struct PacketCase {
    const char* name;
    size_t size;
    Cycles gap;
};
void PrintTo(const PacketCase& c, std::ostream* os) {
    *os << c.name;
}
class PacketTest : public OtaTest, public ::testing::WithParamInterface<PacketCase> {};

TEST_P(PacketTest, BlocksInPacketsAreTakenWhole) {
    const std::vector<uint8_t> image = test_image(5 * 128 + 7, 17);
    pc.options().packet_size = GetParam().size;
    pc.options().packet_gap = GetParam().gap;
    pc.start_xmodem(image);
    request_transfer();
    EXPECT_FALSE(run_ota(from_s(300)));
    EXPECT_TRUE(restarted_by_software());
    EXPECT_EQ(answers(), "CAAAAAANA");
    EXPECT_EQ(file("otaDATA.txt"), xmodem_padded(image));
    EXPECT_EQ(file("otaMSG.txt"), le_record(1, 6 * 128));
}

INSTANTIATE_TEST_SUITE_P(
    Packets, PacketTest,
    ::testing::Values(PacketCase{"FullUsbPacketsDefaultLatency", 62, from_ms(16)},
                      PacketCase{"FullUsbPacketsShortLatency", 62, from_ms(1)},
                      PacketCase{"SmallPacketsLongLatency", 8, from_ms(40)},
                      PacketCase{"ByteByByte", 1, from_ms(5)}),
    [](const ::testing::TestParamInfo<PacketCase>& i) { return std::string(i.param.name); });

TEST_F(OtaTest, BytesAfterRequestFrameAreNoPartOfFirstBlock) {
    // The PC sent more after the frame's end marker, in the same burst: the transfer still
    // starts with an empty block record, and the first block is taken at once.
    const std::vector<uint8_t> image = test_image(3 * 128, 4);
    pc.start_xmodem(image);
    burst(concat({pc_frame(OTA_EVENT), {0x0D, 0x0A, 0x43}}));
    EXPECT_FALSE(run_ota(from_s(60)));
    EXPECT_TRUE(restarted_by_software());
    EXPECT_EQ(answers(), "CAAANA");
    EXPECT_EQ(file("otaDATA.txt"), image);
    EXPECT_EQ(file("otaMSG.txt"), le_record(1, 384));
}

TEST_F(OtaTest, LateIdleLineAfterRequestFrameIsNoBlock) {
    // The attempt starts before the line has fallen idle after the request frame: that idle
    // line, with no bytes before it, is neither the first block nor a bad one. Without a sender
    // the gateway goes on inviting.
    pc.send(pc_frame(OTA_EVENT));
    board.run_until([this] { return !pc.busy() && ota_data.ota_flag == 1U; }, from_s(1));
    ASSERT_EQ(ota_data.done, 0);
    EXPECT_FALSE(run_ota(from_ms(30500)));
    EXPECT_EQ(answers(), std::string(31, 'C'));
    EXPECT_EQ(ota_data.ota_flag, 1);
}

// Hand-made blocks, one after each answer of the gateway.
struct ScriptCase {
    const char* name;
    std::vector<std::vector<uint8_t>> bursts;
    const char* answers;
    std::vector<uint8_t> data;  // what otaDATA.txt holds afterwards
};
void PrintTo(const ScriptCase& c, std::ostream* os) {
    *os << c.name;
}

// XMODEM with a one-byte checksum: 132 bytes.
std::vector<uint8_t> checksum_block(uint8_t n, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> b = xmodem_block(n, data);
    b.resize(131);
    uint8_t sum = 0;
    for (size_t i = 3; i < 131; ++i) {
        sum = static_cast<uint8_t>(sum + b[i]);
    }
    b.push_back(sum);
    return b;
}
// A 1024-byte block: STX, number, complement, 1024 bytes, CRC.
std::vector<uint8_t> stx_block(uint8_t n) {
    const std::vector<uint8_t> d = test_image(1024, 9);
    std::vector<uint8_t> b(3 + 1024 + 2);
    b[0] = 0x02;
    b[1] = n;
    b[2] = static_cast<uint8_t>(~n);
    std::copy(d.begin(), d.end(), b.begin() + 3);
    const uint16_t crc = xmodem_crc16(d.data(), d.size());
    b[1027] = static_cast<uint8_t>(crc >> 8);
    b[1028] = static_cast<uint8_t>(crc);
    return b;
}
// A good block whose first 133 bytes are right, with more bytes after it.
std::vector<uint8_t> overlong_block(uint8_t n, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> b = xmodem_block(n, data);
    b.push_back(0x00);
    return b;
}
std::vector<uint8_t> short_block(uint8_t n, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> b = xmodem_block(n, data);
    b.pop_back();
    return b;
}

class ScriptTest : public OtaTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(ScriptTest, AnswersAndStores) {
    const ScriptCase& c = GetParam();
    pc.script(c.bursts);
    request_transfer();
    EXPECT_FALSE(run_ota(from_s(60)));
    EXPECT_TRUE(restarted_by_software());
    EXPECT_EQ(pc.script_left(), 0u);
    EXPECT_EQ(answers(), c.answers);
    EXPECT_EQ(file("otaDATA.txt"), c.data);
    EXPECT_EQ(file("otaMSG.txt"), le_record(1, static_cast<uint32_t>(c.data.size())));
}

const std::vector<uint8_t> kEotBurst{0x04};

INSTANTIATE_TEST_SUITE_P(
    Scripts, ScriptTest,
    ::testing::Values(
        // The checksum variant's 132-byte block is refused every time (it ends at the time-out
        // for a block that stalls).
        ScriptCase{
            "ChecksumBlocksRefused",
            {checksum_block(1, payload(1)), checksum_block(1, payload(1)),
             checksum_block(1, payload(1)), xmodem_block(1, payload(1)), kEotBurst, kEotBurst},
            "CNNNANA",
            payload(1)},
        // 1024-byte blocks are refused; the receiver takes a 128-byte block afterwards.
        ScriptCase{"StxBlockRefused",
                   {stx_block(1), stx_block(1), xmodem_block(1, payload(4)), kEotBurst, kEotBurst},
                   "CNNANA",
                   payload(4)},
        // A block with a byte after it, one a byte short, and two EOTs in one burst (the second
        // came while the first was held, so it was no lone EOT).
        ScriptCase{"WrongLengthsRefused",
                   {overlong_block(1, payload(1)),
                    short_block(1, payload(1)),
                    {0x04, 0x04},
                    xmodem_block(1, payload(1)),
                    kEotBurst,
                    kEotBurst},
                   "CNNNANA",
                   payload(1)},
        // A repeat of the last stored block is answered and not written again.
        ScriptCase{"RepeatOfLastBlock",
                   {xmodem_block(1, payload(1)), xmodem_block(1, payload(1)),
                    xmodem_block(2, payload(2)), xmodem_block(2, payload(2)), kEotBurst, kEotBurst},
                   "CAAAANA",
                   concat({payload(1), payload(2)})},
        // EOT is refused once; a block between two EOTs makes the second a first one again.
        ScriptCase{"EotAfterBlockIsFirstAgain",
                   {xmodem_block(1, payload(1)), kEotBurst, xmodem_block(1, payload(1)), kEotBurst,
                    kEotBurst},
                   "CANANA",
                   payload(1)}),
    [](const ::testing::TestParamInfo<ScriptCase>& i) { return std::string(i.param.name); });

TEST_F(OtaTest, BlockNotStoredIsRefusedAndStoredOnRepeat) {
    const std::vector<uint8_t> image = test_image(3 * 128, 5);
    pc.start_xmodem(image);
    // The modem refuses every write while block 2 is on its way, until the gateway has
    // answered it.
    pc.on_block([this](unsigned n) {
        if (n == 2 && pc.naks() == 0) {
            modem.faults().error_cmds.insert("+QFWRITE");
        }
    });
    pc.on_answer([this](uint8_t, unsigned) { modem.faults().error_cmds.clear(); });
    request_transfer();
    EXPECT_FALSE(run_ota(from_s(200)));
    EXPECT_TRUE(restarted_by_software());
    EXPECT_EQ(answers(), "CANAANA");
    EXPECT_EQ(file("otaDATA.txt"), image);
    EXPECT_EQ(file("otaMSG.txt"), le_record(1, 384));
}

TEST_F(OtaTest, LateWritePromptLeavesNoStrayBytesInFile) {
    // The modem's prompt comes after the gateway has given up waiting for it, so the modem sits
    // in its data phase when the gateway goes on; nothing of the gateway's following command
    // lines may end up in the image.
    const std::vector<uint8_t> image = test_image(4 * 128, 6);
    pc.start_xmodem(image);
    pc.on_block([this](unsigned n) {
        if (n == 3 && pc.naks() == 0) {
            modem.faults().extra_latency = from_ms(2100);
        }
    });
    pc.on_answer([this](uint8_t, unsigned) { modem.faults().extra_latency = 0; });
    request_transfer();
    EXPECT_FALSE(run_ota(from_s(300)));
    EXPECT_TRUE(restarted_by_software());
    EXPECT_EQ(pc.state(), XmodemState::kDone);
    EXPECT_EQ(file("otaDATA.txt"), image);
    EXPECT_EQ(file("otaMSG.txt"), le_record(1, 512));
}

TEST_F(OtaTest, MissingWrittenCountRewritesBlockInPlace) {
    // The modem stores block 3 but its count comes too late: the gateway cannot know how much
    // was written, refuses the block, and writes the repeat at the block's own place.
    const std::vector<uint8_t> image = test_image(5 * 128, 13);
    bool armed = false;
    bool slowed = false;
    pc.on_block([&](unsigned n) { armed = n == 3 && !slowed; });
    pc.on_answer([&](uint8_t, unsigned) { modem.faults().extra_latency = 0; });
    // Once the modem has prompted for block 3's bytes, every later answer is late.
    size_t mark = std::string::npos;
    std::function<void()> look;
    Event watch(board.scheduler(), "watch-qfwrite", [&] { look(); });
    look = [&] {
        if (armed && mark == std::string::npos && !modem.lines().empty() &&
            modem.lines().back().text == "AT+QFWRITE=1,128,2") {
            mark = modem.sent().size();
        }
        if (armed && mark != std::string::npos &&
            modem.sent().find("CONNECT", mark) != std::string::npos) {
            modem.faults().extra_latency = from_ms(2100);
            armed = false;
            slowed = true;
        }
        watch.schedule_in(from_us(200));
    };
    watch.schedule_in(0);
    pc.start_xmodem(image);
    request_transfer();
    EXPECT_FALSE(run_ota(from_s(300)));
    EXPECT_TRUE(slowed);
    EXPECT_TRUE(restarted_by_software());
    EXPECT_GE(pc.naks(), 1u);
    EXPECT_EQ(file("otaDATA.txt"), image);
    EXPECT_EQ(file("otaMSG.txt"), le_record(1, 640));
}

}  // namespace
}  // namespace ota_test
