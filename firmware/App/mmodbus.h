// Modbus RTU master on the RS-485 port (USART1, driver enable PA8).
//
// One blocking exchange at a time from the main loop: the request goes out with the driver
// enabled, the USART1 interrupt hands each reply byte to mmodbus_callback() (while the selector
// `protocol` is 2), and the reply ends when the bytes its function code and byte count announce
// are in. An idle line inside it does not end it (slaves and adapters pause between bytes); one
// cut short fails at the reply time-out.
#pragma once

#include <cstdint>

#include "gd32f10x.h"
#include "systick.h"

#define mmodbus_delay(x) delay_1ms(x)

// Reply bytes kept: rxBuf has 64 bytes of which the receiver fills at most 63.
#define MMODBUS_RXSIZE 64U
#define MMODBUS_RXMAX 63U
// Time-out of the transmission itself, in seconds.
#define MMODBUS_TX_TIMEOUT 100U
// Milliseconds the driver is enabled before the first character (delay_1ms: 0 to 1 ms).
#define MMODBUS_DE_SETTLE_MS 1U
// The silence that ends a frame: 3.5 characters, and 1750 us at rates above 19200 baud.
#define MMODBUS_FRAME_GAP_FAST_US 1750U
#define MMODBUS_FIXED_GAP_BAUD 19200U

typedef enum : uint8_t {
    MModbusCMD_ReadCoilStatus = 1,
    MModbusCMD_ReadDiscreteInputs = 2,
    MModbusCMD_ReadHoldingRegisters = 3,
    MModbusCMD_ReadInputRegisters = 4,
    MModbusCMD_WriteSingleCoil = 5,
    MModbusCMD_WriteSingleRegister = 6,
    MModbusCMD_WriteMultipleCoils = 15,
    MModbusCMD_WriteMultipleRegisters = 16,
} MModbusCMD_t;

typedef enum : uint8_t {
    MModBus_16bitOrder_AB = 1,
    MModBus_16bitOrder_BA = 2,
} MModBus_16bitOrder_t;

typedef enum : uint8_t {
    MModBus_32bitOrder_ABCD = 0,
    MModBus_32bitOrder_DCBA = 1,
    MModBus_32bitOrder_BADC = 2,
    MModBus_32bitOrder_CDAB = 3,
} MModBus_32bitOrder_t;

// The master's state. The fields the receive interrupt writes are volatile so that every poll
// reads them from memory.
struct MModBus_t {
    volatile uint16_t rxIndex;
    volatile uint8_t rxBuf[MMODBUS_RXSIZE];
    volatile uint32_t rxTime;
    uint8_t txBusy;
    uint32_t timeout;
    MModBus_16bitOrder_t byteOrder16;
    MModBus_32bitOrder_t byteOrder32;
    volatile uint8_t done;
};

extern MModBus_t mmodbus;

extern const uint16_t wCRCTable[256];

// Clears the state, drives the driver-enable pin low (receive) and keeps `timeout` (seconds) as
// the reply time-out of every request.
bool mmodbus_init(uint32_t timeout);
void mmodbus_set16bitOrder(MModBus_16bitOrder_t MModBus_16bitOrder_);

// Every read accepts only a reply with the request's address and function code, exactly the
// data bytes the request asks for, and a good CRC; an exception reply fails it.
//
// Function 1. On success `data` (when not null) receives the reply's (length + 7) / 8 status
// bytes as sent.
bool mmodbus_readCoils(uint8_t slaveAddress, uint16_t startnumber, uint16_t length, uint8_t* data);
// Function 3. On success `data` (when not null) receives the 2 * length register bytes, each
// register low byte first.
bool mmodbus_readHoldingRegisters8i(uint8_t slaveAddress, uint16_t startnumber, uint16_t length,
                                    uint8_t* data);
// Function 3 into `length` values, in the byte order set by mmodbus_set16bitOrder (AB: as
// transmitted; anything else: bytes exchanged).
bool mmodbus_readHoldingRegisters16i(uint8_t slaveAddress, uint16_t startnumber, uint16_t length,
                                     uint16_t* data);
// Function 5: any non-zero `data` switches the coil on (FF 00).
bool mmodbus_writeCoil(uint8_t slaveAddress, uint16_t number, uint8_t data);
// Function 6, in the byte order set by mmodbus_set16bitOrder like the reads: AB sends the value
// high byte first, anything else low byte first. A value written reads back the same.
bool mmodbus_writeHoldingRegister16i(uint8_t slaveAddress, uint16_t number, uint16_t data);

// Sends `size` bytes back to back with the driver enabled, after a frame gap of silence since
// the last byte heard and with the receiver emptied; true when all of them left the port within
// `timeout` seconds.
bool mmodbus_sendRaw(uint8_t* data, uint16_t size, uint32_t timeout);
// Waits up to `timeout` seconds for the bytes a reply announces; its byte count, what came by
// the time-out when it stays short (0 for nothing).
uint16_t mmodbus_receiveRaw(uint32_t timeout);
uint16_t mmodbus_crc16(const uint8_t* nData, uint16_t wLength);
// Milliseconds from tick `start` to tick `now`, across one restart of the counter.
uint32_t mmodbus_elapsed(int32_t start, int32_t now);
// One character on USART1 at its present settings, in microseconds (rounded up); 0 while the
// port has no rate.
uint32_t mmodbus_char_time_us(void);
// The silence before a request, after the last byte heard: 3.5 characters, 1750 us above
// 19200 baud.
uint32_t mmodbus_frame_gap_us(void);
// Waits until the RS-485 line has been silent for a frame gap since the last byte heard on it
// (from any device: a meter, a late reply, noise), so that every slave sees the previous frame
// end before the next request. False when it is not silent within `timeout` seconds of `start`.
bool mmodbus_wait_silence(int32_t start, uint32_t timeout);
// The USART1 interrupt's receiver while `protocol` is 2.
void mmodbus_callback(void);
