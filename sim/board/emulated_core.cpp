#include "emulated_core.h"

#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board.h"
#include "core_scs.h"
#include "thumb_leaf.h"

namespace sim {

namespace {

enum FaultKind : unsigned {
    kReadUnmapped,
    kWriteUnmapped,
    kFetchUnmapped,
    kFlashWrite,
    kUndefined,
    kInvalidState,
    kBadReturn,
    kVectorFetch,
    kBreakpointTrap,
    kNoCoprocessor,
    kUnaligned,
};

// The exception is the preferred one; raise_fault() may still turn it into a HardFault.
struct FaultInfo {
    unsigned exception;  // 5 BusFault, 6 UsageFault, 3 HardFault
    uint32_t cfsr;
    uint32_t hfsr;
    const char* text;
};

// The status bits follow the architecture: 0x8200 is a precise data bus error with a valid BFAR,
// 0x0100 an instruction bus error without an address. UsageFault causes sit in the upper half of
// CFSR.
FaultInfo info_of(unsigned kind) {
    switch (kind) {
        case kReadUnmapped:
            return {5, 0x8200u, 0, "bus fault: read of an unmapped address"};
        case kWriteUnmapped:
            return {5, 0x8200u, 0, "bus fault: write to an unmapped address"};
        case kFetchUnmapped:
            return {5, 0x0100u, 0, "bus fault: instruction fetch from an unmapped address"};
        case kFlashWrite:
            return {5, 0x8200u, 0, "bus fault: write to flash"};
        case kUndefined:
            return {6, 1u << 16, 0, "usage fault: undefined instruction"};
        case kInvalidState:
            return {6, 1u << 17, 0, "usage fault: invalid state (Thumb bit clear)"};
        case kBadReturn:
            return {6, 1u << 18, 0, "usage fault: invalid EXC_RETURN"};
        case kVectorFetch:
            return {3, 0, 1u << 1, "hard fault: vector fetch from a bad address"};
        case kBreakpointTrap:
            return {3, 0, 1u << 31, "hard fault: breakpoint with no debugger"};
        case kNoCoprocessor:
            return {6, 1u << 19, 0, "usage fault: coprocessor instruction"};
        case kUnaligned:
        default:
            return {6, 1u << 24, 0, "usage fault: unaligned access"};
    }
}

// The three legal values: back to a handler, to thread mode on MSP, and to thread mode on PSP.
constexpr uint32_t kExcReturnHandler = 0xFFFFFFF1u, kExcReturnMsp = 0xFFFFFFF9u,
                   kExcReturnPsp = 0xFFFFFFFDu;
constexpr uint64_t kUntil = 0xFFFFFFFEu;  // never an instruction's address

// QEMU's exception numbers as unicorn reports them to the interrupt hook.
constexpr uint32_t kExcpUdef = 1, kExcpSwi = 2, kExcpPrefetchAbort = 3, kExcpDataAbort = 4,
                   kExcpBkpt = 7, kExcpExceptionExit = 8, kExcpNoCp = 17, kExcpInvState = 18,
                   kExcpUnaligned = 22;

// Anonymous pages come page-aligned and zeroed; unicorn runs directly on this memory, so it must
// outlive the engine.
uint8_t* map_host(size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        std::perror("emulated core: memory");
        std::abort();
    }
    return static_cast<uint8_t*>(p);
}

// Used for set-up calls, where a failure leaves no core to run and ends the process.
void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
        std::fprintf(stderr, "emulated core: %s: %s\n", what, uc_strerror(err));
        std::abort();
    }
}

uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

// One region served by callbacks: the board's bus, or a bit-band alias.
struct EmulatedCore::MmioRegion {
    // The kind selects the address arithmetic in the MMIO callbacks. They receive an offset from
    // the region's start, so kBus needs base to get back to a bus address.
    enum class Kind : uint8_t { kBus, kSramBitBand, kBusBitBand };
    EmulatedCore* core;
    uint32_t base;
    Kind kind;
};

EmulatedCore::EmulatedCore(Board& board, const std::string& elf_path)
    : board_(board), sched_(board.scheduler()), scs_(board.core()) {
    elf_ = std::make_unique<ElfImage>(elf_path);
    if (!elf_->ok()) {
        std::fprintf(stderr, "emulated core: %s\n", elf_->error().c_str());
        std::abort();
    }
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "CPU model");
    flash_ = map_host(kFlashSize);
    sram_ = map_host(kSramSize);
    std::memset(flash_, 0xFF, kFlashSize);
    for (uint32_t off = 0; off < kSramSize; off += 4) {
        std::memcpy(sram_ + off, &kPaint, 4);
    }
    load_elf();
    map_memory();
    leaf_ = std::make_unique<ThumbLeaf>(
        ThumbLeaf::Memory{sram_, kSramBase, kSramSize, flash_, kFlashBase, kFlashSize});
    ahead_sram_.resize(kSramSize);
    ahead_ = std::make_unique<ThumbLeaf>(ThumbLeaf::Memory{ahead_sram_.data(), kSramBase, kSramSize,
                                                           flash_, kFlashBase, kFlashSize});

    // Fast mode has exactly one block hook, over all addresses: with one, the engine calls it
    // straight from the translated code (four arguments and a call); with a second one, even one
    // bounded to an address never run, every block goes through the engine's helper, which walks
    // the hooks (73 host instructions a block more, by callgrind). The wait hints' hooks are code
    // hooks on one instruction each, and the interrupt, invalid-instruction and unmapped-access
    // hooks cost nothing until they fire: none of them adds work to a block or an access.
    uc_hook h;
    precise_ = board.config().precise_core;
    if (precise_) {
        check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&on_code), this, 1, 0),
              "code hook");
        code_hook_ = h;
    } else {
        check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&on_block), this, 1, 0),
              "block hook");
        block_hook_ = h;
    }
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&on_intr), this, 1, 0),
          "interrupt hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(&on_invalid_insn),
                      this, 1, 0),
          "instruction hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT,
                      reinterpret_cast<void*>(&on_bad_access), this, 1, 0),
          "memory hook");
    reset_registers();
}

EmulatedCore::~EmulatedCore() {
    // The engine is closed before its backing memory is unmapped.
    if (uc_ != nullptr) {
        uc_close(uc_);
    }
    munmap(flash_, kFlashSize);
    munmap(sram_, kSramSize);
}

void EmulatedCore::load_elf() {
    // The copies go straight into the host buffers. A segment that fits neither flash nor SRAM
    // ends the process instead of leaving a partial image to run.
    for (const ElfImage::Segment& seg : elf_->segments()) {
        const uint32_t a = seg.address;
        const auto n = static_cast<uint32_t>(seg.bytes.size());
        if (a >= kFlashBase && a - kFlashBase <= kFlashSize - n) {
            std::memcpy(flash_ + (a - kFlashBase), seg.bytes.data(), n);
        } else if (in_sram(a, n)) {
            std::memcpy(sram_ + (a - kSramBase), seg.bytes.data(), n);
        } else {
            std::fprintf(stderr,
                         "emulated core: %s puts %u bytes at 0x%08X, outside flash and SRAM\n",
                         elf_->path().c_str(), n, a);
            std::abort();
        }
    }
}

void EmulatedCore::map_memory() {
    // Mapped without write permission, so a store by the firmware reaches on_bad_access() and
    // becomes a bus fault.
    check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_),
          "flash");
    // Both mappings share one host buffer, so the same code can be translated under two addresses;
    // write_memory() has to drop both.
    check(uc_mem_map_ptr(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_), "flash alias");
    check(uc_mem_map_ptr(uc_, kSramBase, kSramSize, UC_PROT_ALL, sram_), "SRAM");
    auto mmio = [&](uint32_t base, uint32_t size, MmioRegion::Kind kind) {
        // Unicorn keeps the raw pointer, so each region is allocated on its own and does not move
        // when regions_ grows.
        regions_.push_back(std::make_unique<MmioRegion>(MmioRegion{this, base, kind}));
        check(
            uc_mmio_map(uc_, base, size, reinterpret_cast<uc_cb_mmio_read_t>(&on_mmio_read),
                        regions_.back().get(), reinterpret_cast<uc_cb_mmio_write_t>(&on_mmio_write),
                        regions_.back().get()),
            "MMIO");
    };
    mmio(0x40000000u, 0x30000u, MmioRegion::Kind::kBus);
    mmio(0x1FFFF400u, 0x400u, MmioRegion::Kind::kBus);
    mmio(0xE000E000u, 0x1000u, MmioRegion::Kind::kBus);
    // Every bit has its own alias word, so a byte of memory takes 32 bytes here.
    mmio(0x22000000u, kSramSize * 32u, MmioRegion::Kind::kSramBitBand);
    mmio(0x42000000u, 0x30000u * 32u, MmioRegion::Kind::kBusBitBand);
}

uint32_t EmulatedCore::reg(int id) const {
    uint32_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
}

void EmulatedCore::set_reg(int id, uint32_t value) {
    uc_reg_write(uc_, id, &value);
    if (id == UC_ARM_REG_PC) {
        // Tells on_code() that the instruction it was called for is no longer the next one to run.
        redirected_ = true;
    }
}

const uint8_t* EmulatedCore::code_at(uint32_t address) const {
    // One unsigned comparison covers both ends, since an address below the base wraps to a huge
    // value. The 4 leaves room for callers that load a whole word; an address too near the end of
    // a memory therefore gives null.
    if (address - kFlashBase <= kFlashSize - 4) {
        return flash_ + (address - kFlashBase);
    }
    if (address <= kFlashSize - 4) {
        return flash_ + address;
    }
    if (address - kSramBase <= kSramSize - 4) {
        return sram_ + (address - kSramBase);
    }
    return nullptr;
}

void EmulatedCore::reset_registers() {
    // As the bootloader hands over: the image's initial stack pointer and reset entry.
    const uint32_t sp = load32(flash_ + (kImageBase - kFlashBase));
    const uint32_t pc = load32(flash_ + (kImageBase - kFlashBase) + 4);
    precharged_at_ = 1;
    set_reg(UC_ARM_REG_XPSR, 0x01000000u);
    set_reg(UC_ARM_REG_CONTROL, 0);
    set_reg(UC_ARM_REG_PRIMASK, 0);
    set_reg(UC_ARM_REG_BASEPRI, 0);
    set_reg(UC_ARM_REG_FAULTMASK, 0);
    for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) {
        set_reg(r, 0);
    }
    set_reg(UC_ARM_REG_PSP, 0);
    set_reg(UC_ARM_REG_MSP, sp & ~3u);
    set_reg(UC_ARM_REG_LR, 0xFFFFFFFFu);
    set_reg(UC_ARM_REG_PC, pc);
    locked_ = false;
    quarters_ = 0;
    poll_wait_ = false;
    recheck();
    it_begin_ = it_end_ = 0;
    in_it_ = false;
    masks_valid_ = false;
}

// --- the run -------------------------------------------------------------------------------------

void EmulatedCore::boot() {
    // Until this is set, run() only lets time pass and executes no instruction.
    booted_ = true;
    scs_.clear_active();
    reset_registers();
}

void EmulatedCore::update_checks() {
    // A cached answer that keeps on_code() quick. It must be refreshed after a change to any of
    // the three inputs; with a stale false, execution would pass a breakpoint until something else
    // forced a boundary.
    debug_checks_ = stepping_ || !breakpoints_.empty() || watch_hit_;
}

bool EmulatedCore::wants_precise() const {
    return board_.config().precise_core || attached_ || debug_checks_ || !watches_.empty();
}

// Sets up the hooks of the mode wanted now. Translated code carries the hooks it was translated
// with: all of it goes.
void EmulatedCore::apply_mode() {
    const bool want = wants_precise();
    if (want == precise_) {
        return;
    }
    precharged_at_ = 1;  // the other mode keeps its own account of a hint left waiting
    uc_hook h = 0;
    if (want) {
        uc_hook_del(uc_, block_hook_);
        for (const auto& hint : hint_hooks_) {
            uc_hook_del(uc_, hint.second);
        }
        hint_hooks_.clear();
        check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&on_code), this, 1, 0),
              "code hook");
        code_hook_ = h;
    } else {
        uc_hook_del(uc_, code_hook_);
        check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&on_block), this, 1, 0),
              "block hook");
        block_hook_ = h;
    }
    // Dropping the blocks of the memory that holds code costs far less than a flush of the
    // whole translation buffer.
    uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize);
    uc_ctl_remove_cache(uc_, 0, kFlashSize);
    uc_ctl_remove_cache(uc_, kSramBase, kSramBase + kSramSize);
    blocks_.assign(blocks_.size(), Block{});
    block_count_ = 0;
    recent_.fill(Recent{});
    masks_valid_ = false;
    precise_ = want;
    in_it_ = false;
    it_begin_ = it_end_ = 0;
    recheck();
}

