// DL/T 645 value decoding: packed BCD (least significant byte first, 0x33 added) to exact
// integers, and to a meter number in hundredths.
#pragma once

#include <cstdint>

typedef enum : uint8_t {
    BYTE_RESET = 0,
    BYTE_LOW_ADDRESS = 1,
    BYTE_HIGH_ADDRESS = 2,
} byte_part;

// A meter number as the decoder stores it (4 bytes, little-endian): the value in hundredths in
// bits 0 to 30, its sign in bit 31, so the two decimals the telemetry prints are exact.
#define DLT645_NUMBER_SIGN 0x80000000U

// Decodes read_len value bytes holding a number with `decimals` decimal places (for a signed
// one the top bit of the last byte is its sign) and stores it as a meter number at
// store_address, rounded half up to hundredths from its exact digits. Returns 0.
int dlt645_data_parse_to_number(uint8_t* read_data, uint16_t read_len, uint8_t decimals,
                                bool is_signed, uint8_t* store_address);
// The integer of `len` BCD bytes, first byte the two lowest digits. A nibble above 9 counts with
// its face value.
int data_package_translate_to_int(uint8_t* read_data, uint16_t len);
