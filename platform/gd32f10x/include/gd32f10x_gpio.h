// General-purpose I/O ports A to E and the alternate-function I/O block.
// GD32F10x User Manual, General-purpose and alternate-function I/Os (GPIO and AFIO) >
// Register definition.
#pragma once

#include "gd32f10x_types.h"

#define GPIOA (GPIO_BASE + 0x00000000U)
#define GPIOB (GPIO_BASE + 0x00000400U)
#define GPIOC (GPIO_BASE + 0x00000800U)
#define GPIOD (GPIO_BASE + 0x00000C00U)
#define GPIOE (GPIO_BASE + 0x00001000U)
#define AFIO AFIO_BASE

// GPIO registers.
#define GPIO_CTL0(gpiox) REG32((gpiox) + 0x00U)   // pins 0-7: MD and CTL fields
#define GPIO_CTL1(gpiox) REG32((gpiox) + 0x04U)   // pins 8-15
#define GPIO_ISTAT(gpiox) REG32((gpiox) + 0x08U)  // input levels
#define GPIO_OCTL(gpiox) REG32((gpiox) + 0x0CU)   // output levels
#define GPIO_BOP(gpiox) REG32((gpiox) + 0x10U)    // bits 0-15 set, 16-31 clear
#define GPIO_BC(gpiox) REG32((gpiox) + 0x14U)     // bits 0-15 clear
#define GPIO_LOCK(gpiox) REG32((gpiox) + 0x18U)

// Per-pin 4-bit field of GPIO_CTL0/1: MD (bits 1:0) and CTL (bits 3:2).
#define GPIO_CTL_MD_MASK 0x3U
#define GPIO_CTL_CTL_MASK 0xCU
#define GPIO_CTL_FIELD_MASK 0xFU
#define GPIO_CTL_FIELD_SHIFT(pin) (4U * ((uint32_t)(pin)&7U))

// AFIO registers.
#define AFIO_EC REG32(AFIO + 0x00U)
#define AFIO_PCF0 REG32(AFIO + 0x04U)
#define AFIO_EXTISS(n) REG32(AFIO + 0x08U + 4U * (uint32_t)(n))  // n = 0..3, four lines each
#define AFIO_PCF1 REG32(AFIO + 0x1CU)

// AFIO_PCF0 fields used here.
#define AFIO_PCF0_USART0_REMAP BIT(2)
#define AFIO_PCF0_USART1_REMAP BIT(3)
#define AFIO_PCF0_USART2_REMAP BITS(4, 5)

// Pins.
#define GPIO_PIN_0 BIT(0)
#define GPIO_PIN_1 BIT(1)
#define GPIO_PIN_2 BIT(2)
#define GPIO_PIN_3 BIT(3)
#define GPIO_PIN_4 BIT(4)
#define GPIO_PIN_5 BIT(5)
#define GPIO_PIN_6 BIT(6)
#define GPIO_PIN_7 BIT(7)
#define GPIO_PIN_8 BIT(8)
#define GPIO_PIN_9 BIT(9)
#define GPIO_PIN_10 BIT(10)
#define GPIO_PIN_11 BIT(11)
#define GPIO_PIN_12 BIT(12)
#define GPIO_PIN_13 BIT(13)
#define GPIO_PIN_14 BIT(14)
#define GPIO_PIN_15 BIT(15)
#define GPIO_PIN_ALL BITS(0, 15)

// Modes for gpio_init: bits 1:0 are the CTL field, bit 2 marks an output (MD from the speed),
// bits 5:4 the pull level of an input with pull (written to OCTL).
#define GPIO_MODE_OUTPUT_FLAG 0x04U
#define GPIO_MODE_PULLDOWN_FLAG 0x10U
#define GPIO_MODE_PULLUP_FLAG 0x20U
#define GPIO_MODE_AIN 0x00U
#define GPIO_MODE_IN_FLOATING 0x01U
#define GPIO_MODE_IPD (0x02U | GPIO_MODE_PULLDOWN_FLAG)
#define GPIO_MODE_IPU (0x02U | GPIO_MODE_PULLUP_FLAG)
#define GPIO_MODE_OUT_PP (0x00U | GPIO_MODE_OUTPUT_FLAG)
#define GPIO_MODE_OUT_OD (0x01U | GPIO_MODE_OUTPUT_FLAG)
#define GPIO_MODE_AF_PP (0x02U | GPIO_MODE_OUTPUT_FLAG)
#define GPIO_MODE_AF_OD (0x03U | GPIO_MODE_OUTPUT_FLAG)