namespace {

bool wide(uint32_t halfword) {
    return (halfword >> 11) >= 0x1Du;  // 0b11101, 0b11110, 0b11111: a 32-bit instruction
}

bool is_hint(uint32_t op) {
    return op == 0xBF10u || op == 0xBF20u || op == 0xBF30u;  // YIELD, WFE, WFI
}

}  // namespace

// Counts the block's instructions and finds its wait hints: each gets a hook of its own (fast
// mode has no per-instruction hook), added before the block is translated again. Returns false
// when a hook had to be added.
bool EmulatedCore::decode(uint32_t address, uint32_t size, Block& out) {
    out = Block{address | 1u, static_cast<uint16_t>(size), 0, false, false};
    unsigned it_left = 0;
    bool added = false;
    for (uint32_t a = address; a < address + size;) {
        const uint8_t* p = code_at(a);
        const uint32_t op = p != nullptr ? p[0] | (p[1] << 8) : 0;
        const bool in_it = it_left != 0;
        if (it_left != 0) {
            --it_left;
        }
        if (!wide(op) && (op & 0xFF00u) == 0xBF00u && (op & 0xFu) != 0) {
            unsigned mask = op & 0xFu, n = 4;
            while ((mask & 1u) == 0) {
                mask >>= 1;
                --n;
            }
            it_left = n;
        } else if (!wide(op) && (op & 0xFFECu) == 0xB660u) {
            out.masks = true;  // CPSIE, CPSID
        } else if (wide(op) && (op & 0xFFF0u) == 0xF380u) {
            out.masks = true;  // MSR
        } else if (is_hint(op) && !in_it) {
            const bool hooked =
                std::any_of(hint_hooks_.begin(), hint_hooks_.end(),
                            [&](const std::pair<uint32_t, uint64_t>& h) { return h.first == a; });
            if (!hooked) {
                uc_hook h = 0;
                check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&on_hint), this, a,
                                  a),
                      "hint hook");
                hint_hooks_.emplace_back(a, h);
                added = true;
            }
        }
        a += wide(op) ? 4 : 2;
        ++out.count;
    }
    out.ends_in_it = it_left != 0;
    return !added;
}

// The block at `address` from the cache, decoded on its first run; null when it must be
// translated again first.
const EmulatedCore::Block* EmulatedCore::block(uint32_t address, uint32_t size) {
    const uint32_t key = address | 1u;
    if (!blocks_.empty()) {
        const size_t mask = blocks_.size() - 1;
        for (size_t i = (key * 0x9E3779B1u) & mask;; i = (i + 1) & mask) {
            Block& b = blocks_[i];
            if (b.key == key && b.size == size) {
                return &b;
            }
            if (b.key == 0 || b.key == key) {
                break;
            }
        }
    }
    Block fresh;
    if (!decode(address, size, fresh)) {
        retranslate_begin_ = address;
        retranslate_end_ = address + size;
        stop(Stop::kRetranslate);
        return nullptr;
    }
    longest_block_ = std::max<unsigned>(longest_block_, fresh.count);
    if ((block_count_ + 1) * 2 > blocks_.size()) {
        std::vector<Block> old(std::max<size_t>(1024, blocks_.size() * 2));
        old.swap(blocks_);

        block_count_ = 0;
        for (const Block& b : old) {
            if (b.key != 0) {
                const size_t mask = blocks_.size() - 1;
                size_t i = (b.key * 0x9E3779B1u) & mask;
                while (blocks_[i].key != 0) {
                    i = (i + 1) & mask;
                }
                blocks_[i] = b;
                ++block_count_;
            }
        }
    }
    const size_t mask = blocks_.size() - 1;
    size_t i = (key * 0x9E3779B1u) & mask;
    while (blocks_[i].key != 0 && blocks_[i].key != key) {
        i = (i + 1) & mask;
    }
    if (blocks_[i].key == 0) {
        ++block_count_;
    }
    blocks_[i] = fresh;
    return &blocks_[i];
}

namespace {

// room -= n; is room left (> 0)? One subtraction in memory and a branch on its flags, where the
// compiler would load, subtract, store and test: this runs at every block start in fast mode.
inline bool count_down(int64_t& room, int64_t n) {
#if defined(__x86_64__)
    bool left = false;
    asm("subq %2, %0" : "+m"(room), "=@ccg"(left) : "r"(n) : "cc");
    return left;
#else
    return (room -= n) > 0;
#endif
}

}  // namespace

// Every block start: the hot path of fast mode, a leaf that only charges the block's time (ten
// host instructions: the slot, its address and size, the count down, the PC). Anything that
// needs a look at a block start (an event due, a register access, a mask change awaited, an IT
// block left open) sets the deadline to 0 and goes to block_start().
void EmulatedCore::on_block(uc_struct* uc, uint64_t address, uint32_t size, void* self) {
    auto* c = static_cast<EmulatedCore*>(self);
    const auto pc = static_cast<uint32_t>(address);
    const Recent& r = c->recent_at(pc);
    if (__builtin_expect(r.pc == pc && r.size == static_cast<uint16_t>(size), 1)) {
        if (__builtin_expect(count_down(c->room_, r.quarters), 1)) {
            c->pc_ = pc;
            return;
        }
    }
    on_block_slow(uc, address, size, self);
}

// A block not in its slot, or the one that reaches the deadline (its quarters come back on).
void EmulatedCore::on_block_slow(uc_struct*, uint64_t address, uint32_t size, void* self) {
    auto* c = static_cast<EmulatedCore*>(self);
    const auto pc = static_cast<uint32_t>(address);
    const Recent& r = c->recent_at(pc);
    if (r.pc == pc && r.size == static_cast<uint16_t>(size)) {
        c->room_ += r.quarters;
    }
    c->block_start(pc, size);
}

void EmulatedCore::set_deadline(Cycles at) {
    deadline_ = at;
    const Cycles now = sched_.now();
    set_budget(at <= now                       ? 0
               : at - now >= (Cycles{1} << 60) ? uint64_t{1} << 62
                                               : (at - now) * 4 - quarters_);
}

void EmulatedCore::settle_slow() {
    const uint64_t unsettled = this->unsettled();
    budget_ = room_ > 0 ? room_ : 0;
    room_ = budget_;
    instructions_ += unsettled / kQuarterCyclesPerInstruction;
    quarters_ += static_cast<unsigned>(unsettled);
    sched_.advance(quarters_ >> 2);
    quarters_ &= 3u;
}

void EmulatedCore::block_start(uint32_t pc, uint32_t size) {
    settle();
    const Block* b = block(pc, size);
    if (b == nullptr) {
        stopped_at_block(pc);
        return;
    }
    const bool precharged = (pc | 1u) == precharged_at_;
    // A block that leaves an IT block open or may change the masks never takes the quick path,
    // nor does a hint's that has to leave the hint out until it has.
    recent_at(pc) = b->ends_in_it || b->masks || precharged
                        ? Recent{}
                        : Recent{pc, static_cast<uint16_t>(size),
                                 static_cast<uint16_t>(kQuarterCyclesPerInstruction * b->count)};
    pc_ = pc;
    if (sched_.now() >= deadline_) {
        if (in_it_) {
            // The block starts inside an IT block: unicorn neither honours a new PC nor keeps
            // the block's condition state across a stop here; the next block start does what
            // is due.
            in_it_ = false;
            recheck();
        } else {
            redirected_ = false;
            boundary(pc);
            if (stop_ != Stop::kNone || redirected_) {
                if (!redirected_) {
                    stopped_at_block(pc);
                }
                return;  // the block does not run
            }
        }
    }
    if (b->ends_in_it) {
        in_it_ = true;
        set_deadline(0);
    }
    if (b->masks) {
        // What it does to the masks is looked at from the next block start on.
        masks_valid_ = false;
        set_deadline(0);
    }
    charge_block(*b);
    if (precharged) {
        room_ += kQuarterCyclesPerInstruction;  // the hint, which its first block charged
        precharged_at_ = 1;
    }
}

// Fast mode: the core stays at the wait hint at `pc` (its wait goes on at the next run), whose
// block has charged it already. Unicorn ends a block at a hint (a YIELD, WFI or WFE ends the
// translation), so the block that starts there next charges the hint a second time: it takes the
// look-up's slow way, which leaves the hint out once.
void EmulatedCore::precharge(uint32_t pc) {
    if (precise_) {
        return;  // precise mode charges the hint when its wait is over
    }
    precharged_at_ = pc | 1u;
    recent_at(pc) = Recent{};
}

// A wait hint in fast mode: its block has been charged already.
void EmulatedCore::on_hint(uc_struct*, uint64_t address, uint32_t, void* self) {
    auto* c = static_cast<EmulatedCore*>(self);
    const auto pc = static_cast<uint32_t>(address);
    const uint8_t* p = c->code_at(pc);
    const uint32_t op = p != nullptr ? p[0] | (p[1] << 8) : 0;
    if (!is_hint(op) || c->precise_) {
        return;
    }
    c->settle();
    c->pc_ = pc;
    c->redirected_ = false;
    c->hint(pc, op != 0xBF10u);
}

void EmulatedCore::stop(Stop why) {
    // The first reason wins, so a later stop in the same run cannot hide it; a reset overrides the
    // others because it throws the context away.
    if (stop_ == Stop::kNone || why == Stop::kReset) {
        stop_ = why;
    }
    uc_emu_stop(uc_);
}

// Once the board has served an input from outside with cut on input (Board::set_cut_on_input()),
// the run ends at the instant the clock goes on to here, as a run limit there would end it, so
// that its caller can answer the input at once.
Cycles EmulatedCore::pace(Cycles target, Cycles quiet) {
    const Cycles to = board_.pace(target, quiet);
    if (board_.cut() && limit_ > to) {
        limit_ = to;
        recheck();
    }
    return to;
}

void EmulatedCore::run_to(Cycles target) {
    if (target <= sched_.now()) {
        return;
    }
    if (sched_.next_event_time() <= target) {
        board_.bump_epoch();
    }
    // An input from outside ends the pace early: what came is run at its time, then the rest.
    for (Cycles to; (to = pace(target)) < target;) {
        sched_.run_until(to);
    }
    sched_.run_until(target);
    set_budget(0);  // the next block start looks at what is due
}

void EmulatedCore::charge(Cycles cycles) {
    run_to(sched_.now() + cycles);
}

