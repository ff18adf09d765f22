// A month of virtual time on the runner, as a user starts it: gateway-sim --fast with the
// example document served at an acquisition interval of one second (the busiest setting a user
// would pick), everything real around it (mosquitto, the configuration server, the subscriber).
// At day 1, 10 and 30 of virtual time it reports the wall time so far, virtual seconds per wall
// second over the last stretch, and the runner's resident memory (now and peak), which must stay
// flat. Usage: bench_month [DAYS] [INTERVAL_MS]   (defaults 30 and 1000)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

long status_kb(pid_t pid, const char* key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
        }
    }
    return -1;
}

// Virtual seconds in a runner line's tag, e.g. "[maint  86400.123 s] ..."; -1 when none.
double virtual_seconds(const std::string& line) {
    if (line.empty() || line[0] != '[') {
        return -1;
    }
    const size_t end = line.find(" s]");
    if (end == std::string::npos) {
        return -1;
    }
    size_t start = line.rfind(' ', end - 1);
    if (start == std::string::npos) {
        return -1;
    }
    return std::strtod(line.c_str() + start + 1, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    const int days = argc > 1 ? std::atoi(argv[1]) : 30;
    const long interval = argc > 2 ? std::atol(argv[2]) : 1000;
    const std::vector<int> marks_wanted = {1, 10, 30};
    int fds[2];
    if (pipe(fds) != 0) {
        return 1;
    }
    const std::string duration = std::to_string(days * 86400 + 60);
    const std::string iv = std::to_string(interval);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execl(GW_GATEWAY_SIM, GW_GATEWAY_SIM, "--fast", "--duration", duration.c_str(),
              "--interval", iv.c_str(), "--progress", "86400", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    auto last_wall = t0;
    double last_virtual = 0;
    size_t next_mark = 0;
    unsigned long telemetry = 0;
    std::printf("a month on the runner: gateway-sim --fast --interval %ld, example document\n",
                interval);
    std::printf("%6s %10s %12s %14s %12s %12s\n", "day", "wall s", "telemetry", "virtual/wall",
                "RSS MiB", "peak MiB");
    char buf[65536];
    while (std::fgets(buf, sizeof buf, out) != nullptr) {
        const std::string line(buf);
        if (line.rfind("[telemetry ", 0) == 0) {
            ++telemetry;
            continue;
        }
        const double v = virtual_seconds(line);
        while (v >= 0 && next_mark < marks_wanted.size() && marks_wanted[next_mark] <= days &&
               v >= marks_wanted[next_mark] * 86400.0) {
            const auto now = clock::now();
            const double wall = std::chrono::duration<double>(now - t0).count();
            const double stretch = std::chrono::duration<double>(now - last_wall).count();
            const double speed = stretch > 0 ? (v - last_virtual) / stretch : 0;
            std::printf("%6d %10.1f %12lu %14.0f %12.1f %12.1f\n", marks_wanted[next_mark], wall,
                        telemetry, speed, status_kb(pid, "VmRSS:") / 1024.0,
                        status_kb(pid, "VmHWM:") / 1024.0);
            std::fflush(stdout);
            last_wall = now;
            last_virtual = v;
            ++next_mark;
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double wall = std::chrono::duration<double>(clock::now() - t0).count();
    std::printf(
        "whole run: %.1f s wall for %d virtual days (%.0fx real time), %lu telemetry "
        "messages\n",
        wall, days, days * 86400.0 / wall, telemetry);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
