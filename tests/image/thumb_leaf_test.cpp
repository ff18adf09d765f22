// The leaf-handler interpreter against unicorn, instruction by instruction from the same states:
// every register, the flags, the IT state and every SRAM byte must agree after each one. A table
// of the encodings it knows with edge values, the cases where it must hand over untouched, and
// the gateway image's own SysTick handler over many ticks; run() (the pre-decoded path) against
// the steps from the same states. Built a second time with each of the
// interpreter's mutants compiled in, where it must fail.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "board/elf_image.h"
#include "board/thumb_leaf.h"

namespace {

using sim::ThumbLeaf;

constexpr uint32_t kFlash = 0x08000000u, kFlashSize = 1u << 20;
constexpr uint32_t kSram = 0x20000000u, kSramSize = 96u * 1024u;
constexpr uint32_t kCode = 0x08000100u;

class Pair {
  public:
    Pair() : flash_(kFlashSize, 0xFF), sram_(kSramSize, 0), mine_(kSramSize, 0) {
        uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_);
        uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3);
        uc_mem_map_ptr(uc_, kFlash, flash_.size(), UC_PROT_READ | UC_PROT_EXEC, flash_.data());
        uc_mem_map_ptr(uc_, kSram, sram_.size(), UC_PROT_ALL, sram_.data());
        leaf_ = std::make_unique<ThumbLeaf>(
            ThumbLeaf::Memory{mine_.data(), kSram, kSramSize, flash_.data(), kFlash, kFlashSize});
    }
    ~Pair() { uc_close(uc_); }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;

    std::vector<uint8_t>& flash() { return flash_; }
    std::vector<uint8_t>& sram() { return sram_; }
    std::vector<uint8_t>& mine() { return mine_; }
    ThumbLeaf& leaf() { return *leaf_; }
    // Unicorn's translations of code rewritten under it.
    void forget(uint32_t begin, uint32_t end) { uc_ctl_remove_cache(uc_, begin, end); }

    // Both cores to state `s`, the interpreter's SRAM a copy of unicorn's (compared after each
    // instruction).
    void set(const ThumbLeaf::State& s) {
        std::memcpy(mine_.data(), sram_.data(), sram_.size());
        for (int i = 0; i < 13; ++i) {
            uc_reg_write(uc_, UC_ARM_REG_R0 + i, &s.r[i]);
        }
        uc_reg_write(uc_, UC_ARM_REG_SP, &s.r[13]);
        uc_reg_write(uc_, UC_ARM_REG_LR, &s.r[14]);
        const uint32_t xpsr = s.nzcv | (1u << 24) | ThumbLeaf::xpsr_it(s.it);
        uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
    }
    ThumbLeaf::State get(uint32_t pc) const {
        ThumbLeaf::State s;
        for (int i = 0; i < 13; ++i) {
            uc_reg_read(uc_, UC_ARM_REG_R0 + i, &s.r[i]);
        }
        uc_reg_read(uc_, UC_ARM_REG_SP, &s.r[13]);
        uc_reg_read(uc_, UC_ARM_REG_LR, &s.r[14]);
        s.r[15] = pc;
        uint32_t xpsr = 0;
        uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
        s.nzcv = xpsr & 0xF0000000u;
        s.it = ThumbLeaf::it_of(xpsr);
        return s;
    }
    // Unicorn from `pc` until `until` (at most four instructions): the PC where it stopped.
    uint32_t run_engine(uint32_t pc, uint32_t until) {
        uc_emu_start(uc_, pc | 1u, until, 0, 5);
        uint32_t next = 0;
        uc_reg_read(uc_, UC_ARM_REG_PC, &next);
        return next;
    }

  private:
    uc_engine* uc_ = nullptr;
    std::vector<uint8_t> flash_, sram_;
    std::vector<uint8_t> mine_;  // the interpreter's SRAM (flash is shared: nobody writes it)
    std::unique_ptr<ThumbLeaf> leaf_;
};

std::string describe(const ThumbLeaf::State& s) {
    char b[64];
    std::string out;
    for (int i = 0; i < 16; ++i) {
        std::snprintf(b, sizeof b, " r%d=%08x", i, s.r[i]);
        out += b;
    }
    std::snprintf(b, sizeof b, " nzcv=%x it=%02x", s.nzcv >> 28, s.it);
    return out + b;
}

