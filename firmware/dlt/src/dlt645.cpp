// DL/T 645 protocol layer: address, common frame parts, reply checks and the read entry point.
#include <cstring>

#include "dlt645.h"
#include "dlt645_private.h"

void dlt645_set_addr(dlt645_t* ctx, uint8_t* addr) {
    for (int i = 0; i < 6; i++) {
        ctx->addr[i] = addr[5 - i];
    }
}

int _crc(uint8_t* msg, int len) {
    uint32_t sum = 0U;
    for (int i = 0; i < len; i++) {
        sum += msg[i];
    }
    return static_cast<int>(sum & 0xFFU);
}

int dlt645_send_msg(dlt645_t* ctx, uint8_t* msg, int len) {
    if (len < static_cast<int>(DLT645_FRAME_MIN)) {
        return -1;
    }
    msg[0] = DLT645_START;
    msg[7] = DLT645_START;
    msg[len - 1] = DLT645_END;
    msg[len - 2] = static_cast<uint8_t>(_crc(msg, len - 2));
    return ctx->write(ctx, msg, static_cast<uint16_t>(len));
}

int dlt645_receive_msg(dlt645_t* ctx, uint8_t* msg, uint16_t len, uint32_t code,
                       dlt645_protocal protocal) {
    int msg_len = ctx->read(ctx, msg, len);
    // The checks index the frame by its length: it must lie within the buffer.
    if (msg_len < 0 || msg_len > static_cast<int>(len)) {
        return -1;
    }
    if (protocal == DLT645_1997) {
        return dlt645_1997_recv_check(msg, msg_len, ctx->addr, code);
    }
    if (protocal == DLT645_2007) {
        return dlt645_2007_recv_check(msg, msg_len, ctx->addr, code);
    }
    return -1;
}

int dlt645_read_exchange(dlt645_t* ctx, uint32_t code, uint8_t ctrl, uint16_t id_len,
                         dlt645_protocal protocal, uint8_t* read_buf) {
    // Address, control code, length, the identifier, checksum and end character.
    uint8_t send_buf[DLT645_OFFSET_DATA + DLT645_ID_LEN_MAX + 2U];
    const uint16_t send_len = static_cast<uint16_t>(DLT645_OFFSET_DATA + id_len + 2U);
    if (id_len > DLT645_ID_LEN_MAX) {
        return -1;
    }
    memset(read_buf, 0, DLT645_READ_BUF_SIZE);
    memset(send_buf, 0, sizeof send_buf);
    memcpy(send_buf + 1, ctx->addr, 6);
    send_buf[DLT645_OFFSET_CTRL] = ctrl;
    send_buf[DLT645_OFFSET_LEN] = static_cast<uint8_t>(id_len);
    for (uint32_t k = 0; k < id_len; k++) {
        send_buf[DLT645_OFFSET_DATA + k] =
            static_cast<uint8_t>(((code >> (8U * k)) & 0xFFU) + DLT645_DATA_OFFSET);
    }
    if (dlt645_send_msg(ctx, send_buf, send_len) < 0) {
        return -1;
    }
    if (dlt645_receive_msg(ctx, read_buf, DLT645_READ_BUF_SIZE, code, protocal) < 0) {
        return -1;
    }
    uint16_t count;
    if (!dlt645_value_count(read_buf, id_len, &count)) {
        return -1;
    }
    return count;
}

int dlt645_common_check(uint8_t* msg, int len, uint8_t* addr) {
    // Nothing shorter than the smallest frame is read, so no check looks past the reply.
    if (len < static_cast<int>(DLT645_FRAME_MIN)) {
        return -1;
    }
    if (msg[0] != DLT645_START || msg[7] != DLT645_START || msg[len - 1] != DLT645_END) {
        return -1;
    }
    if (_crc(msg, len - 2) != msg[len - 2]) {
        return -1;
    }
    uint8_t ctrl = msg[DLT645_OFFSET_CTRL];
    if ((ctrl & DLT645_CTRL_FROM_METER) == 0U) {
        return -1;
    }
    if ((ctrl & DLT645_CTRL_ABNORMAL) != 0U) {
        return msg[len - 3];
    }
    for (int i = 0; i < 6; i++) {
        if (msg[1 + i] != addr[i]) {
            return -1;
        }
    }
    return 0;
}

int dlt645_read_data(dlt645_t* ctx, uint32_t code, uint8_t* read_data, dlt645_protocal protocal) {
    switch (protocal) {
        case DLT645_2007:
            return dlt645_2007_read_data(ctx, code, read_data);
        case DLT645_1997:
            return dlt645_1997_read_data(ctx, code, read_data);
        default:
            return -1;
    }
}
