// A short seeded soak (a few virtual hours) with the long one's assertions.
#include <gtest/gtest.h>

#include <iostream>

#include "peers.h"
#include "soak.h"

namespace {

TEST(Soak, FewHoursOfFaultsLeaveNothingUnexplained) {
    if (!rig::have_program("mosquitto") || !rig::have_program("mosquitto_sub")) {
        GTEST_SKIP() << "mosquitto is not installed";
    }
    soak::Options o;
    o.days = 4.0 / 24;
    o.seed = 7;
    const soak::Report r = soak::run(o);
    std::cout << r.account;
    EXPECT_TRUE(r.unexplained.empty()) << r.unexplained.size() << " unexplained";
    EXPECT_EQ(r.watchdog_resets, 0u);
    EXPECT_EQ(r.unnamed_resets, 0u);
    // The schedule did what it says: faults of every kind, restarts they caused, and still
    // telemetry and replies that came through.
    EXPECT_GE(r.broker_outages, 3u);
    EXPECT_GE(r.silent_outages, 1u);
    EXPECT_GE(r.slave_faults, 1u);
    EXPECT_GE(r.meter_faults, 1u);
    EXPECT_GE(r.command_bursts, 1u);
    EXPECT_GE(r.config_down_boots, 1u);
    EXPECT_GE(r.resets_broker, 1u);
    EXPECT_EQ(r.resets, r.resets_broker + r.watchdog_resets + r.unnamed_resets);
    EXPECT_GT(r.delivered, r.cycles / 2);
    EXPECT_GT(r.delivered_partial, 0u);
    EXPECT_EQ(r.cycles, r.delivered + r.not_delivered_broker + r.not_delivered_waiting);
    EXPECT_GT(r.commands_replied, 0u);
    EXPECT_EQ(r.commands, r.commands_replied + r.commands_restart);
}

}  // namespace
