// Firmware image reception (see otaEvent.h).
//
// Nothing logs during a transfer: the log shares the maintenance port with the XMODEM answers,
// and a log line in the middle of a transfer would reach the sender as garbage.
#include "otaEvent.h"

#include <cstdio>
#include <cstring>

#include "PC.h"
#include "ec800m.h"
#include "gd32f10x.h"
#include "log.h"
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
// A refused block is answered once the line has been quiet this long: whatever else the sender
// or the line brought (the rest of an over-long block, noise) is dropped, not taken for the
// start of the next block.
constexpr uint32_t OTA_PURGE_MS = 100;

uint32_t elapsed_since(int32_t start) {
    return tick_elapsed(start, gettick());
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
    ota_data.done = 0;
}

void send_text(const char* cmd) {
    EC800MSendCmd(cmd, static_cast<uint16_t>(strlen(cmd)));
}

// Waits up to `ms` for a modem burst holding `text`, looking every millisecond: the sender waits
// for the two answers of each block's write dialogue, and the command channel's 50 ms looks
// would add most of a poll to each.
bool ota_wait(const char* text, uint32_t ms) {
    const int32_t start = gettick();
    bool seen = false;
    do {
        delay_1ms(1);
        if (UART0_RX_STAT != 0U) {
            UART0_RX_STAT = 0;
            seen = strstr(reinterpret_cast<const char*>(UART0_RX_BUF), text) != nullptr;
        }
    } while (!seen && elapsed_since(start) < ms);
    Clear_DMA_Buffer();
    return seen;
}

// Opens a file as handle 1, closing whatever handle 1 was before.
bool file_open(const char* open_cmd) {
    send_text("AT+QFCLOSE=1\r\n");
    (void)ota_wait("QFCLOSE", 1000);
    send_text(open_cmd);
    return ota_wait("QFOPEN:", 2000);
}

bool file_close(void) {
    for (uint8_t attempt = 0; attempt < OTA_TRIES; attempt++) {
        send_text("AT+QFCLOSE=1\r\n");
        if (ota_wait("OK", 2000)) {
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
            if (!ota_wait("OK", 1000)) {
                modem_settle();
                continue;
            }
            *pos_known = true;
        }
        snprintf(cmd, sizeof cmd, "AT+QFWRITE=1,%u,%u\r\n", static_cast<unsigned>(len),
                 static_cast<unsigned>(modem_timeout_s));
        send_text(cmd);
        if (ota_wait("CONNECT", 2000)) {
            EC800MSendCmd(reinterpret_cast<const char*>(bytes), len);
            // "+QFWRITE: <written>,<total>": all of them written.
            snprintf(cmd, sizeof cmd, ": %u,", static_cast<unsigned>(len));
            if (ota_wait(cmd, 2000)) {
                return true;
            }
        }
        *pos_known = false;
        modem_settle();
    }
    return false;
}

// Writes `ota_message` as "otaMSG.txt", which the open empties first. False when the file could
// not be opened; `*written` says whether all 8 bytes went in.
bool record_store(bool* written) {
    // Both cores are little-endian, as the record is.
    static_assert(sizeof ota_message == 8, "the record is two 32-bit words");
    *written = false;
    bool open = false;
    for (uint8_t attempt = 0; attempt < OTA_TRIES && !open; attempt++) {
        open = file_open("AT+QFOPEN=\"otaMSG.txt\",1\r\n");
    }
    if (!open) {
        return false;
    }
    bool pos_known = true;  // a file just emptied
    // Stored once the modem has counted the 8 bytes in; closing cannot undo that.
    *written = file_write(reinterpret_cast<const uint8_t*>(&ota_message), 8, 3, 0, &pos_known);
    (void)file_close();
    return true;
}

// Before the first block of a new image replaces the data file, the record of the image it
// held must no longer claim a complete image. The record keeps its form, with the flag 0; once
// the open has emptied the file it is invalid even if the 8 bytes did not go in.
bool record_invalidate(void) {
    ota_message.Completion_flag = 0;
    ota_message.XmodemByte = 0;
    bool written = false;
    return record_store(&written);
}

// End of transmission: close the data file and write the completion record. True once the
// record is stored, or when no block came (nothing is written then: the files stay as they
// were).
bool ota_finish(uint32_t stored_blocks) {
    if (stored_blocks == 0U) {
        return true;
    }
    ota_message.Completion_flag = 1;
    ota_message.XmodemByte = stored_blocks * OTA_PAYLOAD_LEN;
    bool written = false;
    return file_close() && record_store(&written) && written;
}

// Two in a row: the sender stops at once instead of waiting out its retries.
void pc_cancel(void) {
    pc_send(CAN);
    pc_send(CAN);
}

// The attempt brought no image: the port goes back to command frames and the main loop to its
// work; the PC asks again with a new OTA_EVENT frame. The log line goes out once the transfer is
// over, so that it never reaches a sender as an answer.
int8_t ota_abandon(bool data_open, const char* why, uint32_t stored_blocks) {
    if (data_open) {
        (void)file_close();
    }
    pc_command_mode();
    LOG_PRINT(LOG_WARN, "firmware transfer ended without an image: %s; blocks stored: %lu", why,
              static_cast<unsigned long>(stored_blocks));
    return 0;
}

