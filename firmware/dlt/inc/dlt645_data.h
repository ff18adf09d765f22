// DL/T 645 value decoding: packed BCD (least significant byte first, 0x33 added) to integers and
// to floats with a decimal format.
#pragma once

#include <cstdint>

typedef enum : uint8_t {
    BYTE_RESET = 0,
    BYTE_LOW_ADDRESS = 1,
    BYTE_HIGH_ADDRESS = 2,
} byte_part;

// Decodes read_len value bytes and divides by ten to the number of characters after the '.' of
// data_format ("XXXXXX.XX" gives two decimals); stores the float little-endian at
// store_address. Returns 0.
int dlt645_data_parse_by_format_to_float(uint8_t* read_data, uint16_t read_len,
                                         const char* data_format, uint8_t* store_address);
// The integer of `len` BCD bytes, first byte the two lowest digits. A nibble above 9 counts with
// its face value.
int data_package_translate_to_int(uint8_t* read_data, uint16_t len);
