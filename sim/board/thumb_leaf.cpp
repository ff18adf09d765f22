#include "thumb_leaf.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace sim {

namespace thumb_leaf_ops {

// An interpreter mutant for the differential test to catch (0: none): 1 a wrong carry, 2 a wrong
// IT condition, 3 a store to the wrong address.
#ifndef GW_THUMB_LEAF_MUTANT
#define GW_THUMB_LEAF_MUTANT 0
#endif
constexpr int kMutant = GW_THUMB_LEAF_MUTANT;

constexpr uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28;

uint32_t nz(uint32_t result) {
    return (result & kN) | (result == 0 ? kZ : 0u);
}

// ThumbExpandImm_C (A5.3.2) of i:imm3:imm8; `carry` the carry out, -1 where C is unchanged.
bool expand_imm(uint32_t imm12, uint32_t& value, int8_t& carry) {
    const uint32_t imm8 = imm12 & 0xFFu;
    if ((imm12 >> 10) == 0) {
        carry = -1;
        switch ((imm12 >> 8) & 3u) {
            case 0:
                value = imm8;
                return true;
            case 1:
                value = (imm8 << 16) | imm8;
                return imm8 != 0;
            case 2:
                value = (imm8 << 24) | (imm8 << 8);
                return imm8 != 0;
            default:
                value = (imm8 << 24) | (imm8 << 16) | (imm8 << 8) | imm8;
                return imm8 != 0;
        }
    }
    const uint32_t unrotated = 0x80u | (imm12 & 0x7Fu);
    const unsigned rot = (imm12 >> 7) & 0x1Fu;  // 8..31
    value = (unrotated >> rot) | (unrotated << (32 - rot));
    carry = static_cast<int8_t>(value >> 31);
    return true;
}

}  // namespace thumb_leaf_ops

namespace thumb_leaf_ops {

// ConditionPassed (A7.3.1) for one condition and one NZCV nibble (N in bit 3).
constexpr bool passes(unsigned cond, unsigned f) {
    const bool n = (f & 8u) != 0, z = (f & 4u) != 0, c = (f & 2u) != 0, v = (f & 1u) != 0;
    bool r = true;
    switch (cond >> 1) {
        case 0:
            r = z;
            break;
        case 1:
            r = c;
            break;
        case 2:
            r = n;
            break;
        case 3:
            r = v;
            break;
        case 4:
            r = c && !z;
            break;
        case 5:
            r = n == v;
            break;
        case 6:
            r = n == v && !z;
            break;
        default:
            return true;  // AL (and 0b1111, which IT does not allow)
    }
    return (cond & 1u) != 0 ? !r : r;
}

// For each condition, one bit per NZCV nibble that passes it.
struct CondTable {
    uint16_t bits[16] = {};
    constexpr CondTable() {
        for (unsigned c = 0; c < 16; ++c) {
            for (unsigned f = 0; f < 16; ++f) {
                bits[c] = static_cast<uint16_t>(bits[c] | (passes(c, f) ? 1u << f : 0u));
            }
        }
    }
};
constexpr CondTable kConditions;

inline bool holds(unsigned cond, uint32_t nzcv) {
    return ((kConditions.bits[cond & 0xFu] >> (nzcv >> 28)) & 1u) != 0;
}

// The flags of x + y and of x - y (AddWithCarry with carry 0 and with NOT(y), 1).
inline uint32_t add_flags(uint32_t x, uint32_t y, uint32_t r) {
    bool c = r < x;
    if (kMutant == 1) {
        c = c || (r >> 31) != 0;
    }
    return nz(r) | (c ? kC : 0u) | (((~(x ^ y) & (x ^ r)) >> 31) << 28);
}
inline uint32_t sub_flags(uint32_t x, uint32_t y, uint32_t r) {
    bool c = x >= y;
    if (kMutant == 1) {
        c = c || (r >> 31) != 0;
    }
    return nz(r) | (c ? kC : 0u) | ((((x ^ y) & (x ^ r)) >> 31) << 28);
}

}  // namespace thumb_leaf_ops

bool ThumbLeaf::condition(unsigned cond, uint32_t f) {
    return thumb_leaf_ops::holds(cond, f);
}

const uint8_t* ThumbLeaf::fetch(uint32_t pc) const {
    const uint32_t off = pc - mem_.flash_base;
    return off <= flash_last_ ? mem_.flash + off : nullptr;
}

bool ThumbLeaf::load(uint32_t a, uint32_t& value) const {
    if ((a & 3u) != 0) {
        return false;
    }
    if (a - mem_.sram_base <= sram_last_) {
        std::memcpy(&value, mem_.sram + (a - mem_.sram_base), 4);
        return true;
    }
    const uint8_t* p = fetch(a);
    if (p == nullptr) {
        return false;
    }
    std::memcpy(&value, p, 4);
    return true;
}

