// A fleet on two cores against one local mosquitto, as the cloud team runs it: N gateways of the
// example document (its telemetry every 10 s) started within 20 s, on `taskset -c 0,1` with two
// threads. Reports how many came up, the lag (how far a board's virtual time was behind the wall
// clock when its thread came to it), resident memory and processor time per gateway (the
// runner's own, the broker apart), and the telemetry a subscriber on every gateway's topic got
// beside what the modems handed to the broker; commands at 10 per second, each reply timed.
// With --restart-at S the broker is stopped S seconds in and started again at once: every gateway
// restarts for the lost link; the table gives how long they were down and how their returns are
// spread (the goal: all back within 2 minutes). With --elf every board runs the chip image on
// the emulated core instead of the host build.
// Usage: bench_fleet [GATEWAYS] [SECONDS] [THREADS] [--restart-at S] [--elf]
//        (defaults 200, 60, 2, no restart, host build)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway_rig.h"
#include "peers.h"

int main(int argc, char** argv) {
    std::vector<std::string> pos;
    double restart_at = 0;
    bool elf = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--restart-at" && i + 1 < argc) {
            restart_at = std::atof(argv[++i]);
        } else if (a == "--elf") {
            elf = true;
        } else {
            pos.push_back(a);
        }
    }
    const long n = pos.size() > 0 ? std::atol(pos[0].c_str()) : 200;
    const long seconds = pos.size() > 1 ? std::atol(pos[1].c_str()) : 60;
    const long threads = pos.size() > 2 ? std::atol(pos[2].c_str()) : 2;
    if (elf && !std::ifstream(rig::default_elf_path())) {
        std::printf("bench_fleet: no chip image at %s (make gd32)\n",
                    rig::default_elf_path().c_str());
        return 1;
    }
    if (!rig::have_program("mosquitto") || !rig::have_program("mosquitto_sub")) {
        std::printf("bench_fleet: mosquitto is not installed\n");
        return 0;
    }
    rig::Broker broker;
    if (!broker.start()) {
        std::printf("bench_fleet: mosquitto did not start\n");
        return 1;
    }
    rig::Subscriber sub("127.0.0.1", broker.port(), "iot/transmit/+/message");
    char dir[] = "/tmp/gw-bench-fleet-XXXXXX";
    if (!sub.ok() || mkdtemp(dir) == nullptr) {
        std::printf("bench_fleet: no subscriber\n");
        return 1;
    }
    const std::string json = std::string(dir) + "/fleet.json";
    std::vector<std::string> args;
    if (rig::have_program("taskset") && threads == 2) {
        args = {"taskset", "-c", "0,1"};
    }
    const std::vector<std::string> fleet = {GW_GATEWAY_SIM,
                                            "--fleet",
                                            std::to_string(n),
                                            "--threads",
                                            std::to_string(threads),
                                            "--ramp",
                                            std::to_string(n / 20.0 > 1 ? n / 20.0 : 1.0),
                                            "--interval",
                                            "10000",
                                            "--duration",
                                            std::to_string(seconds),
                                            "--progress",
                                            "10",
                                            "--commands",
                                            "10",
                                            "--broker",
                                            "127.0.0.1:" + std::to_string(broker.port()),
                                            "--json",
                                            json};
    args.insert(args.end(), fleet.begin(), fleet.end());
    if (elf) {
        args.insert(args.end(), {"--elf", rig::default_elf_path()});
    }
    rig::Child run;
    const auto t0 = std::chrono::steady_clock::now();
    if (!run.start(args, true)) {
        std::printf("bench_fleet: the fleet did not start\n");
        return 1;
    }
    if (restart_at > 0) {
        std::this_thread::sleep_until(
            t0 + std::chrono::milliseconds(static_cast<long>(restart_at * 1000)));
        broker.stop();
        if (!broker.start()) {
            std::printf("bench_fleet: mosquitto did not start again\n");
            return 1;
        }
    }
    if (run.wait_exit(std::chrono::seconds(seconds + 120)) != 0) {
        std::printf("bench_fleet: the fleet failed\n%s", run.output().c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the subscriber's last messages
    size_t delivered = 0;
    for (const auto& l : sub.child().lines()) {
        // Telemetry only: a command's reply carries its "action".
        delivered += l.rfind("iot/transmit/", 0) == 0 && l.find("\"action\"") == std::string::npos;
    }
    std::ifstream in(json);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    rig::HostJson r(text);
    cJSON* lag99 = cJSON_GetObjectItemCaseSensitive(r.get(), "lag_p99_ms");
    cJSON* cpu = cJSON_GetObjectItemCaseSensitive(r.get(), "cpu_s");
    const double handed = r.number("telemetry");
    std::printf("fleet: %ld gateways (%s), %ld threads%s, %ld s, started within %.0f s\n", n,
                elf ? "chip image, emulated core" : "host build", threads,
                args[0] == "taskset" ? " on cores 0,1" : "", seconds,
                n / (n / 20.0 > 1 ? n / 20.0 : 1.0));
    std::printf(
        "  up at the end        %d of %ld (starting %d, restarting %d, down %d, resets %d)\n",
        r.number("up"), n, r.number("starting"), r.number("restarting"), r.number("down"),
        r.number("resets"));
    std::printf("  lag p99              %.0f ms (goal 50 ms)\n",
                cJSON_IsNumber(lag99) ? lag99->valuedouble : -1);
    std::printf("  resident, peak       %.2f MB per gateway (goal 1 MB)\n",
                r.number("peak_rss_kb") / 1024.0 / static_cast<double>(n));
    std::printf("  processor            %.2f %% of a core per gateway over the run\n",
                cJSON_IsNumber(cpu) ? 100.0 * cpu->valuedouble / seconds / n : -1);
    auto num = [&](const char* key) {
        cJSON* v = cJSON_GetObjectItemCaseSensitive(r.get(), key);
        return cJSON_IsNumber(v) ? v->valuedouble : -1.0;
    };
    std::printf(
        "  commands             %.0f sent at 10/s, %.0f answered, %.0f unanswered, %.0f lost "
        "with the broker; reply p50 %.0f ms, p99 %.0f ms\n",
        num("commands"), num("answered"), num("unanswered"), num("lost_with_broker"),
        num("reply_p50_ms"), num("reply_p99_ms"));
    std::printf(
        "  telemetry            %zu delivered of %.0f handed to the broker (%.1f %%), "
        "%d refused by a link that was down\n",
        delivered, handed, handed > 0 ? 100.0 * delivered / handed : 0.0, r.number("refused"));
    if (restart_at > 0) {
        std::printf(
            "  broker restarted     at %.0f s: %.0f gateways back (of %ld), down p0 %.1f s, "
            "p50 %.1f s, p100 %.1f s (goal: all within 120 s)\n",
            restart_at, num("returns"), n, num("return_down_p0_s"), num("return_down_p50_s"),
            num("return_down_p100_s"));
        // The returns' spread: how many came back in each second after the first.
        cJSON* at = cJSON_GetObjectItemCaseSensitive(r.get(), "return_at_s");
        std::vector<int> per_s;
        const double first = num("return_first_s");
        for (cJSON* a = at != nullptr ? at->child : nullptr; a != nullptr; a = a->next) {
            const auto k = static_cast<size_t>(a->valuedouble - first);
            if (per_s.size() <= k) {
                per_s.resize(k + 1, 0);
            }
            ++per_s[k];
        }
        std::printf("  returns per second   from %.1f s:", first);
        for (int c : per_s) {
            std::printf(" %d", c);
        }
        std::printf(" (busiest one-second window %.0f)\n", num("return_busiest_second"));
    }
    std::remove(json.c_str());
    rmdir(dir);
    return 0;
}
