// Firmware image reception (see otaEvent.h).
//
// Nothing here logs: the log shares the maintenance port with the XMODEM answers, and a log
// line in the middle of a transfer would reach the sender as garbage.
#include "otaEvent.h"

#include <cstdio>
#include <cstring>

#include "ec800m.h"
#include "gd32f10x.h"
#include "main.h"
#include "systick.h"
#include "usart.h"

volatile OTA_T ota_data;

static OTA_MESSAGE ota_message;

namespace {

// Attempts of each file operation.
constexpr uint8_t OTA_TRIES = 2;
// After a failed write attempt the modem may still be in its data phase (a late "CONNECT", or
// bytes it is still waiting for) or have answers on their way: wait out its 2 s data time-out
// and drop what came, so that the next command line is not taken as file data and no stale
// answer is taken for the next one.
constexpr uint32_t OTA_SETTLE_MS = 2500;
// gettick() runs from 0 to 2147483646 and then starts again at 0.
constexpr int32_t TICK_PERIOD = 2147483647;

int32_t elapsed_since(int32_t start) {
    int32_t now = gettick();
    return now >= start ? now - start : now + (TICK_PERIOD - start);
}

// Waits for room first too: the start-up marker goes out without waiting for the transmitter.
void pc_send(uint8_t byte) {
    while (usart_flag_get(USART2, USART_FLAG_TBE) == RESET) {
        gd32_wait_hint();
    }
    usart_data_transmit(USART2, byte);
    while (usart_flag_get(USART2, USART_FLAG_TBE) == RESET) {
        gd32_wait_hint();
    }
}

// Ready for the next block: the sender's next bytes land at the start of `data`.
void ota_record_reset(void) {
    ota_data.data_cnt = 0;
    for (uint16_t i = 0; i < OTA_BLOCK_LEN; i++) {
        ota_data.data[i] = 0;
    }
    ota_data.done = 0;
}

void send_text(const char* cmd) {
    EC800MSendCmd(cmd, static_cast<uint16_t>(strlen(cmd)));
}

// Opens a file as handle 1, closing whatever handle 1 was before.
bool file_open(const char* open_cmd) {
    send_text("AT+QFCLOSE=1\r\n");
    (void)WaitResponse("QFCLOSE", 1000);
    send_text(open_cmd);
    return WaitResponse("QFOPEN:", 2000);
}

bool file_close(void) {
    for (uint8_t attempt = 0; attempt < OTA_TRIES; attempt++) {
        send_text("AT+QFCLOSE=1\r\n");
        if (WaitResponse("OK", 2000)) {
            return true;
        }
    }
    return false;
}

void modem_settle(void) {
    delay_1ms(OTA_SETTLE_MS);
    Clear_DMA_Buffer();
    UART0_RX_STAT = 0;
}

// Writes `len` bytes at `offset` of file handle 1. True only when the modem reported all of
// them written. `pos_known` says whether the file position is `offset`; after a failed attempt
// it is not, and the next attempt seeks there first, so a short or missing count never leaves
// a hole or a doubled piece in the file.
bool file_write(const uint8_t* bytes, uint16_t len, uint8_t modem_timeout_s, uint32_t offset,
                bool* pos_known) {
    char cmd[48];
    for (uint8_t attempt = 0; attempt < OTA_TRIES; attempt++) {
        task_fwdgt_reload();
        if (!*pos_known) {
            snprintf(cmd, sizeof cmd, "AT+QFSEEK=1,%lu,0\r\n", static_cast<unsigned long>(offset));
            send_text(cmd);
            if (!WaitResponse("OK", 1000)) {
                modem_settle();
                continue;
            }
            *pos_known = true;
        }
        snprintf(cmd, sizeof cmd, "AT+QFWRITE=1,%u,%u\r\n", static_cast<unsigned>(len),
                 static_cast<unsigned>(modem_timeout_s));
        send_text(cmd);
        if (WaitResponse("CONNECT", 2000)) {
            EC800MSendCmd(reinterpret_cast<const char*>(bytes), len);
            if (WaitResponse_value(2000) == len) {
                return true;
            }
        }
        *pos_known = false;
        modem_settle();
    }
    return false;
}

// End of transmission: close the data file, answer, write the completion record.
void ota_finish(uint32_t stored_blocks) {
    bool ok = file_close();
    pc_send(ACK);

    ota_message.Completion_flag = 1;
    ota_message.XmodemByte = stored_blocks * OTA_PAYLOAD_LEN;
    uint8_t record[8];
    for (unsigned i = 0; i < 4U; i++) {
        record[i] = static_cast<uint8_t>(ota_message.Completion_flag >> (8U * i));
        record[4U + i] = static_cast<uint8_t>(ota_message.XmodemByte >> (8U * i));
    }

    if (ok) {
        ok = false;
        for (uint8_t attempt = 0; attempt < OTA_TRIES && !ok; attempt++) {
            ok = file_open("AT+QFOPEN=\"otaMSG.txt\",1\r\n");
        }
    }
    if (ok) {
        bool pos_known = true;  // a file just created or emptied
        ok = file_write(record, sizeof record, 3, 0, &pos_known);
    }
    if (ok) {
        (void)file_close();
    }
}

}  // namespace

