// The status LED.
#include "led.h"

// Drives the LED from one pin and keeps no state in memory: the toggle takes the present level
// from the pin itself. The init has to run first, since it starts the port clock and makes the pin
// an output.
static const uint32_t GPIO_PORT[LEDn] = {LED1_GPIO_PORT};
static const uint32_t GPIO_PIN[LEDn] = {LED1_PIN};
static const rcu_periph_enum GPIO_CLK[LEDn] = {LED1_GPIO_CLK};

void gd_eval_led_init(led_typedef_enum lednum) {
    rcu_periph_clock_enable(GPIO_CLK[lednum]);
    gpio_init(GPIO_PORT[lednum], GPIO_MODE_OUT_PP, GPIO_OSPEED_50MHZ, GPIO_PIN[lednum]);
    gpio_bit_reset(GPIO_PORT[lednum], GPIO_PIN[lednum]);
    gpio_bit_set(GPIO_PORT[lednum], GPIO_PIN[lednum]);
}

void gd_eval_led_toggle(led_typedef_enum lednum) {
    // The input register reads an output pin's own level.
    if (gpio_input_bit_get(GPIO_PORT[lednum], GPIO_PIN[lednum]) == SET) {
        gpio_bit_reset(GPIO_PORT[lednum], GPIO_PIN[lednum]);
    } else {
        gpio_bit_set(GPIO_PORT[lednum], GPIO_PIN[lednum]);
    }
}