// Output speeds: the MD field of an output pin.
#define GPIO_OSPEED_10MHZ 0x01U
#define GPIO_OSPEED_2MHZ 0x02U
#define GPIO_OSPEED_50MHZ 0x03U

// Remaps for gpio_pin_remap_config: field shift in bits 4:0, width in bits 7:5, value in 15:8.
#define GPIO_REMAP_ENCODE(shift, width, value) \
    ((uint32_t)(shift) | ((uint32_t)(width) << 5) | ((uint32_t)(value) << 8))
#define GPIO_USART0_REMAP GPIO_REMAP_ENCODE(2, 1, 1)
#define GPIO_USART1_REMAP GPIO_REMAP_ENCODE(3, 1, 1)
#define GPIO_USART2_PARTIAL_REMAP GPIO_REMAP_ENCODE(4, 2, 1)
#define GPIO_USART2_FULL_REMAP GPIO_REMAP_ENCODE(4, 2, 3)

// EXTI sources for gpio_exti_source_select.
#define GPIO_PORT_SOURCE_GPIOA 0U
#define GPIO_PORT_SOURCE_GPIOB 1U
#define GPIO_PORT_SOURCE_GPIOC 2U
#define GPIO_PORT_SOURCE_GPIOD 3U
#define GPIO_PORT_SOURCE_GPIOE 4U
#define GPIO_PIN_SOURCE_0 0U
#define GPIO_PIN_SOURCE_1 1U
#define GPIO_PIN_SOURCE_2 2U
#define GPIO_PIN_SOURCE_3 3U
#define GPIO_PIN_SOURCE_4 4U
#define GPIO_PIN_SOURCE_5 5U
#define GPIO_PIN_SOURCE_6 6U
#define GPIO_PIN_SOURCE_7 7U
#define GPIO_PIN_SOURCE_8 8U
#define GPIO_PIN_SOURCE_9 9U
#define GPIO_PIN_SOURCE_10 10U
#define GPIO_PIN_SOURCE_11 11U
#define GPIO_PIN_SOURCE_12 12U
#define GPIO_PIN_SOURCE_13 13U
#define GPIO_PIN_SOURCE_14 14U
#define GPIO_PIN_SOURCE_15 15U

extern "C" {

typedef FlagStatus bit_status;

void gpio_deinit(uint32_t gpio_periph);
void gpio_afio_deinit(void);
// Sets every pin in `pin` (a mask) to `mode`; `speed` matters for outputs only.
void gpio_init(uint32_t gpio_periph, uint32_t mode, uint32_t speed, uint32_t pin);
void gpio_bit_set(uint32_t gpio_periph, uint32_t pin);
void gpio_bit_reset(uint32_t gpio_periph, uint32_t pin);
void gpio_bit_write(uint32_t gpio_periph, uint32_t pin, bit_status bit_value);
void gpio_port_write(uint32_t gpio_periph, uint16_t data);
FlagStatus gpio_input_bit_get(uint32_t gpio_periph, uint32_t pin);
uint16_t gpio_input_port_get(uint32_t gpio_periph);
FlagStatus gpio_output_bit_get(uint32_t gpio_periph, uint32_t pin);
uint16_t gpio_output_port_get(uint32_t gpio_periph);
void gpio_pin_remap_config(uint32_t remap, ControlStatus newvalue);
void gpio_exti_source_select(uint8_t output_port, uint8_t output_pin);

}  // extern "C"
