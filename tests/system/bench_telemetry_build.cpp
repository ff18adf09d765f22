// Cost of building the telemetry text for 10, 100 and 225 reported points: wall time per
// message and per point, which stays flat when the build is linear in the number of entries.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "parseDeviceMessage.h"

namespace {

// Times how long the firmware's telemetry builder takes to turn a configuration of n Modbus points
// into text. Model links the firmware's own structures by hand, without the parser, and main
// drains a cursor over them 2000 times for each size. The structures live in deques because
// appending to a deque leaves earlier elements in place, so the pointers between them stay valid.
struct Model {
    GATEWAY_PARAMS gw{};
    std::deque<DEVICE_PARAMS> devices;
    std::deque<PARAMS_PROTOCOL_COMMAND> holders;
    std::deque<READ_MODBUS_COMMAND> points;

    explicit Model(size_t n) {
        std::strcpy(reinterpret_cast<char*>(gw.deviceId), "GW-EC800M-0001");
        DEVICE_PARAMS* last = nullptr;
        READ_MODBUS_COMMAND* tail = nullptr;
        for (size_t i = 0; i < n; ++i) {
            // A device starts at every fifteenth point: 10 points make one device, 100 make 7 and
            // 225 make 15. Index 0 always starts one, so last is set before a point is linked.
            if (i % 15 == 0) {
                DEVICE_PARAMS& d = devices.emplace_back();
                PARAMS_PROTOCOL_COMMAND& h = holders.emplace_back();
                // Zeroing also sets the next pointers to null, which ends the lists.
                std::memset(&d, 0, sizeof d);
                std::memset(&h, 0, sizeof h);
                std::snprintf(reinterpret_cast<char*>(d.deviceID), sizeof d.deviceID,
                              "DEVICE-%03zu", i / 15);
                d.protocol = MODBUS;
                d.params = &h;
                (last != nullptr ? last->nextDevice : gw.device_params) = &d;
                last = &d;
                // The next point must hang on the new device's holder, not on the previous
                // device's chain.
                tail = nullptr;
            }
            READ_MODBUS_COMMAND& p = points.emplace_back();
            std::memset(&p, 0, sizeof p);
            std::snprintf(reinterpret_cast<char*>(p.keyword), sizeof p.keyword, "point-%04zu", i);
            p.functionCode = 3;
            p.decimalPoint = 2;
            float v = 1234.56f + static_cast<float>(i);
            std::memcpy(p.value, &v, 4);
            p.rxLen = 4;
            (tail != nullptr ? tail->nextParams : last->params->node_read_modbus_command) = &p;
            tail = &p;
        }
    }
};

}  // namespace

int main() {
    std::vector<char> buf(TELEMETRY_BUF_LEN);
    std::printf("telemetry text build (host, wall clock)\n");
    std::printf("%8s %10s %12s %14s %10s\n", "points", "messages", "bytes", "us/report",
                "ns/point");
    for (size_t n : {10u, 100u, 225u, 1000u}) {
        Model m(n);
        const int reps = 2000;
        size_t bytes = 0;
        size_t messages = 0;
        auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < reps; ++r) {
            // The cursor carries the position from one message to the next, so each report needs a
            // fresh one; a length of 0 ends the report.
            TELEMETRY_CURSOR c;
            telemetry_cursor_init(&c, &m.gw);
            size_t len;
            while ((len = build_telemetry_message(&m.gw, &c, buf.data(), buf.size())) != 0) {
                bytes += len;
                ++messages;
            }
        }
        auto t1 = std::chrono::steady_clock::now();
        double us = std::chrono::duration<double, std::micro>(t1 - t0).count() / reps;
        // Messages and bytes are divided by the repetitions to give one report's figures. 45 us
        // for 225 points would print as 200 ns per point.
        std::printf("%8zu %10zu %12zu %14.2f %10.1f\n", n, messages / reps, bytes / reps, us,
                    us * 1000.0 / static_cast<double>(n));
    }
    return 0;
}
