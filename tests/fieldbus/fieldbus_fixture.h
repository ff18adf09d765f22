// A fresh virtual board running the linked firmware image with its RS-485 port on a bus, and a
// scripted talker for replies that no well-behaved device would send.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"
#include "board/serial_line.h"
#include "board/usart.h"
#include "device_message.h"
#include "devices/rs485_bus.h"
#include "dlt645_port.h"
#include "gd32f10x.h"
#include "mmodbus.h"
#include "systick.h"
#include "usart.h"

namespace fieldbus_test {

using namespace sim;
using Bytes = std::vector<uint8_t>;

// Waits until the gateway has said `expect` characters, then sends its segments, each after
// its own gap (the first gap counts from the end of the gateway's last character).
class ScriptedTalker : public SerialSink {
  public:
    struct Segment {
        Cycles gap;
        Bytes bytes;
    };
    ScriptedTalker(Scheduler& s, Rs485Bus& bus, Frame frame) : sched_(s), tx_(s, "script") {
        tx_.set_frame(frame);
        tx_.connect(bus.join("script", this, [this] { return tx_.busy(); }));
    }
    void arm(size_t expect, std::vector<Segment> segments) {
        expect_ = expect;
        heard_ = 0;
        segments_ = std::move(segments);
    }
    void on_char(const WireChar& c) override {
        if (segments_.empty() || ++heard_ != expect_) {
            return;
        }
        Cycles at = c.end;
        for (const Segment& s : segments_) {
            at += s.gap;
            tx_.send_at(at, s.bytes);
            at += s.bytes.size() * tx_.frame().char_time();
        }
        segments_.clear();
    }

  private:
    Scheduler& sched_;
    SerialTx tx_;
    size_t expect_ = 0;
    size_t heard_ = 0;
    std::vector<Segment> segments_;
};

// What the firmware writes on the maintenance port: its log lines.
class LogCatcher : public SerialSink {
  public:
    void on_char(const WireChar& c) override { text.push_back(static_cast<char>(c.payload)); }
    // Lines holding `part`.
    size_t count(const std::string& part) const {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++n;
        }
        return n;
    }
    std::string text;
};

inline Bytes with_crc(Bytes b) {
    uint16_t crc = mmodbus_crc16(b.data(), static_cast<uint16_t>(b.size()));
    b.push_back(static_cast<uint8_t>(crc));
    b.push_back(static_cast<uint8_t>(crc >> 8));
    return b;
}

inline Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// config_485_port's arguments for a line frame.
inline uint8_t parity_code(Parity p) {
    return p == Parity::kOdd ? 1 : p == Parity::kEven ? 2 : 0;
}

class FieldbusTest : public ::testing::Test {
  protected:
    explicit FieldbusTest(Frame port = Frame{9600, 8, Parity::kNone, 1}, BoardConfig config = {})
        : board(std::move(config)),
          bus(board.scheduler()),
          port_frame(port),
          script(board.scheduler(), bus, port) {}

    void SetUp() override {
        ASSERT_NE(board.usart(1), nullptr);
        bus.attach_gateway(board);
        board.usart(2)->connect_tx(&log);
        Frame f = port_frame;
        fw([f] {
            SystemInit();
            systick_config();
            nvic_config();
            gd_com_init(USART2);  // the log's port
            config_485_port(USART1, f.baud, f.data_bits, f.stop_bits, parity_code(f.parity));
            gd_485_DE_pin_init();
            mmodbus_init(1);
            dlt645_init(1);
            protocol = PROTOCOL_SELECT_NONE;
        });
        // Let the port's idle preamble pass.
        board.run_for(from_ms(5));
        bus.clear_trace();
    }

    // Runs `fn` in the firmware's thread mode; fails the test if it does not return in time.
    void fw(const std::function<void()>& fn, Cycles limit = from_s(30)) {
        ASSERT_TRUE(board.call(fn, limit));
    }

    bool modbus(const std::function<bool()>& request) {
        bool ok = false;
        fw([&] {
            protocol = PROTOCOL_SELECT_MODBUS;
            ok = request();
        });
        return ok;
    }

    // Log lines so far that hold `part`.
    size_t log_lines(const std::string& part) const { return log.count(part); }

    Board board;
    LogCatcher log;
    Rs485Bus bus;
    Frame port_frame;
    ScriptedTalker script;
};

}  // namespace fieldbus_test
