#include "board.h"

#include <ext/stdio_filebuf.h>
#include <fcntl.h>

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
#include "emulated_core.h"
#include "fwdgt.h"
#include "gpio.h"
#include "native_core.h"
#include "io/wait_loop.h"
#include "rcu.h"
#include "serial_log.h"
#include "usart.h"
#include "vcd.h"

namespace sim {

namespace {

// A file written through a stream, opened close-on-exec (an ofstream cannot be).
class CloseOnExecFile : public std::ostream {
  public:
    explicit CloseOnExecFile(const std::string& path)
        : std::ostream(nullptr),
          buf_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644),
               std::ios::out) {
        rdbuf(&buf_);
        if (!buf_.is_open()) {
            setstate(std::ios::badbit);
        }
    }

  private:
    __gnu_cxx::stdio_filebuf<char> buf_;
};

// Peripheral bases.
constexpr uint32_t kAfioBase = 0x40010000, kExtiBase = 0x40010400, kGpioBase = 0x40010800,
                   kRcuBase = 0x40021000, kFmcBase = 0x40022000, kFwdgtBase = 0x40003000,
                   kScsBase = 0xE000E000, kChipInfoBase = 0x1FFFF7E0, kUsart0Base = 0x40013800,
                   kUsart1Base = 0x40004400, kUsart2Base = 0x40004800, kDma0Base = 0x40020000;
constexpr uint32_t kBkpBase = 0x40006C00, kPmuBase = 0x40007000;
constexpr unsigned kUsart0Irq = 37, kUsart1Irq = 38, kUsart2Irq = 39, kDma0Channel0Irq = 11;

// The steady clock never steps backwards, so pacing is not upset when the host's time of day is
// adjusted.
int64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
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

// Only the fixed-length parts go through the small buffers; kind and symbol are joined as strings,
// so a long symbol is not cut. Address 0 counts as no address and is left out.
std::string to_string(const FaultRecord& f) {
    char head[96];
    std::snprintf(head, sizeof head, " at PC 0x%08X in ", f.pc);
    std::string out = f.kind + head + (f.symbol.empty() ? "?" : f.symbol);
    if (f.address != 0) {
        char tail[32];
        std::snprintf(tail, sizeof tail, ", address 0x%08X", f.address);
        out += tail;
    }
    return out;
}

std::string Board::default_firmware_path() {
#ifdef GW_FIRMWARE_SO
    return GW_FIRMWARE_SO;
#else
    return {};
#endif
}

