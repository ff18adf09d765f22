// DL/T 645 port on USART1 and the RS-485 driver-enable pin.
#include "dlt645_port.h"

#include "dlt645_private.h"
#include "log.h"
#include "mmodbus.h"
#include "systick.h"
#include "usart.h"

dlt645_port_t dlt645_port;

dlt645_t dlt645 = {
    {0U, 0U, 0U, 0U, 0U, 0U}, 0U, dlt645_hw_write, dlt645_hw_read, &dlt645_port,
};

uint32_t dlt645_elapsed(int32_t start, int32_t now) {
    return tick_elapsed(start, now);
}

void dlt645_init(uint32_t timeout) {
    gpio_bit_set(DLT645_CTRL_GPIO, DLT645_CTRL_PIN);
    dlt645_port.timeout = timeout;
    dlt645_port.dlt645_Tx = 0U;
    dlt645_port.index = 0U;
}

int dlt645_hw_write(dlt645_t* ctx, uint8_t* buf, uint16_t len) {
    (void)ctx;
    // The same silence before a request as the Modbus master keeps: a Modbus slave on the line
    // must see the previous frame end, and a meter its request start.
    (void)mmodbus_wait_silence(gettick(), dlt645_port.timeout);
    for (uint32_t i = 0; i < DLT_RXSIZE; i++) {
        dlt645_port.rxBuf[i] = 0U;
    }
    gpio_bit_set(DLT645_CTRL_GPIO, DLT645_CTRL_PIN);
    for (uint16_t i = 0; i < len; i++) {
        usart_data_transmit(DLT645_USART, buf[i]);
        while (usart_flag_get(DLT645_USART, USART_FLAG_TC) == RESET) {
            gd32_wait_hint();
        }
    }
    gpio_bit_reset(DLT645_CTRL_GPIO, DLT645_CTRL_PIN);
    dlt645_port.index = 0U;
    dlt645_port.done = 0U;
    return len;
}

int dlt645_hw_read(dlt645_t* ctx, uint8_t* msg, uint16_t len) {
    (void)ctx;
    int32_t start = gettick();
    uint8_t head[DLT645_WAKEUP_BYTES + DLT645_OFFSET_LEN + 1U];
    uint32_t base = 0U;  // past a request heard back (an echoing adapter)
    uint32_t offset;
    uint32_t frame;
    // The reply ends when the bytes its length byte announces are in, however the meter paces
    // them; one that stays short ends at the time-out.
    for (;;) {
        const uint32_t received = dlt645_port.index - base;
        for (uint32_t i = 0; i < sizeof head; i++) {
            head[i] = (base + i < DLT_RXSIZE) ? dlt645_port.rxBuf[base + i] : 0U;
        }
        offset = dlt645_frame_offset(
            head, (received < sizeof head) ? received : static_cast<uint32_t>(sizeof head),
            received);
        if (offset != DLT645_NO_FRAME) {
            frame = DLT645_FRAME_MIN + head[offset + DLT645_OFFSET_LEN];
            if ((head[offset + DLT645_OFFSET_CTRL] & DLT645_CTRL_FROM_METER) != 0U) {
                break;
            }
            // A frame the master sent, heard back: the reply follows it.
            base += offset + frame;
            continue;
        }
        if (dlt645_elapsed(start, gettick()) > dlt645_port.timeout * 1000U) {
            // Anything heard (a frame that is no reply included) and no reply: said so.
            if (dlt645_port.index != 0U) {
                LOG_PRINT(LOG_WARN, "meter: reply cut (%u bytes)",
                          static_cast<unsigned>(dlt645_port.index));
            }
            return 0;
        }
        gd32_wait_hint();
    }
    offset += base;
    uint32_t copy = (len > DLT645_WAKEUP_BYTES) ? len - DLT645_WAKEUP_BYTES : 0U;
    if (copy > DLT_RXSIZE - offset) {
        copy = DLT_RXSIZE - offset;
    }
    for (uint32_t i = 0; i < copy; i++) {
        msg[i] = dlt645_port.rxBuf[offset + i];
    }
    // A frame longer than what the caller's buffer took cannot be checked within it.
    if (frame > copy) {
        (void)dlt645_bad_reply(static_cast<int>(frame));
        return 0;
    }
    return static_cast<int>(frame);
}

void dlt_callback(void) {
    // Both flags are sampled before the data read, the idle line last: a late interrupt finds
    // the last byte and the idle line pending together, and the read that takes the byte clears
    // the idle condition the status read has just shown.
    const bool byte_in = usart_interrupt_flag_get(DLT645_USART, USART_INT_FLAG_RBNE) == SET;
    const bool idle = usart_interrupt_flag_get(DLT645_USART, USART_INT_FLAG_IDLE) == SET;
    if (byte_in) {
        uint8_t byte = static_cast<uint8_t>(usart_data_receive(DLT645_USART));
        uint8_t index = dlt645_port.index;
        if (index < DLT_RXSIZE - 1U) {
            dlt645_port.rxBuf[index] = byte;
            dlt645_port.index = static_cast<uint8_t>(index + 1U);
        }
        rs485_heard();
    } else if (idle) {
        // An idle line ends no reply (a meter may pause inside one); it is cleared, or the
        // interrupt would stay raised and lock the main loop out.
        usart_interrupt_flag_clear(DLT645_USART, USART_INT_FLAG_IDLE);
        (void)usart_data_receive(DLT645_USART);
    }
    if (idle) {
        dlt645_port.done = 1U;  // seen, though it ends no reply
    }
    usart_interrupt_flag_clear(DLT645_USART, USART_INT_FLAG_RBNE);
}
