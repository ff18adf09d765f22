// The gateway-maint program as a technician runs it: what it refuses before it touches the port
// (with its exit status), and `log` on a pseudo-terminal until Ctrl-C.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr rlim_t kMemoryCap = 512UL << 20;

struct Outcome {
    int status = -1;
    std::string out;  // stdout and stderr
};

std::string temp_dir() {
    std::string t = ::testing::TempDir() + "gw-maint-cli-XXXXXX";
    return ::mkdtemp(t.data()) != nullptr ? t : std::string{};
}

// Starts gateway-maint with `args`; its output goes to `out_path`. Its address space is capped
// as a small PC's memory would be, so that a tool reading a huge image whole fails here at once
// instead of swapping the machine.
pid_t start(const std::vector<std::string>& args, const std::string& out_path) {
    std::vector<std::string> all{GW_MAINT_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
            ::_exit(127);
        }
        const rlimit as{kMemoryCap, kMemoryCap};
        (void)::setrlimit(RLIMIT_AS, &as);
        ::execv(GW_MAINT_PATH, argv.data());
        ::_exit(127);
    }
    return pid;
}

Outcome finish(pid_t pid, const std::string& out_path) {
    Outcome r;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        r.status = WEXITSTATUS(status);
    }
    std::ifstream in(out_path);
    std::stringstream s;
    s << in.rdbuf();
    r.out = s.str();
    return r;
}

TEST(MaintCli, RefusesBeforeTouchingThePort) {
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    std::ofstream(dir + "/empty.bin").close();
    std::ofstream(dir + "/big.bin", std::ios::binary) << std::string(900000, 'x');
    std::ofstream(dir + "/ok.bin", std::ios::binary) << std::string(1000, 'x');
    // Sparse: far more bytes than the cap on the tool's memory, none of them on the disk.
    const std::string huge = dir + "/huge.bin";
    {
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{64} << 30), 0);
        ::close(fd);
    }
    // The port named is a FIFO nobody reads: opening it as a serial device would fail with
    // "not a serial device" and exit 4, so exit 2 shows that the port was never touched.
    const std::string port = dir + "/port";
    ASSERT_EQ(::mkfifo(port.c_str(), 0600), 0);
    struct Row {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const std::vector<Row> rows{
        {{"upload", dir + "/missing.bin", port}, 2, "no such file"},
        {{"upload", dir + "/empty.bin", port}, 2, "empty file"},
        {{"upload", dir + "/big.bin", port}, 2, "take longer than the 1000 s"},
        {{"upload", dir, port}, 2, "not a file"},
        {{"upload", huge, port}, 2, "68719476736 bytes do not fit"},
        {{"upload", dir + "/ok.bin"}, 2, "PORT is required"},
        {{"upload", dir + "/ok.bin", port, "--invitation-wait", "0"}, 2, "not in range"},
        {{"upload", dir + "/ok.bin", port, "--restart-wait", "many"}, 2, "restart-wait"},
        {{"reflash", dir + "/ok.bin", port}, 2, "subcommand"},
        {{}, 2, "subcommand"},
        {{"upload", dir + "/ok.bin", dir + "/no-such-port"}, 4, "no-such-port"},
        {{"log", dir + "/ok.bin"}, 4, "not a serial device"},
        {{"--help"}, 0, "upload"},
    };
    for (const Row& row : rows) {
        const std::string out = dir + "/out";
        const Outcome r = finish(start(row.args, out), out);
        std::string cmd;
        for (const auto& a : row.args) {
            cmd += " " + a;
        }
        EXPECT_EQ(r.status, row.status) << cmd << "\n" << r.out;
        EXPECT_NE(r.out.find(row.says), std::string::npos) << cmd << "\n" << r.out;
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(MaintCli, LogShowsLinesTimeStampedUntilInterrupted) {
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    int master = -1, slave = -1;
    char name[128];
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    const std::string out = dir + "/out";
    const pid_t pid = start({"log", name}, out);
    ASSERT_GT(pid, 0);
    // What the gateway sends after an attempt that brought no image: the transfer's bytes, a
    // log line, and later the start-up marker of a restart.
    ::usleep(300000);  // the tool has the port set by now; bytes before that are lost
    const std::string bytes =
        "CCC\x15\x18\x18LOG[WARN ][xmodem : 1] ended\r\nLOG[INFO ][a: 2] up\r\n!";
    ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::string got;
    for (int i = 0; i < 50 && got.find("start-up complete") == std::string::npos; ++i) {
        ::usleep(100000);
        std::ifstream in(out);
        std::stringstream s;
        s << in.rdbuf();
        got = s.str();
    }
    ::kill(pid, SIGINT);
    const Outcome r = finish(pid, out);
    ::close(master);
    ::close(slave);
    EXPECT_EQ(r.status, 0) << r.out;
    const std::regex stamped(R"(^\d\d:\d\d:\d\d\.\d\d\d  (.*)$)");
    std::vector<std::string> lines;
    std::istringstream s(r.out);
    for (std::string l; std::getline(s, l);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, stamped)) << l;
        lines.push_back(m[1]);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"LOG[WARN ][xmodem : 1] ended",
                                               "LOG[INFO ][a: 2] up", "(start-up complete)"}));
    std::system(("rm -rf '" + dir + "'").c_str());
}