bool block_good(uint8_t* block, uint16_t cnt) {
    return cnt == OTA_BLOCK_LEN && block[0] == SOH && block[2] == static_cast<uint8_t>(~block[1]) &&
           Xmodem_CRC16(&block[OTA_PAYLOAD_OFFSET], OTA_PAYLOAD_LEN) ==
               static_cast<uint16_t>((block[131] << 8) | block[132]);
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
    const uint32_t limit = static_cast<uint32_t>(timeout) * 1000U;
    OTA_flag data_flag;

    // Bytes that followed the request frame's end marker are no block.
    ota_record_reset();
    data_flag.flag = 0;
    data_flag.xmodemNB = 0;

    // Blocks are taken in sequence from 1 (the number wraps after 255). The sender repeats a
    // block whose answer it lost: that one is answered, not stored again. A repeat carries the
    // same bytes; a block with the last number and other bytes is no repeat.
    uint8_t expected = 1;
    bool have_last = false;
    uint8_t last_block = 0;
    uint16_t last_crc = 0;
    bool record_cleared = false;  // the record of an earlier image is invalid
    bool data_open = false;
    bool pos_known = true;      // a file just opened stands at its start
    bool started = false;       // something came: no more invitations, and the block time-out runs
    bool eot_once = false;      // the last thing that came was a first EOT, refused
    uint32_t errors = 0;        // bad or missing blocks since the last stored one
    uint16_t seen = 0;          // bytes in the record at the last look
    int32_t since = startTime;  // last invitation, answer or byte
    // The block is looked at where the interrupt put it: while `done` is set it stores nothing.
    uint8_t* const block = const_cast<uint8_t*>(ota_data.data);
    const char* failure = "time limit passed";

    task_fwdgt_reload();
    pc_send(XMODEM_CRC_REQUEST);
    while (elapsed_since(startTime) < limit) {
        if (ota_data.cancel != 0U) {
            return ota_abandon(data_open, "cancelled by the sender", data_flag.xmodemNB);
        }
        bool answered = false;  // ACK: stored now, or a repeat of the last one stored
        if (ota_data.done == 0U) {
            const uint16_t n = ota_data.data_cnt;
            if (n != seen) {
                seen = n;
                since = gettick();
            }
            const uint32_t quiet = elapsed_since(since);
            if (n != 0U) {
                if (quiet < XMODEM_CHAR_TIMEOUT_MS) {
                    delay_1ms(1);
                    continue;
                }
                ota_data.done = 1;  // a block that stalled: refused below
            } else if (!started) {
                // Invite the sender once per second until something comes.
                if (quiet >= 1000U) {
                    task_fwdgt_reload();
                    pc_send(XMODEM_CRC_REQUEST);
                    since = gettick();
                }
                delay_1ms(1);
                continue;
            } else if (quiet < XMODEM_BLOCK_TIMEOUT_MS) {
                delay_1ms(1);
                continue;
            }
        }
        task_fwdgt_reload();
        const bool unit = ota_data.done != 0U;
        if (unit) {
            started = true;
            const uint16_t cnt = ota_data.data_cnt;
            if (cnt == 1U && block[0] == EOT) {
                if (eot_once) {
                    if (ota_finish(data_flag.xmodemNB)) {
                        pc_send(ACK);
                        delay_1ms(50);
                        return 1;
                    }
                    failure = "record not stored";
                    break;
                }
                // A lone EOT may be noise or what a dying sender left: only a repeat ends.
                eot_once = true;
                ota_record_reset();
                pc_send(NAK);
                continue;
            }
            if (block_good(block, cnt)) {
                const uint16_t crc = static_cast<uint16_t>((block[131] << 8) | block[132]);
                if (have_last && block[1] == last_block && crc == last_crc) {
                    answered = true;
                } else if (block[1] != expected) {
                    // Storing it would leave a hole or a doubled piece in the image.
                    failure = "block out of sequence";
                    break;
                } else {
                    if (!record_cleared) {
                        record_cleared = record_invalidate();
                    }
                    if (record_cleared && !data_open) {
                        // Emptied: the file holds exactly this transfer's blocks.
                        data_open = file_open("AT+QFOPEN=\"otaDATA.txt\",1\r\n");
                        pos_known = true;
                    }
                    const uint32_t offset = data_flag.xmodemNB * OTA_PAYLOAD_LEN;
                    // Not stored: NAK, the sender repeats it.
                    if (data_open && file_write(&block[OTA_PAYLOAD_OFFSET], OTA_PAYLOAD_LEN, 2,
                                                offset, &pos_known)) {
                        data_flag.xmodemNB++;
                        last_block = block[1];
                        last_crc = crc;
                        have_last = true;
                        expected = static_cast<uint8_t>(block[1] + 1U);
                        errors = 0;
                        answered = true;
                    }
                }
            }
        }
        // Nothing arriving (the block or the answer to it was lost, or the sender is gone), or
        // anything but a first EOT: a later EOT is no repeat of an earlier one.
        eot_once = false;
        if (answered) {
            ota_record_reset();
            pc_send(ACK);
            continue;
        }
        // A bad or missing block: asked for again, until the last try, which cancels instead.
        if (++errors >= XMODEM_MAX_ERRORS) {
            failure = "too many errors";
            break;
        }
        while (unit) {
            ota_record_reset();
            delay_1ms(OTA_PURGE_MS);
            if (ota_data.data_cnt == 0U || ota_data.cancel != 0U) {
                break;
            }
        }
        pc_send(NAK);
        since = gettick();
    }
    pc_cancel();
    return ota_abandon(data_open || data_flag.xmodemNB != 0U, failure, data_flag.xmodemNB);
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
