// Modbus RTU master: the four requests, raw send and receive, and the CRC.
#include "mmodbus.h"

#include <cstring>

#include "log.h"
#include "systick.h"
#include "usart.h"

MModBus_t mmodbus;

// CRC-16 of Modbus (reflected polynomial 0xA001), one entry per byte value.
const uint16_t wCRCTable[256] = {
    0x0000, 0xC0C1, 0xC181, 0x0140, 0xC301, 0x03C0, 0x0280, 0xC241, 0xC601, 0x06C0, 0x0780, 0xC741,
    0x0500, 0xC5C1, 0xC481, 0x0440, 0xCC01, 0x0CC0, 0x0D80, 0xCD41, 0x0F00, 0xCFC1, 0xCE81, 0x0E40,
    0x0A00, 0xCAC1, 0xCB81, 0x0B40, 0xC901, 0x09C0, 0x0880, 0xC841, 0xD801, 0x18C0, 0x1980, 0xD941,
    0x1B00, 0xDBC1, 0xDA81, 0x1A40, 0x1E00, 0xDEC1, 0xDF81, 0x1F40, 0xDD01, 0x1DC0, 0x1C80, 0xDC41,
    0x1400, 0xD4C1, 0xD581, 0x1540, 0xD701, 0x17C0, 0x1680, 0xD641, 0xD201, 0x12C0, 0x1380, 0xD341,
    0x1100, 0xD1C1, 0xD081, 0x1040, 0xF001, 0x30C0, 0x3180, 0xF141, 0x3300, 0xF3C1, 0xF281, 0x3240,
    0x3600, 0xF6C1, 0xF781, 0x3740, 0xF501, 0x35C0, 0x3480, 0xF441, 0x3C00, 0xFCC1, 0xFD81, 0x3D40,
    0xFF01, 0x3FC0, 0x3E80, 0xFE41, 0xFA01, 0x3AC0, 0x3B80, 0xFB41, 0x3900, 0xF9C1, 0xF881, 0x3840,
    0x2800, 0xE8C1, 0xE981, 0x2940, 0xEB01, 0x2BC0, 0x2A80, 0xEA41, 0xEE01, 0x2EC0, 0x2F80, 0xEF41,
    0x2D00, 0xEDC1, 0xEC81, 0x2C40, 0xE401, 0x24C0, 0x2580, 0xE541, 0x2700, 0xE7C1, 0xE681, 0x2640,
    0x2200, 0xE2C1, 0xE381, 0x2340, 0xE101, 0x21C0, 0x2080, 0xE041, 0xA001, 0x60C0, 0x6180, 0xA141,
    0x6300, 0xA3C1, 0xA281, 0x6240, 0x6600, 0xA6C1, 0xA781, 0x6740, 0xA501, 0x65C0, 0x6480, 0xA441,
    0x6C00, 0xACC1, 0xAD81, 0x6D40, 0xAF01, 0x6FC0, 0x6E80, 0xAE41, 0xAA01, 0x6AC0, 0x6B80, 0xAB41,
    0x6900, 0xA9C1, 0xA881, 0x6840, 0x7800, 0xB8C1, 0xB981, 0x7940, 0xBB01, 0x7BC0, 0x7A80, 0xBA41,
    0xBE01, 0x7EC0, 0x7F80, 0xBF41, 0x7D00, 0xBDC1, 0xBC81, 0x7C40, 0xB401, 0x74C0, 0x7580, 0xB541,
    0x7700, 0xB7C1, 0xB681, 0x7640, 0x7200, 0xB2C1, 0xB381, 0x7340, 0xB101, 0x71C0, 0x7080, 0xB041,
    0x5000, 0x90C1, 0x9181, 0x5140, 0x9301, 0x53C0, 0x5280, 0x9241, 0x9601, 0x56C0, 0x5780, 0x9741,
    0x5500, 0x95C1, 0x9481, 0x5440, 0x9C01, 0x5CC0, 0x5D80, 0x9D41, 0x5F00, 0x9FC1, 0x9E81, 0x5E40,
    0x5A00, 0x9AC1, 0x9B81, 0x5B40, 0x9901, 0x59C0, 0x5880, 0x9841, 0x8801, 0x48C0, 0x4980, 0x8941,
    0x4B00, 0x8BC1, 0x8A81, 0x4A40, 0x4E00, 0x8EC1, 0x8F81, 0x4F40, 0x8D01, 0x4DC0, 0x4C80, 0x8C41,
    0x4400, 0x84C1, 0x8581, 0x4540, 0x8701, 0x47C0, 0x4680, 0x8641, 0x8201, 0x42C0, 0x4380, 0x8341,
    0x4100, 0x81C1, 0x8081, 0x4040,
};