Board::Board(BoardConfig config) : config_(std::move(config)) {
    pace_factor_ = config_.realtime ? 1 : 0;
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
        // The board's signals by function, grouped by peripheral, then every other pin.
        for (const auto& sig : kBoardSignals) {
            const unsigned p = static_cast<unsigned>(sig.pin.port - 'A');
            (*ids)[p * 16 + sig.pin.number] =
                vcd_->add(sig.peripheral, sig.name, 1, gpio_[p]->level(sig.pin.number));
        }
        for (unsigned p = 0; p < 5; ++p) {
            for (unsigned n = 0; n < 16; ++n) {
                const Pin pin{static_cast<char>('A' + p), static_cast<uint8_t>(n)};
                if (board_signal(pin) == nullptr) {
                    (*ids)[p * 16 + n] = vcd_->add("gpio", pin.to_string(), 1, gpio_[p]->level(n));
                }
            }
        }
        static_cast<Pins*>(pins_.get())->watch_all([this, ids](char port, unsigned pin, bool lv) {
            vcd_->change((*ids)[static_cast<unsigned>(port - 'A') * 16 + pin], lv, sched_.now());
        });
    }

    if (!config_.serial_log_path.empty()) {
        std::ostream* out = &std::cout;
        if (config_.serial_log_path != "-") {
            // Close-on-exec, so that no program the runner starts holds the log open.
            serial_log_file_ = std::make_unique<CloseOnExecFile>(config_.serial_log_path);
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

    if (!config_.elf_path.empty() && !config_.no_image) {
        auto emulated = std::make_unique<EmulatedCore>(*this, config_.elf_path);
        emulated_ = emulated.get();
        core_ = std::move(emulated);
    } else {
        core_ = std::make_unique<NativeCore>(*this, config_.image, config_.firmware_path,
                                             config_.no_image);
    }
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
    // The core is destroyed here, ahead of the automatic destruction of the members, because it
    // refers to this board and its models.
    core_.reset();
}

uint8_t* Board::resolve(uint32_t address, uint32_t length) {
    return core_->resolve(address, length);
}

// --- bus -----------------------------------------------------------------------------------------

void Board::map(uint32_t base, uint32_t size, BusDevice* device, uint32_t clock_reg,
                uint32_t clock_bit, uint32_t reset_reg, uint32_t reset_bit) {
    regions_.push_back({base, size, device, clock_reg, clock_bit, reset_reg, reset_bit,
                        clock_reg == 0 ? nullptr : rcu_->word(clock_reg)});
    last_region_ = nullptr;
}

Board::Region* Board::find(uint32_t address) {
    // The subtraction is unsigned, so one comparison checks both ends: with base 0x40010800,
    // address 0x400107FC wraps to 0xFFFFFFFC and fails. The last region hit is tried first, as
    // accesses tend to cluster.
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
    return r.clock_word == nullptr || (*r.clock_word & r.clock_bit) != 0;
}

void Board::apply_rcu_resets(uint32_t reg, uint32_t old_value, uint32_t value) {
    if (reg != rcu_reg::kApb1Rst && reg != rcu_reg::kApb2Rst) {
        return;
    }
    // Only bits going from 0 to 1 reset a peripheral. On APB2, a change from 0x04 to 0x0C raises
    // 0x08 and resets port B alone; port A, whose bit was already set, is left as it is.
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
    // A peripheral without its clock reads as zero and loses writes, without the message an
    // unmapped address gets.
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
    // Counts just the writes that reach a model; unmapped and unclocked ones return before this.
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
    // A letter below 'A' wraps to a large number, so the one check rejects both sides.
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

bool Board::booted() const {
    return core_->booted();
}

const gw_image* Board::image() const {
    return core_->image();
}

uint32_t Board::primask() const {
    return core_->primask();
}

DebugTarget* Board::debug_target() {
    return core_->debug_target();
}

void Board::record_fault(FaultRecord fault) {
    // A fault loop can fault millions of times: the first few tell the story.
    if (fault_count_++ < 8) {
        std::fprintf(stderr, "board: %s at %llu cycles\n", to_string(fault).c_str(),
                     static_cast<unsigned long long>(sched_.now()));
        // The move comes after the message, which still needs the record. The kept faults go into
        // the next reset's record, and the count starts again there.
        faults_.push_back(std::move(fault));
    }
}

void Board::on_reset(std::function<void(const ResetRecord&)> fn) {
    reset_listeners_.push_back(std::move(fn));
}

// --- the core ------------------------------------------------------------------------------------

Cycles Board::pace_to_wall(Cycles target, Cycles quiet) {
    const int64_t due = wall_of(target);
    const int64_t slack = int64_t{config_.pace_slack_ms} * 1'000'000;
    WaitLoop& loop = WaitLoop::current();
    int64_t now = WaitLoop::now_ns();
    quiet = std::min(quiet, sched_.next_event_time());
    if (quiet > target && !input_waiting_ && due > now) {
        const int64_t until = wall_of(quiet);
        if (until > due) {
            // Nothing but the ticks of a wait before `quiet`: one sleep, up to its end or until
            // something from outside is ready. That is served only once the clock has caught up
            // with the wall clock (the caller runs the ticks in between at once), so that what it
            // schedules lands at the instant it came, not at the first tick of the sleep.
            const uint64_t sleeps = loop.stats().sleeps;
            const uint64_t signals = loop.stats().signals;
            input_waiting_ = loop.sleep_until_ready(until);
            pace_stats_.sleeps += loop.stats().sleeps - sleeps;
            cut_ = cut_ || (cut_on_input_ && loop.stats().signals != signals);
            now = WaitLoop::now_ns();
            last_wake_ns_ = now;
            quiet_until_ = quiet;
            see_wall(now);
            if (target <= seen_virt_) {
                return pace(target);  // counted as quiet or with its lag, as any instant seen
            }
        }
    }
    Cycles to = target;
    while (due > now) {
        // Ahead of the wall clock: sleep, and let events come up to `slack` late so that the
        // board wakes once per slack at most rather than once per event.
        const int64_t wake = std::max(due, last_wake_ns_ + slack);
        const uint64_t sleeps = loop.stats().sleeps;
        const uint64_t signals = loop.stats().signals;
        // What a callback schedules is scheduled at the virtual time of its wall time: the
        // clock moves there first (no event lies before the target, so none is passed).
        const int ran = loop.wait_until(wake, [&] {
            const double since_s = static_cast<double>(WaitLoop::now_ns() - wall_origin_ns_) * 1e-9;
            const Cycles caught =
                std::min({virt_origin_ + static_cast<Cycles>(since_s * kCoreHz * pace_factor_),
                          target, sched_.next_event_time()});
            if (caught > sched_.now()) {
                sched_.advance(caught - sched_.now());
            }
        });
        pace_stats_.sleeps += loop.stats().sleeps - sleeps;
        now = WaitLoop::now_ns();
        last_wake_ns_ = now;
        input_waiting_ = false;
        quiet_until_ = 0;
        cut_ = cut_ || (cut_on_input_ && (ran > 0 || loop.stats().signals != signals));
        if (ran > 0 && sched_.next_event_time() < target) {
            // A callback scheduled something before the target: the caller goes on from where
            // the clock stands and looks again.
            to = sched_.now();
            break;
        }
    }
    note_lag(now - wall_of(to));
    see_wall(now);
    return to;
}

void Board::see_wall(int64_t now) {
    seen_wall_ns_ = now;
    // The instant the wall clock stands for, one cycle short of it (rounding must not put it
    // past the clock).
    const double since_s = static_cast<double>(now - wall_origin_ns_) * 1e-9;
    const double seen = static_cast<double>(virt_origin_) + since_s * kCoreHz * pace_factor_;
    seen_virt_ = seen > 1.0 ? static_cast<Cycles>(seen) - 1 : 0;
}

int64_t Board::wall_of(Cycles c) const {
    return wall_origin_ns_ + static_cast<int64_t>(to_s(c - virt_origin_) * 1e9 / pace_factor_);
}

double Board::PaceStats::lag_ms(double fraction) const {
    const double want = fraction * static_cast<double>(paced);
    double seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
        seen += static_cast<double>(lag[i]);
        if (seen >= want && seen > 0) {
            return 0.5 * (i + 1);
        }
    }
    return 0;
}

void Board::boot() {
    core_->boot();
}

void Board::set_pace(double factor) {
    pace_factor_ = factor > 0 ? factor : 0;
    seen_virt_ = 0;  // a new pace: the clock is looked at afresh
    quiet_until_ = 0;
    paced_before_ = false;  // the next run starts the new pace from where it stands
}

void Board::run_for(Cycles cycles) {
    run(nullptr, cycles);
}

bool Board::run_until(const std::function<bool()>& pred, Cycles limit) {
    // A condition that already holds returns at once, with no simulated time spent.
    if (pred()) {
        return true;
    }
    return run(&pred, limit);
}

bool Board::run(const std::function<bool()>* pred, Cycles limit) {
    Cycles end = limit > kNever - sched_.now() ? kNever : sched_.now() + limit;
    start_pacing();
    const bool held = core_->run(end, pred);
    cut_ = false;
    return held;
}

bool Board::call(const std::function<void()>& fn, Cycles limit) {
    Cycles end = limit > kNever - sched_.now() ? kNever : sched_.now() + limit;
    start_pacing();
    return core_->call(fn, end);
}

void Board::start_pacing() {
    const int64_t now = wall_ns();
    if (pace_factor_ > 0 && paced_before_) {
        // Run after run, the pace goes on from where it stood, so that a run that ended while
        // the board lagged (or slept into its slack) makes that up in the next one. After a
        // longer absence (a debugger, a slow caller) the board starts afresh from now.
        const int64_t expected = wall_of(sched_.now());
        if (now - expected < 1'000'000'000 && expected <= now) {
            return;
        }
    }
    paced_before_ = true;
    virt_origin_ = sched_.now();
    wall_origin_ns_ = now;
    last_wake_ns_ = now;
    seen_wall_ns_ = now;
    seen_virt_ = 0;
    quiet_until_ = 0;
}

// --- reset ---------------------------------------------------------------------------------------

void Board::reset(ResetCause cause, std::string detail) {
    // Stored before anything else, because complete_reset() reads it, possibly only after the core
    // has unwound. A second request before then replaces the first.
    pending_reset_ = {cause, sched_.now(), std::move(detail)};
    if (core_->executing()) {
        // The core stops the firmware where it stands and completes the reset.
        core_->leave_for_reset();
        return;
    }
    complete_reset();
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
    // The system control block goes last, so an interrupt line that another model changes while
    // resetting cannot alter it after its own reset.
    scs_->reset();
}

void Board::complete_reset() {
    ResetRecord rec = pending_reset_;
    // The faults since the previous reset move into this record; clearing the list and count lets
    // the next eight be reported again.
    rec.faults = std::move(faults_);
    faults_.clear();
    fault_count_ = 0;
    // The flag is set before reset_models(), which resets the RCU too, so the firmware sees the
    // cause only as long as Rcu::reset() keeps these flags. Faults and external resets both show
    // as a pin reset.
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
    core_->after_reset(rec.cause);
    if (config_.fwdgt_prestarted) {
        // reset_models() has just reset the watchdog, so one configured as already running must be
        // started again.
        fwdgt_->start(config_.fwdgt_prescaler, config_.fwdgt_reload);
    }
    resets_.push_back(rec);
    // Listeners run last, when the models and core are reset and the record is stored. They must
    // not register another listener from here, as growing the list would invalidate this loop.
    for (auto& fn : reset_listeners_) {
        fn(rec);
    }
}

}  // namespace sim
