// Benchmark (not a test): what one guest store to SRAM costs the host on a bare unicorn, under
// the set-ups the emulated core uses, to find what sends a store down the engine's slow path.
// Run under callgrind with a case and a count of loop rounds; two counts give the cost of a
// round (the difference over the rounds between), and a case with a NOP in the store's place the
// cost of the loop without the store:
//   valgrind --tool=callgrind --instr-atstart=no bench_store_cost CASE ROUNDS
// (only the runs of the guest code are counted). `bench_store_cost --list` names the cases;
// `bench_store_cost` alone runs them all once, for a quick look without callgrind, and prints
// each case's host nanoseconds per round beside the plain case's.
//
// The guest loop, hand-assembled Thumb at 0x08005000:
//   loop: str r1, [r0]   (or NOP)
//         adds r1, #1
//         subs r2, #1
//         bne loop
//         (0x08005008: the run's end)
#include <unicorn/unicorn.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kFlash = 0x08000000u, kFlashSize = 1u << 20, kSram = 0x20000000u,
                   kSramSize = 96u * 1024u, kCode = 0x08005000u, kEnd = kCode + 8;

struct Case {
    const char* name;
    const char* what;
    bool store;              // the loop stores (else a NOP stands in its place)
    bool map_ptr;            // SRAM by uc_mem_map_ptr (else uc_mem_map)
    unsigned per_start;      // rounds per uc_emu_start (0: all in one)
    unsigned hooks;          // the hooks below
    bool mmio;               // the emulated core's callback regions mapped too
    bool write_between;      // a register write (the PC) and a 4-byte uc_mem_write between starts
    bool sram_mmio = false;  // SRAM served by callbacks (uc_mmio_map) instead of memory
};

enum : unsigned {
    kBlockHook = 1,
    kCodeHook = 2,
    kIntrHook = 4,
    kInsnInvalid = 8,
    kMemUnmapped = 16,
    kMemProt = 32,
    kAddrHook = 64,  // a code hook on one address elsewhere (the wait hint's)
    kMemWriteHook = 128,
    kMemReadHook = 256,
};

const Case kCases[] = {
    {"plain", "one start, no hook, map_ptr", true, true, 0, 0, false, false},
    {"plain-nop", "the same loop with a NOP for the store", false, true, 0, 0, false, false},
    {"map", "one start, no hook, uc_mem_map", true, false, 0, 0, false, false},
    {"mmio", "one start, no hook, the core's callback regions mapped", true, true, 0, 0, true,
     false},
    {"block", "one start, a block hook", true, true, 0, kBlockHook, false, false},
    {"code", "one start, a code hook", true, true, 0, kCodeHook, false, false},
    {"intr", "one start, an interrupt hook", true, true, 0, kIntrHook, false, false},
    {"insn", "one start, an invalid-instruction hook", true, true, 0, kInsnInvalid, false, false},
    {"unmapped", "one start, UC_HOOK_MEM_UNMAPPED", true, true, 0, kMemUnmapped, false, false},
    {"prot", "one start, UC_HOOK_MEM_PROT", true, true, 0, kMemProt, false, false},
    {"addr", "one start, a code hook on one other address", true, true, 0, kAddrHook, false, false},
    {"memwrite", "one start, a write hook on an other address", true, true, 0, kMemWriteHook, false,
     false},
    {"memread", "one start, a read hook on an other address", true, true, 0, kMemReadHook, false,
     false},
    {"core", "one start, every hook and region the fast mode has", true, true, 0,
     kBlockHook | kIntrHook | kInsnInvalid | kMemUnmapped | kMemProt | kAddrHook, true, false},
    {"core-nop", "the same with a NOP for the store", false, true, 0,
     kBlockHook | kIntrHook | kInsnInvalid | kMemUnmapped | kMemProt | kAddrHook, true, false},
    {"short", "a start every 4 rounds, no hook", true, true, 4, 0, false, false},
    {"short-nop", "the same with a NOP for the store", false, true, 4, 0, false, false},
    {"short-core", "a start every 4 rounds, the fast mode's hooks and regions", true, true, 4,
     kBlockHook | kIntrHook | kInsnInvalid | kMemUnmapped | kMemProt | kAddrHook, true, false},
    {"short-core-nop", "the same with a NOP for the store", false, true, 4,
     kBlockHook | kIntrHook | kInsnInvalid | kMemUnmapped | kMemProt | kAddrHook, true, false},
    {"short-write", "a start every 4 rounds, a register and a memory write between", true, true, 4,
     0, false, true},
    {"sram-mmio", "one start, no hook, SRAM served by callbacks", true, true, 0, 0, false, false,
     true},
    {"sram-mmio-nop", "the same with a NOP for the store", false, true, 0, 0, false, false, true},
};

