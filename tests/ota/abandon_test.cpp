// Transfer attempts that bring no image: what the gateway answers, what the modem's files keep
// (an earlier image's record stays valid until the first block of a new image is stored, and is
// never left claiming a mix of two), and that the port and the main loop are given back.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "ota_fixture.h"

namespace ota_test {
namespace {

// The image and record of an earlier transfer, waiting for the bootloader.
const std::vector<uint8_t> kOldImage = test_image(5 * 128, 21);
const std::vector<uint8_t> kOldRecord = le_record(1, 640);
// What the senders of the cases below send: four blocks.
const std::vector<uint8_t> kNewImage = test_image(4 * 128, 31);
const std::string kEnded = "firmware transfer ended without an image: ";

std::vector<uint8_t> head(const std::vector<uint8_t>& v, size_t n) {
    return std::vector<uint8_t>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
}

std::vector<uint8_t> short_block(uint8_t n, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> b = xmodem_block(n, data);
    b.pop_back();
    return b;
}

class AbandonTest : public OtaTest {
  protected:
    void SetUp() override {
        OtaTest::SetUp();
        modem.set_file("otaDATA.txt", kOldImage);
        modem.set_file("otaMSG.txt", kOldRecord);
    }

    // Runs one attempt, which must end with 0 and without a restart.
    void attempt_ends_without_image(Cycles limit) {
        int8_t r = -1;
        ASSERT_TRUE(run_ota(limit, &r));
        EXPECT_EQ(r, 0);
        EXPECT_EQ(board.reset_count(), 0u);
        expect_command_mode();
    }

    // The main loop's next look finds nothing requested, and the port stays quiet.
    void main_loop_free() {
        // The log line's last characters are still on the line.
        board.run_for(from_ms(5));
        pc.clear_heard();
        int8_t r = -1;
        const Cycles start = board.now();
        ASSERT_TRUE(run_ota(from_ms(10), &r));
        EXPECT_EQ(r, 0);
        EXPECT_LT(board.now() - start, from_ms(1));
        board.run_for(from_s(5));
        EXPECT_TRUE(pc.heard().empty()) << pc.heard_text();
    }

