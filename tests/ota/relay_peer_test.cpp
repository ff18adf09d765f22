// Real senders on the whole gateway, on both cores: lrzsz's `sx` and gateway-maint, each on a
// pseudo-terminal bridged to the maintenance port through a relay that cuts, alters, repeats
// and splits into adapter-sized packets what the sender writes; a sender killed halfway with a
// lone EOT left on the line; gateway-maint stopped by Ctrl-C. Never a record for a transfer the
// sender did not finish; the gateway back at its work after every abort; a clean upload right
// after it (a shorter image after a longer one) stored exactly and the gateway restarted.
//
// The gateway runs as fast as the board goes; virtual time holds while the sender has the word
// (after an invitation, an ACK or a NAK), so the senders' wall-clock time-outs are never hit.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board/usart.h"
#include "devices/maintenance_pc.h"
#include "devices/pty_bridge.h"
#include "gateway_rig.h"
#include "peers.h"
#include "test_bytes.h"

extern char** environ;

namespace {

using namespace sim;
using namespace std::chrono_literals;

constexpr uint8_t kSoh = 0x01, kEot = 0x04, kAck = 0x06, kNak = 0x15, kC = 0x43;
constexpr auto kHold = 30000ms;

enum class Fault { kNone, kCut, kAlter, kRepeat, kPackets, kKilled, kInterrupted };

// Between the sender (the bridge) and the chip's receiver. Follows the sender's own stream to
// know where each block starts, and spoils block `at` (counted from 1) once: a piece cut out,
// a byte altered, the block sent twice in a row; or delivers everything in USB packets of 62
// bytes with 16 ms of idle line between them (an FTDI adapter at its default latency timer).
class Relay : public SerialSink {
  public:
    Relay(Scheduler& s, SerialSink* chip) : sched_(s), tx_(s, "relay") {
        tx_.connect(chip);
        tx_.set_frame(Frame{115200, 8, Parity::kNone, 1});
    }
    void set_fault(Fault f, unsigned at) {
        fault_ = f;
        at_ = at;
    }
    // Puts bytes on the chip's line as if the sender had sent them.
    void inject(const std::vector<uint8_t>& bytes) { tx_.send(bytes); }
    bool last_was_eot() const { return last_eot_; }
    bool spoiled() const { return done_; }

    void on_char(const WireChar& c) override {
        const auto b = static_cast<uint8_t>(decode(c, c.frame).value);
        // Where the sender's stream stands: a block is SOH and 132 more bytes (CRC blocks).
        if (left_ == 0) {
            last_eot_ = b == kEot;
            if (b == kSoh) {
                ++block_;
                left_ = 133;
                current_.clear();
            }
        }
        const bool in_block = left_ > 0;
        if (in_block) {
            current_.push_back(b);
            --left_;
        }
        const bool target = in_block && block_ == at_ && !done_;
        if (target && fault_ == Fault::kCut && current_.size() > 40 && current_.size() <= 60) {
            if (current_.size() == 60) {
                done_ = true;
            }
            return;
        }
        if (target && fault_ == Fault::kAlter && current_.size() == 71) {
            done_ = true;
            out(static_cast<uint8_t>(b ^ 0x5A));
            return;
        }
        out(b);
        if (target && fault_ == Fault::kRepeat && left_ == 0) {
            done_ = true;
            for (uint8_t x : current_) {
                out(x);
            }
        }
    }

  private:
    void out(uint8_t b) {
        Cycles when = sched_.now();
        if (fault_ == Fault::kPackets) {
            if (in_packet_ == 62) {
                when = std::max(when, tx_.idle_at() + from_ms(16));
                in_packet_ = 0;
            }
            ++in_packet_;
            done_ = true;
        }
        tx_.send_at(when, std::vector<uint8_t>{b});
    }

