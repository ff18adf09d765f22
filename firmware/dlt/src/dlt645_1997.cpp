// DL/T 645-1997 read service, reply check and value table.
#include <cstring>

#include "dlt645.h"
#include "dlt645_data.h"
#include "dlt645_private.h"

#define DLT645_1997_CTRL_READ 0x01U
#define DLT645_1997_CTRL_WRITE_REPLY 0x84U
#define DLT645_1997_ID_LEN 2U

// Identifiers are DI1 DI0 in the low half of the number. A data block (DI0 low digit F) gives
// its first element: the total, or phase A.
static const dlt645_row_t dlt645_1997_items[] = {
    // Forward and reverse active energy, forward and reverse reactive energy: total, tariffs 1
    // to 4 and their data blocks.
    DLT645_ROW(0x9010U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x9011U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x9012U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x9013U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x9014U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x901FU, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x9020U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x9021U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x9022U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x9023U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x9024U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x902FU, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x9110U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x9111U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x9112U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x9113U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x9114U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x911FU, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x9120U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x9121U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x9122U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x9123U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x9124U, DLT645_NUMBER, 4U, 2U),
    DLT645_ROW(0x912FU, DLT645_NUMBER, 4U, 2U),
    // Voltage, phases A to C and their data block.
    DLT645_ROW(0xB611U, DLT645_NUMBER, 2U, 0U),
    DLT645_ROW(0xB612U, DLT645_NUMBER, 2U, 0U),
    DLT645_ROW(0xB613U, DLT645_NUMBER, 2U, 0U),
    DLT645_ROW(0xB61FU, DLT645_NUMBER, 2U, 0U),
    DLT645_ROW(0xB691U, DLT645_NUMBER, 2U, 0U),
    DLT645_ROW(0xB692U, DLT645_NUMBER, 2U, 0U),
    DLT645_ROW(0xB693U, DLT645_NUMBER, 2U, 0U),
    // Current, phases A to C and their data block.
    DLT645_ROW(0xB621U, DLT645_NUMBER, 2U, 2U),
    DLT645_ROW(0xB622U, DLT645_NUMBER, 2U, 2U),
    DLT645_ROW(0xB623U, DLT645_NUMBER, 2U, 2U),
    DLT645_ROW(0xB62FU, DLT645_NUMBER, 2U, 2U),
    // Active power, total and phases A to C and their data block.
    DLT645_ROW(0xB630U, DLT645_NUMBER, 3U, 4U),
    DLT645_ROW(0xB631U, DLT645_NUMBER, 3U, 4U),
    DLT645_ROW(0xB632U, DLT645_NUMBER, 3U, 4U),
    DLT645_ROW(0xB633U, DLT645_NUMBER, 3U, 4U),
    DLT645_ROW(0xB63FU, DLT645_NUMBER, 3U, 4U),
    // Reactive power, total and phases A to C and their data block.
    DLT645_ROW(0xB640U, DLT645_NUMBER, 2U, 2U),
    DLT645_ROW(0xB641U, DLT645_NUMBER, 2U, 2U),
    DLT645_ROW(0xB642U, DLT645_NUMBER, 2U, 2U),
    DLT645_ROW(0xB643U, DLT645_NUMBER, 2U, 2U),
    DLT645_ROW(0xB64FU, DLT645_NUMBER, 2U, 2U),
    // Power factor, total and phases A to C and their data block.
    DLT645_ROW(0xB650U, DLT645_NUMBER, 2U, 3U),
    DLT645_ROW(0xB651U, DLT645_NUMBER, 2U, 3U),
    DLT645_ROW(0xB652U, DLT645_NUMBER, 2U, 3U),
    DLT645_ROW(0xB653U, DLT645_NUMBER, 2U, 3U),
    DLT645_ROW(0xB65FU, DLT645_NUMBER, 2U, 3U),
};

const dlt645_item_t* dlt645_1997_item(uint32_t code) {
    return dlt645_find_item(dlt645_1997_items,
                            sizeof dlt645_1997_items / sizeof dlt645_1997_items[0], code);
}

int dlt645_1997_parsing_data(uint32_t code, uint8_t* read_data, uint16_t len, uint8_t* real_val) {
    return dlt645_apply_item(dlt645_1997_item(code), read_data, len, real_val);
}

int dlt645_1997_recv_check(uint8_t* msg, int len, uint8_t* addr, uint32_t code) {
    if (dlt645_common_check(msg, len, addr) < 0) {
        return -1;
    }
    if (msg[DLT645_OFFSET_CTRL] == DLT645_1997_CTRL_WRITE_REPLY) {
        return 0;
    }
    if (len < static_cast<int>(DLT645_FRAME_MIN + DLT645_1997_ID_LEN)) {
        return -1;
    }
    // The two low bytes carry the offset; an identifier above 0xFFFF never matches.
    uint32_t expected = (code & 0xFFFF0000U) | (((code & 0xFFU) + DLT645_DATA_OFFSET) & 0xFFU) |
                        (((((code >> 8) & 0xFFU) + DLT645_DATA_OFFSET) & 0xFFU) << 8);
    uint32_t echoed = static_cast<uint32_t>(msg[DLT645_OFFSET_DATA]) |
                      (static_cast<uint32_t>(msg[DLT645_OFFSET_DATA + 1U]) << 8);
    return (echoed == expected) ? 0 : -1;
}

int dlt645_1997_read_data(dlt645_t* ctx, uint32_t code, uint8_t* read_data) {
    uint8_t read_buf[DLT645_READ_BUF_SIZE];
    const int count = dlt645_read_exchange(ctx, code, DLT645_1997_CTRL_READ, DLT645_1997_ID_LEN,
                                           DLT645_1997, read_buf);
    if (count < 0) {
        return -1;
    }
    return dlt645_1997_parsing_data(code, read_buf + DLT645_OFFSET_DATA + DLT645_1997_ID_LEN,
                                    static_cast<uint16_t>(count), read_data);
}
