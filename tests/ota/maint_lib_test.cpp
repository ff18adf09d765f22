// gateway-maint's library on its own: its XMODEM sender against a real receiver (lrzsz's `rz`,
// checksum and CRC variants, and a cancel), the splitting of the gateway's output into lines,
// and the image check done before the port is touched.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gateway_rig.h"
#include "gw_maint.h"
#include "test_bytes.h"

extern char** environ;

namespace {

using namespace gwmaint;

std::string temp_dir() {
    std::string t = ::testing::TempDir() + "gw-maint-XXXXXX";
    return ::mkdtemp(t.data()) != nullptr ? t : std::string{};
}

// One end of a socket pair as the sender's stream; the receiver has the other as its standard
// input and output. Not a pseudo-terminal: rz empties a terminal's input after each answer and
// both its queues when it ends (tcdrain, then TCIOFLUSH), which on a serial line costs nothing,
// as the bytes are already on the wire. A pseudo-terminal has no wire: a block written before
// the first purge, or the last answer not yet read at the second, is thrown away (on a loaded
// machine, however long the sender waits). A socket has no queues to purge, so the exchange is
// the protocol's alone.
class PeerStream : public ByteStream {
  public:
    explicit PeerStream(int fd) : fd_(fd) {}
    bool write(const uint8_t* b, size_t n) override {
        while (n > 0) {
            const ssize_t w = ::send(fd_, b, n, MSG_NOSIGNAL);
            if (w <= 0) {
                return false;
            }
            b += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    int read(uint8_t* buf, size_t max, int timeout_ms) override {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) {
            return 0;
        }
        const ssize_t n = ::read(fd_, buf, max);
        return n > 0 ? static_cast<int>(n) : -1;
    }

  private:
    int fd_;
    pid_t receiver_;
};

struct RzCase {
    const char* name;
    bool crc;
    size_t size;
    int cancel_after_blocks;  // -1: never
};
void PrintTo(const RzCase& c, std::ostream* os) {
    *os << c.name;
}

class RzTest : public ::testing::TestWithParam<RzCase> {};

TEST_P(RzTest, RealReceiverGetsTheImage) {
    const RzCase& c = GetParam();
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    int ends[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const int master = ends[0], slave = ends[1];
    const std::string out = dir + "/received.bin";
    std::vector<std::string> args{GW_RZ_PATH, "--xmodem", "-q", "-y"};
    if (c.crc) {
        args.push_back("--with-crc");
    }
    // rz takes only a plain name, in its working directory.
    args.push_back("received.bin");
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, slave, 0);
    posix_spawn_file_actions_adddup2(&fa, slave, 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, master);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, GW_RZ_PATH, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(slave);

    const std::vector<uint8_t> image = test_image(c.size, 3);
    PeerStream stream(master);
    XmodemSender sender(stream);
    std::atomic<bool> cancel{false};
    sender.set_cancel_flag(&cancel);
    size_t reported = 0;
    sender.on_progress([&](const Progress& p) {
        EXPECT_EQ(p.blocks_done, reported + 1);
        reported = p.blocks_done;
        EXPECT_EQ(p.blocks_total, (c.size + 127) / 128);
        if (c.cancel_after_blocks >= 0 && p.blocks_done >= size_t(c.cancel_after_blocks)) {
            cancel = true;
        }
    });
    const XmodemResult r = sender.send(image);
    int status = 0;
    for (int i = 0; i < 300 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
        ::usleep(100000);
    }
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "rz did not end";
    }
    ::close(master);
    EXPECT_EQ(sender.crc_mode(), c.crc);
    if (c.cancel_after_blocks < 0) {
        EXPECT_EQ(r, XmodemResult::kDone) << to_string(r);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::ifstream in(out, std::ios::binary);
        const std::vector<uint8_t> got{std::istreambuf_iterator<char>(in),
                                       std::istreambuf_iterator<char>()};
        // Whole blocks: the image, then the filler.
        ASSERT_GE(got.size(), image.size());
        EXPECT_TRUE(std::equal(image.begin(), image.end(), got.begin()));
        for (size_t i = image.size(); i < got.size(); ++i) {
            ASSERT_EQ(got[i], 0x1A) << i;
        }
    } else {
        EXPECT_EQ(r, XmodemResult::kCancelled) << to_string(r);
        EXPECT_EQ(reported, size_t(c.cancel_after_blocks));
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

INSTANTIATE_TEST_SUITE_P(Rz, RzTest,
                         ::testing::Values(RzCase{"Crc", true, 5000, -1},
                                           RzCase{"Checksum", false, 5000, -1},
                                           RzCase{"CrcOneBlock", true, 128, -1},
                                           RzCase{"CancelledAfterThree", true, 5000, 3}),
                         [](const ::testing::TestParamInfo<RzCase>& i) {
                             return std::string(i.param.name);
                         });

// What the gateway sends, byte by byte: log lines, and the transfer's bytes between them.
struct SplitCase {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
    std::string kinds;  // per byte: . none, L line, H handshake, S start marker
};
void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.name;
}
class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, LinesAndHandshakeApart) {
    LineSplitter s;
    std::vector<std::string> lines;
    std::string kinds;
    std::string line;
    for (char ch : GetParam().input) {
        switch (s.feed(static_cast<uint8_t>(ch), line)) {
            case LineSplitter::Kind::kLine:
                lines.push_back(line);
                kinds.push_back('L');
                break;
            case LineSplitter::Kind::kHandshake:
                kinds.push_back('H');
                break;
            case LineSplitter::Kind::kStartMarker:
                kinds.push_back('S');
                break;
            case LineSplitter::Kind::kNone:
                kinds.push_back('.');
                break;
        }
    }
    EXPECT_EQ(lines, GetParam().lines);
    EXPECT_EQ(kinds, GetParam().kinds);
}

// The runner's log of the maintenance port (the same bytes on the simulated wire) shows the same
// lines, its handshake count the same handshake bytes.
TEST_P(SplitTest, TheRunnersLogShowsTheSame) {
    sim::Scheduler sched;
    rig::MaintenanceLog log(sched);
    const sim::Frame frame{115200, 8, sim::Parity::kNone, 1};
    for (char ch : GetParam().input) {
        log.on_char(sim::WireChar{frame, static_cast<uint8_t>(ch), 0, 0});
    }
    std::vector<std::string> lines;
    for (const auto& l : log.lines()) {
        lines.push_back(l.text);
    }
    EXPECT_EQ(lines, GetParam().lines);
    const std::string& k = GetParam().kinds;
    EXPECT_EQ(log.handshake_bytes, static_cast<uint64_t>(std::count(k.begin(), k.end(), 'H')));
    EXPECT_EQ(log.ready_marks().size(), static_cast<size_t>(std::count(k.begin(), k.end(), 'S')));
}

INSTANTIATE_TEST_SUITE_P(
    Split, SplitTest,
    ::testing::Values(
        SplitCase{"LogLine", "LOG[a]\r\n", {"LOG[a]"}, ".......L"},
        // The invitation and answers between lines, then a line after a failed attempt.
        SplitCase{"HandshakeBeforeLine", "CC\x15\x18\x18LOG\r\n", {"LOG"}, "HHHHH....L"},
        // A C inside a line is text, not an invitation.
        SplitCase{"CInsideLine", "xC\r\n", {"xC"}, "...L"},
        SplitCase{"StartMarker", "LOG\r\n!", {"LOG"}, "....LS"},
        SplitCase{"BangInsideLine", "a!b\n", {"a!b"}, "...L"},
        // A technician's terminal shows an empty line for every line end, and nothing for the
        // sender's EOT (which the gateway, the receiver, never sends) between lines.
        SplitCase{"EmptyLinesKept", "\r\n\nab\n", {"", "", "ab"}, ".LL..L"},
        SplitCase{"EotBetweenLines",
                  "a\n\x04\x06"
                  "b\r\n",
                  {"a", "b"},
                  ".LHH..L"}),
    [](const ::testing::TestParamInfo<SplitCase>& i) { return std::string(i.param.name); });

// The image check, before the port is touched.
TEST(LoadImage, RefusesWhatCannotBeSentAndTakesWhatFits) {
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    auto write = [&](const std::string& name, size_t n) {
        std::ofstream(dir + "/" + name, std::ios::binary) << std::string(n, 'x');
        return dir + "/" + name;
    };
    struct Row {
        std::string path;
        const char* why;  // nullptr: accepted
    };
    const size_t limit = time_limited_bytes();
    ASSERT_LT(limit, kFlashBehindBootloader);
    EXPECT_EQ(max_image_bytes(), limit);
    const std::vector<Row> rows{
        {dir + "/missing.bin", "no such file"},
        {write("empty.bin", 0), "empty file"},
        {write("small.bin", 1), nullptr},
        {write("largest.bin", limit), nullptr},
        // One byte more starts a block the time limit has no room for.
        {write("too-long.bin", limit + 1), "take longer than the 1000 s"},
        {dir, "not a file"},
    };
    for (const Row& row : rows) {
        std::vector<uint8_t> image;
        const std::string why = load_image(row.path, image);
        if (row.why == nullptr) {
            EXPECT_EQ(why, "") << row.path;
            EXPECT_FALSE(image.empty());
        } else {
            EXPECT_NE(why.find(row.why), std::string::npos) << row.path << ": " << why;
        }
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
