// A fresh virtual board running the linked firmware image, with a sender on the modem port's
// line and recorders on the ports' transmit lines.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/serial_line.h"
#include "board/usart.h"
#include "gd32f10x.h"

namespace bsp_test {

using namespace sim;

// Characters a port sends, as the far end hears them.
struct LineRecorder : SerialSink {
    std::vector<WireChar> chars;
    void on_char(const WireChar& c) override { chars.push_back(c); }
    // Payloads decoded with `frame`; every character must have come out clean.
    std::string text(const Frame& frame) const {
        std::string s;
        for (const auto& c : chars) {
            Received r = decode(c, frame);
            EXPECT_TRUE(r.clean) << "character " << s.size() << " sent as " << c.frame.to_string();
            s.push_back(static_cast<char>(r.value));
        }
        return s;
    }
};

constexpr Frame k8N1_115200{115200, 8, Parity::kNone, 1};

class BoardTest : public ::testing::Test {
  protected:
    BoardTest() : modem_tx(board.scheduler(), "modem") {}

    void SetUp() override {
        for (unsigned n = 0; n < 3; ++n) {
            ASSERT_NE(board.usart(n), nullptr);
        }
        modem_tx.set_frame(k8N1_115200);
        modem_tx.connect(board.usart(0));
        board.usart(2)->connect_tx(&maintenance);
        // What the reset entry does before main: the clock tree to 108 MHz.
        fw([] { SystemInit(); });
    }

    // Runs `fn` in the firmware's thread mode; fails the test if it does not return in time.
    void fw(const std::function<void()>& fn, Cycles limit = from_s(30)) {
        ASSERT_TRUE(board.call(fn, limit));
    }

    // Sends a burst from the modem and runs until the line has been idle for a while after it.
    void modem_burst(const std::string& bytes) {
        modem_tx.send(bytes);
        board.run_until([this] { return !modem_tx.busy(); }, from_s(60));
        board.run_for(from_ms(2));
    }

    Board board;
    SerialTx modem_tx;
    LineRecorder maintenance;
};

}  // namespace bsp_test
