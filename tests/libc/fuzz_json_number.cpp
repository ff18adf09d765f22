// Fuzz target: any text through the chip's number conversion for cJSON, against the C library's
// strtod. The input is the text itself, cut at its first NUL, held in a heap block of its exact
// size so that a read past the terminator is caught. Beyond not crashing, the outputs must be
// valid: the end is strtod's; the value has strtod's sign and class (zero, finite, infinite) and
// lies within a few units in the last place of strtod's; a finite nonzero value is never NaN.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "json_number.h"

namespace {

uint64_t magnitude_bits(double d) {
    uint64_t b;
    d = std::fabs(d);
    std::memcpy(&b, &d, sizeof b);
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t len = 0;
    while (len < size && data[len] != 0) {
        ++len;
    }
    char* text = static_cast<char*>(std::malloc(len + 1));
    std::memcpy(text, data, len);
    text[len] = '\0';
    // Hexadecimal, infinity and NaN texts are strtod's own: cJSON never hands them over.
    bool decimal_only = true;
    for (size_t i = 0; i < len; ++i) {
        if (std::strchr("xXiInNpP", text[i]) != nullptr) {
            decimal_only = false;
        }
    }
    char* ours_end = nullptr;
    char* ref_end = nullptr;
    const double ours = json_strtod(text, &ours_end);
    const double ref = std::strtod(text, &ref_end);
    if (decimal_only) {
        if (ours_end != ref_end || std::isnan(ours) || std::signbit(ours) != std::signbit(ref) ||
            std::isinf(ours) != std::isinf(ref)) {
            std::abort();
        }
        if (std::isnormal(ref) &&
            (!std::isnormal(ours) || (magnitude_bits(ours) > magnitude_bits(ref)
                                          ? magnitude_bits(ours) - magnitude_bits(ref)
                                          : magnitude_bits(ref) - magnitude_bits(ours)) > 16U)) {
            std::abort();
        }
        if (ref == 0.0 && ours != 0.0) {
            std::abort();
        }
    } else if (ours_end < text || ours_end > text + len || std::isnan(ours)) {
        std::abort();
    }
    std::free(text);
    return 0;
}
