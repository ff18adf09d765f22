// DL/T 645 protocol layer: address, common frame parts, reply checks and the read entry point.
#include <cstring>

#include "dlt645.h"
#include "dlt645_private.h"
#include "log.h"

void dlt645_set_addr(dlt645_t* ctx, uint8_t* addr) {
    for (int i = 0; i < 6; i++) {
        ctx->addr[i] = addr[5 - i];
    }
}

// A frame starts at `s` and is complete: its two start characters where they belong and all
// the bytes its length byte announces received.
static bool dlt645_frame_at(const uint8_t* head, uint32_t head_len, uint32_t received, uint32_t s) {
    if (s + DLT645_OFFSET_LEN >= head_len) {
        return false;
    }
    return head[s] == DLT645_START && head[s + 7U] == DLT645_START &&
           received >= s + DLT645_FRAME_MIN + head[s + DLT645_OFFSET_LEN];
}

uint32_t dlt645_frame_offset(const uint8_t* head, uint32_t head_len, uint32_t received) {
    uint32_t wakeup = 0U;
    while (wakeup < DLT645_WAKEUP_MAX && wakeup < head_len && head[wakeup] == DLT645_WAKEUP) {
        wakeup++;
    }
    if (dlt645_frame_at(head, head_len, received, wakeup)) {
        return wakeup;
    }
    // Four leading bytes of any value, as meters that do not send 0xFE have always been read.
    if (dlt645_frame_at(head, head_len, received, DLT645_WAKEUP_MAX)) {
        return DLT645_WAKEUP_MAX;
    }
    return DLT645_NO_FRAME;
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
    int r = -1;
    if (protocal == DLT645_1997) {
        r = dlt645_1997_recv_check(msg, msg_len, ctx->addr, code);
    } else if (protocal == DLT645_2007) {
        r = dlt645_2007_recv_check(msg, msg_len, ctx->addr, code);
    }
    // A whole frame that fails its checks: a broken or foreign reply, never left unseen.
    if (r < 0 && msg_len > 0) {
        return dlt645_bad_reply(msg_len);
    }
    return r;
}

int dlt645_bad_reply(int bytes) {
    LOG_PRINT(LOG_WARN, "meter: bad reply (%d bytes)", bytes);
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
    // Only the normal reply to this service (more frames may follow) carries its value; the
    // checks above also pass a write reply.
    uint16_t count;
    if ((read_buf[DLT645_OFFSET_CTRL] & ~DLT645_CTRL_MORE) != (ctrl | DLT645_CTRL_FROM_METER) ||
        !dlt645_value_count(read_buf, id_len, &count)) {
        return dlt645_bad_reply(DLT645_FRAME_MIN + read_buf[DLT645_OFFSET_LEN]);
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
    // The data length must be the frame's: value bytes are taken by it.
    if (len != static_cast<int>(DLT645_FRAME_MIN + msg[DLT645_OFFSET_LEN])) {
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

bool dlt645_can_decode(uint32_t code, dlt645_protocal protocal) {
    switch (protocal) {
        case DLT645_2007:
            return dlt645_2007_item(code) != nullptr;
        case DLT645_1997:
            return dlt645_1997_item(code) != nullptr;
        default:
            return false;
    }
}

int dlt645_read_data(dlt645_t* ctx, uint32_t code, uint8_t* read_data, dlt645_protocal protocal) {
    // An item without a decoding never reaches the bus: its bytes would be published as a
    // number they are not.
    if (!dlt645_can_decode(code, protocal)) {
        return -1;
    }
    switch (protocal) {
        case DLT645_2007:
            return dlt645_2007_read_data(ctx, code, read_data);
        case DLT645_1997:
            return dlt645_1997_read_data(ctx, code, read_data);
        default:
            return -1;
    }
}
