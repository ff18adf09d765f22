// Log, LED, recovery key and the RS-485 port on the virtual board.
#include <gtest/gtest.h>

#include <string>

#include "board/usart.h"
#include "bsp_fixture.h"
#include "device_message.h"
#include "gd32f10x.h"
#include "key.h"
#include "led.h"
#include "log.h"
#include "systick.h"
#include "usart.h"

namespace bsp_test {
namespace {

// Runs firmware calls on a simulated board through fw() and checks their effect from outside:
// characters on serial lines, pin levels, register contents and resets. Tests built on Maintenance
// start with USART2 configured, call the logger and compare the text that sent() decodes from the
// line. Tests built on BoardTest bring up the drivers they need themselves. Durations are in
// virtual time, measured from a board.now() taken before the stimulus.
class Maintenance : public BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        fw([] { gd_com_init(USART2); });
    }
    // What the maintenance port sent, decoded as 115200 8N1.
    std::string sent() {
        // The logger returns while its last character is still being shifted out. At 115200 baud a
        // 10-bit character takes about 87 us, so 1 ms lets it finish before the text is decoded.
        board.run_for(from_ms(1));
        return maintenance.text(k8N1_115200);
    }
};

TEST_F(Maintenance, LogLineFormatIsByteExact) {
    fw([] { LogPrint(LOG_INFO, "parseMQTTData", 381, "Received JSON: %s", "{}"); });
    // The level is padded to 5 characters, the function name to 20 (13 letters and 7 spaces here)
    // and the line number to 4 (" 381").
    EXPECT_EQ(sent(), "LOG[INFO ][parseMQTTData       : 381] Received JSON: {}\r\n");
}

