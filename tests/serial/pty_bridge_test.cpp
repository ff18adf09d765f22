// The pseudo-terminal bridge with a program on the far side: this test process itself (the
// slave opened directly, or a thread answering) and a real XMODEM sender (lrzsz's `sx`). Wall
// clock waits are only for the outside party, with limits of tens of seconds; every assertion
// on timing is in virtual time.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devices/pty_bridge.h"
#include "../case_dir.h"
#include "io/wait_loop.h"
#include "serial_fixture.h"

extern char** environ;

namespace serial_test {
namespace {

using namespace std::chrono_literals;

constexpr int kWallLimitMs = 20000;

Frame make_frame(uint32_t baud, Parity p = Parity::kNone) {
    Frame f;
    f.baud = baud;
    f.parity = p;
    return f;
}

// The program's end of the line, opened the way a serial program opens its port.
class Peer {
  public:
    explicit Peer(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {}
    ~Peer() { close(); }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    bool ok() const { return fd_ >= 0; }
    void write(const std::string& s) const {
        ASSERT_EQ(::write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    // Reads until `n` bytes have come or the wall-clock limit has passed.
    std::string read(size_t n, int limit_ms = kWallLimitMs) const {
        std::string got;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (got.size() < n && std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
                char buf[256];
                const ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - got.size()));
                if (r > 0) {
                    got.append(buf, static_cast<size_t>(r));
                }
            }
        }
        return got;
    }
    // Whatever is readable within `ms`.
    std::string drain(int ms) const {
        std::string got;
        pollfd p{fd_, POLLIN, 0};
        while (::poll(&p, 1, ms) > 0 && (p.revents & POLLIN)) {
            char buf[256];
            const ssize_t r = ::read(fd_, buf, sizeof buf);
            if (r <= 0) {
                break;
            }
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }

  private:
    int fd_;
};

std::string payloads(const std::vector<WireChar>& chars) {
    std::string s;
    for (const WireChar& c : chars) {
        s += static_cast<char>(c.payload);
    }
    return s;
}

class Bridge : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(bridge.open()) << bridge.error();
        bridge.connect(&chip_rx);
        chip_tx.connect(&bridge);
        chip_tx.set_frame(make_frame(115200));
    }
    // Runs virtual time until `pred` holds, at most `limit` of it.
    bool run_until(const std::function<bool()>& pred, Cycles limit) {
        const Cycles end = s.now() + limit;
        while (!pred() && s.now() < end) {
            s.run_until(std::min(end, s.next_event_time()));
        }
        return pred();
    }

