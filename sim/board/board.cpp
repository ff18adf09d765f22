#include "board.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "backup.h"
#include "chip_info.h"
#include "core_scs.h"
#include "dma.h"
#include "fwdgt.h"
#include "gpio.h"
#include "rcu.h"
#include "serial_log.h"
#include "usart.h"
#include "vcd.h"

// The linked image, when the program links gw_firmware_linked; null otherwise.
#pragma weak gw_firmware

namespace sim {

namespace {

constexpr size_t kStackSize = 1u << 20;

// Peripheral bases.
constexpr uint32_t kAfioBase = 0x40010000, kExtiBase = 0x40010400, kGpioBase = 0x40010800,
                   kRcuBase = 0x40021000, kFmcBase = 0x40022000, kFwdgtBase = 0x40003000,
                   kScsBase = 0xE000E000, kChipInfoBase = 0x1FFFF7E0, kUsart0Base = 0x40013800,
                   kUsart1Base = 0x40004400, kUsart2Base = 0x40004800, kDma0Base = 0x40020000;
constexpr uint32_t kBkpBase = 0x40006C00, kPmuBase = 0x40007000;
constexpr unsigned kUsart0Irq = 37, kUsart1Irq = 38, kUsart2Irq = 39, kDma0Channel0Irq = 11;

int64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint32_t bus_read(void* b, uint32_t a) {
    return static_cast<Board*>(b)->core_read32(a);
}
void bus_write(void* b, uint32_t a, uint32_t v) {
    static_cast<Board*>(b)->core_write32(a, v);
}
void bus_wait(void* b) {
    static_cast<Board*>(b)->core_wait();
}
void bus_primask(void* b, uint32_t m) {
    static_cast<Board*>(b)->core_set_primask(m);
}
void bus_barrier(void* b) {
    static_cast<Board*>(b)->core_barrier();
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
                return 0;
            }
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W)) {
                    uintptr_t b = info->dlpi_addr + ph.p_vaddr;
                    q->out.push_back({b, b + ph.p_memsz});
                }
            }
            return 1;
        },
        &q);
    return q.out;
}

}  // namespace

const char* to_string(ResetCause cause) {
    switch (cause) {
        case ResetCause::kPowerOn:
            return "power-on";
        case ResetCause::kSoftware:
            return "software";
        case ResetCause::kWatchdog:
            return "watchdog";
        case ResetCause::kFault:
            return "fault";
        case ResetCause::kExternal:
            return "external";
    }
    return "?";
}

struct Board::Context {
    ucontext_t host{};
    ucontext_t fw{};
    void* stack = nullptr;
    size_t stack_size = 0;
};

struct Board::LoadedImage {
    void* handle = nullptr;
    int fd = -1;
    std::vector<Range> ranges;
};

std::string Board::default_firmware_path() {
#ifdef GW_FIRMWARE_SO
    return GW_FIRMWARE_SO;
#else
    return {};
#endif
}