TEST_F(Maintenance, LogLevelsAndFields) {
    struct Case {
        logLevel_t level;
        const char* func;
        int line;
        const char* expected;  // empty: nothing at all
    };
    // The first three levels print nothing, and 9 stands for a value outside the enumeration. The
    // field widths are minimums: 12345 takes five places and the 30-character name is printed
    // whole, while -3 is still padded to four.
    const Case cases[] = {
        {LOG_NONE, "f", 1, ""},
        {LOG_MAX, "f", 1, ""},
        {static_cast<logLevel_t>(9), "f", 1, ""},
        {LOG_DEBUG, "f", 7, "LOG[DEBUG][f                   :   7] m\r\n"},
        {LOG_WARN, "f", 12345, "LOG[WARN ][f                   :12345] m\r\n"},
        {LOG_ERROR, "a_function_name_longer_than_20", -3,
         "LOG[ERROR][a_function_name_longer_than_20:  -3] m\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // sent() returns all that was recorded, so without this a silent case would show the line
        // of the case before it.
        maintenance.chars.clear();
        fw([&] { LogPrint(c.level, c.func, c.line, "%s", "m"); });
        EXPECT_EQ(sent(), c.expected);
    }
}

TEST_F(Maintenance, LongMessageIsCutTo255Characters) {
    // The limit applies to the formatted message alone: the prefix and the closing "\r\n" still
    // come out whole around the 255 characters that remain.
    const std::string message(300, 'x');
    fw([&] { LogPrint(LOG_INFO, "f", 1, "%s", message.c_str()); });
    EXPECT_EQ(sent(), "LOG[INFO ][f                   :   1] " + std::string(255, 'x') + "\r\n");
}

TEST_F(Maintenance, LogMacroNamesTheCallerAndItsLine) {
    int line = 0;
    fw([&] {
        // The macro must stay on the line directly below this one, or the expected number no
        // longer matches.
        line = __LINE__ + 1;
        LOG_PRINT(LOG_WARN, "n=%d", 5);
    });
    char head[64];
    std::snprintf(head, sizeof head, "%4d] n=5\r\n", line);
    std::string out = sent();
    // Inside a lambda the enclosing function is called operator(). A search backwards from
    // position 0 can match only at the start, so this tests the prefix of the output.
    EXPECT_EQ(out.rfind("LOG[WARN ][operator()", 0), 0u) << out;
    EXPECT_NE(out.find(head), std::string::npos) << out;
}

TEST_F(Maintenance, LoggingWaitsForTheTransmitterOnEveryCharacter) {
    // Synchronous: the call returns only when the last character has gone into the shift
    // register, so a line of N characters holds the caller for N - 1 character times.
    const std::string expected = "LOG[INFO ][f                   :   1] 0123456789\r\n";
    Cycles t0 = board.now();
    fw([] { LogPrint(LOG_INFO, "f", 1, "0123456789"); });
    Cycles took = board.now() - t0;
    // The expected line has 50 characters, so the call must last between 49 and 50 character
    // times, about 4.25 to 4.34 ms at 115200 baud.
    Cycles ch = board.usart(2)->frame().char_time();
    EXPECT_GE(took, (expected.size() - 1) * ch);
    EXPECT_LE(took, expected.size() * ch);
    EXPECT_EQ(sent(), expected);
}

TEST_F(BoardTest, LedIsHighAfterInitAndTwoTogglesBringItBack) {
    const Pin led{'B', 11};
    std::vector<bool> levels;
    // The watch is registered before the init call so that level changes made during
    // initialisation are recorded. Only the last recorded level is judged below.
    board.pins().watch(led, [&](bool level) { levels.push_back(level); });
    fw([] { gd_eval_led_init(LED1); });
    EXPECT_TRUE(board.pins().is_output(led));
    EXPECT_TRUE(board.pins().level(led));
    ASSERT_FALSE(levels.empty());
    EXPECT_TRUE(levels.back());
    fw([] { gd_eval_led_toggle(LED1); });
    EXPECT_FALSE(board.pins().level(led));
    fw([] { gd_eval_led_toggle(LED1); });
    EXPECT_TRUE(board.pins().level(led));
}

TEST_F(BoardTest, ModemAndRs485PinsStartLowAndFollowTheirOperations) {
    const Pin pwr{'C', 1}, rst{'B', 8}, de{'A', 8}, pd2{'D', 2};
    fw([] {
        gd_EC800M_pin_init();
        gd_485_DE_pin_init();
    });
    for (Pin p : {pwr, rst, de}) {
        EXPECT_TRUE(board.pins().is_output(p)) << p.to_string();
        EXPECT_FALSE(board.pins().level(p)) << p.to_string();
    }
    struct Step {
        void (*op)(void);
        Pin pin;
        bool level;
    };
    // Each "up" is followed by its "down", so the second check sees the pin come back from high
    // and an operation without effect would fail. PD2 is not among the pins checked after
    // initialisation; its one operation has to leave it as a high output.
    const Step steps[] = {
        {gd_pull_EC800M_pwr_up, pwr, true}, {gd_pull_EC800M_pwr_down, pwr, false},
        {gd_pull_EC800M_rst_up, rst, true}, {gd_pull_EC800M_rst_down, rst, false},
        {gd_485_DE_tx, de, true},           {gd_485_DE_rx, de, false},
        {gd_EC800M_PD2_set, pd2, true},
    };
    for (const auto& s : steps) {
        fw([&] { s.op(); });
        EXPECT_TRUE(board.pins().is_output(s.pin)) << s.pin.to_string();
        EXPECT_EQ(board.pins().level(s.pin), s.level) << s.pin.to_string();
    }
}

TEST_F(BoardTest, KeyPressResetsOneSecondLater) {
    fw([] {
        systick_config();
        nvic_config();
        gd_eval_key_init(KEY_SYS_RECOVERY, KEY_MODE_EXTI);
    });
    // Shows that the initialisation itself causes no reset, before the key is touched.
    board.run_for(from_ms(20));
    ASSERT_EQ(board.reset_count(), 0u);
    const Cycles pressed = board.now();
    // A short press: down for 30 ms, then released long before the second is up.
    board.pins().drive({'A', 1}, false);
    // The timeline from the press is 30 ms down, no reset by 930 ms, and exactly one by 1130 ms.
    // Releasing the key early therefore does not cancel the reset.
    board.run_for(from_ms(30));
    board.pins().drive({'A', 1}, true);
    board.run_for(from_ms(900));
    EXPECT_EQ(board.reset_count(), 0u);
    board.run_for(from_ms(200));
    ASSERT_EQ(board.reset_count(), 1u);
    const ResetRecord& r = board.resets().back();
    EXPECT_EQ(r.cause, ResetCause::kSoftware);
    // A wait of 1000 ticks that starts part-way through a tick lasts between 999 and 1000 ms. The
    // extra 5 us leave room for the code around the wait.
    EXPECT_GE(r.at - pressed, from_ms(999));
    EXPECT_LE(r.at - pressed, from_ms(1000) + from_us(5));
}

TEST_F(BoardTest, KeyInGpioModeDoesNotReset) {
    fw([] {
        systick_config();
        nvic_config();
        gd_eval_key_init(KEY_SYS_RECOVERY, KEY_MODE_GPIO);
    });
    // Held low for 1500 ms, well past the second after which the interrupt mode resets. The read
    // that follows shows that the pin really was low all along the firmware's input path.
    board.pins().drive({'A', 1}, false);
    board.run_for(from_ms(1500));
    EXPECT_EQ(board.reset_count(), 0u);
    FlagStatus level = SET;
    fw([&] { level = gpio_input_bit_get(GPIOA, GPIO_PIN_1); });
    EXPECT_EQ(level, RESET);
}

TEST_F(BoardTest, InterruptPriorities) {
    fw([] {
        systick_config();
        nvic_config();
        gd_eval_key_init(KEY_SYS_RECOVERY, KEY_MODE_EXTI);
    });
    uint32_t grouping = 0;
    fw([&] { grouping = NVIC_GetPriorityGrouping(); });
    // 0x500: two bits of pre-emption priority above two bits of sub-priority.
    EXPECT_EQ(grouping, 5u);
    struct Case {
        IRQn_Type irq;
        uint32_t pre, sub;
    };
    // Priorities are compared as the packed 4-bit number: DMA0 channel 4 with 2 and 1 gives 2 << 2
    // | 1 = 9, and EXTI1 with 2 and 2 gives 10.
    const Case cases[] = {
        {SysTick_IRQn, 0, 0}, {USART0_IRQn, 0, 0},        {USART1_IRQn, 1, 0},
        {USART2_IRQn, 2, 0},  {DMA0_Channel4_IRQn, 2, 1}, {EXTI1_IRQn, 2, 2},
    };
    for (const auto& c : cases) {
        uint32_t priority = 99;
        bool enabled = true;
        fw([&] {
            priority = NVIC_GetPriority(c.irq);
            // System exceptions such as SysTick have negative numbers and no bit in the enable
            // registers, so for them the flag keeps its initial true. For USART1, number 38, this
            // reads bit 6 of the second word.
            if (c.irq >= 0) {
                enabled = (REG32(0xE000E100u + 4u * (c.irq / 32)) & (1u << (c.irq % 32))) != 0;
            }
        });
        EXPECT_EQ(priority, c.pre << 2 | c.sub) << "IRQ " << c.irq;
        EXPECT_TRUE(enabled) << "IRQ " << c.irq;
    }
}

struct FrameCase {
    uint32_t baud;
    uint8_t databits, stopbits, parity;
    Frame expected;
};

TEST_F(BoardTest, Rs485FramesFollowTheConfiguredSettings) {
    // Parity code 0 is none, 1 odd and 2 even. Three rows expect a frame other than the one asked
    // for: 7 bits without parity goes out with 8 data bits, parity code 3 gives 9 data bits
    // without parity, and 3 stop bits gives one.
    const FrameCase cases[] = {
        {9600, 8, 1, 2, {9600, 8, Parity::kEven, 1}},
        {9600, 8, 1, 1, {9600, 8, Parity::kOdd, 1}},
        {9600, 8, 1, 0, {9600, 8, Parity::kNone, 1}},
        {4800, 7, 1, 1, {4800, 7, Parity::kOdd, 1}},
        {4800, 7, 1, 2, {4800, 7, Parity::kEven, 1}},
        {2400, 7, 1, 0, {2400, 8, Parity::kNone, 1}},
        {19200, 8, 1, 3, {19200, 9, Parity::kNone, 1}},
        {19200, 8, 2, 0, {19200, 8, Parity::kNone, 2}},
        {1200, 8, 3, 2, {1200, 8, Parity::kEven, 1}},
    };
    LineRecorder bus;
    board.usart(1)->connect_tx(&bus);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.to_string());
        bus.chars.clear();
        fw([&] {
            config_485_port(USART1, c.baud, c.databits, c.stopbits, c.parity);
            usart_data_transmit(USART1, 0x35);
            // Waits until the whole frame has left, so that the next case does not reconfigure the
            // port in the middle of a character.
            while (usart_flag_get(USART1, USART_FLAG_TC) == RESET) {
                gd32_wait_hint();
            }
        });
        ASSERT_EQ(bus.chars.size(), 1u);
        const Frame got = bus.chars[0].frame;
        EXPECT_EQ(got.data_bits, c.expected.data_bits);
        EXPECT_EQ(got.parity, c.expected.parity);
        EXPECT_EQ(got.stop_bits, c.expected.stop_bits);
        // The divider gives the nominal rate to within a fraction of a percent.
        EXPECT_NEAR(got.baud, c.expected.baud, c.expected.baud / 200.0);
        // Taking over the measured rate removes the divider's rounding from the exact comparison
        // of frames. The byte 0x35 fits in 7 bits, so the short frames carry it unchanged.
        Frame nominal = c.expected;
        nominal.baud = got.baud;
        EXPECT_EQ(board.usart(1)->frame(), nominal);
        EXPECT_EQ(decode(bus.chars[0], nominal).value, 0x35);
    }
}

