// One virtual gateway board: the system bus with every peripheral model, the clock and event
// queue, the interrupt controller, the pins, and the core that executes the firmware.
//
// The core is one of two (core.h): the native core runs the host build of the firmware as a
// coroutine (native_core.h), the emulated core runs the chip build's ELF on an emulated
// Cortex-M3 (emulated_core.h). BoardConfig::elf_path chooses the emulated one. Everything else,
// and every model's behaviour, is the same whichever core runs.
//
// Reset (AIRCR SYSRESETREQ, watchdog expiry, reset(), a model's fault) stops the firmware where
// it stands, resets every peripheral model and the core peripherals, keeps the device models as
// they are, and starts the image again from its reset entry if it had been booted (what the core
// keeps of the firmware's memory is the core's: see its header). Reset listeners run on the host
// side, after the models are reset and before the firmware starts again; they must not run the
// board.
//
// Time: a register access costs `access_cost` cycles, entering an exception 12. With fast_poll, a
// register read that returned the same value eight times running, with no write and no event in
// between, lets time run on to the next event: so a model must change what its registers read
// only in events or accesses, never as a function of time alone (SysTick's VAL is the one
// exception: it changes at every read anyway). Each core adds its own rule for the time that
// code takes.
//
// Real time (BoardConfig::realtime): the board never runs ahead of the wall clock. Where it would,
// it sleeps on its thread's wait loop (io/wait_loop.h) until a descriptor is ready, a deadline
// of the loop is due, or up to `pace_slack_ms` past the event's wall time, whichever is first;
// then it runs what is due at once. What a descriptor's callback schedules runs at the virtual
// time the board has reached, as soon as it has caught up with the wall clock. pace_stats()
// tells how late events ran.
//
// Several boards may live in one process. A board is driven from one thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus_device.h"
#include "core.h"
#include "gw_image.h"
#include "pins.h"
#include "sim_time.h"

namespace sim {

class Rcu;
class Gpio;
class Afio;
class Exti;
class Fwdgt;
class CoreScs;
class Usart;
class Dma;
class Vcd;
class SerialLog;
class Core;
class DebugTarget;
class EmulatedCore;

enum class ResetCause : uint8_t {
    kPowerOn,   // the board was created
    kSoftware,  // AIRCR SYSRESETREQ (NVIC_SystemReset)
    kWatchdog,  // the free watchdog expired
    kFault,     // a model found something the chip would not survive
    kExternal,  // reset() from outside (the reset pin)
};
const char* to_string(ResetCause cause);

// A fault the emulated core took (the image's fault handler was entered, or the core locked up).
struct FaultRecord {
    Cycles at = 0;
    unsigned exception = 0;  // 3 HardFault, 5 BusFault, 6 UsageFault, 0 lockup
    std::string kind;        // e.g. "bus fault: write to flash"
    uint32_t pc = 0;         // the faulting instruction
    std::string symbol;      // the function it lies in, from the ELF ("?" when none)
    uint32_t address = 0;    // the data or fetch address concerned (0 when none)
};
std::string to_string(const FaultRecord& fault);

struct ResetRecord {
    ResetCause cause;
    Cycles at;           // virtual time of the reset
    std::string detail;  // e.g. which model faulted
    // Faults taken since the previous start (the first few), e.g. what a watchdog reset ended.
    std::vector<FaultRecord> faults = {};
};

struct BoardConfig {
    // The chip's 96-bit unique ID (three words at 0x1FFFF7E8).
    std::array<uint32_t, 3> unique_id{0x34373233u, 0x0A3B1C2Du, 0x47584931u};
    // The image to run as it is (a linked image: gw_firmware() of gw_firmware_linked, or a test
    // image). Never reloaded.
    const gw_image* image = nullptr;
    // Path of a firmware shared object, loaded afresh at each reset; used when `image` is null.
    // Empty: the linked image when the program links gw_firmware_linked, else
    // default_firmware_path().
    std::string firmware_path;
    // No image at all (model tests): the core only idles.
    bool no_image = false;
    // Path of a chip build ELF: when not empty the board runs it on the emulated Cortex-M3
    // instead of a host image (`image` and `firmware_path` are then ignored).
    std::string elf_path;
    // The free watchdog as the code before the image (bootloader or option bytes) leaves it at
    // every start: running with this prescaler code (0 = /4 .. 6 = /256) and reload value.
    bool fwdgt_prestarted = false;
    uint8_t fwdgt_prescaler = 6;
    uint16_t fwdgt_reload = 0xFFF;
    // Whether the 8 MHz crystal starts when enabled (false: HXTALSTB never comes).
    bool hxtal_starts = true;
    // Pace virtual time to the wall clock.
    bool realtime = false;
    // Paced, the board sleeps on its thread's wait loop until a descriptor is ready or at most
    // this long, then runs the virtual time in between at once: an event runs at most this late
    // on the wall clock, and an idle board wakes this seldom instead of at every tick.
    int pace_slack_ms = 20;
    // Let a register poll that keeps reading the same value run time on to the next event.
    bool fast_poll = true;
    // The emulated core in its precise mode (instruction-boundary events and exact fault PCs)
    // instead of its fast one; it is precise anyway while a debugger is attached.
    bool precise_core = false;
    // Cycles one register access costs the core.
    Cycles access_cost = 4;
    // When not empty: write a VCD trace of every pin to this file.
    std::string vcd_path;
    // When not empty: write a text log of every character on the three serial ports, stamped
    // with virtual time, to this file ("-" for standard output).
    std::string serial_log_path;
    // One line per character instead of one per burst.
    bool serial_log_bytes = false;
};

class Board final : public IrqSink, public Memory, public BusMaster {
  public:
    explicit Board(BoardConfig config = {});
    ~Board() override;
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Where the build put the firmware shared object.
    static std::string default_firmware_path();