// Runs the interpreter and unicorn from `start` until the interpreter returns or hands over,
// comparing everything after each instruction; at most `limit` instructions. The interpreter's
// result at the end, and its state there.
ThumbLeaf::Result differential(Pair& p, ThumbLeaf::State start, const std::string& what,
                               ThumbLeaf::State* end = nullptr, int limit = 64) {
    ThumbLeaf::State s = start;
    p.set(s);
    std::vector<uint8_t>& mine = p.mine();
    // run() from the same state and SRAM (its own pre-decoded path) must end where the steps
    // end: the same result, state, SRAM and count.
    const std::vector<uint8_t> first = mine;
    ThumbLeaf::State ran = start;
    unsigned ran_count = 0;
    const ThumbLeaf::Result ran_result = p.leaf().run(ran, 64, ran_count);
    const std::vector<uint8_t> ran_sram = mine;
    mine = first;
    // A closed handler's lean run: SRAM, r4-r11 and the count as the steps leave them at BX LR.
    const ThumbLeaf::Program* handler = start.it == 0 ? p.leaf().handler(start.r[15]) : nullptr;
    ThumbLeaf::State lean;
    unsigned lean_count = 0;
    if (handler != nullptr) {
        lean = start;
        p.leaf().run_handler(*handler, lean, lean_count);
    }
    const std::vector<uint8_t> lean_sram = mine;
    mine = first;
    unsigned steps = 0;
    const auto finish = [&](ThumbLeaf::Result r) {
        if (end != nullptr) {
            *end = s;
        }
        if (handler != nullptr) {
            EXPECT_EQ(r, ThumbLeaf::Result::kReturn) << what << ": a closed handler handed over";
            EXPECT_TRUE(lean_sram == mine) << what << ": the lean run's SRAM against the steps'";
            EXPECT_EQ(lean_count, steps) << what << ": the lean run's count against the steps'";
            EXPECT_EQ(lean.r[15], s.r[15]) << what << ": the lean run's BX LR";
            for (int i = 4; i < 12; ++i) {
                EXPECT_EQ(lean.r[i], s.r[i]) << what << ": the lean run's r" << i;
            }
        }
        EXPECT_EQ(ran_result, r) << what << ": run() against the steps";
        EXPECT_EQ(describe(ran), describe(s)) << what << ": run() against the steps";
        EXPECT_TRUE(ran_sram == mine) << what << ": run()'s SRAM against the steps'";
        EXPECT_EQ(ran_count, steps) << what << ": run()'s count against the steps'";
        return r;
    };
    for (int n = 0; n < limit; ++n) {
        const ThumbLeaf::State before = s;
        const ThumbLeaf::Result r = p.leaf().step(s);
        if (r != ThumbLeaf::Result::kDone) {
            EXPECT_EQ(describe(s), describe(before)) << what << ": a hand-over changed the state";
            EXPECT_TRUE(mine == p.sram()) << what << ": a hand-over changed SRAM";
            return finish(r);
        }
        ++steps;
        // Unicorn neither stops inside an IT block nor shows its IT state there: an IT
        // instruction and its block are compared as one step.
        for (int k = 0; k < 4 && (s.it & 0xFu) != 0; ++k) {
            const ThumbLeaf::Result more = p.leaf().step(s);
            if (more != ThumbLeaf::Result::kDone) {
                if (end != nullptr) {
                    *end = s;
                }
                return more;  // a hand-over inside the block (what the block's tests look at)
            }
            ++steps;
        }
        const uint32_t pc = p.run_engine(before.r[15], s.r[15]);
        const ThumbLeaf::State engine = p.get(pc);
        if (describe(engine) != describe(s) || mine != p.sram()) {
            ADD_FAILURE() << what << ": after the instruction at " << std::hex << before.r[15]
                          << "\n  from      " << describe(before) << "\n  unicorn   "
                          << describe(engine) << "\n  interpret " << describe(s)
                          << (mine != p.sram() ? "\n  SRAM differs" : "");
            return ThumbLeaf::Result::kFallback;
        }
    }
    if (end != nullptr) {
        *end = s;
    }
    return ThumbLeaf::Result::kDone;
}

void put_code(Pair& p, uint32_t at, const std::vector<uint16_t>& code) {
    std::memcpy(p.flash().data() + (at - kFlash), code.data(), 2 * code.size());
    p.leaf().forget();
    p.forget(at, at + 2 * code.size());
}

