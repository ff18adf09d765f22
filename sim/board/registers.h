// Declarative register files for the peripheral models.
//
// A model lists its registers once: offset, name, reset value, which bits software may write,
// which bits a written 1 clears, and callbacks for reads that compute a value and for writes
// with side effects. Offsets that name no register read 0 and ignore writes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace sim {

struct RegDef {
    uint32_t offset;
    const char* name;
    uint32_t reset = 0;
    uint32_t rw_mask = 0;   // bits a write stores
    uint32_t w1c_mask = 0;  // bits a written 1 clears (a written 0 leaves)
    // Value seen by a read, from the stored one; null: the stored value. May have side effects.
    std::function<uint32_t(uint32_t stored)> on_read;
    // After the stored value has been updated: (value before, value written).
    std::function<void(uint32_t old_value, uint32_t written)> on_write;
};

class RegisterFile {
  public:
    explicit RegisterFile(std::vector<RegDef> defs) : defs_(std::move(defs)) {
        values_.resize(defs_.size());
        // Offsets to indexes in one table: every register access of the board looks one up.
        for (size_t i = 0; i < defs_.size(); ++i) {
            const uint32_t o = defs_[i].offset;
            if (o >= slot_.size()) {
                slot_.resize(o + 1, -1);
            }
            slot_[o] = static_cast<int>(i);
        }
        reset();
    }

    void reset() {
        for (size_t i = 0; i < defs_.size(); ++i) {
            values_[i] = defs_[i].reset;
        }
    }

    uint32_t read(uint32_t offset) {
        int i = index(offset);
        if (i < 0) {
            return 0;
        }
        const RegDef& d = defs_[i];
        return d.on_read ? d.on_read(values_[i]) : values_[i];
    }

    void write(uint32_t offset, uint32_t value) {
        int i = index(offset);
        if (i < 0) {
            return;
        }
        const RegDef& d = defs_[i];
        uint32_t old = values_[i];
        uint32_t v = (old & ~d.rw_mask) | (value & d.rw_mask);
        v &= ~(value & d.w1c_mask);
        values_[i] = v;
        if (d.on_write) {
            d.on_write(old, value);
        }
    }

    // The stored value, for the model's own use (no side effects).
    uint32_t& at(uint32_t offset) { return values_[static_cast<size_t>(index_or_die(offset))]; }
    uint32_t at(uint32_t offset) const {
        return values_[static_cast<size_t>(const_cast<RegisterFile*>(this)->index_or_die(offset))];
    }

  private:
    int index(uint32_t offset) const { return offset < slot_.size() ? slot_[offset] : -1; }
    int index_or_die(uint32_t offset) {
        int i = index(offset);
        if (i < 0) {
            std::abort();
        }
        return i;
    }

    std::vector<RegDef> defs_;
    std::vector<uint32_t> values_;
    std::vector<int> slot_;  // offset -> index, -1 for none
};

}  // namespace sim