    // --- running -------------------------------------------------------------------------------
    // Starts the image from its reset entry (SystemInit, then main) at the next run.
    void boot();
    bool booted() const;
    // Runs the board for `cycles` of virtual time.
    void run_for(Cycles cycles);
    // Paces virtual time at `factor` times the wall clock from now on (0: as fast as the
    // machine goes); the configuration's `realtime` starts it at 1.
    void set_pace(double factor);
    double pace_factor() const { return pace_factor_; }
    // Runs until `pred` holds (tested at every pre-emption point; while idle, after each batch of
    // events due at one instant) or `limit` cycles have passed; returns whether `pred` held.
    bool run_until(const std::function<bool()>& pred, Cycles limit);
    // Runs `fn` in the firmware context (thread mode) until it returns, taking interrupts on
    // the way. Returns false, with `fn` abandoned where it stood, when it did not return within
    // `limit` cycles, when a reset came, or when time could not go on (a wait with nothing
    // scheduled and no limit). Refused (false) while the image's main is running, and always on
    // the emulated core.
    bool call(const std::function<void()>& fn, Cycles limit = kNever);
    // Resets the chip from outside (the reset pin), at the current time.
    void reset(ResetCause cause = ResetCause::kExternal, std::string detail = {});
    // A model's verdict that the chip cannot go on: the board resets (cause kFault).
    void fault(const std::string& detail);