ThumbLeaf::State state(uint32_t a, uint32_t b, uint32_t nzcv) {
    ThumbLeaf::State s;
    for (int i = 0; i < 13; ++i) {
        s.r[i] = 0x11111111u * static_cast<uint32_t>(i);
    }
    s.r[0] = a;
    s.r[1] = b;
    s.r[2] = kSram + 0x100;  // a base for the loads and stores
    s.r[13] = kSram + 0x4000;
    s.r[14] = 0xFFFFFFF9u;
    s.r[15] = kCode;
    s.nzcv = nzcv;
    return s;
}

constexpr uint32_t kEdges[] = {0u,          1u,          2u,          0x7FFFFFFEu, 0x7FFFFFFFu,
                               0x80000000u, 0x80000001u, 0xFFFFFFFEu, 0xFFFFFFFFu, 0x12345678u};
constexpr uint32_t kFlagSets[] = {0u, 0xF0000000u, 0x20000000u, 0x50000000u};

// Each encoding with r0 and r1 at every pair of edge values and several flag states; each code
// sequence ends in BX LR.
TEST(ThumbLeafDifferential, EncodingsAgreeWithUnicornAtEdgeValues) {
    struct Case {
        const char* name;
        std::vector<uint16_t> code;
    };
    const std::vector<Case> cases = {
        {"ADDS r0, #1 (T2)", {0x3001, 0x4770}},
        {"ADDS r0, #255", {0x30FF, 0x4770}},
        {"ADDS r3, r0, #7 (T1)", {0x1DC3, 0x4770}},
        {"SUBS r0, #1 (T2)", {0x3801, 0x4770}},
        {"SUBS r0, #0", {0x3800, 0x4770}},
        {"SUBS r3, r0, #1 (T1)", {0x1E43, 0x4770}},
        {"MOVS r0, #0", {0x2000, 0x4770}},
        {"MOVS r1, #128", {0x2180, 0x4770}},
        {"CMP r0, #0", {0x2800, 0x4770}},
        {"CMP r0, #1", {0x2801, 0x4770}},
        {"CMP r0, r1", {0x4288, 0x4770}},
        {"CMP r1, r0", {0x4281, 0x4770}},
        {"MVN.W r1, #0x80000000", {0xF06F, 0x4100, 0x4770}},
        {"MVNS.W r1, #0x80000000 (carry out)", {0xF07F, 0x4100, 0x4770}},
        {"MOVS.W r1, #0x00AB00AB (C kept)", {0xF05F, 0x11AB, 0x4770}},
        {"MOV.W r4, #0xFF000000", {0xF04F, 0x447F, 0x4770}},
        {"MOVS.W r5, #0x000003FC (rotated, carry 0)", {0xF45F, 0x757F, 0x4770}},
        {"CBZ r0, +2", {0xB108, 0x2201, 0x2202, 0x4770}},
        {"CBNZ r0, +2", {0xB908, 0x2201, 0x2202, 0x4770}},
        {"LDR r3, [r2, #4]; STR r0, [r2, #8]", {0x6853, 0x6090, 0x4770}},
        {"STR r1, [r2, #124]; LDR r0, [r2, #124]", {0x67D1, 0x6FD0, 0x4770}},
        {"STR.W r1, [r2, #132]; LDR.W r3, [r2, #4092]", {0xF8C2, 0x1084, 0xF8D2, 0x3FFC, 0x4770}},
        {"LDR.W r9, [r2]; STR.W r9, [r2, #8]", {0xF8D2, 0x9000, 0xF8C2, 0x9008, 0x4770}},
        {"LDR r3, [pc, #4] (literal)", {0x4B01, 0xBF00, 0x4770, 0xBF00, 0x5678, 0x1234}},
        {"ADDS; CMP; IT EQ; MOVEQ", {0x3001, 0x4288, 0xBF08, 0x2000, 0x4770}},
        {"CMP; ITE NE; MOVNE; MOVEQ", {0x4288, 0xBF14, 0x2301, 0x2302, 0x4770}},
        {"CMP; ITTE GT; ADDGT; SUBGT; MOVLE", {0x4288, 0xBFC6, 0x3001, 0x3901, 0x2307, 0x4770}},
        {"CMP; ITET HI; SUBHI r0, r0, #1 (T1, no flags); ADDLS; MOVHI",
         {0x4288, 0xBF8A, 0x1E40, 0x3101, 0x2305, 0x4770}},
        {"a base from a literal or from MOV.W, as CBZ went, then LDR on it",
         {0x4B02, 0xB108, 0xF04F, 0x5300, 0x6819, 0x4770, 0x0100, 0x2000}},
        {"a branch landing between a load and the add on it",
         {0x4B03, 0x2205, 0xB100, 0x681A, 0x3201, 0x4B01, 0x601A, 0x4770, 0x0100, 0x2000}},
        {"a load, an add on it, a store of it to the next word",
         {0x4B02, 0x681A, 0x3201, 0x605A, 0x4770, 0xBF00, 0x0100, 0x2000}},
        {"the gateway's tick counter: ADDS; MVN.W; CMP; IT EQ; MOVEQ; STR",
         {0x3001, 0xF06F, 0x4100, 0x4288, 0xBF08, 0x2000, 0x6010, 0x4770}},
    };
    Pair p;
    for (size_t i = 0; i < kSramSize; i += 4) {
        const uint32_t w = 0xA5000000u | static_cast<uint32_t>(i);
        std::memcpy(p.sram().data() + i, &w, 4);
    }
    int runs = 0;
    for (const auto& c : cases) {
        put_code(p, kCode, c.code);
        for (uint32_t a : kEdges) {
            for (uint32_t b : kEdges) {
                for (uint32_t f : kFlagSets) {
                    const std::string what = std::string(c.name) + " r0=" + std::to_string(a) +
                                             " r1=" + std::to_string(b) +
                                             " nzcv=" + std::to_string(f >> 28);
                    ThumbLeaf::State end;
                    const ThumbLeaf::Result r = differential(p, state(a, b, f), what, &end);
                    ASSERT_EQ(r, ThumbLeaf::Result::kReturn) << what;
                    // It returns at the sequence's BX LR, having run everything before.
                    size_t bx = 0;
                    while (c.code[bx] != 0x4770) {
                        ++bx;
                    }
                    ASSERT_EQ(end.r[15], kCode + 2 * bx) << what;
                    ++runs;
                }
            }
        }
    }
    EXPECT_EQ(runs, static_cast<int>(cases.size() * 100 * 4));
}

