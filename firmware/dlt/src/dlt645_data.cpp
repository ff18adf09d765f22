// DL/T 645 value decoding.
#include "dlt645_data.h"

#include <cstring>

#include "dlt645.h"
#include "dlt645_private.h"

int data_package_translate_to_int(uint8_t* read_data, uint16_t len) {
    // Unsigned arithmetic: exact for the at most eight digits of the tables, and defined (if
    // meaningless) for longer input.
    uint32_t number_weight = 0U;
    uint32_t i_value = 0U;
    uint32_t power = 1U;
    byte_part current_byte_part = BYTE_RESET;
    for (uint16_t current_index = 0; current_index < len; current_index++) {
        // The offset is removed modulo 256, so a byte below 0x33 still gives two nibbles.
        uint8_t byte = static_cast<uint8_t>(read_data[current_index] - 0x33U);
        current_byte_part = BYTE_LOW_ADDRESS;
        i_value += (byte & 0x0FU) * power;
        number_weight++;
        power *= 10U;
        current_byte_part = BYTE_HIGH_ADDRESS;
        i_value += static_cast<uint32_t>(byte >> 4) * power;
        number_weight++;
        power *= 10U;
        current_byte_part = BYTE_RESET;
    }
    (void)number_weight;
    (void)current_byte_part;
    return static_cast<int>(i_value);
}

int dlt645_data_parse_to_number(uint8_t* read_data, uint16_t read_len, uint8_t decimals,
                                bool is_signed, uint8_t* store_address) {
    uint32_t sign = 0U;
    uint8_t digits[DLT645_RESULT_SIZE];
    if (read_len > sizeof digits) {
        read_len = sizeof digits;
    }
    memcpy(digits, read_data, read_len);
    if (is_signed && read_len != 0U) {
        // The direction travels in the most significant bit; read as a digit it would turn
        // -0.375 into 800.375.
        const uint8_t top = static_cast<uint8_t>(digits[read_len - 1U] - DLT645_DATA_OFFSET);
        sign = (top & 0x80U) != 0U ? DLT645_NUMBER_SIGN : 0U;
        digits[read_len - 1U] = static_cast<uint8_t>((top & 0x7FU) + DLT645_DATA_OFFSET);
    }
    uint32_t value = static_cast<uint32_t>(data_package_translate_to_int(digits, read_len));
    // To hundredths from the exact digits: widened by the missing decimals, or rounded half up
    // over the extra ones. No format of the tables holds more than four.
    for (uint8_t d = decimals; d < 2U; d++) {
        value *= 10U;
    }
    if (decimals > 2U) {
        uint32_t divisor = 1U;
        for (uint8_t d = 2U; d < decimals; d++) {
            divisor *= 10U;
        }
        value = (value + divisor / 2U) / divisor;
    }
    value |= sign;
    memcpy(store_address, &value, sizeof value);
    return 0;
}

const dlt645_item_t* dlt645_find_item(const dlt645_row_t* table, uint32_t rows, uint32_t code) {
    // Lookups run in the main loop only, one at a time.
    static dlt645_item_t item;
    for (uint32_t i = 0; i < rows; i++) {
        const dlt645_row_t& r = table[i];
        const uint32_t c =
            static_cast<uint32_t>(r.code[0]) | (static_cast<uint32_t>(r.code[1]) << 8) |
            (static_cast<uint32_t>(r.code[2]) << 16) | (static_cast<uint32_t>(r.code[3]) << 24);
        if (c == code) {
            item.code = c;
            item.handling = static_cast<dlt645_handling_t>(r.attr & 3U);
            item.count = static_cast<uint8_t>((r.attr >> 2) & 7U);
            item.decimals = static_cast<uint8_t>(r.attr >> 5);
            return &item;
        }
    }
    return nullptr;
}

int dlt645_apply_item(const dlt645_item_t* item, uint8_t* read_data, uint16_t len,
                      uint8_t* real_val) {
    if (item == nullptr) {
        return -1;
    }
    // The byte handlings produce one result byte per value byte; the result holds only so many.
    uint16_t room = (len < DLT645_RESULT_SIZE) ? len : static_cast<uint16_t>(DLT645_RESULT_SIZE);
    switch (item->handling) {
        case DLT645_NUMBER:
        case DLT645_NUMBER_SIGNED:
            // Digits the meter did not send are not taken from what follows them.
            if (len < item->count) {
                return dlt645_bad_reply(len);
            }
            dlt645_data_parse_to_number(read_data, item->count, item->decimals,
                                        item->handling == DLT645_NUMBER_SIGNED, real_val);
            return item->count;
        case DLT645_NUMBER_TIME:
            if (len < item->count + DLT645_TIME_BYTES) {
                return dlt645_bad_reply(len);
            }
            dlt645_data_parse_to_number(read_data, item->count, item->decimals, false, real_val);
            // Minute, hour, day, month, year: still BCD, in wire order.
            for (uint32_t i = 0; i < DLT645_TIME_BYTES; i++) {
                real_val[4U + i] =
                    static_cast<uint8_t>(read_data[item->count + i] - DLT645_DATA_OFFSET);
            }
            return item->count + DLT645_TIME_BYTES;
        case DLT645_BYTES_AS_RECEIVED:
        default:
            // BCD digits as the meter sent them, so a time prints as its decimal digits.
            for (uint16_t i = 0; i < room; i++) {
                real_val[i] = static_cast<uint8_t>(read_data[i] - DLT645_DATA_OFFSET);
            }
            return len;
    }
}

bool dlt645_value_count(const uint8_t* read_buf, uint16_t id_len, uint16_t* count) {
    uint16_t length = read_buf[DLT645_OFFSET_LEN];
    if (length < id_len) {
        return false;
    }
    if (DLT645_OFFSET_DATA + length > DLT645_READ_BUF_SIZE - 4U) {
        return false;
    }
    *count = static_cast<uint16_t>(length - id_len);
    return true;
}
