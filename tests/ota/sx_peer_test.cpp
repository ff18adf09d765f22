// A real XMODEM sender, lrzsz's `sx`, on a pseudo-terminal bridged to the maintenance port,
// pushes a firmware image after the transfer request. The bridge holds virtual time while sx
// has the word, so its wall-clock time-outs are never hit however slow the machine is.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/pty_bridge.h"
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

    void on_start(const WireChar& c) override { bridge_.on_start(c); }
    void on_char(const WireChar& c) override {
        recorder_.on_char(c);
        if (decode(c, c.frame).value == kAck && ++acks_ == lose_) {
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
        if (!file_.empty()) {
            ::unlink(file_.c_str());
        }
    }

    void start_sx(const std::vector<uint8_t>& image, const std::vector<std::string>& options) {
        file_ = ::testing::TempDir() + "gw-ota-image-" + std::to_string(::getpid());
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
    std::string file_;
};

TEST_F(SxPeerTest, ImageStoredWithRecordAndGatewayRestarts) {
    transfer_and_check(test_image(30000, 11));
    // Every block and the end were acknowledged once, nothing refused.
    const std::string a = answers();
    EXPECT_EQ(a.find('N'), std::string::npos);
    EXPECT_EQ(std::count(a.begin(), a.end(), 'A'), 235 + 1);  // 235 blocks and the end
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

}  // namespace
}  // namespace ota_test