// Every condition with every flag state: IT with one instruction (then) and with two (then,
// else), against unicorn.
TEST(ThumbLeafDifferential, EveryItConditionAgreesWithUnicorn) {
    Pair p;
    for (unsigned cond = 0; cond < 14; ++cond) {
        for (unsigned flags = 0; flags < 16; ++flags) {
            const auto it = static_cast<uint16_t>(0xBF00u | (cond << 4));
            // ITE: mask bit 3 is the else slot's condition bit 0 inverted relative to firstcond.
            const auto ite = static_cast<uint16_t>(it | ((((cond & 1u) ^ 1u) << 3) | 4u));
            const std::vector<std::vector<uint16_t>> codes = {
                {static_cast<uint16_t>(it | 8u), 0x2301, 0x4770},
                {ite, 0x2301, 0x2302, 0x4770},
            };
            for (const auto& code : codes) {
                put_code(p, kCode, code);
                const std::string what =
                    "IT " + std::to_string(code[0]) + " nzcv=" + std::to_string(flags);
                ThumbLeaf::State s = state(5, 6, flags << 28);
                s.r[3] = 0xDEAD;
                ThumbLeaf::State end;
                ASSERT_EQ(differential(p, s, what, &end), ThumbLeaf::Result::kReturn) << what;
                // The then slot ran exactly when the condition holds (so the case tells).
                const bool holds = ThumbLeaf::condition(cond, flags << 28);
                const uint32_t want = holds ? 1u : code.size() == 3 ? 0xDEADu : 2u;
                EXPECT_EQ(end.r[3], want) << what;
            }
        }
    }
}

