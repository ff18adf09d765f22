// The recovery key.
#include "key.h"

#include "systick.h"

// Turns a key press into a gateway reset: the init sets up the key's pin and, in interrupt mode,
// routes its falling edge to the handler, which waits and then resets. Each table holds one fact
// per key, so a key number must stay below KEYn.
static const uint32_t KEY_PORT[KEYn] = {SYS_RECOVERY_KEY_GPIO_PORT};
static const uint32_t KEY_PIN[KEYn] = {SYS_RECOVERY_KEY_PIN};
static const rcu_periph_enum KEY_CLK[KEYn] = {SYS_RECOVERY_KEY_GPIO_CLK};
static const exti_line_enum KEY_EXTI_LINE[KEYn] = {SYS_RECOVERY_KEY_EXTI_LINE};
static const uint8_t KEY_PORT_SOURCE[KEYn] = {SYS_RECOVERY_KEY_EXTI_PORT_SOURCE};
static const uint8_t KEY_PIN_SOURCE[KEYn] = {SYS_RECOVERY_KEY_EXTI_PIN_SOURCE};
static const IRQn_Type KEY_IRQn[KEYn] = {SYS_RECOVERY_KEY_EXTI_IRQn};

void gd_eval_key_init(key_typedef_enum key_num, keymode_typedef_enum key_mode) {
    rcu_periph_clock_enable(KEY_CLK[key_num]);
    // The port source selected below sits in the AF registers, which take writes only while this
    // clock runs.
    rcu_periph_clock_enable(RCU_AF);
    gpio_init(KEY_PORT[key_num], GPIO_MODE_IN_FLOATING, GPIO_OSPEED_50MHZ, KEY_PIN[key_num]);

    if (key_mode == KEY_MODE_EXTI) {
        nvic_irq_enable(KEY_IRQn[key_num], 2U, 2U);
        gpio_exti_source_select(KEY_PORT_SOURCE[key_num], KEY_PIN_SOURCE[key_num]);
        exti_init(KEY_EXTI_LINE[key_num], EXTI_INTERRUPT, EXTI_TRIG_FALLING);
        exti_interrupt_flag_clear(KEY_EXTI_LINE[key_num]);
    }
}

// Every falling edge leads to a reset one second later, whatever the key does meanwhile. The
// tick pre-empts this handler, so the wait runs.
extern "C" void EXTI1_IRQHandler(void) {
    if (exti_interrupt_flag_get(KEY_EXTI_LINE[KEY_SYS_RECOVERY]) == RESET) {
        return;
    }
    // The USART2 and modem DMA interrupts share this handler's preemption level 2, so they wait
    // too.
    delay_1ms(1000U);
    exti_interrupt_flag_clear(KEY_EXTI_LINE[KEY_SYS_RECOVERY]);
    NVIC_SystemReset();
}
