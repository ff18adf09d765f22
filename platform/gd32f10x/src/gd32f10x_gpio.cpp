// GPIO and AFIO operations.
#include "chip_internal.h"

namespace {

// Port bases lie 0x400 apart, so GPIOA + 0x800 gives 2.
uint32_t port_index(uint32_t gpio_periph) {
    return (gpio_periph - GPIOA) / 0x400U;
}

}  // namespace

void gpio_deinit(uint32_t gpio_periph) {
    // Relies on the ports' reset values being consecutive, starting at GPIOA's.
    const auto reset = static_cast<rcu_periph_reset_enum>(RCU_GPIOARST + port_index(gpio_periph));
    rcu_periph_reset_enable(reset);
    rcu_periph_reset_disable(reset);
}

void gpio_afio_deinit(void) {
    rcu_periph_reset_enable(RCU_AFRST);
    rcu_periph_reset_disable(RCU_AFRST);
}

void gpio_init(uint32_t gpio_periph, uint32_t mode, uint32_t speed, uint32_t pin) {
    // The 4-bit field: CTL in bits 3:2, MD (0 for inputs, the speed for outputs) in bits 1:0.
    uint32_t field = (mode & 0x3U) << 2;
    if (mode & GPIO_MODE_OUTPUT_FLAG) {
        field |= speed & GPIO_CTL_MD_MASK;
    }
    // An input with pull takes its direction from the output register.
    if (mode & GPIO_MODE_PULLDOWN_FLAG) {
        // Written before the mode changes, so the pin already pulls the right way when it becomes
        // an input.
        GPIO_BC(gpio_periph) = pin & GPIO_PIN_ALL;
    } else if (mode & GPIO_MODE_PULLUP_FLAG) {
        GPIO_BOP(gpio_periph) = pin & GPIO_PIN_ALL;
    }
    // The fields of all selected pins are gathered first, so each control register is modified at
    // most once: pins 0 to 7 go to index 0, pins 8 to 15 to index 1.
    uint32_t clear[2] = {0U, 0U};
    uint32_t set[2] = {0U, 0U};
    for (uint32_t i = 0; i < 16U; ++i) {
        if (pin & BIT(i)) {
            const uint32_t shift = GPIO_CTL_FIELD_SHIFT(i);
            clear[i / 8U] |= GPIO_CTL_FIELD_MASK << shift;
            set[i / 8U] |= field << shift;
        }
    }
    if (clear[0] != 0U) {
        GPIO_CTL0(gpio_periph).modify(clear[0], set[0]);
    }
    if (clear[1] != 0U) {
        GPIO_CTL1(gpio_periph).modify(clear[1], set[1]);
    }
}

void gpio_bit_set(uint32_t gpio_periph, uint32_t pin) {
    // Only the 1 bits act, so no read is needed and an interrupt changing another pin of the port
    // is not undone.
    GPIO_BOP(gpio_periph) = pin;
}

void gpio_bit_reset(uint32_t gpio_periph, uint32_t pin) {
    GPIO_BC(gpio_periph) = pin;
}

void gpio_bit_write(uint32_t gpio_periph, uint32_t pin, bit_status bit_value) {
    if (bit_value != RESET) {
        GPIO_BOP(gpio_periph) = pin;
    } else {
        GPIO_BC(gpio_periph) = pin;
    }
}

void gpio_port_write(uint32_t gpio_periph, uint16_t data) {
    GPIO_OCTL(gpio_periph) = data;
}

FlagStatus gpio_input_bit_get(uint32_t gpio_periph, uint32_t pin) {
    return (GPIO_ISTAT(gpio_periph) & pin) ? SET : RESET;
}

uint16_t gpio_input_port_get(uint32_t gpio_periph) {
    return static_cast<uint16_t>(GPIO_ISTAT(gpio_periph) & GPIO_PIN_ALL);
}

// Reads back the output register, not the level at the pin.
FlagStatus gpio_output_bit_get(uint32_t gpio_periph, uint32_t pin) {
    return (GPIO_OCTL(gpio_periph) & pin) ? SET : RESET;
}

uint16_t gpio_output_port_get(uint32_t gpio_periph) {
    return static_cast<uint16_t>(GPIO_OCTL(gpio_periph) & GPIO_PIN_ALL);
}

// remap packs the field's shift in bits 4:0, its width in 7:5 and its value in 15:8. For example,
// 0x342 means shift 2, width 2, value 3, so mask and shifted value are both 0xC. Anything but
// ENABLE clears the field.
void gpio_pin_remap_config(uint32_t remap, ControlStatus newvalue) {
    const uint32_t shift = remap & 0x1FU;
    const uint32_t width = (remap >> 5) & 0x7U;
    const uint32_t value = (remap >> 8) & 0xFFU;
    const uint32_t mask = ((1U << width) - 1U) << shift;
    AFIO_PCF0.modify(mask, newvalue == ENABLE ? (value << shift) & mask : 0U);
}

void gpio_exti_source_select(uint8_t output_port, uint8_t output_pin) {
    // Each register holds four 4-bit fields: pin 6 is in register 1 at shift 8.
    const uint32_t shift = 4U * (output_pin & 3U);
    AFIO_EXTISS(output_pin / 4U).modify(0xFU << shift, (output_port & 0xFU) << shift);
}
