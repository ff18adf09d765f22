// The serial ports, the RS-485 direction pin, the modem control lines, the interrupt priorities
// and the modem receive DMA.
#include "usart.h"

#include <cstring>

#include "systick.h"

// Port table, indexed 0 (USART0), 1 (USART1), 2 (USART2).
static const rcu_periph_enum COM_CLK[COMn] = {RCU_USART0, RCU_USART1, RCU_USART2};
// PD8 and PD9, the pins of index 2, carry USART2 only after the full remap in gd_com_init.
static const uint32_t COM_TX_PIN[COMn] = {GPIO_PIN_9, GPIO_PIN_2, GPIO_PIN_8};
static const uint32_t COM_RX_PIN[COMn] = {GPIO_PIN_10, GPIO_PIN_3, GPIO_PIN_9};
static const uint32_t COM_GPIO_PORT[COMn] = {GPIOA, GPIOA, GPIOD};
static const rcu_periph_enum COM_GPIO_CLK[COMn] = {RCU_GPIOA, RCU_GPIOA, RCU_GPIOD};
static const IRQn_Type COM_IT_HANDLER[COMn] = {USART0_IRQn, USART1_IRQn, USART2_IRQn};
static const uint32_t COM_BAUDTATE[COMn] = {COM_EC800_BAUDRATE, COM_485_BAUDRATE, COM_232_BAUDRATE};

uint8_t UART0_RX_BUF[UART0_RX_LEN + 1];
volatile uint8_t UART0_RX_STAT = 0U;
volatile uint8_t UART0_RX_MQTT_SUB_STAT = 0U;

// Size of the channel's present target. The channel does not reload its count when it is
// enabled again, so every re-arm writes it back.
static uint32_t dma_rx_size = UART0_RX_LEN;

// Any port other than USART1 and USART2 gets index 0, the USART0 entry.
static uint32_t com_index(uint32_t com) {
    if (com == USART1) {
        return 1U;
    }
    if (com == USART2) {
        return 2U;
    }
    return 0U;
}

// Both clocks come first because registers of an unclocked peripheral ignore writes. The transmit
// pin is handed to the USART as a push-pull output, the receive pin stays an input.
static void com_pins_init(uint32_t index) {
    rcu_periph_clock_enable(COM_GPIO_CLK[index]);
    rcu_periph_clock_enable(COM_CLK[index]);
    gpio_init(COM_GPIO_PORT[index], GPIO_MODE_AF_PP, GPIO_OSPEED_50MHZ, COM_TX_PIN[index]);
    gpio_init(COM_GPIO_PORT[index], GPIO_MODE_IN_FLOATING, GPIO_OSPEED_50MHZ, COM_RX_PIN[index]);
}

void gd_com_init(uint32_t com) {
    uint32_t index = com_index(com);
    if (com == USART2) {
        rcu_periph_clock_enable(RCU_AF);
        gpio_pin_remap_config(GPIO_USART2_FULL_REMAP, ENABLE);
    }
    com_pins_init(index);

    // Puts the port's registers back to their reset values, so nothing from an earlier setup
    // survives into the settings below.
    usart_deinit(com);
    usart_baudrate_set(com, COM_BAUDTATE[index]);
    usart_word_length_set(com, USART_WL_8BIT);
    usart_stop_bit_set(com, USART_STB_1BIT);
    usart_parity_config(com, USART_PM_NONE);
    usart_hardware_flow_rts_config(com, USART_RTS_DISABLE);
    usart_hardware_flow_cts_config(com, USART_CTS_DISABLE);
    usart_receive_config(com, USART_RECEIVE_ENABLE);
    usart_transmit_config(com, USART_TRANSMIT_ENABLE);
    usart_enable(com);

    // One interrupt per received byte and one when the line falls quiet after a frame. Both arrive
    // at the port's single handler, and only once nvic_config has enabled it.
    usart_interrupt_enable(com, USART_INT_RBNE);
    usart_interrupt_enable(com, USART_INT_IDLE);
}

