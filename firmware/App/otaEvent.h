// Firmware image reception into the modem's storage: XMODEM-CRC (128-byte blocks, CRC-16) on
// the maintenance port after an OTA_EVENT frame. Every stored block goes into "otaDATA.txt";
// at the end an 8-byte completion record goes into "otaMSG.txt" and the chip restarts so that
// the bootloader can install the image. The flash is never written here.
//
// An image is either whole or not recorded: blocks are taken strictly in sequence (a repeat of
// the last one is answered and not stored again, any other number cancels the transfer), the
// record of an earlier image is made invalid before the first block of a new one replaces the
// data file, and a valid record is written only after the end of transmission has come twice
// (the first EOT is refused: it is the one byte no check protects); the last ACK goes out only
// once the record is stored. A transfer that brought no block writes nothing. An attempt that
// brings no image (no block in time too often, too many bad blocks, a cancel by either side, the
// whole limit passed) hands the port back to command frames and the main loop to its work.
#pragma once

#include <cstdint>

// XMODEM bytes.
#define SOH 0x01U
#define EOT 0x04U
#define ACK 0x06U
#define NAK 0x15U
#define CAN 0x18U                 // two in a row cancel the transfer, in either direction
#define XMODEM_CRC_REQUEST 0x43U  // 'C': the receiver asks for CRC blocks

// One block: SOH, number, complement, 128 image bytes, CRC high, CRC low.
#define OTA_BLOCK_LEN 133U
#define OTA_PAYLOAD_LEN 128U
#define OTA_PAYLOAD_OFFSET 3U

// Longest wait for the next block before it is asked for again with NAK; longest pause inside
// a block (it is then ended and refused); and consecutive bad or missing blocks after which the
// receiver gives up.
#define XMODEM_BLOCK_TIMEOUT_MS 10000U
#define XMODEM_CHAR_TIMEOUT_MS 1000U
#define XMODEM_MAX_ERRORS 10U

// CRC-16/XMODEM parameters.
#define Crcipoly 0x1021U
#define Crcinit 0x0000U

// The block record shared with the maintenance port's interrupt: it fills `data` and
// `data_cnt`, sets `ota_flag` at the OTA_EVENT frame, `done` when a block has its length or an
// EOT came, and `cancel` at two CANs where a header was expected; the main loop also sets `done`
// when a block has stalled, takes the block and resets `data_cnt` and `done` before it answers,
// and the sender sends nothing until it has the answer. `ota_flag` goes back to 0 only when an
// attempt ends without an image (pc_command_mode).
typedef struct {
    uint8_t data[OTA_BLOCK_LEN];
    uint16_t data_cnt;  // bytes received into the block, also those that did not fit
    uint8_t done;
    uint8_t ota_flag;
    uint8_t cancel;
} OTA_T;

extern volatile OTA_T ota_data;

typedef struct {
    uint8_t flag;
    uint32_t xmodemNB;  // blocks stored in the data file
} OTA_flag;

// The completion record the bootloader reads, 8 bytes little-endian. While an image is being
// received it holds 0 and 0: no image is complete.
typedef struct {
    uint32_t Completion_flag;  // 1: the image is complete
    uint32_t XmodemByte;       // image length: stored blocks x 128
} OTA_MESSAGE;

// When a transfer has been requested: runs xmodem(1000) and restarts the chip when it
// succeeds. Returns 0 otherwise (at once when nothing is requested); the request is then
// withdrawn.
int8_t check_ota_event(void);
// Receives one image within `timeout` seconds counted from the call. 1 once the end of
// transmission has been handled; 0 when the attempt ended without an image (time-out, cancel,
// too many errors, data file not opened), with the port back to command frames.
int8_t xmodem(uint16_t timeout);
// CRC-16/XMODEM over `datalen` bytes.
uint16_t Xmodem_CRC16(uint8_t* data, uint16_t datalen);
