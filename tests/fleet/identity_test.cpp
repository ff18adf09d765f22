// A fleet's identities: the identifier the firmware itself forms from each gateway's unique ID
// (read through the board's registers) is the one the fleet expects, and no two indices share
// one; shards split a fleet into disjoint parts that cover it.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "board/board.h"
#include "identity.h"
#include "main.h"

namespace {

TEST(FleetIdentity, TheFirmwareFormsTheIdentifierTheFleetExpects) {
    for (uint64_t index : {0ull, 1ull, 15ull, 16ull, 255ull, 4096ull, 65535ull, 999999ull,
                           0x12345678ull, 0xFFFFFFFFull}) {
        sim::BoardConfig cfg;
        cfg.image = gw_firmware();
        cfg.unique_id = fleet::uid_for(index);
        sim::Board board(cfg);
        char id[16] = {};
        ASSERT_TRUE(board.call([&] { readID(id); }, sim::from_ms(10)));
        EXPECT_EQ(std::string(id), fleet::gateway_id(cfg.unique_id)) << "index " << index;
        EXPECT_EQ(fleet::index_of(id), index) << id;
    }
}

TEST(FleetIdentity, EveryIndexHasAnIdentifierOfItsOwn) {
    std::set<std::string> seen;
    for (uint64_t i = 0; i < 200000; ++i) {
        ASSERT_TRUE(seen.insert(fleet::gateway_id(fleet::uid_for(i))).second) << "index " << i;
    }
    // Identifiers no fleet index has are refused, not mapped to some gateway.
    for (const char* other : {"DT00000000", "DTJJJJJJJJ", "DT8h8nbq7", "XX8h8nbq7l", ""}) {
        EXPECT_FALSE(fleet::index_of(other).has_value()) << other;
    }
}

TEST(FleetShards, ShardsAreDisjointAndCoverTheFleet) {
    const struct {
        uint64_t n, m;
    } cases[] = {{1, 1}, {10, 3}, {1000, 4}, {7, 7}, {3, 5}, {1001, 16}};
    for (const auto& c : cases) {
        std::vector<int> runs(c.n, 0);
        for (uint64_t i = 0; i < c.m; ++i) {
            for (uint64_t k : fleet::shard_indices(c.n, i, c.m)) {
                ASSERT_LT(k, c.n);
                ++runs[k];
            }
        }
        for (uint64_t k = 0; k < c.n; ++k) {
            EXPECT_EQ(runs[k], 1) << "gateway " << k << " of " << c.n << " in " << c.m << " shards";
        }
    }
    EXPECT_TRUE(fleet::shard_indices(10, 3, 3).empty());  // no such shard
}

}  // namespace
