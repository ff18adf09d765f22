// Maintenance port (USART2, RS-232): the receiver of the service PC's command frames
//   EE <code> <byte> <byte> [bytes other than BB] BB
// sent without a pause of one character time between their bytes. A frame with the code
// OTA_EVENT switches the port into firmware-transfer mode: from then on every byte is block
// data for the image reception (otaEvent), framed by the blocks' own lengths. The
// mode ends with the restart after an image, or, when an attempt ends without one, when the
// image reception hands the port back to command frames (pc_command_mode).
#pragma once

#include <cstdint>

// Frame bytes and command codes.
constexpr uint8_t Top = 0xEE;
constexpr uint8_t END = 0xBB;
constexpr uint8_t READ_ID = 0x01;
constexpr uint8_t READ_GATEWAY_MESSAGE = 0x02;
constexpr uint8_t READ_GATEWAY_JSON_CONFIG = 0x03;
constexpr uint8_t WIRTE_GATEWAY_JSON_CONFIG = 0x04;
constexpr uint8_t OTA_EVENT = 0x05;
constexpr uint8_t SET_GATEWAY_PLATFORM = 0x06;

// Most configuration-text bytes one WIRTE_GATEWAY_JSON_CONFIG frame may bring.
#define JSON_BUF_SIZE 0xA000U

// Receiver states.
#define RX_WAIT_TOP 0
#define RX_HEADER 1
#define RX_WAIT_END 2
#define RX_JSON_TEXT 3
#define RX_OTA_DATA 4

typedef struct {
    uint8_t data[5];    // the frame's first four bytes (index 4 is never written)
    uint16_t data_cnt;  // index of the last stored byte; kept after a frame until the next Top
} usart2_data_buf_t;

// Receiver state, touched only by USART2_IRQHandler (tests look at it).
extern volatile int RxState;
extern usart2_data_buf_t RxPacket;
// Configuration-text bytes counted since the last WIRTE_GATEWAY_JSON_CONFIG frame (at most
// JSON_BUF_SIZE).
extern volatile uint32_t json_buf_num;

extern "C" void USART2_IRQHandler(void);

// Back to command frames after a transfer attempt that brought no image: the transfer request
// is withdrawn and the block record emptied, so the PC must send a new OTA_EVENT frame. Called
// by the main loop; the receiver never sees the change half made.
void pc_command_mode(void);
