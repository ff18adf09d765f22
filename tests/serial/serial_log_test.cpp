// The serial trace: bursts on one line, hex for binary, settings shown when they change, and
// characters still reach their receiver whether the log is on or off.
#include <gtest/gtest.h>

#include <sstream>

#include "board/serial_log.h"
#include "serial_fixture.h"

namespace serial_test {
namespace {

Frame frame(uint32_t baud, Parity p = Parity::kNone) {
    Frame f;
    f.baud = baud;
    f.parity = p;
    return f;
}

TEST(SerialLog, BurstsOnOneLineSplitByIdleLine) {
    Scheduler s;
    std::ostringstream out;
    SerialLog log(s, out);
    Recorder modem;
    SerialTx tx(s, "chip");
    tx.set_frame(frame(115200));
    tx.connect(log.tap("USART0", "tx", &modem));

    tx.send("AT\r\n");
    const Cycles ct = tx.frame().char_time();
    // A second burst after two character times of idle line, binary this time.
    tx.send_at(4 * ct + 2 * ct, {0x01, 0x03, 0xFF});
    s.run_until(from_ms(5));
    EXPECT_EQ(modem.chars.size(), 7u);
    EXPECT_EQ(out.str(),
              "    0.000000 USART0 tx [4] \"AT\\r\\n\"  (115200 8N1)\n"
              "    0.000521 USART0 tx [3] 01 03 FF\n");
}

TEST(SerialLog, SettingsChangeAndLongTextWrap) {
    Scheduler s;
    std::ostringstream out;
    SerialLog log(s, out);
    SerialTx tx(s, "dev");
    tx.connect(log.tap("USART1", "rx"));
    tx.set_frame(frame(9600));
    tx.send("ok\r\nnext");
    s.run_until(from_ms(20));
    tx.set_frame(frame(9600, Parity::kEven));
    tx.send("E");
    s.run_until(from_ms(40));
    const std::string head = "    0.000000 USART1 rx [8] ";
    EXPECT_EQ(out.str(), head + "\"ok\\r\\n\"  (9600 8N1)\n" + std::string(head.size(), ' ') +
                             "\"next\"\n" + "    0.020000 USART1 rx [1] \"E\"  (9600 8E1)\n");
}

TEST(SerialLog, BytesStyleAndSwitchingOff) {
    Scheduler s;
    std::ostringstream out;
    SerialLog log(s, out, SerialLog::Style::kBytes);
    Recorder far;
    SerialTx tx(s, "chip");
    tx.set_frame(frame(115200));
    tx.connect(log.tap("USART2", "tx", &far));
    tx.send("A\n");
    s.run_until(from_ms(1));
    log.set_enabled(false);
    tx.send("B");
    s.run_until(from_ms(2));
    EXPECT_EQ(far.chars.size(), 3u);  // forwarded while off too
    EXPECT_EQ(out.str(),
              "    0.000000 USART2 tx 41 'A'  (115200 8N1)\n"
              "    0.000087 USART2 tx 0A '\\n'\n");
}

TEST(SerialLog, OpenBurstWrittenAtFlush) {
    Scheduler s;
    std::ostringstream out;
    SerialLog log(s, out);
    SerialTx tx(s, "chip");
    tx.set_frame(frame(115200));
    tx.connect(log.tap("USART0", "rx"));
    tx.send("xy");
    s.run_until(2 * tx.frame().char_time());  // ended, idle time not yet passed
    EXPECT_EQ(out.str(), "");
    log.flush();
    EXPECT_EQ(out.str(), "    0.000000 USART0 rx [2] \"xy\"  (115200 8N1)\n");
}

}  // namespace
}  // namespace serial_test