static void mmodbus_de_high(void) {
    gd_485_DE_tx();
}

static void mmodbus_de_low(void) {
    gd_485_DE_rx();
}

static bool mmodbus_timed_out(int32_t start, uint32_t timeout) {
    return mmodbus_elapsed(start, gettick()) > timeout * 1000U;
}

static void mmodbus_clear_rx(void) {
    for (uint32_t i = 0; i < MMODBUS_RXSIZE; i++) {
        mmodbus.rxBuf[i] = 0U;
    }
    mmodbus.rxIndex = 0U;
}

uint32_t mmodbus_elapsed(int32_t start, int32_t now) {
    return tick_elapsed(start, now);
}

bool mmodbus_init(uint32_t timeout) {
    mmodbus_de_low();
    mmodbus_clear_rx();
    mmodbus.rxTime = 0U;
    mmodbus.txBusy = 0U;
    mmodbus.byteOrder16 = static_cast<MModBus_16bitOrder_t>(0);
    mmodbus.byteOrder32 = MModBus_32bitOrder_ABCD;
    mmodbus.done = 0U;
    mmodbus.timeout = timeout;
    return true;
}

void mmodbus_set16bitOrder(MModBus_16bitOrder_t MModBus_16bitOrder_) {
    mmodbus.byteOrder16 = MModBus_16bitOrder_;
}

uint16_t mmodbus_crc16(const uint8_t* nData, uint16_t wLength) {
    uint16_t crc = 0xFFFFU;
    for (uint16_t i = 0; i < wLength; i++) {
        crc = static_cast<uint16_t>((crc >> 8) ^ wCRCTable[(crc ^ nData[i]) & 0xFFU]);
    }
    return crc;
}

void mmodbus_callback(void) {
    // Both flags are sampled before the data read, the idle line last: a late interrupt finds
    // the last byte and the idle line pending together, and the read that takes the byte clears
    // the idle condition the status read has just shown.
    const bool byte_in = usart_interrupt_flag_get(USART1, USART_INT_FLAG_RBNE) == SET;
    const bool idle = usart_interrupt_flag_get(USART1, USART_INT_FLAG_IDLE) == SET;
    if (byte_in) {
        uint8_t byte = static_cast<uint8_t>(usart_data_receive(USART1));
        uint16_t index = mmodbus.rxIndex;
        if (index < MMODBUS_RXMAX) {
            mmodbus.rxBuf[index] = byte;
            mmodbus.rxIndex = static_cast<uint16_t>(index + 1U);
        }
        rs485_heard();
    } else if (idle) {
        // Reading the data register after the status register clears the idle condition. An
        // idle line ends no reply: a slave may pause inside one, and the reply's own length
        // tells where it ends (mmodbus_receiveRaw).
        (void)usart_data_receive(USART1);
    }
    if (idle) {
        mmodbus.done = 1U;  // seen, though it ends no reply
    }
    usart_interrupt_flag_clear(USART1, USART_INT_FLAG_RBNE);
}

// The port's rate from its divider, which holds the bus clock's cycles per bit (16x
// oversampling, in sixteenths); 0 while it has none.
static uint32_t mmodbus_baud(void) {
    const uint32_t divider = USART_BAUD(USART1) & (USART_BAUD_INTDIV | USART_BAUD_FRADIV);
    if (divider == 0U) {
        return 0U;
    }
    return (rcu_clock_freq_get(CK_APB1) + divider / 2U) / divider;
}