    // --- state -----------------------------------------------------------------------------------
    Scheduler& scheduler() { return sched_; }
    Cycles now() const { return sched_.now(); }
    // The host image (null on the emulated core).
    const gw_image* image() const;
    const BoardConfig& config() const { return config_; }
    // Resets since the board was made (the power-on is not counted).
    unsigned reset_count() const { return static_cast<unsigned>(resets_.size() - 1); }
    // Every start of the chip, the power-on first.
    const std::vector<ResetRecord>& resets() const { return resets_; }
    // Faults the image took since the chip last started (the first few; all are counted).
    const std::vector<FaultRecord>& faults() const { return faults_; }
    uint64_t fault_count() const { return fault_count_; }
    // A fault the core took: kept for the next reset record and written to the log (stderr).
    void record_fault(FaultRecord fault);
    // Called after each reset, before the firmware starts again.
    void on_reset(std::function<void(const ResetRecord&)> fn);
    // Exception number being handled (0: thread mode).
    unsigned active_exception() const;
    uint32_t primask() const;
    // Register accesses that reached no model (they read 0; the first few are reported on
    // stderr).
    uint64_t unmapped_accesses() const { return unmapped_; }
    // The emulated core, null when the board runs a host image.
    EmulatedCore* emulated() { return emulated_; }
    // The debugger's view of the core, null when the core has none (the native core).
    DebugTarget* debug_target();
    // Real-time pacing: how late (wall clock behind virtual time's due moment) the board ran
    // what it ran, and how often it slept.
    struct PaceStats {
        static constexpr int kBuckets = 201;  // 0.5 ms each; the last: 100 ms and more
        uint64_t paced = 0;                   // times the board went on to a later instant
        uint64_t sleeps = 0;                  // waits on the loop that gave up the core
        uint64_t quiet = 0;                   // instants slept through in quiet (not in lag)
        // Paces given a quiet past their target: a look-ahead found the wait's end beyond it
        // (whether the board then slept depends on the wall clock: a late board runs at once).
        uint64_t looked_ahead = 0;
        int64_t max_lag_ns = 0;
        uint64_t lag[kBuckets] = {};
        // The lag that `fraction` (0.5, 0.99) of the instants stayed within, in ms (the upper
        // edge of its bucket).
        double lag_ms(double fraction) const;
    };
    const PaceStats& pace_stats() const { return pace_stats_; }

    // --- parts -----------------------------------------------------------------------------------
    PinBus& pins();
    Rcu& rcu() { return *rcu_; }
    Gpio& gpio(char port);
    Afio& afio() { return *afio_; }
    Exti& exti() { return *exti_; }
    Fwdgt& fwdgt() { return *fwdgt_; }
    CoreScs& core() { return *scs_; }
    // The three serial ports (0: modem USART0, 1: RS-485 USART1, 2: maintenance USART2), each a
    // SerialSink for what a device sends it and with connect_tx() for what it sends; null for
    // other numbers. DMA0 serves USART0's receive requests on channel 4 (transmit: channel 3).
    Usart* usart(unsigned n);
    Dma* dma0();
    // The VCD trace, null when off.
    Vcd* vcd() { return vcd_.get(); }
    // The serial text log, null when off.
    SerialLog* serial_log() { return serial_log_.get(); }

    // Adds a model on the bus at [base, base + size). `clock_reg`/`clock_bit` name its RCU
    // clock enable (register offset in RCU, bit), clock_reg 0 for an ungated block;
    // `reset_reg`/`reset_bit` its RCU reset bit (0: none).
    void map(uint32_t base, uint32_t size, BusDevice* device, uint32_t clock_reg = 0,
             uint32_t clock_bit = 0, uint32_t reset_reg = 0, uint32_t reset_bit = 0);

    // --- the bus from outside the core ----------------------------------------------------------
    // Accesses with the models' side effects that take no processor time (a debugger, the DMA).
    uint32_t bus_read32(uint32_t address) override;
    void bus_write32(uint32_t address, uint32_t value) override;

    // IrqSink: peripheral interrupt lines.
    void set_irq_level(unsigned irq, bool asserted) override;
    // Memory: firmware RAM as the DMA sees it.
    uint8_t* resolve(uint32_t address, uint32_t length) override;

    // --- for the cores
    // ----------------------------------------------------------------------------
    // Paces virtual time to the wall clock in real-time mode (a no-op otherwise): returns when
    // the caller may run to `target`, or to the earlier instant it returns when an outside input
    // has scheduled something before `target` (the caller then looks again from there).
    // `quiet`: before this instant nothing the caller runs can be seen from outside (the ticks
    // of a wait whose end the core has looked ahead to), so the board may sleep until then, or
    // until the outside speaks first, instead of waking once per slack.
    Cycles pace(Cycles target, Cycles quiet = 0) {
        if (pace_factor_ <= 0) {
            return target;
        }
        pace_stats_.looked_ahead += quiet > target ? 1 : 0;
        // Up to the instant the wall clock was last seen at, nothing needs a look at the clock
        // (it only moves on): the instant runs now, counted with its lag as of that look (an
        // instant slept through in quiet shows no lag to anyone).
        if (target <= seen_virt_) {
            if (target < quiet_until_) {
                ++pace_stats_.quiet;
            } else {
                note_lag(seen_wall_ns_ - wall_of(target));
            }
            return target;
        }
        return pace_to_wall(target, quiet);
    }
    // A run paced to real time ends early, at the instant it stands at, once something from
    // outside has been served on the loop (a descriptor, a timer, a signal), so that the caller
    // can answer it at once (the runner serves its console and page between runs, and so can run
    // for long). Off: runs keep their length.
    void set_cut_on_input(bool on) { cut_on_input_ = on; }
    bool cut() const { return cut_; }
    // Bumped by every write and every event that may change what a register reads (fast poll).
    uint64_t epoch() const { return epoch_; }
    void bump_epoch() { ++epoch_; }
    // Carries out the reset that reset() recorded while the firmware was executing.
    void complete_reset();