// Where the interpreter must hand over before the instruction, state untouched.
TEST(ThumbLeafDifferential, HandsOverUntouchedOutsideItsSubset) {
    struct Case {
        const char* name;
        std::vector<uint16_t> code;
        uint32_t base;  // r2
        int done;       // instructions it runs first
    };
    const std::vector<Case> cases = {
        {"STR to a peripheral register", {0x6010}, 0x40013800u, 0},
        {"LDR from a peripheral register", {0x6813}, 0x40013804u, 0},
        {"STR to the bit-band alias", {0x6010}, 0x22000000u, 0},
        {"STR to flash", {0x6010}, kFlash + 0x100, 0},
        {"unaligned LDR", {0x6813}, kSram + 0x102, 0},
        {"STR past the end of SRAM", {0x6010}, kSram + kSramSize - 2, 0},
        {"PUSH", {0xB510}, kSram + 0x100, 0},
        {"YIELD", {0x3001, 0xBF10}, kSram + 0x100, 1},
        {"BL", {0xF000, 0xF800}, kSram + 0x100, 0},
        {"ADD (register)", {0x1840}, kSram + 0x100, 0},
        {"LDR.W to PC", {0xF8D2, 0xF000}, kSram + 0x100, 0},
        {"LDR.W (literal)", {0xF8DF, 0x3004}, kSram + 0x100, 0},
        {"STR.W to a peripheral register", {0xF8C2, 0x0004}, 0x40013800u, 0},
        {"MOV.W to SP", {0xF04F, 0x0D00}, kSram + 0x100, 0},
        // An IT block that holds anything but a data-processing instruction: at the IT.
        {"CBZ inside an IT block", {0xBF08, 0xB100}, kSram + 0x100, 0},
        {"IT inside an IT block", {0xBF08, 0xBF08}, kSram + 0x100, 0},
        {"BX LR inside an IT block", {0x2800, 0xBF08, 0x4770}, kSram + 0x100, 1},
        {"STR inside an IT block", {0x4288, 0xBFB8, 0x6010, 0x4770}, kSram + 0x100, 1},
        {"ITE with a YIELD in its else slot", {0xBF0C, 0x2301, 0xBF10}, kSram + 0x100, 0},
        {"IT AL with two slots", {0xBFE4}, kSram + 0x100, 0},
    };
    Pair p;
    for (const auto& c : cases) {
        put_code(p, kCode, c.code);
        ThumbLeaf::State s = state(0, 0, 0x40000000u);
        s.r[2] = c.base;
        ThumbLeaf::State end;
        EXPECT_EQ(differential(p, s, c.name, &end), ThumbLeaf::Result::kFallback) << c.name;
        EXPECT_EQ(end.r[15], kCode + 2u * static_cast<uint32_t>(c.done)) << c.name;
    }
}

// The gateway image's SysTick handler, tick after tick from the entry as the exception leaves
// it, with its variables (every SRAM word) starting at edge values: the countdown through 0, the
// counter through its wrap. It must run to its BX LR each time without handing over.
TEST(ThumbLeafDifferential, GatewayTickHandlerAgreesOverManyTicks) {
    const sim::ElfImage elf(GW_TARGET_ELF);
    if (!elf.ok()) {
        GTEST_SKIP() << "no chip image at " << GW_TARGET_ELF << ": build it first (make gd32)";
    }
    const sim::ElfImage::Symbol* handler = elf.function_named("SysTick_Handler");
    ASSERT_NE(handler, nullptr);
    Pair p;
    for (const auto& seg : elf.segments()) {
        if (seg.address >= kFlash && seg.address - kFlash + seg.bytes.size() <= kFlashSize) {
            std::memcpy(p.flash().data() + (seg.address - kFlash), seg.bytes.data(),
                        seg.bytes.size());
        }
    }
    const uint32_t starts[] = {0u, 1u, 3u, 0x7FFFFFFCu, 0xFFFFFFFDu, 0x80000000u};
    int ticks = 0;
    bool changed = false;
    for (uint32_t v : starts) {
        for (size_t i = 0; i < kSramSize; i += 4) {
            std::memcpy(p.sram().data() + i, &v, 4);
        }
        const std::vector<uint8_t> first = p.sram();
        for (int t = 0; t < 300; ++t) {
            ThumbLeaf::State s = state(0x9E3779B9u * static_cast<uint32_t>(t), v,
                                       static_cast<uint32_t>(t % 16) << 28);
            s.r[15] = handler->address;
            const std::string what = "tick " + std::to_string(t) + " from " + std::to_string(v);
            ASSERT_EQ(differential(p, s, what), ThumbLeaf::Result::kReturn) << what;
            ++ticks;
        }
        changed = changed || first != p.sram();
    }
    EXPECT_EQ(ticks, 1800);
    EXPECT_TRUE(changed);
}

}  // namespace
