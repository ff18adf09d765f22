/*
 * Maps BKP register offsets to slots of the data array, so that reads and writes agree on which
 * offsets exist.
 */
#include "backup.h"

#include <cstddef>

namespace sim {

int Bkp::index(uint32_t offset) {
    if (offset % 4 != 0) {
        return -1;
    }
    // Offset 0x28 gives slot 9 and 0x40 slot 10; the gap between them gives -1.
    if (offset >= 0x04 && offset <= 0x28) {
        return static_cast<int>((offset - 0x04) / 4);
    }
    if (offset >= 0x40 && offset <= 0xBC) {
        return static_cast<int>(10 + (offset - 0x40) / 4);
    }
    return -1;
}

uint32_t Bkp::read32(uint32_t offset) {
    const int i = index(offset);
    return i < 0 ? 0 : data_[static_cast<size_t>(i)];
}

void Bkp::write32(uint32_t offset, uint32_t value) {
    const int i = index(offset);
    if (i >= 0 && pmu_.backup_writable()) {
        data_[static_cast<size_t>(i)] = static_cast<uint16_t>(value & 0xFFFFu);
    }
}

}  // namespace sim