// One instruction, and for an IT the slots of its block: an IT with anything but the
// register-only data-processing instructions in it is left to the engine whole, so that a
// hand-over never falls inside a block (the engine does not take up an IT state it is given).
bool ThumbLeaf::decode(uint32_t pc, Op& op) const {
    if (!decode_one(pc, op) || op.kind != kIt) {
        return op.kind != kUnsupported;
    }
    const unsigned slots = 4u - static_cast<unsigned>(__builtin_ctz(op.imm & 0xFu));
    uint32_t at = pc + op.size;
    for (unsigned i = 0; i < slots; ++i) {
        Op slot;
        if (!decode_one(at, slot) || slot.kind < kAddImm || slot.kind > kMovW) {
            op = Op{};
            op.kind = kUnsupported;
            return false;
        }
        at += slot.size;
    }
    return true;
}

bool ThumbLeaf::decode_one(uint32_t pc, Op& op) const {
    using thumb_leaf_ops::expand_imm;
    op = Op{};
    op.kind = kUnsupported;
    const uint8_t* p = fetch(pc);
    if (p == nullptr) {
        return false;
    }
    const uint32_t hw = p[0] | (p[1] << 8);
    if ((hw & 0xF800u) == 0x4800u) {
        // LDR Rt, [PC, #imm8 * 4]: the word is read now (a literal outside flash is the
        // engine's).
        const uint8_t* literal = fetch(((pc + 4) & ~3u) + (hw & 0xFFu) * 4);
        if (literal == nullptr) {
            return false;
        }
        uint32_t value = 0;
        std::memcpy(&value, literal, 4);
        op = {kConst, 2, static_cast<uint8_t>((hw >> 8) & 7u), 0, 0, false, -1, value};
    } else if ((hw & 0xF000u) == 0x6000u) {  // LDR/STR Rt, [Rn, #imm5 * 4]
        op = {(hw & 0x0800u) != 0 ? kLdrImm : kStrImm,
              2,
              static_cast<uint8_t>(hw & 7u),
              static_cast<uint8_t>((hw >> 3) & 7u),
              0,
              false,
              -1,
              ((hw >> 6) & 0x1Fu) * 4};
    } else if ((hw & 0xF500u) == 0xB100u) {
        op = {(hw & 0x0800u) != 0 ? kCbnz : kCbz,
              2,
              static_cast<uint8_t>(hw & 7u),
              0,
              0,
              false,
              -1,
              (((hw >> 9) & 1u) << 6) | (((hw >> 3) & 0x1Fu) << 1)};
    } else if ((hw & 0xFC00u) == 0x1C00u) {  // ADDS/SUBS Rd, Rn, #imm3
        op = {(hw & 0x0200u) != 0 ? kSubImm : kAddImm,
              2,
              static_cast<uint8_t>(hw & 7u),
              static_cast<uint8_t>((hw >> 3) & 7u),
              0,
              false,
              -1,
              (hw >> 6) & 7u};
    } else if ((hw & 0xE000u) == 0x2000u) {  // MOVS, CMP, ADDS, SUBS Rdn, #imm8
        static constexpr Kind kinds[4] = {kMovImm, kCmpImm, kAddImm, kSubImm};
        const auto r = static_cast<uint8_t>((hw >> 8) & 7u);
        op = {kinds[(hw >> 11) & 3u], 2, r, r, 0, false, -1, hw & 0xFFu};
    } else if ((hw & 0xFFC0u) == 0x4280u) {
        op = {kCmpReg, 2,  0, static_cast<uint8_t>(hw & 7u), static_cast<uint8_t>((hw >> 3) & 7u),
              false,   -1, 0};
    } else if ((hw & 0xFF00u) == 0xBF00u) {
        if ((hw & 0xFu) != 0) {
            const unsigned cond = (hw >> 4) & 0xFu, mask = hw & 0xFu;
            // 0b1111 and AL with more than one instruction are UNPREDICTABLE.
            if (cond == 0xFu || (cond == 0xEu && mask != 8u)) {
                return false;
            }
            op = {kIt, 2, 0, 0, 0, false, -1, hw & 0xFFu};
        } else if (hw == 0xBF00u) {
            op.kind = kNop;
        } else {
            return false;  // the hints (YIELD, WFE, WFI, SEV) are the engine's
        }
    } else if (hw == 0x4770u) {
        op.kind = kBxLr;
    } else if ((hw & 0xFFE0u) == 0xF8C0u && (hw & 0xFu) != 0xFu) {  // STR.W/LDR.W Rt, [Rn, #imm12]
        const uint32_t hw2 = p[2] | (p[3] << 8);
        const unsigned rt = hw2 >> 12;
        if (rt >= 13) {
            return false;
        }
        op = {(hw & 0x10u) != 0 ? kLdrImm : kStrImm,
              4,
              static_cast<uint8_t>(rt),
              static_cast<uint8_t>(hw & 0xFu),
              0,
              false,
              -1,
              hw2 & 0xFFFu};
    } else if ((hw & 0xFBEFu) == 0xF04Fu || (hw & 0xFBEFu) == 0xF06Fu) {  // MOV.W, MVN.W
        const uint32_t hw2 = p[2] | (p[3] << 8);
        const unsigned rd = (hw2 >> 8) & 0xFu;
        uint32_t value = 0;
        int8_t carry = -1;
        const uint32_t imm12 =
            (((hw >> 10) & 1u) << 11) | (((hw2 >> 12) & 7u) << 8) | (hw2 & 0xFFu);
        if ((hw2 & 0x8000u) != 0 || rd >= 13 || !expand_imm(imm12, value, carry)) {
            return false;
        }
        op = {kMovW,
              4,
              static_cast<uint8_t>(rd),
              0,
              0,
              (hw & 0x10u) != 0,
              carry,
              (hw & 0x20u) != 0 ? ~value : value};
    } else {
        return false;
    }
    return true;
}