bool EmulatedCore::run(Cycles end, const std::function<bool()>* pred) {
    limit_ = end;  // lowered where an outside input cuts the run (see pace())
    pred_ = pred;
    pred_held_ = false;
    while (!pred_held_ && sched_.now() < limit_ && !halted_) {
        if (!booted_ || locked_) {
            // No instruction runs (as in WFI, or locked up): time goes from event to event.
            Cycles target = std::min(sched_.next_event_time(), limit_);
            if (target == kNever) {
                break;
            }
            if (target > sched_.now()) {
                sched_.run_until(pace(target));
            } else {
                sched_.run_due();
            }
            board_.bump_epoch();
            if (pred_ != nullptr && (*pred_)()) {
                pred_held_ = true;
            }
            continue;
        }
        if (poll_wait_) {
            // What a register poll left of its way to the next event (or an outside input).
            const Cycles target = std::min(sched_.next_event_time(), limit_);
            const bool to_end = target < sched_.next_event_time();
            if (target != kNever && target > sched_.now()) {
                sched_.run_until(pace(target));
                board_.bump_epoch();
                poll_.moved(board_.epoch());
            }
            poll_wait_ = to_end && sched_.now() >= limit_;
            if (poll_wait_) {
                continue;  // the run ends here
            }
        }
        apply_mode();
        stop_ = Stop::kNone;
        set_deadline(0);
        const uint32_t pc = reg(UC_ARM_REG_PC);
        const uint32_t thumb = (reg(UC_ARM_REG_XPSR) >> 24) & 1u;
        executing_ = true;
        uc_err err = uc_emu_start(uc_, pc | thumb, kUntil, 0, 0);
        executing_ = false;
        settle();
        if (block_stop_pc_ != 0) {
            // Stopped from the block hook: the engine's PC may still be that of an earlier
            // block (a chained one leaves it behind), and the run must go on where it stopped,
            // not run the blocks in between again.
            set_reg(UC_ARM_REG_PC, block_stop_pc_);
            block_stop_pc_ = 0;
        }
        if (reset_requested_) {
            reset_requested_ = false;
            stop_ = Stop::kNone;
            board_.complete_reset();
            if (attached_) {
                halted_ = true;
                last_stop_ = stop_info(Stop::kReset);
            }
            continue;
        }
        if (stop_ == Stop::kPendingFault || (err != UC_ERR_OK && stop_ == Stop::kNone)) {
            if (stop_ != Stop::kPendingFault) {
                // An error no hook explained: call it an undefined instruction where it stands.
                pending_fault_ = {kUndefined, reg(UC_ARM_REG_PC), 0};
            }
            stop_ = Stop::kNone;
            raise_fault(pending_fault_.kind, pending_fault_.pc, pending_fault_.address);
            if (stop_ == Stop::kReset) {
                continue;
            }
        }
        switch (stop_) {
            case Stop::kRetranslate:
                uc_ctl_remove_cache(uc_, retranslate_begin_, retranslate_end_);
                break;
            case Stop::kStuck:
                limit_ = 0;
                pred_ = nullptr;
                return pred_held_;
            case Stop::kFault:
                // A lock-up without a debugger: the core idles until a reset.
                if (attached_) {
                    halted_ = true;
                    last_stop_ = stop_info(stop_);
                }
                break;
            case Stop::kBreakpoint:
            case Stop::kWatchpoint:
            case Stop::kStep:
            case Stop::kInterrupted:
                halted_ = true;
                last_stop_ = stop_info(stop_);
                break;
            default:
                break;
        }
    }
    limit_ = 0;
    pred_ = nullptr;
    return pred_held_;
}

// Precise mode charges an instruction when the next boundary shows that it ran: at the next
// instruction's hook, or at whatever looks at the time before it (a register access, an
// exception or fault hook, the end of the run). An instruction the boundary stops before (a run
// limit, the predicate, a breakpoint, a step) or replaces by an exception entry is charged when
// it runs, once, however the run is cut.
void EmulatedCore::on_code(uc_struct*, uint64_t address, uint32_t size, void* self) {
    auto* c = static_cast<EmulatedCore*>(self);
    const auto pc = static_cast<uint32_t>(address);
    // The instruction before ran, unless a register access or the like charged it already.
    // This one is taken to run (ran_ stays set), unless a boundary below says otherwise: one
    // test on the hot path.
    if (__builtin_expect(c->ran_, 1)) {
        c->charge_ran_now();
    } else {
        c->ran_ = true;
    }
    c->pc_ = pc;
    c->redirected_ = false;
    // Inside an IT block unicorn neither honours a new PC nor stops before the block's end, and
    // it keeps the block's condition state to itself: nothing is done at a boundary there, the
    // next boundary after the block does it.
    const bool in_it = pc - c->it_begin_ < c->it_end_ - c->it_begin_;
    if (!in_it) {
        c->it_begin_ = c->it_end_ = 0;
    }
    if (c->sched_.now() >= c->deadline_ || c->check_next_ || c->debug_checks_) {
        if (in_it) {
            c->recheck();
            return;
        }
        c->ran_ = false;  // not yet: nothing the boundary does may charge it
        c->boundary(pc);
        if (c->stop_ != Stop::kNone || c->redirected_) {
            return;  // it does not run
        }
        c->ran_ = true;
    }
    if (size == 2) {
        const uint8_t* p = c->code_at(pc);
        if (p != nullptr) {
            const uint32_t op = p[0] | (p[1] << 8);
            // YIELD (the wait hint), WFE, WFI.
            if (op == 0xBF10u || op == 0xBF20u || op == 0xBF30u) {
                if (!in_it) {
                    // Charged once its wait is over (it leaves for the next instruction or an
                    // exception); a run that ends before that leaves it to wait on at the next.
                    c->ran_ = false;
                    c->hint(pc, op != 0xBF10u);
                    c->ran_ = c->redirected_;
                }
            } else if ((op & 0xFF00u) == 0xBF00u && (op & 0xFu) != 0) {
                c->it_block(pc, op & 0xFu);
            } else if (c->watch_masks_ && (op & 0xFFECu) == 0xB660u) {
                c->recheck();  // CPSIE/CPSID: an exception may be due after it
            }
        }
    } else if (c->watch_masks_) {
        const uint8_t* p = c->code_at(pc);
        if (p != nullptr && ((p[0] | (p[1] << 8)) & 0xFFF0u) == 0xF380u) {
            c->recheck();  // MSR PRIMASK/BASEPRI/FAULTMASK
        }
    }
}

// The IT instruction at `pc` with its `mask`: its block is the next 1 to 4 instructions (the
// mask's lowest set bit tells how many), each 2 or 4 bytes long.
void EmulatedCore::it_block(uint32_t pc, uint32_t mask) {
    // Mask 0b1000 shifts three times and leaves 1 instruction, 0b0100 leaves 2 and 0b0001 leaves
    // 4. The mask must not be zero, or the loop would not end; on_code() sees to that.
    unsigned count = 4;
    while ((mask & 1u) == 0) {
        mask >>= 1;
        --count;
    }
    uint32_t a = pc + 2;
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t* p = code_at(a);
        // The top five bits of the first halfword tell the length: 0xF000 gives 0x1E, a 4-byte
        // instruction. An unreadable address counts as 2 bytes.
        const uint32_t top = p != nullptr ? (p[1] >> 3) & 0x1Fu : 0;
        a += top >= 0x1Du ? 4 : 2;  // 0b11101, 0b11110, 0b11111: a 32-bit instruction
    }
    it_begin_ = pc + 2;
    it_end_ = a;
}

// Everything that is due at an instruction boundary: events, reset, debugger, run limit,
// interrupts.
void EmulatedCore::boundary(uint32_t pc) {
    check_next_ = false;
    const Cycles now = sched_.now();
    if (sched_.next_event_time() <= now) {
        board_.bump_epoch();
        pace(now);
        sched_.run_until(now);
    }
    if (reset_requested_) {
        stop(Stop::kReset);
        return;
    }
    if (debug_checks_) {
        if (watch_hit_) {
            watch_hit_ = false;
            update_checks();
            stop(Stop::kWatchpoint);
            return;
        }
        if (stepping_) {
            if (step_started_) {
                stop(Stop::kStep);
                return;
            }
            step_started_ = true;
        }
        if (pc != skip_break_at_ && breakpoints_.count(pc) != 0) {
            stop(Stop::kBreakpoint);
            return;
        }
        skip_break_at_ = 1;
    }
    if (sched_.now() >= limit_) {
        stop(Stop::kLimit);
        return;
    }
    if (pred_ != nullptr && (*pred_)()) {
        pred_held_ = true;
        stop(Stop::kLimit);
        return;
    }
    take_pending(pc);
    // In fast mode an exception held by the masks is looked for at every block start (a block
    // ends at every CPS and MSR).
    set_deadline(watch_masks_ && !precise_ ? 0 : std::min(sched_.next_event_time(), limit_));
}

void EmulatedCore::hint_wait(Cycles target, Cycles quiet) {
    if (target > sched_.now()) {
        // A quiet that lies past SysTick's wrap (the target) is slept through only with the
        // wrap off the queue: the board takes no quiet beyond the next event.
        const bool parked = quiet > target && scs_.systick_park(limit_) == target;
        // The whole way is the wait's, also what the board moved the clock on while it slept
        // (an outside input's instant).
        const Cycles from = sched_.now();
        const Cycles to = pace(target, quiet);
        if (parked) {
            scs_.systick_unpark();
        }
        wait_cycles_ += to - from;
        sched_.run_until(to);
    } else {
        sched_.run_due();
    }
    board_.bump_epoch();
}

void EmulatedCore::hint(uint32_t pc, bool wfi) {
    (void)wfi;  // WFE and WFI wait as the hint does: until the next event
    if (take_pending(pc + 2)) {
        return;
    }
    const Cycles target = std::min(sched_.next_event_time(), limit_);
    if (target == kNever) {
        // Nothing will ever happen and no one set a limit: hand back to the host.
        precharge(pc);
        stop(Stop::kStuck);
        return;
    }
    const bool to_limit = target < sched_.next_event_time();
    hint_wait(target);
    if (reset_requested_) {
        stop(Stop::kReset);
        return;
    }
    hint_done(pc, to_limit && sched_.now() >= limit_);
}

// What the wait hint at `pc` does once the time has run: an exception, a stop, or on past it.
// `cut`: the run's limit came before any event (or outside input) ended the wait; the hint then
// stays where it is and waits on at the next run, as one longer run would have it wait.
// Otherwise its wait is over: a stop leaves the core after it, so that the next run does not
// wait for the next event again.
void EmulatedCore::hint_done(uint32_t pc, bool cut) {
    if (take_pending(pc + 2)) {
        return;
    }
    if (!cut) {
        set_reg(UC_ARM_REG_PC, (pc + 2) | 1u);
    } else {
        precharge(pc);
    }
    if (pred_ != nullptr && (*pred_)()) {
        pred_held_ = true;
        stop(Stop::kLimit);
        return;
    }
    if (sched_.now() >= limit_) {
        stop(Stop::kLimit);
        return;
    }
    set_deadline(watch_masks_ && !precise_ ? 0 : std::min(sched_.next_event_time(), limit_));
}

// --- exceptions ----------------------------------------------------------------------------------

// In fast mode the masks are read again only after a block that may change them (CPS, MSR), a
// debugger's write or a reset; precise mode reads them every time.
void EmulatedCore::read_masks() {
    if (masks_valid_) {
        return;
    }
    int ids[] = {UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK};
    void* ptrs[] = {&masks_[1], &masks_[2], &masks_[3]};
    uc_reg_read_batch(uc_, ids, ptrs, 3);
    masks_valid_ = !precise_;
}

// With `fresh` false the masks of the last read_masks() are used again, which holds only while no
// instruction has run since.
unsigned EmulatedCore::takeable(bool fresh) {
    if (!scs_.any_pending()) {
        // With nothing pending a mask change cannot let anything in, so on_code() need not look
        // for one.
        watch_masks_ = false;
        return 0;
    }
    if (fresh) {
        read_masks();
    }
    const unsigned exc = scs_.next_to_take(masks_[1], masks_[2], masks_[3]);
    // Something is pending but held back: a change of the masks may let it in.
    watch_masks_ = exc == 0;
    return exc;
}

// True means that PC has moved or the core has locked up, and the caller must not go on with the
// current instruction.
bool EmulatedCore::take_pending(uint32_t return_pc) {
    if (!scs_.any_pending()) {
        watch_masks_ = false;
        return false;
    }
    read_masks();
    const unsigned exc = takeable(false);
    if (exc == 0) {
        return false;
    }
    return enter_exception(exc, return_pc, false);
}

bool EmulatedCore::vector_of(unsigned exc, uint32_t& vector) {
    // Entry n lies at VTOR + 4n, so SysTick's (15) is at +0x3C. The table is read through
    // code_at() and may lie in flash, its alias or SRAM.
    const uint32_t at = scs_.vtor() + 4u * exc;
    const uint8_t* p = code_at(at);
    if (p == nullptr) {
        return false;
    }
    vector = load32(p);
    return true;
}

