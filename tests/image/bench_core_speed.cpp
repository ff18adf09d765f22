// Benchmark (not a test): compute-bound guest code (a CRC-32 loop linked at 0x08005000, bit by bit
// and by table) on the emulated core in its fast and its precise mode, beside unicorn running the
// same image without any hook, in the same run. Prints one line per mode and form: guest
// instructions per host second and the ratio to unicorn. The three run in turn, several rounds
// (the order rotating), and each round's ratio pairs a mode with the peer's run beside it, so
// that a busy machine hurts both sides of a ratio alike; the median ratio and the range over the
// rounds are printed. The ratios are what holds from one machine to another.
// Both forms also check that the core computes what unicorn computes.
//   bench_core_speed [--rounds N]                      (N interleaved rounds, 9 by default)
//   bench_core_speed --only peer|fast|precise [--form bits|table]
//                                                      (one run of one side, for callgrind)
#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// The median and the range of `v` (not empty).
struct Spread {
    double median, low, high;
};

Spread spread_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    const double median = n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_core_speed [--rounds N] | --only peer|fast|precise "
                 "[--form bits|table]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds_wanted = 9;
    std::string only, form = "bits";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) {
            rounds_wanted = std::atoi(argv[++i]);
            if (rounds_wanted < 1 || rounds_wanted > 1000) {
                return usage();
            }
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
            if (only != "peer" && only != "fast" && only != "precise") {
                return usage();
            }
        } else if (a == "--form" && i + 1 < argc) {
            form = argv[++i];
            if (form != "bits" && form != "table") {
                return usage();
            }
        } else {
            return usage();
        }
    }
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
    if (!only.empty()) {
        const uint32_t* rounds = kRounds[form == "table" ? 1 : 0];
        uint32_t crc = 0;
        double seconds = 0;
        if (only == "peer") {
            const Peer p = run_peer(elf, rounds);
            crc = p.crc;
            seconds = p.seconds;
        } else {
            const Mode m = run_core(path, only == "precise", rounds);
            crc = m.crc;
            seconds = m.seconds;
        }
        std::printf("%s, %s: CRC %08X in %.3f s\n", only.c_str(), form.c_str(), crc, seconds);
        return 0;
    }
    for (const auto& rounds : kRounds) {
        std::vector<double> peer, fast, precise, fast_ratio, precise_ratio;
        Mode fast_run, precise_run;
        uint32_t crc = 0;
        for (int i = 0; i < rounds_wanted; ++i) {
            double p_s = 0, f_s = 0, x_s = 0;
            // The order rotates, so that none of the three always follows the same one.
            for (int k = 0; k < 3; ++k) {
                switch ((i + k) % 3) {
                    case 0: {
                        const Peer p = run_peer(elf, rounds);
                        if (!p.ok) {
                            std::printf("bench_core_speed: unicorn did not run the image\n");
                            return 1;
                        }
                        crc = p.crc;
                        p_s = p.seconds;
                        break;
                    }
                    case 1:
                        fast_run = run_core(path, false, rounds);
                        f_s = fast_run.seconds;
                        break;
                    default:
                        precise_run = run_core(path, true, rounds);
                        x_s = precise_run.seconds;
                        break;
                }
            }
            peer.push_back(p_s);
            fast.push_back(f_s);
            precise.push_back(x_s);
            fast_ratio.push_back(100.0 * p_s / f_s);
            precise_ratio.push_back(100.0 * p_s / x_s);
        }
        if (fast_run.crc != crc || precise_run.crc != crc) {
            std::printf("bench_core_speed: the modes computed %08X and %08X, unicorn %08X\n",
                        fast_run.crc, precise_run.crc, crc);
            return 1;
        }
        const double n = static_cast<double>(precise_run.instructions);
        const Spread f = spread_of(fast_ratio), x = spread_of(precise_ratio);
        std::printf(
            "compute-bound guest code (CRC-32 %s, %.1f M instructions, blocks of up to %u), "
            "M instructions/s, median of %d rounds (range of the ratio):\n",
            rounds[1] != 0 ? "by table" : "bit by bit", n / 1e6, fast_run.longest_block,
            rounds_wanted);
        std::printf("  unicorn without hooks   %8.0f\n", n / spread_of(peer).median / 1e6);
        std::printf("  emulated core, fast     %8.0f   %5.1f %% of unicorn (%.1f-%.1f %%)\n",
                    n / spread_of(fast).median / 1e6, f.median, f.low, f.high);
        std::printf("  emulated core, precise  %8.0f   %5.1f %% of unicorn (%.1f-%.1f %%)\n",
                    n / spread_of(precise).median / 1e6, x.median, x.low, x.high);
    }
    return 0;
}