uint32_t mmodbus_char_time_us(void) {
    const uint32_t baud = mmodbus_baud();
    if (baud == 0U) {
        return 0U;
    }
    // Start bit, 8 or 9 data bits (parity included), 1 or 2 stop bits.
    uint32_t bits = 1U + (((USART_CTL0(USART1) & USART_CTL0_WL) != 0U) ? 9U : 8U);
    bits += (((USART_CTL1(USART1) & USART_CTL1_STB) >> 12) == 2U) ? 2U : 1U;
    return (bits * 1000000U + baud - 1U) / baud;
}

uint32_t mmodbus_frame_gap_us(void) {
    if (mmodbus_baud() > MMODBUS_FIXED_GAP_BAUD) {
        return MMODBUS_FRAME_GAP_FAST_US;
    }
    return (7U * mmodbus_char_time_us() + 1U) / 2U;
}

bool mmodbus_wait_silence(int32_t start, uint32_t timeout) {
    // The tick resolves whole milliseconds: one more covers the part of a tick already gone.
    const uint32_t ticks = (mmodbus_frame_gap_us() + 999U) / 1000U + 1U;
    while (mmodbus_elapsed(static_cast<int32_t>(rs485_heard_tick), gettick()) < ticks) {
        if (mmodbus_timed_out(start, timeout)) {
            return false;
        }
        gd32_wait_hint();
    }
    return true;
}

bool mmodbus_sendRaw(uint8_t* data, uint16_t size, uint32_t timeout) {
    while (mmodbus.txBusy == 1U) {
        mmodbus_delay(1);
    }
    mmodbus.txBusy = 1U;
    int32_t start = gettick();
    bool sent = false;
    if (mmodbus_wait_silence(start, timeout)) {
        // Whatever the receiver holds now (a late reply to an earlier request) is no answer to
        // this one.
        mmodbus_clear_rx();
        mmodbus.done = 0U;
        mmodbus_de_high();
        mmodbus_delay(MMODBUS_DE_SETTLE_MS);
        // Each byte goes into the data register as soon as it is free, so the characters of
        // the request follow each other without a gap; the driver stays on until the last has
        // left the shift register.
        for (uint16_t i = 0;;) {
            if (usart_flag_get(USART1, i < size ? USART_FLAG_TBE : USART_FLAG_TC) != RESET) {
                if (i == size) {
                    sent = true;
                    break;
                }
                // A write does not clear a TC that rose after the status read (the character
                // before ended in between, as under a late interrupt), and the wait for TC
                // would then drop the driver inside the last character. Right after the write
                // any TC is stale: with interrupts held off no character can end before it is
                // cleared.
                __disable_irq();
                usart_data_transmit(USART1, data[i++]);
                usart_flag_clear(USART1, USART_FLAG_TC);
                __enable_irq();
            } else if (mmodbus_timed_out(start, timeout)) {
                break;
            } else {
                gd32_wait_hint();
            }
        }
        mmodbus_de_low();
        mmodbus.done = 0U;
    }
    mmodbus.txBusy = 0U;
    return sent;
}

// The length the reply from rxBuf[base] on announces by its function code (and byte count), 0
// while its first bytes do not tell yet or for a function without a fixed length.
static uint16_t mmodbus_announced(uint16_t base) {
    const uint16_t n = static_cast<uint16_t>(mmodbus.rxIndex - base);
    if (n < 2U) {
        return 0U;
    }
    const uint8_t function = mmodbus.rxBuf[base + 1U];
    if ((function & 0x80U) != 0U) {
        return 5U;  // exception: address, function, code, CRC
    }
    if (function == MModbusCMD_WriteSingleCoil || function == MModbusCMD_WriteSingleRegister) {
        return 8U;
    }
    if ((function == MModbusCMD_ReadCoilStatus || function == MModbusCMD_ReadHoldingRegisters) &&
        n >= 3U) {
        return static_cast<uint16_t>(5U + mmodbus.rxBuf[base + 2U]);
    }
    return 0U;
}

