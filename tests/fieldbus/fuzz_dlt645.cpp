// Fuzz target: arbitrary meter replies through the DL/T 645 read service and its checks.
//
// Input: a control byte (bit 0: edition, bits 1-3: which identifier), then the bytes the port
// received, wake-up bytes included. The context's read hands them over as the port does (the
// frame found by dlt645_frame_offset, at most len - 4 bytes of it; 0 when the frame is longer).
// The result buffer and every frame given to the checks are heap blocks of their exact size, so
// a read or write past the caller's buffer or past what was received is caught by the
// sanitizers. Beyond not crashing, the outputs must be valid:
// - a failed read leaves the result as the caller prepared it;
// - an accepted reply is a whole, well-formed frame: start and end characters, the checksum,
//   a length byte that is its frame's, the meter's address, the normal reply to the read and the
//   identifier asked for;
// - a number lies within what its value bytes can encode (every nibble at most 15) and no result
//   byte past what the item fills is written.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dlt645.h"
#include "dlt645_private.h"

namespace {

const uint8_t* g_data = nullptr;
size_t g_size = 0;
size_t g_offset = 0;

int fuzz_write(dlt645_t*, uint8_t*, uint16_t len) {
    return len;
}

size_t frame_offset() {
    uint8_t head[DLT645_WAKEUP_MAX + DLT645_OFFSET_LEN + 1U] = {};
    const size_t n = g_size < sizeof head ? g_size : sizeof head;
    std::memcpy(head, g_data, n);
    return dlt645_frame_offset(head, static_cast<uint32_t>(n), static_cast<uint32_t>(g_size));
}

int fuzz_read(dlt645_t*, uint8_t* msg, uint16_t len) {
    if (len < 4 || g_size < g_offset) {
        return 0;
    }
    const size_t frame = g_size - g_offset;
    const size_t copy = len - 4u;
    std::memcpy(msg, g_data + g_offset, frame < copy ? frame : copy);
    return frame > copy ? 0 : static_cast<int>(frame);
}

const uint32_t kCodes[2][8] = {{0x00010000, 0x01010000, 0x0201FF00, 0x04000501, 0x02030000,
                                0x05060101, 0x04000403, 0x0001FF00},
                               {0xB611, 0xB630, 0x9010, 0x1B611, 0x901F, 0xB63F, 0xB653, 0xC010}};

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// The largest number `bytes` value bytes give with `format`'s decimals.
double largest(unsigned bytes, const char* format) {
    double v = 0;
    for (unsigned k = 0; k < 2 * bytes; ++k) {
        v += 15.0 * std::pow(10.0, k);
    }
    const char* dot = std::strchr(format, '.');
    const size_t decimals = dot != nullptr ? std::strlen(dot + 1) : 0;
    return v / std::pow(10.0, static_cast<double>(decimals));
}

// An accepted reply must be a well-formed read reply to `code` from `addr`.
void check_accepted(const uint8_t* f, size_t n, const uint8_t* addr, uint32_t code, unsigned id_len,
                    uint8_t read_ctrl) {
    check(n >= DLT645_FRAME_MIN + id_len);
    check(f[0] == 0x68 && f[7] == 0x68 && f[n - 1] == 0x16);
    check(n == DLT645_FRAME_MIN + f[9]);
    uint8_t cs = 0;
    for (size_t i = 0; i + 2 < n; ++i) {
        cs = static_cast<uint8_t>(cs + f[i]);
    }
    check(cs == f[n - 2]);
    check(std::memcmp(f + 1, addr, 6) == 0);
    check((f[8] & ~DLT645_CTRL_MORE) == (read_ctrl | 0x80));
    for (unsigned k = 0; k < id_len; ++k) {
        check(f[10 + k] == static_cast<uint8_t>(((code >> (8 * k)) & 0xFF) + 0x33));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t control = data[0];
    g_data = data + 1;
    g_size = size - 1;
    g_offset = frame_offset();
    check(g_offset <= DLT645_WAKEUP_MAX);
    const bool v1997 = (control & 1u) != 0;
    const uint32_t code = kCodes[v1997 ? 1 : 0][(control >> 1) & 7u];
    const dlt645_protocal edition = v1997 ? DLT645_1997 : DLT645_2007;
    const unsigned id_len = v1997 ? 2 : 4;

    dlt645_t ctx{};
    ctx.write = fuzz_write;
    ctx.read = fuzz_read;
    uint8_t addr[6] = {0x12, 0x34, 0x56, 0x78, 0x90, 0x12};
    dlt645_set_addr(&ctx, addr);

    uint8_t* result = static_cast<uint8_t*>(std::malloc(DLT645_RESULT_SIZE));
    std::memset(result, 0, DLT645_RESULT_SIZE);
    const int r = dlt645_read_data(&ctx, code, result, edition);
    const dlt645_item_t* item = v1997 ? dlt645_1997_item(code) : dlt645_2007_item(code);
    if (r < 0) {
        check(r == -1);
        for (size_t i = 0; i < DLT645_RESULT_SIZE; ++i) {
            check(result[i] == 0);
        }
    } else {
        check(item != nullptr);
        const uint8_t* f = g_data + g_offset;
        const size_t n = g_size - g_offset;
        check_accepted(f, n, ctx.addr, code, id_len, v1997 ? 0x01 : 0x11);
        const size_t values = n - DLT645_FRAME_MIN - id_len;
        size_t filled = 0;
        const bool signed_row = item->handling == DLT645_FLOAT_SIGNED;
        if (item->handling == DLT645_FLOAT || item->handling == DLT645_FLOAT_TIME || signed_row) {
            float v;
            std::memcpy(&v, result, sizeof v);
            // Only a signed row gives a negative number, and only with its sign bit set.
            const uint8_t top =
                static_cast<uint8_t>(f[DLT645_FRAME_MIN - 2 + id_len + item->count - 1] - 0x33);
            check(std::isfinite(v) && (v >= 0.0f || (signed_row && (top & 0x80) != 0)));
            check(std::fabs(static_cast<double>(v)) <=
                  largest(item->count, item->format) * (1 + 1e-6));
            const size_t expected =
                item->count + (item->handling == DLT645_FLOAT_TIME ? DLT645_TIME_BYTES : 0U);
            check(static_cast<size_t>(r) == expected && values >= expected);
            filled = 4 + (item->handling == DLT645_FLOAT_TIME ? DLT645_TIME_BYTES : 0U);
        } else {
            check(static_cast<size_t>(r) == values);
            filled = values < DLT645_RESULT_SIZE ? values : DLT645_RESULT_SIZE;
        }
        for (size_t i = filled; i < DLT645_RESULT_SIZE; ++i) {
            check(result[i] == 0);
        }
    }
    std::free(result);

    // The checks on a frame of exactly the received length.
    if (g_size > g_offset) {
        const size_t n = g_size - g_offset;
        uint8_t* frame = static_cast<uint8_t*>(std::malloc(n));
        std::memcpy(frame, g_data + g_offset, n);
        const int len = static_cast<int>(n);
        const int common = dlt645_common_check(frame, len, ctx.addr);
        check(common >= -1 && common <= 255);
        if (common == 0) {
            check(n == DLT645_FRAME_MIN + frame[9]);
        }
        const int e07 = dlt645_2007_recv_check(frame, len, ctx.addr, code);
        const int e97 = dlt645_1997_recv_check(frame, len, ctx.addr, code);
        check(e07 == 0 || e07 == -1);
        check(e97 == 0 || e97 == -1);
        std::free(frame);
    }
    return 0;
}
