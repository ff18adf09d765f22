// DL/T 645 master (2007 and 1997 editions): the meter context and the read service.
//
// The protocol layer reaches the port only through the context's `write` and `read` functions;
// the port (dlt645_port.h) is the only code that touches USART1, the driver-enable pin and the
// receive buffer.
#pragma once

#include <cstdint>

typedef enum : uint8_t {
    DLT645_2007 = 1,
    DLT645_1997 = 2,
} dlt645_protocal;

// Size of the result buffer both callers give dlt645_read_data; nothing is written past it.
#define DLT645_RESULT_SIZE 10U
// Reply buffer of one read; the port fills its first DLT645_READ_BUF_SIZE - 4 bytes.
#define DLT645_READ_BUF_SIZE 60U

struct dlt645_t {
    uint8_t addr[6];  // frame order: A0 (least significant pair of digits) first
    uint8_t debug;
    // Transmits a complete frame; returns the length written.
    int (*write)(dlt645_t* ctx, uint8_t* buf, uint16_t len);
    // Waits for a reply and copies it into buf (len bytes); returns the frame length, 0 when
    // no frame that fits came.
    int (*read)(dlt645_t* ctx, uint8_t* buf, uint16_t len);
    void* port_data;
};

extern dlt645_t dlt645;

// Takes the meter address as printed (most significant pair first) and keeps it in frame order.
void dlt645_set_addr(dlt645_t* ctx, uint8_t* addr);
// Completes a frame the caller has filled (address, control code, length, data): start
// characters, checksum and end character, then writes it. Returns the write's result, -1 for a
// buffer too short to be a frame.
int dlt645_send_msg(dlt645_t* ctx, uint8_t* msg, int len);
// Waits for the reply into msg (len bytes) and checks it for the request of identifier `code`:
// 0 for a valid reply, -1 otherwise.
int dlt645_receive_msg(dlt645_t* ctx, uint8_t* msg, uint16_t len, uint32_t code,
                       dlt645_protocal protocal);
// Whether the edition's table decodes item `code`.
bool dlt645_can_decode(uint32_t code, dlt645_protocal protocal);
// Reads data item `code` and decodes it into read_data (DLT645_RESULT_SIZE bytes). Returns the
// number of value bytes decoded: for a number (a meter number, dlt645_data.h, at bytes 0 to 3) its
// 2 to 4 bytes, the first element's for a data block; 8 for a maximum demand with its time; for
// the items passed on byte by byte the reply's count, which can exceed what the result holds. -1
// on any failure, for a reply with fewer value bytes than the item has, and, without touching the
// bus, for an unknown edition or an item the table cannot decode.
int dlt645_read_data(dlt645_t* ctx, uint32_t code, uint8_t* read_data, dlt645_protocal protocal);