// Whether the bytes stored so far (up to 8) are the start of the read request `frame` heard back
// (an adapter that echoes what it is sent). A read reply cannot be the whole request: its byte
// count would not match.
static bool mmodbus_echoes(const uint8_t* frame) {
    const uint16_t n = mmodbus.rxIndex < 8U ? mmodbus.rxIndex : 8U;
    for (uint16_t i = 0; i < n; i++) {
        if (mmodbus.rxBuf[i] != frame[i]) {
            return false;
        }
    }
    return true;
}

// Waits for the reply after a read request `echo` (null for a write, whose normal reply is the
// echo): its byte count, from rxBuf[*base], once the bytes its function announces are in, or
// whatever came when the time-out runs out (0 for nothing).
static uint16_t mmodbus_receive_reply(uint32_t timeout, const uint8_t* echo, uint16_t* base) {
    int32_t start = gettick();
    *base = 0U;
    for (;;) {
        // While what came may still be the request heard back, it is no reply yet.
        const bool maybe_echo = *base == 0U && echo != nullptr && mmodbus_echoes(echo);
        if (maybe_echo && mmodbus.rxIndex >= 8U) {
            *base = 8U;
        }
        const uint16_t want = (maybe_echo && *base == 0U) ? 0U : mmodbus_announced(*base);
        const uint16_t have = static_cast<uint16_t>(mmodbus.rxIndex - *base);
        // One longer than the receiver keeps can never pass its checks.
        if (want != 0U && (have >= want || *base + want > MMODBUS_RXMAX)) {
            return have >= want ? want : have;
        }
        if (mmodbus_timed_out(start, timeout)) {
            return have;
        }
        gd32_wait_hint();
    }
}

uint16_t mmodbus_receiveRaw(uint32_t timeout) {
    uint16_t base;
    return mmodbus_receive_reply(timeout, nullptr, &base);
}

static void mmodbus_build(uint8_t* frame, uint8_t slaveAddress, uint8_t function, uint16_t a,
                          uint16_t b) {
    frame[0] = slaveAddress;
    frame[1] = function;
    frame[2] = static_cast<uint8_t>(a >> 8);
    frame[3] = static_cast<uint8_t>(a & 0xFFU);
    frame[4] = static_cast<uint8_t>(b >> 8);
    frame[5] = static_cast<uint8_t>(b & 0xFFU);
    uint16_t crc = mmodbus_crc16(frame, 6);
    frame[6] = static_cast<uint8_t>(crc & 0xFFU);
    frame[7] = static_cast<uint8_t>(crc >> 8);
}

// Logs a reply that came but failed its checks: a broken frame, not a silent slave.
static bool mmodbus_failed(uint8_t slaveAddress, uint16_t received) {
    if (received != 0U) {
        LOG_PRINT(LOG_WARN, "slave %u: bad reply (%u bytes)", slaveAddress, received);
    }
    return false;
}

// Sends a read request and checks the reply: the request's address and function code, exactly
// `count` data bytes and a good CRC. On success the `count` data bytes are copied to `data`
// (when not null); returns false otherwise (an exception reply included).
static bool mmodbus_read_exchange(uint8_t slaveAddress, uint8_t function, uint16_t startnumber,
                                  uint16_t length, uint32_t count, uint8_t* data) {
    uint8_t frame[8];
    mmodbus_build(frame, slaveAddress, function, startnumber, length);
    // A failed send still waits: with nothing on the line the wait ends in a time-out.
    (void)mmodbus_sendRaw(frame, sizeof frame, MMODBUS_TX_TIMEOUT);
    uint16_t base;
    const uint16_t received = mmodbus_receive_reply(mmodbus.timeout, frame, &base);
    // A reply of another length is no reply to this request: a late one to an earlier request,
    // a short one, or one cut by a time-out.
    if (count > MMODBUS_RXMAX - 5U || received != count + 5U) {
        return mmodbus_failed(slaveAddress, received);
    }
    uint8_t reply[MMODBUS_RXMAX];
    for (uint32_t i = 0; i < count + 5U; i++) {
        reply[i] = mmodbus.rxBuf[base + i];
    }
    uint16_t crc = mmodbus_crc16(reply, static_cast<uint16_t>(count + 3U));
    if (reply[0] != slaveAddress || reply[1] != function || reply[2] != count ||
        reply[count + 3U] != (crc & 0xFFU) || reply[count + 4U] != (crc >> 8)) {
        return mmodbus_failed(slaveAddress, received);
    }
    if (data != nullptr) {
        memcpy(data, reply + 3, count);
    }
    return true;
}

