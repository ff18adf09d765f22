// DL/T 645 port: half-duplex frames on the RS-485 port (USART1) with the driver-enable pin, and
// the reply bytes collected by the USART1 interrupt while the selector `protocol` is 1.
#pragma once

#include <cstdint>

#include "dlt645.h"
#include "gd32f10x.h"

#define DLT645_USART USART1
#define DLT645_CTRL_GPIO GPIOA
#define DLT645_CTRL_PIN GPIO_PIN_8
#define DLT_RXSIZE 200U
// A meter sends up to this many wake-up bytes (0xFE) before its frame.
#define DLT645_WAKEUP_BYTES 4U

// The port state; the fields the receive interrupt writes are volatile.
struct dlt645_port_t {
    uint8_t dlt645_Tx;
    uint32_t timeout;                    // reply time-out in seconds
    volatile uint8_t rxBuf[DLT_RXSIZE];  // at most DLT_RXSIZE - 1 bytes are stored
    volatile uint8_t done;
    volatile uint8_t index;
};

extern dlt645_port_t dlt645_port;

// Drives the driver-enable pin high and keeps `timeout` (seconds) as the reply time-out.
void dlt645_init(uint32_t timeout);
int dlt645_hw_write(dlt645_t* ctx, uint8_t* buf, uint16_t len);
// Waits until a reply's frame (after its wake-up bytes, found by dlt645_frame_offset) is in
// whole, as long as its length byte says, and copies it into msg, at most len - 4 bytes. Returns
// the frame length; 0 on time-out (a reply cut short is logged) or when the frame is longer than
// what was copied.
int dlt645_hw_read(dlt645_t* ctx, uint8_t* msg, uint16_t len);
// Milliseconds from tick `start` to tick `now`, across one restart of the counter.
uint32_t dlt645_elapsed(int32_t start, int32_t now);
// The USART1 interrupt's receiver while `protocol` is 1.
void dlt_callback(void);