const ThumbLeaf::Op& ThumbLeaf::op_slow(uint32_t pc) {
    if ((window_ & 1u) != 0) {
        window_ = pc;
        ops_.fill(Op{});
    }
    const uint32_t slot = (pc - window_) / 2;
    if (slot >= ops_.size()) {
        decode(pc, scratch_);
        return scratch_;
    }
    Op& op = ops_[slot];
    decode(pc, op);
    return op;
}

// Outside an IT block: the common case, kept lean.
ThumbLeaf::Result ThumbLeaf::exec(State& s, uint32_t& pc) {
    using namespace thumb_leaf_ops;
    const Op& op = op_at(pc);
    if ((s.it & 0xFu) != 0) {
        return exec_it(s, pc, op);
    }
    uint32_t next = pc + op.size;
    switch (op.kind) {
        case kConst:
            s.r[op.d] = op.imm;
            break;
        case kLdrImm: {
            uint32_t v = 0;
            if (!load(s.r[op.n] + op.imm, v)) {
                return Result::kFallback;
            }
            s.r[op.d] = v;
            break;
        }
        case kStrImm: {
            uint32_t* w = store_at((s.r[op.n] + op.imm) ^ (kMutant == 3 ? 4u : 0u));
            if (w == nullptr) {
                return Result::kFallback;
            }
            std::memcpy(w, &s.r[op.d], 4);
            break;
        }
        case kCbz:
        case kCbnz:
            if ((s.r[op.d] == 0) == (op.kind == kCbz)) {
                next = pc + 4 + op.imm;
            }
            break;
        case kAddImm: {
            const uint32_t x = s.r[op.n], r = x + op.imm;
            s.r[op.d] = r;
            s.nzcv = add_flags(x, op.imm, r);
            break;
        }
        case kSubImm: {
            const uint32_t x = s.r[op.n], r = x - op.imm;
            s.r[op.d] = r;
            s.nzcv = sub_flags(x, op.imm, r);
            break;
        }
        case kMovImm:
            s.r[op.d] = op.imm;
            s.nzcv = (s.nzcv & (kC | kV)) | nz(op.imm);
            break;
        case kCmpImm: {
            const uint32_t x = s.r[op.n];
            s.nzcv = sub_flags(x, op.imm, x - op.imm);
            break;
        }
        case kCmpReg: {
            const uint32_t x = s.r[op.n], y = s.r[op.m];
            s.nzcv = sub_flags(x, y, x - y);
            break;
        }
        case kMovW:
            s.r[op.d] = op.imm;
            if (op.setflags) {
                const uint32_t mask = op.carry < 0 ? kN | kZ : kN | kZ | kC;
                const uint32_t flags = nz(op.imm) | (op.carry > 0 ? kC : 0u);
                s.nzcv = (s.nzcv & ~mask) | (flags & mask);
            }
            break;
        case kIt:
            s.it = static_cast<uint8_t>(op.imm);
            break;  // no ITAdvance for IT itself
        case kNop:
            break;
        case kBxLr:
            return Result::kReturn;
        default:
            return Result::kFallback;
    }
    pc = next;
    return Result::kDone;
}