  private:
    Cycles pace_to_wall(Cycles target, Cycles quiet);
    void see_wall(int64_t now);
    int64_t wall_of(Cycles c) const;
    void note_lag(int64_t lag_ns) {
        ++pace_stats_.paced;
        pace_stats_.max_lag_ns = std::max(pace_stats_.max_lag_ns, lag_ns);
        const int64_t bucket = lag_ns < 0 ? 0 : lag_ns / 500'000;
        ++pace_stats_.lag[std::min<int64_t>(bucket, PaceStats::kBuckets - 1)];
    }
    // The wall clock as last seen, and the virtual instant it stood for.
    void start_pacing();
    struct Region {
        uint32_t base;
        uint32_t size;
        BusDevice* device;
        uint32_t clock_reg, clock_bit, reset_reg, reset_bit;
        const uint32_t* clock_word;  // the RCU's enable register, null for an ungated block
    };

    bool run(const std::function<bool()>* pred, Cycles limit);
    void note_unmapped(uint32_t address, bool write);
    Region* find(uint32_t address);
    bool clocked(const Region& r);
    void apply_rcu_resets(uint32_t reg, uint32_t old_value, uint32_t value);
    void reset_models();

    BoardConfig config_;
    Scheduler sched_;
    std::unique_ptr<Rcu> rcu_;
    std::array<std::unique_ptr<Gpio>, 5> gpio_;
    std::unique_ptr<Afio> afio_;
    std::unique_ptr<Exti> exti_;
    std::unique_ptr<Fwdgt> fwdgt_;
    std::unique_ptr<CoreScs> scs_;
    std::vector<std::unique_ptr<BusDevice>> owned_;
    std::array<Usart*, 3> usart_{};
    Dma* dma0_ = nullptr;
    std::unique_ptr<Vcd> vcd_;
    std::unique_ptr<std::ostream> serial_log_file_;
    std::unique_ptr<SerialLog> serial_log_;
    std::unique_ptr<PinBus> pins_;
    std::vector<Region> regions_;
    Region* last_region_ = nullptr;

    std::unique_ptr<Core> core_;
    EmulatedCore* emulated_ = nullptr;
    ResetRecord pending_reset_{};
    std::vector<ResetRecord> resets_;
    std::vector<std::function<void(const ResetRecord&)>> reset_listeners_;
    uint64_t unmapped_ = 0;
    uint64_t epoch_ = 0;  // bumped by every write and every event
    std::vector<FaultRecord> faults_;
    uint64_t fault_count_ = 0;

    // Real-time pacing.
    int64_t wall_origin_ns_ = 0;
    Cycles virt_origin_ = 0;
    int64_t last_wake_ns_ = 0;
    int64_t seen_wall_ns_ = 0;
    Cycles seen_virt_ = 0;
    Cycles quiet_until_ = 0;      // the quiet that the last sleep slept into
    bool input_waiting_ = false;  // a quiet sleep ended by the outside: served at the next look
    bool cut_on_input_ = false;
    bool cut_ = false;  // the present run ends early (see set_cut_on_input())
    bool paced_before_ = false;
    PaceStats pace_stats_;
    double pace_factor_ = 0;  // virtual seconds per wall second; 0: not paced
};

}  // namespace sim
