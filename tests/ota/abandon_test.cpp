// Transfer attempts that bring no image: what the gateway answers, what the modem's files keep
// (an earlier image's record stays valid until the first block of a new image is stored, and is
// never left claiming a mix of two), and that the port and the main loop are given back.
#include <gtest/gtest.h>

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
        pc.clear_heard();
        pc.start_xmodem(image);
        request_transfer();
        EXPECT_FALSE(run_ota(from_s(60)));
        EXPECT_TRUE(restarted_by_software());
        EXPECT_EQ(answers(), "CAAAA");
        EXPECT_EQ(head(file("otaDATA.txt"), image.size()), image);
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
        AbandonCase{"TooManyBadBlocks",
                    script(std::vector<std::vector<uint8_t>>(10, short_block(1, payload(1)))),
                    "C" + kNineNaks + "XX",
                    {},
                    "too many errors",
                    XmodemState::kIdle}),
    [](const ::testing::TestParamInfo<AbandonCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace ota_test