    // The PC asks again with a new frame and a kind sender: a whole image and its record.
    void next_transfer_stores_image() {
        const std::vector<uint8_t> image = test_image(3 * 128, 99);
        pc.script({});
        pc.faults() = XmodemFaults{};
        pc.options() = XmodemOptions{};
        pc.on_block(nullptr);
        pc.on_answer(nullptr);
        board.run_for(from_ms(5));  // the end of the log line
        pc.clear_heard();
        pc.start_xmodem(image);
        request_transfer();
        EXPECT_FALSE(run_ota(from_s(60)));
        EXPECT_TRUE(restarted_by_software());
        EXPECT_EQ(answers(), "CAAANA");
        // Emptied at the first block: nothing of an earlier image stays behind the new one.
        EXPECT_EQ(file("otaDATA.txt"), image);
        EXPECT_EQ(file("otaMSG.txt"), le_record(1, 384));
    }
};

struct AbandonCase {
    const char* name;
    std::function<void(MaintenancePc&)> start;  // fault settings and the sender, or a script
    std::string answers;                        // A = ACK, N = NAK, C = invitation, X = CAN
    std::vector<uint8_t> stored;                // what the attempt wrote at the file's start
    const char* reason;
    XmodemState sender_end;  // kIdle: a script, no sender
};
void PrintTo(const AbandonCase& c, std::ostream* os) {
    *os << c.name;
}

std::function<void(MaintenancePc&)> sender(std::function<void(XmodemFaults&)> faults) {
    return [faults](MaintenancePc& pc) {
        faults(pc.faults());
        pc.start_xmodem(kNewImage);
    };
}
std::function<void(MaintenancePc&)> script(std::vector<std::vector<uint8_t>> bursts) {
    return [bursts](MaintenancePc& pc) { pc.script(bursts); };
}

class AbandonCaseTest : public AbandonTest, public ::testing::WithParamInterface<AbandonCase> {};

TEST_P(AbandonCaseTest, NothingRecordedCompleteAndPortGivenBack) {
    const AbandonCase& c = GetParam();
    c.start(pc);
    request_transfer();
    attempt_ends_without_image(from_s(300));
    EXPECT_EQ(answers(), c.answers);
    // The attempt's end is logged once the answers are over.
    EXPECT_NE(after_answers().find(kEnded + c.reason), std::string::npos) << after_answers();
    if (c.sender_end != XmodemState::kIdle) {
        EXPECT_EQ(pc.state(), c.sender_end);
    }
    if (c.stored.empty()) {
        // Nothing stored: the earlier image and its record are as they were.
        EXPECT_EQ(file("otaDATA.txt"), kOldImage);
        EXPECT_EQ(file("otaMSG.txt"), kOldRecord);
    } else {
        // Part of a new image over the old one: no record claims a complete image.
        EXPECT_EQ(head(file("otaDATA.txt"), c.stored.size()), c.stored);
        EXPECT_EQ(file("otaMSG.txt"), le_record(0, 0));
    }
    main_loop_free();
    next_transfer_stores_image();
}

const std::string kNineNaks(9, 'N');

INSTANTIATE_TEST_SUITE_P(
    Attempts, AbandonCaseTest,
    ::testing::Values(
        // Number and complement changed alike (3 became 2): it looks like a repeat of block 2
        // but carries other bytes.
        AbandonCase{"RepeatNumberWithOtherBytes", sender([](XmodemFaults& f) {
                        f.header_once[3] = {2, 0xFD};
                    }),
                    "CAAXX", head(kNewImage, 256), "block out of sequence",
                    XmodemState::kCancelled},
        AbandonCase{"NumberAhead", sender([](XmodemFaults& f) {
                        f.header_once[2] = {4, 0xFB};
                    }),
                    "CAXX", head(kNewImage, 128), "block out of sequence", XmodemState::kCancelled},
        AbandonCase{"FirstBlockNumberedZero",
                    sender([](XmodemFaults& f) {
                        f.header_once[1] = {0, 0xFF};
                    }),
                    "CXX",
                    {},
                    "block out of sequence",
                    XmodemState::kCancelled},
        AbandonCase{"FirstBlockNumberedFive",
                    script({xmodem_block(5, payload(1))}),
                    "CXX",
                    {},
                    "block out of sequence",
                    XmodemState::kIdle},
        AbandonCase{"EarlierNumber",
                    script({xmodem_block(1, payload(1)), xmodem_block(2, payload(2)),
                            xmodem_block(1, payload(3))}),
                    "CAAXX", concat({payload(1), payload(2)}), "block out of sequence",
                    XmodemState::kIdle},
        AbandonCase{"RepeatWithOtherBytes",
                    script({xmodem_block(1, payload(1)), xmodem_block(1, payload(2))}), "CAXX",
                    payload(1), "block out of sequence", XmodemState::kIdle},
        AbandonCase{"SenderCancels", sender([](XmodemFaults& f) { f.cancel_at = 3; }), "CAA",
                    head(kNewImage, 256), "cancelled by the sender", XmodemState::kFailed},
        AbandonCase{"SenderCancelsAtInvitation",
                    sender([](XmodemFaults& f) { f.cancel_at = 1; }),
                    "C",
                    {},
                    "cancelled by the sender",
                    XmodemState::kFailed},
        // The sender's own cancel as lrzsz sends it: CANs and backspaces.
        AbandonCase{"LongCancel",
                    script({xmodem_block(1, payload(1)),
                            concat({std::vector<uint8_t>(10, 0x18), std::vector<uint8_t>(10, 8)})}),
                    "CA", payload(1), "cancelled by the sender", XmodemState::kIdle},
        // The gateway asks again at each block time-out, and cancels at the last try.
        AbandonCase{"SenderGone", sender([](XmodemFaults& f) { f.vanish_at = 3; }),
                    "CAA" + kNineNaks + "XX", head(kNewImage, 256), "too many errors",
                    XmodemState::kGone},
        // Every block stored, but the end never came: the image is not known to be whole.
        AbandonCase{"SenderGoneBeforeEnd", sender([](XmodemFaults& f) { f.vanish_at = 0; }),
                    "CAAAA" + kNineNaks + "XX", kNewImage, "too many errors", XmodemState::kGone},
        // A sender that died after two blocks left one EOT on the line (noise can too): it is
        // refused and never repeated, so no record claims the half image.
        AbandonCase{"LoneEot",
                    script({xmodem_block(1, payload(1)), xmodem_block(2, payload(2)), {0x04}}),
                    "CAAN" + kNineNaks + "XX", concat({payload(1), payload(2)}), "too many errors",
                    XmodemState::kIdle},
        // A lone EOT, a time-out, then an EOT: the second is no repeat of the first.
        AbandonCase{"EotsApart", script({xmodem_block(1, payload(1)), {0x04}, {}, {0x04}}),
                    "CANNN" + std::string(8, 'N') + "XX", payload(1), "too many errors",
                    XmodemState::kIdle},
        // The sender's cancel in the same burst as other bytes, where a header is due.
        AbandonCase{"CancelAfterNoise",
                    script({xmodem_block(1, payload(1)), {0x55, 0x18, 0x18, 0x0D}}), "CA",
                    payload(1), "cancelled by the sender", XmodemState::kIdle},
        AbandonCase{"CancelRightAfterBlock",
                    script({xmodem_block(1, payload(1)),
                            concat({xmodem_block(2, payload(2)), {0x18, 0x18}})}),
                    "CA", payload(1), "cancelled by the sender", XmodemState::kIdle},
        AbandonCase{"TooManyBadBlocks",
                    script(std::vector<std::vector<uint8_t>>(10, short_block(1, payload(1)))),
                    "C" + kNineNaks + "XX",
                    {},
                    "too many errors",
                    XmodemState::kIdle}),
    [](const ::testing::TestParamInfo<AbandonCase>& i) { return std::string(i.param.name); });

TEST_F(AbandonTest, SenderGoneIsAskedAgainEveryTenSecondsThenCancelled) {
    pc.faults().vanish_at = 3;
    pc.start_xmodem(kNewImage);
    request_transfer();
    attempt_ends_without_image(from_s(300));
    const Cycles returned = board.now();
    std::vector<Cycles> acks, naks, cans;
    for (const auto& h : pc.heard()) {
        if (h.value == kAck) {
            acks.push_back(h.at);
        } else if (h.value == kNak) {
            naks.push_back(h.at);
        } else if (h.value == kCan) {
            cans.push_back(h.at);
        } else if (h.value != kC) {
            break;  // the log line
        }
    }
    ASSERT_EQ(acks.size(), 2u);
    ASSERT_EQ(naks.size(), 9u);
    ASSERT_EQ(cans.size(), 2u);
    Cycles before = acks[1];  // block 2's answer, the last one the sender heard
    for (Cycles at : {naks[0], naks[1], naks[2], naks[3], naks[4], naks[5], naks[6], naks[7],
                      naks[8], cans[0]}) {
        EXPECT_GE(at - before, from_ms(10000));
        EXPECT_LT(at - before, from_ms(10010));
        before = at;
    }
    // From the sender's last answer to the main loop's next turn: the ten block time-outs and
    // the closing of the data file.
    EXPECT_LT(returned - acks[1], from_s(101));
}

TEST_F(AbandonTest, SenderGivesUpOnRefusedBlocks) {
    // Writes fail for good from block 2 on: every block after the first is refused, the sender
    // gives up, and no record claims what the file does not hold.
    pc.options().max_retries = 3;
    pc.on_block([this](unsigned n) {
        if (n == 2) {
            modem.faults().error_cmds.insert("+QFWRITE");
        }
    });
    pc.start_xmodem(kNewImage);
    request_transfer();
    attempt_ends_without_image(from_s(300));
    EXPECT_EQ(pc.state(), XmodemState::kFailed);
    EXPECT_EQ(answers(), "CANNNN");
    EXPECT_NE(after_answers().find(kEnded + "cancelled by the sender; blocks stored: 1"),
              std::string::npos)
        << after_answers();
    EXPECT_EQ(file("otaMSG.txt"), le_record(0, 0));
    EXPECT_EQ(head(file("otaDATA.txt"), 128), head(kNewImage, 128));
    modem.faults().error_cmds.clear();
    next_transfer_stores_image();
}

TEST_F(AbandonTest, FilesRefusedMeanBlocksRefused) {
    // The modem opens no file: the old record cannot be made invalid, so no block is stored
    // over the old image; each is refused until the gateway gives up.
    modem.faults().error_cmds.insert("+QFOPEN");
    pc.start_xmodem(kNewImage);
    request_transfer();
    attempt_ends_without_image(from_s(300));
    EXPECT_EQ(answers(), "C" + kNineNaks + "XX");
    EXPECT_NE(after_answers().find(kEnded + "too many errors; blocks stored: 0"), std::string::npos)
        << after_answers();
    EXPECT_EQ(file("otaDATA.txt"), kOldImage);
    EXPECT_EQ(file("otaMSG.txt"), kOldRecord);
    modem.faults().error_cmds.clear();
    next_transfer_stores_image();
}

// A transfer request without a sender: the PC's frame alone, or one found in random bytes
// (anything that follows it in the burst is no block).
struct RequestCase {
    const char* name;
    std::vector<uint8_t> burst;
};
void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<uint8_t> random_with_request(size_t size, size_t at) {
    std::vector<uint8_t> bytes = test_image(size, 77);
    // No frame start but the one put in.
    std::replace(bytes.begin(), bytes.end(), static_cast<uint8_t>(0xEE), static_cast<uint8_t>(0));
    const std::vector<uint8_t> frame = pc_frame(OTA_EVENT, 0x3C, 0x91, {0x12, 0x40});
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), frame.begin(), frame.end());
    return bytes;
}