// A port another program holds (the tool's `log` in a second terminal while an upload runs, a
// terminal program) is refused with a clear message: two readers would each take part of the
// gateway's answers. Both tools on one port: the second is refused, the first keeps it.
TEST(MaintCli, PortInUseIsRefused) {
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    std::ofstream(dir + "/ok.bin", std::ios::binary) << std::string(1000, 'x');
    int master = -1, slave = -1;
    char name[128];
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    const std::string first_out = dir + "/first";
    const pid_t first = start({"log", name}, first_out);
    ASSERT_GT(first, 0);
    // The first tool has the port once its start-up line is through.
    std::string got;
    for (int i = 0; i < 100 && got.find("ready") == std::string::npos; ++i) {
        ::usleep(100000);
        const std::string line = "LOG[INFO ][a: 1] ready\r\n";
        (void)::write(master, line.data(), line.size());
        got = finish(-1, first_out).out;
    }
    ASSERT_NE(got.find("ready"), std::string::npos) << got;
    struct Row {
        std::vector<std::string> args;
    };
    const std::vector<Row> rows{
        {{"upload", dir + "/ok.bin", name, "--invitation-wait", "1"}},
        {{"log", name}},
    };
    for (const Row& row : rows) {
        const std::string out = dir + "/out";
        const pid_t pid = start(row.args, out);
        // A tool that took the port would run on (log) or wait for an invitation.
        int status = 0;
        pid_t done = 0;
        for (int i = 0; i < 100 && done == 0; ++i) {
            done = ::waitpid(pid, &status, WNOHANG);
            if (done == 0) {
                ::usleep(100000);
            }
        }
        if (done == 0) {
            ::kill(pid, SIGINT);
        }
        const Outcome r =
            done == pid ? Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, finish(-1, out).out}
                        : finish(pid, out);
        EXPECT_EQ(r.status, 4) << row.args[0] << "\n" << r.out;
        EXPECT_NE(r.out.find("in use by another program"), std::string::npos) << row.args[0] << "\n"
                                                                              << r.out;
    }
    // The first one still has it.
    const std::string line = "LOG[INFO ][a: 2] still here\r\n";
    ASSERT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    for (int i = 0; i < 50 && got.find("still here") == std::string::npos; ++i) {
        ::usleep(100000);
        got = finish(-1, first_out).out;
    }
    ::kill(first, SIGINT);
    const Outcome r = finish(first, first_out);
    ::close(master);
    ::close(slave);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("still here"), std::string::npos) << r.out;
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