bool EmulatedCore::enter_exception(unsigned exc, uint32_t return_pc, bool synchronous) {
    int ids[] = {UC_ARM_REG_R0, UC_ARM_REG_R1,   UC_ARM_REG_R2, UC_ARM_REG_R3,     UC_ARM_REG_R12,
                 UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_SP, UC_ARM_REG_CONTROL};
    uint32_t v[9] = {};
    void* ptrs[9];
    for (int i = 0; i < 9; ++i) {
        ptrs[i] = &v[i];
    }
    uc_reg_read_batch(uc_, ids, ptrs, 9);
    const uint32_t xpsr = v[6], sp = v[7], control = v[8];
    const bool handler = (xpsr & 0x1FFu) != 0;
    const bool on_psp = !handler && (control & 2u) != 0;
    const bool align = (scs_.ccr() & 0x200u) != 0 && (sp & 4u) != 0;
    const uint32_t frame = (sp - 32u) & ~(align ? 4u : 0u);
    if (!in_sram(frame, 32)) {
        lock_up("stacking fault: the stack pointer lies outside SRAM", return_pc, frame);
        return true;
    }
    const uint32_t words[8] = {v[0],
                               v[1],
                               v[2],
                               v[3],
                               v[4],
                               v[5],
                               return_pc & ~1u,
                               (xpsr & ~(1u << 9)) | (align ? 1u << 9 : 0u)};
    std::memcpy(sram_ + (frame - kSramBase), words, sizeof words);
    if (on_psp) {
        set_reg(UC_ARM_REG_PSP, frame);
        set_reg(UC_ARM_REG_CONTROL, control & ~2u);  // handler mode runs on MSP
    }
    // The rest goes in one batch with the vector below: each call into the engine costs.
    const uint32_t lr = handler ? kExcReturnHandler : on_psp ? kExcReturnPsp : kExcReturnMsp;
    // A lock-up on the vector fetch leaves the stacked state behind.
    const auto stacked = [&] {
        if (!on_psp) {
            set_reg(UC_ARM_REG_SP, frame);
        }
        set_reg(UC_ARM_REG_LR, lr);
    };
    if (!synchronous) {
        // Stacking takes time; an exception of higher priority that became pending meanwhile
        // is taken instead (late arrival), the first one stays pending.
        charge(CoreScs::kEntryCycles);
        const unsigned later = takeable(false);  // the masks cannot change meanwhile
        if (later != 0) {
            exc = later;
        }
    } else {
        charge(CoreScs::kEntryCycles);
    }
    uint32_t vector = 0;
    if (!vector_of(exc, vector)) {
        if (exc == 3) {
            stacked();
            lock_up("vector fetch from a bad address", return_pc, scs_.vtor() + 4u * exc);
            return true;
        }
        // The HardFault handler runs on the frame just pushed.
        scs_.note_fault(0, 1u << 1, 0, 0);
        board_.record_fault({sched_.now(), 3, info_of(kVectorFetch).text, return_pc & ~1u,
                             elf_->describe(return_pc & ~1u), scs_.vtor() + 4u * exc});
        exc = 3;
        if (!vector_of(3, vector)) {
            stacked();
            lock_up("vector fetch from a bad address", return_pc, scs_.vtor() + 12u);
            return true;
        }
    }
    scs_.activate(exc);
    ++exceptions_;
    if (exc == CoreScs::kSysTick) {
        tick_accesses_ = accesses_;
        tick_exceptions_ = exceptions_;
    }
    board_.bump_epoch();
    {
        uint32_t w[4] = {frame, lr, (xpsr & 0xF8000000u) | ((vector & 1u) << 24) | exc, vector};
        int wid[4] = {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_PC};
        void* wp[4] = {&w[0], &w[1], &w[2], &w[3]};
        // On PSP the thread's stack pointer is set already; handler mode runs on MSP, which
        // this SP write leaves as it was.
        const int from = on_psp ? 1 : 0;
        uc_reg_write_batch(uc_, wid + from, wp + from, 4 - from);
        redirected_ = true;
    }
    recheck();
    return true;
}

// Tail-chaining to `next` from a return with `excret` and the handler's `xpsr`: the frame stays,
// the next handler starts at once.
void EmulatedCore::tail_chain(unsigned next, uint32_t excret, uint32_t xpsr) {
    charge(kTailChainCycles);
    uint32_t vector = 0;
    unsigned taken = takeable(false);
    taken = taken != 0 ? taken : next;
    if (!vector_of(taken, vector)) {
        lock_up("vector fetch from a bad address", pc_, scs_.vtor() + 4u * taken);
        return;
    }
    scs_.activate(taken);
    ++exceptions_;
    set_reg(UC_ARM_REG_XPSR, (xpsr & 0xF8000000u) | ((vector & 1u) << 24) | taken);
    set_reg(UC_ARM_REG_LR, excret);
    set_reg(UC_ARM_REG_PC, vector);
    recheck();
}

void EmulatedCore::exception_return() {
    uint32_t now[5] = {};
    {
        int ids[3] = {UC_ARM_REG_PC, UC_ARM_REG_XPSR, UC_ARM_REG_MSP};
        void* ptrs[3] = {&now[0], &now[1], &now[2]};
        uc_reg_read_batch(uc_, ids, ptrs, 3);
        if ((now[0] | 1u) == kExcReturnPsp) {
            now[3] = reg(UC_ARM_REG_PSP);
            now[4] = reg(UC_ARM_REG_CONTROL);
        }
    }
    const uint32_t excret = now[0] | 1u;
    const unsigned exc = now[1] & 0x1FFu;
    const size_t nesting = scs_.active_count();
    bool valid =
        (excret == kExcReturnHandler || excret == kExcReturnMsp || excret == kExcReturnPsp) &&
        exc != 0 && scs_.active(exc);
    if (valid && excret == kExcReturnHandler && nesting < 2) {
        valid = false;
    }
    if (valid && excret != kExcReturnHandler && nesting > 1 && (scs_.ccr() & 1u) == 0) {
        valid = false;
    }
    if (!valid) {
        // The instruction that tried the return is the faulting one.
        raise_fault(kBadReturn, pc_, excret);
        return;
    }
    scs_.deactivate(exc);
    board_.bump_epoch();
    const unsigned next = takeable();
    if (next != 0) {
        tail_chain(next, excret, reg(UC_ARM_REG_XPSR));
        return;
    }
    const bool to_psp = excret == kExcReturnPsp;
    const uint32_t sp = to_psp ? now[3] : now[2];
    if (!in_sram(sp, 32)) {
        lock_up("unstacking fault: the stack pointer lies outside SRAM", pc_, sp);
        return;
    }
    uint32_t f[8];
    std::memcpy(f, sram_ + (sp - kSramBase), sizeof f);
    const uint32_t new_sp = sp + 32u + ((f[7] >> 9) & 1u) * 4u;
    if (to_psp) {
        set_reg(UC_ARM_REG_PSP, new_sp);
        set_reg(UC_ARM_REG_CONTROL, now[4] | 2u);
    } else if (exc == CoreScs::kSysTick && excret == kExcReturnMsp && tick_run(f, sp, new_sp)) {
        return;
    }
    charge(kReturnCycles);
    // SP is PSP, set above, or MSP, set with the rest.
    unstack(f, new_sp, f[6], 0, 0, false, !to_psp);
}

namespace {

constexpr uint32_t kYield = 0xBF10u;
// Thumb's B (T2), LDR Rt, [Rn, #imm] (T1), CBZ and CBNZ.
bool is_b(uint32_t op) {
    return (op & 0xF800u) == 0xE000u;
}
uint32_t b_target(uint32_t at, uint32_t op) {
    const uint32_t off = (op & 0x7FFu) << 1;
    return at + 4 + ((off & 0x800u) != 0 ? off - 0x1000u : off);
}
bool is_ldr_imm(uint32_t op) {
    return (op & 0xF800u) == 0x6800u;
}
bool is_cbz(uint32_t op) {
    return (op & 0xF500u) == 0xB100u;
}
uint32_t cbz_target(uint32_t at, uint32_t op) {
    return at + 4 + ((((op >> 9) & 1u) << 6) | (((op >> 3) & 0x1Fu) << 1));
}

}  // namespace

// The loop gd32_wait_zero() compiles to, with its wait hint at `yield`:
//   L: LDR Rt, [Rn, #imm]; CBNZ Rt, Y; ...   or   L: LDR Rt, [Rn, #imm]; CBZ Rt, out
//   Y: YIELD; B L                                  Y: YIELD; B L
// It reads one word and does nothing else until the word reads 0. `frame` holds the thread's
// r0-r3 (Rn among them, or else Rn is a register the handler preserved: `high` holds r4-r11
// while the leaf interpreter does, else the engine does).
bool EmulatedCore::wait_loop(uint32_t yield, const uint32_t* frame, const uint32_t* high,
                             WaitLoop& out) {
    if (yield != loop_at_) {
        // Decoded once for the hint it was last asked for (debugger writes forget it).
        loop_at_ = yield;
        loop_ldr_ = 0;
        const uint8_t* y = code_at(yield);
        if (y == nullptr || (y[0] | (y[1] << 8)) != kYield || !is_b(y[2] | (y[3] << 8))) {
            return false;
        }
        const uint32_t loop = b_target(yield + 2, y[2] | (y[3] << 8));
        const uint8_t* l = code_at(loop);
        if (l == nullptr) {
            return false;
        }
        const uint32_t ldr = l[0] | (l[1] << 8), cb = l[2] | (l[3] << 8);
        if (!is_ldr_imm(ldr) || !is_cbz(cb) || (cb & 7u) != (ldr & 7u) ||
            (ldr & 7u) == ((ldr >> 3) & 7u)) {
            return false;
        }
        const bool nonzero = (cb & 0x0800u) != 0;
        if (nonzero ? cbz_target(loop + 2, cb) != yield : loop + 4 != yield) {
            return false;
        }
        loop_ldr_ = ldr;
    }
    if (loop_ldr_ == 0) {
        return false;
    }
    const unsigned rt = loop_ldr_ & 7u, rn = (loop_ldr_ >> 3) & 7u;
    const uint32_t base = rn <= 3           ? frame[rn]
                          : high != nullptr ? high[rn - 4]
                                            : reg(UC_ARM_REG_R0 + static_cast<int>(rn));
    out.word = base + ((loop_ldr_ >> 6) & 0x1Fu) * 4u;
    out.rt = rt;
    return in_sram(out.word, 4) && (out.word & 3u) == 0;
}

// The thread's registers from `frame`, SP `new_sp` (unless `with_sp` is false: SP is set
// already), PC `pc`, and with `loaded` Rt of the wait loop set to `value`, in one batch: the
// exception return, or the state the wait loop's instructions leave.
void EmulatedCore::unstack(const uint32_t* f, uint32_t new_sp, uint32_t pc, unsigned rt,
                           uint32_t value, bool loaded, bool with_sp) {
    uint32_t w[10] = {f[0],
                      f[1],
                      f[2],
                      f[3],
                      f[4],
                      f[5],
                      f[7] & ~(1u << 9),
                      new_sp,
                      (pc & ~1u) | ((f[7] >> 24) & 1u),
                      value};
    int ids[10] = {UC_ARM_REG_R0, UC_ARM_REG_R1,   UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12,
                   UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_SP, UC_ARM_REG_PC, UC_ARM_REG_R0};
    void* ptrs[10];
    for (int i = 0; i < 10; ++i) {
        ptrs[i] = &w[i];
    }
    int n = 9;
    if (loaded && rt <= 3) {
        w[rt] = value;
    } else if (loaded) {
        ids[9] = UC_ARM_REG_R0 + static_cast<int>(rt);
        n = 10;
    }
    if (!with_sp) {
        for (int i = 7; i + 1 < n; ++i) {
            ids[i] = ids[i + 1];
            ptrs[i] = ptrs[i + 1];
        }
        --n;
    }
    uc_reg_write_batch(uc_, ids, ptrs, n);
    redirected_ = true;
    recheck();
}

// The tick run. The SysTick handler returns to a thread that waits in a wait-zero loop (its
// return address is the loop's wait hint's successor): instead of going back into the engine to
// run the loop's four instructions (they only read the word), the core does what they do here,
// at the same times and with the same counts, and where the hint would take SysTick again, it
// enters the handler again straight away, on the same frame (only the loop's register in it
// changes: the word it read). Anything else goes back to the thread at the instruction the loop
// would have reached, so that what follows is what the loop would do: the word read 0, another
// exception pending, the handler touched a register or took another exception, an event or the
// run's limit before the hint, the predicate, a reset, an outside input (paced). Fast mode only,
// with no debugger and no breakpoint.
bool EmulatedCore::tick_run(const uint32_t* thread_frame, uint32_t sp, uint32_t new_sp) {
    tick_looked_ = false;
    tick_quiet_ = 0;
    uint32_t f[8];
    std::memcpy(f, thread_frame, sizeof f);
    bool leafed = false;  // a handler ran here: r4-r11 are leaf_saved_'s
    for (;;) {
        switch (tick_once(f, sp, new_sp, leafed)) {
            case TickStep::kDone:
                return true;
            case TickStep::kAgain:
                if (tick_burst(f, sp, new_sp) == TickStep::kDone) {
                    return true;
                }
                continue;
            case TickStep::kNone:
                break;
        }
        if (!leafed) {
            return false;  // nothing done: the exception return takes its usual course
        }
        // The tick run ends at an interpreted handler's return: the exception return's own,
        // with the frame that the handler left in SRAM.
        if (leaf_dirty_) {
            move_leaf_registers(true);
        }
        charge(kReturnCycles);
        unstack(f, new_sp, f[6], 0, 0, false);
        return true;
    }
}

