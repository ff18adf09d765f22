// DL/T 645 master internals: frame checks and the two editions' read services.
#pragma once

#include <cstdint>

#include "dlt645.h"

// Frame layout (both editions).
#define DLT645_START 0x68U
#define DLT645_END 0x16U
#define DLT645_OFFSET_CTRL 8U
#define DLT645_OFFSET_LEN 9U
#define DLT645_OFFSET_DATA 10U
// Start, address, start, control code, length, checksum and end character.
#define DLT645_FRAME_MIN 12U
// Every data byte travels with this added.
#define DLT645_DATA_OFFSET 0x33U

#define DLT645_CTRL_FROM_METER 0x80U
#define DLT645_CTRL_ABNORMAL 0x40U
#define DLT645_CTRL_MORE 0x20U  // more frames follow

// A meter's wake-up byte.
#define DLT645_WAKEUP 0xFEU
// Wake-up bytes a meter may send before its frame.
#define DLT645_WAKEUP_MAX 4U

// Where the frame starts in a reply of `received` bytes whose first `head_len` bytes (up to 14)
// are `head`: after the leading wake-up bytes 0xFE (0 to 4 of them), or after four bytes of any
// value, whichever gives a frame whose bytes (as many as its length byte says) are all in;
// DLT645_NO_FRAME while there is none.
#define DLT645_NO_FRAME 0xFFFFFFFFU
uint32_t dlt645_frame_offset(const uint8_t* head, uint32_t head_len, uint32_t received);

// Logs a reply of `bytes` bytes that came but cannot be used; returns -1.
int dlt645_bad_reply(int bytes);
// Sum of `len` bytes modulo 256.
int _crc(uint8_t* msg, int len);
// 0 for a good reply from `addr`, -1 for a bad frame (its length byte not matching its length
// included), for an abnormal reply its error byte.
int dlt645_common_check(uint8_t* msg, int len, uint8_t* addr);
int dlt645_2007_recv_check(uint8_t* msg, int len, uint8_t* addr, uint32_t code);
int dlt645_1997_recv_check(uint8_t* msg, int len, uint8_t* addr, uint32_t code);

// Identifier bytes of a data item: 4 in the 2007 edition, 2 in the 1997 edition.
#define DLT645_ID_LEN_MAX 4U

// One read exchange of either edition: the request for `code` (its `id_len` identifier bytes,
// each with the offset added) under control code `ctrl`, then the checked reply in read_buf
// (DLT645_READ_BUF_SIZE bytes). Returns the number of value bytes after the identifier, or -1.
int dlt645_read_exchange(dlt645_t* ctx, uint32_t code, uint8_t ctrl, uint16_t id_len,
                         dlt645_protocal protocal, uint8_t* read_buf);
int dlt645_2007_read_data(dlt645_t* ctx, uint32_t code, uint8_t* read_data);
int dlt645_1997_read_data(dlt645_t* ctx, uint32_t code, uint8_t* read_data);
// Decode `len` value bytes (still carrying 0x33) of item `code` into real_val
// (DLT645_RESULT_SIZE bytes) by the edition's table; return what dlt645_apply_item returns.
int dlt645_2007_parsing_data(uint32_t code, uint8_t* read_data, uint16_t len, uint8_t* real_val);
int dlt645_1997_parsing_data(uint32_t code, uint8_t* read_data, uint16_t len, uint8_t* real_val);

// How the value bytes of a data item become the result.
typedef enum : uint8_t {
    DLT645_BYTES_AS_RECEIVED = 0,  // each byte less the offset (BCD stays BCD)
    DLT645_NUMBER,                 // `count` bytes to a meter number at result bytes 0 to 3
    DLT645_NUMBER_TIME,            // the same, then value bytes 3 to 7 (the time) at bytes 4 to 8
    DLT645_NUMBER_SIGNED,          // as DLT645_NUMBER; the top bit of the last byte is the sign
} dlt645_handling_t;

// Time of a maximum demand: minute, hour, day, month, year.
#define DLT645_TIME_BYTES 5U

// One row of an edition's decoding table, as the lookups give it.
struct dlt645_item_t {
    uint32_t code;
    dlt645_handling_t handling;
    uint8_t count;     // value bytes decoded by the number handlings
    uint8_t decimals;  // decimal places of the number handlings
};

// A row as the tables keep it, five bytes: the identifier least significant byte first, then
// the handling (bits 0-1), the count (bits 2-4) and the decimals (bits 5-7).
struct dlt645_row_t {
    uint8_t code[4];
    uint8_t attr;
};
#define DLT645_ROW(code, handling, count, decimals)                               \
    {                                                                             \
        {static_cast<uint8_t>(code), static_cast<uint8_t>((code) >> 8),           \
         static_cast<uint8_t>((code) >> 16), static_cast<uint8_t>((code) >> 24)}, \
            static_cast<uint8_t>((handling) | ((count) << 2) | ((decimals) << 5)) \
    }

// The row of `code`, null when the table has none. The row lives until the next lookup.
const dlt645_item_t* dlt645_find_item(const dlt645_row_t* table, uint32_t rows, uint32_t code);
// The rows of the two editions' tables.
const dlt645_item_t* dlt645_2007_item(uint32_t code);
const dlt645_item_t* dlt645_1997_item(uint32_t code);
// Decodes `len` value bytes by `item` into real_val, writing at most DLT645_RESULT_SIZE bytes.
// Returns the count the caller gets: the bytes a number row decodes (a data block gives its first
// element), `len` for the byte rows; -1 when there is no row or fewer value bytes than the row
// decodes.
int dlt645_apply_item(const dlt645_item_t* item, uint8_t* read_data, uint16_t len,
                      uint8_t* real_val);
// The value-byte count of an accepted reply in read_buf (DLT645_READ_BUF_SIZE bytes): its data
// length less the `id_len` identifier bytes. False when that count is negative or the value
// bytes would lie beyond the part of read_buf the port fills.
bool dlt645_value_count(const uint8_t* read_buf, uint16_t id_len, uint16_t* count);