    Scheduler s;
    PtyBridge bridge{s, "pty0", make_frame(115200)};
    SerialTx chip_tx{s, "chip.tx"};
    Recorder chip_rx;
};

TEST_F(Bridge, BytesPassBothWaysUnchanged) {
    Peer peer(bridge.path());
    ASSERT_TRUE(peer.ok());
    const std::string to_program("AT\r\n\x00\xFF\x11\x13", 8);
    chip_tx.send(to_program);
    s.run_until(from_ms(2));
    EXPECT_EQ(peer.read(to_program.size()), to_program);
    EXPECT_EQ(bridge.bytes_to_peer(), to_program.size());
    EXPECT_TRUE(chip_rx.chars.empty()) << "no echo on the line";

    const std::string from_program("OK\r\n\x03\x7F", 6);
    peer.write(from_program);
    ASSERT_TRUE(bridge.wait_for_peer(std::chrono::milliseconds(kWallLimitMs)));
    s.run_until(s.now() + from_ms(2));
    EXPECT_EQ(payloads(chip_rx.chars), from_program);
}

TEST_F(Bridge, AnswersGoBackToBackAtTheLineSettingsItIsSent) {
    Peer peer(bridge.path());
    chip_tx.set_frame(make_frame(9600, Parity::kEven));
    chip_tx.send("?");
    s.run_until(from_ms(5));
    ASSERT_EQ(peer.read(1), "?");
    peer.write("hello");
    ASSERT_TRUE(bridge.wait_for_peer(std::chrono::milliseconds(kWallLimitMs)));
    // The whole answer may come in pieces; gather it (still no virtual time passing).
    while (bridge.bytes_from_peer() < 5 &&
           bridge.wait_for_peer(std::chrono::milliseconds(kWallLimitMs))) {
    }
    const Cycles t0 = s.now();
    s.run_until(t0 + from_ms(10));
    ASSERT_EQ(payloads(chip_rx.chars), "hello");
    const Cycles ct = make_frame(9600, Parity::kEven).char_time();
    for (size_t i = 0; i < chip_rx.chars.size(); ++i) {
        EXPECT_EQ(chip_rx.chars[i].frame.to_string(), "9600 8E1");
        EXPECT_EQ(chip_rx.chars[i].start, t0 + i * ct);
    }
}

TEST_F(Bridge, OwnSettingsGarbleMismatchedCharacters) {
    bridge.follow_frame(false);
    bridge.set_frame(make_frame(9600));
    Peer peer(bridge.path());
    chip_tx.set_frame(make_frame(19200));
    chip_tx.send(std::vector<uint8_t>{0x00});
    s.run_until(from_ms(2));
    EXPECT_EQ(peer.read(1), std::string(1, '\xF8'));
}

TEST_F(Bridge, HoldKeepsVirtualTimeUntilTheProgramAnswers) {
    bridge.set_hold(std::chrono::milliseconds(kWallLimitMs));
    Peer peer(bridge.path());
    ASSERT_TRUE(peer.ok());
    // The program answers only after it has the whole request, however long the machine takes.
    std::thread program([&] {
        if (peer.read(4) == "ping") {
            peer.write("pong");
        }
    });
    chip_tx.send("ping");
    const Cycles ct = chip_tx.frame().char_time();
    const Cycles request_end = 4 * ct;
    const bool answered = run_until([&] { return chip_rx.chars.size() >= 4; }, from_s(1));
    program.join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(payloads(chip_rx.chars), "pong");
    // Quiet for a character time, then at most one poll interval to notice it.
    EXPECT_LE(chip_rx.chars[0].start, request_end + ct + from_us(100) + from_us(100));
}

// A hold waits in the thread's wait loop: while virtual time stands for the program, the loop's
// other descriptors and timers are served, and an answer that pauses in its middle (longer than
// the linger) still leaves whole, in one burst.
TEST_F(Bridge, HoldServesTheThreadsOtherDescriptorsAndTimers) {
    bridge.set_hold(std::chrono::milliseconds(kWallLimitMs));
    bridge.set_answer_length([](const std::vector<uint8_t>&) { return size_t{4}; });
    sim::WaitLoop& loop = sim::WaitLoop::current();
    int other[2];
    ASSERT_EQ(::pipe2(other, O_CLOEXEC | O_NONBLOCK), 0);
    std::atomic<bool> fd_served{false}, timer_served{false}, served_in_hold{false};
    const sim::WaitLoop::Id fd_id = loop.add_fd(other[0], POLLIN, [&](short) {
        char b;
        while (::read(other[0], &b, 1) == 1) {
        }
        fd_served = true;
    });
    const sim::WaitLoop::Id timer_id =
        loop.add_timer(sim::WaitLoop::now_ns() + 50'000'000, [&] { timer_served = true; });
    Peer peer(bridge.path());
    ASSERT_TRUE(peer.ok());
    std::thread program([&] {
        if (peer.read(4) != "ping") {
            return;
        }
        peer.write("po");
        ASSERT_EQ(::write(other[1], "x", 1), 1);
        // The rest only once the thread's loop has served both (or after a while, so that a
        // starved loop fails the test rather than hangs it).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!(fd_served && timer_served) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        served_in_hold = fd_served && timer_served;
        peer.write("ng");
    });
    chip_tx.send("ping");
    const Cycles ct = chip_tx.frame().char_time();
    const bool answered = run_until([&] { return chip_rx.chars.size() >= 4; }, from_s(1));
    program.join();
    loop.remove_fd(fd_id);
    loop.cancel_timer(timer_id);
    ::close(other[0]);
    ::close(other[1]);
    ASSERT_TRUE(answered);
    EXPECT_TRUE(served_in_hold);
    EXPECT_EQ(payloads(chip_rx.chars), "pong");
    // Virtual time stood meanwhile, and the answer went out back to back.
    EXPECT_LE(chip_rx.chars[0].start, 4 * ct + ct + from_us(200));
    EXPECT_EQ(chip_rx.chars[3].end - chip_rx.chars[0].start, 4 * ct);
}

TEST_F(Bridge, ProgramMayCloseAndReopenThePort) {
    {
        Peer first(bridge.path());
        first.write("1");
        ASSERT_TRUE(bridge.wait_for_peer(std::chrono::milliseconds(kWallLimitMs)));
    }
    s.run_until(from_ms(5));  // polls with no program attached
    Peer second(bridge.path());
    second.write("2");
    ASSERT_TRUE(bridge.wait_for_peer(std::chrono::milliseconds(kWallLimitMs)));
    s.run_until(s.now() + from_ms(5));
    EXPECT_EQ(payloads(chip_rx.chars), "12");
}

TEST_F(Bridge, NobodyListeningLosesWhatIsSent) {
    chip_tx.send("early");  // no program yet
    s.run_until(from_ms(1));
    {
        Peer first(bridge.path());
        ASSERT_TRUE(first.ok());
        EXPECT_TRUE(bridge.peer_present());
        chip_tx.send("unread");  // reaches the device, but this program never reads it
        s.run_until(s.now() + from_ms(1));
    }
    EXPECT_FALSE(bridge.peer_present());
    EXPECT_EQ(bridge.bytes_dropped(), 5u);
    Peer second(bridge.path());
    chip_tx.send("now");
    s.run_until(s.now() + from_ms(1));
    EXPECT_EQ(second.read(3), "now");
    EXPECT_EQ(second.drain(100), "") << "nothing stale";
}

TEST_F(Bridge, HoldEndsWhenTheProgramGoesAway) {
    bridge.set_hold(std::chrono::milliseconds(60000));
    auto peer = std::make_unique<Peer>(bridge.path());
    chip_tx.send("bye");
    std::thread program([&] {
        peer->read(3);
        peer->close();
    });
    const auto t0 = std::chrono::steady_clock::now();
    s.run_until(from_ms(5));
    program.join();
    // Not the 60 s limit: the close ended the wait (generous bound for a slow machine).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_TRUE(chip_rx.chars.empty());
}

// Served from the thread's wait loop, as for a paced board: no poll event is left in virtual
// time, what the program writes comes when the loop waits, and what the pseudo-terminal does not
// take at once leaves when it is writable again; the program's opens and closes are still seen.
TEST_F(Bridge, ServedFromTheWaitLoopWithoutPolling) {
    sim::WaitLoop loop;
    bridge.serve_from_loop(loop);
    EXPECT_EQ(s.next_event_time(), sim::kNever) << "a poll event is left";
    EXPECT_EQ(loop.fd_count(), 2u);
    Peer peer(bridge.path());
    ASSERT_TRUE(peer.ok());
    loop.poll_now();
    EXPECT_TRUE(bridge.peer_present());
    peer.write("ANSWER");
    ASSERT_TRUE(loop.run_until([&] { return bridge.bytes_from_peer() == 6; },
                               sim::WaitLoop::now_ns() + int64_t{kWallLimitMs} * 1'000'000));
    run_until([&] { return chip_rx.chars.size() == 6; }, from_ms(10));
    EXPECT_EQ(payloads(chip_rx.chars), "ANSWER");
    // More than the pseudo-terminal holds, sent before the program reads any of it.
    const std::string big(200000, 'x');
    chip_tx.send(big);
    run_until([&] { return !chip_tx.busy(); }, from_s(30));
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWallLimitMs);
    while (got.size() < big.size() && std::chrono::steady_clock::now() < until) {
        got += peer.drain(0);
        loop.wait_until(sim::WaitLoop::now_ns() + 1'000'000);
    }
    EXPECT_EQ(got.size(), big.size());
    EXPECT_EQ(bridge.bytes_dropped(), 0u);
    peer.close();
    loop.poll_now();
    EXPECT_FALSE(bridge.peer_present());
}

