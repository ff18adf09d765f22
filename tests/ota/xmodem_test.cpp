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
    const char* answers;  // A = ACK, N = NAK, C = invitation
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
    pc.start_xmodem(image);
    request_transfer();

    EXPECT_FALSE(run_ota(from_s(200)));  // it ends in a restart, not a return
    EXPECT_TRUE(restarted_by_software());
    EXPECT_EQ(pc.state(), XmodemState::kDone);

    const std::vector<uint8_t> padded = xmodem_padded(image);
    // The data file is opened even when no block comes before the end.
    EXPECT_TRUE(modem.file("otaDATA.txt").has_value());
    EXPECT_EQ(file("otaDATA.txt"), padded);
    EXPECT_EQ(file("otaMSG.txt"), le_record(1, static_cast<uint32_t>(padded.size())));
    EXPECT_EQ(answers(), c.answers);
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, TransferTest,
    ::testing::Values(
        // Three blocks and EOT: the record holds 384.
        TransferCase{"ThreeBlocks", 384, {}, {}, "CAAAA"},
        // The last block's filler counts in the length.
        TransferCase{"PartialLastBlock", 300, {}, {}, "CAAAA"},
        TransferCase{"EotFirst", 0, {}, {}, "CA"},
        // The sender repeats block 2 after losing its ACK: acknowledged, not written again.
        TransferCase{"LostAckOnce", 640, {2}, {}, "CAAAAAAA"},
        TransferCase{"LostAckOfFirstAndLast", 384, {1, 3}, {}, "CAAAAAA"},
        // A bad CRC is refused and the repeat stored.
        TransferCase{"BadCrcOnce", 384, {}, {2}, "CANAAA"}),
    [](const ::testing::TestParamInfo<TransferCase>& i) { return std::string(i.param.name); });

TEST_F(OtaTest, FirstBlockAnsweredAfterFileOpened) {
    pc.start_xmodem(test_image(128));
    request_transfer();
    EXPECT_FALSE(run_ota(from_s(30)));
    ASSERT_GE(pc.heard().size(), 2u);
    const Cycles c_at = pc.heard()[0].at;
    const Cycles ack_at = pc.heard()[1].at;
    EXPECT_EQ(pc.heard()[0].value, kC);
    EXPECT_EQ(pc.heard()[1].value, kAck);
    // The invitation's one-second wait, then the file is opened and the block written.
    EXPECT_GE(ack_at - c_at, from_ms(1000));
    EXPECT_LT(ack_at - c_at, from_ms(2000));
    // The data file was opened (mode 0) before the block was written.
    std::vector<std::string> cmds;
    for (const auto& l : modem.lines()) {
        cmds.push_back(l.text);
    }
    auto open = std::find(cmds.begin(), cmds.end(), "AT+QFOPEN=\"otaDATA.txt\",0");
    auto write = std::find(cmds.begin(), cmds.end(), "AT+QFWRITE=1,128,2");
    ASSERT_NE(open, cmds.end());
    ASSERT_NE(write, cmds.end());
    EXPECT_LT(open, write);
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

std::vector<uint8_t> payload(uint32_t seed) {
    return test_image(128, seed);
}
std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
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
        // Block numbers are not a sequence check: out of order but good is stored.
        ScriptCase{"OutOfOrderGoodBlocks",
                   {xmodem_block(5, payload(1)), xmodem_block(2, payload(2)), kEotBurst},
                   "CAAA",
                   concat({payload(1), payload(2)})},
        // The checksum variant's 132-byte block is refused every time.
        ScriptCase{"ChecksumBlocksRefused",
                   {checksum_block(1, payload(1)), checksum_block(1, payload(1)),
                    checksum_block(1, payload(1)), xmodem_block(1, payload(1)), kEotBurst},
                   "CNNNAA",
                   payload(1)},
        // 1024-byte blocks are refused; the receiver takes a 128-byte block afterwards.
        ScriptCase{"StxBlockRefused",
                   {stx_block(1), stx_block(1), xmodem_block(1, payload(4)), kEotBurst},
                   "CNNAA",
                   payload(4)},
        ScriptCase{"WrongLengthsRefused",
                   {overlong_block(1, payload(1)),
                    short_block(1, payload(1)),
                    {0x04, 0x04},
                    xmodem_block(1, payload(1)),
                    kEotBurst},
                   "CNNNAA",
                   payload(1)},
        // A repeat of the last accepted block is answered and not written again; a block
        // number seen earlier but not last is a new block.
        ScriptCase{"RepeatOfLastBlockOnly",
                   {xmodem_block(1, payload(1)), xmodem_block(1, payload(1)),
                    xmodem_block(2, payload(2)), xmodem_block(1, payload(3)), kEotBurst},
                   "CAAAAA",
                   concat({payload(1), payload(2), payload(3)})}),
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
    EXPECT_EQ(answers(), "CANAAA");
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