bool mmodbus_readCoils(uint8_t slaveAddress, uint16_t startnumber, uint16_t length, uint8_t* data) {
    const uint32_t count = (static_cast<uint32_t>(length) + 7U) / 8U;
    return mmodbus_read_exchange(slaveAddress, MModbusCMD_ReadCoilStatus, startnumber, length,
                                 count, data);
}

bool mmodbus_readHoldingRegisters8i(uint8_t slaveAddress, uint16_t startnumber, uint16_t length,
                                    uint8_t* data) {
    const uint32_t count = 2U * static_cast<uint32_t>(length);
    if (!mmodbus_read_exchange(slaveAddress, MModbusCMD_ReadHoldingRegisters, startnumber, length,
                               count, data)) {
        return false;
    }
    // Each register low byte first.
    for (uint32_t i = 0; data != nullptr && i < count; i += 2U) {
        uint8_t high = data[i];
        data[i] = data[i + 1U];
        data[i + 1U] = high;
    }
    return true;
}

bool mmodbus_readHoldingRegisters16i(uint8_t slaveAddress, uint16_t startnumber, uint16_t length,
                                     uint16_t* data) {
    if (!mmodbus_readHoldingRegisters8i(slaveAddress, startnumber, length,
                                        reinterpret_cast<uint8_t*>(data))) {
        return false;
    }
    // After the 8-bit read each register lies low byte first.
    uint8_t* bytes = reinterpret_cast<uint8_t*>(data);
    for (uint32_t i = 0; i < length; i++) {
        uint8_t low = bytes[2U * i];
        uint8_t high = bytes[2U * i + 1U];
        if (mmodbus.byteOrder16 == MModBus_16bitOrder_AB) {
            data[i] = static_cast<uint16_t>((high << 8) | low);
        } else {
            data[i] = static_cast<uint16_t>((low << 8) | high);
        }
    }
    return true;
}

// Sends a write request; the slave's normal reply echoes it.
static bool mmodbus_write_exchange(uint8_t slaveAddress, uint8_t function, uint16_t number,
                                   uint16_t value) {
    uint8_t frame[8];
    mmodbus_build(frame, slaveAddress, function, number, value);
    (void)mmodbus_sendRaw(frame, sizeof frame, MMODBUS_TX_TIMEOUT);
    uint16_t received = mmodbus_receiveRaw(mmodbus.timeout);
    // A truncated echo must not pass on the zeros that the cleared buffer holds after it.
    if (received != sizeof frame) {
        return mmodbus_failed(slaveAddress, received);
    }
    for (uint32_t i = 0; i < sizeof frame; i++) {
        if (mmodbus.rxBuf[i] != frame[i]) {
            return mmodbus_failed(slaveAddress, received);
        }
    }
    return true;
}

bool mmodbus_writeCoil(uint8_t slaveAddress, uint16_t number, uint8_t data) {
    uint16_t value = (data != 0U) ? 0xFF00U : 0x0000U;
    return mmodbus_write_exchange(slaveAddress, MModbusCMD_WriteSingleCoil, number, value);
}

bool mmodbus_writeHoldingRegister16i(uint8_t slaveAddress, uint16_t number, uint16_t data) {
    // The same byte order as the reads, so that a value written reads back the same.
    if (mmodbus.byteOrder16 != MModBus_16bitOrder_AB) {
        data = static_cast<uint16_t>((data << 8) | (data >> 8));
    }
    return mmodbus_write_exchange(slaveAddress, MModbusCMD_WriteSingleRegister, number, data);
}
