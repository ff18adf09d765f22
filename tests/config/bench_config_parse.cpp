// Cost of parsing a configuration document whose one device holds N read points, and one of N
// devices: wall time per point stays flat when the parse is linear in the document.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config_test_support.h"
#include "heap.h"

using namespace config_test;

namespace {

// Times addGatewayParams() on a document and reports how many Modbus read points ended up in the
// model. Of 20 runs the fastest counts, which filters out interruptions by the host. main()
// doubles the number of points in one device, then the number of devices, and prints the time per
// parsed point for comparison.
double parse_us(const std::string& doc, size_t* parsed) {
    constexpr int kRepeats = 20;
    std::vector<char> buffer(doc.size() + 1);
    double best = 1e30;
    for (int r = 0; r < kRepeats; ++r) {
        // The model and the heap start empty in every run; the model is cleared along with the
        // heap its pointers lead into. The document is copied anew because the parser gets a
        // writable buffer.
        std::memset(&gateway_config_params, 0, sizeof gateway_config_params);
        gw_fw_heap_reset();
        std::memcpy(buffer.data(), doc.c_str(), doc.size() + 1);
        const auto t0 = std::chrono::steady_clock::now();
        addGatewayParams(buffer.data());
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    // Counted outside the timed section, from the model the last run left.
    size_t n = 0;
    for (const DEVICE_PARAMS* d : devices()) {
        n += modbus_points(d).size();
    }
    *parsed = n;
    return best;
}

}  // namespace

int main() {
    std::printf("configuration parse (host, wall clock, best of 20)\n");
    std::printf("%-22s %8s %8s %12s %10s\n", "document", "asked", "parsed", "us/document",
                "ns/point");
    for (size_t n : {50u, 100u, 200u, 400u}) {
        std::vector<std::string> points;
        for (size_t i = 0; i < n; ++i) {
            points.push_back(
                modbus_point("p" + std::to_string(i), 2, 3, 1, static_cast<int>(i), 2));
        }
        size_t parsed = 0;
        const double us = parse_us(gateway_doc({modbus_device("ONE", points, {})}), &parsed);
        // Divides by the points actually parsed, and prints 0 when there are none.
        std::printf("%-22s %8zu %8zu %12.1f %10.0f\n", "one device, N points", n, parsed, us,
                    parsed ? us * 1000.0 / static_cast<double>(parsed) : 0.0);
    }
    for (size_t n : {10u, 20u, 40u, 80u}) {
        std::vector<std::string> devs;
        for (size_t i = 0; i < n; ++i) {
            devs.push_back(modbus_device(
                "D" + std::to_string(i),
                {modbus_point("a", 2, 3, 1, 1, 2), modbus_point("b", 2, 3, 1, 2, 2)}, {}));
        }
        size_t parsed = 0;
        const double us = parse_us(gateway_doc(devs), &parsed);
        std::printf("%-22s %8zu %8zu %12.1f %10.0f\n", "N devices, 2 points", 2 * n, parsed, us,
                    parsed ? us * 1000.0 / static_cast<double>(parsed) : 0.0);
    }
    return 0;
}
