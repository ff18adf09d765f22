// Identities of a fleet's gateways, from the global index alone (no state, no I/O), so that the
// shards of one fleet on many machines never collide: see fleet.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fleet {

// The chip's unique ID of the gateway with global index `index`.
std::array<uint32_t, 3> uid_for(uint64_t index);
// The identifier the firmware forms from a unique ID ("DT" and eight characters).
std::string gateway_id(const std::array<uint32_t, 3>& uid);
// The index whose identifier `id` is, if any.
std::optional<uint64_t> index_of(const std::string& id);
// The global indices below `n` that shard `i` of `m` runs.
std::vector<uint64_t> shard_indices(uint64_t n, uint64_t i, uint64_t m);
}  // namespace fleet