// Inside an IT block: only the data-processing instructions (the IT checked its block), which
// set no flags in their 16-bit forms; one whose condition fails does nothing.
ThumbLeaf::Result ThumbLeaf::exec_it(State& s, uint32_t& pc, const Op& op) {
    using namespace thumb_leaf_ops;
    if (op.kind < kAddImm || op.kind > kMovW) {
        return Result::kFallback;  // an IT state this interpreter did not set up
    }
    if (holds(kMutant == 2 ? s.it >> 5 << 1 : s.it >> 4, s.nzcv)) {
        switch (op.kind) {
            case kAddImm:
                s.r[op.d] = s.r[op.n] + op.imm;
                break;
            case kSubImm:
                s.r[op.d] = s.r[op.n] - op.imm;
                break;
            case kMovImm:
                s.r[op.d] = op.imm;
                break;
            case kCmpImm: {
                const uint32_t x = s.r[op.n];
                s.nzcv = sub_flags(x, op.imm, x - op.imm);
                break;
            }
            case kCmpReg: {
                const uint32_t x = s.r[op.n], y = s.r[op.m];
                s.nzcv = sub_flags(x, y, x - y);
                break;
            }
            default:  // kMovW
                s.r[op.d] = op.imm;
                if (op.setflags) {
                    const uint32_t mask = op.carry < 0 ? kN | kZ : kN | kZ | kC;
                    const uint32_t flags = nz(op.imm) | (op.carry > 0 ? kC : 0u);
                    s.nzcv = (s.nzcv & ~mask) | (flags & mask);
                }
                break;
        }
    }
    // ITAdvance.
    s.it = (s.it & 7u) == 0 ? 0 : static_cast<uint8_t>((s.it & 0xE0u) | ((s.it << 1) & 0x1Fu));
    pc += op.size;
    return Result::kDone;
}

ThumbLeaf::Result ThumbLeaf::step(State& s) {
    uint32_t pc = s.r[15];
    const Result r = exec(s, pc);
    s.r[15] = pc;
    return r;
}

const ThumbLeaf::Program* ThumbLeaf::program(uint32_t entry) {
    for (const Program& p : programs_) {
        if (p.entry == entry) {
            return p.ok ? &p : nullptr;
        }
    }
    Program& p = programs_[next_program_++ % programs_.size()];
    p = Program{};
    p.entry = entry;
    const auto step_of = [](const Op& op, uint32_t pc) {
        Step st;
        st.kind = op.kind;
        st.d = op.d;
        st.n = op.n;
        st.m = op.m;
        st.carry = op.carry;
        st.imm = op.imm;
        st.pc = pc;
        st.flags = op.kind == kMovW ? op.setflags : true;
        return st;
    };
    uint32_t pc = entry;
    while (p.steps.size() < kProgram) {
        Op op;
        if (!decode(pc, op)) {
            break;
        }
        p.steps.push_back(step_of(op, pc));
        if (op.kind == kBxLr) {
            break;
        }
        pc += op.size;
        if (op.kind == kIt) {
            // The slots, each with its condition; the 16-bit forms set no flags there.
            auto it = static_cast<uint8_t>(op.imm);
            while ((it & 0xFu) != 0) {
                Op slot;
                decode_one(pc, slot);
                Step st = step_of(slot, pc);
                st.kind = kSlot;
                st.sub = slot.kind;
                st.cond =
                    static_cast<uint8_t>(thumb_leaf_ops::kMutant == 2 ? it >> 5 << 1 : it >> 4);
                st.flags = slot.kind == kCmpImm || slot.kind == kCmpReg ||
                           (slot.kind == kMovW && slot.setflags);
                p.steps.push_back(st);
                pc += slot.size;
                it = (it & 7u) == 0 ? 0 : static_cast<uint8_t>((it & 0xE0u) | ((it << 1) & 0x1Fu));
            }
        }
    }
    if (p.steps.empty() || p.steps.back().kind != kBxLr) {
        Step end;
        end.pc = pc;
        p.steps.push_back(end);  // kExit
    }
    for (Step& st : p.steps) {
        if (st.kind == kCbz || st.kind == kCbnz) {
            const uint32_t to = st.pc + 4 + st.imm;
            size_t j = 0;
            while (j < p.steps.size() && (p.steps[j].pc != to || p.steps[j].kind == kSlot)) {
                ++j;
            }
            if (j == p.steps.size()) {
                return nullptr;  // out of the program: the per-address path
            }
            st.target = static_cast<uint16_t>(j);
        }
    }
    p.bounded = true;
    for (size_t i = 0; i < p.steps.size(); ++i) {
        const Step& st = p.steps[i];
        if ((st.kind == kCbz || st.kind == kCbnz) && st.target <= i) {
            p.bounded = false;
        }
    }
    fold_bases(p);
    p.fast = p.steps;
    drop_dead_flags(p.fast);
    make_lean(p);
    p.ok = true;
    return &p;
}

