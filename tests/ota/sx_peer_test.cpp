// A real XMODEM sender, lrzsz's `sx`, on a pseudo-terminal bridged to the maintenance port,
// pushes a firmware image after the transfer request. The bridge holds virtual time while sx
// has the word, so its wall-clock time-outs are never hit however slow the machine is.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/pty_bridge.h"
#include "../case_dir.h"
#include "ota_fixture.h"

extern char** environ;

namespace ota_test {
namespace {

constexpr int kWallLimitMs = 30000;

// The gateway's transmit line, heard by the bridge towards sx and by the recorder; can lose
// one acknowledgement on the way to sx.
class Tap : public SerialSink {
  public:
    Tap(PtyBridge& bridge, MaintenancePc& recorder) : bridge_(bridge), recorder_(recorder) {}
    // The `n`-th ACK (1-based) does not reach sx.
    void lose_ack(unsigned n) { lose_ = n; }
    bool lost() const { return lost_; }
    // At the `n`-th ACK (1-based), instead of passing it on, `fn` runs (it kills sx).
    void at_ack(unsigned n, std::function<void()> fn) {
        at_ = n;
        at_fn_ = std::move(fn);
    }

    void on_start(const WireChar& c) override { bridge_.on_start(c); }
    void on_char(const WireChar& c) override {
        recorder_.on_char(c);
        const bool ack = decode(c, c.frame).value == kAck;
        if (ack && acks_ + 1 == at_ && at_fn_) {
            ++acks_;
            at_fn_();
            return;
        }
        if (ack && ++acks_ == lose_) {
            lost_ = true;
            // sx hears nothing until its own answer time-out; hold virtual time for it.
            bridge_.wait_for_peer(std::chrono::milliseconds(kWallLimitMs));
            return;
        }
        bridge_.on_char(c);
    }

  private:
    PtyBridge& bridge_;
    MaintenancePc& recorder_;
    unsigned lose_ = 0;
    unsigned at_ = 0;
    std::function<void()> at_fn_;
    unsigned acks_ = 0;
    bool lost_ = false;
};

class SxPeerTest : public OtaTest {
  protected:
    SxPeerTest()
        : bridge(board.scheduler(), "pty-maintenance", Frame{115200, 8, Parity::kNone, 1}),
          tap(bridge, pc) {}

    void SetUp() override {
        OtaTest::SetUp();
        ASSERT_TRUE(bridge.open()) << bridge.error();
        bridge.set_hold(std::chrono::milliseconds(kWallLimitMs));
        bridge.connect(board.usart(2));
        board.usart(2)->connect_tx(&tap);
    }

    void TearDown() override {
        if (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
    }

    void start_sx(const std::vector<uint8_t>& image, const std::vector<std::string>& options) {
        ASSERT_TRUE(dir_.ok()) << std::strerror(errno);
        file_ = dir_.file("image.bin");
        std::ofstream(file_, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()),
                   static_cast<std::streamsize>(image.size()));
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, bridge.path().c_str(), O_RDWR | O_NOCTTY, 0);
        posix_spawn_file_actions_adddup2(&fa, 0, 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // XMODEM, 128-byte blocks; the CRC variant because the receiver asks with "C".
        std::vector<std::string> args{"sx", "--xmodem", "-q"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(file_);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid_, GW_SX_PATH, &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
    }

    void kill_sx() {
        ASSERT_GT(pid_, 0);
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    // sx's exit status once it has ended (the last ACK reaches it meanwhile), -1 if it did not.
    int sx_exit_status() {
        int status = 0;
        for (int i = 0; i < 400; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            board.run_for(from_ms(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a real process ends
        }
        return -1;
    }

    void transfer_and_check(const std::vector<uint8_t>& image,
                            const std::vector<std::string>& options = {}) {
        start_sx(image, options);
        request_transfer();
        // The transfer ends in a restart, so the call does not return.
        EXPECT_FALSE(run_ota(from_s(900)));
        EXPECT_TRUE(restarted_by_software());
        EXPECT_EQ(sx_exit_status(), 0);

        std::vector<uint8_t> padded = image;
        padded.resize((image.size() + 127) / 128 * 128, 0x1A);
        const std::vector<uint8_t> stored = file("otaDATA.txt");
        EXPECT_EQ(stored.size(), padded.size());
        EXPECT_TRUE(stored == padded) << "stored image differs";
        EXPECT_EQ(file("otaMSG.txt"), le_record(1, static_cast<uint32_t>(padded.size())));
    }

    PtyBridge bridge;
    Tap tap;
    pid_t pid_ = -1;
    gwtest::CaseDir dir_{"gw-ota-"};
    std::string file_;
};

TEST_F(SxPeerTest, ImageStoredWithRecordAndGatewayRestarts) {
    transfer_and_check(test_image(30000, 11));
    // Every block and the end were acknowledged once; only the first EOT was refused, and sx
    // sent it again.
    EXPECT_EQ(answers(), "C" + std::string(235, 'A') + "NA");
}

TEST_F(SxPeerTest, LostAcknowledgementStillStoresImageOnce) {
    tap.lose_ack(5);
    // sx repeats a block whose answer has not come within 5 s (of wall-clock time).
    transfer_and_check(test_image(20000, 12), {"-t", "50"});
    EXPECT_TRUE(tap.lost());
    // The repeated block was answered again (at least once: 157 blocks and the end).
    const std::string a = answers();
    EXPECT_GE(std::count(a.begin(), a.end(), 'A'), 157 + 1 + 1);
}

TEST_F(SxPeerTest, KilledSenderThenNewTransferStoresImage) {
    // An earlier image waits for the bootloader.
    modem.set_file("otaDATA.txt", test_image(40 * 128, 13));
    modem.set_file("otaMSG.txt", le_record(1, 40 * 128));
    // sx is killed halfway through a 30-block image, at the gateway's 20th ACK.
    tap.at_ack(20, [this] { kill_sx(); });
    const std::vector<uint8_t> first = test_image(30 * 128, 14);
    start_sx(first, {});
    request_transfer();
    int8_t r = -1;
    ASSERT_TRUE(run_ota(from_s(300), &r));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(board.reset_count(), 0u);
    EXPECT_EQ(ota_data.ota_flag, 0);
    EXPECT_EQ(RxState, 0);
    // Twenty blocks taken; then nine requests to repeat at the block time-outs and a cancel.
    const std::string a = answers();
    const std::string tail = std::string(20, 'A') + std::string(9, 'N') + "XX";
    ASSERT_GE(a.size(), tail.size() + 1);
    EXPECT_EQ(a.substr(a.size() - tail.size()), tail) << a;
    EXPECT_EQ(a.find_first_not_of('C'), a.size() - tail.size()) << a;
    // The old record no longer claims the half-overwritten image.
    EXPECT_EQ(file("otaMSG.txt"), le_record(0, 0));
    // The data file holds exactly the twenty blocks taken: nothing of the old image behind them.
    EXPECT_EQ(file("otaDATA.txt"), std::vector<uint8_t>(first.begin(), first.begin() + 20 * 128));

    // The PC asks again with a new frame and a new sx: the whole new image and its record.
    board.run_for(from_ms(20));
    pc.clear_heard();
    const std::vector<uint8_t> second = test_image(12345, 15);
    transfer_and_check(second);
    const std::string a2 = answers();
    ASSERT_GE(a2.size(), 2u);
    EXPECT_EQ(a2.substr(a2.size() - 2), "NA");
    EXPECT_EQ(a2.find('N'), a2.size() - 2) << a2;
}

}  // namespace
}  // namespace ota_test
