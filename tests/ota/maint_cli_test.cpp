// The gateway-maint program as a technician runs it: what it refuses before it touches the port
// (with its exit status), and `log` on a pseudo-terminal until Ctrl-C.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Outcome {
    int status = -1;
    std::string out;  // stdout and stderr
};

std::string temp_dir() {
    std::string t = ::testing::TempDir() + "gw-maint-cli-XXXXXX";
    return ::mkdtemp(t.data()) != nullptr ? t : std::string{};
}

// Starts gateway-maint with `args`; its output goes to `out_path`.
pid_t start(const std::vector<std::string>& args, const std::string& out_path) {
    std::vector<std::string> all{GW_MAINT_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, GW_MAINT_PATH, &fa, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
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

}  // namespace