// The handler's lean form: what its return can see the effect of (SRAM, r4-r11), from a
// backward pass over the program (no branch goes back, so one pass sees each step's successors
// first). A step whose results nothing reads is left out and counted on the step after it, where
// only it leads (else it stays as a NOP); flags nothing reads are not computed.
void ThumbLeaf::make_lean(Program& p) {
    const std::vector<Step>& steps = p.fast;
    const size_t count = steps.size();
    p.closed = p.bounded && count <= kProgram && !steps.empty() && steps.back().kind == kBxLr;
    for (const Step& st : steps) {
        switch (st.kind) {
            case kLdrImm:
            case kStrImm:
            case kExit:
                p.closed = false;  // may hand over
                break;
            default:
                break;
        }
    }
    if (!p.closed) {
        return;
    }
    constexpr uint32_t kFlags = 1u << 16, kHigh = 0xFF0u;  // r4-r11
    const auto bit = [](unsigned r) { return 1u << r; };
    std::vector<uint32_t> live_in(count + 1, 0);
    std::vector<bool> dead(count, false), target(count, false);
    std::vector<Step> lean = steps;
    for (const Step& st : steps) {
        if (st.kind == kCbz || st.kind == kCbnz) {
            target[st.target] = true;
        }
    }
    for (size_t i = count; i-- > 0;) {
        Step& st = lean[i];
        uint32_t out = st.kind == kBxLr ? kHigh : live_in[i + 1];
        if (st.kind == kCbz || st.kind == kCbnz) {
            out |= live_in[st.target];
        }
        uint32_t use = 0, def = 0;
        bool removable = false;
        switch (st.kind) {
            case kConst:
            case kLdrAbs:
            case kMovW:
                def = bit(st.d);
                removable = !st.flags || st.kind != kMovW;
                if (st.kind == kMovW && st.flags) {
                    use = kFlags & out;  // C and V (and C without a carry out) kept
                }
                break;
            case kMovImm:
                def = bit(st.d);
                use = kFlags & out;  // C and V kept
                removable = (out & kFlags) == 0;
                if (removable) {
                    st.kind = kConst;
                }
                break;
            case kAddImm:
            case kSubImm:
            case kAdd0:
            case kSub0:
                use = bit(st.n);
                def = bit(st.d) | (st.kind == kAddImm || st.kind == kSubImm ? kFlags : 0u);
                removable = (out & kFlags) == 0;
                if (removable && st.kind == kAddImm) {
                    st.kind = kAdd0;
                } else if (removable && st.kind == kSubImm) {
                    st.kind = kSub0;
                }
                break;
            case kCmpImm:
            case kCmpReg:
                use = bit(st.n) | (st.kind == kCmpReg ? bit(st.m) : 0u);
                def = kFlags;
                removable = true;
                break;
            case kIt:
            case kNop:
                removable = true;
                break;
            case kStrAbs:
            case kCbz:
            case kCbnz:
                use = bit(st.d);
                break;
            case kSlot:
                // Conditional: it kills nothing, and reads what it writes (kept when it fails).
                use = kFlags | bit(st.n) | (st.sub == kCmpReg ? bit(st.m) : 0u) |
                      (st.sub == kCmpImm || st.sub == kCmpReg ? 0u : bit(st.d));
                break;
            default:  // kBxLr
                break;
        }
        dead[i] = removable && (def & out) == 0;
        live_in[i] = dead[i] ? out : (out & ~def) | use;
    }
    p.reads = live_in[0] & ~kHigh;
    p.return_pc = steps.back().pc;
    // The kept steps, with the weight of the left-out ones before them; branch targets renumbered.
    std::vector<uint16_t> index(count, 0);
    p.lean.clear();
    unsigned pending = 0;
    for (size_t i = 0; i < count; ++i) {
        if (target[i] && pending != 0) {
            Step nop = steps[i - 1];
            nop.kind = kNop;
            nop.weight = static_cast<uint8_t>(pending);
            p.lean.push_back(nop);
            pending = 0;
        }
        index[i] = static_cast<uint16_t>(p.lean.size());
        if (dead[i]) {
            ++pending;
            continue;
        }
        Step st = lean[i];
        st.weight = static_cast<uint8_t>(1 + pending);
        pending = 0;
        p.lean.push_back(st);
    }
    for (Step& st : p.lean) {
        if (st.kind == kCbz || st.kind == kCbnz) {
            st.target = index[st.target];
        }
    }
    fuse(p.lean);
    for (const Step& st : p.lean) {
        switch (st.kind) {
            case kStrAbs:
            case kAddWord:
                p.stores.push_back(st.imm);
                break;
            default:
                break;
        }
        // Every kind that writes a register names it in d (kCmpSet in m).
        const unsigned written = st.kind == kCmpSet ? st.m : st.d;
        const bool writes = st.kind != kStrAbs && st.kind != kCbz && st.kind != kCbnz &&
                            st.kind != kCmpImm && st.kind != kCmpReg && st.kind != kNop &&
                            st.kind != kIt && st.kind != kBxLr &&
                            !(st.kind == kSlot && (st.sub == kCmpImm || st.sub == kCmpReg));
        if (writes && written >= 4 && written <= 11) {
            p.writes_high = true;
        }
    }
}