class RequestTest : public AbandonTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestTest, InvitesForTheWholeLimitThenGivesBackThePort) {
    burst(GetParam().burst);
    ASSERT_EQ(ota_data.ota_flag, 1);
    pc.clear_heard();
    const Cycles start = board.now();
    attempt_ends_without_image(from_s(1010));
    const Cycles returned = board.now();
    std::string a = answers();
    // One attempt lasts the whole limit of 1000 s: a thousand (or one more) invitations, one a
    // second, then a cancel (for a sender that would start late).
    ASSERT_GE(a.size(), 1002u);
    EXPECT_LE(a.size(), 1003u);
    EXPECT_EQ(a.substr(a.size() - 2), "XX");
    a.resize(a.size() - 2);
    EXPECT_EQ(a, std::string(a.size(), 'C'));
    for (size_t i = 1; i < a.size(); ++i) {
        const Cycles gap = pc.heard()[i].at - pc.heard()[i - 1].at;
        ASSERT_GE(gap, from_ms(999)) << i;
        ASSERT_LE(gap, from_ms(1010)) << i;
    }
    EXPECT_GE(returned - start, from_s(1000));
    EXPECT_LT(returned - start, from_s(1002));
    EXPECT_NE(after_answers().find(kEnded + "time limit passed"), std::string::npos);
    // Nothing reached the modem's files.
    EXPECT_EQ(file("otaDATA.txt"), kOldImage);
    EXPECT_EQ(file("otaMSG.txt"), kOldRecord);
    main_loop_free();
    next_transfer_stores_image();
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestTest,
    ::testing::Values(RequestCase{"Frame", pc_frame(OTA_EVENT)},
                      RequestCase{"FrameAmidRandomBytes", random_with_request(4096, 1500)},
                      RequestCase{"FrameEndingRandomBytes", random_with_request(4096, 4096)}),
    [](const ::testing::TestParamInfo<RequestCase>& i) { return std::string(i.param.name); });