void ok(uc_err e, const char* what) {
    if (e != UC_ERR_OK) {
        std::fprintf(stderr, "bench_store_cost: %s: %s\n", what, uc_strerror(e));
        std::exit(1);
    }
}

void on_hook() {}
bool on_bool_hook() {
    return false;
}
uint64_t on_read(uc_engine*, uint64_t, unsigned, void*) {
    return 0;
}
void on_write(uc_engine*, uint64_t, unsigned, uint64_t, void*) {}
uint64_t on_sram_read(uc_engine*, uint64_t offset, unsigned size, void* sram) {
    uint64_t v = 0;
    std::memcpy(&v, static_cast<uint8_t*>(sram) + offset, size);
    return v;
}
void on_sram_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* sram) {
    std::memcpy(static_cast<uint8_t*>(sram) + offset, &value, size);
}

// Runs `rounds` rounds of the loop under `c`; only the runs are counted by callgrind.
void run(const Case& c, unsigned rounds) {
    uc_engine* uc = nullptr;
    ok(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc), "open");
    ok(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3), "model");
    std::vector<uint8_t> flash(kFlashSize, 0xFF), sram(kSramSize, 0);
    const uint16_t code[] = {static_cast<uint16_t>(c.store ? 0x6001u : 0xBF00u),
                             0x3101u,
                             0x3A01u,
                             0xD1FBu,
                             0xBF00u,
                             0xBF00u};
    std::memcpy(flash.data() + (kCode - kFlash), code, sizeof code);
    ok(uc_mem_map_ptr(uc, kFlash, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data()), "flash");
    if (c.sram_mmio) {
        ok(uc_mmio_map(uc, kSram, kSramSize, on_sram_read, sram.data(), on_sram_write, sram.data()),
           "SRAM");
    } else if (c.map_ptr) {
        ok(uc_mem_map_ptr(uc, kSram, kSramSize, UC_PROT_ALL, sram.data()), "SRAM");
    } else {
        ok(uc_mem_map(uc, kSram, kSramSize, UC_PROT_ALL), "SRAM");
    }
    if (c.mmio) {
        const uint32_t regions[][2] = {{0x40000000u, 0x30000u},
                                       {0x1FFFF400u, 0x400u},
                                       {0xE000E000u, 0x1000u},
                                       {0x22000000u, kSramSize * 32u},
                                       {0x42000000u, 0x30000u * 32u}};
        for (const auto& r : regions) {
            ok(uc_mmio_map(uc, r[0], r[1], on_read, nullptr, on_write, nullptr), "MMIO");
        }
    }
    uc_hook h = 0;
    auto* fn = reinterpret_cast<void*>(&on_hook);
    if (c.hooks & kBlockHook) {
        ok(uc_hook_add(uc, &h, UC_HOOK_BLOCK, fn, nullptr, 1, 0), "block hook");
    }
    if (c.hooks & kCodeHook) {
        ok(uc_hook_add(uc, &h, UC_HOOK_CODE, fn, nullptr, 1, 0), "code hook");
    }
    if (c.hooks & kIntrHook) {
        ok(uc_hook_add(uc, &h, UC_HOOK_INTR, fn, nullptr, 1, 0), "interrupt hook");
    }
    if (c.hooks & kInsnInvalid) {
        ok(uc_hook_add(uc, &h, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(&on_bool_hook),
                       nullptr, 1, 0),
           "instruction hook");
    }
    if (c.hooks & kMemUnmapped) {
        ok(uc_hook_add(uc, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(&on_bool_hook),
                       nullptr, 1, 0),
           "unmapped hook");
    }
    if (c.hooks & kMemProt) {
        ok(uc_hook_add(uc, &h, UC_HOOK_MEM_PROT, reinterpret_cast<void*>(&on_bool_hook), nullptr, 1,
                       0),
           "protection hook");
    }
    if (c.hooks & kAddrHook) {
        ok(uc_hook_add(uc, &h, UC_HOOK_CODE, fn, nullptr, kCode + 0x100, kCode + 0x100),
           "address hook");
    }
    if (c.hooks & kMemWriteHook) {
        ok(uc_hook_add(uc, &h, UC_HOOK_MEM_WRITE, fn, nullptr, kSram + 0x1000, kSram + 0x1003),
           "write hook");
    }
    if (c.hooks & kMemReadHook) {
        ok(uc_hook_add(uc, &h, UC_HOOK_MEM_READ, fn, nullptr, kSram + 0x1000, kSram + 0x1003),
           "read hook");
    }
    uint32_t r0 = kSram + 0x100, r1 = 0, sp = kSram + kSramSize;
    ok(uc_reg_write(uc, UC_ARM_REG_R0, &r0), "r0");
    ok(uc_reg_write(uc, UC_ARM_REG_R1, &r1), "r1");
    ok(uc_reg_write(uc, UC_ARM_REG_SP, &sp), "sp");
    // One run before the count: the code is translated and the TLB filled outside it.
    uint32_t r2 = 1;
    ok(uc_reg_write(uc, UC_ARM_REG_R2, &r2), "r2");
    ok(uc_emu_start(uc, kCode | 1u, kEnd, 0, 0), "warm-up");
    CALLGRIND_START_INSTRUMENTATION;
    unsigned ran = 0;
    if (c.per_start == 0) {
        r2 = rounds;
        uc_reg_write(uc, UC_ARM_REG_R2, &r2);
        ok(uc_emu_start(uc, kCode | 1u, kEnd, 0, 0), "run");
        ran = rounds;
    } else {
        for (; ran < rounds; ran += c.per_start) {
            r2 = c.per_start;
            uc_reg_write(uc, UC_ARM_REG_R2, &r2);
            if (c.write_between) {
                uint32_t pc = kCode | 1u;
                uc_reg_write(uc, UC_ARM_REG_PC, &pc);
                uc_mem_write(uc, kSram + 0x200, &ran, 4);
            }
            ok(uc_emu_start(uc, kCode | 1u, kEnd, 0, 0), "run");
        }
    }
    CALLGRIND_STOP_INSTRUMENTATION;
    // The loop stored its round numbers: the last one is the count of rounds run.
    uint32_t stored = 0;
    if (c.map_ptr) {
        std::memcpy(&stored, sram.data() + 0x100, 4);
    } else {
        uc_mem_read(uc, kSram + 0x100, &stored, 4);
    }
    uc_close(uc);
    if (stored != (c.store ? ran : 0u)) {
        std::fprintf(stderr, "bench_store_cost: %s stored %u, not %u\n", c.name, stored,
                     c.store ? ran : 0u);
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--list") {
        for (const Case& c : kCases) {
            std::printf("%-16s %s\n", c.name, c.what);
        }
        return 0;
    }
    if (argc == 3) {
        for (const Case& c : kCases) {
            if (c.name == std::string(argv[1])) {
                run(c, static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
                return 0;
            }
        }
        std::fprintf(stderr, "bench_store_cost: no case %s (--list names them)\n", argv[1]);
        return 2;
    }
    // Without callgrind: host nanoseconds per round, best of three, beside the plain case.
    constexpr unsigned kRounds = 2000000;
    double plain = 0;
    for (const Case& c : kCases) {
        double best = 1e9;
        for (int i = 0; i < 3; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            run(c, kRounds);
            best = std::min(
                best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        const double ns = best * 1e9 / kRounds;
        if (plain == 0) {
            plain = ns;
        }
        std::printf("%-16s %7.1f ns a round (%.2f x plain)  %s\n", c.name, ns, ns / plain, c.what);
    }
    return 0;
}
