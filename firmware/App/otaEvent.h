// Firmware image reception into the modem's storage: XMODEM-CRC (128-byte blocks, CRC-16) on
// the maintenance port after an OTA_EVENT frame. Every stored block goes into "otaDATA.txt";
// at the end an 8-byte completion record goes into "otaMSG.txt" and the chip restarts so that
// the bootloader can install the image. The flash is never written here.
#pragma once

#include <cstdint>

// XMODEM bytes.
#define SOH 0x01U
#define EOT 0x04U
#define ACK 0x06U
#define NAK 0x15U
#define XMODEM_CRC_REQUEST 0x43U  // 'C': the receiver asks for CRC blocks

// One block: SOH, number, complement, 128 image bytes, CRC high, CRC low.
#define OTA_BLOCK_LEN 133U
#define OTA_PAYLOAD_LEN 128U
#define OTA_PAYLOAD_OFFSET 3U

// CRC-16/XMODEM parameters.
#define Crcipoly 0x1021U
#define Crcinit 0x0000U

// The block record shared with the maintenance port's interrupt: it fills `data` and
// `data_cnt`, sets `ota_flag` at the OTA_EVENT frame and `done` at the idle line after each
// block; the main loop takes the block and resets `data`, `data_cnt` and `done` before it
// answers, and the sender sends nothing until it has the answer.
typedef struct {
    uint8_t data[OTA_BLOCK_LEN];
    uint16_t data_cnt;  // bytes received into the block, also those that did not fit
    uint8_t done;
    uint8_t ota_flag;  // never set back to 0 while the firmware runs
} OTA_T;

extern volatile OTA_T ota_data;

typedef struct {
    uint8_t flag;
    uint32_t xmodemNB;  // blocks stored in the data file
} OTA_flag;

// The completion record the bootloader reads, 8 bytes little-endian.
typedef struct {
    uint32_t Completion_flag;  // 1
    uint32_t XmodemByte;       // image length: stored blocks x 128
} OTA_MESSAGE;

// When a transfer has been requested: runs xmodem(1000) and restarts the chip when it
// succeeds. Returns 0 otherwise (at once when nothing is requested).
int8_t check_ota_event(void);
// Receives one image within `timeout` seconds counted from the call. 1 once the end of
// transmission has been handled, 0 on time-out or when the data file cannot be opened.
int8_t xmodem(uint16_t timeout);
// CRC-16/XMODEM over `datalen` bytes.
uint16_t Xmodem_CRC16(uint8_t* data, uint16_t datalen);
