// Benchmark (not a test): compute-bound guest code (a CRC-32 loop linked at 0x08005000, bit by bit
// and by table) on the emulated core in its fast and its precise mode, beside unicorn running the
// same image without any hook, in the same run, and beside unicorn with one empty block hook:
// what the engine's own call of a block hook leaves, the ceiling of any mode that keeps time per
// block. Prints one line per side and form: guest instructions per host second and the ratio to
// unicorn without hooks. The sides run in turn, several rounds (the order rotating), and each
// round's ratio pairs a side with the bare peer's run beside it, so that a busy machine hurts
// both sides of a ratio alike; the median ratio and its range over the rounds are printed. The
// ratios are what holds from one machine to another. Both forms also check that every side
// computes what unicorn computes.
//   bench_core_speed [--rounds N]       (N interleaved rounds, 15 by default)
//   bench_core_speed --only peer|hooked|fast|precise [--form bits|table]
//                                       (one run of one side, for callgrind)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "bare_unicorn.h"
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

// The image on a bare unicorn (or one with an empty block hook), from the reset entry to
// crc_finished.
struct Peer {
    double seconds = 0;
    uint32_t crc = 0;
    bool ok = false;
};

Peer run_peer(const sim::ElfImage& elf, const uint32_t* rounds, bool hooked) {
    Peer p;
    sim::BareUnicorn uc(elf, {rounds[0], rounds[1]}, hooked);
    if (!uc.ok()) {
        return p;
    }
    const uint64_t until = elf.symbol("crc_finished").value_or(0) & ~1u;
    p.seconds = seconds_of([&] { p.ok = uc.run(until); });
    p.crc = uc.sram_word(elf.symbol("crc_result").value_or(0));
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
                 "usage: bench_core_speed [--rounds N] | --only peer|hooked|fast|precise "
                 "[--form bits|table]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds_wanted = 15;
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
            if (only != "peer" && only != "hooked" && only != "fast" && only != "precise") {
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
    // The sides, in the order of the rotation and of the lines printed.
    enum Side { kPeer, kHooked, kFast, kPrecise, kSides };
    const char* const names[kSides] = {"peer", "hooked", "fast", "precise"};
    const char* const labels[kSides] = {"unicorn without hooks", "unicorn, empty block hook",
                                        "emulated core, fast", "emulated core, precise"};
    struct Run {
        double seconds = 0;
        uint32_t crc = 0;
        bool ok = false;
        Mode mode;
    };
    auto run = [&](int side, const uint32_t* rounds) {
        Run r;
        if (side == kPeer || side == kHooked) {
            const Peer p = run_peer(elf, rounds, side == kHooked);
            r.seconds = p.seconds;
            r.crc = p.crc;
            r.ok = p.ok;
        } else {
            r.mode = run_core(path, side == kPrecise, rounds);
            r.seconds = r.mode.seconds;
            r.crc = r.mode.crc;
            r.ok = true;
        }
        return r;
    };
    if (!only.empty()) {
        const int side = static_cast<int>(std::find(names, names + kSides, only) - names);
        const Run r = run(side, kRounds[form == "table" ? 1 : 0]);
        std::printf("%s, %s: CRC %08X in %.3f s\n", only.c_str(), form.c_str(), r.crc, r.seconds);
        return r.ok ? 0 : 1;
    }
    for (const auto& rounds : kRounds) {
        std::vector<double> seconds[kSides], ratio[kSides];
        Run last[kSides];
        for (int i = 0; i < rounds_wanted; ++i) {
            double s[kSides] = {};
            // The order rotates, so that no side always follows the same one.
            for (int k = 0; k < kSides; ++k) {
                const int side = (i + k) % kSides;
                last[side] = run(side, rounds);
                if (!last[side].ok) {
                    std::printf("bench_core_speed: unicorn did not run the image\n");
                    return 1;
                }
                s[side] = last[side].seconds;
            }
            for (int side = 0; side < kSides; ++side) {
                seconds[side].push_back(s[side]);
                ratio[side].push_back(100.0 * s[kPeer] / s[side]);
            }
        }
        for (int side = 1; side < kSides; ++side) {
            if (last[side].crc != last[kPeer].crc) {
                std::printf("bench_core_speed: %s computed %08X, unicorn %08X\n", labels[side],
                            last[side].crc, last[kPeer].crc);
                return 1;
            }
        }
        const double n = static_cast<double>(last[kPrecise].mode.instructions);
        std::printf(
            "compute-bound guest code (CRC-32 %s, %.1f M instructions, blocks of up to %u), "
            "M instructions/s, median of %d rounds (range of the ratio):\n",
            rounds[1] != 0 ? "by table" : "bit by bit", n / 1e6, last[kFast].mode.longest_block,
            rounds_wanted);
        std::printf("  %-28s %8.0f\n", labels[kPeer], n / spread_of(seconds[kPeer]).median / 1e6);
        for (int side = 1; side < kSides; ++side) {
            const Spread r = spread_of(ratio[side]);
            std::printf("  %-28s %8.0f   %5.1f %% of unicorn (%.1f-%.1f %%)\n", labels[side],
                        n / spread_of(seconds[side]).median / 1e6, r.median, r.low, r.high);
        }
    }
    return 0;
}