Board::Board(BoardConfig config) : config_(std::move(config)) {
    rcu_ = std::make_unique<Rcu>(sched_, config_.hxtal_starts);
    for (unsigned p = 0; p < 5; ++p) {
        gpio_[p] = std::make_unique<Gpio>(static_cast<char>('A' + p));
    }
    afio_ = std::make_unique<Afio>();
    scs_ = std::make_unique<CoreScs>(sched_);
    exti_ = std::make_unique<Exti>(*this);
    fwdgt_ = std::make_unique<Fwdgt>(sched_);
    pins_ =
        std::make_unique<Pins>(std::array<Gpio*, 5>{gpio_[0].get(), gpio_[1].get(), gpio_[2].get(),
                                                    gpio_[3].get(), gpio_[4].get()},
                               *afio_, *exti_);

    auto* info = new ChipInfo(config_.unique_id);
    owned_.emplace_back(info);
    auto* fmc = new Fmc();
    owned_.emplace_back(fmc);
    auto* pmu = new Pmu();
    owned_.emplace_back(pmu);
    auto* bkp = new Bkp(*pmu);
    owned_.emplace_back(bkp);

    using namespace rcu_reg;
    map(kScsBase, 0x1000, scs_.get());
    map(kChipInfoBase, 0x20, info);
    map(kRcuBase, 0x400, rcu_.get());
    map(kFmcBase, 0x400, fmc);
    map(kFwdgtBase, 0x400, fwdgt_.get());
    map(kBkpBase, 0x400, bkp, kApb1En, 1u << 27);
    map(kPmuBase, 0x400, pmu, kApb1En, 1u << 28, kApb1Rst, 1u << 28);
    map(kExtiBase, 0x400, exti_.get());
    map(kAfioBase, 0x400, afio_.get(), kApb2En, 1u << 0, kApb2Rst, 1u << 0);
    for (unsigned p = 0; p < 5; ++p) {
        map(kGpioBase + 0x400 * p, 0x400, gpio_[p].get(), kApb2En, 1u << (2 + p), kApb2Rst,
            1u << (2 + p));
    }

    // The serial ports: USART0 on APB2, USART1 and USART2 on APB1; DMA0 serves USART0's receive
    // requests on channel 4 and its transmit requests on channel 3, as the chip wires them.
    struct PortSpec {
        uint32_t base;
        unsigned irq;
        bool apb2;
        uint32_t bit;
    };
    const PortSpec ports[3] = {{kUsart0Base, kUsart0Irq, true, 1u << 14},
                               {kUsart1Base, kUsart1Irq, false, 1u << 17},
                               {kUsart2Base, kUsart2Irq, false, 1u << 18}};
    for (unsigned n = 0; n < 3; ++n) {
        const PortSpec& p = ports[n];
        std::function<uint32_t()> pclk;
        if (p.apb2) {
            pclk = [this] { return rcu_->apb2_hz(); };
        } else {
            pclk = [this] { return rcu_->apb1_hz(); };
        }
        auto* u = new Usart(sched_, *this, p.irq, "usart" + std::to_string(n), std::move(pclk));
        owned_.emplace_back(u);
        usart_[n] = u;
        map(p.base, 0x400, u, p.apb2 ? kApb2En : kApb1En, p.bit, p.apb2 ? kApb2Rst : kApb1Rst,
            p.bit);
    }
    auto* dma = new Dma(sched_, *this, *this, *this, kDma0Channel0Irq, "dma0");
    owned_.emplace_back(dma);
    dma0_ = dma;
    map(kDma0Base, 0x400, dma, kAhbEn, 1u << 0);
    connect_dma_rx(*usart_[0], *dma, 4);
    connect_dma_tx(*usart_[0], *dma, 3);

    rcu_->on_gate_change = [this](uint32_t reg, uint32_t old_value, uint32_t value) {
        apply_rcu_resets(reg, old_value, value);
    };
    scs_->on_reset_request = [this] { reset(ResetCause::kSoftware); };
    fwdgt_->on_expire = [this] { reset(ResetCause::kWatchdog); };

    if (!config_.vcd_path.empty()) {
        vcd_ = std::make_unique<Vcd>(config_.vcd_path);
        auto ids = std::make_shared<std::array<int, 80>>();
        for (unsigned p = 0; p < 5; ++p) {
            for (unsigned n = 0; n < 16; ++n) {
                (*ids)[p * 16 + n] = vcd_->add(
                    "gpio", std::string("P") + static_cast<char>('A' + p) + std::to_string(n), 1,
                    gpio_[p]->level(n));
            }
        }
        static_cast<Pins*>(pins_.get())->watch_all([this, ids](char port, unsigned pin, bool lv) {
            vcd_->change((*ids)[static_cast<unsigned>(port - 'A') * 16 + pin], lv, sched_.now());
        });
    }

    if (!config_.serial_log_path.empty()) {
        std::ostream* out = &std::cout;
        if (config_.serial_log_path != "-") {
            serial_log_file_ = std::make_unique<std::ofstream>(config_.serial_log_path);
            out = serial_log_file_.get();
        }
        serial_log_ = std::make_unique<SerialLog>(
            sched_, *out,
            config_.serial_log_bytes ? SerialLog::Style::kBytes : SerialLog::Style::kBursts);
        for (unsigned n = 0; n < 3; ++n) {
            const std::string port = "USART" + std::to_string(n);
            usart_[n]->set_monitors(serial_log_->tap(port, "tx"), serial_log_->tap(port, "rx"));
        }
    }

    bus_ = gw_bus{this, bus_read, bus_write, bus_wait, bus_primask, bus_barrier};
    ctx_ = std::make_unique<Context>();
    load_image();
    resets_.push_back({ResetCause::kPowerOn, 0, {}});
    if (config_.fwdgt_prestarted) {
        fwdgt_->start(config_.fwdgt_prescaler, config_.fwdgt_reload);
    }
}