// A load of a word, an add to what it loaded and its store back, one step each way they come
// in a row (none a branch's target): one step for them all.
void ThumbLeaf::fuse(std::vector<Step>& steps) {
    std::vector<bool> target(steps.size(), false);
    for (const Step& st : steps) {
        if (st.kind == kCbz || st.kind == kCbnz) {
            target[st.target] = true;
        }
    }
    std::vector<uint16_t> index(steps.size(), 0);
    std::vector<Step> out;
    for (size_t i = 0; i < steps.size(); ++i) {
        index[i] = static_cast<uint16_t>(out.size());
        Step cur = steps[i];
        while (i + 1 < steps.size() && !target[i + 1]) {
            const Step& next = steps[i + 1];
            if (cur.kind == kLdrAbs && (next.kind == kAdd0 || next.kind == kSub0) &&
                next.n == cur.d && next.d == cur.d) {
                cur.kind = kLdrAdd;
                cur.imm2 = next.kind == kAdd0 ? next.imm : 0u - next.imm;
            } else if (cur.kind == kLdrAdd && next.kind == kStrAbs && next.d == cur.d &&
                       next.imm == cur.imm) {
                cur.kind = kAddWord;
            } else if (cur.kind == kLdrAbs && (next.kind == kCbz || next.kind == kCbnz) &&
                       next.d == cur.d) {
                cur.kind = next.kind == kCbz ? kLdrCbz : kLdrCbnz;
                cur.target = next.target;
            } else if (cur.kind == kCmpImm && next.kind == kSlot &&
                       (next.sub == kMovImm || (next.sub == kMovW && !next.flags))) {
                cur.kind = kCmpSet;
                cur.cond = next.cond;
                cur.m = next.d;
                cur.imm2 = next.imm;
            } else {
                break;
            }
            cur.weight = static_cast<uint8_t>(cur.weight + next.weight);
            ++i;
            index[i] = static_cast<uint16_t>(out.size());
        }
        out.push_back(cur);
    }
    for (Step& st : out) {
        if (st.kind == kCbz || st.kind == kCbnz || st.kind == kLdrCbz || st.kind == kLdrCbnz) {
            st.target = index[st.target];
        }
    }
    steps = out;
}

// For a run that cannot stop in the middle (a program without a branch back, within the limit):
// flags that a later instruction sets again before anything could see them (a condition, a
// branch, an instruction that may hand over, the end) are not computed.
void ThumbLeaf::drop_dead_flags(std::vector<Step>& steps) {
    const auto dead = [&](size_t i) {
        for (size_t j = i + 1; j < steps.size(); ++j) {
            switch (steps[j].kind) {
                case kAddImm:
                case kSubImm:
                case kCmpImm:
                case kCmpReg:
                    return true;  // N, Z, C and V all set again
                case kConst:
                case kLdrAbs:
                case kStrAbs:
                case kNop:
                case kAdd0:
                case kSub0:
                    break;
                case kMovW:
                    if (steps[j].flags) {
                        return false;
                    }
                    break;
                default:  // a reader, a branch, a possible hand-over, the end
                    return false;
            }
        }
        return false;
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        Step& st = steps[i];
        if (st.kind != kAddImm && st.kind != kSubImm && st.kind != kCmpImm && st.kind != kCmpReg &&
            st.kind != kMovImm) {
            continue;
        }
        if (dead(i)) {
            st.kind = st.kind == kAddImm   ? kAdd0
                      : st.kind == kSubImm ? kSub0
                      : st.kind == kMovImm ? kConst
                                           : kNop;
        }
    }
}

