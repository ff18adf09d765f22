// Structure-aware mutation for the DL/T 645 reply target (fuzz_dlt645.cpp): most mutants get the
// framing of a meter's reply back (start characters, length, checksum, end character, and often
// the control code and data identifier of the request the control byte selects), so that the
// fuzzer spends its time in the value decoding behind the frame checks instead of at them.
//
// Input layout as the target reads it: control byte, then what the port received: 0 to 4
// wake-up bytes 0xFE (or four bytes of any value), then the frame 68 A0..A5 68 C L DATA CS 16.
#include <cstddef>
#include <cstdint>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

constexpr size_t kFrameMin = 12;
constexpr size_t kWakeUpMax = 4;
// The requests the control byte selects: bit 0 the edition, bits 1-3 the identifier.
const uint32_t kCodes[2][8] = {{0x00010000, 0x01010000, 0x0201FF00, 0x04000501, 0x02030000,
                                0x05060101, 0x04000403, 0x0001FF00},
                               {0xB611, 0xB630, 0x9010, 0x1B611, 0x901F, 0xB63F, 0xB653, 0xC010}};

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
    size = LLVMFuzzerMutate(data, size, max_size);
    // One mutant in four stays as mutated, framing and all.
    if ((seed & 3U) == 0 || size < 1 + kFrameMin) {
        return size;
    }
    // The frame starts after the wake-up bytes already there, or after as many as the seed says.
    size_t at = 1;
    while (at < 1 + kWakeUpMax && at < size && data[at] == 0xFE) {
        ++at;
    }
    if ((seed & 0x10U) != 0) {
        at = 1 + (seed >> 5) % (kWakeUpMax + 1);
        for (size_t i = 1; i < at; ++i) {
            data[i] = 0xFE;
        }
    }
    if (size < at + kFrameMin) {
        return size;
    }
    uint8_t* f = data + at;
    const size_t n = size - at;
    const bool v1997 = (data[0] & 1U) != 0;
    const uint32_t code = kCodes[v1997 ? 1 : 0][(data[0] >> 1) & 7U];
    f[0] = 0x68;
    f[7] = 0x68;
    if ((seed & 4U) != 0) {
        f[8] = v1997 ? 0x81 : 0x91;  // normal reply to a read
    }
    const size_t id_len = v1997 ? 2 : 4;
    if ((seed & 8U) != 0 && n >= kFrameMin + id_len) {
        for (size_t k = 0; k < id_len; ++k) {
            f[10 + k] = static_cast<uint8_t>(((code >> (8 * k)) & 0xFFU) + 0x33U);
        }
    }
    f[9] = static_cast<uint8_t>(n - kFrameMin);
    uint8_t sum = 0;
    for (size_t i = 0; i + 2 < n; ++i) {
        sum = static_cast<uint8_t>(sum + f[i]);
    }
    f[n - 2] = sum;
    f[n - 1] = 0x16;
    return size;
}
