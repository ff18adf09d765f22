#include "identity.h"

#include <cstring>

namespace fleet {

namespace {

// The firmware's alphabet for the identifier: a sum of three nibbles indexes it.
constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
// The two words that stay the same across a fleet; the first carries the index, one nibble per
// character of the identifier, so that different indices give different identifiers.
constexpr uint32_t kWord1 = 0x0A3B1C2Du;
constexpr uint32_t kWord2 = 0x47584931u;
int nibble_sum(uint32_t a, uint32_t b, uint32_t c, unsigned shift) {
    return static_cast<int>(((a >> shift) & 0xFu) + ((b >> shift) & 0xFu) + ((c >> shift) & 0xFu));
}

}  // namespace

std::array<uint32_t, 3> uid_for(uint64_t index) {
    return {static_cast<uint32_t>(index), kWord1, kWord2};
}

std::string gateway_id(const std::array<uint32_t, 3>& uid) {
    std::string id = "DT";
    for (unsigned k = 0; k < 4; ++k) {
        id += kAlphabet[nibble_sum(uid[0], uid[1], uid[2], 8 * k + 4)];
        id += kAlphabet[nibble_sum(uid[0], uid[1], uid[2], 8 * k)];
    }
    return id;
}

std::optional<uint64_t> index_of(const std::string& id) {
    if (id.size() != 10 || id.compare(0, 2, "DT") != 0) {
        return std::nullopt;
    }
    uint32_t word = 0;
    for (unsigned k = 0; k < 4; ++k) {
        for (unsigned half = 0; half < 2; ++half) {
            const unsigned shift = 8 * k + (half == 0 ? 4 : 0);
            const char* at = std::strchr(kAlphabet, id[2 + 2 * k + half]);
            if (at == nullptr || *at == 0) {
                return std::nullopt;
            }
            const int n = static_cast<int>(at - kAlphabet) - nibble_sum(0, kWord1, kWord2, shift);
            if (n < 0 || n > 15) {
                return std::nullopt;
            }
            word |= static_cast<uint32_t>(n) << shift;
        }
    }
    return word;
}

std::vector<uint64_t> shard_indices(uint64_t n, uint64_t i, uint64_t m) {
    std::vector<uint64_t> out;
    if (m == 0 || i >= m) {
        return out;
    }
    for (uint64_t k = i; k < n; k += m) {
        out.push_back(k);
    }
    return out;
}

}  // namespace fleet
