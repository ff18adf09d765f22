#include "native_core.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "board.h"
#include "core_scs.h"

// The linked image, when the program links gw_firmware_linked; null otherwise.
#pragma weak gw_firmware

namespace sim {

namespace {

constexpr size_t kStackSize = 1u << 20;

NativeCore* core_of(void* b) {
    return static_cast<NativeCore*>(b);
}
uint32_t bus_read(void* b, uint32_t a) {
    return core_of(b)->core_read32(a);
}
void bus_write(void* b, uint32_t a, uint32_t v) {
    core_of(b)->core_write32(a, v);
}
void bus_wait(void* b) {
    core_of(b)->core_wait();
}
void bus_wait_zero(void* b, const volatile uint32_t* word) {
    NativeCore* core = core_of(b);
    // Everything above this frame is the firmware's (a look-ahead keeps it).
    core->note_frames(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
    core->core_wait_zero(word);
}
void bus_primask(void* b, uint32_t m) {
    core_of(b)->core_set_primask(m);
}
void bus_barrier(void* b) {
    core_of(b)->core_barrier();
}

// The bus while the core looks ahead (see look_ahead()): no call may have an effect, the first
// abandons the look-ahead.
uint32_t ahead_read(void* b, uint32_t) {
    core_of(b)->abandon_look_ahead();
}
void ahead_write(void* b, uint32_t, uint32_t) {
    core_of(b)->abandon_look_ahead();
}
void ahead_wait(void* b) {
    core_of(b)->abandon_look_ahead();
}
void ahead_wait_zero(void* b, const volatile uint32_t*) {
    core_of(b)->abandon_look_ahead();
}
void ahead_primask(void* b, uint32_t) {
    core_of(b)->abandon_look_ahead();
}

struct Range {
    uintptr_t begin, end;
};

// Writable segments of the loaded object that contains `address`, or of the one at `base`.
std::vector<Range> writable_segments(uintptr_t address, bool by_base) {
    struct Query {
        uintptr_t address;
        bool by_base;
        std::vector<Range> out;
    } q{address, by_base, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            auto* q = static_cast<Query*>(data);
            bool match = false;
            if (q->by_base) {
                // dlpi_addr is the object's load base, the same value as l_addr in its link map,
                // so load_image() can search by either.
                match = info->dlpi_addr == q->address;
            } else {
                for (int i = 0; i < info->dlpi_phnum; ++i) {
                    const auto& ph = info->dlpi_phdr[i];
                    uintptr_t b = info->dlpi_addr + ph.p_vaddr;
                    if (ph.p_type == PT_LOAD && q->address >= b && q->address < b + ph.p_memsz) {
                        match = true;
                    }
                }
            }
            if (!match) {
                // Zero moves dl_iterate_phdr on to the next object; the 1 returned after a match
                // ends the search.
                return 0;
            }
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W)) {
                    uintptr_t b = info->dlpi_addr + ph.p_vaddr;
                    // p_memsz rather than the size in the file, so that zero-initialised data is
                    // included.
                    q->out.push_back({b, b + ph.p_memsz});
                }
            }
            return 1;
        },
        &q);
    return q.out;
}

}  // namespace

// `host` keeps the point where enter() was called, `fw` the point where the firmware last left.
// The stack is mapped once and reused for later contexts.
struct NativeCore::Context {
    ucontext_t host{};
    ucontext_t fw{};
    void* stack = nullptr;
    size_t stack_size = 0;
};

struct NativeCore::LoadedImage {
    void* handle = nullptr;
    int fd = -1;
    std::vector<Range> ranges;
    std::vector<uint8_t> kept;  // a look-ahead's copy of the ranges and the firmware's frames
};

struct NativeCore::AheadJump {
    std::jmp_buf back;
};

NativeCore::NativeCore(Board& board, const gw_image* linked, std::string path, bool no_image)
    : board_(board), config_image_(linked), config_path_(std::move(path)), no_image_(no_image) {
    bus_ = gw_bus{this, bus_read, bus_write, bus_wait, bus_primask, bus_barrier, bus_wait_zero};
    access_cost_ = board_.config().access_cost;
    fast_poll_ = board_.config().fast_poll;
    ctx_ = std::make_unique<Context>();
    ahead_jump_ = std::make_unique<AheadJump>();
    load_image();
}

