// Fuzz target: arbitrary meter replies through the DL/T 645 read service and its checks.
//
// Input: a control byte (bit 0: edition, bits 1-2: which identifier), then the bytes the port
// received, wake-up bytes included. The context's read hands them over as the port does (at
// most len - 4 bytes after the first four; 0 when the frame is longer). The result buffer and
// every frame given to the checks are heap blocks of their exact size, so a read or write past
// the caller's buffer or past what was received is caught by the sanitizers.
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

int fuzz_write(dlt645_t*, uint8_t*, uint16_t len) {
    return len;
}

int fuzz_read(dlt645_t*, uint8_t* msg, uint16_t len) {
    if (g_size < 4 || len < 4) {
        return 0;
    }
    size_t frame = g_size - 4;
    size_t copy = len - 4u;
    std::memcpy(msg, g_data + 4, frame < copy ? frame : copy);
    return frame > copy ? 0 : static_cast<int>(frame);
}

const uint32_t kCodes[2][4] = {{0x00010000, 0x01010000, 0x0201FF00, 0x04000501},
                               {0xB611, 0xB630, 0x9010, 0x1B611}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t control = data[0];
    g_data = data + 1;
    g_size = size - 1;
    const bool v1997 = (control & 1u) != 0;
    const uint32_t code = kCodes[v1997 ? 1 : 0][(control >> 1) & 3u];

    dlt645_t ctx{};
    ctx.write = fuzz_write;
    ctx.read = fuzz_read;
    uint8_t addr[6] = {0x12, 0x34, 0x56, 0x78, 0x90, 0x12};
    dlt645_set_addr(&ctx, addr);

    uint8_t* result = static_cast<uint8_t*>(std::malloc(DLT645_RESULT_SIZE));
    std::memset(result, 0, DLT645_RESULT_SIZE);
    int r = dlt645_read_data(&ctx, code, result, v1997 ? DLT645_1997 : DLT645_2007);
    if (r < -1) {
        std::abort();
    }
    std::free(result);

    // The checks on a frame of exactly the received length.
    if (g_size > 4) {
        const size_t n = g_size - 4;
        uint8_t* frame = static_cast<uint8_t*>(std::malloc(n));
        std::memcpy(frame, g_data + 4, n);
        const int len = static_cast<int>(n);
        (void)dlt645_common_check(frame, len, ctx.addr);
        (void)dlt645_2007_recv_check(frame, len, ctx.addr, code);
        (void)dlt645_1997_recv_check(frame, len, ctx.addr, code);
        std::free(frame);
    }
    return 0;
}