TEST_F(OtaTest, RecordedLengthNeverExceedsStoredData) {
    // Writes fail for good from block 2 on: every block after the first is refused, the sender
    // gives up, and no completion record claims what the file does not hold.
    const std::vector<uint8_t> image = test_image(3 * 128, 8);
    pc.options().max_retries = 3;
    pc.on_block([this](unsigned n) {
        if (n == 2) {
            modem.faults().error_cmds.insert("+QFWRITE");
        }
    });
    pc.start_xmodem(image);
    request_transfer();
    int8_t r = -1;
    // The sender cancels; the gateway waits out its limit and returns without a restart.
    EXPECT_TRUE(run_ota(from_s(1100), &r));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(board.reset_count(), 0u);
    EXPECT_EQ(pc.state(), XmodemState::kFailed);
    EXPECT_EQ(pc.blocks_acknowledged(), 1u);
    EXPECT_FALSE(modem.file("otaMSG.txt").has_value());
    EXPECT_EQ(file("otaDATA.txt"), std::vector<uint8_t>(image.begin(), image.begin() + 128));
}

TEST_F(OtaTest, NoSenderInvitesOncePerSecondThenStartsAgain) {
    request_transfer();
    int8_t first = -1;
    Cycles returned_at = 0;
    // The first attempt, then the start of the next one.
    EXPECT_FALSE(board.call(
        [&] {
            first = check_ota_event();
            returned_at = board.now();
            (void)check_ota_event();
        },
        from_s(1003)));
    EXPECT_EQ(first, 0);
    ASSERT_GT(returned_at, 0u);
    std::vector<Cycles> invitations;
    for (const auto& h : pc.heard()) {
        ASSERT_EQ(h.value, kC);
        invitations.push_back(h.at);
    }
    ASSERT_GE(invitations.size(), 1002u);
    size_t in_first = 0;
    for (size_t i = 0; i < invitations.size(); ++i) {
        if (invitations[i] < returned_at) {
            in_first++;
        }
        if (i > 0) {
            const Cycles gap = invitations[i] - invitations[i - 1];
            ASSERT_GE(gap, from_ms(999)) << i;
            ASSERT_LE(gap, from_ms(1010)) << i;
        }
    }
    // One attempt lasts the whole limit of 1000 s: a thousand (or one more) invitations.
    EXPECT_GE(in_first, 1000u);
    EXPECT_LE(in_first, 1001u);
    EXPECT_GE(returned_at - invitations.front(), from_s(1000));
    EXPECT_LT(returned_at - invitations.front(), from_s(1002));
    // The next attempt invites at once.
    ASSERT_GT(invitations.size(), in_first);
    EXPECT_LT(invitations[in_first] - returned_at, from_ms(5));
    // Nothing reached the modem's files.
    EXPECT_FALSE(modem.file("otaMSG.txt").has_value());
}

TEST_F(OtaTest, DataFileRefusedEndsAttemptWithoutAnswer) {
    modem.faults().error_cmds.insert("+QFOPEN");
    pc.start_xmodem(test_image(128));
    request_transfer();
    int8_t r = -1;
    EXPECT_TRUE(run_ota(from_s(30), &r));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(answers(), "C");
    EXPECT_EQ(board.reset_count(), 0u);
}

}  // namespace
}  // namespace ota_test
