// DL/T 645-2007 read service, reply check and value table.
#include <cstring>

#include "dlt645.h"
#include "dlt645_data.h"
#include "dlt645_private.h"

#define DLT645_2007_CTRL_READ 0x11U
#define DLT645_2007_CTRL_WRITE_REPLY 0x94U
#define DLT645_2007_ID_LEN 4U

// Identifiers are DI3 DI2 DI1 DI0, DI3 the most significant byte.
static const dlt645_row_t dlt645_2007_items[] = {
    // Combined, forward and reverse active energy: total and tariffs 1 to 4. The combined
    // energies (active, and reactive 1 and 2) carry a sign in their top bit.
    DLT645_ROW(0x00000000U, DLT645_NUMBER_SIGNED, 4U, 2U),
    DLT645_ROW(0x00000100U, DLT645_NUMBER_SIGNED, 4U, 2U),
    DLT645_ROW(0x00000200U, DLT645_NUMBER_SIGNED, 4U, 2U),
    DLT645_ROW(0x00000300U, DLT645_NUMBER_SIGNED, 4U, 2U),
    DLT645_ROW(0x00000400U, DLT645_NUMBER_SIGNED, 4U, 2U),
    DLT645_ROW(0x00010000U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x00010100U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x00010200U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x00010300U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x00010400U, DLT645_NUMBER, 4U, 2U),
    // Their data blocks (total, then the tariffs): the total.
    DLT645_ROW(0x0000FF00U, DLT645_NUMBER_SIGNED, 4U, 2U),
    DLT645_ROW(0x0001FF00U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x0002FF00U, DLT645_NUMBER, 4U, 2U),
    // Forward active energy total, previous settlement periods 1 and 2.
    DLT645_ROW(0x00010001U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x00010002U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x00020000U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x00020100U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x00020200U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x00020300U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x00020400U, DLT645_NUMBER, 4U, 2U),
    // Reactive energy: combined 1 and 2, quadrants I to IV.
    DLT645_ROW(0x00030000U, DLT645_NUMBER_SIGNED, 4U, 2U),
    DLT645_ROW(0x00040000U, DLT645_NUMBER_SIGNED, 4U, 2U),
    DLT645_ROW(0x00050000U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x00060000U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x00070000U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x00080000U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x00090000U, DLT645_NUMBER, 4U, 2U),
    // Forward and reverse active maximum demand with its time, current and previous period.
    DLT645_ROW(0x01010000U, DLT645_NUMBER_TIME, 3U, 4U),
    DLT645_ROW(0x01020000U, DLT645_NUMBER_TIME, 3U, 4U),
    DLT645_ROW(0x01010001U, DLT645_NUMBER_TIME, 3U, 4U),
    DLT645_ROW(0x01020001U, DLT645_NUMBER_TIME, 3U, 4U),
    // Voltage: data block (phases A to C; phase A decoded) and phases A to C.
    DLT645_ROW(0x0201FF00U, DLT645_NUMBER, 2U, 1U),
    DLT645_ROW(0x02010100U, DLT645_NUMBER, 2U, 1U),
    DLT645_ROW(0x02010200U, DLT645_NUMBER, 2U, 1U),
    DLT645_ROW(0x02010300U, DLT645_NUMBER, 2U, 1U),
    DLT645_ROW(0x020C0100U, DLT645_NUMBER, 2U, 1U),
    DLT645_ROW(0x020C0200U, DLT645_NUMBER, 2U, 1U),
    DLT645_ROW(0x020C0300U, DLT645_NUMBER, 2U, 1U),
    DLT645_ROW(0x020CFF00U, DLT645_NUMBER, 2U, 1U),
    // Current: phases A to C and their data block (phase A decoded); signed, as are the powers
    // and the power factor below.
    DLT645_ROW(0x0202FF00U, DLT645_NUMBER_SIGNED, 3U, 3U),
    DLT645_ROW(0x02020100U, DLT645_NUMBER_SIGNED, 3U, 3U),
    DLT645_ROW(0x02020200U, DLT645_NUMBER_SIGNED, 3U, 3U),
    DLT645_ROW(0x02020300U, DLT645_NUMBER_SIGNED, 3U, 3U),
    // Active, reactive and apparent power: total and phases A to C, and their data blocks
    // (the total decoded).
    DLT645_ROW(0x0203FF00U, DLT645_NUMBER_SIGNED, 3U, 4U),
    DLT645_ROW(0x0204FF00U, DLT645_NUMBER_SIGNED, 3U, 4U),
    DLT645_ROW(0x0205FF00U, DLT645_NUMBER_SIGNED, 3U, 4U),
    DLT645_ROW(0x02030000U, DLT645_NUMBER_SIGNED, 3U, 4U),
    DLT645_ROW(0x02030100U, DLT645_NUMBER_SIGNED, 3U, 4U),
    DLT645_ROW(0x02030200U, DLT645_NUMBER_SIGNED, 3U, 4U),
    DLT645_ROW(0x02030300U, DLT645_NUMBER_SIGNED, 3U, 4U),
    DLT645_ROW(0x02040000U, DLT645_NUMBER_SIGNED, 3U, 4U),
    DLT645_ROW(0x02040100U, DLT645_NUMBER_SIGNED, 3U, 4U),
    DLT645_ROW(0x02040200U, DLT645_NUMBER_SIGNED, 3U, 4U),
    DLT645_ROW(0x02040300U, DLT645_NUMBER_SIGNED, 3U, 4U),
    DLT645_ROW(0x02050000U, DLT645_NUMBER_SIGNED, 3U, 4U),
    DLT645_ROW(0x02050100U, DLT645_NUMBER_SIGNED, 3U, 4U),
    DLT645_ROW(0x02050200U, DLT645_NUMBER_SIGNED, 3U, 4U),
    DLT645_ROW(0x02050300U, DLT645_NUMBER_SIGNED, 3U, 4U),
    // Power factor: total and phases A to C, and their data block (the total decoded).
    DLT645_ROW(0x0206FF00U, DLT645_NUMBER_SIGNED, 2U, 3U),
    DLT645_ROW(0x02060000U, DLT645_NUMBER_SIGNED, 2U, 3U),
    DLT645_ROW(0x02060100U, DLT645_NUMBER_SIGNED, 2U, 3U),
    DLT645_ROW(0x02060200U, DLT645_NUMBER_SIGNED, 2U, 3U),
    DLT645_ROW(0x02060300U, DLT645_NUMBER_SIGNED, 2U, 3U),
    // Grid frequency.
    DLT645_ROW(0x02800002U, DLT645_NUMBER, 2U, 2U),
    // Daily freeze: its digits as the meter sent them.
    DLT645_ROW(0x05060101U, DLT645_BYTES_AS_RECEIVED, 0U, 0U),
    DLT645_ROW(0x04000403U, DLT645_BYTES_AS_RECEIVED, 0U, 0U),
    DLT645_ROW(0x07000001U, DLT645_BYTES_AS_RECEIVED, 0U, 0U),
    DLT645_ROW(0x07000002U, DLT645_BYTES_AS_RECEIVED, 0U, 0U),
};