    Scheduler& sched_;
    SerialTx tx_;
    Fault fault_ = Fault::kNone;
    unsigned at_ = 0;
    unsigned block_ = 0;
    size_t left_ = 0;
    std::vector<uint8_t> current_;
    bool done_ = false;
    bool last_eot_ = false;
    size_t in_packet_ = 0;
};

// The gateway's transmit line, towards the rig's log and the bridge. Holds virtual time after
// each answer that the sender acts on, and at the `n`-th ACK runs `fn` instead (it kills or
// interrupts the sender).
class Tap : public SerialSink {
  public:
    Tap(PtyBridge& bridge, rig::MaintenanceLog& log, Relay& relay)
        : bridge_(bridge), log_(log), relay_(relay) {}
    void at_ack(unsigned n, std::function<bool()> fn) {
        at_ = n;
        fn_ = std::move(fn);
    }
    std::string answers;  // A, N, C as the gateway sent them

    void on_start(const WireChar& c) override { bridge_.on_start(c); }
    void on_char(const WireChar& c) override {
        log_.on_char(c);
        const auto b = static_cast<uint8_t>(decode(c, c.frame).value);
        bool hold = false;
        if (b == kAck || b == kNak || b == kC) {
            answers.push_back(b == kAck ? 'A' : b == kNak ? 'N' : 'C');
            // The sender says nothing more after the ACK of its end.
            hold = !(b == kAck && relay_.last_was_eot());
        }
        if (b == kAck && ++acks_ == at_ && fn_) {
            if (!fn_()) {
                return;  // the sender never hears this one
            }
        }
        bridge_.on_char(c);
        if (hold && alive && bridge_.peer_present()) {
            bridge_.wait_for_peer(kHold);
        }
    }
    bool alive = true;