// The registers whose value the program's own instructions give on every way to a step (from a
// literal or a move of a constant, with no branch landing in between): a load or store based on
// one of them reaches a word known when decoded, which needs no look at the address when it
// runs if it is an aligned word of SRAM.
void ThumbLeaf::fold_bases(Program& p) const {
    std::vector<bool> landed(p.steps.size(), false);
    for (const Step& st : p.steps) {
        if (st.kind == kCbz || st.kind == kCbnz) {
            landed[st.target] = true;
        }
    }
    bool known[16] = {};
    uint32_t value[16] = {};
    for (size_t i = 0; i < p.steps.size(); ++i) {
        Step& st = p.steps[i];
        if (landed[i]) {
            std::fill(std::begin(known), std::end(known), false);
        }
        switch (st.kind) {
            case kConst:
            case kMovImm:
            case kMovW:
                known[st.d] = true;
                value[st.d] = st.imm;
                break;
            case kLdrImm:
            case kStrImm: {
                const uint32_t a = value[st.n] + st.imm;
                const bool load = st.kind == kLdrImm;
                if (known[st.n] && (a & 3u) == 0 && a - mem_.sram_base <= sram_last_) {
                    st.kind = load ? kLdrAbs : kStrAbs;
                    st.imm = a - mem_.sram_base;
                }
                if (load) {
                    known[st.d] = false;
                }
                break;
            }
            case kCmpReg:
                if (known[st.m]) {
                    st.kind = kCmpImm;
                    st.imm = value[st.m];
                }
                break;
            case kAddImm:
            case kSubImm:
            case kSlot:
                known[st.d] = false;
                break;
            default:  // the others write no register
                break;
        }
    }
}