// Sets the field bus port to the given line settings and ignores a call for any port but USART1.
// There is no deinit here, so each setting is written again explicitly, even those that
// gd_com_init already made.
void config_485_port(uint32_t com, uint32_t baudrate, uint8_t databits, uint8_t stopbits,
                     uint8_t parity) {
    if (com != USART1) {
        return;
    }
    // The parity bit is the word's top bit, so it counts towards the word length.
    uint32_t wordbits = databits + ((parity != 0U) ? 1U : 0U);

    com_pins_init(com_index(com));

    usart_baudrate_set(com, baudrate);
    // 8 data bits with even parity make 9 and select the 9-bit word; 7 with parity or 8 without
    // make 8. A sum other than 9 selects the 8-bit word.
    usart_word_length_set(com, (wordbits == 9U) ? USART_WL_9BIT : USART_WL_8BIT);
    usart_stop_bit_set(com, (stopbits == 2U) ? USART_STB_2BIT : USART_STB_1BIT);
    if (parity == 1U) {
        usart_parity_config(com, USART_PM_ODD);
    } else if (parity == 2U) {
        usart_parity_config(com, USART_PM_EVEN);
    } else {
        usart_parity_config(com, USART_PM_NONE);
    }
    usart_hardware_flow_rts_config(com, USART_RTS_DISABLE);
    usart_hardware_flow_cts_config(com, USART_CTS_DISABLE);
    usart_receive_config(com, USART_RECEIVE_ENABLE);
    usart_transmit_config(com, USART_TRANSMIT_ENABLE);
    usart_enable(com);

    usart_interrupt_enable(com, USART_INT_RBNE);
    usart_interrupt_enable(com, USART_INT_IDLE);
    // Drops a transmission-complete flag still standing from before, so it is not taken for the
    // end of the next frame.
    usart_flag_clear(com, USART_FLAG_TC);
}

// Programs DMA0 channel 4 from the modem port's data register into `buffer`.
static void dma_rx_setup(uint8_t* buffer, uint32_t size) {
    // Leaves the channel disabled with its interrupts off, because the deinit clears them; the
    // caller enables the interrupts it wants and then the channel. The hardware writes into the
    // buffer on its own, so the buffer must stay valid for as long as the channel runs.
    dma_parameter_struct dma_init_struct;

    rcu_periph_clock_enable(RCU_DMA0);
    dma_deinit(DMA0, DMA_CH4);
    dma_struct_para_init(&dma_init_struct);
    dma_init_struct.direction = DMA_PERIPHERAL_TO_MEMORY;
    dma_init_struct.memory_addr = (uint32_t)(uintptr_t)buffer;
    dma_init_struct.memory_inc = DMA_MEMORY_INCREASE_ENABLE;
    dma_init_struct.memory_width = DMA_MEMORY_WIDTH_8BIT;
    dma_init_struct.number = size;
    dma_init_struct.periph_addr = USART_DATA_ADDRESS(USART0);
    dma_init_struct.periph_inc = DMA_PERIPH_INCREASE_DISABLE;
    dma_init_struct.periph_width = DMA_PERIPHERAL_WIDTH_8BIT;
    dma_init_struct.priority = DMA_PRIORITY_ULTRA_HIGH;
    dma_init(DMA0, DMA_CH4, &dma_init_struct);
    // Without circulation the channel stops after `size` bytes and takes nothing more until
    // dma_rearm or a new setup.
    dma_circulation_disable(DMA0, DMA_CH4);
    dma_memory_to_memory_disable(DMA0, DMA_CH4);
    dma_rx_size = size;

    usart_dma_receive_config(USART0, USART_DENR_ENABLE);
}

void dma_config(void) {
    // The count stays UART0_RX_LEN: the byte after it is the text's guard and is never written.
    dma_rx_setup(UART0_RX_BUF, UART0_RX_LEN);
    dma_interrupt_enable(DMA0, DMA_CH4, DMA_INT_FTF);
    dma_interrupt_enable(DMA0, DMA_CH4, DMA_INT_HTF);
    dma_interrupt_enable(DMA0, DMA_CH4, DMA_INT_ERR);
    dma_channel_enable(DMA0, DMA_CH4);
}

// Moves modem reception to another buffer. The half-transfer interrupt is not enabled here, so it
// stays off until dma_config runs again.
void dma_config_change(char* dmaBuffer, uint32_t bufferSize) {
    dma_rx_setup(reinterpret_cast<uint8_t*>(dmaBuffer), bufferSize);
    dma_interrupt_enable(DMA0, DMA_CH4, DMA_INT_FTF);
    dma_interrupt_enable(DMA0, DMA_CH4, DMA_INT_ERR);
    dma_channel_enable(DMA0, DMA_CH4);
}

