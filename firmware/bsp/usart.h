// The three serial ports, the RS-485 driver-enable pin, the modem's control lines, the interrupt
// priorities and the modem receive path (DMA0 channel 4 into UART0_RX_BUF, one burst at a time).
#pragma once

#include <cstdint>

#include "gd32f10x.h"

#define COMn 3U

#define COM_EC800 USART0  // modem
#define COM_485 USART1    // RS-485 field bus
#define COM_232 USART2    // RS-232 maintenance port

#define COM_EC800_BAUDRATE 115200U
#define COM_485_BAUDRATE 2400U
#define COM_232_BAUDRATE 115200U

// RS-485 driver enable: high transmits, low receives.
#define DE485_PIN GPIO_PIN_8
#define DE485_GPIO_PORT GPIOA
#define DE485_GPIO_CLK RCU_GPIOA

// Modem power-control and reset lines.
#define EC800M_PER_PIN GPIO_PIN_1
#define EC800M_PER_GPIO_PORT GPIOC
#define EC800M_PER_GPIO_CLK RCU_GPIOC
#define EC800M_RST_PIN GPIO_PIN_8
#define EC800M_RST_GPIO_PORT GPIOB
#define EC800M_RST_GPIO_CLK RCU_GPIOB

// The line the modem power-up drives high once, before the first modem control pin changes.
#define EC800M_PD2_PIN GPIO_PIN_2
#define EC800M_PD2_GPIO_PORT GPIOD
#define EC800M_PD2_GPIO_CLK RCU_GPIOD

// The modem receive buffer. Each burst is stored from its first byte, at most UART0_RX_LEN bytes
// of it. The array has one byte more that nothing ever writes, so that the text read from it is
// terminated even after a burst that filled all UART0_RX_LEN bytes.
#define UART0_RX_LEN (1024 * 4)
extern uint8_t UART0_RX_BUF[UART0_RX_LEN + 1];
// Set to 1 by the modem port's idle-line interrupt at the end of every burst; cleared by readers.
extern volatile uint8_t UART0_RX_STAT;
// Set to 1 when a burst carried an MQTT message notice; cleared by the command handling.
extern volatile uint8_t UART0_RX_MQTT_SUB_STAT;

// Opens a port from its table entry: 8 data bits, 1 stop bit, no parity, receive and idle-line
// interrupts on.
void gd_com_init(uint32_t com);
// Opens the RS-485 port (USART1 only; any other port is left alone) with the configured line
// settings: parity 1 odd, 2 even, otherwise none; 2 stop bits when stopbits is 2, else 1.
void config_485_port(uint32_t com, uint32_t baudrate, uint8_t databits, uint8_t stopbits,
                     uint8_t parity);
// Arms modem reception into UART0_RX_BUF.
void dma_config(void);
// Arms modem reception into the caller's buffer of bufferSize bytes (at most 65535); every burst
// is then stored there from its first byte until the next dma_config.
void dma_config_change(char* dmaBuffer, uint32_t bufferSize);
// Zeroes the UART0_RX_LEN bytes of UART0_RX_BUF; the channel is not touched.
void Clear_DMA_Buffer(void);

void gd_485_DE_pin_init(void);
void gd_485_DE_tx(void);
void gd_485_DE_rx(void);
// Tick of the latest byte heard on the RS-485 port, whichever receiver took it: the silence
// before a request counts from there.
extern volatile uint32_t rs485_heard_tick;
void rs485_heard(void);

void gd_EC800M_pin_init(void);
void gd_pull_EC800M_pwr_up(void);
void gd_pull_EC800M_pwr_down(void);
void gd_pull_EC800M_rst_up(void);
void gd_pull_EC800M_rst_down(void);
// Makes PD2 a push-pull output and drives it high; it is never driven low again.
void gd_EC800M_PD2_set(void);

// Priority grouping (2 pre-emption, 2 sub-priority bits) and the serial ports' priorities.
void nvic_config(void);

// Re-arms the modem receive channel for the next burst into its present target: from the
// target's first byte, with its whole size available. Call with the port's idle line seen.
void dma_rearm(void);
