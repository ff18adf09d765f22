// Benchmark (not a test): compute-bound guest code (a CRC-32 loop linked at 0x08005000, bit by bit
// and by table) on the emulated core in its fast and its precise mode, beside unicorn running the
// same image without any hook, in the same run. Prints one line per mode and form: guest
// instructions per host second and the ratio to unicorn (the best of a few alternating runs each,
// so that a busy machine hurts all alike); the ratios are what holds from one machine to another.
// Both forms also check that the core computes what unicorn computes.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "board/board.h"
#include "board/elf_image.h"
#include "board/emulated_core.h"

namespace {

constexpr uint32_t kRounds[2][2] = {{512, 0}, {1024, 1}};  // rounds, form

double seconds_of(const std::function<void()>& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The image on a bare unicorn: flash, SRAM, start at the reset entry, stop at crc_finished.
struct Peer {
    double seconds = 0;
    uint32_t crc = 0;
    bool ok = false;
};

Peer run_peer(const sim::ElfImage& elf, const uint32_t* rounds) {
    Peer p;
    uc_engine* uc = nullptr;
    if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc) !=
        UC_ERR_OK) {
        return p;
    }
    uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3);
    std::vector<uint8_t> flash(1u << 20, 0xFF), sram(96u * 1024u, 0);
    for (const auto& seg : elf.segments()) {
        if (seg.address >= 0x08000000u &&
            seg.address - 0x08000000u + seg.bytes.size() <= flash.size()) {
            std::memcpy(flash.data() + (seg.address - 0x08000000u), seg.bytes.data(),
                        seg.bytes.size());
        }
    }
    std::memcpy(sram.data(), rounds, 8);
    uc_mem_map_ptr(uc, 0x08000000u, flash.size(), UC_PROT_READ | UC_PROT_EXEC, flash.data());
    uc_mem_map_ptr(uc, 0x20000000u, sram.size(), UC_PROT_ALL, sram.data());
    uint32_t sp = 0, pc = 0;
    std::memcpy(&sp, flash.data() + 0x5000, 4);
    std::memcpy(&pc, flash.data() + 0x5004, 4);
    uc_reg_write(uc, UC_ARM_REG_SP, &sp);
    const uint64_t until = elf.symbol("crc_finished").value_or(0) & ~1u;
    uc_err err = UC_ERR_OK;
    p.seconds = seconds_of([&] { err = uc_emu_start(uc, pc | 1u, until, 0, 0); });
    const uint32_t at = elf.symbol("crc_result").value_or(0);
    std::memcpy(&p.crc, sram.data() + (at - 0x20000000u), 4);
    p.ok = err == UC_ERR_OK;
    uc_close(uc);
    return p;
}

struct Mode {
    double seconds = 0;
    uint32_t crc = 0;
    uint64_t instructions = 0;
    unsigned longest_block = 0;
};

Mode run_core(const std::string& path, bool precise, const uint32_t* rounds) {
    sim::BoardConfig cfg;
    cfg.elf_path = path;
    cfg.precise_core = precise;
    sim::Board board(cfg);
    sim::EmulatedCore& core = *board.emulated();
    board.boot();
    core.write_memory(0x20000000u, reinterpret_cast<const uint8_t*>(rounds), 8);
    Mode m;
    // Nothing is scheduled: the run ends at the wait hint after crc_finished.
    m.seconds = seconds_of([&] { board.run_for(sim::from_s(3600)); });
    m.crc = core.sram_word(core.elf().symbol("crc_result").value_or(0));
    m.instructions = core.instructions();
    m.longest_block = core.longest_block();
    return m;
}

}  // namespace

int main() {
    const std::string path = GW_CRC_IMAGE;
    if (!std::ifstream(path)) {
        std::printf("bench_core_speed: needs the benchmark image %s (arm-none-eabi-gcc)\n",
                    path.c_str());
        return 1;
    }
    sim::ElfImage elf(path);
    if (!elf.ok()) {
        std::printf("bench_core_speed: %s\n", elf.error().c_str());
        return 1;
    }
    for (const auto& rounds : kRounds) {
        double peer = 1e9, fast = 1e9, precise = 1e9;
        Mode fast_run, precise_run;
        uint32_t crc = 0;
        for (int i = 0; i < 3; ++i) {
            const Peer p = run_peer(elf, rounds);
            if (!p.ok) {
                std::printf("bench_core_speed: unicorn did not run the image\n");
                return 1;
            }
            crc = p.crc;
            peer = std::min(peer, p.seconds);
            fast_run = run_core(path, false, rounds);
            fast = std::min(fast, fast_run.seconds);
            precise_run = run_core(path, true, rounds);
            precise = std::min(precise, precise_run.seconds);
        }
        if (fast_run.crc != crc || precise_run.crc != crc) {
            std::printf("bench_core_speed: the modes computed %08X and %08X, unicorn %08X\n",
                        fast_run.crc, precise_run.crc, crc);
            return 1;
        }
        const double n = static_cast<double>(precise_run.instructions);
        std::printf(
            "compute-bound guest code (CRC-32 %s, %.1f M instructions, blocks of up to %u), "
            "M instructions/s:\n",
            rounds[1] != 0 ? "by table" : "bit by bit", n / 1e6, fast_run.longest_block);
        std::printf("  unicorn without hooks   %8.0f\n", n / peer / 1e6);
        std::printf("  emulated core, fast     %8.0f   %5.1f %% of unicorn\n", n / fast / 1e6,
                    100.0 * peer / fast);
        std::printf("  emulated core, precise  %8.0f   %5.1f %% of unicorn\n", n / precise / 1e6,
                    100.0 * peer / precise);
    }
    return 0;
}