TEST_F(BoardTest, Rs485SetupOnAnotherPortChangesNothing) {
    fw([] { gd_com_init(USART0); });
    auto regs = [this](uint32_t base) {
        std::vector<uint32_t> v;
        // These offsets cover the divider and the control registers. Status and data, at 0x00 and
        // 0x04, are left out because they change with traffic.
        for (uint32_t off : {0x08u, 0x0Cu, 0x10u, 0x14u, 0x18u}) {
            v.push_back(board.bus_read32(base + off));
        }
        return v;
    };
    const auto usart0 = regs(USART0), usart1 = regs(USART1);
    fw([] { config_485_port(USART0, 9600, 7, 2, 1); });
    EXPECT_EQ(regs(USART0), usart0);
    EXPECT_EQ(regs(USART1), usart1);
}

TEST_F(BoardTest, Rs485ByteBeforeAnyExchangeIsDroppedAndTheLoopRuns) {
    fw([] {
        protocol = PROTOCOL_SELECT_NONE;
        systick_config();
        nvic_config();
        config_485_port(USART1, 9600, 8, 1, 0);
        gd_485_DE_pin_init();
    });
    SerialTx meter(board.scheduler(), "meter");
    meter.set_frame({9600, 8, Parity::kNone, 1});
    meter.connect(board.usart(1));
    // Three 10-bit characters at 9600 baud take about 3.1 ms, so they arrive between 10 and 13.2
    // ms, inside the 100 ms delay below.
    meter.send_at(board.now() + from_ms(10), {0x68, 0x11, 0x16});
    // The main loop keeps its pace while the bytes come and go.
    const Cycles t0 = board.now();
    fw([] { delay_1ms(100); }, from_ms(200));
    EXPECT_LE(board.now() - t0, from_ms(100));
    EXPECT_FALSE(meter.busy());
    // A receive, overrun or idle flag left standing would hold the interrupt line up and re-enter
    // the handler again and again, starving the main loop.
    EXPECT_FALSE(board.usart(1)->irq_level());
    EXPECT_EQ(board.usart(1)->stat() & (Usart::kRbne | Usart::kOrerr | Usart::kIdlef), 0u);
    EXPECT_EQ(board.usart(1)->overruns(), 0u);
}

}  // namespace
}  // namespace bsp_test