Board::~Board() {
    if (vcd_) {
        vcd_->flush();
    }
    if (serial_log_) {
        serial_log_->flush();
    }
    unload_image();
    if (ctx_ && ctx_->stack != nullptr) {
        munmap(ctx_->stack, ctx_->stack_size);
    }
}

// --- image ---------------------------------------------------------------------------------------

void Board::load_image() {
    loaded_.reset();
    image_ = nullptr;
    if (config_.no_image) {
        return;
    }
    const gw_image* linked = config_.image;
    std::string path = config_.firmware_path;
    if (linked == nullptr && path.empty()) {
        if (&gw_firmware != nullptr) {
            linked = gw_firmware();
        } else {
            path = default_firmware_path();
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
    if (linked != nullptr && image_->heap_reset != nullptr) {
        image_->heap_reset();
    }
}

void Board::unload_image() {
    if (loaded_ && loaded_->handle != nullptr) {
        dlclose(loaded_->handle);
        close(loaded_->fd);
    }
    loaded_.reset();
    image_ = nullptr;
}

uint8_t* Board::resolve(uint32_t address, uint32_t length) {
    if (image_ == nullptr || !loaded_) {
        return nullptr;
    }
    uintptr_t anchor = image_->anchor;
    uintptr_t base = (anchor & ~static_cast<uintptr_t>(0xFFFFFFFFu)) | address;
    uintptr_t best = base;
    constexpr uintptr_t k4G = uintptr_t{1} << 32;
    auto dist = [&](uintptr_t c) { return c > anchor ? c - anchor : anchor - c; };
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

// --- bus -----------------------------------------------------------------------------------------

void Board::map(uint32_t base, uint32_t size, BusDevice* device, uint32_t clock_reg,
                uint32_t clock_bit, uint32_t reset_reg, uint32_t reset_bit) {
    regions_.push_back({base, size, device, clock_reg, clock_bit, reset_reg, reset_bit});
    last_region_ = nullptr;
}

Board::Region* Board::find(uint32_t address) {
    if (last_region_ != nullptr && address - last_region_->base < last_region_->size) {
        return last_region_;
    }
    for (Region& r : regions_) {
        if (address - r.base < r.size) {
            last_region_ = &r;
            return &r;
        }
    }
    return nullptr;
}

bool Board::clocked(const Region& r) {
    return r.clock_reg == 0 || (rcu_->reg(r.clock_reg) & r.clock_bit) != 0;
}

void Board::apply_rcu_resets(uint32_t reg, uint32_t old_value, uint32_t value) {
    if (reg != rcu_reg::kApb1Rst && reg != rcu_reg::kApb2Rst) {
        return;
    }
    uint32_t raised = value & ~old_value;
    for (Region& r : regions_) {
        if (r.reset_reg == reg && (raised & r.reset_bit)) {
            r.device->reset();
        }
    }
}

void Board::note_unmapped(uint32_t address, bool write) {
    // A few lines help find a block that has no model yet; a flood would hide everything else.
    if (unmapped_++ < 5) {
        std::fprintf(stderr, "board: %s of unmapped address 0x%08X at %llu cycles\n",
                     write ? "write" : "read", address,
                     static_cast<unsigned long long>(sched_.now()));
    }
}

uint32_t Board::bus_read32(uint32_t address) {
    Region* r = find(address);
    if (r == nullptr) {
        note_unmapped(address, false);
        return 0;
    }
    if (!clocked(*r)) {
        return 0;
    }
    return r->device->read32(address - r->base);
}

void Board::bus_write32(uint32_t address, uint32_t value) {
    Region* r = find(address);
    if (r == nullptr) {
        note_unmapped(address, true);
        return;
    }
    if (!clocked(*r)) {
        return;
    }
    ++epoch_;
    r->device->write32(address - r->base, value);
}

void Board::set_irq_level(unsigned irq, bool asserted) {
    scs_->set_irq_level(irq, asserted);
}

PinBus& Board::pins() {
    return *pins_;
}

Gpio& Board::gpio(char port) {
    unsigned p = static_cast<unsigned>(port - 'A');
    if (p >= 5) {
        std::abort();
    }
    return *gpio_[p];
}

Usart* Board::usart(unsigned n) {
    return n < 3 ? usart_[n] : nullptr;
}
Dma* Board::dma0() {
    return dma0_;
}

unsigned Board::active_exception() const {
    return scs_->active_exception();
}

void Board::on_reset(std::function<void(const ResetRecord&)> fn) {
    reset_listeners_.push_back(std::move(fn));
}

// --- the core ------------------------------------------------------------------------------------

void Board::pace(Cycles target) {
    if (!config_.realtime) {
        return;
    }
    int64_t due = wall_origin_ns_ + static_cast<int64_t>(to_s(target - virt_origin_) * 1e9);
    int64_t now = wall_ns();
    if (due > now + 100'000) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
    }
}

void Board::check_exit() {
    if (pred_ != nullptr && (*pred_)()) {
        pred_held_ = true;
        switch_out(Exit::kLimit);
        return;
    }
    if (sched_.now() >= limit_) {
        switch_out(Exit::kLimit);
    }
}

void Board::take_interrupts() {
    for (;;) {
        unsigned exc = scs_->next_to_take(primask_);
        if (exc == 0) {
            return;
        }
        scs_->activate(exc);
        ++epoch_;
        Cycles at = sched_.now() + CoreScs::kEntryCycles;
        pace(at);
        sched_.run_until(at);
        gw_handler h =
            (image_ != nullptr && exc < image_->vector_count) ? image_->vectors[exc] : nullptr;
        if (h != nullptr) {
            h();
        }
        scs_->deactivate(exc);
        // An interrupt that is taken again and again still lets the run end at its limit.
        check_exit();
    }
}

void Board::preempt(Cycles cost) {
    Cycles at = sched_.now() + cost;
    if (sched_.next_event_time() <= at) {
        ++epoch_;
        pace(at);
    }
    sched_.run_until(at);
    if (scs_->any_pending()) {
        take_interrupts();
    }
    check_exit();
}

uint32_t Board::core_read32(uint32_t address) {
    preempt(config_.access_cost);
    uint32_t v = bus_read32(address);
    if (config_.fast_poll) {
        if (address == poll_addr_ && v == poll_value_ && epoch_ == poll_epoch_) {
            if (++poll_repeats_ >= 8) {
                // Nothing can change this value before the next event: go there.
                Cycles target = std::min(sched_.next_event_time(), limit_);
                if (target != kNever && target > sched_.now()) {
                    pace(target);
                    sched_.run_until(target);
                    ++epoch_;
                }
                poll_repeats_ = 0;
            }
        } else {
            poll_addr_ = address;
            poll_value_ = v;
            poll_repeats_ = 0;
        }
        poll_epoch_ = epoch_;
    }
    return v;
}

void Board::core_write32(uint32_t address, uint32_t value) {
    preempt(config_.access_cost);
    bus_write32(address, value);
    // A write may have raised an interrupt line or pended an exception: take it now.
    if (scs_->any_pending()) {
        take_interrupts();
    }
}

void Board::core_wait() {
    // As WFI: an interrupt that can be taken now ends the wait at once.
    if (scs_->next_to_take(primask_) != 0) {
        take_interrupts();
        check_exit();
        return;
    }
    Cycles target = std::min(sched_.next_event_time(), limit_);
    if (target == kNever) {
        // Nothing will ever happen and no one set a limit: hand back to the host.
        switch_out(Exit::kStuck);
        return;
    }
    if (target > sched_.now()) {
        pace(target);
        sched_.run_until(target);
    } else {
        sched_.run_due();
    }
    ++epoch_;
    if (scs_->any_pending()) {
        take_interrupts();
    }
    check_exit();
}

void Board::core_set_primask(uint32_t primask) {
    primask_ = primask & 1u;
    preempt(1);
}

void Board::core_barrier() {
    preempt(1);
}

// --- context -------------------------------------------------------------------------------------

void Board::context_entry(unsigned lo, unsigned hi) {
    auto* b = reinterpret_cast<Board*>((static_cast<uintptr_t>(hi) << 32) | lo);
    b->context_main();
}

void Board::context_main() {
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
            call_fn_ = nullptr;
            switch_out(Exit::kCallDone);
            continue;
        }
        // Idle, as in WFI: time runs to the next event.
        core_wait();
    }
}

void Board::enter() {
    if (ctx_->stack == nullptr) {
        ctx_->stack_size = kStackSize;
        ctx_->stack = MAP_FAILED;
        // Near the image, so that the DMA can reach buffers on the firmware's stack by their
        // 32-bit addresses as well (resolve() takes the candidate nearest the image).
        if (image_ != nullptr) {
            const uintptr_t base = image_->anchor & ~static_cast<uintptr_t>(0xFFFFF);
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
        getcontext(&ctx_->fw);
        ctx_->fw.uc_stack.ss_sp = ctx_->stack;
        ctx_->fw.uc_stack.ss_size = ctx_->stack_size;
        ctx_->fw.uc_link = nullptr;
        auto self = reinterpret_cast<uintptr_t>(this);
        makecontext(&ctx_->fw, reinterpret_cast<void (*)()>(&Board::context_entry), 2,
                    static_cast<unsigned>(self & 0xFFFFFFFFu), static_cast<unsigned>(self >> 32));
    }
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
        do_reset();
    }
}

void Board::switch_out(Exit why) {
    exit_ = why;
    swapcontext(&ctx_->fw, &ctx_->host);
    // Back in: another board may have bound the (shared, linked) image to itself meanwhile.
}

void Board::boot() {
    booted_ = true;
    fresh_context_ = true;
    scs_->clear_active();
    call_fn_ = nullptr;
    call_running_ = false;
    main_running_ = false;
    primask_ = 0;
}

void Board::run_for(Cycles cycles) {
    run(nullptr, cycles);
}

bool Board::run_until(const std::function<bool()>& pred, Cycles limit) {
    if (pred()) {
        return true;
    }
    return run(&pred, limit);
}

bool Board::run(const std::function<bool()>* pred, Cycles limit) {
    Cycles end = limit > kNever - sched_.now() ? kNever : sched_.now() + limit;
    virt_origin_ = sched_.now();
    wall_origin_ns_ = wall_ns();
    pred_ = pred;
    pred_held_ = false;
    while (sched_.now() < end && !pred_held_) {
        limit_ = end;
        enter();
        if (exit_ == Exit::kStuck) {
            break;
        }
    }
    pred_ = nullptr;
    limit_ = 0;
    return pred_held_;
}

bool Board::call(const std::function<void()>& fn, Cycles limit) {
    if (main_running_ || call_fn_ != nullptr) {
        return false;
    }
    Cycles end = limit > kNever - sched_.now() ? kNever : sched_.now() + limit;
    virt_origin_ = sched_.now();
    wall_origin_ns_ = wall_ns();
    call_fn_ = &fn;
    unsigned resets_before = reset_count();
    bool done = false;
    for (;;) {
        limit_ = end;
        enter();
        if (exit_ == Exit::kCallDone) {
            done = true;
            break;
        }
        if (exit_ == Exit::kStuck || reset_count() != resets_before || sched_.now() >= end) {
            break;
        }
    }
    limit_ = 0;
    if (!done && reset_count() == resets_before) {
        // Suspended: it must not run later against a function object that is gone.
        std::fprintf(stderr, "board: called function did not return\n");
        fresh_context_ = true;
        scs_->clear_active();
        call_fn_ = nullptr;
        call_running_ = false;
    }
    return done;
}

// --- reset ---------------------------------------------------------------------------------------

void Board::reset(ResetCause cause, std::string detail) {
    pending_reset_ = {cause, sched_.now(), std::move(detail)};
    if (in_context_) {
        // The firmware's stack is abandoned where it stands.
        switch_out(Exit::kReset);
        std::abort();  // never resumed
    }
    do_reset();
}

void Board::fault(const std::string& detail) {
    reset(ResetCause::kFault, detail);
}

void Board::reset_models() {
    for (Region& r : regions_) {
        if (r.device != scs_.get()) {
            r.device->reset();
        }
    }
    scs_->reset();
    primask_ = 0;
}

void Board::do_reset() {
    ResetRecord rec = pending_reset_;
    switch (rec.cause) {
        case ResetCause::kSoftware:
            rcu_->set_reset_flag(rcu_reg::kSwRstF);
            break;
        case ResetCause::kWatchdog:
            rcu_->set_reset_flag(rcu_reg::kFwdgtRstF);
            break;
        default:
            rcu_->set_reset_flag(rcu_reg::kEpRstF);
            break;
    }
    reset_models();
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
    if (config_.fwdgt_prestarted) {
        fwdgt_->start(config_.fwdgt_prescaler, config_.fwdgt_reload);
    }
    resets_.push_back(rec);
    for (auto& fn : reset_listeners_) {
        fn(rec);
    }
}

}  // namespace sim