NativeCore::~NativeCore() {
    unload_image();
    if (ctx_ && ctx_->stack != nullptr) {
        munmap(ctx_->stack, ctx_->stack_size);
    }
}

// --- image ---------------------------------------------------------------------------------------

void NativeCore::load_image() {
    loaded_.reset();
    image_ = nullptr;
    tick_handler_ = nullptr;
    if (no_image_) {
        return;
    }
    const gw_image* linked = config_image_;
    std::string path = config_path_;
    if (linked == nullptr && path.empty()) {
        if (&gw_firmware != nullptr) {
            linked = gw_firmware();
        } else {
            path = Board::default_firmware_path();
        }
    }
    auto li = std::make_unique<LoadedImage>();
    if (linked != nullptr) {
        image_ = linked;
        li->ranges = writable_segments(linked->anchor, false);
    } else {
        // A private copy per load: dlopen of the same file would hand back the loaded object.
        std::ifstream in(path, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        if (!in.good() && !in.eof()) {
            bytes.clear();
        }
        if (bytes.empty()) {
            std::fprintf(stderr, "board: cannot read firmware image %s\n", path.c_str());
            std::abort();
        }
        li->fd = memfd_create("gw_firmware", MFD_CLOEXEC);
        if (li->fd < 0 ||
            write(li->fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            std::perror("board: memfd");
            std::abort();
        }
        std::string fdpath = "/proc/self/fd/" + std::to_string(li->fd);
        li->handle = dlopen(fdpath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (li->handle == nullptr) {
            std::fprintf(stderr, "board: dlopen %s: %s\n", path.c_str(), dlerror());
            std::abort();
        }
        auto entry = reinterpret_cast<const gw_image* (*)()>(dlsym(li->handle, "gw_firmware"));
        if (entry == nullptr) {
            std::fprintf(stderr, "board: %s has no gw_firmware\n", path.c_str());
            std::abort();
        }
        image_ = entry();
        link_map* lm = nullptr;
        dlinfo(li->handle, RTLD_DI_LINKMAP, &lm);
        li->ranges = writable_segments(lm->l_addr, true);
    }
    if (image_->abi_version != GW_IMAGE_ABI) {
        std::fprintf(stderr, "board: image ABI %u, expected %u\n", image_->abi_version,
                     static_cast<unsigned>(GW_IMAGE_ABI));
        std::abort();
    }
    loaded_ = std::move(li);
    tick_handler_ =
        image_->vector_count > CoreScs::kSysTick ? image_->vectors[CoreScs::kSysTick] : nullptr;
    if (linked != nullptr && image_->heap_reset != nullptr) {
        image_->heap_reset();
    }
}

void NativeCore::unload_image() {
    if (loaded_ && loaded_->handle != nullptr) {
        dlclose(loaded_->handle);
        close(loaded_->fd);
    }
    loaded_.reset();
    image_ = nullptr;
    tick_handler_ = nullptr;
}

// Turns a 32-bit firmware address into a host pointer by borrowing the anchor's upper bits, or
// returns null when the block is not wholly inside one known range.
uint8_t* NativeCore::resolve(uint32_t address, uint32_t length) {
    if (image_ == nullptr || !loaded_) {
        return nullptr;
    }
    uintptr_t anchor = image_->anchor;
    uintptr_t base = (anchor & ~static_cast<uintptr_t>(0xFFFFFFFFu)) | address;
    uintptr_t best = base;
    constexpr uintptr_t k4G = uintptr_t{1} << 32;
    auto dist = [&](uintptr_t c) { return c > anchor ? c - anchor : anchor - c; };
    // The block may lie across a 4 GiB boundary from the anchor, so the nearest candidate is
    // taken. With the anchor at 0x7F0100001000 and address 0xFFFFF000, base is 0x7F01FFFFF000, but
    // 0x7F00FFFFF000 is only 0x2000 away and wins.
    if (base >= k4G && dist(base - k4G) < dist(best)) {
        best = base - k4G;
    }
    if (base + k4G > base && dist(base + k4G) < dist(best)) {
        best = base + k4G;
    }
    auto inside = [&](uintptr_t b, uintptr_t e) { return best >= b && best + length <= e; };
    for (const Range& r : loaded_->ranges) {
        if (inside(r.begin, r.end)) {
            return reinterpret_cast<uint8_t*>(best);
        }
    }
    if (ctx_->stack != nullptr) {
        auto b = reinterpret_cast<uintptr_t>(ctx_->stack);
        if (inside(b, b + ctx_->stack_size)) {
            return reinterpret_cast<uint8_t*>(best);
        }
    }
    return nullptr;
}

// --- the core ------------------------------------------------------------------------------------

void NativeCore::check_exit() {
    if (pred_ != nullptr && (*pred_)()) {
        pred_held_ = true;
        switch_out(Exit::kLimit);
        return;
    }
    // A cut ends runs, not calls (a call goes on to its return).
    if (board_.now() >= limit_ || (board_.cut() && call_fn_ == nullptr)) {
        switch_out(Exit::kLimit);
    }
}

void NativeCore::take_interrupts() {
    CoreScs& scs = board_.core();
    Scheduler& sched = board_.scheduler();
    for (;;) {
        unsigned exc = scs.next_to_take(primask_);
        if (exc == 0) {
            return;
        }
        // Active before the handler runs, because the handler's own bus accesses come back here
        // through preempt(). Nested exceptions are thus ordinary recursion on the firmware's
        // stack, and next_to_take() decides which may nest.
        scs.activate(exc);
        board_.bump_epoch();
        Cycles at = sched.now() + CoreScs::kEntryCycles;
        board_.pace(at);
        sched.run_until(at);
        // Without an image or a vector the exception is still activated and deactivated, so it
        // does not stay pending for ever.
        gw_handler h =
            (image_ != nullptr && exc < image_->vector_count) ? image_->vectors[exc] : nullptr;
        if (h != nullptr) {
            h();
        }
        scs.deactivate(exc);
        // An interrupt that is taken again and again still lets the run end at its limit.
        check_exit();
    }
}

// The common access: nothing due before it ends, nothing pending, no predicate, the limit
// ahead. Time moves on by its cost and that is all; anything else goes through preempt().
inline void NativeCore::access(Cycles cost) {
    Scheduler& sched = board_.scheduler();
    const Cycles at = sched.now() + cost;
    if (batch_wraps_ == 0 && pred_ == nullptr && at < limit_ && sched.next_event_time() > at &&
        !board_.core().any_pending()) {
        sched.note_change();
        sched.advance(cost);
        return;
    }
    preempt(cost);
}

void NativeCore::flush_ticks() {
    board_.core().systick_took(batch_wraps_, batch_next_);
    batch_wraps_ = 0;
}

void NativeCore::preempt(Cycles cost) {
    if (batch_wraps_ != 0) {
        flush_ticks();
    }
    Scheduler& sched = board_.scheduler();
    sched.note_change();
    Cycles at = sched.now() + cost;
    if (sched.next_event_time() <= at) {
        board_.bump_epoch();
        board_.pace(at);
    }
    sched.run_until(at);
    if (board_.core().any_pending()) {
        take_interrupts();
    }
    // (Most accesses find no predicate and the limit ahead: no call for those.)
    if (pred_ != nullptr || sched.now() >= limit_) {
        check_exit();
    }
}

uint32_t NativeCore::core_read32(uint32_t address) {
    access(access_cost_);
    uint32_t v = board_.bus_read32(address);
    if (fast_poll_ && poll_.repeated(address, v, board_.epoch())) {
        // Nothing can change this value before the next event: go there.
        Scheduler& sched = board_.scheduler();
        Cycles target = std::min(sched.next_event_time(), limit_);
        if (target != kNever && target > sched.now()) {
            sched.run_until(board_.pace(target));
            board_.bump_epoch();
        }
        poll_.moved(board_.epoch());
    }
    return v;
}

void NativeCore::core_write32(uint32_t address, uint32_t value) {
    access(access_cost_);
    board_.bus_write32(address, value);
    // A write may have raised an interrupt line or pended an exception: take it now.
    if (board_.core().any_pending()) {
        take_interrupts();
    }
}

void NativeCore::core_wait() {
    if (batch_wraps_ != 0) {
        flush_ticks();
    }
    CoreScs& scs = board_.core();
    Scheduler& sched = board_.scheduler();
    sched.note_change();
    // As WFI: an interrupt that can be taken now ends the wait at once.
    if (scs.next_to_take(primask_) != 0) {
        take_interrupts();
        check_exit();
        return;
    }
    // The next event is SysTick's wrap, taken at once: its handler is called at its time
    // straight from here, without the wrap's event and the exception's bookkeeping (a busy
    // wait for a reply meets a wrap every millisecond).
    if (tick_handler_ != nullptr && scs.systick_next() && pred_ == nullptr &&
        board_.pace_factor() <= 0) {
        const Cycles at = scs.systick_hold(limit_, primask_);
        if (at != kNever) {
            board_.bump_epoch();
            sched.advance(at + CoreScs::kEntryCycles - sched.now());
            scs.systick_take();
            tick_handler_();
            scs.systick_release();
            board_.bump_epoch();
            if (scs.any_pending()) {
                take_interrupts();
            }
            if (sched.now() >= limit_) {
                check_exit();
            }
            return;
        }
    }
    Cycles target = std::min(sched.next_event_time(), limit_);
    if (target == kNever) {
        // Nothing will ever happen and no one set a limit: hand back to the host.
        switch_out(Exit::kStuck);
        return;
    }
    if (target > sched.now()) {
        sched.run_until(board_.pace(target));
    } else {
        sched.run_due();
    }
    board_.bump_epoch();
    if (scs.any_pending()) {
        take_interrupts();
    }
    check_exit();
}

// The thread waits for a word that the SysTick handler counts down: while the tick is all that
// happens, each wrap calls the handler at its time straight from here (one call per wrap, as the
// exception would), with no event, no exit to the waiting loop and no look at anything else.
void NativeCore::core_wait_zero(const volatile uint32_t* word) {
    while (*word != 0U) {
        if (!run_ticks(word)) {
            core_wait();
        }
    }
}

bool NativeCore::run_ticks(const volatile uint32_t* word) {
    if (tick_handler_ == nullptr) {
        return false;
    }
    CoreScs& scs = board_.core();
    Scheduler& sched = board_.scheduler();
    Cycles at = scs.systick_hold(limit_, primask_);
    if (at == kNever) {
        return false;
    }
    // Anything else due before the handler has been entered goes the ordinary way, and so does
    // whatever follows a handler that reached the board (a register, a wait, a mask) or made
    // something pending or scheduled (host code in a test's handler may): each of these moves
    // the queue's version. Paced, something from outside may come in while the board waits for
    // the wall clock: it goes the ordinary way too. The epoch moves once for the whole run: a
    // handler that reads a register ends the run, so no two reads see the same epoch across a
    // wrap.
    const bool paced = board_.pace_factor() > 0;
    const gw_handler handler = tick_handler_;
    board_.bump_epoch();
    bool ran = false;
    if (!paced && pred_ == nullptr) {
        // The common case, kept lean: the next event and the run's limit are known before the
        // first wrap, and one count tells whether the handler changed anything else.
        // SysTick's own account of the wraps is brought up to date once, at the end or when
        // the handler reaches the board (flush_ticks() from preempt() and core_wait()), not at
        // every wrap: nothing can look at it in between.
        const Cycles stop = std::min(sched.next_event_time(), limit_);
        const uint64_t version = sched.version();
        const Cycles period = scs.systick_period();
        do {
            sched.advance(at + CoreScs::kEntryCycles - sched.now());
            at += period;
            ++batch_wraps_;
            batch_next_ = at;
            handler();
        } while (*word != 0U && sched.version() == version && at + CoreScs::kEntryCycles < stop);
        flush_ticks();
        ran = true;
    } else {
        // Paced, the board may sleep through the wraps before the one whose handler ends the
        // wait, unless the outside speaks first: until then nothing the firmware does can be
        // seen. Which wrap that is, the handler itself tells, run ahead on the firmware's memory.
        // Not worth it for a wait that the next event or the run's end cuts shorter than the
        // board's ordinary sleep; not with a predicate, which may look at anything.
        Cycles quiet = 0;
        const Cycles horizon = std::min(sched.next_event_time(), limit_);
        const Cycles period = scs.systick_period();
        if (paced && pred_ == nullptr && loaded_ && loaded_->handle != nullptr && period > 0 &&
            horizon != kNever && horizon > at + from_ms(board_.config().pace_slack_ms)) {
            const uint64_t most = (horizon - at) / period + 1;
            const uint64_t wraps = look_ahead(word, most);
            if (wraps > 0) {
                // A wait that outlasts the horizon is quiet up to it.
                quiet = ahead_zero_ ? std::min(horizon, at + (wraps - 1) * period) : horizon;
            }
        }
        for (;;) {
            if (paced &&
                (board_.pace(at, quiet) < at || sched.next_event_time() <= at || board_.cut())) {
                break;
            }
            const uint64_t version = sched.version();
            sched.advance(at + CoreScs::kEntryCycles - sched.now());
            at = scs.systick_take();
            handler();
            ran = true;
            if (*word == 0U || sched.version() != version || (pred_ != nullptr && (*pred_)())) {
                break;
            }
            if (at + CoreScs::kEntryCycles >= std::min(sched.next_event_time(), limit_)) {
                break;
            }
        }
    }
    scs.systick_release();
    if (ran) {
        check_exit();
    }
    return ran;
}

// The image's own memory (its writable segments, the heap among them) and the firmware's frames
// on its stack are kept aside, the handler is called wrap after wrap until the word reads 0 or
// `most` wraps have run, and the memory is put back byte for byte: what the wraps will do when
// they come, as long as nothing else happens first. Returns the wraps counted (ahead_zero_: the
// last of them left the word at 0), 0 when the handler reached the board (a register, a wait, a
// mask), whose effects could not be put back.
uint64_t NativeCore::look_ahead(const volatile uint32_t* word, uint64_t most) {
    std::vector<Range> ranges = loaded_->ranges;
    const uintptr_t top = reinterpret_cast<uintptr_t>(ctx_->stack) + ctx_->stack_size;
    if (fw_frames_ > reinterpret_cast<uintptr_t>(ctx_->stack) && fw_frames_ < top) {
        ranges.push_back({fw_frames_, top});
    }
    std::vector<uint8_t>& kept = loaded_->kept;
    size_t size = 0;
    for (const Range& r : ranges) {
        size += r.end - r.begin;
    }
    kept.resize(size);
    uint8_t* k = kept.data();
    for (const Range& r : ranges) {
        std::memcpy(k, reinterpret_cast<const void*>(r.begin), r.end - r.begin);
        k += r.end - r.begin;
    }
    // The image reaches the board through bus_, which it was handed at attach().
    const gw_bus live = bus_;
    bus_ = gw_bus{this,          ahead_read, ahead_write,    ahead_wait,
                  ahead_primask, ahead_wait, ahead_wait_zero};
    if (setjmp(ahead_jump_->back) == 0) {
        run_ahead(word, most);
    } else {
        ahead_ = 0;
    }
    bus_ = live;
    // Only what differs is written back, in pieces that never straddle a page: the segments
    // begin with pages made read-only after relocation, which the handler cannot have changed.
    constexpr uintptr_t kChunk = 256;
    k = kept.data();
    for (const Range& r : ranges) {
        for (uintptr_t a = r.begin; a < r.end;) {
            const uintptr_t end = std::min(r.end, (a & ~(kChunk - 1)) + kChunk);
            auto* m = reinterpret_cast<uint8_t*>(a);
            if (std::memcmp(m, k, end - a) != 0) {
                std::memcpy(m, k, end - a);
            }
            k += end - a;
            a = end;
        }
    }
    return ahead_;
}

void NativeCore::run_ahead(const volatile uint32_t* word, uint64_t most) {
    ahead_ = 0;
    ahead_zero_ = false;
    while (ahead_ < most && !ahead_zero_) {
        tick_handler_();
        ++ahead_;
        ahead_zero_ = *word == 0U;
    }
}

void NativeCore::abandon_look_ahead() {
    // The handler's frames in between are the firmware's: plain C++ without destructors to run,
    // on memory that is put back.
    std::longjmp(ahead_jump_->back, 1);
}

void NativeCore::core_set_primask(uint32_t primask) {
    primask_ = primask & 1u;
    // preempt() looks at the pending exceptions with the new mask, so clearing PRIMASK takes at
    // once the interrupts it held back.
    preempt(1);
}

void NativeCore::core_barrier() {
    preempt(1);
}

// --- context -------------------------------------------------------------------------------------

void NativeCore::context_entry(unsigned lo, unsigned hi) {
    // makecontext passes int-sized arguments, so enter() splits the pointer: 0x7F0012345678
    // arrives as lo 0x12345678 and hi 0x7F00.
    auto* c = reinterpret_cast<NativeCore*>((static_cast<uintptr_t>(hi) << 32) | lo);
    c->context_main();
}

void NativeCore::context_main() {
    // Entry 1 is the reset handler. Before boot() it is skipped, and the context serves only
    // call() and interrupts.
    if (booted_ && image_ != nullptr && image_->vector_count > 1 && image_->vectors[1] != nullptr) {
        main_running_ = true;
        image_->vectors[1]();
        main_running_ = false;
    }
    for (;;) {
        if (call_fn_ != nullptr) {
            const std::function<void()>* fn = call_fn_;
            call_running_ = true;
            (*fn)();
            call_running_ = false;
            // Cleared before leaving, so that the host can place another call; that one is picked
            // up when the loop continues.
            call_fn_ = nullptr;
            switch_out(Exit::kCallDone);
            continue;
        }
        // Idle, as in WFI: time runs to the next event.
        core_wait();
    }
}

void NativeCore::enter() {
    if (ctx_->stack == nullptr) {
        ctx_->stack_size = kStackSize;
        ctx_->stack = MAP_FAILED;
        // Near the image, so that the DMA can reach buffers on the firmware's stack by their
        // 32-bit addresses as well (resolve() takes the candidate nearest the image).
        if (image_ != nullptr) {
            const uintptr_t base = image_->anchor & ~static_cast<uintptr_t>(0xFFFFF);
            // 512 MiB or 1 GiB to either side. Staying under 2 GiB, half of the 32-bit span, is
            // what makes the true address the nearest candidate in resolve().
            const intptr_t offsets[] = {-(intptr_t{1} << 29), intptr_t{1} << 29,
                                        -(intptr_t{1} << 30), intptr_t{1} << 30};
            for (intptr_t off : offsets) {
                auto hint = reinterpret_cast<void*>(base + static_cast<uintptr_t>(off));
                void* p =
                    mmap(hint, kStackSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_FIXED_NOREPLACE, -1, 0);
                if (p == hint) {
                    ctx_->stack = p;
                    break;
                }
                if (p != MAP_FAILED) {
                    munmap(p, kStackSize);  // an old kernel took the hint as a mere hint
                }
            }
        }
        if (ctx_->stack == MAP_FAILED) {
            // Anywhere will do to run the firmware, but resolve() may then not find buffers on its
            // stack.
            ctx_->stack = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        }
        if (ctx_->stack == MAP_FAILED) {
            std::perror("board: stack");
            std::abort();
        }
        // A guard page at the bottom turns an overflow into a crash, not corruption.
        mprotect(ctx_->stack, 4096, PROT_NONE);
        fresh_context_ = true;
    }
    if (fresh_context_) {
        fresh_context_ = false;
        // makecontext needs a context that getcontext has filled in. Rebuilding it over the same
        // stack drops whatever frames the old one had.
        getcontext(&ctx_->fw);
        ctx_->fw.uc_stack.ss_sp = ctx_->stack;
        ctx_->fw.uc_stack.ss_size = ctx_->stack_size;
        // With no successor, returning from context_main() would end the thread; its endless loop
        // prevents that.
        ctx_->fw.uc_link = nullptr;
        auto self = reinterpret_cast<uintptr_t>(this);
        makecontext(&ctx_->fw, reinterpret_cast<void (*)()>(&NativeCore::context_entry), 2,
                    static_cast<unsigned>(self & 0xFFFFFFFFu), static_cast<unsigned>(self >> 32));
    }
    // Bound on each entry and released on each exit, so that boards sharing one linked image can
    // take turns.
    if (image_ != nullptr && image_->attach != nullptr) {
        image_->attach(&bus_);
    }
    exit_ = Exit::kNone;
    in_context_ = true;
    swapcontext(&ctx_->host, &ctx_->fw);
    in_context_ = false;
    if (image_ != nullptr && image_->detach != nullptr) {
        image_->detach();
    }
    if (exit_ == Exit::kReset) {
        // Done on the host's stack: reloading the image from the firmware's own context would
        // unmap the code being executed.
        board_.complete_reset();
    }
}

void NativeCore::switch_out(Exit why) {
    exit_ = why;
    swapcontext(&ctx_->fw, &ctx_->host);
    // Back in: another board may have bound the (shared, linked) image to itself meanwhile.
}

void NativeCore::boot() {
    flush_ticks();
    booted_ = true;
    fresh_context_ = true;
    board_.core().clear_active();
    call_fn_ = nullptr;
    call_running_ = false;
    main_running_ = false;
    primask_ = 0;
}

bool NativeCore::run(Cycles end, const std::function<bool()>* pred) {
    pred_ = pred;
    pred_held_ = false;
    while (board_.now() < end && !pred_held_) {
        limit_ = end;
        enter();
        if (exit_ == Exit::kStuck || board_.cut()) {
            break;
        }
    }
    pred_ = nullptr;
    limit_ = 0;
    return pred_held_;
}

bool NativeCore::call(const std::function<void()>& fn, Cycles end) {
    // There is one firmware stack, so a call is refused while the reset handler has not returned
    // or another call is outstanding.
    if (main_running_ || call_fn_ != nullptr) {
        return false;
    }
    call_fn_ = &fn;
    unsigned resets_before = board_.reset_count();
    bool done = false;
    for (;;) {
        limit_ = end;
        enter();
        // Tested before the limit, so a function that finishes just as time runs out still counts
        // as done.
        if (exit_ == Exit::kCallDone) {
            done = true;
            break;
        }
        // A reset drops call_fn_ and the stack with it, so the function can no longer finish.
        if (exit_ == Exit::kStuck || board_.reset_count() != resets_before || board_.now() >= end) {
            break;
        }
    }
    limit_ = 0;
    if (!done && board_.reset_count() == resets_before) {
        // Suspended: it must not run later against a function object that is gone.
        std::fprintf(stderr, "board: called function did not return\n");
        fresh_context_ = true;
        // The function may have been left inside an interrupt handler; its exception would
        // otherwise stay active and hold back others.
        board_.core().clear_active();
        call_fn_ = nullptr;
        call_running_ = false;
    }
    return done;
}

// --- reset ---------------------------------------------------------------------------------------

void NativeCore::leave_for_reset() {
    // The firmware's stack is abandoned where it stands.
    switch_out(Exit::kReset);
    std::abort();  // never resumed
}

void NativeCore::after_reset(ResetCause) {
    primask_ = 0;
    batch_wraps_ = 0;  // SysTick was reset with the chip
    fresh_context_ = true;
    call_fn_ = nullptr;
    call_running_ = false;
    main_running_ = false;
    bool linked = loaded_ && loaded_->handle == nullptr;
    if (!linked) {
        unload_image();
        load_image();
    } else if (image_ != nullptr && image_->heap_reset != nullptr) {
        image_->heap_reset();
    }
}

}  // namespace sim
