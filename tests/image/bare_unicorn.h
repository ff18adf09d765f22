// An image on a bare unicorn, without any hook of ours: flash and SRAM mapped from the ELF, the
// registers as the bootloader hands over (SP and PC from 0x08005000). The peer of the emulated
// core in bench_core_speed, and the reference of its time-keeping test: unicorn's own count
// stops after exactly that many instructions.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "board/elf_image.h"

namespace sim {

class BareUnicorn {
  public:
    static constexpr uint32_t kFlash = 0x08000000u, kSram = 0x20000000u;

    // `with_empty_block_hook`: one block hook that does nothing, what the engine's own call of a
    // hook costs. `sram_words`: the first words of SRAM (the image's scenario).
    BareUnicorn(const ElfImage& elf, const std::vector<uint32_t>& sram_words,
                bool with_empty_block_hook = false)
        : flash_(1u << 20, 0xFF), sram_(96u * 1024u, 0) {
        if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_) !=
            UC_ERR_OK) {
            uc_ = nullptr;
            return;
        }
        uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3);
        for (const auto& seg : elf.segments()) {
            if (seg.address >= kFlash && seg.address - kFlash + seg.bytes.size() <= flash_.size()) {
                std::memcpy(flash_.data() + (seg.address - kFlash), seg.bytes.data(),
                            seg.bytes.size());
            }
        }
        std::memcpy(sram_.data(), sram_words.data(), 4 * sram_words.size());
        uc_mem_map_ptr(uc_, kFlash, flash_.size(), UC_PROT_READ | UC_PROT_EXEC, flash_.data());
        uc_mem_map_ptr(uc_, kSram, sram_.size(), UC_PROT_ALL, sram_.data());
        uint32_t sp = 0;
        std::memcpy(&sp, flash_.data() + 0x5000, 4);
        std::memcpy(&pc_, flash_.data() + 0x5004, 4);
        const uint32_t lr = 0xFFFFFFFFu;
        uc_reg_write(uc_, UC_ARM_REG_SP, &sp);
        uc_reg_write(uc_, UC_ARM_REG_LR, &lr);
        uc_hook h = 0;
        if (with_empty_block_hook &&
            uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&empty_hook), nullptr, 1,
                        0) != UC_ERR_OK) {
            uc_close(uc_);
            uc_ = nullptr;
        }
    }
    ~BareUnicorn() {
        if (uc_ != nullptr) {
            uc_close(uc_);
        }
    }
    BareUnicorn(const BareUnicorn&) = delete;
    BareUnicorn& operator=(const BareUnicorn&) = delete;

    bool ok() const { return uc_ != nullptr; }
    // Runs until the PC reaches `until`, or `count` instructions (0: no count) have run.
    bool run(uint64_t until, size_t count = 0) {
        const uc_err err = uc_emu_start(uc_, pc_ | 1u, until, 0, count);
        pc_ = reg(UC_ARM_REG_PC);
        return err == UC_ERR_OK;
    }
    uint32_t reg(int id) const {
        uint32_t v = 0;
        uc_reg_read(uc_, id, &v);
        return v;
    }
    uint32_t sram_word(uint32_t address) const {
        uint32_t v = 0;
        std::memcpy(&v, sram_.data() + (address - kSram), 4);
        return v;
    }

  private:
    static void empty_hook(uc_engine*, uint64_t, uint32_t, void*) {}

    uc_engine* uc_ = nullptr;
    std::vector<uint8_t> flash_, sram_;
    uint32_t pc_ = 0;
};

}  // namespace sim