// The count register accepts a write only while the channel is disabled, hence the order. Enabling
// it again also restarts at the beginning of the present buffer, whichever setup chose it.
void dma_rearm(void) {
    dma_channel_disable(DMA0, DMA_CH4);
    dma_transfer_number_config(DMA0, DMA_CH4, dma_rx_size);
    dma_channel_enable(DMA0, DMA_CH4);
}

void Clear_DMA_Buffer(void) {
    // The guard byte behind these is left out; it is 0 from start-up, being static storage, so the
    // received text stays terminated.
    memset(UART0_RX_BUF, 0, UART0_RX_LEN);
}

void gd_485_DE_pin_init(void) {
    rcu_periph_clock_enable(DE485_GPIO_CLK);
    gpio_init(DE485_GPIO_PORT, GPIO_MODE_OUT_PP, GPIO_OSPEED_50MHZ, DE485_PIN);
    // Low is the receive direction, so the gateway does not drive the bus until gd_485_DE_tx.
    gpio_bit_reset(DE485_GPIO_PORT, DE485_PIN);
}

void gd_485_DE_tx(void) {
    gpio_bit_set(DE485_GPIO_PORT, DE485_PIN);
}

// Belongs after the last stop bit has left the port; releasing the bus earlier cuts off the end of
// the frame.
void gd_485_DE_rx(void) {
    gpio_bit_reset(DE485_GPIO_PORT, DE485_PIN);
}

volatile uint32_t rs485_heard_tick;

void rs485_heard(void) {
    rs485_heard_tick = static_cast<uint32_t>(gettick());
}

void gd_EC800M_pin_init(void) {
    rcu_periph_clock_enable(EC800M_PER_GPIO_CLK);
    rcu_periph_clock_enable(EC800M_RST_GPIO_CLK);
    gpio_init(EC800M_PER_GPIO_PORT, GPIO_MODE_OUT_PP, GPIO_OSPEED_50MHZ, EC800M_PER_PIN);
    gpio_init(EC800M_RST_GPIO_PORT, GPIO_MODE_OUT_PP, GPIO_OSPEED_50MHZ, EC800M_RST_PIN);
    gpio_bit_reset(EC800M_PER_GPIO_PORT, EC800M_PER_PIN);
    gpio_bit_reset(EC800M_RST_GPIO_PORT, EC800M_RST_PIN);
}

void gd_pull_EC800M_pwr_up(void) {
    gpio_bit_set(EC800M_PER_GPIO_PORT, EC800M_PER_PIN);
}

void gd_pull_EC800M_pwr_down(void) {
    gpio_bit_reset(EC800M_PER_GPIO_PORT, EC800M_PER_PIN);
}

void gd_pull_EC800M_rst_up(void) {
    gpio_bit_set(EC800M_RST_GPIO_PORT, EC800M_RST_PIN);
}

void gd_pull_EC800M_rst_down(void) {
    gpio_bit_reset(EC800M_RST_GPIO_PORT, EC800M_RST_PIN);
}

void gd_EC800M_PD2_set(void) {
    rcu_periph_clock_enable(EC800M_PD2_GPIO_CLK);
    gpio_init(EC800M_PD2_GPIO_PORT, GPIO_MODE_OUT_PP, GPIO_OSPEED_50MHZ, EC800M_PD2_PIN);
    gpio_bit_set(EC800M_PD2_GPIO_PORT, EC800M_PD2_PIN);
}

// A lower number is more urgent, and only a lower preemption level interrupts a running handler.
// USART0 shares level 0 with the SysTick exception, so the tick stands still while its handler
// runs and a delay_1ms in there would not end.
void nvic_config(void) {
    // The grouping has to be set first, since nvic_irq_enable encodes the two levels by the
    // grouping in force.
    nvic_priority_group_set(NVIC_PRIGROUP_PRE2_SUB2);
    nvic_irq_enable(COM_IT_HANDLER[0], 0U, 0U);
    nvic_irq_enable(COM_IT_HANDLER[1], 1U, 0U);
    nvic_irq_enable(COM_IT_HANDLER[2], 2U, 0U);
    // Same preemption level as USART2, so neither interrupts the other; when both are pending, the
    // subpriority lets USART2 go first.
    nvic_irq_enable(DMA0_Channel4_IRQn, 2U, 1U);
}