uint16_t Xmodem_CRC16(uint8_t* data, uint16_t datalen) {
    uint16_t crc = Crcinit;
    for (uint16_t i = 0; i < datalen; i++) {
        crc = static_cast<uint16_t>(crc ^ (static_cast<uint16_t>(data[i]) << 8));
        for (int bit = 0; bit < 8; bit++) {
            if ((crc & 0x8000U) != 0U) {
                crc = static_cast<uint16_t>((crc << 1) ^ Crcipoly);
            } else {
                crc = static_cast<uint16_t>(crc << 1);
            }
        }
    }
    return crc;
}

int8_t xmodem(uint16_t timeout) {
    const int32_t startTime = gettick();
    const int32_t limit = static_cast<int32_t>(timeout) * 1000;
    OTA_flag data_flag;

    // Whatever came before, such as the idle line after the OTA_EVENT frame, is not a block.
    ota_data.done = 0;
    data_flag.flag = 0;
    data_flag.xmodemNB = 0;

    // Invite the sender once per second until its first block has come.
    for (;;) {
        task_fwdgt_reload();
        if (elapsed_since(startTime) > limit) {
            return 0;
        }
        pc_send(XMODEM_CRC_REQUEST);
        delay_1ms(1000);
        if (ota_data.done == 1U) {
            if (!file_open("AT+QFOPEN=\"otaDATA.txt\",0\r\n")) {
                return 0;
            }
            break;
        }
    }

    // The sender repeats a block whose answer it lost; that block is answered, not stored again.
    bool have_last = false;
    uint8_t last_block = 0;
    bool pos_known = true;  // a file just opened stands at its start
    uint8_t block[OTA_BLOCK_LEN];

    while (elapsed_since(startTime) < limit) {
        if (ota_data.done == 1U) {
            task_fwdgt_reload();
            const uint16_t cnt = ota_data.data_cnt;
            for (uint16_t i = 0; i < OTA_BLOCK_LEN; i++) {
                block[i] = ota_data.data[i];
            }

            if (cnt == OTA_BLOCK_LEN && block[0] == SOH &&
                Xmodem_CRC16(&block[OTA_PAYLOAD_OFFSET], OTA_PAYLOAD_LEN) ==
                    static_cast<uint16_t>((block[131] << 8) | block[132])) {
                uint8_t answer = ACK;
                if (!have_last || block[1] != last_block) {
                    const uint32_t offset = data_flag.xmodemNB * OTA_PAYLOAD_LEN;
                    if (file_write(&block[OTA_PAYLOAD_OFFSET], OTA_PAYLOAD_LEN, 2, offset,
                                   &pos_known)) {
                        data_flag.xmodemNB++;
                        last_block = block[1];
                        have_last = true;
                    } else {
                        // Not stored: the sender must repeat it.
                        answer = NAK;
                    }
                }
                ota_record_reset();
                pc_send(answer);
            } else if (cnt == 1U && block[0] == EOT) {
                ota_finish(data_flag.xmodemNB);
                ota_record_reset();
                delay_1ms(50);
                return 1;
            } else {
                ota_record_reset();
                pc_send(NAK);
            }
        }
        delay_1ms(1);
    }
    // The data file stays open; the next attempt closes handle 1 before opening it again.
    return 0;
}

int8_t check_ota_event(void) {
    if (ota_data.ota_flag == 1U) {
        int8_t recvSta = xmodem(1000);
        if (recvSta == 0) {
            return 0;
        }
        __DSB();
        NVIC_SystemReset();
    }
    return 0;
}
