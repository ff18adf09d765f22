// Byte patterns the image-reception tests share: images, and the completion record as the
// gateway stores it. No firmware or board header, so that PC-side tests can use it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Deterministic pseudo-random image bytes.
inline std::vector<uint8_t> test_image(size_t size, uint32_t seed = 1) {
    std::vector<uint8_t> v(size);
    uint32_t x = seed * 2654435761u + 1u;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

// The completion record: the flag, then the image's length, both little-endian 32-bit words.
inline std::vector<uint8_t> le_record(uint32_t flag, uint32_t length) {
    std::vector<uint8_t> r;
    for (uint32_t v : {flag, length}) {
        for (int i = 0; i < 4; ++i) {
            r.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    }
    return r;
}
