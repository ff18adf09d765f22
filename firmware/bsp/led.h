// The status LED.
#pragma once

#include "gd32f10x.h"

typedef enum { LED1 = 0 } led_typedef_enum;

#define LEDn 1U

#define LED1_PIN GPIO_PIN_11
#define LED1_GPIO_PORT GPIOB
#define LED1_GPIO_CLK RCU_GPIOB

// Makes the LED pin a push-pull output; the line is high when this returns.
void gd_eval_led_init(led_typedef_enum lednum);
// Drives the LED pin to the opposite of its present level.
void gd_eval_led_toggle(led_typedef_enum lednum);
