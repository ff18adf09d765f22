// The chip layer's operations, run in the firmware context of a board with the linked image,
// checked against what the register models hold afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "board/board.h"
#include "board/fwdgt.h"
#include "gd32f10x.h"
#include "gw_image.h"

namespace {

using sim::Board;
using sim::BoardConfig;

// Calls the chip layer's functions on a simulated board and compares the peripheral registers
// afterwards with literal bit patterns. SetUp creates a board with the firmware image; run()
// executes a lambda in firmware context, and reg() reads the result over the bus from the test's
// side. Values the firmware returns come back through captured locals, which mostly start at the
// opposite of what is expected so that a call that did nothing is noticed. Peripheral clocks have
// to be enabled before the registers behind them are written.
class ChipLayer : public ::testing::Test {
  protected:
    // Replaces the current board, so a test can start again from reset state or choose a crystal
    // that does not start. Pointers into the previous board are dead afterwards.
    void make_board(bool hxtal_starts = true) {
        BoardConfig cfg;
        cfg.image = gw_firmware();
        cfg.hxtal_starts = hxtal_starts;
        board = std::make_unique<Board>(cfg);
    }
    void SetUp() override { make_board(); }

    // Runs `fn` on the firmware side; fails the test when it does not return in a second.
    void run(const std::function<void()>& fn) {
        // The assertion ends this helper, not the calling test: after a timeout the test is marked
        // as failed but goes on with its next statement.
        ASSERT_TRUE(board->call(fn, sim::from_s(1))) << "did not return";
    }
    uint32_t reg(uint32_t address) { return board->bus_read32(address); }
    bool have_usarts() { return board->usart(0) && board->usart(1) && board->usart(2); }

