// A fresh virtual board running the linked firmware image, with the modem model on the modem
// port and the maintenance PC model on the maintenance port, both ports opened as the start-up
// opens them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "PC.h"
#include "board/board.h"
#include "board/usart.h"
#include "devices/maintenance_pc.h"
#include "devices/modem.h"
#include "gd32f10x.h"
#include "otaEvent.h"
#include "systick.h"
#include "test_bytes.h"
#include "usart.h"

namespace ota_test {

using namespace sim;

constexpr uint8_t kAck = 0x06, kNak = 0x15, kCan = 0x18, kC = 0x43;

// One block's 128 bytes.
inline std::vector<uint8_t> payload(uint32_t seed) {
    return test_image(128, seed);
}

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

class OtaTest : public ::testing::Test {
  protected:
    OtaTest() : modem(board.scheduler()), pc(board.scheduler()) {}

    void SetUp() override {
        ASSERT_NE(board.usart(0), nullptr);
        ASSERT_NE(board.usart(2), nullptr);
        // The real modem sends an information response and its final "OK" in one go; the
        // model's default idle gap between them would let "OK" overwrite "+QFOPEN: 1" in the
        // receive buffer before the firmware's next look.
        modem.timing().burst_gap = 0;
        modem.connect(board.usart(0));
        board.usart(0)->connect_tx(&modem);
        modem.power_on_now();
        pc.connect(board.usart(2));
        board.usart(2)->connect_tx(&pc);
        // The linked image keeps its globals from board to board: start from their reset values.
        std::memset(const_cast<OTA_T*>(&ota_data), 0, sizeof ota_data);
        RxState = 0;
        RxPacket = usart2_data_buf_t{};
        json_buf_num = 0;
        fw([] {
            SystemInit();
            systick_config();
            nvic_config();
            gd_com_init(USART2);
            gd_com_init(USART0);
            dma_config();
        });
        // Let the ports' idle preambles and the modem's start-up notices pass.
        board.run_for(from_ms(50));
        fw([] { Clear_DMA_Buffer(); });
        pc.clear_heard();
    }

    void fw(const std::function<void()>& fn, Cycles limit = from_s(30)) {
        ASSERT_TRUE(board.call(fn, limit));
    }

    // Sends one burst and runs until the line has fallen idle after it.
    void burst(const std::vector<uint8_t>& bytes) {
        pc.send(bytes);
        board.run_until([this] { return !pc.busy(); }, from_s(60));
        board.run_for(from_ms(1));
    }

    // Runs check_ota_event() in thread mode. True when it returned (its result in `result`),
    // false when it did not within `limit` (a restart ends it that way).
    bool run_ota(Cycles limit, int8_t* result = nullptr) {
        int8_t r = -1;
        bool returned = board.call([&r] { r = check_ota_event(); }, limit);
        if (result != nullptr) {
            *result = r;
        }
        return returned;
    }

    // Requests the transfer, as the PC does, and runs until the line has fallen idle.
    void request_transfer() { burst(pc_frame(OTA_EVENT)); }

    bool restarted_by_software() const {
        return board.reset_count() >= 1 && board.resets().back().cause == ResetCause::kSoftware;
    }

    std::vector<uint8_t> file(const std::string& name) const {
        auto f = modem.file(name);
        return f ? *f : std::vector<uint8_t>{};
    }

    // Answer bytes heard from the gateway, in order, up to the first that is none (the log line
    // that follows an attempt without an image): A = ACK, N = NAK, C = invitation, X = CAN.
    std::string answers() const {
        std::string s;
        for (const auto& h : pc.heard()) {
            EXPECT_TRUE(h.clean);
            const char c = h.value == kAck   ? 'A'
                           : h.value == kNak ? 'N'
                           : h.value == kC   ? 'C'
                           : h.value == kCan ? 'X'
                                             : '\0';
            if (c == '\0') {
                break;
            }
            s.push_back(c);
        }
        return s;
    }
    // What the gateway sent after its answers.
    std::string after_answers() const { return pc.heard_text(answers().size()); }

    // The port is back to command frames and nothing is pending for the main loop.
    void expect_command_mode() const {
        EXPECT_EQ(ota_data.ota_flag, 0);
        EXPECT_EQ(RxState, 0);
        EXPECT_EQ(ota_data.done, 0);
        EXPECT_EQ(ota_data.data_cnt, 0);
    }

    Board board;
    Modem modem;
    MaintenancePc pc;
};

}  // namespace ota_test