TEST_F(Bridge, StableLinkNamesTheDevice) {
    const gwtest::CaseDir dir("gw-pty-link-");
    ASSERT_TRUE(dir.ok());
    const std::string link = dir.file("link");
    ASSERT_TRUE(bridge.make_link(link)) << bridge.error();
    Peer peer(link);
    ASSERT_TRUE(peer.ok());
    chip_tx.send("L");
    s.run_until(from_ms(1));
    EXPECT_EQ(peer.read(1), "L");
}

// --- a real program: lrzsz's XMODEM sender -------------------------------------------------------

uint16_t crc16_xmodem(const uint8_t* p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc = static_cast<uint16_t>(crc ^ (p[i] << 8));
        for (int b = 0; b < 8; ++b) {
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

// A minimal XMODEM-CRC receiver on the board side of the line.
class XmodemReceiver : public SerialSink {
  public:
    XmodemReceiver(Scheduler& s, PtyBridge& bridge) : s_(s), tx_(s, "xmodem.tx") {
        tx_.set_frame(make_frame(115200));
        tx_.connect(&bridge);
        bridge.connect(this);
    }
    void poke() {
        if (!started_ && !tx_.busy()) {
            tx_.send(std::vector<uint8_t>{'C'});
        }
    }
    void on_char(const WireChar& c) override {
        const uint8_t b = static_cast<uint8_t>(c.payload);
        started_ = true;
        if (block_.empty() && b == 0x04) {  // EOT
            tx_.send(std::vector<uint8_t>{0x06});
            done = true;
            return;
        }
        block_.push_back(b);
        if (block_.size() < 133) {
            return;
        }
        const uint16_t crc = static_cast<uint16_t>(block_[131] << 8 | block_[132]);
        const bool good = block_[0] == 0x01 && block_[1] == static_cast<uint8_t>(~block_[2]) &&
                          block_[1] == static_cast<uint8_t>(blocks + 1) &&
                          crc16_xmodem(block_.data() + 3, 128) == crc;
        if (good) {
            data.insert(data.end(), block_.begin() + 3, block_.begin() + 131);
            ++blocks;
        }
        tx_.send(std::vector<uint8_t>{static_cast<uint8_t>(good ? 0x06 : 0x15)});
        block_.clear();
    }

    std::vector<uint8_t> data;
    unsigned blocks = 0;
    bool done = false;

  private:
    Scheduler& s_;
    SerialTx tx_;
    std::vector<uint8_t> block_;
    bool started_ = false;
};

TEST(BridgePeer, XmodemSenderDeliversAFile) {
    if (::access("/usr/bin/sx", X_OK) != 0) {
        GTEST_SKIP() << "lrzsz's sx is not installed";
    }
    Scheduler s;
    PtyBridge bridge(s, "pty-xmodem", make_frame(115200));
    ASSERT_TRUE(bridge.open()) << bridge.error();
    bridge.set_hold(std::chrono::milliseconds(2000));
    XmodemReceiver rx(s, bridge);

    std::string content;
    for (int i = 0; i < 300; ++i) {
        content += static_cast<char>(i * 7 + 3);
    }
    const gwtest::CaseDir dir("gw-xmodem-");
    ASSERT_TRUE(dir.ok());
    const std::string file = dir.file("image.bin");
    std::ofstream(file, std::ios::binary) << content;

    // sx talks on its standard input and output: both the pseudo-terminal.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, bridge.path().c_str(), O_RDWR | O_NOCTTY, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"sx", "-X", "-q", file};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/usr/bin/sx", &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);

    // The receiver asks every 100 ms of virtual time until the sender starts; the hold makes
    // virtual time wait for sx, so a slow machine only makes the test take longer.
    const auto wall_end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!rx.done && std::chrono::steady_clock::now() < wall_end) {
        rx.poke();
        s.run_until(s.now() + from_ms(100));
    }
    s.run_until(s.now() + from_ms(10));  // the last ACK reaches sx
    int status = 0;
    for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
        s.run_until(s.now() + from_ms(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a real process exiting
    }
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }

    ASSERT_TRUE(rx.done);
    EXPECT_EQ(rx.blocks, 3u);
    ASSERT_EQ(rx.data.size(), 384u);
    EXPECT_EQ(std::string(rx.data.begin(), rx.data.begin() + 300), content);
    for (size_t i = 300; i < rx.data.size(); ++i) {
        EXPECT_EQ(rx.data[i], 0x1A) << "padding at " << i;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "sx status " << status;
}

}  // namespace
}  // namespace serial_test