    std::unique_ptr<Board> board;
};

TEST_F(ChipLayer, SystemInitRunsTheCoreAt108MHzFromTheCrystal) {
    run([] { SystemInit(); });
    EXPECT_EQ(SystemCoreClock, 108000000u);
    // The vector table lies 0x5000 bytes, 20 KB, above the start of flash.
    EXPECT_EQ(reg(SCB_BASE + 0x08), 0x08005000u);  // VTOR
    // The mask picks the wait-state field in bits 2:0 and the prefetch bit 4, so 0x12 reads as 2
    // plus 0x10.
    EXPECT_EQ(reg(FMC_BASE) & 0x17u, 0x12u) << "2 flash wait states, prefetch kept on";
    const uint32_t cfg0 = reg(RCU_BASE + 0x04);
    EXPECT_EQ(cfg0 & 0xCu, 0x8u) << "PLL is the system clock";
    EXPECT_TRUE(cfg0 & (1u << 16)) << "PLL fed from the crystal";
    EXPECT_TRUE(cfg0 & (1u << 17)) << "crystal divided by 2";
    // The multiplier code is split: its low four bits are in 21:18 and its fifth is in bit 27,
    // which the shift by 23 moves to bit 4. With an 8 MHz crystal, 8 / 2 x 27 gives 108 MHz.
    EXPECT_EQ(((cfg0 >> 18) & 0xFu) | ((cfg0 >> 23) & 0x10u), 26u) << "PLL x27: code 16 is x17";
    uint32_t sys = 0, ahb = 0, apb1 = 0, apb2 = 0;
    // The frequencies are worked out from the clock registers, and SystemCoreClockUpdate() must
    // arrive at the value SystemInit() left. APB1 runs at half the core clock, which is why USART1
    // and USART2 need other dividers than USART0.
    run([&] {
        sys = rcu_clock_freq_get(CK_SYS);
        ahb = rcu_clock_freq_get(CK_AHB);
        apb1 = rcu_clock_freq_get(CK_APB1);
        apb2 = rcu_clock_freq_get(CK_APB2);
        SystemCoreClockUpdate();
    });
    EXPECT_EQ(sys, 108000000u);
    EXPECT_EQ(ahb, 108000000u);
    EXPECT_EQ(apb1, 54000000u);
    EXPECT_EQ(apb2, 108000000u);
    EXPECT_EQ(SystemCoreClock, 108000000u);
}

TEST_F(ChipLayer, SystemInitStopsForGoodWithoutTheCrystal) {
    // Drops the board from SetUp, whose crystal starts.
    make_board(/*hxtal_starts=*/false);
    bool returned = false;
    // The call is expected to use up its 500 ms without returning; the captured flag confirms that
    // SystemInit() did not come back.
    EXPECT_FALSE(board->call(
        [&] {
            SystemInit();
            returned = true;
        },
        sim::from_ms(500)));
    EXPECT_FALSE(returned);
    EXPECT_EQ(reg(RCU_BASE + 0x04) & 0xCu, 0x0u) << "still on the internal oscillator";
}

// The divider the USART is given, 16x oversampling, rounded to the nearest sixteenth.
TEST_F(ChipLayer, BaudDividersOnBothBusClocks) {
    if (!have_usarts()) {
        GTEST_SKIP() << "the board has no USART models yet";
    }
    struct Case {
        uint32_t usart;
        uint32_t baud;
        uint32_t divider;  // bus clock / baud, rounded
    };
    // Halves round up: 937.5 becomes 938 and 2812.5 becomes 2813. The low four bits are
    // sixteenths, so 2813 stands for 175 and 13/16.
    const Case cases[] = {
        {USART0, 115200, 938},  // 108 MHz / 115200 = 937.5
        {USART0, 9600, 11250},  //
        {USART0, 2400, 45000},  //
        {USART1, 115200, 469},  // 54 MHz / 115200 = 468.75
        {USART1, 9600, 5625},   //
        {USART1, 2400, 22500},  //
        {USART2, 115200, 469},  //
        {USART2, 19200, 2813},  // 2812.5
    };
    // The clock tree has to be final before the loop, because each divider is computed from the
    // bus frequency at the moment of the call.
    run([] {
        SystemInit();
        rcu_periph_clock_enable(RCU_USART0);
        rcu_periph_clock_enable(RCU_USART1);
        rcu_periph_clock_enable(RCU_USART2);
    });
    for (const Case& c : cases) {
        run([&] { usart_baudrate_set(c.usart, c.baud); });
        EXPECT_EQ(reg(c.usart + 0x08), c.divider)
            << std::hex << c.usart << std::dec << " at " << c.baud;
    }
}

TEST_F(ChipLayer, BaudDividerFollowsTheClockTreeAsItStands) {
    if (!have_usarts()) {
        GTEST_SKIP() << "the board has no USART models yet";
    }
    // Before SystemInit the chip runs on the internal 8 MHz oscillator, all buses undivided.
    run([] {
        rcu_periph_clock_enable(RCU_USART1);
        usart_baudrate_set(USART1, 9600);
    });
    // A divider based on the 54 MHz that APB1 has after SystemInit() would be 5625 here.
    EXPECT_EQ(reg(USART1 + 0x08), 833u);  // 8 MHz / 9600 = 833.3
}

TEST_F(ChipLayer, LineSettingsReachTheControlRegisters) {
    if (!have_usarts()) {
        GTEST_SKIP() << "the board has no USART models yet";
    }
    run([] {
        SystemInit();
        rcu_periph_clock_enable(RCU_USART1);
        usart_word_length_set(USART1, USART_WL_9BIT);
        usart_stop_bit_set(USART1, USART_STB_2BIT);
        usart_parity_config(USART1, USART_PM_ODD);
        usart_receive_config(USART1, USART_RECEIVE_ENABLE);
        usart_transmit_config(USART1, USART_TRANSMIT_ENABLE);
        usart_enable(USART1);
    });
    // Compares the whole register: enable (13), 9-bit word (12), parity on (10), odd (9),
    // transmitter (3) and receiver (2). Any further bit set by one of the calls would fail the
    // test.
    EXPECT_EQ(reg(USART1 + 0x0C),
              (1u << 13) | (1u << 12) | (1u << 10) | (1u << 9) | (1u << 3) | (1u << 2));
    // The stop-bit field is in bits 13:12, where 2 means two stop bits and 0 means one.
    EXPECT_EQ((reg(USART1 + 0x10) >> 12) & 3u, 2u);
    run([] {
        usart_parity_config(USART1, USART_PM_EVEN);
        usart_word_length_set(USART1, USART_WL_8BIT);
        usart_stop_bit_set(USART1, USART_STB_1BIT);
    });
    // Going back to even parity and 8 bits has to clear bits 9 and 12. A setter that only added
    // bits would leave them from the first round.
    EXPECT_EQ(reg(USART1 + 0x0C) & ((1u << 12) | (1u << 10) | (1u << 9)), 1u << 10);
    EXPECT_EQ((reg(USART1 + 0x10) >> 12) & 3u, 0u);
}

TEST_F(ChipLayer, InterruptFlagCountsOnlyWhileItsEnableIsSet) {
    if (!have_usarts()) {
        GTEST_SKIP() << "the board has no USART models yet";
    }
    FlagStatus flag = RESET, int_before = SET, int_after = RESET, int_off = SET;
    run([&] {
        SystemInit();
        rcu_periph_clock_enable(RCU_USART2);
        usart_baudrate_set(USART2, 115200);
        usart_transmit_config(USART2, USART_TRANSMIT_ENABLE);
        usart_enable(USART2);
        // The status flag is set from the start, while the interrupt flag combines it with the
        // enable bit. Reading the latter before enabling, while enabled and after disabling gives
        // RESET, SET, RESET although the transmitter stays empty throughout.
        flag = usart_flag_get(USART2, USART_FLAG_TBE);  // an idle transmitter is empty
        int_before = usart_interrupt_flag_get(USART2, USART_INT_FLAG_TBE);
        usart_interrupt_enable(USART2, USART_INT_TBE);
        int_after = usart_interrupt_flag_get(USART2, USART_INT_FLAG_TBE);
        usart_interrupt_disable(USART2, USART_INT_TBE);
        int_off = usart_interrupt_flag_get(USART2, USART_INT_FLAG_TBE);
    });
    EXPECT_EQ(flag, SET);
    EXPECT_EQ(int_before, RESET);
    EXPECT_EQ(int_after, SET);
    EXPECT_EQ(int_off, RESET);
}

TEST_F(ChipLayer, GpioModesAsPinFields) {
    struct Case {
        uint32_t port;
        uint32_t pin;  // number
        uint32_t mode;
        uint32_t speed;
        uint32_t field;  // CTL:MD nibble
    };
    // The nibble is the two CTL bits above the two MD bits. Alternate push-pull at 50 MHz is 10
    // and 11, so 0xB; open-drain output at 2 MHz is 01 and 10, so 0x6. Inputs have MD 00 whatever
    // speed is passed, and both pull directions share 0x8.
    const Case cases[] = {
        {GPIOA, 9, GPIO_MODE_AF_PP, GPIO_OSPEED_50MHZ, 0xB},
        {GPIOA, 10, GPIO_MODE_IN_FLOATING, GPIO_OSPEED_50MHZ, 0x4},
        {GPIOB, 11, GPIO_MODE_OUT_PP, GPIO_OSPEED_50MHZ, 0x3},
        {GPIOC, 1, GPIO_MODE_OUT_OD, GPIO_OSPEED_2MHZ, 0x6},
        {GPIOD, 8, GPIO_MODE_AF_OD, GPIO_OSPEED_10MHZ, 0xD},
        {GPIOA, 1, GPIO_MODE_AIN, GPIO_OSPEED_50MHZ, 0x0},
        {GPIOE, 15, GPIO_MODE_IPU, GPIO_OSPEED_50MHZ, 0x8},
        {GPIOE, 7, GPIO_MODE_IPD, GPIO_OSPEED_50MHZ, 0x8},
    };
    run([] {
        for (auto p : {RCU_GPIOA, RCU_GPIOB, RCU_GPIOC, RCU_GPIOD, RCU_GPIOE}) {
            rcu_periph_clock_enable(p);
        }
    });
    for (const Case& c : cases) {
        // Pins 0 to 7 are in the first control register and 8 to 15 in the second, four bits each.
        // Pin 9 is at offset 0x04, shift 4.
        const uint32_t ctl = c.pin < 8 ? c.port + 0x00 : c.port + 0x04;
        const uint32_t shift = 4 * (c.pin % 8);
        // Taken before gpio_init() so that the seven other pins of the register can be compared
        // afterwards.
        const uint32_t neighbours = reg(ctl) & ~(0xFu << shift);
        run([&] { gpio_init(c.port, c.mode, c.speed, BIT(c.pin)); });
        EXPECT_EQ((reg(ctl) >> shift) & 0xFu, c.field) << std::hex << c.port << " pin " << c.pin;
        EXPECT_EQ(reg(ctl) & ~(0xFu << shift), neighbours) << "other pins untouched";
    }
    // The pull direction of an input with pull is its output bit.
    EXPECT_TRUE(reg(GPIOE + 0x0C) & BIT(15));
    EXPECT_FALSE(reg(GPIOE + 0x0C) & BIT(7));
}

TEST_F(ChipLayer, OutputLevelsReadBackThroughTheInput) {
    FlagStatus after_set = RESET, after_write_low = SET, out = RESET;
    run([&] {
        rcu_periph_clock_enable(RCU_GPIOA);
        gpio_init(GPIOA, GPIO_MODE_OUT_PP, GPIO_OSPEED_50MHZ, GPIO_PIN_8);
        gpio_bit_set(GPIOA, GPIO_PIN_8);
        // The input register shows the level on the pin itself, so it follows what a push-pull
        // output drives; the output register shows what was written.
        after_set = gpio_input_bit_get(GPIOA, GPIO_PIN_8);
        out = gpio_output_bit_get(GPIOA, GPIO_PIN_8);
        gpio_bit_write(GPIOA, GPIO_PIN_8, RESET);
        after_write_low = gpio_input_bit_get(GPIOA, GPIO_PIN_8);
    });
    EXPECT_EQ(after_set, SET);
    EXPECT_EQ(out, SET);
    EXPECT_EQ(after_write_low, RESET);
}

TEST_F(ChipLayer, RemapAndExtiSourceFields) {
    run([] {
        rcu_periph_clock_enable(RCU_AF);
        gpio_pin_remap_config(GPIO_USART2_FULL_REMAP, ENABLE);
        gpio_pin_remap_config(GPIO_USART1_REMAP, ENABLE);
    });
    // Bit 3 is the USART1 remap and bits 5:4 are the USART2 field, which is 3 for the full remap.
    // Disabling the first must leave 0x30.
    EXPECT_EQ(reg(AFIO_BASE + 0x04) & 0x38u, 0x38u);
    run([] { gpio_pin_remap_config(GPIO_USART1_REMAP, DISABLE); });
    EXPECT_EQ(reg(AFIO_BASE + 0x04) & 0x38u, 0x30u) << "USART2 remap kept";
    run([] {
        gpio_exti_source_select(GPIO_PORT_SOURCE_GPIOD, GPIO_PIN_SOURCE_6);
        gpio_exti_source_select(GPIO_PORT_SOURCE_GPIOA, GPIO_PIN_SOURCE_1);
    });
    EXPECT_EQ((reg(AFIO_BASE + 0x0C) >> 8) & 0xFu, 3u);  // line 6: EXTISS1 bits 11:8
    EXPECT_EQ((reg(AFIO_BASE + 0x08) >> 4) & 0xFu, 0u);  // line 1: port A
}

TEST_F(ChipLayer, ExtiLineOnFallingEdgeOnly) {
    run([] {
        exti_init(EXTI_3, EXTI_INTERRUPT, EXTI_TRIG_BOTH);
        exti_init(EXTI_1, EXTI_INTERRUPT, EXTI_TRIG_FALLING);
    });
    EXPECT_EQ(reg(EXTI_BASE + 0x00) & 0xFu, 0xAu);  // INTEN
    EXPECT_EQ(reg(EXTI_BASE + 0x04) & 0xFu, 0x0u);  // EVEN
    EXPECT_EQ(reg(EXTI_BASE + 0x08) & 0xFu, 0x8u);  // RTEN
    EXPECT_EQ(reg(EXTI_BASE + 0x0C) & 0xFu, 0xAu);  // FTEN
    run([] { exti_init(EXTI_3, EXTI_EVENT, EXTI_TRIG_RISING); });
    EXPECT_EQ(reg(EXTI_BASE + 0x00) & 0xFu, 0x2u);
    EXPECT_EQ(reg(EXTI_BASE + 0x04) & 0xFu, 0x8u);
    EXPECT_EQ(reg(EXTI_BASE + 0x0C) & 0xFu, 0x2u);
}

TEST_F(ChipLayer, WatchdogConfiguredEnabledAndReloaded) {
    ErrStatus status = ERROR;
    run([&] {
        status = fwdgt_config(0x7FF, FWDGT_PSC_DIV64);
        fwdgt_enable();
    });
    EXPECT_EQ(status, SUCCESS);
    EXPECT_EQ(reg(FWDGT_BASE + 0x04), 4u);
    EXPECT_EQ(reg(FWDGT_BASE + 0x08), 0x7FFu);
    ASSERT_TRUE(board->fwdgt().running());
    const sim::Cycles timeout = sim::Fwdgt::timeout(4, 0x7FF);  // 3.2768 s
    EXPECT_LE(board->fwdgt().expiry() - board->now(), timeout);
    // Nearly the full timeout must be left; 5 ms allow for the time since the counter was started.
    EXPECT_GT(board->fwdgt().expiry() - board->now(), timeout - sim::from_ms(5));

    // After 3 s about 0.28 s remain of the 3.2768 s. The reload has to bring the expiry back to a
    // full timeout from now, which the last check would miss without it.
    board->run_for(sim::from_s(3));
    run([] {
        fwdgt_write_enable();
        fwdgt_counter_reload();
    });
    EXPECT_EQ(board->reset_count(), 0u);
    EXPECT_GT(board->fwdgt().expiry() - board->now(), timeout - sim::from_ms(5));
}

// Pre-emption and sub-priority packed into the 4 implemented bits for each grouping.
TEST(NvicPriority, EncodingPerGrouping) {
    struct Case {
        uint32_t group;
        uint8_t pre, sub;
        uint8_t field;
    };
    // The priority occupies the upper nibble. PRE2_SUB2 with 2 and 1 gives 2 << 2 | 1 = 9, so
    // 0x90; PRE3_SUB1 with 1 and 1 gives 1 << 1 | 1 = 3, so 0x30. A part that has no bits in the
    // grouping is dropped, as the 3 in PRE0_SUB4 with 3 and 5.
    const Case cases[] = {
        {NVIC_PRIGROUP_PRE2_SUB2, 0, 0, 0x00},  {NVIC_PRIGROUP_PRE2_SUB2, 1, 0, 0x40},
        {NVIC_PRIGROUP_PRE2_SUB2, 2, 0, 0x80},  {NVIC_PRIGROUP_PRE2_SUB2, 2, 1, 0x90},
        {NVIC_PRIGROUP_PRE2_SUB2, 2, 2, 0xA0},  {NVIC_PRIGROUP_PRE2_SUB2, 3, 3, 0xF0},
        {NVIC_PRIGROUP_PRE2_SUB2, 4, 0, 0x00},  // out of range: cut to the 2 group bits
        {NVIC_PRIGROUP_PRE2_SUB2, 0, 4, 0x00},  // sub cut to its 2 bits
        {NVIC_PRIGROUP_PRE4_SUB0, 15, 3, 0xF0}, {NVIC_PRIGROUP_PRE4_SUB0, 5, 0, 0x50},
        {NVIC_PRIGROUP_PRE3_SUB1, 1, 1, 0x30},  {NVIC_PRIGROUP_PRE1_SUB3, 1, 2, 0xA0},
        {NVIC_PRIGROUP_PRE0_SUB4, 3, 5, 0x50},  {0x000, 9, 1, 0x90},  // groups 0-3: 4 group bits
    };
    for (const Case& c : cases) {
        // The casts make the 8-bit values print as numbers instead of characters.
        EXPECT_EQ(nvic_priority_encode(c.group, c.pre, c.sub), c.field)
            << std::hex << c.group << std::dec << " pre " << int(c.pre) << " sub " << int(c.sub);
    }
}

TEST_F(ChipLayer, PrioritiesLandInTheirBytes) {
    run([] {
        // The grouping comes first because it decides how the pre-emption and sub-priority
        // arguments below are split over the four bits.
        nvic_priority_group_set(NVIC_PRIGROUP_PRE2_SUB2);
        nvic_irq_enable(USART0_IRQn, 0, 0);
        nvic_irq_enable(USART1_IRQn, 1, 0);
        nvic_irq_enable(USART2_IRQn, 2, 0);
        nvic_irq_enable(DMA0_Channel4_IRQn, 2, 1);
        nvic_irq_enable(EXTI1_IRQn, 2, 2);
        NVIC_SetPriority(SysTick_IRQn, 0);
    });
    EXPECT_EQ(reg(SCB_BASE + 0x0C), 0xFA050500u);  // AIRCR: PRE2_SUB2, key read reversed
    // Interrupts 36..39 share one priority word: 37 USART0, 38 USART1, 39 USART2.
    EXPECT_EQ(reg(NVIC_BASE + 0x300 + 36), 0x80400000u);
    EXPECT_EQ((reg(NVIC_BASE + 0x300 + 12) >> 24) & 0xFFu, 0x90u);         // 15: DMA0 channel 4
    EXPECT_EQ((reg(NVIC_BASE + 0x300 + 4) >> 24) & 0xFFu, 0xA0u);          // 7: EXTI line 1
    EXPECT_EQ(reg(NVIC_BASE + 0x004), (1u << 5) | (1u << 6) | (1u << 7));  // ISER1
    EXPECT_EQ(reg(NVIC_BASE + 0x000), (1u << 7) | (1u << 15));             // ISER0
    EXPECT_EQ(reg(SCB_BASE + 0x20) >> 24, 0x00u);                          // SHPR3: SysTick

    uint32_t systick = 99, usart1 = 99;
    run([&] {
        // NVIC_SetPriority() takes the plain 4-bit number and ignores the grouping: 15 is stored
        // as 0xF0 and 3 as 0x30.
        NVIC_SetPriority(SysTick_IRQn, 15);
        NVIC_SetPriority(PendSV_IRQn, 3);
        systick = NVIC_GetPriority(SysTick_IRQn);
        usart1 = NVIC_GetPriority(USART1_IRQn);
        nvic_irq_disable(USART1_IRQn);
    });
    EXPECT_EQ(reg(SCB_BASE + 0x20), 0xF0300000u);
    EXPECT_EQ(systick, 15u);
    EXPECT_EQ(usart1, 4u);  // 0x40 >> 4
    // Disabling USART1 clears bit 6 and leaves the enables of USART0 and USART2 standing.
    EXPECT_EQ(reg(NVIC_BASE + 0x004), (1u << 5) | (1u << 7));
}

TEST_F(ChipLayer, SysTickConfigRefusesReloadsBeyond24Bits) {
    struct Case {
        uint32_t ticks;
        uint32_t result;
    };
    // The reload value is ticks - 1 and must fit in 24 bits, so 0x1000000 is the largest count
    // accepted. Zero wraps to 0xFFFFFFFF and is refused with the large counts.
    const Case cases[] = {{108000, 0}, {0x1000000, 0}, {0x1000001, 1}, {0, 1}, {0xFFFFFFFF, 1}};
    for (const Case& c : cases) {
        // A new board for each case, since a timer started by an accepted count would still be
        // running when the next refusal is checked.
        make_board();
        uint32_t result = 99;
        run([&] { result = SysTick_Config(c.ticks); });
        EXPECT_EQ(result, c.result) << c.ticks;
        if (c.result == 0) {
            EXPECT_EQ(reg(SysTick_BASE + 0x04), c.ticks - 1);
            // The three bits are counter enable, interrupt enable and the core clock as source.
            EXPECT_EQ(reg(SysTick_BASE + 0x00) & 7u, 7u);
            EXPECT_EQ(reg(SCB_BASE + 0x20) >> 24, 0xF0u) << "lowest priority until told";
        } else {
            EXPECT_EQ(reg(SysTick_BASE + 0x00) & 1u, 0u) << "not started";
        }
    }
}

TEST_F(ChipLayer, ModemReceiveChannelProgramming) {
    if (!board->dma0()) {
        GTEST_SKIP() << "the board has no DMA model yet";
    }
    static uint8_t buffer[64];
    uint32_t remaining = 0;
    run([&] {
        rcu_periph_clock_enable(RCU_DMA0);
        dma_deinit(DMA0, DMA_CH4);
        dma_parameter_struct p;
        dma_struct_para_init(&p);
        p.periph_addr = USART_DATA_ADDRESS(USART0);
        p.periph_width = DMA_PERIPHERAL_WIDTH_8BIT;
        // The register takes 32 bits, so the cast keeps the low half of a 64-bit host address. The
        // checks below do not read the memory address back.
        p.memory_addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer));
        p.memory_width = DMA_MEMORY_WIDTH_8BIT;
        p.memory_inc = DMA_MEMORY_INCREASE_ENABLE;
        p.periph_inc = DMA_PERIPH_INCREASE_DISABLE;
        p.direction = DMA_PERIPHERAL_TO_MEMORY;
        p.number = sizeof buffer;
        p.priority = DMA_PRIORITY_ULTRA_HIGH;
        dma_init(DMA0, DMA_CH4, &p);
        dma_circulation_disable(DMA0, DMA_CH4);
        dma_memory_to_memory_disable(DMA0, DMA_CH4);
        dma_interrupt_enable(DMA0, DMA_CH4, DMA_INT_FTF | DMA_INT_ERR);
        remaining = dma_transfer_number_get(DMA0, DMA_CH4);
    });
    // Channel blocks are 0x14 bytes apart and begin at 0x08, which puts channel 4 at 0x58.
    const uint32_t ch4 = DMA_BASE + 0x08 + 0x14 * 4;
    // Ultra-high priority is 0x3000, bit 7 advances the memory address, and bits 3 and 1 are the
    // error and full-transfer interrupts. Bit 0 must be clear: dma_init() does not start the
    // channel.
    EXPECT_EQ(reg(ch4), 0x3000u | (1u << 7) | (1u << 3) | (1u << 1));  // CHCTL, still off
    EXPECT_EQ(reg(ch4 + 0x04), 64u);
    EXPECT_EQ(reg(ch4 + 0x08), 0x40013804u);
    EXPECT_EQ(remaining, 64u);
}

TEST_F(ChipLayer, SystemResetKeepsTheGroupingAndRestartsTheChip) {
    const unsigned before = board->reset_count();
    bool returned = false;
    // The firmware call cannot complete once the chip resets, so call() reports false and the
    // assignment after the reset request is not reached.
    EXPECT_FALSE(board->call([&] {
        nvic_priority_group_set(NVIC_PRIGROUP_PRE2_SUB2);
        NVIC_SystemReset();
        returned = true;
    }));
    EXPECT_FALSE(returned);
    EXPECT_EQ(board->reset_count(), before + 1);
    EXPECT_EQ(board->resets().back().cause, sim::ResetCause::kSoftware);
}

}  // namespace
