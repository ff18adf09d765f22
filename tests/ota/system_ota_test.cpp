// The whole gateway, booted from the firmware shared object with its broker and configuration
// server, takes a firmware image from the maintenance PC in its main loop, restarts, and comes
// up again; the modem's files keep the image and the completion record for the bootloader.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "board/usart.h"
#include "devices/maintenance_pc.h"
#include "gateway_rig.h"
#include "peers.h"

namespace {

using namespace sim;

// The example gateway booted against a real broker, with the maintenance PC on its port.
class OtaSystem : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!rig::have_program("mosquitto")) {
            GTEST_SKIP() << "mosquitto is not installed";
        }
        ASSERT_TRUE(broker.start());
        rig::RigOptions options;
        options.document = rig::serve_form(rig::example_document(), "127.0.0.1", broker.port());
        ASSERT_FALSE(options.document.empty());
        gateway = std::make_unique<rig::Rig>(options);
        // The real modem sends an information response and its "OK" in one go.
        gateway->modem().timing().burst_gap = 0;
        pc = std::make_unique<MaintenancePc>(gateway->board().scheduler());
        pc->connect(gateway->board().usart(2));
        tee.to = {&gateway->log(), pc.get()};
        gateway->board().usart(2)->connect_tx(&tee);
        gateway->boot();
        ASSERT_TRUE(gateway->run_until([&] { return gateway->log().ready_marks().size() >= 1; },
                                       from_s(120)));
    }

    rig::Broker broker;
    std::unique_ptr<rig::Rig> gateway;
    std::unique_ptr<MaintenancePc> pc;
    SerialTee tee;
};

TEST_F(OtaSystem, MainLoopTakesImageAndGatewayRestarts) {
    rig::Rig& gw = *gateway;
    MaintenancePc& pc = *this->pc;

    std::vector<uint8_t> image(10000);
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<uint8_t>(i * 37u + 11u);
    }
    pc.start_xmodem(image);
    pc.send(pc_frame(0x05));
    // The transfer is served within a second of the main loop's waiting time.
    ASSERT_TRUE(gw.run_until([&] { return pc.finished(); }, from_s(200)));
    EXPECT_EQ(pc.state(), XmodemState::kDone);
    ASSERT_TRUE(gw.run_until([&] { return gw.board().reset_count() >= 1; }, from_s(5)));
    EXPECT_EQ(gw.board().resets().back().cause, ResetCause::kSoftware);

    const std::vector<uint8_t> padded = xmodem_padded(image);
    auto data = gw.modem().file("otaDATA.txt");
    ASSERT_TRUE(data.has_value());
    EXPECT_TRUE(*data == padded);
    const uint32_t n = static_cast<uint32_t>(padded.size());
    EXPECT_EQ(gw.modem().file("otaMSG.txt"),
              (std::vector<uint8_t>{1, 0, 0, 0, static_cast<uint8_t>(n),
                                    static_cast<uint8_t>(n >> 8), 0, 0}));
    // The restarted firmware runs its start-up again to the end: its marker comes once more.
    const Cycles restart = gw.board().resets().back().at;
    auto marker_after_restart = [&] {
        for (const auto& h : pc.heard()) {
            if (h.at > restart && h.value == 0x21) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(gw.run_until(marker_after_restart, from_s(120)));
    // ...which the runner shows as the start-up's end: the handshake bytes before the restart
    // are no line of their own.
    EXPECT_TRUE(gw.run_until([&] { return gw.log().ready_marks().size() >= 2; }, from_s(5)));
}

size_t publishes_after(const Modem& modem, Cycles after) {
    size_t n = 0;
    for (const auto& l : modem.lines()) {
        n += l.at > after && l.text.rfind("AT+QMTPUBEX", 0) == 0 ? 1 : 0;
    }
    return n;
}

TEST_F(OtaSystem, SenderGoneMidTransferGatewayGoesBackToWork) {
    rig::Rig& gw = *gateway;
    MaintenancePc& pc = *this->pc;

    // The sender goes away after two blocks of ten.
    pc.faults().vanish_at = 3;
    pc.start_xmodem(std::vector<uint8_t>(1280, 0x5A));
    pc.send(pc_frame(0x05));
    ASSERT_TRUE(gw.run_until([&] { return pc.state() == XmodemState::kGone; }, from_s(30)));
    const Cycles gone = gw.board().now();
    // The gateway gives up within its block time-outs and says so on the maintenance port.
    auto ended = [&] {
        for (const auto& l : gw.log().lines()) {
            if (l.text.find("firmware transfer ended without an image: too many errors") !=
                std::string::npos) {
                return l.at;
            }
        }
        return Cycles{0};
    };
    ASSERT_TRUE(gw.run_until([&] { return ended() != 0; }, from_s(120)));
    EXPECT_LT(ended() - gone, from_s(105));
    // Then its work goes on: the next telemetry within one acquisition interval (60 s), without
    // a restart.
    const Cycles back = ended();
    EXPECT_TRUE(gw.run_until([&] { return publishes_after(gw.modem(), back) >= 1; }, from_s(90)));
    EXPECT_EQ(gw.board().reset_count(), 0u);
    EXPECT_EQ(gw.modem().file("otaMSG.txt"), (std::vector<uint8_t>(8, 0)));
}

}  // namespace
