// Structure-aware mutation for the modem-input target (fuzz_modem_input.cpp): most mutants are a
// configuration download as the modem sends it, the file (alone, or right after a CONNECT line
// in the same burst) followed by a "+QFDWL: <length>,<checksum>" trailer that matches it, so the
// fuzzer gets past the trailer and checksum tests to the hand-over and the AT channel's search.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

// The download's checksum: XOR of the big-endian 16-bit words, an odd last byte as the high half.
uint16_t file_sum(const uint8_t* p, size_t n) {
    uint16_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) {
        sum ^= static_cast<uint16_t>(p[i] << 8 | p[i + 1]);
    }
    if ((n & 1U) != 0) {
        sum ^= static_cast<uint16_t>(p[n - 1] << 8);
    }
    return sum;
}

const uint8_t* find(const uint8_t* p, size_t n, const char* what) {
    const size_t w = std::strlen(what);
    for (size_t i = 0; i + w <= n; ++i) {
        if (std::memcmp(p + i, what, w) == 0) {
            return p + i;
        }
    }
    return nullptr;
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
    size = LLVMFuzzerMutate(data, size, max_size);
    if ((seed & 3U) == 0) {
        return size;  // one mutant in four as mutated
    }
    // The file: up to the trailer (or all of it), after a leading CONNECT line if there is one.
    const uint8_t* trailer = find(data, size, "\r\n+QFDWL:");
    size_t end = trailer != nullptr ? static_cast<size_t>(trailer - data) : size;
    size_t start = 0;
    static const char kConnect[] = "\r\nCONNECT\r\n";
    if (end >= sizeof kConnect - 1 && std::memcmp(data, kConnect, sizeof kConnect - 1) == 0) {
        start = sizeof kConnect - 1;
    }
    const size_t len = end - start;
    char text[64];
    // Now and then a trailer whose checksum is written with a 0x prefix or in upper case.
    const char* form = (seed & 4U) != 0   ? "\r\n+QFDWL: %zu,%x\r\n\r\nOK\r\n"
                       : (seed & 8U) != 0 ? "\r\n+QFDWL: %zu,0x%X\r\n\r\nOK\r\n"
                                          : "\r\n+QFDWL: %zu,%04x\r\n\r\nOK\r\n";
    const int t = std::snprintf(text, sizeof text, form, len, file_sum(data + start, len));
    if (t <= 0 || end + static_cast<size_t>(t) > max_size) {
        return size;
    }
    std::memcpy(data + end, text, static_cast<size_t>(t));
    return end + static_cast<size_t>(t);
}
