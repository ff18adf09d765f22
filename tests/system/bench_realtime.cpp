// One real-time gateway as `./run` starts it (gateway-sim, paced, the example document, the
// broker and subscriber it starts): the share of a core it takes once started, beside the
// broker's and the subscriber's (apart), its context switches, and how late the paced board ran
// its events (its own account, printed at the end of the run). CPU time from /proc: each
// thread's schedstat (nanoseconds on a CPU) and the process's utime + stime (clock ticks), both
// over the same wall-clock stretch, from the first progress line after the start-up to the last.
// Beside them, as the floor of this machine: a process that does nothing but sleep and wake
// once per pacing slack (20 ms), measured the same way in the same stretch.
// Usage: bench_realtime [SECONDS] [gateway-sim options...]   (default 50 s of virtual time)
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "peers.h"

namespace {

struct Sample {
    double wall_s = 0;
    double sched_s = 0;  // on a CPU, every thread (schedstat)
    double ticks_s = 0;  // utime + stime
    long switches = 0;   // voluntary and involuntary, every thread
};

std::vector<std::string> tasks(int pid) {
    std::vector<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') {
                out.push_back(dir + "/" + e->d_name);
            }
        }
        closedir(d);
    }
    return out;
}

Sample sample(int pid, std::chrono::steady_clock::time_point t0) {
    Sample s;
    s.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (const auto& t : tasks(pid)) {
        std::ifstream sched(t + "/schedstat");
        double ns = 0;
        if (sched >> ns) {
            s.sched_s += ns * 1e-9;
        }
        std::ifstream status(t + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.find("ctxt_switches:") != std::string::npos) {
                s.switches += std::atol(line.c_str() + line.find(':') + 1);
            }
        }
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close != std::string::npos) {
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) {
                utime = std::atof(field.c_str());
            } else if (i == 15) {
                stime = std::atof(field.c_str());
            }
        }
        s.ticks_s = (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return s;
}

// The children of `pid` by their command name.
int child_named(int pid, const std::string& name) {
    for (const auto& t : tasks(pid)) {
        std::ifstream children(t + "/children");
        int c = 0;
        while (children >> c) {
            std::ifstream comm("/proc/" + std::to_string(c) + "/comm");
            std::string n;
            if (std::getline(comm, n) && n == name) {
                return c;
            }
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (!rig::have_program("mosquitto") || !rig::have_program("mosquitto_sub")) {
        std::printf("bench_realtime: mosquitto is not installed\n");
        return 0;
    }
    const std::string seconds = argc > 1 ? argv[1] : "50";
    std::vector<std::string> args = {GW_GATEWAY_SIM, "--duration", seconds, "--progress", "5"};
    for (int i = 2; i < argc; ++i) {
        args.push_back(argv[i]);
    }
    // The floor: sleeps of 20 ms, back to back, until killed.
    const pid_t sleeper = fork();
    if (sleeper == 0) {
        for (;;) {
            poll(nullptr, 0, 20);
        }
    }
    rig::Child gw;
    const auto t0 = std::chrono::steady_clock::now();
    struct Stretch {
        std::mutex mu;
        bool ready = false;
        int broker = -1, sub = -1;
        std::vector<Sample> gw, broker_s, sub_s, sleeper_s;
        std::string pace;
    } st;
    gw.on_line([&](const std::string& l) {
        std::lock_guard<std::mutex> lock(st.mu);
        if (l.find("start-up complete") != std::string::npos) {
            st.ready = true;
        } else if (l.rfind("[progress", 0) == 0 && st.ready) {
            if (st.broker < 0) {
                st.broker = child_named(gw.pid(), "mosquitto");
                st.sub = child_named(gw.pid(), "mosquitto_sub");
            }
            st.gw.push_back(sample(gw.pid(), t0));
            st.broker_s.push_back(sample(st.broker, t0));
            st.sub_s.push_back(sample(st.sub, t0));
            st.sleeper_s.push_back(sample(sleeper, t0));
        } else if (l.rfind("[pace]", 0) == 0) {
            st.pace = l.substr(7);
        }
    });
    if (!gw.start(args, true)) {
        std::printf("bench_realtime: cannot start %s\n", GW_GATEWAY_SIM);
        return 1;
    }
    const int rc = gw.wait_exit(std::chrono::seconds(std::atoi(seconds.c_str()) + 60));
    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);
    std::lock_guard<std::mutex> lock(st.mu);
    if (rc != 0 || st.gw.size() < 2) {
        std::printf("bench_realtime: the run failed (status %d, %zu samples)\n%s", rc, st.gw.size(),
                    gw.output().c_str());
        return 1;
    }
    auto share = [](const std::vector<Sample>& v, double Sample::*m) {
        const double wall = v.back().wall_s - v.front().wall_s;
        return 100.0 * (v.back().*m - v.front().*m) / wall;
    };
    const double wall = st.gw.back().wall_s - st.gw.front().wall_s;
    std::printf(
        "real-time gateway (gateway-sim paced, %s s of virtual time), %.1f s measured "
        "after the start-up\n",
        seconds.c_str(), wall);
    std::printf("  %-14s %8s %10s %14s\n", "process", "schedstat", "utime+stime", "switches/s");
    const struct {
        const char* name;
        const std::vector<Sample>* v;
    } rows[] = {{"gateway-sim", &st.gw},
                {"mosquitto", &st.broker_s},
                {"mosquitto_sub", &st.sub_s},
                {"50 sleeps/s", &st.sleeper_s}};
    for (const auto& r : rows) {
        std::printf("  %-14s %7.3f %% %9.2f %% %14.1f\n", r.name, share(*r.v, &Sample::sched_s),
                    share(*r.v, &Sample::ticks_s),
                    static_cast<double>(r.v->back().switches - r.v->front().switches) / wall);
    }
    std::printf(
        "  (%% of one core; goal for gateway-sim: 0.1 %%, the broker's and the "
        "subscriber's apart)\n");
    std::printf("  pacing: %s\n", st.pace.empty() ? "(no report)" : st.pace.c_str());
    return 0;
}