const dlt645_item_t* dlt645_2007_item(uint32_t code) {
    return dlt645_find_item(dlt645_2007_items,
                            sizeof dlt645_2007_items / sizeof dlt645_2007_items[0], code);
}

int dlt645_2007_parsing_data(uint32_t code, uint8_t* read_data, uint16_t len, uint8_t* real_val) {
    return dlt645_apply_item(dlt645_2007_item(code), read_data, len, real_val);
}

int dlt645_2007_recv_check(uint8_t* msg, int len, uint8_t* addr, uint32_t code) {
    if (dlt645_common_check(msg, len, addr) < 0) {
        return -1;
    }
    if (msg[DLT645_OFFSET_CTRL] == DLT645_2007_CTRL_WRITE_REPLY) {
        return 0;
    }
    // The echoed identifier must lie within the frame, before its checksum.
    if (len < static_cast<int>(DLT645_FRAME_MIN + DLT645_2007_ID_LEN)) {
        return -1;
    }
    for (uint32_t k = 0; k < DLT645_2007_ID_LEN; k++) {
        uint8_t expected = static_cast<uint8_t>(((code >> (8U * k)) & 0xFFU) + DLT645_DATA_OFFSET);
        if (msg[DLT645_OFFSET_DATA + k] != expected) {
            return -1;
        }
    }
    return 0;
}

int dlt645_2007_read_data(dlt645_t* ctx, uint32_t code, uint8_t* read_data) {
    uint8_t read_buf[DLT645_READ_BUF_SIZE];
    const int count = dlt645_read_exchange(ctx, code, DLT645_2007_CTRL_READ, DLT645_2007_ID_LEN,
                                           DLT645_2007, read_buf);
    if (count < 0) {
        return -1;
    }
    return dlt645_2007_parsing_data(code, read_buf + DLT645_OFFSET_DATA + DLT645_2007_ID_LEN,
                                    static_cast<uint16_t>(count), read_data);
}
