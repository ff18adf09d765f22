// gateway-sim --fleet N: the fleet's command line.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "fleet.h"
#include "gateway_rig.h"

namespace fleet {

namespace {

// "I/M" with 0 <= I < M.
bool parse_shard(const std::string& s, uint64_t* i, uint64_t* m) {
    const size_t slash = s.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 >= s.size()) {
        return false;
    }
    try {
        size_t used = 0;
        const unsigned long long a = std::stoull(s.substr(0, slash), &used);
        if (used != slash) {
            return false;
        }
        const unsigned long long b = std::stoull(s.substr(slash + 1), &used);
        if (used != s.size() - slash - 1 || b == 0 || a >= b) {
            return false;
        }
        *i = a;
        *m = b;
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app(
        "Runs a fleet of gateways, each the firmware on a virtual board of its own, paced "
        "to real time against one broker.",
        "gateway-sim --fleet");
    app.set_help_flag("-h,--help", "this text");
    std::string shard, broker;
    app.add_option("--fleet", o.size, "gateways in the whole fleet")
        ->required()
        ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 32));
    app.add_option("--threads", o.threads, "threads (default: the cores the process may use)")
        ->check(CLI::Range(1u, 1024u));
    app.add_option("--ramp", o.ramp, "gateways started per second (default 10)")
        ->check(CLI::Range(0.001, 1e6));
    app.add_option("--progress", o.progress_s, "a report line every SECONDS of wall time")
        ->check(CLI::Range(0.1, 1e9));
    app.add_option("--duration", o.duration_s, "stop after SECONDS of wall time")
        ->check(CLI::Range(0.1, 1e9));
    app.add_option("--json", o.json_path, "write the final figures to FILE as JSON");
    app.add_option("--shard", shard, "run the I-th of M disjoint parts of the fleet (I/M)")
        ->check([](const std::string& s) {
            uint64_t i, m;
            return parse_shard(s, &i, &m) ? std::string() : "takes I/M with 0 <= I < M";
        });
    app.add_option("--broker", broker, "use this MQTT broker (HOST[:PORT]) instead of mosquitto")
        ->check([](const std::string& s) {
            std::string h;
            uint16_t p;
            return rig::parse_broker(s, &h, &p) ? std::string()
                                                : "takes HOST[:PORT], port 1 to 65535";
        });
    app.add_option("--config", o.config_file, "the template document (default: the example)")
        ->check(CLI::ExistingFile);
    app.add_option("--interval", o.interval_ms, "serve every document with this inboundTime (ms)")
        ->check(CLI::Range(0L, 2147483647L));
    app.add_option("--commands", o.commands,
                   "commands per second to random gateways that are up (a read), each reply "
                   "checked and timed")
        ->check(CLI::Range(0.0, 1e5));
    auto* elf = app.add_option("--elf", o.elf_path,
                               "run the chip image (default: the gd32 build's) on every board")
                    ->expected(0, 1)
                    ->check(CLI::ExistingFile);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            std::printf("%s", app.help().c_str());
            std::printf(
                "\n--threads: one per process for now (the host image's cJSON is the "
                "process's); use --shard to spread a fleet over processes.\n");
            return 0;
        }
        std::fprintf(stderr, "gateway-sim: %s\n", e.what());
        return 2;
    }
    if (elf->count() > 0 && o.elf_path.empty()) {
        o.elf_path = rig::default_elf_path();
    }
    if (!shard.empty()) {
        parse_shard(shard, &o.shard, &o.shards);
    }
    if (!broker.empty()) {
        rig::parse_broker(broker, &o.broker_host, &o.broker_port);
    }
    return run(o);
}

}  // namespace fleet
