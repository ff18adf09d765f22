// Maintenance port receiver (see PC.h).
//
// The configuration text of a WIRTE_GATEWAY_JSON_CONFIG frame is counted, not kept: nothing in
// the firmware reads it, a buffer for its 40 KiB does not fit beside the 64 KiB heap in RAM, and
// taking one from the heap here would let an interrupt compete with the main loop's allocations
// (and leak 40 KiB per frame). So this handler never allocates.
#include "PC.h"

#include "gd32f10x.h"
#include "otaEvent.h"

volatile int RxState = RX_WAIT_TOP;
usart2_data_buf_t RxPacket;
volatile uint32_t json_buf_num = 0;

static uint8_t Serial_RxData;

// A byte of transfer data. A block ends at its length, the end of transmission at its one byte;
// anything else (a short block, noise) is ended by the main loop's time-out, never by an idle
// line: a USB serial adapter delivers a block in packets with gaps. While the main loop holds a
// block, bytes are counted, not stored: a sender sends nothing then, so a block followed by more
// is refused. Where a block's header is expected, two CANs in a row cancel, whatever else came
// in the same burst; inside a block they are data.
static uint8_t ota_prev;  // the previous byte, when it stood where a header was expected

static void ota_data_put(uint8_t byte) {
    const uint16_t n = ota_data.data_cnt;
    const uint8_t held = ota_data.done;
    const uint8_t prev = ota_prev;
    ota_prev = (held != 0U || n == 0U || ota_data.data[0] != SOH) ? byte : 0U;
    if (prev == CAN && ota_prev == CAN) {
        ota_data.cancel = 1;
    }
    if (held == 0U) {
        if (n < OTA_BLOCK_LEN) {
            ota_data.data[n] = byte;
        }
        if ((n == 0U && byte == EOT) || (n == OTA_BLOCK_LEN - 1U && ota_data.data[0] == SOH)) {
            ota_data.done = 1;
        }
    }
    if (n != 0xFFFFU) {
        ota_data.data_cnt = static_cast<uint16_t>(n + 1U);
    }
}

static void frame_end(void) {
    switch (RxPacket.data[1]) {
        case WIRTE_GATEWAY_JSON_CONFIG:
            json_buf_num = 0;
            RxState = RX_JSON_TEXT;
            break;
        case OTA_EVENT:
            // A cancel from here on counts, also one before the first invitation.
            ota_data.data_cnt = 0;
            ota_data.cancel = 0;
            ota_prev = 0;
            ota_data.ota_flag = 1;
            RxState = RX_OTA_DATA;
            break;
        default:
            // READ_ID, READ_GATEWAY_MESSAGE, READ_GATEWAY_JSON_CONFIG, SET_GATEWAY_PLATFORM and
            // unassigned codes have no effect and no answer.
            RxState = RX_WAIT_TOP;
            break;
    }
}

static void rx_byte(uint8_t byte) {
    switch (RxState) {
        case RX_WAIT_TOP:
            if (byte == Top) {
                RxPacket.data_cnt = 0;
                RxPacket.data[0] = byte;
                RxState = RX_HEADER;
            }
            break;
        case RX_HEADER:
            RxPacket.data_cnt++;
            RxPacket.data[RxPacket.data_cnt] = byte;
            if (RxPacket.data_cnt >= 3U) {
                RxState = RX_WAIT_END;
            }
            break;
        case RX_WAIT_END:
            if (byte == END) {
                frame_end();
            }
            break;
        case RX_JSON_TEXT:
            if (json_buf_num < JSON_BUF_SIZE) {
                json_buf_num = json_buf_num + 1U;
            }
            break;
        case RX_OTA_DATA:
            ota_data_put(byte);
            break;
        default:
            RxState = RX_WAIT_TOP;
            break;
    }
}

extern "C" void USART2_IRQHandler(void) {
    // Both flags are sampled before the data register is read, the idle line last: when this
    // handler comes late (pre-empted by the modem port), the block's last byte and the idle line
    // that follows it are pending together, and the one data read clears the idle condition the
    // latest status read showed (one that rose after an earlier sample would go unseen).
    const bool byte_in = usart_interrupt_flag_get(USART2, USART_INT_FLAG_RBNE) == SET;
    const bool idle = usart_interrupt_flag_get(USART2, USART_INT_FLAG_IDLE) == SET;
    if (byte_in) {
        Serial_RxData = static_cast<uint8_t>(usart_data_receive(USART2));
        rx_byte(Serial_RxData);
        usart_interrupt_flag_clear(USART2, USART_INT_FLAG_RBNE);
    } else if (idle) {
        // Reading the status register (above) and then the data register clears the idle flag.
        (void)usart_data_receive(USART2);
    }
    if (idle && RxPacket.data_cnt > 0U && ota_data.ota_flag == 0U) {
        // An unfinished frame or the configuration text ends here.
        RxState = RX_WAIT_TOP;
    }
}

void pc_command_mode(void) {
    __disable_irq();
    ota_data.ota_flag = 0;
    ota_data.data_cnt = 0;
    ota_data.done = 0;
    RxState = RX_WAIT_TOP;
    __enable_irq();
}
