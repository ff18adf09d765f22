// A short seeded soak: its account leaves nothing unexplained, and the account sees every fault
// of the mutant table, planted into the recorded event stream or into the world around the
// firmware (the device models, the modem).
#include <gtest/gtest.h>

#include <iostream>

#include "peers.h"
#include "soak.h"

namespace {

bool have_broker() {
    return rig::have_program("mosquitto") && rig::have_program("mosquitto_sub") &&
           rig::have_program("mosquitto_pub");
}

soak::Record short_soak(soak::WorldMutant mutant, double hours) {
    soak::Options o;
    o.days = hours / 24;
    o.seed = 7;
    o.mutant = mutant;
    return soak::record(o);
}

// The seeded run and, on its record, each mutant of the stream table: the run itself leaves
// nothing unexplained, each mutant gives its kind (the table shares the one run).
TEST(Soak, ShortRunIsExplainedAndEveryStreamMutantIsSeen) {
    if (!have_broker()) {
        GTEST_SKIP() << "mosquitto is not installed";
    }
    const soak::Record r = short_soak(soak::WorldMutant::kNone, 6);
    const soak::Account a = soak::account(r);
    std::cout << a.text;
    EXPECT_EQ(a.total(), 0u);
    // The schedule did what it says: faults of every kind, the restarts they caused, and still
    // telemetry, checked values, replies and writes that came through.
    EXPECT_GE(r.outages.size(), 3u);
    EXPECT_TRUE(std::any_of(r.outages.begin(), r.outages.end(),
                            [](const soak::Outage& o) { return o.silent; }));
    EXPECT_GE(r.device_faults.size(), 2u);
    EXPECT_GE(r.resets.size(), 2u);
    EXPECT_EQ(a.resets_explained, r.resets.size());
    EXPECT_GT(a.cycles_delivered, 6u * 60 / 2);
    EXPECT_GT(a.values_checked, a.cycles_delivered * 10);
    EXPECT_GT(a.points_missing_excused, 0u);
    EXPECT_GT(a.commands_replied, 5u);
    EXPECT_GT(a.writes_matched, 2u);
    // The windows excuse a small part of the run only: the rest is held to its cycles.
    EXPECT_LT(a.window_s, r.end / 4);
    EXPECT_GT(a.expected_stretch_cycles, r.end / 4 / r.interval);

    for (const auto& m : soak::stream_mutants()) {
        SCOPED_TRACE(m.name);
        soak::Record copy = r;
        ASSERT_TRUE(m.apply(copy)) << "the record holds nothing this mutant can change";
        const soak::Account x = soak::account(copy);
        const auto it = x.unexplained.find(m.kind);
        EXPECT_TRUE(it != x.unexplained.end() && it->second.count > 0)
            << "no \"" << m.kind << "\" in:\n"
            << x.text;
        std::cout << "mutant \"" << m.name << "\": unexplained " << x.total() << " (" << m.kind
                  << " " << (it == x.unexplained.end() ? 0 : it->second.count) << ")\n";
    }
}

struct WorldCase {
    soak::WorldMutant mutant;
    const char* kind;
};

class WorldMutants : public testing::TestWithParam<WorldCase> {};

TEST_P(WorldMutants, AreSeen) {
    if (!have_broker()) {
        GTEST_SKIP() << "mosquitto is not installed";
    }
    const soak::Account a = soak::account(short_soak(GetParam().mutant, 3));
    const auto it = a.unexplained.find(GetParam().kind);
    EXPECT_TRUE(it != a.unexplained.end() && it->second.count > 0)
        << "no \"" << GetParam().kind << "\" in:\n"
        << a.text;
    std::cout << "mutant " << soak::to_string(GetParam().mutant) << ": unexplained " << a.total()
              << " (" << GetParam().kind << " "
              << (it == a.unexplained.end() ? 0 : it->second.count) << ")\n";
}

INSTANTIATE_TEST_SUITE_P(
    Soak, WorldMutants,
    testing::Values(WorldCase{soak::WorldMutant::kValueOffByOne, "value differs from the device"},
                    WorldCase{soak::WorldMutant::kPublishStopsAtBoot, "cycle missing"},
                    WorldCase{soak::WorldMutant::kSlowRestart, "cycle missing"}),
    [](const testing::TestParamInfo<WorldCase>& i) {
        std::string n = soak::to_string(i.param.mutant);
        std::string out;
        bool up = true;
        for (char c : n) {
            if (c == '-') {
                up = true;
            } else {
                out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
                up = false;
            }
        }
        return out;
    });

}  // namespace
