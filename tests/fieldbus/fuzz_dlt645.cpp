// Fuzz target: arbitrary meter replies through the DL/T 645 read service and its checks.
//
// Input: a control byte (bit 0: edition, bits 1-3: which identifier), then the bytes the port
// received, wake-up bytes included. The context's read hands them over as the port does (the
// frame found by dlt645_frame_offset, as long as its length byte says, at most len - 4 bytes of
// it; 0 when there is none or it is longer).
// The result buffer and every frame given to the checks are heap blocks of their exact size, so
// a read or write past the caller's buffer or past what was received is caught by the
// sanitizers. Beyond not crashing, the outputs must be valid:
// - a failed read leaves the result as the caller prepared it;
// - an accepted reply is a whole, well-formed frame: start and end characters, the checksum,
//   a length byte that is its frame's, the meter's address, the normal reply to the read and the
//   identifier asked for;
// - a number is the exact value of its digits in hundredths, rounded half up, with a sign only
//   for a signed item whose sign bit is set, and no result byte past what the item fills is
//   written.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dlt645.h"
#include "dlt645_private.h"
#include "log.h"

// Broken replies are logged; the log line itself is not what this target checks.
void LogPrint(logLevel_t, const char*, const int, const char*, ...) {}

namespace {

const uint8_t* g_data = nullptr;
size_t g_size = 0;
size_t g_offset = 0;

int fuzz_write(dlt645_t*, uint8_t*, uint16_t len) {
    return len;
}

size_t g_frame = 0;  // the frame's length as its length byte gives it

size_t frame_offset() {
    uint8_t head[DLT645_WAKEUP_MAX + DLT645_OFFSET_LEN + 1U] = {};
    const size_t n = g_size < sizeof head ? g_size : sizeof head;
    std::memcpy(head, g_data, n);
    return dlt645_frame_offset(head, static_cast<uint32_t>(n), static_cast<uint32_t>(g_size));
}

int fuzz_read(dlt645_t*, uint8_t* msg, uint16_t len) {
    if (len < 4 || g_offset == DLT645_NO_FRAME) {
        return 0;  // the port waits out its time-out
    }
    const size_t frame = g_frame;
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

// The number of `bytes` value bytes (offset still on, nibbles at face value, the top bit left
// out for a signed row) in hundredths, rounded half up from `decimals` places.
uint64_t hundredths(const uint8_t* v, unsigned bytes, unsigned decimals, bool is_signed) {
    uint64_t n = 0;
    for (unsigned k = bytes; k-- > 0;) {
        uint8_t b = static_cast<uint8_t>(v[k] - 0x33);
        if (is_signed && k == bytes - 1) {
            b &= 0x7F;
        }
        n = n * 100 + (b >> 4) * 10 + (b & 0x0F);
    }
    uint64_t scale = 1;
    for (unsigned d = 0; d < decimals; ++d) {
        scale *= 10;
    }
    return (n * 200 + scale) / (2 * scale);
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
    check(g_offset <= DLT645_WAKEUP_MAX || g_offset == DLT645_NO_FRAME);
    // Whatever follows the frame's announced length is no part of it.
    g_frame = g_offset == DLT645_NO_FRAME ? 0 : DLT645_FRAME_MIN + g_data[g_offset + 9];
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
        const size_t n = g_frame;
        check_accepted(f, n, ctx.addr, code, id_len, v1997 ? 0x01 : 0x11);
        const size_t values = n - DLT645_FRAME_MIN - id_len;
        size_t filled = 0;
        const bool signed_row = item->handling == DLT645_NUMBER_SIGNED;
        if (item->handling == DLT645_NUMBER || item->handling == DLT645_NUMBER_TIME || signed_row) {
            uint32_t v;
            std::memcpy(&v, result, sizeof v);
            // Exact to the hundredth; only a signed row gives a sign, and only with its sign bit.
            const uint8_t* value = f + DLT645_FRAME_MIN - 2 + id_len;
            const uint8_t top = static_cast<uint8_t>(value[item->count - 1] - 0x33);
            check((v & 0x7FFFFFFFu) == hundredths(value, item->count, item->decimals, signed_row));
            check((v >> 31) == (signed_row && (top & 0x80) != 0 ? 1u : 0u));
            const size_t expected =
                item->count + (item->handling == DLT645_NUMBER_TIME ? DLT645_TIME_BYTES : 0U);
            check(static_cast<size_t>(r) == expected && values >= expected);
            filled = 4 + (item->handling == DLT645_NUMBER_TIME ? DLT645_TIME_BYTES : 0U);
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
    if (g_offset == DLT645_NO_FRAME) {
        g_offset = 0;
    }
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
