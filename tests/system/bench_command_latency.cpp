// Command latency in virtual time: from the moment the broker holds a command (mosquitto_pub
// has returned; virtual time stands still meanwhile) to the moment the modem has handed the
// reply to the broker (its "OK" after the payload), over a few hundred commands to the example
// gateway's Modbus slave.
#include <algorithm>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "gateway_rig.h"
#include "peers.h"

namespace {

size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) {
        ++n;
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const int commands = argc > 1 ? std::atoi(argv[1]) : 300;
    if (!rig::have_program("mosquitto")) {
        std::printf("bench_command_latency: mosquitto is not installed\n");
        return 0;
    }
    rig::Broker broker;
    if (!broker.start()) {
        std::printf("bench_command_latency: mosquitto did not start\n");
        return 1;
    }
    rig::RigOptions o;
    std::string doc = rig::example_document();
    // A long interval, so that no acquisition cycle falls among the commands.
    size_t at = doc.find("\"inboundTime\":60000");
    doc.replace(at, 19, "\"inboundTime\":6000000");
    o.document = rig::serve_form(doc, "127.0.0.1", broker.port());
    rig::Rig gw(o);
    gw.boot();
    if (!gw.run_until([&] { return !gw.log().ready_marks().empty(); }, sim::from_s(120))) {
        std::printf("bench_command_latency: the gateway did not start\n");
        return 1;
    }
    const std::string topic = "iot/transmit/GW-EC800M-0001/command";
    std::vector<double> ms;
    uint32_t lcg = 12345;
    for (int i = 0; i < commands; ++i) {
        // Commands arrive at any phase of the one-second slices: a deterministic spread.
        lcg = lcg * 1103515245u + 12345u;
        gw.board().run_for(sim::from_ms((lcg >> 8) % 1000));
        const std::string payload =
            R"({"action":"0","identifier":"setpoint","deviceId":"THC-ROOM1","parameter":)" +
            std::to_string(200 + i % 50) + R"(,"messageId":")" + std::to_string(i) + R"("})";
        const size_t oks = count(gw.modem().sent(), "\r\nOK\r\n");
        const size_t pubs = count(gw.modem().sent(), "+QMTPUBEX: 0,0,0");
        gw.modem().hold_mqtt(20000);
        if (!rig::publish("127.0.0.1", broker.port(), topic, payload)) {
            std::printf("bench_command_latency: mosquitto_pub failed\n");
            return 1;
        }
        const sim::Cycles t0 = gw.board().now();
        // The reply's publish dialogue ends with the modem's "OK" after the payload; step finely
        // once its command line has come.
        bool seen_cmd = false;
        bool done = gw.run_until(
            [&] {
                const auto& lines = gw.modem().lines();
                seen_cmd =
                    seen_cmd || (!lines.empty() && lines.back().text.rfind("AT+QMTPUBEX", 0) == 0);
                return seen_cmd && count(gw.modem().sent(), "\r\nOK\r\n") > oks;
            },
            sim::from_s(10), sim::from_us(500));
        if (!done) {
            std::printf("bench_command_latency: no reply to command %d\n", i);
            return 1;
        }
        ms.push_back(sim::to_s(gw.board().now() - t0) * 1000.0);
        // Let the publish result come before the next command.
        gw.run_until([&] { return count(gw.modem().sent(), "+QMTPUBEX: 0,0,0") > pubs; },
                     sim::from_s(2));
    }
    std::sort(ms.begin(), ms.end());
    double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
    auto pct = [&](double p) {
        return ms[static_cast<size_t>(p * static_cast<double>(ms.size() - 1))];
    };
    std::printf("command latency, virtual time, %zu register writes with reply\n", ms.size());
    std::printf("  min %.1f ms  median %.1f ms  mean %.1f ms  p95 %.1f ms  max %.1f ms\n",
                ms.front(), pct(0.5), mean, pct(0.95), ms.back());
    std::printf(
        "  (a command waits for the next one-second slice of the main loop; the minimum is\n"
        "   the handling itself: downlink notice, Modbus write and reply, publish dialogue)\n");
    return 0;
}