// One step of the tick run from the handler's return with frame `f` at `sp`: kDone when the core
// is set where it goes on, kNone when the return is to be the exception return's as usual, kAgain
// when it ran the handler here to its return (then `f` and `new_sp` are what that return finds).
EmulatedCore::TickStep EmulatedCore::tick_once(uint32_t* f, uint32_t sp, uint32_t& new_sp,
                                               bool& leafed) {
    WaitLoop loop;
    const uint32_t yield = (f[6] & ~1u) - 2;
    const Cycles now = sched_.now();
    if (!tick_run_on_ || precise_ || debug_checks_ || attached_ || reset_requested_ ||
        stop_ != Stop::kNone || scs_.active_count() != 0 || scs_.any_pending() ||
        accesses_ != tick_accesses_ || exceptions_ != tick_exceptions_ ||
        std::min(sched_.next_event_time(), limit_) <= now + kReturnCycles + 4 ||
        ((f[7] >> 24) & 1u) == 0 || (f[7] & 0x1FFu) != 0 || (f[7] & 0x0600FC00u) != 0 ||
        !wait_loop(yield, f, leafed ? leaf_saved_ : nullptr, loop)) {
        return TickStep::kNone;
    }
    // The frame the hint's exception would push lies where this one lies.
    const bool align = (scs_.ccr() & 0x200u) != 0 && (new_sp & 4u) != 0;
    if (((new_sp - 32u) & ~(align ? 4u : 0u)) != sp) {
        return TickStep::kNone;
    }
    if (leaf_dirty_) {
        // What follows leaves the core in the engine's hands: r4-r11 as the handlers left them.
        move_leaf_registers(true);
    }
    // The return, then B, LDR and CBNZ (or CBZ) up to the hint, then the hint's own instruction.
    // No event is due meanwhile: unpaced, the time only moves on.
    const bool paced = board_.pace_factor() > 0;
    if (paced) {
        charge(kReturnCycles);
    } else {
        sched_.advance(kReturnCycles);
    }
    // Where the loop's first instruction looks at the predicate, and (paced) finds what an
    // outside input brought meanwhile: the loop from there.
    if ((pred_ != nullptr && (*pred_)()) ||
        (paced &&
         (scs_.any_pending() || std::min(sched_.next_event_time(), limit_) <= sched_.now() + 4))) {
        unstack(f, new_sp, f[6], loop.rt, 0, false);
        return TickStep::kDone;
    }
    const uint32_t word = sram_word(loop.word);
    if (word == 0) {
        unstack(f, new_sp, f[6], loop.rt, 0, false);  // the loop ends: back to it
        return TickStep::kDone;
    }
    const auto instructions = [&](unsigned n) {
        instructions_ += n;
        quarters_ += kQuarterCyclesPerInstruction * n;
        sched_.advance(quarters_ >> 2);
        quarters_ &= 3u;
    };
    instructions(3);
    pc_ = yield;
    const Cycles target = std::min(sched_.next_event_time(), limit_);
    if (target == kNever) {
        unstack(f, new_sp, yield, loop.rt, word, true);  // the hint finds nothing ever to come
        return TickStep::kDone;
    }
    instructions(1);
    // The hint: time runs to the next event. Paced, the board may sleep through the wraps that
    // cannot end the wait (see tick_quiet()).
    Cycles quiet = 0;
    if (paced && leaf_on_) {
        if (!tick_looked_) {
            tick_looked_ = true;
            tick_quiet_ = tick_quiet(f, sp, loop, leafed);
        }
        quiet = tick_quiet_;
    }
    const bool to_limit = target < sched_.next_event_time();
    hint_wait(target, quiet);
    uint32_t vector = 0;
    if (reset_requested_ || sched_.next_event_time() <= sched_.now() + CoreScs::kEntryCycles ||
        takeable() != CoreScs::kSysTick || !vector_of(CoreScs::kSysTick, vector)) {
        // What the hint does after its wait, from the loop's state.
        unstack(f, new_sp, yield, loop.rt, word, true);
        if (reset_requested_) {
            stop(Stop::kReset);
            return TickStep::kDone;
        }
        hint_done(yield, to_limit && sched_.now() >= limit_);
        return TickStep::kDone;
    }
    // SysTick again, as the hint takes it: the same frame with the word the loop read.
    uint32_t frame[8];
    std::memcpy(frame, f, sizeof frame);
    if (loop.rt <= 3) {
        frame[loop.rt] = word;
        std::memcpy(sram_ + (sp - kSramBase) + 4u * loop.rt, &word, 4);
    }
    unsigned exc = CoreScs::kSysTick;
    if (paced) {
        // An outside input may come during the stacking: late arrival, as the hint's entry has
        // it (the image's vector table holds every exception's vector where it holds SysTick's).
        charge(CoreScs::kEntryCycles);
        const unsigned later = takeable(false);
        uint32_t v = 0;
        if (later != 0 && later != exc && vector_of(later, v)) {
            exc = later;
            vector = v;
        }
    } else {
        sched_.advance(CoreScs::kEntryCycles);
    }
    scs_.activate(exc);
    ++exceptions_;
    if (exc == CoreScs::kSysTick) {
        ++run_ticks_;
        tick_accesses_ = accesses_;
        tick_exceptions_ = exceptions_;
    }
    board_.bump_epoch();
    // What the boundary at the handler's first instruction would look at: only the predicate
    // may have changed (no event is due, no exception pending). The handler's blocks look at
    // nothing (no event falls due before the deadline), the interpreter neither.
    const bool held = pred_ != nullptr && (*pred_)();
    // Paced too: with no event due before the handler's return, nothing calls Board::pace() while
    // it runs, so no outside input can come in the middle, and the interpreter's handler is the
    // engine's to the instruction (it hands over where it cannot be). The catch-up after a quiet
    // sleep thus costs no engine entry per tick.
    if (!held && exc == CoreScs::kSysTick && leaf_on_ && (vector & 1u) != 0 &&
        std::min(sched_.next_event_time(), limit_) > sched_.now() + kLeafCycles) {
        return leaf_handler(frame, sp, vector, loop.rt, word, leafed, new_sp, f);
    }
    uint32_t w[9] = {frame[0],
                     frame[1],
                     frame[2],
                     frame[3],
                     frame[4],
                     kExcReturnMsp,
                     (frame[7] & 0xF8000000u) | ((vector & 1u) << 24) | exc,
                     vector,
                     word};
    int ids[9] = {UC_ARM_REG_R0, UC_ARM_REG_R1,   UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12,
                  UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_PC, UC_ARM_REG_R0};
    void* ptrs[9];
    for (int i = 0; i < 9; ++i) {
        ptrs[i] = &w[i];
    }
    int n = 8;
    if (loop.rt > 3) {
        ids[8] = UC_ARM_REG_R0 + static_cast<int>(loop.rt);
        n = 9;
    }
    uc_reg_write_batch(uc_, ids, ptrs, n);
    redirected_ = true;
    if (held) {
        recheck();
    } else {
        set_deadline(std::min(sched_.next_event_time(), limit_));
    }
    return TickStep::kDone;
}

// The SysTick handler at `vector`, entered on `frame` at `sp`, run by the leaf interpreter up to
// its return or to the first instruction it leaves to the engine. Every instruction is charged as
// fast mode charges it; no event can fall due meanwhile (the caller made sure), so that no block
// boundary inside would have seen anything. At the return it does what the exception return
// does: a tail-chain goes on in the engine; a return to the thread is the tick run's again.
EmulatedCore::TickStep EmulatedCore::leaf_handler(const uint32_t* frame, uint32_t sp,
                                                  uint32_t vector, unsigned rt, uint32_t word,
                                                  bool& leafed, uint32_t& new_sp, uint32_t* f) {
    if (!leafed) {
        move_leaf_registers(false);
        leafed = true;
    }
    if (rt > 3 && leaf_saved_[rt - 4] != word) {
        leaf_saved_[rt - 4] = word;  // the loop's register, which the engine does not hold yet
        leaf_dirty_ = true;
    }
    ThumbLeaf::State s;
    std::memcpy(s.r, frame, 16);
    std::memcpy(s.r + 4, leaf_saved_, 32);
    s.r[12] = frame[4];
    s.r[13] = sp;
    s.r[14] = kExcReturnMsp;
    s.r[15] = vector & ~1u;
    s.nzcv = frame[7] & 0xF0000000u;
    unsigned n = 0;
    const ThumbLeaf::Result r = leaf_->run(s, kLeafSteps, n);
    if (std::memcmp(s.r + 4, leaf_saved_, 32) != 0) {
        std::memcpy(leaf_saved_, s.r + 4, 32);
        leaf_dirty_ = true;
    }
    const uint32_t xpsr = leaf_xpsr(s, frame[7]);
    if (r != ThumbLeaf::Result::kReturn) {
        // The engine goes on at the instruction the interpreter left, as the handler has it.
        leaf_instructions(n);
        leaf_hand_over(s, frame[7]);
        set_deadline(std::min(sched_.next_event_time(), limit_));
        return TickStep::kDone;
    }
    leaf_instructions(n + 1);
    ++leaf_ticks_;
    pc_ = s.r[15];
    // The return: EXC_RETURN to the thread on MSP, SysTick the only active exception (valid).
    scs_.deactivate(CoreScs::kSysTick);
    board_.bump_epoch();
    const unsigned next = takeable();
    if (next != 0) {
        leaf_hand_over(s, frame[7]);
        tail_chain(next, kExcReturnMsp, xpsr);
        return TickStep::kDone;
    }
    std::memcpy(f, sram_ + (sp - kSramBase), 32);
    new_sp = sp + 32u + ((f[7] >> 9) & 1u) * 4u;
    return TickStep::kAgain;
}

