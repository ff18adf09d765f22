#include "fleet.h"

#include <cjson/cJSON.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "devices/modem_mqtt.h"
#include "gateway_rig.h"
#include "io/wait_loop.h"
#include "peers.h"

namespace fleet {

namespace {

// The firmware's lengths (with the terminating zero) of the members a fleet substitutes.
constexpr size_t kDeviceIdMax = 24;
constexpr size_t kTopicMax = 49;
constexpr int64_t kSubscribedAfterNs = 2'000'000'000;

std::atomic<bool> g_stop{false};

void on_signal(int) {
    g_stop = true;
}

}  // namespace

std::string document_for(const std::string& compact_template, uint64_t index, std::string* why) {
    auto fail = [&](const std::string& reason) {
        if (why != nullptr) {
            *why = reason;
        }
        return std::string();
    };
    rig::host_cjson();
    cJSON* root = cJSON_Parse(compact_template.c_str());
    if (!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        return fail("the template is not a JSON object");
    }
    cJSON* dev = cJSON_GetObjectItemCaseSensitive(root, "deviceId");
    const std::string old_id = cJSON_IsString(dev) ? dev->valuestring : "GW";
    // The identifier's trailing number becomes the index, as wide as it was (or wider).
    size_t digits = 0;
    while (digits < old_id.size() &&
           std::isdigit(static_cast<unsigned char>(old_id[old_id.size() - 1 - digits])) != 0) {
        ++digits;
    }
    std::string number = std::to_string(index);
    if (number.size() < digits) {
        number.insert(0, digits - number.size(), '0');
    }
    std::string prefix = old_id.substr(0, old_id.size() - digits);
    if (digits == 0) {
        prefix += "-";
    }
    if (prefix.size() + number.size() > kDeviceIdMax) {
        prefix.resize(kDeviceIdMax > number.size() ? kDeviceIdMax - number.size() : 0);
    }
    const std::string new_id = prefix + number;
    cJSON_ReplaceItemInObjectCaseSensitive(root, "deviceId", cJSON_CreateString(new_id.c_str()));
    for (const char* key : {"commandTopic", "messageTopic"}) {
        cJSON* t = cJSON_GetObjectItemCaseSensitive(root, key);
        if (!cJSON_IsString(t)) {
            continue;
        }
        std::string topic = t->valuestring;
        const size_t at = topic.find(old_id);
        topic = at != std::string::npos ? topic.replace(at, old_id.size(), new_id)
                                        : topic + "/" + new_id;
        if (topic.size() > kTopicMax) {
            cJSON_Delete(root);
            return fail(std::string(key) + " of gateway " + std::to_string(index) +
                        " would be longer than the gateway's " + std::to_string(kTopicMax) +
                        " characters: " + topic);
        }
        cJSON_ReplaceItemInObjectCaseSensitive(root, key, cJSON_CreateString(topic.c_str()));
    }
    char* text = cJSON_PrintUnformatted(root);
    std::string out = text;
    cJSON_free(text);
    cJSON_Delete(root);
    return out;
}

// --- the run -------------------------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// What a thread's boards are doing, counted by the thread after each pass.
struct Counts {
    uint64_t started = 0;     // boards booted
    uint64_t up = 0;          // start-up complete and connected, now
    uint64_t starting = 0;    // booted, start-up not yet complete
    uint64_t restarting = 0;  // reset, the start-up since not yet complete
    uint64_t down = 0;        // start-up complete, not connected (the firmware waits to try again)
    uint64_t telemetry = 0;   // telemetry messages handed to the broker
    uint64_t refused = 0;     // telemetry the modem could not hand over (link down)
    uint64_t resets = 0;
    uint64_t faults = 0;
};

// Figures of the whole process, added to by every thread.
struct Figures {
    std::mutex mu;
    std::vector<Counts> threads;
    Counts total;
    std::vector<uint64_t> lag;  // 1 ms buckets, the last: 1 s and more
    // Each return of a gateway that had lost its session: when it went down and when it was up
    // again (wall clock, ns).
    std::vector<std::pair<int64_t, int64_t>> back;
    Figures() : lag(1001, 0) {}
    void sum() {
        total = Counts{};
        for (const Counts& c : threads) {
            total.started += c.started;
            total.up += c.up;
            total.starting += c.starting;
            total.restarting += c.restarting;
            total.down += c.down;
            total.telemetry += c.telemetry;
            total.refused += c.refused;
            total.resets += c.resets;
            total.faults += c.faults;
        }
    }
    double lag_ms(double fraction) const {
        uint64_t total = 0;
        for (uint64_t n : lag) {
            total += n;
        }
        uint64_t seen = 0;
        for (size_t i = 0; i < lag.size(); ++i) {
            seen += lag[i];
            if (total > 0 && static_cast<double>(seen) >= fraction * static_cast<double>(total)) {
                return static_cast<double>(i + 1);
            }
        }
        return 0;
    }
};

struct Gateway {
    uint64_t index = 0;
    std::string document;
    std::string topic;
    std::string command_topic;
    // Up long enough for its subscription to be in place (the firmware subscribes right after
    // the CONNACK): read by the commands' thread, which sends only to such gateways, since a
    // command published before the subscription is lost unseen.
    std::atomic<bool>* up = nullptr;
    std::unique_ptr<rig::Rig> rig;
    int64_t start_ns = 0;
    unsigned ready = 0;
    uint64_t telemetry = 0;
    uint64_t refused = 0;
    bool was_up = false;
    int64_t up_ns = 0;    // when it last came up
    int64_t down_ns = 0;  // when it lost its session, while it has not got it back
};

// The spread of the gateways' returns after they lost their sessions: how long each was down,
// and how the moments they came back are spread over the wall clock.
struct Returns {
    size_t n = 0;
    double down_p0_s = 0, down_p50_s = 0, down_p100_s = 0;
    double first_s = 0, last_s = 0;  // after the fleet's start
    size_t busiest = 0;              // returns within the busiest one-second window
};

Returns returns(std::vector<std::pair<int64_t, int64_t>> back, int64_t t0) {
    Returns r;
    r.n = back.size();
    if (back.empty()) {
        return r;
    }
    std::vector<double> down;
    std::vector<int64_t> at;
    for (const auto& b : back) {
        down.push_back(static_cast<double>(b.second - b.first) * 1e-9);
        at.push_back(b.second);
    }
    std::sort(down.begin(), down.end());
    std::sort(at.begin(), at.end());
    r.down_p0_s = down.front();
    r.down_p50_s = down[down.size() / 2];
    r.down_p100_s = down.back();
    r.first_s = static_cast<double>(at.front() - t0) * 1e-9;
    r.last_s = static_cast<double>(at.back() - t0) * 1e-9;
    for (size_t i = 0, j = 0; i < at.size(); ++i) {
        while (at[i] - at[j] >= 1'000'000'000) {
            ++j;
        }
        r.busiest = std::max(r.busiest, i - j + 1);
    }
    return r;
}

// One thread's boards on its wait loop: each run to the wall clock, then one sleep.
Counts count(const std::vector<Gateway>& gws) {
    Counts c;
    for (const auto& g : gws) {
        if (!g.rig) {
            continue;
        }
        ++c.started;
        // One start-up per reset and one at the boot: the current one is complete when there
        // have been as many start-up bytes.
        const uint64_t resets = g.rig->board().reset_count();
        if (g.ready == 0) {
            ++c.starting;
        } else if (g.ready < resets + 1) {
            ++c.restarting;
        } else if (g.rig->modem().mqtt_connected()) {
            ++c.up;
        } else {
            ++c.down;
        }
        c.telemetry += g.telemetry;
        c.refused += g.refused;
        c.resets += resets;
        c.faults += g.rig->board().fault_count();
    }
    return c;
}

void drive(std::vector<Gateway>& gws, const Options& o, uint16_t config_port, int64_t t0, size_t me,
           Figures& fig) {
    sim::WaitLoop& loop = sim::WaitLoop::current();
    size_t next = 0;  // the next board to start
    const int64_t slack = int64_t{o.slack_ms} * 1'000'000;
    const int64_t end = o.duration_s > 0 ? t0 + static_cast<int64_t>(o.duration_s * 1e9) : 0;
    std::vector<uint64_t> lag(fig.lag.size(), 0);
    std::vector<std::pair<int64_t, int64_t>> back;
    while (!g_stop && (end == 0 || sim::WaitLoop::now_ns() < end)) {
        const int64_t now = sim::WaitLoop::now_ns();
        for (; next < gws.size() && now >= gws[next].start_ns; ++next) {
            Gateway& g = gws[next];
            rig::RigOptions ro;
            ro.document = g.document;
            ro.start_config_server = false;
            ro.unique_id = uid_for(g.index);
            ro.elf_path = o.elf_path;
            g.rig = std::make_unique<rig::Rig>(ro);
            auto& modem = g.rig->modem();
            modem.map_host(ro.config_host, config_port);
            // The boards do not pace themselves (the thread does), and nothing may hold.
            modem.set_paced(true);
            if (g.rig->bus() != nullptr) {
                g.rig->bus()->set_trace_limit(0);
            }
            modem.on_publish = [&g](const std::string& t, const std::string& payload, bool sent) {
                // Telemetry, not a command's reply (which carries its "action").
                if (t == g.topic && payload.find("\"action\"") == std::string::npos) {
                    ++(sent ? g.telemetry : g.refused);
                }
            };
            g.rig->log().on_ready = [&g](sim::Cycles) { ++g.ready; };
            g.start_ns = now;
            g.rig->boot();
        }
        for (size_t k = 0; k < next; ++k) {
            Gateway& g = gws[k];
            sim::Board& b = g.rig->board();
            const int64_t due = sim::WaitLoop::now_ns() - g.start_ns;
            const auto target = static_cast<sim::Cycles>(static_cast<double>(due) * 1e-9 *
                                                         static_cast<double>(sim::kCoreHz));
            const int64_t behind = due - static_cast<int64_t>(sim::to_s(b.now()) * 1e9);
            ++lag[std::min<size_t>(static_cast<size_t>(std::max<int64_t>(behind, 0) / 1'000'000),
                                   lag.size() - 1)];
            if (target > b.now()) {
                g.rig->animate();
                b.run_for(target - b.now());
            }
            // What was shown is forgotten: the fleet's memory stays flat.
            g.rig->modem().clear_lines();
            g.rig->modem().clear_sent();
            g.rig->log().clear();
        }
        const int64_t seen = sim::WaitLoop::now_ns();
        for (size_t k = 0; k < next; ++k) {
            Gateway& g = gws[k];
            const bool up_now = g.ready > 0 && g.rig->modem().mqtt_connected();
            if (up_now && !g.was_up) {
                g.up_ns = seen;
            }
            g.up->store(up_now && seen - g.up_ns >= kSubscribedAfterNs);
            if (g.was_up && !up_now) {
                g.down_ns = seen;
            } else if (!g.was_up && up_now && g.down_ns != 0) {
                back.emplace_back(g.down_ns, seen);
                g.down_ns = 0;
            }
            g.was_up = up_now;
        }
        const Counts c = count(gws);
        {
            std::lock_guard<std::mutex> lock(fig.mu);
            fig.back.insert(fig.back.end(), back.begin(), back.end());
            back.clear();
            for (size_t i = 0; i < lag.size(); ++i) {
                fig.lag[i] += lag[i];
                lag[i] = 0;
            }
            fig.threads[me] = c;
        }
        int64_t wake = sim::WaitLoop::now_ns() + slack;
        if (next < gws.size()) {
            wake = std::min(wake, gws[next].start_ns);
        }
        if (end != 0) {
            wake = std::min(wake, end);
        }
        loop.wait_until(wake);
    }
}

// Commands to gateways that are up, at random at `rate` per second, from a client of their own
// on a thread and loop of their own: a read of the first device's first command point, with a
// message identifier of its own, whose reply on the gateway's topic is waited for (without
// cJSON: this thread must not touch it while boards run).
struct Commander {
    uint64_t sent = 0;
    uint64_t answered = 0;
    uint64_t late = 0;      // not answered within 30 s
    uint64_t dropped = 0;   // in flight when the commands' own client lost the broker
    uint64_t rejoined = 0;  // times that client connected again
    std::vector<double> latency_ms;
    double percentile(double f) {
        if (latency_ms.empty()) {
            return 0;
        }
        std::sort(latency_ms.begin(), latency_ms.end());
        return latency_ms[std::min(
            latency_ms.size() - 1,
            static_cast<size_t>(f * static_cast<double>(latency_ms.size())))];
    }
};

std::string message_id(const std::string& payload) {
    const std::string key = "\"messageId\":\"";
    const size_t at = payload.find(key);
    if (at == std::string::npos || payload.find("\"action\"") == std::string::npos) {
        return {};
    }
    const size_t from = at + key.size();
    return payload.substr(from, payload.find('"', from) - from);
}

void command(const Options& o, int64_t t0, const std::string& host, uint16_t port,
             const std::vector<Gateway*>& gws, const std::string& reply_filter,
             const std::string& payload_head, Commander& out, std::mutex& mu) {
    sim::WaitLoop& loop = sim::WaitLoop::current();
    std::unique_ptr<sim::ModemMqtt> client;
    // Its own identity on a broker that many shards share: two clients with one id take each
    // other's session over (MQTT 3.1.1, 3.1.4), so a process id, which repeats in every
    // container, will not do. 23 characters of [0-9a-zA-Z], the set every 3.1.1 broker must
    // accept (3.1.3.1), so any --broker takes it, not only mosquitto.
    const std::string client_id = "gwfleet" + rig::random_hex64();
    // Connected and subscribed within 20 s, or not.
    auto join = [&] {
        client = std::make_unique<sim::ModemMqtt>(loop);
        const int64_t give_up = sim::WaitLoop::now_ns() + 20'000'000'000;
        return client->start_connect(host, port, client_id, 60, "", "") &&
               loop.run_until([&] { return client->connack() || client->lost(); }, give_up) &&
               !client->lost() && client->start_subscribe(reply_filter, 0) &&
               loop.run_until([&] { return client->suback() || client->lost(); }, give_up) &&
               !client->lost();
    };
    if (!join()) {
        std::fprintf(stderr, "gateway-sim: the commands' client could not reach the broker\n");
        return;
    }
    std::unordered_map<std::string, int64_t> pending;
    uint64_t seq = 0;
    uint32_t lcg = 2463534242u;
    const int64_t period = static_cast<int64_t>(1e9 / o.commands);
    int64_t next = sim::WaitLoop::now_ns();
    // The last commands go out long enough before the end for their replies to come.
    const int64_t last = o.duration_s > 0 ? t0 + static_cast<int64_t>((o.duration_s - 5) * 1e9)
                                          : sim::WaitLoop::kNone;
    while (!g_stop) {
        if (client->lost()) {
            // The broker went away (a restart): what was in flight is gone with it, counted;
            // the client comes back as the gateways do.
            {
                std::lock_guard<std::mutex> lock(mu);
                out.dropped += pending.size();
            }
            pending.clear();
            while (!g_stop && !join()) {
                loop.wait_until(sim::WaitLoop::now_ns() + 1'000'000'000);
            }
            std::lock_guard<std::mutex> lock(mu);
            ++out.rejoined;
            continue;
        }
        const int64_t now = sim::WaitLoop::now_ns();
        bool due = false;
        if (now >= next) {
            next += period;
            due = now < last;
        }
        if (due) {
            // A gateway that is up, at random (a few tries; none up: none sent).
            for (int tries = 0; tries < 8; ++tries) {
                lcg ^= lcg << 13;
                lcg ^= lcg >> 17;
                lcg ^= lcg << 5;
                Gateway* g = gws[lcg % gws.size()];
                if (g->up->load()) {
                    const std::string id = "f" + std::to_string(++seq);
                    client->publish(g->command_topic,
                                    payload_head + "\"messageId\":\"" + id + "\"}", 1000);
                    pending[id] = now;
                    std::lock_guard<std::mutex> lock(mu);
                    ++out.sent;
                    break;
                }
            }
        }
        std::vector<sim::ModemMqtt::Message> got;
        client->take_messages(got);
        for (const auto& m : got) {
            auto it = pending.find(message_id(m.payload));
            if (it != pending.end()) {
                std::lock_guard<std::mutex> lock(mu);
                ++out.answered;
                out.latency_ms.push_back(static_cast<double>(now - it->second) / 1e6);
                pending.erase(it);
            }
        }
        for (auto it = pending.begin(); it != pending.end();) {
            if (now - it->second > 30'000'000'000) {
                std::lock_guard<std::mutex> lock(mu);
                ++out.late;
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
        loop.wait_until(std::min(next, sim::WaitLoop::now_ns() + 20'000'000));
    }
    std::lock_guard<std::mutex> lock(mu);
    out.late += pending.size();  // still unanswered at the end
}

}  // namespace

int run(const Options& o) {
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    // Every board holds sockets and its image's memfd; the broker started below inherits this.
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    std::string source;
    if (o.config_file.empty()) {
        source = rig::example_document();
    } else {
        std::ifstream in(o.config_file);
        source.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::unique_ptr<rig::Broker> broker;
    std::string host = o.broker_host;
    uint16_t port = o.broker_port;
    if (host.empty()) {
        broker = std::make_unique<rig::Broker>();
        if (!broker->start()) {
            std::cerr << "gateway-sim: mosquitto did not start\n";
            return 2;
        }
        host = "127.0.0.1";
        port = broker->port();
    }
    std::string tmpl = rig::serve_form(source, host, port);
    if (tmpl.empty()) {
        std::cerr << "gateway-sim: the configuration document is not a JSON object\n";
        return 2;
    }
    if (o.interval_ms >= 0) {
        tmpl = rig::with_interval(tmpl, o.interval_ms);
    }
    const std::vector<uint64_t> mine = shard_indices(o.size, o.shard, o.shards);
    if (mine.empty()) {
        // More shards than gateways (a scheduler's fixed number of workers): this one has
        // nothing to run, which is no failure of the job.
        std::cout << "[fleet] shard " << o.shard << "/" << o.shards << " of a fleet of " << o.size
                  << " holds no gateway: nothing to run" << std::endl;
        return 0;
    }
    unsigned threads = o.threads;
    if (threads == 0) {
        cpu_set_t set;
        threads = sched_getaffinity(0, sizeof set, &set) == 0
                      ? static_cast<unsigned>(CPU_COUNT(&set))
                      : std::max(1u, std::thread::hardware_concurrency());
    }
    threads = static_cast<unsigned>(std::min<uint64_t>(threads, std::max<size_t>(1, mine.size())));

    // Every board's document, made once; the server answers each identifier with its own.
    std::vector<std::vector<Gateway>> per_thread(threads);
    std::unordered_map<std::string, std::string> by_id;
    std::unique_ptr<std::atomic<bool>[]> up(new std::atomic<bool>[mine.size()]);
    const int64_t t0 = sim::WaitLoop::now_ns();
    for (size_t k = 0; k < mine.size(); ++k) {
        std::string why;
        Gateway g;
        g.index = mine[k];
        up[k] = false;
        g.up = &up[k];
        g.document = document_for(tmpl, mine[k], &why);
        if (g.document.empty()) {
            std::cerr << "gateway-sim: " << why << "\n";
            return 2;
        }
        const rig::HostJson doc(g.document);
        g.topic = doc.text("messageTopic");
        g.command_topic = doc.text("commandTopic");
        by_id[gateway_id(uid_for(g.index))] = g.document;
        g.start_ns = t0 + static_cast<int64_t>(static_cast<double>(k) / o.ramp * 1e9);
        per_thread[k % threads].push_back(std::move(g));
    }
    std::mutex server_mu;
    std::condition_variable server_cv;
    uint16_t config_port = 0;
    bool server_up = false;
    std::thread server([&] {
        // The server on a loop of its own: a busy board thread never delays another's download.
        rig::ConfigServer cs;
        // Documents made beforehand: cJSON is not to be used on this thread while boards run.
        cs.answer_by([&](const std::string& path) -> std::pair<int, std::string> {
            const auto it = by_id.find(path.substr(path.rfind('/') + 1));
            return it != by_id.end() ? std::pair<int, std::string>{200, it->second}
                                     : std::pair<int, std::string>{404, "{}"};
        });
        const bool ok = cs.start();
        {
            std::lock_guard<std::mutex> lock(server_mu);
            config_port = ok ? cs.port() : 0;
            server_up = true;
        }
        server_cv.notify_all();
        while (ok && !g_stop) {
            sim::WaitLoop::current().wait_until(sim::WaitLoop::now_ns() + 100'000'000);
        }
    });
    {
        std::unique_lock<std::mutex> lock(server_mu);
        server_cv.wait(lock, [&] { return server_up; });
    }
    if (config_port == 0) {
        g_stop = true;
        server.join();
        std::cerr << "gateway-sim: the configuration server did not start\n";
        return 2;
    }
    std::printf(
        "[fleet] %zu gateways (shard %llu/%llu of %llu), %u threads, %.1f started per "
        "second, broker %s:%u\n",
        mine.size(), static_cast<unsigned long long>(o.shard),
        static_cast<unsigned long long>(o.shards), static_cast<unsigned long long>(o.size), threads,
        o.ramp, host.c_str(), port);
    std::fflush(stdout);

    Figures fig;
    fig.threads.resize(per_thread.size());
    std::vector<std::thread> workers;
    for (size_t t = 0; t < per_thread.size(); ++t) {
        workers.emplace_back([&, t] { drive(per_thread[t], o, config_port, t0, t, fig); });
    }
    Commander cmd;
    std::mutex cmd_mu;
    std::thread commander;
    if (o.commands > 0) {
        std::vector<Gateway*> all;
        for (auto& gws : per_thread) {
            for (auto& g : gws) {
                all.push_back(&g);
            }
        }
        // The replies come on each gateway's message topic: one subscription for all of them.
        std::string filter = per_thread[0][0].topic;
        const std::string dev = rig::HostJson(per_thread[0][0].document).text("deviceId");
        const size_t at = filter.find(dev);
        filter = at != std::string::npos ? filter.replace(at, dev.size(), "+") : "#";
        // A read of the document's first device's first command point.
        std::string head;
        {
            rig::HostJson d(per_thread[0][0].document);
            cJSON* dev0 =
                cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(d.get(), "deviceList"), 0);
            cJSON* cmd0 =
                cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(dev0, "commandData"), 0);
            cJSON* id = cJSON_GetObjectItemCaseSensitive(dev0, "deviceId");
            cJSON* key = cJSON_GetObjectItemCaseSensitive(cmd0, "identifier");
            if (cJSON_IsString(id) && cJSON_IsString(key)) {
                head = std::string("{\"action\":\"1\",\"identifier\":\"") + key->valuestring +
                       "\",\"deviceId\":\"" + id->valuestring + "\",";
            }
        }
        if (head.empty()) {
            std::cerr << "gateway-sim: --commands: the document has no command point\n";
        } else {
            commander = std::thread([&, all, filter, head] {
                command(o, t0, host, port, all, filter, head, cmd, cmd_mu);
            });
        }
    }
    // The report, on the wall clock.
    auto line = [&](double wall) {
        if (o.commands > 0) {
            std::lock_guard<std::mutex> lock(cmd_mu);
            std::printf(
                "[fleet %8.1f s] commands %llu sent, %llu answered, %llu unanswered, %llu lost "
                "with the broker; reply p50 %.0f ms, p99 %.0f ms\n",
                wall, static_cast<unsigned long long>(cmd.sent),
                static_cast<unsigned long long>(cmd.answered),
                static_cast<unsigned long long>(cmd.late),
                static_cast<unsigned long long>(cmd.dropped), cmd.percentile(0.5),
                cmd.percentile(0.99));
        }
        std::lock_guard<std::mutex> lock(fig.mu);
        fig.sum();
        const Counts& c = fig.total;
        std::printf(
            "[fleet %8.1f s] up %llu, starting %llu, restarting %llu, down %llu, not started %llu; "
            "telemetry %llu (%.1f/s); lag p99 %.0f ms; resets %llu\n",
            wall, static_cast<unsigned long long>(c.up),
            static_cast<unsigned long long>(c.starting),
            static_cast<unsigned long long>(c.restarting), static_cast<unsigned long long>(c.down),
            static_cast<unsigned long long>(mine.size() - c.started),
            static_cast<unsigned long long>(c.telemetry),
            wall > 0 ? static_cast<double>(c.telemetry) / wall : 0.0, fig.lag_ms(0.99),
            static_cast<unsigned long long>(c.resets));
        const Returns r = returns(fig.back, t0);
        if (r.n > 0) {
            std::printf(
                "[fleet %8.1f s] back after losing the broker: %zu, down p0 %.1f s, p50 %.1f s, "
                "p100 %.1f s; back from %.1f s to %.1f s, at most %zu in one second\n",
                wall, r.n, r.down_p0_s, r.down_p50_s, r.down_p100_s, r.first_s, r.last_s,
                r.busiest);
        }
        std::fflush(stdout);
    };
    double next_report = o.progress_s;
    const double limit = o.duration_s > 0 ? o.duration_s : 1e18;
    for (;;) {
        const double wall = static_cast<double>(sim::WaitLoop::now_ns() - t0) * 1e-9;
        if (g_stop || wall >= limit) {
            break;
        }
        if (o.progress_s > 0 && wall >= next_report) {
            line(wall);
            next_report += o.progress_s;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (auto& w : workers) {
        w.join();
    }
    g_stop = true;
    if (commander.joinable()) {
        commander.join();
    }
    const double wall = static_cast<double>(sim::WaitLoop::now_ns() - t0) * 1e-9;
    line(wall);
    g_stop = true;
    server.join();
    if (!o.json_path.empty()) {
        std::ofstream j(o.json_path);
        std::lock_guard<std::mutex> lock(fig.mu);
        const Counts& c = fig.total;
        j << "{\"gateways\":" << mine.size() << ",\"fleet\":" << o.size << ",\"shard\":" << o.shard
          << ",\"shards\":" << o.shards << ",\"threads\":" << threads << ",\"wall_s\":" << wall
          << ",\"started\":" << c.started << ",\"up\":" << c.up << ",\"starting\":" << c.starting
          << ",\"restarting\":" << c.restarting << ",\"down\":" << c.down
          << ",\"telemetry\":" << c.telemetry << ",\"refused\":" << c.refused
          << ",\"resets\":" << c.resets << ",\"faults\":" << c.faults
          << ",\"lag_p50_ms\":" << fig.lag_ms(0.5) << ",\"lag_p99_ms\":" << fig.lag_ms(0.99);
        const Returns r = returns(fig.back, t0);
        j << ",\"returns\":" << r.n << ",\"return_down_p0_s\":" << r.down_p0_s
          << ",\"return_down_p50_s\":" << r.down_p50_s
          << ",\"return_down_p100_s\":" << r.down_p100_s << ",\"return_first_s\":" << r.first_s
          << ",\"return_last_s\":" << r.last_s << ",\"return_busiest_second\":" << r.busiest
          << ",\"return_at_s\":[";
        {
            std::vector<int64_t> at;
            for (const auto& b : fig.back) {
                at.push_back(b.second);
            }
            std::sort(at.begin(), at.end());
            for (size_t k = 0; k < at.size(); ++k) {
                j << (k > 0 ? "," : "") << static_cast<double>(at[k] - t0) * 1e-9;
            }
        }
        j << "],\"indices\":[";
        for (size_t k = 0; k < mine.size(); ++k) {
            j << (k > 0 ? "," : "") << mine[k];
        }
        // When each gateway started, seconds after the fleet, in the shard's order.
        j << "],\"start_s\":[";
        for (size_t k = 0; k < mine.size(); ++k) {
            const Gateway& g = per_thread[k % per_thread.size()][k / per_thread.size()];
            j << (k > 0 ? "," : "") << (g.rig ? static_cast<double>(g.start_ns - t0) * 1e-9 : -1.0);
        }
        // The gateways that were not up at the end, and what their modem last saw.
        j << "],\"not_up\":[";
        bool first = true;
        for (const auto& gws : per_thread) {
            for (const auto& g : gws) {
                if (g.rig && (g.ready == 0 || !g.rig->modem().mqtt_connected())) {
                    j << (first ? "" : ",") << g.index;
                    first = false;
                }
            }
        }
        j << "]";
        // The process's own resources (the broker's apart): resident memory now and at its
        // peak, and processor time.
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        std::ifstream status("/proc/self/status");
        std::string l;
        long rss = -1, hwm = -1;
        while (std::getline(status, l)) {
            if (l.rfind("VmRSS:", 0) == 0) {
                rss = std::atol(l.c_str() + 6);
            } else if (l.rfind("VmHWM:", 0) == 0) {
                hwm = std::atol(l.c_str() + 6);
            }
        }
        {
            std::lock_guard<std::mutex> cl(cmd_mu);
            j << ",\"commands\":" << cmd.sent << ",\"answered\":" << cmd.answered
              << ",\"unanswered\":" << cmd.late << ",\"lost_with_broker\":" << cmd.dropped
              << ",\"commands_rejoined\":" << cmd.rejoined
              << ",\"reply_p50_ms\":" << cmd.percentile(0.5)
              << ",\"reply_p99_ms\":" << cmd.percentile(0.99);
        }
        j << ",\"rss_kb\":" << rss << ",\"peak_rss_kb\":" << hwm << ",\"cpu_s\":"
          << static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6
          << "}\n";
    }
    return 0;
}

}  // namespace fleet