  private:
    PtyBridge& bridge_;
    rig::MaintenanceLog& log_;
    Relay& relay_;
    unsigned at_ = 0;
    unsigned acks_ = 0;
    std::function<bool()> fn_;
};

struct Case {
    const char* name;
    bool chip;  // the chip image on the emulated core, or the host build
    bool sx;    // lrzsz's sx, or gateway-maint
    Fault fault;
};
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class RelayTest : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        if (!rig::have_program("mosquitto")) {
            GTEST_SKIP() << "mosquitto is not installed";
        }
        if (GetParam().chip && !std::ifstream(rig::default_elf_path())) {
            GTEST_SKIP() << "no chip image at " << rig::default_elf_path()
                         << ": build it first (make gd32)";
        }
        ASSERT_TRUE(broker.start());
        rig::RigOptions o;
        o.document = rig::serve_form(rig::example_document(), "127.0.0.1", broker.port());
        if (GetParam().chip) {
            o.elf_path = rig::default_elf_path();
        }
        gw = std::make_unique<rig::Rig>(o);
        ASSERT_EQ(gw->board().emulated() != nullptr, GetParam().chip);
        gw->modem().timing().burst_gap = 0;
        bridge = std::make_unique<PtyBridge>(gw->board().scheduler(), "maintenance",
                                             Frame{115200, 8, Parity::kNone, 1});
        ASSERT_TRUE(bridge->open()) << bridge->error();
        relay = std::make_unique<Relay>(gw->board().scheduler(), gw->board().usart(2));
        bridge->connect(relay.get());
        tap = std::make_unique<Tap>(*bridge, gw->log(), *relay);
        gw->board().usart(2)->connect_tx(tap.get());
        // A name of its own: one built of the pid can be left from a run killed before its
        // tear-down, and pids come round again on a busy machine.
        std::string pattern = ::testing::TempDir() + "gw-relay-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir = pattern;
        gw->boot();
        ASSERT_TRUE(
            gw->run_until([&] { return gw->log().ready_marks().size() >= 1; }, from_s(120)));
        // An earlier, longer image waits for the bootloader.
        gw->modem().set_file("otaDATA.txt", kOld);
        gw->modem().set_file("otaMSG.txt", le_record(1, static_cast<uint32_t>(kOld.size())));
    }

    void TearDown() override {
        stop_peer(SIGKILL);
        if (!dir.empty()) {
            std::system(("rm -rf '" + dir + "'").c_str());
        }
    }

    std::string write_image(const std::vector<uint8_t>& image, const std::string& name) {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()),
                   static_cast<std::streamsize>(image.size()));
        return path;
    }

    void spawn(std::vector<std::string> args, bool on_port) {
        out_path = dir + "/peer-" + std::to_string(spawned++) + ".out";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (on_port) {
            posix_spawn_file_actions_addopen(&fa, 0, bridge->path().c_str(), O_RDWR | O_NOCTTY, 0);
            posix_spawn_file_actions_adddup2(&fa, 0, 1);
        } else {
            posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
        }
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        tap->alive = true;
    }

    // sx the way the README tells it: the request frame, then sx on the port.
    void start_sx(const std::string& image) {
        relay->inject({0xEE, 0x05, 0x00, 0x00, 0xBB});
        spawn({GW_SX_PATH, "--xmodem", "-q", image}, true);
    }
    void start_maint(const std::string& image) {
        spawn({GW_MAINT_PATH, "upload", image, bridge->path()}, false);
    }

    void stop_peer(int sig) {
        if (pid > 0) {
            ::kill(pid, sig);
            int status = 0;
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
        tap->alive = false;
    }

    // Runs the gateway until the peer has ended; its exit status (-1 if it did not end).
    int run_until_peer_ends(Cycles limit) {
        int status = 0;
        const bool ended = gw->run_until(
            [&] { return pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid; }, limit, from_ms(20));
        if (!ended) {
            return -1;
        }
        pid = -1;
        tap->alive = false;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string peer_output() const {
        std::ifstream in(out_path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    bool log_has(const std::string& text) const {
        for (const auto& l : gw->log().lines()) {
            if (l.text.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::vector<uint8_t> file(const std::string& name) const {
        auto f = gw->modem().file(name);
        return f ? *f : std::vector<uint8_t>{};
    }

    // A whole upload with gateway-maint of `image`: the tool ends with 0 and its last line,
    // the files hold the image and its record, the gateway came up again.
    void clean_upload(const std::vector<uint8_t>& image) {
        const size_t resets = gw->board().reset_count();
        start_maint(write_image(image, "clean.bin"));
        EXPECT_EQ(run_until_peer_ends(from_s(400)), 0) << peer_output();
        EXPECT_NE(peer_output().find("done: the gateway confirmed the end of the image and "
                                     "restarted"),
                  std::string::npos)
            << peer_output();
        EXPECT_EQ(gw->board().reset_count(), resets + 1);
        EXPECT_EQ(file("otaDATA.txt"), xmodem_padded(image));
        EXPECT_EQ(file("otaMSG.txt"),
                  le_record(1, static_cast<uint32_t>(xmodem_padded(image).size())));
    }

    const std::vector<uint8_t> kOld = test_image(60 * 128, 5);
    rig::Broker broker;
    std::unique_ptr<rig::Rig> gw;
    std::unique_ptr<PtyBridge> bridge;
    std::unique_ptr<Relay> relay;
    std::unique_ptr<Tap> tap;
    std::string dir;
    std::string out_path;
    unsigned spawned = 0;
    pid_t pid = -1;
};

TEST_P(RelayTest, NoRecordUnlessFinishedAndACleanUploadAfter) {
    const Case& c = GetParam();
    const std::vector<uint8_t> image = test_image(30 * 128 - 50, 7);
    const std::string path = write_image(image, "image.bin");
    const bool aborts = c.fault == Fault::kKilled || c.fault == Fault::kInterrupted;
    if (c.fault == Fault::kKilled) {
        // The sender dies at the gateway's 20th ACK, leaving one EOT on the line.
        tap->at_ack(20, [this] {
            stop_peer(SIGKILL);
            relay->inject({kEot});
            return false;
        });
    } else if (c.fault == Fault::kInterrupted) {
        // Ctrl-C while block 21 is on its way.
        tap->at_ack(20, [this] {
            ::kill(pid, SIGINT);
            return true;
        });
    } else {
        relay->set_fault(c.fault, 5);
    }
    const size_t resets = gw->board().reset_count();
    if (c.sx) {
        start_sx(path);
    } else {
        start_maint(path);
    }
    const int status = run_until_peer_ends(from_s(400));

    if (!aborts) {
        EXPECT_EQ(status, 0) << peer_output();
        EXPECT_TRUE(c.fault == Fault::kNone || relay->spoiled());
        ASSERT_TRUE(gw->run_until([&] { return gw->board().reset_count() > resets; }, from_s(5)));
        EXPECT_EQ(file("otaDATA.txt"), xmodem_padded(image));
        EXPECT_EQ(file("otaMSG.txt"), le_record(1, 30 * 128));
        // Repaired in the transfer: a refused block and the refused first EOT.
        const size_t naks =
            static_cast<size_t>(std::count(tap->answers.begin(), tap->answers.end(), 'N'));
        EXPECT_EQ(naks, c.fault == Fault::kNone || c.fault == Fault::kPackets ? 1u : 2u)
            << tap->answers;
        // The gateway comes up again.
        ASSERT_TRUE(
            gw->run_until([&] { return gw->log().ready_marks().size() >= 2; }, from_s(120)));
    } else {
        if (c.fault == Fault::kInterrupted) {
            EXPECT_EQ(status, 1) << peer_output();
            EXPECT_NE(peer_output().find("cancelled"), std::string::npos) << peer_output();
        }
        const std::string reason =
            c.fault == Fault::kKilled ? "too many errors" : "cancelled by the sender";
        ASSERT_TRUE(gw->run_until(
            [&] { return log_has("firmware transfer ended without an image: " + reason); },
            from_s(150)))
            << tap->answers;
        EXPECT_EQ(gw->board().reset_count(), resets);
        // The console shows the line whole, not behind the transfer's answers.
        for (const auto& l : gw->log().lines()) {
            if (l.text.find("firmware transfer ended") != std::string::npos) {
                EXPECT_EQ(l.text.rfind("LOG[", 0), 0u) << l.text;
            }
        }
        EXPECT_GT(gw->log().handshake_bytes, 20u);
        // No record claims the half image; the data file holds the blocks taken, nothing of
        // the old image behind them.
        EXPECT_EQ(file("otaMSG.txt"), le_record(0, 0));
        EXPECT_EQ(file("otaDATA.txt"),
                  std::vector<uint8_t>(image.begin(), image.begin() + 20 * 128));
        // Back at its work: the next telemetry without a restart.
        const size_t before = gw->modem().lines().size();
        EXPECT_TRUE(gw->run_until(
            [&] {
                const auto& lines = gw->modem().lines();
                for (size_t i = before; i < lines.size(); ++i) {
                    if (lines[i].text.rfind("AT+QMTPUBEX", 0) == 0) {
                        return true;
                    }
                }
                return false;
            },
            from_s(90)));
        EXPECT_EQ(gw->board().reset_count(), resets);
    }
    // A shorter image, cleanly.
    clean_upload(test_image(9 * 128 + 1, 8));
}

INSTANTIATE_TEST_SUITE_P(
    Relay, RelayTest,
    ::testing::Values(Case{"HostSxClean", false, true, Fault::kNone},
                      Case{"HostSxCut", false, true, Fault::kCut},
                      Case{"HostSxAltered", false, true, Fault::kAlter},
                      Case{"HostSxRepeated", false, true, Fault::kRepeat},
                      Case{"HostSxPackets", false, true, Fault::kPackets},
                      Case{"HostSxKilledLoneEot", false, true, Fault::kKilled},
                      Case{"HostMaintCut", false, false, Fault::kCut},
                      Case{"HostMaintAltered", false, false, Fault::kAlter},
                      Case{"HostMaintRepeated", false, false, Fault::kRepeat},
                      Case{"HostMaintPackets", false, false, Fault::kPackets},
                      Case{"HostMaintKilledLoneEot", false, false, Fault::kKilled},
                      Case{"HostMaintCtrlC", false, false, Fault::kInterrupted}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The same on the chip image, instruction by instruction.
INSTANTIATE_TEST_SUITE_P(
    ChipRelay, RelayTest,
    ::testing::Values(Case{"ChipSxCut", true, true, Fault::kCut},
                      Case{"ChipSxKilledLoneEot", true, true, Fault::kKilled},
                      Case{"ChipMaintRepeated", true, false, Fault::kRepeat},
                      Case{"ChipMaintAltered", true, false, Fault::kAlter},
                      Case{"ChipMaintPackets", true, false, Fault::kPackets},
                      Case{"ChipMaintCtrlC", true, false, Fault::kInterrupted}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
