// USART operations.
#include "chip_internal.h"

namespace {

// Status bits that software clears by writing 0; writing 1 to them, or to any read-only
// status bit, changes nothing.
constexpr uint32_t kStat0Bits = BITS(0, 9);

gd32::Reg32 usart_reg(uint32_t usart_periph, uint32_t idx) {
    return REG32(usart_periph + USART_REG_OFFSET(idx));
}

// Clears one status bit with a plain write instead of read-modify-write, so that a flag the
// hardware raises between the read and the write is not lost.
void clear_status_bit(uint32_t usart_periph, uint32_t idx) {
    usart_reg(usart_periph, idx) = kStat0Bits & ~BIT(USART_BIT_POS(idx));
}

}  // namespace

void usart_deinit(uint32_t usart_periph) {
    rcu_periph_reset_enum reset;
    switch (usart_periph) {
        case USART0:
            reset = RCU_USART0RST;
            break;
        case USART1:
            reset = RCU_USART1RST;
            break;
        case USART2:
            reset = RCU_USART2RST;
            break;
        default:
            return;
    }
    rcu_periph_reset_enable(reset);
    rcu_periph_reset_disable(reset);
}

void usart_baudrate_set(uint32_t usart_periph, uint32_t baudval) {
    if (baudval == 0U) {
        return;
    }
    // USART0 sits on APB2, the others on APB1. The divider counts sixteenths of the bus clock
    // per bit (16x oversampling): integer part in bits 15:4, fraction in bits 3:0.
    const uint32_t clock = rcu_clock_freq_get(usart_periph == USART0 ? CK_APB2 : CK_APB1);
    const uint32_t divider = (clock + baudval / 2U) / baudval;
    USART_BAUD(usart_periph) = divider & (USART_BAUD_INTDIV | USART_BAUD_FRADIV);
}

void usart_parity_config(uint32_t usart_periph, uint32_t paritycfg) {
    USART_CTL0(usart_periph)
        .modify(USART_CTL0_PM | USART_CTL0_PCEN, paritycfg & (USART_CTL0_PM | USART_CTL0_PCEN));
}

void usart_word_length_set(uint32_t usart_periph, uint32_t wlen) {
    USART_CTL0(usart_periph).modify(USART_CTL0_WL, wlen & USART_CTL0_WL);
}

void usart_stop_bit_set(uint32_t usart_periph, uint32_t stblen) {
    USART_CTL1(usart_periph).modify(USART_CTL1_STB, stblen & USART_CTL1_STB);
}

void usart_enable(uint32_t usart_periph) {
    USART_CTL0(usart_periph) |= USART_CTL0_UEN;
}

void usart_disable(uint32_t usart_periph) {
    USART_CTL0(usart_periph) &= ~USART_CTL0_UEN;
}

void usart_transmit_config(uint32_t usart_periph, uint32_t txconfig) {
    USART_CTL0(usart_periph).modify(USART_CTL0_TEN, txconfig & USART_CTL0_TEN);
}

void usart_receive_config(uint32_t usart_periph, uint32_t rxconfig) {
    USART_CTL0(usart_periph).modify(USART_CTL0_REN, rxconfig & USART_CTL0_REN);
}

void usart_data_transmit(uint32_t usart_periph, uint32_t data) {
    USART_DATA(usart_periph) = data & USART_DATA_DATA;
}

uint16_t usart_data_receive(uint32_t usart_periph) {
    return static_cast<uint16_t>(USART_DATA(usart_periph) & USART_DATA_DATA);
}

void usart_hardware_flow_rts_config(uint32_t usart_periph, uint32_t rtsconfig) {
    USART_CTL2(usart_periph).modify(USART_CTL2_RTSEN, rtsconfig & USART_CTL2_RTSEN);
}

void usart_hardware_flow_cts_config(uint32_t usart_periph, uint32_t ctsconfig) {
    USART_CTL2(usart_periph).modify(USART_CTL2_CTSEN, ctsconfig & USART_CTL2_CTSEN);
}

void usart_dma_receive_config(uint32_t usart_periph, uint32_t dmacmd) {
    USART_CTL2(usart_periph).modify(USART_CTL2_DENR, dmacmd & USART_CTL2_DENR);
}

void usart_dma_transmit_config(uint32_t usart_periph, uint32_t dmacmd) {
    USART_CTL2(usart_periph).modify(USART_CTL2_DENT, dmacmd & USART_CTL2_DENT);
}

FlagStatus usart_flag_get(uint32_t usart_periph, usart_flag_enum flag) {
    return (usart_reg(usart_periph, flag) & BIT(USART_BIT_POS(flag))) ? SET : RESET;
}

// Only TC, RBNE, LBD and CTS clear this way; IDLE, ORERR, NERR, FERR and PERR clear by reading
// the status register and then the data register.
void usart_flag_clear(uint32_t usart_periph, usart_flag_enum flag) {
    clear_status_bit(usart_periph, flag);
}

void usart_interrupt_enable(uint32_t usart_periph, usart_interrupt_enum interrupt) {
    usart_reg(usart_periph, interrupt) |= BIT(USART_BIT_POS(interrupt));
}

void usart_interrupt_disable(uint32_t usart_periph, usart_interrupt_enum interrupt) {
    usart_reg(usart_periph, interrupt) &= ~BIT(USART_BIT_POS(interrupt));
}

FlagStatus usart_interrupt_flag_get(uint32_t usart_periph, usart_interrupt_flag_enum int_flag) {
    const uint32_t flag = USART_FLAG_PART(int_flag);
    const uint32_t enable = USART_ENABLE_PART(int_flag);
    const bool enabled = (usart_reg(usart_periph, enable) & BIT(USART_BIT_POS(enable))) != 0U;
    if (!enabled) {
        return RESET;
    }
    return (usart_reg(usart_periph, flag) & BIT(USART_BIT_POS(flag))) ? SET : RESET;
}

void usart_interrupt_flag_clear(uint32_t usart_periph, usart_interrupt_flag_enum int_flag) {
    clear_status_bit(usart_periph, USART_FLAG_PART(int_flag));
}