// The tick run held: from an interpreted handler's return (frame `f` at `sp`), tick after tick
// with SysTick's wrap off the event queue, while nothing else can happen before the next tick is
// over (no predicate, unpaced, no other event or the run's limit near, nothing pending, SysTick
// the exception the masks let in). Each tick is what tick_once() and leaf_handler() make of it
// (the return, the loop's four instructions and its word, the hint's wait, the entry, the
// handler, their times and counts), without the event, the NVIC's bookkeeping and the look-ups
// that cannot change meanwhile; SysTick's account (COUNTFLAG, its entries, the next wrap) and the
// queue are brought up to date once, where the run ends. It ends before a tick that anything
// else might touch, leaving that tick to tick_once() (kAgain), or inside a handler the
// interpreter hands over (kDone: the engine goes on there, as from leaf_handler()).
EmulatedCore::TickStep EmulatedCore::tick_burst(uint32_t* f, uint32_t sp, uint32_t& new_sp) {
    if (!tick_run_on_ || !leaf_on_ || precise_ || debug_checks_ || attached_ || reset_requested_ ||
        stop_ != Stop::kNone || pred_ != nullptr || board_.pace_factor() > 0 ||
        scs_.active_count() != 0 || scs_.any_pending() || accesses_ != tick_accesses_ ||
        exceptions_ != tick_exceptions_ || !scs_.systick_next() || (sp & 3u) != 0) {
        return TickStep::kAgain;
    }
    // The masks cannot change while only the wait loop and the interpreter run.
    read_masks();
    if (scs_.group_priority(scs_.priority(CoreScs::kSysTick)) >=
        scs_.execution_priority(masks_[1], masks_[2], masks_[3])) {
        return TickStep::kAgain;
    }
    Cycles at = scs_.systick_park(limit_);  // the next wrap
    if (at == kNever) {
        return TickStep::kAgain;
    }
    const Cycles others = sched_.next_event_time();  // nothing is scheduled meanwhile
    const Cycles stop = std::min(others, limit_);
    const Cycles period = scs_.systick_period();
    // With the wrap after the next one and every other event beyond the entry and the handler,
    // a wrap up to last_at passes every look at the time below.
    constexpr Cycles kMargin = CoreScs::kEntryCycles + kLeafCycles;
    const bool long_period = period > kMargin;
    const Cycles last_at = stop > kMargin ? stop - kMargin - 1 : 0;
    // Where the frame lies is where the hint's entry would push it: for either value of the
    // stacked xPSR's realignment bit, the return's SP and whether the entry would push there.
    const bool align = (scs_.ccr() & 0x200u) != 0;
    bool frame_here[2];
    for (unsigned b = 0; b < 2; ++b) {
        const uint32_t back = sp + 32u + 4u * b;
        frame_here[b] = ((back - 32u) & ~(align && (back & 4u) != 0 ? 4u : 0u)) == sp;
    }
    // SysTick's vector, read once where the table lies in flash (nothing writes flash
    // meanwhile), else at every entry (the handler may rewrite a table in SRAM).
    const uint32_t slot = scs_.vtor() + 4u * CoreScs::kSysTick;
    const bool fixed_vector = slot - kFlashBase <= kFlashSize - 4 || slot <= kFlashSize - 4;
    uint32_t vector = 0;
    if (!vector_of(CoreScs::kSysTick, vector)) {
        vector = 0;  // looked at again below: no tick is run held
    }
    // A handler that cannot hand over runs in its lean form (the return needs only SRAM and
    // r4-r11 from it).
    const ThumbLeaf::Program* const handler =
        fixed_vector && (vector & 1u) != 0 ? leaf_->handler(vector & ~1u) : nullptr;
    // The handler's stack frame in SRAM (the frame check above put it there), and the thread's
    // r4-r11 in the interpreter's registers for the whole run. A handler that stores nowhere in
    // the frame and leaves r4-r11 alone leaves the frame and the loop as the first tick saw them
    // (but the loop's register, which the run stacks itself).
    uint32_t* const frame = reinterpret_cast<uint32_t*>(sram_ + (sp - kSramBase));
    bool frame_kept = handler != nullptr && !handler->writes_high;
    for (size_t i = 0; frame_kept && i < handler->stores.size(); ++i) {
        frame_kept = handler->stores[i] - (sp - kSramBase) >= 32u;
    }
    bool frame_seen = false;
    ThumbLeaf::State s;
    std::memcpy(s.r + 4, leaf_saved_, 32);
    // The wait loop as found from the frame last time: found afresh when the return address or
    // the loop's base register differ.
    WaitLoop loop;
    uint32_t loop_pc = 1, loop_base = 0;
    const auto base_of = [&](const uint32_t* fr) {
        const unsigned rn = (loop_ldr_ >> 3) & 7u;
        return rn <= 3 ? fr[rn] : s.r[rn];
    };
    // The run's time and counts, put on the core where it ends.
    Cycles now = sched_.now();
    unsigned quarters = quarters_;
    uint64_t wraps = 0, ran = 0, returned = 0;
    Cycles waited = 0;
    uint32_t last_pc = pc_;
    TickStep result = TickStep::kAgain;
    const auto settle = [&](uint64_t ticks) {
        sched_.advance(now - sched_.now());
        quarters_ = quarters;
        instructions_ += ran;
        wait_cycles_ += waited;
        leaf_ticks_ += returned;
        held_ticks_ += returned;
        exceptions_ += ticks;
        run_ticks_ += ticks;
        tick_accesses_ = accesses_;
        tick_exceptions_ = exceptions_;
        pc_ = last_pc;
        scs_.systick_took(ticks, at);
        scs_.systick_unpark();
        uint32_t changed = 0;
        for (int i = 0; i < 8; ++i) {
            changed |= s.r[4 + i] ^ leaf_saved_[i];
        }
        if (changed != 0) {
            std::memcpy(leaf_saved_, s.r + 4, 32);
            leaf_dirty_ = true;
        }
    };
    for (;;) {
        // What tick_once() looks at before the loop's instructions, then what the hint's wait
        // and the entry would meet: the next event is the wrap after this one or another.
        const uint32_t xpsr = frame[7];
        if (!frame_seen) {
            if ((xpsr & (0x01000000u | 0x1FFu | 0x0600FC00u)) != 0x01000000u ||
                !frame_here[(xpsr >> 9) & 1u]) {
                break;
            }
            if (frame[6] != loop_pc || loop_ldr_ == 0 || base_of(frame) != loop_base) {
                if (!wait_loop((frame[6] & ~1u) - 2, frame, s.r + 4, loop)) {
                    break;
                }
                loop_pc = frame[6];
                loop_base = base_of(frame);
            }
            frame_seen = frame_kept;
        }
        const uint32_t word = sram_word(loop.word);
        if (!fixed_vector && !vector_of(CoreScs::kSysTick, vector)) {
            break;
        }
        if (word == 0 || (vector & 1u) == 0) {
            break;
        }
        // The return, then B, LDR and CBNZ and the hint, as instructions() counts their quarter
        // cycles; the wait; the wrap after this one and the entry. A wrap that the hint waits
        // for, far enough from the run's end, meets all of them at once.
        const unsigned q = quarters + 4 * kQuarterCyclesPerInstruction;
        const Cycles t = now + kReturnCycles + (q >> 2);
        const Cycles woken = std::max(t, at);
        if (!(long_period && t < at && at <= last_at)) {
            const Cycles after = std::min(at + period, others);
            if (std::min(at, stop) <= now + kReturnCycles + 4 || stop <= at ||
                after <= woken + CoreScs::kEntryCycles ||
                std::min(after, limit_) <= woken + CoreScs::kEntryCycles + kLeafCycles) {
                break;
            }
        }
        // This tick is the held run's.
        quarters = q & 3u;
        ran += 4;
        waited += woken - t;
        now = woken + CoreScs::kEntryCycles;
        last_pc = (loop_pc & ~1u) - 2;
        ++wraps;
        at += period;
        if (loop.rt <= 3) {
            frame[loop.rt] = word;  // the register as the loop read it, stacked again
        } else {
            s.r[loop.rt] = word;
        }
        unsigned n = 0;
        ThumbLeaf::Result r = ThumbLeaf::Result::kReturn;
        if (handler != nullptr) {
            // Only what it reads; what it leaves in r0-r3, r12 and the flags the return drops.
            if ((handler->reads & 0xFu) != 0) {
                std::memcpy(s.r, frame, 16);
            }
            s.r[12] = frame[4];
            s.r[13] = sp;
            s.r[14] = kExcReturnMsp;
            s.nzcv = xpsr & 0xF0000000u;
            leaf_->run_handler(*handler, s, n);
        } else {
            std::memcpy(s.r, frame, 16);
            s.r[12] = frame[4];
            s.r[13] = sp;
            s.r[14] = kExcReturnMsp;
            s.r[15] = vector & ~1u;
            s.nzcv = xpsr & 0xF0000000u;
            s.it = 0;
            r = leaf_->run(s, kLeafSteps, n);
        }
        if (r != ThumbLeaf::Result::kReturn) {
            // The engine goes on inside the handler: SysTick active, its next wrap queued.
            settle(wraps);
            scs_.enter_parked();
            leaf_instructions(n);
            leaf_hand_over(s, xpsr);
            set_deadline(std::min(sched_.next_event_time(), limit_));
            result = TickStep::kDone;
            break;
        }
        // The handler's instructions and its BX LR, as leaf_instructions() counts them.
        const unsigned hq = quarters + kQuarterCyclesPerInstruction * (n + 1);
        now += hq >> 2;
        quarters = hq & 3u;
        ran += n + 1;
        ++returned;
        last_pc = s.r[15];
    }
    if (result != TickStep::kDone) {
        settle(wraps);
        std::memcpy(f, frame, 32);
        new_sp = sp + 32u + ((f[7] >> 9) & 1u) * 4u;
    }
    sched_.note_change();
    board_.bump_epoch();
    return result;
}

// Paced, the wait's wraps before the one whose handler leaves the word at 0 show nothing outside:
// the board may sleep through them in one, unless the outside speaks first (Board::pace()). Which
// wrap that is, the handler tells, run ahead by the interpreter. Bounded by the next other event
// and the run's limit (a wait that outlasts them is quiet up to them), not worth it for a wait
// shorter than the board's ordinary sleep, and not with a predicate, which may look at anything.
Cycles EmulatedCore::tick_quiet(const uint32_t* f, uint32_t sp, const WaitLoop& loop, bool leafed) {
    const Cycles at = scs_.systick_park(limit_);
    if (at == kNever) {
        return 0;
    }
    const Cycles others = sched_.next_event_time();
    const Cycles period = scs_.systick_period();
    scs_.systick_unpark();
    const Cycles horizon = std::min(others, limit_);
    uint32_t vector = 0;
    if (pred_ != nullptr || period == 0 || horizon == kNever ||
        horizon <= at + from_ms(board_.config().pace_slack_ms) ||
        !vector_of(CoreScs::kSysTick, vector) || (vector & 1u) == 0) {
        return 0;
    }
    uint32_t high[8];
    if (leafed) {
        std::memcpy(high, leaf_saved_, sizeof high);
    } else {
        for (int i = 0; i < 8; ++i) {
            high[i] = reg(UC_ARM_REG_R4 + i);
        }
    }
    bool zero = false;
    const uint64_t wraps = look_ahead(f, sp, loop, vector, high, (horizon - at) / period + 1, zero);
    if (wraps == 0) {
        return 0;
    }
    return zero ? std::min(horizon, at + (wraps - 1) * period) : horizon;
}

uint64_t EmulatedCore::look_ahead(const uint32_t* thread_frame, uint32_t sp, const WaitLoop& loop,
                                  uint32_t vector, const uint32_t* high, uint64_t most,
                                  bool& zero) {
    // The copy is the overlay: the interpreter reaches SRAM only through it, so whatever the
    // wraps store stays there; anything else it leaves to the engine ends the look.
    std::memcpy(ahead_sram_.data(), sram_, kSramSize);
    uint32_t f[8];
    std::memcpy(f, thread_frame, sizeof f);
    uint32_t* const frame = reinterpret_cast<uint32_t*>(ahead_sram_.data() + (sp - kSramBase));
    uint32_t* const word =
        reinterpret_cast<uint32_t*>(ahead_sram_.data() + (loop.word - kSramBase));
    ThumbLeaf::State s;
    std::memcpy(s.r + 4, high, 32);
    zero = false;
    for (uint64_t wraps = 1; wraps <= most; ++wraps) {
        // The hint's entry stacks the thread as the loop left it (its register: the word read).
        const uint32_t w = *word;
        if (loop.rt <= 3) {
            f[loop.rt] = w;
        } else {
            s.r[loop.rt] = w;
        }
        std::memcpy(frame, f, sizeof f);
        std::memcpy(s.r, f, 16);
        s.r[12] = f[4];
        s.r[13] = sp;
        s.r[14] = kExcReturnMsp;
        s.r[15] = vector & ~1u;
        s.nzcv = f[7] & 0xF0000000u;
        s.it = 0;
        unsigned n = 0;
        if (ahead_->run(s, kLeafSteps, n) != ThumbLeaf::Result::kReturn) {
            return 0;
        }
        // The return to the same loop, from the frame as the handler left it.
        if (std::memcmp(frame + 6, f + 6, 8) != 0) {
            return 0;
        }
        std::memcpy(f, frame, sizeof f);
        if (*word == 0) {
            zero = true;
            return wraps;
        }
    }
    return most;
}

void EmulatedCore::leaf_instructions(unsigned count) {
    instructions_ += count;
    quarters_ += kQuarterCyclesPerInstruction * count;
    sched_.advance(quarters_ >> 2);
    quarters_ &= 3u;
}

// The interpreter's registers and flags to the engine, which goes on at s.r[15] in the handler.
void EmulatedCore::leaf_hand_over(const ThumbLeaf::State& s, uint32_t thread_xpsr) {
    if (leaf_dirty_) {
        move_leaf_registers(true);
    }
    uint32_t w[8] = {
        s.r[0], s.r[1], s.r[2], s.r[3], s.r[12], s.r[14], leaf_xpsr(s, thread_xpsr), s.r[15] | 1u};
    int ids[8] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,   UC_ARM_REG_R3,
                  UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_PC};
    void* ptrs[8];
    for (int i = 0; i < 8; ++i) {
        ptrs[i] = &w[i];
    }
    uc_reg_write_batch(uc_, ids, ptrs, 8);
    redirected_ = true;
}

