// The soak: one gateway on the virtual board (as fast as it goes) against a real mosquitto, a
// real configuration server and the simulated field devices, for days of virtual time, under a
// seeded schedule of faults:
//   - broker outages of 1 s to 10 min at random times, the first during the start-up; some of
//     them with a listener on the broker's port that accepts TCP and never speaks MQTT;
//   - the configuration server down for a while (boots in that time use the stored copy);
//   - a Modbus slave that stops answering for a while; a meter whose replies carry a bad
//     checksum for a while;
//   - bursts of commands;
//   - in a run of 26 days or more, a stretch of some 25 days without a fault that restarts the
//     gateway, so that its millisecond counter (0 to 2147483646 ms, 24.86 days) starts again
//     from 0 inside the run.
// It accounts for every acquisition cycle (published and delivered to the subscriber, or not
// delivered and why), every command (its reply, or why there is none), every reset (its cause
// as the gateway's log names it), and the memory of the run. Whatever it cannot explain is
// listed and counted: "unexplained: N".
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace soak {

struct Options {
    double days = 30;
    uint64_t seed = 1;
    // Progress lines (one per virtual day) to this stream, when set.
    std::ostream* progress = nullptr;
};

struct Report {
    uint64_t cycles = 0;                 // acquisition cycles seen
    uint64_t delivered = 0;              // telemetry published and delivered
    uint64_t delivered_partial = 0;      // of these, with a device missing in its fault window
    uint64_t not_delivered_broker = 0;   // published or refused while the broker was down
    uint64_t not_delivered_waiting = 0;  // logged by the gateway: no broker session yet
    uint64_t commands = 0;
    uint64_t commands_replied = 0;
    uint64_t commands_restart = 0;  // the gateway restarted before it could reply
    uint64_t resets = 0;            // after the power-on
    uint64_t resets_broker = 0;     // named by the log as a restart for the lost broker link
    uint64_t watchdog_resets = 0;
    uint64_t unnamed_resets = 0;
    uint64_t broker_outages = 0;
    uint64_t silent_outages = 0;
    uint64_t config_down_boots = 0;
    uint64_t slave_faults = 0;
    uint64_t meter_faults = 0;
    uint64_t command_bursts = 0;
    double restart_seconds = 0;  // virtual time from a reset to the end of its start-up
    bool tick_restarted = false;
    double tick_restart_day = 0;
    double tick_restart_gap_s = 0;  // longest gap between cycles around it
    double longest_uptime_days = 0;
    double wall_seconds = 0;
    double virtual_days = 0;
    std::vector<std::pair<double, long>> rss_kb;  // (day, resident kB) along the run
    long peak_rss_kb = 0;
    std::vector<std::string> unexplained;  // one line each
    std::string account;                   // the printed account
};

Report run(const Options& options);

}  // namespace soak
