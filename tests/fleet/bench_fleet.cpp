// A fleet on two cores against one local mosquitto, as the cloud team runs it: N gateways of the
// example document (its telemetry every 10 s) started within 20 s, on `taskset -c 0,1` with two
// threads. Reports how many came up, the lag (how far a board's virtual time was behind the wall
// clock when its thread came to it), resident memory and processor time per gateway (the
// runner's own, the broker apart), and the telemetry a subscriber on every gateway's topic got
// beside what the modems handed to the broker; commands at 10 per second, each reply timed.
// Usage: bench_fleet [GATEWAYS] [SECONDS] [THREADS]   (defaults 200, 60, 2)
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "gateway_rig.h"
#include "peers.h"

int main(int argc, char** argv) {
    const long n = argc > 1 ? std::atol(argv[1]) : 200;
    const long seconds = argc > 2 ? std::atol(argv[2]) : 60;
    const long threads = argc > 3 ? std::atol(argv[3]) : 2;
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
    rig::Child run;
    if (!run.start(args, true) || run.wait_exit(std::chrono::seconds(seconds + 120)) != 0) {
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
    std::printf("fleet: %ld gateways, %ld threads%s, %ld s, started within %.0f s\n", n, threads,
                args[0] == "taskset" ? " on cores 0,1" : "", seconds,
                n / (n / 20.0 > 1 ? n / 20.0 : 1.0));
    std::printf("  up at the end        %d of %ld (starting %d, restarting %d, resets %d)\n",
                r.number("up"), n, r.number("starting"), r.number("restarting"),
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
        "  commands             %.0f sent at 10/s, %.0f answered, %.0f unanswered; "
        "reply p50 %.0f ms, p99 %.0f ms\n",
        num("commands"), num("answered"), num("unanswered"), num("reply_p50_ms"),
        num("reply_p99_ms"));
    std::printf(
        "  telemetry            %zu delivered of %.0f handed to the broker (%.1f %%), "
        "%d refused by a link that was down\n",
        delivered, handed, handed > 0 ? 100.0 * delivered / handed : 0.0, r.number("refused"));
    std::remove(json.c_str());
    rmdir(dir);
    return 0;
}