void EmulatedCore::move_leaf_registers(bool to_engine) {
    int ids[8];
    void* ptrs[8];
    for (int i = 0; i < 8; ++i) {
        ids[i] = UC_ARM_REG_R4 + i;
        ptrs[i] = &leaf_saved_[i];
    }
    if (to_engine) {
        uc_reg_write_batch(uc_, ids, ptrs, 8);
        leaf_dirty_ = false;
    } else {
        uc_reg_read_batch(uc_, ids, ptrs, 8);
    }
}

void EmulatedCore::lock_up(const std::string& why, uint32_t pc, uint32_t address) {
    // Stays set until reset_registers(); until then run() only moves time on. The fault is
    // recorded under exception number 0.
    locked_ = true;
    board_.record_fault(
        {sched_.now(), 0, "lockup: " + why, pc & ~1u, elf_->describe(pc & ~1u), address});
    stop(Stop::kFault);
}

// Decides which exception a fault becomes, records it and enters the handler. Needs the registers
// as the faulting instruction left them, since they are what gets stacked.
void EmulatedCore::raise_fault(unsigned kind, uint32_t pc, uint32_t address) {
    FaultInfo fi = info_of(kind);
    if (kind == kBreakpointTrap && attached_) {
        stop(Stop::kBreakpoint);
        return;
    }
    const int exec = scs_.execution_priority(reg(UC_ARM_REG_PRIMASK), reg(UC_ARM_REG_BASEPRI),
                                             reg(UC_ARM_REG_FAULTMASK));
    unsigned exc = fi.exception;
    std::string text = fi.text;
    uint32_t hfsr = fi.hfsr;
    if (exc != 3) {
        // The enable bits in SHCSR are 16 for MemManage, 17 for BusFault and 18 for UsageFault.
        const uint32_t enable_bit = exc == 5 ? 1u << 17 : exc == 6 ? 1u << 18 : 1u << 16;
        const bool enabled = (scs_.shcsr() & enable_bit) != 0;
        // A fault that is disabled or cannot pre-empt becomes a HardFault. An enabled BusFault at
        // priority 0 runs from thread mode (0 < 256) but escalates inside a priority 0 handler (0
        // >= 0).
        if (!enabled || scs_.group_priority(scs_.priority(exc)) >= exec) {
            exc = 3;
            hfsr |= 1u << 30;  // FORCED
            text += ", escalated to HardFault";
        }
    }
    // At -1 or below, in HardFault, in NMI or with FAULTMASK set, not even HardFault can pre-empt.
    if (exec <= -1) {
        lock_up(text + " at HardFault priority", pc, address);
        return;
    }
    // The address goes to both fault address registers; the valid bits in CFSR tell which one
    // counts.
    scs_.note_fault(fi.cfsr, hfsr, address, address);
    board_.record_fault({sched_.now(), exc, text, pc & ~1u, elf_->describe(pc & ~1u), address});
    // With a reset on its way the context is about to be discarded, so no handler is entered.
    if (stop_ == Stop::kReset || reset_requested_) {
        return;
    }
    enter_exception(exc, pc, true);
    // Stops after the entry, so the debugger sees the handler's first instruction with the frame
    // already stacked.
    if (attached_ && !locked_) {
        stop(Stop::kFault);
    }
}

void EmulatedCore::on_intr(uc_struct*, uint32_t intno, void* self) {
    auto* c = static_cast<EmulatedCore*>(self);
    c->settle();
    switch (intno) {
        case kExcpExceptionExit:
            c->exception_return();
            return;
        case kExcpSwi: {
            // SVCall, or HardFault when it cannot pre-empt where it stands.
            const uint32_t ret = c->reg(UC_ARM_REG_PC);
            const int exec =
                c->scs_.execution_priority(c->reg(UC_ARM_REG_PRIMASK), c->reg(UC_ARM_REG_BASEPRI),
                                           c->reg(UC_ARM_REG_FAULTMASK));
            if (c->scs_.group_priority(c->scs_.priority(11)) < exec) {
                c->enter_exception(11, ret, true);
            } else if (exec > -1) {
                c->scs_.note_fault(0, 1u << 30, 0, 0);
                c->board_.record_fault({c->sched_.now(), 3, "hard fault: SVC that cannot run",
                                        c->pc_, c->elf_->describe(c->pc_), 0});
                c->enter_exception(3, ret, true);
            } else {
                c->lock_up("SVC at HardFault priority", c->pc_, 0);
            }
            return;
        }
        case kExcpBkpt:
            if (c->attached_) {
                c->stop(Stop::kBreakpoint);
            } else {
                c->raise_fault(kBreakpointTrap, c->pc_, 0);
            }
            return;
        case kExcpUdef:
            c->raise_fault(kUndefined, c->pc_, 0);
            return;
        case kExcpNoCp:
            c->raise_fault(kNoCoprocessor, c->pc_, 0);
            return;
        case kExcpInvState:
            c->raise_fault(kInvalidState, c->reg(UC_ARM_REG_PC), 0);
            return;
        case kExcpUnaligned:
            c->raise_fault(kUnaligned, c->pc_, 0);
            return;
        case kExcpPrefetchAbort:
            c->raise_fault(kFetchUnmapped, c->reg(UC_ARM_REG_PC), c->reg(UC_ARM_REG_PC));
            return;
        case kExcpDataAbort:
        default:
            c->raise_fault(kReadUnmapped, c->pc_, 0);
            return;
    }
}

bool EmulatedCore::on_invalid_insn(uc_struct*, void* self) {
    auto* c = static_cast<EmulatedCore*>(self);
    const uint32_t pc = c->reg(UC_ARM_REG_PC);
    const bool thumb = ((c->reg(UC_ARM_REG_XPSR) >> 24) & 1u) != 0;
    // With the Thumb bit clear the opcode does not matter: the state itself is the fault.
    c->pending_fault_ = {thumb ? kUndefined : kInvalidState, pc, 0};
    // Written directly instead of through stop(), so it replaces an earlier reason; returning
    // false ends the engine with an error, and run() raises the fault.
    c->stop_ = Stop::kPendingFault;
    return false;
}

bool EmulatedCore::on_bad_access(uc_struct*, int type, uint64_t address, int, int64_t, void* self) {
    auto* c = static_cast<EmulatedCore*>(self);
    const auto a = static_cast<uint32_t>(address);
    switch (type) {
        case UC_MEM_FETCH_UNMAPPED:
        case UC_MEM_FETCH_PROT:
            // For a failed fetch the bad address is both the faulting PC and the reported address.
            c->pending_fault_ = {kFetchUnmapped, a, a};
            break;
        case UC_MEM_WRITE_PROT:
            c->pending_fault_ = {kFlashWrite, c->pc_, a};
            break;
        case UC_MEM_WRITE_UNMAPPED:
            c->pending_fault_ = {kWriteUnmapped, c->pc_, a};
            break;
        default:
            // Reads land here too, with the accessing instruction from pc_.
            c->pending_fault_ = {kReadUnmapped, c->pc_, a};
            break;
    }
    c->stop_ = Stop::kPendingFault;
    return false;
}

// --- peripherals ---------------------------------------------------------------------------------

uint64_t EmulatedCore::on_mmio_read(uc_struct*, uint64_t offset, unsigned size, void* region) {
    auto* r = static_cast<MmioRegion*>(region);
    EmulatedCore* c = r->core;
    const auto off = static_cast<uint32_t>(offset);
    switch (r->kind) {
        case MmioRegion::Kind::kSramBitBand: {
            // Alias offset 0x2C is 44: byte 44 / 32 = 1, bit (44 / 4) % 8 = 3.
            const uint32_t byte = off / 32u, bit = (off / 4u) % 8u;
            return (c->sram_[byte] >> bit) & 1u;
        }
        case MmioRegion::Kind::kBusBitBand: {
            // Registers are read as whole words, so alias offset 0x2C means bit 11 of the word at
            // 0x40000000.
            const uint32_t word = 0x40000000u + (off / 32u & ~3u);
            const uint32_t bit = (off / 4u) % 32u;
            return (c->mmio_read(word, 4) >> bit) & 1u;
        }
        case MmioRegion::Kind::kBus:
        default:
            return c->mmio_read(r->base + off, size);
    }
}

void EmulatedCore::on_mmio_write(uc_struct*, uint64_t offset, unsigned size, uint64_t value,
                                 void* region) {
    auto* r = static_cast<MmioRegion*>(region);
    EmulatedCore* c = r->core;
    const auto off = static_cast<uint32_t>(offset);
    const auto v = static_cast<uint32_t>(value);
    switch (r->kind) {
        case MmioRegion::Kind::kSramBitBand: {
            const uint32_t byte = off / 32u, bit = (off / 4u) % 8u;
            // SRAM is changed in place, with no bus access and no time charged.
            c->sram_[byte] =
                static_cast<uint8_t>((c->sram_[byte] & ~(1u << bit)) | ((v & 1u) << bit));
            return;
        }
        case MmioRegion::Kind::kBusBitBand: {
            const uint32_t word = 0x40000000u + (off / 32u & ~3u);
            const uint32_t bit = (off / 4u) % 32u;
            // A bit write is a read and a write of the whole register, each charged as an access
            // and each with the register's own side effects.
            const uint32_t old = c->mmio_read(word, 4);
            c->mmio_write(word, 4, (old & ~(1u << bit)) | ((v & 1u) << bit));
            return;
        }
        case MmioRegion::Kind::kBus:
        default:
            c->mmio_write(r->base + off, size, v);
            return;
    }
}

uint64_t EmulatedCore::mmio_read(uint32_t address, unsigned size) {
    settle();
    ++accesses_;
    if (reset_requested_) {
        return 0;
    }
    charge(board_.config().access_cost);
    const uint32_t aligned = address & ~3u;
    const uint32_t v = board_.bus_read32(aligned);
    if (board_.config().fast_poll && poll_.repeated(aligned, v, board_.epoch())) {
        // Nothing can change this value before the next event: go there. A run's limit that
        // comes first leaves the rest of the way to the next run, which goes on before its
        // first instruction, as one longer run would.
        poll_wait_ = sched_.next_event_time() > limit_;
        const Cycles target = std::min(sched_.next_event_time(), limit_);
        if (target != kNever && target > sched_.now()) {
            sched_.run_until(pace(target));
            board_.bump_epoch();
        }
        poll_wait_ = poll_wait_ && sched_.now() >= limit_;
        poll_.moved(board_.epoch());
    }
    set_deadline(0);  // an event or an interrupt may be due now
    if (size >= 4) {
        return v;
    }
    const uint32_t lane = (address & 3u) * 8u;
    return (v >> lane) & (size == 1 ? 0xFFu : 0xFFFFu);
}

void EmulatedCore::mmio_write(uint32_t address, unsigned size, uint32_t value) {
    settle();
    ++accesses_;
    if (reset_requested_) {
        return;
    }
    charge(board_.config().access_cost);
    const uint32_t aligned = address & ~3u;
    if (size < 4) {
        const uint32_t lane = (address & 3u) * 8u;
        const uint32_t mask = (size == 1 ? 0xFFu : 0xFFFFu) << lane;
        value = (board_.bus_read32(aligned) & ~mask) | ((value << lane) & mask);
    }
    board_.bus_write32(aligned, value);
    set_deadline(0);
}

// --- reset ---------------------------------------------------------------------------------------

void EmulatedCore::leave_for_reset() {
    reset_requested_ = true;
    set_deadline(0);
    stop(Stop::kReset);
}

void EmulatedCore::after_reset(ResetCause) {
    // SRAM keeps what it held; the core starts again from the image's vectors.
    stop_ = Stop::kNone;
    pending_fault_ = {};
    watch_masks_ = false;
    // A core that has not booted stays idle through a reset.
    if (booted_) {
        reset_registers();
    }
}

uint8_t* EmulatedCore::resolve(uint32_t address, uint32_t length) {
    // Only SRAM resolves, and only when the whole length fits; the caller gets a direct pointer,
    // so such accesses cost no time and trip no watchpoint.
    return in_sram(address, length) ? sram_ + (address - kSramBase) : nullptr;
}

uint32_t EmulatedCore::primask() const {
    return reg(UC_ARM_REG_PRIMASK) & 1u;
}

// --- figures -------------------------------------------------------------------------------------

