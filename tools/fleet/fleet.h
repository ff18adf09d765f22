// A fleet: many gateways in one process, each a board of its own with its own firmware instance,
// modem model and field devices, many boards per thread, one wait loop per thread.
//
// Identities come from the global index alone, so that shards of one fleet on other machines
// never collide: the chip's unique ID of gateway i is uid_for(i), chosen so that the gateway
// identifiers the firmware forms from it (gateway_id) differ for every index; the configuration
// server maps each identifier back to its index and serves that gateway its own document, made
// from one template by document_for (`deviceId`, `commandTopic`, `messageTopic` substituted
// within the firmware's lengths). shard_indices(n, i, m) are the indices the i-th of m shards
// runs: every index of the fleet in exactly one shard.
//
// Pacing is per thread: each thread runs every one of its boards to the wall clock's now (the
// boards themselves do not sleep), then sleeps once on its wait loop, until a descriptor is ready
// or at most `slack_ms`. A board's lag is how far its virtual time is behind the wall clock when
// its thread comes to it. The configuration server has a thread and loop of its own. Boards on
// different threads share nothing of the firmware: each loaded image copy has its own cJSON.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "identity.h"

namespace fleet {

// The template's document for gateway `index` (compact), or empty with the reason in `why` when
// the template is no JSON object or a substituted member would not fit the firmware.
std::string document_for(const std::string& compact_template, uint64_t index, std::string* why);

struct Options {
    uint64_t size = 1;   // gateways in the whole fleet
    uint64_t shard = 0;  // this process runs shard `shard` of `shards`
    uint64_t shards = 1;
    unsigned threads = 0;     // 0: the cores the process may use
    double ramp = 10;         // gateways started per second
    double progress_s = 0;    // a report line every that many seconds (0: none)
    double duration_s = 0;    // of wall time (0: until a signal)
    std::string json_path;    // the final figures as JSON
    std::string broker_host;  // empty: start mosquitto
    uint16_t broker_port = 0;
    std::string config_file;  // empty: the example document
    long interval_ms = -1;    // -1: as the document says
    std::string elf_path;     // not empty: every board runs this chip image, emulated
    int slack_ms = 20;
    double commands = 0;  // commands per second to gateways that are up, at random (0: none)
};

// Runs the fleet; the process's exit status.
int run(const Options& options);
// The `gateway-sim --fleet` command line.
int main(int argc, char** argv);

}  // namespace fleet
