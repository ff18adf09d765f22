// The native core: the host build of the firmware, run on its own stack as a coroutine on the
// thread that drives the board.
//
// Board::run_for(), run_until() and call() switch into it; it switches back when virtual time
// reaches the run's limit (checked at pre-emption points: every register access, every wait
// hint, every PRIMASK change) or when a called function returns. Peripheral events, device model
// events and interrupt handlers all run inside that context, so an interrupt is simply a nested
// call of the image's handler on the firmware stack at the pre-emption point where it is due.
// With no firmware function running, the core sits in an idle loop (as in WFI): time runs from
// event to event and interrupts are still taken.
//
// A firmware shared object is loaded afresh from a private copy at every reset, so its globals
// are back at their initial values and its heap is empty. A linked image (one that the test
// program links, or a test image of plain functions) cannot be reloaded: only its heap is
// emptied, its globals keep their values across resets. Several boards may live in one process;
// each loads its own copy of the firmware and binds it to itself whenever it switches into its
// context.
//
// Time: a register access costs `access_cost` cycles, entering an exception 12; code between
// pre-emption points takes none. With fast_poll, a register read that returned the same value
// eight times running, with no write and no event in between, lets time run on to the next
// event.
#pragma once

#include <memory>
#include <string>

#include "core.h"

namespace sim {

class Board;

class NativeCore : public Core {
  public:
    // A look-ahead (see look_ahead()) that the handler left by reaching the board: back to it.
    [[noreturn]] void abandon_look_ahead();
    // The firmware's frames begin here while it waits in core_wait_zero().
    void note_frames(uintptr_t at) { fw_frames_ = at; }

    NativeCore(Board& board, const gw_image* linked, std::string path, bool no_image);
    ~NativeCore() override;

    void boot() override;
    bool booted() const override { return booted_; }
    bool run(Cycles end, const std::function<bool()>* pred) override;
    bool call(const std::function<void()>& fn, Cycles end) override;
    bool executing() const override { return in_context_; }
    void leave_for_reset() override;
    void after_reset(ResetCause cause) override;
    uint8_t* resolve(uint32_t address, uint32_t length) override;
    uint32_t primask() const override { return primask_; }
    const gw_image* image() const override { return image_; }

    // The image's side (called through gw_bus on the firmware's context).
    uint32_t core_read32(uint32_t address);
    void core_write32(uint32_t address, uint32_t value);
    void core_wait();
    void core_wait_zero(const volatile uint32_t* word);
    void core_set_primask(uint32_t primask);
    void core_barrier();

  private:
    enum class Exit : uint8_t { kNone, kLimit, kCallDone, kReset, kStuck };
    struct Context;
    struct LoadedImage;

    void load_image();
    void unload_image();
    void enter();
    void switch_out(Exit why);
    static void context_entry(unsigned lo, unsigned hi);
    void context_main();
    void access(Cycles cost);
    void preempt(Cycles cost);
    void take_interrupts();
    bool run_ticks(const volatile uint32_t* word);
    uint64_t look_ahead(const volatile uint32_t* word, uint64_t most);
    void run_ahead(const volatile uint32_t* word, uint64_t most);
    void flush_ticks();
    void check_exit();

    Board& board_;
    const gw_image* config_image_;
    std::string config_path_;
    bool no_image_;

    const gw_image* image_ = nullptr;
    gw_handler tick_handler_ = nullptr;  // the image's SysTick handler, null when none
    std::unique_ptr<LoadedImage> loaded_;
    gw_bus bus_{};
    std::unique_ptr<Context> ctx_;

    bool booted_ = false;
    bool fresh_context_ = true;
    bool in_context_ = false;
    Exit exit_ = Exit::kNone;
    Cycles limit_ = 0;
    const std::function<bool()>* pred_ = nullptr;
    bool pred_held_ = false;
    const std::function<void()>* call_fn_ = nullptr;
    bool call_running_ = false;
    bool main_running_ = false;
    uint32_t primask_ = 0;
    Cycles access_cost_ = 4;  // from the board's configuration, read once
    bool fast_poll_ = true;
    // Wraps of the present run of SysTick wraps not yet told to SysTick, and the wrap after them.
    uint64_t batch_wraps_ = 0;
    Cycles batch_next_ = 0;
    PollWatch poll_;
    // The look-ahead: its way back, its count, and the firmware memory it puts back.
    struct AheadJump;
    std::unique_ptr<AheadJump> ahead_jump_;
    uint64_t ahead_ = 0;
    bool ahead_zero_ = false;
    uintptr_t fw_frames_ = 0;
};

}  // namespace sim