// Threaded: each step jumps to the next one's code through a table of labels (a GNU extension,
// which both compilers of this project have), with no loop or switch between them.
template <bool kLimit>
ThumbLeaf::Result ThumbLeaf::run_program(const std::vector<Step>& steps, State& s, unsigned limit,
                                         unsigned& done) const {
    using namespace thumb_leaf_ops;
    static const void* const kCode[] = {
        &&exit,   &&exit,     &&l_const,   &&l_ldr,    &&l_str,     &&l_cbz,    &&l_cbnz,
        &&l_add,  &&l_sub,    &&l_movimm,  &&l_cmpimm, &&l_cmpreg,  &&l_movw,   &&l_next,
        &&l_next, &&l_return, &&l_slot,    &&exit,     &&l_ldrabs,  &&l_strabs, &&l_add0,
        &&l_sub0, &&l_ldradd, &&l_addword, &&l_ldrcbz, &&l_ldrcbnz, &&l_cmpset,
    };
    static_assert(sizeof kCode / sizeof kCode[0] == kKinds, "one label per kind");
    const Step* const first = steps.data();
    const Step* st = first;
    unsigned n = 0;
    Result r = Result::kFallback;
#define GW_LEAF_GO()                                     \
    do {                                                 \
        if (kLimit && n >= limit && st->kind != kSlot) { \
            goto exit;                                   \
        }                                                \
        goto* kCode[st->kind];                           \
    } while (0)
#define GW_LEAF_NEXT()   \
    do {                 \
        n += st->weight; \
        ++st;            \
        GW_LEAF_GO();    \
    } while (0)
    GW_LEAF_GO();
l_const:
    s.r[st->d] = st->imm;
    GW_LEAF_NEXT();
l_ldrabs:
    std::memcpy(&s.r[st->d], mem_.sram + st->imm, 4);
    GW_LEAF_NEXT();
l_strabs:
    std::memcpy(mem_.sram + (st->imm ^ (kMutant == 3 ? 4u : 0u)), &s.r[st->d], 4);
    GW_LEAF_NEXT();
l_ldr : {
    uint32_t v = 0;
    if (!load(s.r[st->n] + st->imm, v)) {
        goto exit;
    }
    s.r[st->d] = v;
}
    GW_LEAF_NEXT();
l_str : {
    uint32_t* w = store_at((s.r[st->n] + st->imm) ^ (kMutant == 3 ? 4u : 0u));
    if (w == nullptr) {
        goto exit;
    }
    std::memcpy(w, &s.r[st->d], 4);
}
    GW_LEAF_NEXT();
l_cbz:
    if (s.r[st->d] == 0) {
        n += st->weight;
        st = first + st->target;
        GW_LEAF_GO();
    }
    GW_LEAF_NEXT();
l_cbnz:
    if (s.r[st->d] != 0) {
        n += st->weight;
        st = first + st->target;
        GW_LEAF_GO();
    }
    GW_LEAF_NEXT();
l_add : {
    const uint32_t x = s.r[st->n], v = x + st->imm;
    s.r[st->d] = v;
    s.nzcv = add_flags(x, st->imm, v);
}
    GW_LEAF_NEXT();
l_sub : {
    const uint32_t x = s.r[st->n], v = x - st->imm;
    s.r[st->d] = v;
    s.nzcv = sub_flags(x, st->imm, v);
}
    GW_LEAF_NEXT();
l_add0:
    s.r[st->d] = s.r[st->n] + st->imm;
    GW_LEAF_NEXT();
l_ldradd : {
    uint32_t v = 0;
    std::memcpy(&v, mem_.sram + st->imm, 4);
    s.r[st->d] = v + st->imm2;
}
    GW_LEAF_NEXT();
l_addword : {
    uint32_t v = 0;
    std::memcpy(&v, mem_.sram + st->imm, 4);
    v += st->imm2;
    s.r[st->d] = v;
    std::memcpy(mem_.sram + (st->imm ^ (kMutant == 3 ? 4u : 0u)), &v, 4);
}
    GW_LEAF_NEXT();
l_sub0:
    s.r[st->d] = s.r[st->n] - st->imm;
    GW_LEAF_NEXT();
l_movimm:
    s.r[st->d] = st->imm;
    s.nzcv = (s.nzcv & (kC | kV)) | nz(st->imm);
    GW_LEAF_NEXT();
l_cmpimm : {
    const uint32_t x = s.r[st->n];
    s.nzcv = sub_flags(x, st->imm, x - st->imm);
}
    GW_LEAF_NEXT();
l_cmpreg : {
    const uint32_t x = s.r[st->n], y = s.r[st->m];
    s.nzcv = sub_flags(x, y, x - y);
}
    GW_LEAF_NEXT();
l_movw:
l_slot : {
    if (st->kind == kSlot && !holds(st->cond, s.nzcv)) {
        GW_LEAF_NEXT();
    }
    const uint32_t x = s.r[st->n];
    uint32_t v = st->imm;
    switch (st->kind == kSlot ? st->sub : kMovW) {
        case kAddImm:
            v = x + st->imm;
            break;
        case kSubImm:
            v = x - st->imm;
            break;
        case kCmpImm:
            s.nzcv = sub_flags(x, st->imm, x - st->imm);
            GW_LEAF_NEXT();
        case kCmpReg:
            s.nzcv = sub_flags(x, s.r[st->m], x - s.r[st->m]);
            GW_LEAF_NEXT();
        default:  // kMovImm, kMovW
            break;
    }
    s.r[st->d] = v;
    if (st->flags) {  // MOVS.W
        const uint32_t mask = st->carry < 0 ? kN | kZ : kN | kZ | kC;
        const uint32_t flags = nz(v) | (st->carry > 0 ? kC : 0u);
        s.nzcv = (s.nzcv & ~mask) | (flags & mask);
    }
}
    GW_LEAF_NEXT();
l_ldrcbz : {
    uint32_t v = 0;
    std::memcpy(&v, mem_.sram + st->imm, 4);
    s.r[st->d] = v;
    if (v == 0) {
        n += st->weight;
        st = first + st->target;
        GW_LEAF_GO();
    }
}
    GW_LEAF_NEXT();
l_ldrcbnz : {
    uint32_t v = 0;
    std::memcpy(&v, mem_.sram + st->imm, 4);
    s.r[st->d] = v;
    if (v != 0) {
        n += st->weight;
        st = first + st->target;
        GW_LEAF_GO();
    }
}
    GW_LEAF_NEXT();
l_cmpset : {
    const uint32_t x = s.r[st->n];
    s.nzcv = sub_flags(x, st->imm, x - st->imm);
    if (holds(st->cond, s.nzcv)) {
        s.r[st->m] = st->imm2;
    }
}
    GW_LEAF_NEXT();
l_next:
    GW_LEAF_NEXT();
l_return:
    n += st->weight - 1u;  // the instructions left out before the BX LR
    r = Result::kReturn;
exit:
#undef GW_LEAF_NEXT
#undef GW_LEAF_GO
    s.r[15] = st->pc;
    done = n;
    return r;
}

ThumbLeaf::Result ThumbLeaf::run(State& s, unsigned limit, unsigned& done) {
    if ((s.it & 0xFu) == 0) {
        const Program* p =
            last_ != nullptr && last_->entry == s.r[15] ? last_ : (last_ = program(s.r[15]));
        if (p != nullptr) {
            return p->bounded && limit >= p->steps.size()
                       ? run_program<false>(p->fast, s, limit, done)
                       : run_program<true>(p->steps, s, limit, done);
        }
    }
    // The PC in a local of its own: the stores to the registers cannot reach it.
    uint32_t pc = s.r[15];
    unsigned n = 0;
    Result r = Result::kFallback;
    while (n < limit && (r = exec(s, pc)) == Result::kDone) {
        ++n;
    }
    s.r[15] = pc;
    done = n;
    return n == limit ? Result::kFallback : r;
}

}  // namespace sim