TEST_F(AbandonTest, RecordInvalidBeforeFirstBlockStoredAndValidOnlyAtTheEnd) {
    const std::vector<uint8_t> image = test_image(3 * 128, 41);
    std::vector<std::vector<uint8_t>> record_at_block;
    pc.on_block([&](unsigned n) {
        if (n >= 2 || n == 0) {
            record_at_block.push_back(file("otaMSG.txt"));
        }
    });
    pc.start_xmodem(image);
    request_transfer();
    EXPECT_FALSE(run_ota(from_s(60)));
    EXPECT_TRUE(restarted_by_software());
    // While the new image was half written (before blocks 2 and 3 and the end), the record
    // claimed no complete image.
    ASSERT_EQ(record_at_block.size(), 4u);  // blocks 2 and 3, the refused EOT and its repeat
    for (const auto& r : record_at_block) {
        EXPECT_EQ(r, le_record(0, 0));
    }
    EXPECT_EQ(file("otaMSG.txt"), le_record(1, 384));
    EXPECT_EQ(head(file("otaDATA.txt"), 384), image);
    // The record was emptied before the first write into the data file.
    std::vector<std::string> cmds;
    for (const auto& l : modem.lines()) {
        cmds.push_back(l.text);
    }
    const auto record_open = std::find(cmds.begin(), cmds.end(), "AT+QFOPEN=\"otaMSG.txt\",1");
    const auto first_write = std::find(cmds.begin(), cmds.end(), "AT+QFWRITE=1,128,2");
    ASSERT_NE(record_open, cmds.end());
    ASSERT_NE(first_write, cmds.end());
    EXPECT_LT(record_open, first_write);
    // ...and the data file opened afterwards, emptied.
    EXPECT_NE(std::find(record_open, first_write, "AT+QFOPEN=\"otaDATA.txt\",1"), first_write);
}

TEST_F(AbandonTest, RecordNotInvalidatedMeansBlockNotStored) {
    // Block 1 comes once with a bad CRC; while it comes again, the modem refuses to open any
    // file, so the old record cannot be made invalid: the
    // block must be refused, not written over the old image.
    const std::vector<uint8_t> image = test_image(2 * 128, 43);
    pc.faults().bad_crc_once.insert(1);
    std::vector<uint8_t> data_when_refused;
    pc.on_block([this](unsigned n) {
        if (n == 1 && pc.naks() == 1) {
            modem.faults().error_cmds.insert("+QFOPEN");
        }
    });
    pc.on_answer([&](uint8_t answer, unsigned n) {
        if (n == 1 && answer == kNak && pc.naks() == 1) {
            data_when_refused = file("otaDATA.txt");
        }
        modem.faults().error_cmds.clear();
    });
    pc.start_xmodem(image);
    request_transfer();
    EXPECT_FALSE(run_ota(from_s(120)));
    EXPECT_TRUE(restarted_by_software());
    EXPECT_EQ(answers(), "CNNAANA");
    EXPECT_EQ(data_when_refused, kOldImage);
    EXPECT_EQ(file("otaMSG.txt"), le_record(1, 256));
    EXPECT_EQ(head(file("otaDATA.txt"), 256), image);
}

}  // namespace
}  // namespace ota_test