uint32_t EmulatedCore::sram_word(uint32_t address) const {
    // The address is rounded down to its word; outside SRAM the result is 0.
    return in_sram(address & ~3u, 4) ? load32(sram_ + ((address & ~3u) - kSramBase)) : 0;
}

uint32_t EmulatedCore::used_from_top(uint32_t begin, uint32_t end) const {
    // Measures a stack that grows down from `end`: the lowest word without paint marks its deepest
    // point. In 0x20004000 to 0x20005000 a first changed word at 0x20004C00 gives 0x400 bytes. A
    // used word that happens to equal the paint counts as untouched.
    for (uint32_t a = begin & ~3u; a + 4 <= end; a += 4) {
        if (sram_word(a) != kPaint) {
            return end - a;
        }
    }
    return 0;
}

uint32_t EmulatedCore::used_from_bottom(uint32_t begin, uint32_t end) const {
    // The mirror case, for an area that grows up from `begin`: with begin 0x20001000 and the last
    // changed word at 0x20001010 the result is 0x14.
    for (uint32_t a = (end & ~3u); a >= begin + 4; a -= 4) {
        if (sram_word(a - 4) != kPaint) {
            return a - begin;
        }
    }
    return 0;
}

// --- debugging -----------------------------------------------------------------------------------

StopInfo EmulatedCore::stop_info(Stop why) const {
    StopInfo s;
    s.pc = reg(UC_ARM_REG_PC);
    switch (why) {
        case Stop::kBreakpoint:
            s.reason = StopReason::kBreakpoint;
            break;
        case Stop::kWatchpoint:
            s.reason = StopReason::kWatchpoint;
            s.address = watch_address_;
            s.watch = watch_kind_;
            break;
        case Stop::kStep:
            s.reason = StopReason::kStep;
            break;
        case Stop::kInterrupted:
            s.reason = StopReason::kInterrupted;
            break;
        case Stop::kFault: {
            s.reason = StopReason::kFault;
            const auto& faults = board_.faults();
            // The newest entry in the board's fault record supplies the text and the address.
            if (!faults.empty()) {
                s.detail = to_string(faults.back());
                s.address = faults.back().address;
            }
            break;
        }
        case Stop::kReset:
            s.reason = StopReason::kReset;
            break;
        default:
            s.reason = StopReason::kNone;
            break;
    }
    return s;
}

void EmulatedCore::request_halt() {
    // Between runs the halt takes effect at once; during one the engine has to be stopped first,
    // and run() then sets halted_.
    if (!executing_) {
        halted_ = true;
        last_stop_ = stop_info(Stop::kInterrupted);
        return;
    }
    stop(Stop::kInterrupted);
}

uint64_t EmulatedCore::cycles() const {
    return sched_.now();
}

StopInfo EmulatedCore::resume(uint64_t max_cycles) {
    halted_ = false;
    last_stop_ = {};
    // Lets execution leave a breakpoint it is standing on.
    skip_break_at_ = reg(UC_ARM_REG_PC);
    update_checks();
    board_.run_for(max_cycles);
    // When only the slice ended, the empty StopInfo carries kNone.
    return halted_ ? last_stop_ : StopInfo{};
}

StopInfo EmulatedCore::step() {
    // A locked or unbooted core has no instruction to execute, so the step reports where it
    // stands.
    if (locked_ || !booted_) {
        last_stop_ = stop_info(locked_ ? Stop::kFault : Stop::kNone);
        halted_ = true;
        return last_stop_;
    }
    halted_ = false;
    stepping_ = true;
    step_started_ = false;
    skip_break_at_ = reg(UC_ARM_REG_PC);
    update_checks();
    // A reset during the step is noticed by the count changing, since it may leave no stop of its
    // own.
    const unsigned resets = board_.reset_count();
    // One instruction; a wait hint may run time on to the next event, so no time limit.
    while (!halted_ && board_.reset_count() == resets) {
        board_.run_for(from_s(3600));
        // With no event left a waiting core would never get past its hint, so the step ends there.
        if (!halted_ && sched_.next_event_time() == kNever) {
            break;
        }
    }
    stepping_ = false;
    update_checks();
    if (!halted_) {
        halted_ = true;
        // Reached when no boundary reported the stop: either a reset came in between or the core
        // is waiting for good.
        last_stop_ = stop_info(board_.reset_count() != resets ? Stop::kReset : Stop::kStep);
    }
    return last_stop_;
}

namespace {

int uc_id(DebugReg r) {
    const auto n = static_cast<unsigned>(r);
    // Unicorn numbers r0 to r12 consecutively, so an offset is enough for them.
    if (n <= 12) {
        return UC_ARM_REG_R0 + static_cast<int>(n);
    }
    switch (r) {
        case DebugReg::kSp:
            return UC_ARM_REG_SP;
        case DebugReg::kLr:
            return UC_ARM_REG_LR;
        case DebugReg::kPc:
            return UC_ARM_REG_PC;
        case DebugReg::kXpsr:
            return UC_ARM_REG_XPSR;
        case DebugReg::kMsp:
            return UC_ARM_REG_MSP;
        case DebugReg::kPsp:
            return UC_ARM_REG_PSP;
        case DebugReg::kPrimask:
            return UC_ARM_REG_PRIMASK;
        case DebugReg::kBasepri:
            return UC_ARM_REG_BASEPRI;
        case DebugReg::kFaultmask:
            return UC_ARM_REG_FAULTMASK;
        case DebugReg::kControl:
            return UC_ARM_REG_CONTROL;
        default:
            return UC_ARM_REG_INVALID;
    }
}

}  // namespace

uint32_t EmulatedCore::read_reg(DebugReg r) {
    const int id = uc_id(r);
    if (id == UC_ARM_REG_INVALID) {
        return 0;
    }
    uint32_t v = reg(id);
    if (r == DebugReg::kPc) {
        // Debuggers expect an even PC; the Thumb state is found in xPSR.
        v &= ~1u;
    }
    return v;
}

void EmulatedCore::write_reg(DebugReg r, uint32_t value) {
    const int id = uc_id(r);
    if (id == UC_ARM_REG_INVALID) {
        return;
    }
    if (r == DebugReg::kPc) {
        value = (value & ~1u) | ((reg(UC_ARM_REG_XPSR) >> 24) & 1u);
    }
    set_reg(id, value);
    masks_valid_ = false;
    recheck();
}

bool EmulatedCore::read_memory(uint32_t address, uint8_t* out, size_t length) {
    // Goes through the range piece by piece; on false, the bytes before the unmapped address have
    // already been stored in `out`.
    for (size_t i = 0; i < length;) {
        const uint32_t a = address + static_cast<uint32_t>(i);
        if (a - kFlashBase < kFlashSize) {
            out[i++] = flash_[a - kFlashBase];
        } else if (a < kFlashSize) {
            out[i++] = flash_[a];
        } else if (a - kSramBase < kSramSize) {
            out[i++] = sram_[a - kSramBase];
        } else if ((a >= 0x40000000u && a < 0x40030000u) || (a >= 0xE000E000u && a < 0xE000F000u) ||
                   (a >= 0x1FFFF400u && a < 0x1FFFF800u)) {
            // One word read per word touched.
            const uint32_t word = board_.bus_read32(a & ~3u);
            // Up to four bytes are served from one bus read, so reading an aligned register
            // triggers its side effects once.
            for (uint32_t b = a & 3u; b < 4 && i < length; ++b) {
                out[i++] = static_cast<uint8_t>(word >> (8 * b));
            }
        } else {
            return false;
        }
    }
    return true;
}

bool EmulatedCore::write_memory(uint32_t address, const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const uint32_t a = address + static_cast<uint32_t>(i);
        if (!(a - kFlashBase < kFlashSize || a < kFlashSize || a - kSramBase < kSramSize ||
              (a >= 0x40000000u && a < 0x40030000u) || (a >= 0xE000E000u && a < 0xE000F000u))) {
            return false;
        }
    }
    for (size_t i = 0; i < length;) {
        const uint32_t a = address + static_cast<uint32_t>(i);
        if (a - kFlashBase < kFlashSize) {
            flash_[a - kFlashBase] = data[i++];
        } else if (a < kFlashSize) {
            flash_[a] = data[i++];
        } else if (a - kSramBase < kSramSize) {
            sram_[a - kSramBase] = data[i++];
        } else {
            // A debugger writes a peripheral register word by word (read-modify-write for a
            // part of a word).
            uint32_t word = board_.bus_read32(a & ~3u);
            for (uint32_t b = a & 3u; b < 4 && i < length; ++b) {
                word = (word & ~(0xFFu << (8 * b))) | (uint32_t{data[i++]} << (8 * b));
            }
            board_.bus_write32(a & ~3u, word);
        }
    }
    // Code the debugger rewrote must be translated again, and fast mode's counts found afresh.
    uc_ctl_remove_cache(uc_, address, address + length);
    loop_at_ = 1;
    leaf_->forget();
    ahead_->forget();
    blocks_.assign(blocks_.size(), Block{});
    block_count_ = 0;
    recent_.fill(Recent{});
    if (address < kFlashSize) {
        uc_ctl_remove_cache(uc_, address + kFlashBase, address + kFlashBase + length);
    } else if (address - kFlashBase < kFlashSize) {
        uc_ctl_remove_cache(uc_, address - kFlashBase, address - kFlashBase + length);
    }
    return true;
}

bool EmulatedCore::add_breakpoint(uint32_t address) {
    // The Thumb bit is removed because boundary() compares with even addresses. Adding the same
    // address twice still needs only one removal.
    breakpoints_.insert(address & ~1u);
    update_checks();
    return true;
}

bool EmulatedCore::remove_breakpoint(uint32_t address) {
    const bool had = breakpoints_.erase(address & ~1u) != 0;
    update_checks();
    return had;
}

void EmulatedCore::on_watch(uc_struct*, int type, uint64_t address, int size, int64_t, void* self) {
    auto* c = static_cast<EmulatedCore*>(self);
    const bool write = type == UC_MEM_WRITE;
    for (const Watch& w : c->watches_) {
        const bool kind_ok = w.kind == WatchKind::kAccess ||
                             (write ? w.kind == WatchKind::kWrite : w.kind == WatchKind::kRead);
        // The two ranges overlap: a 2-byte access at 0x20000003 hits a 4-byte watch at 0x20000000.
        // The sums are 64 bits wide, so a range at the top of the address space does not wrap.
        if (kind_ok && address < uint64_t{w.address} + w.length &&
            address + static_cast<uint64_t>(size) > w.address) {
            // The first matching watch is reported and the rest are not looked at.
            c->watch_hit_ = true;
            c->watch_address_ = static_cast<uint32_t>(address);
            c->watch_kind_ = write ? WatchKind::kWrite : WatchKind::kRead;
            c->update_checks();  // stops at the next instruction boundary
            return;
        }
    }
}

bool EmulatedCore::add_watchpoint(uint32_t address, uint32_t length, WatchKind kind) {
    // A length of 0 would put the end before the begin, which unicorn takes as all of memory.
    if (length == 0) {
        return false;
    }
    int type = kind == WatchKind::kWrite  ? UC_HOOK_MEM_WRITE
               : kind == WatchKind::kRead ? UC_HOOK_MEM_READ
                                          : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
    uc_hook h = 0;
    // Unicorn's end address is inclusive, hence the - 1.
    if (uc_hook_add(uc_, &h, type, reinterpret_cast<void*>(&on_watch), this, address,
                    uint64_t{address} + length - 1) != UC_ERR_OK) {
        return false;
    }
    watches_.push_back({address, length, kind, h});
    // Unicorn calls read hooks only from code translated after they were added: drop what is
    // translated (this macro flushes the translation blocks).
    uc_ctl_flush_tlb(uc_);
    return true;
}

bool EmulatedCore::remove_watchpoint(uint32_t address, uint32_t length, WatchKind kind) {
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
        // Address, length and kind must match exactly; one entry is removed, together with its own
        // hook.
        if (it->address == address && it->length == length && it->kind == kind) {
            uc_hook_del(uc_, it->hook);
            watches_.erase(it);
            return true;
        }
    }
    return false;
}

void EmulatedCore::reset_and_halt() {
    // Set before the reset, because after_reset() reloads the registers only of a booted core.
    booted_ = true;
    board_.reset(ResetCause::kExternal);
    halted_ = true;
    last_stop_ = stop_info(Stop::kReset);
}

}  // namespace sim
