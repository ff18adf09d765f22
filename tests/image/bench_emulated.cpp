// Benchmark (not a test): the chip image on the emulated core with the example document, against
// a real mosquitto. Prints the emulated board's speed idle and while telemetry and commands
// flow, the CPU load of one acquisition cycle, and the stack and heap high-water marks.
#include <chrono>
#include <cstdio>
#include <fstream>

#include "board/debug_target.h"
#include "board/emulated_core.h"
#include "gateway_rig.h"
#include "peers.h"

namespace {

using sim::Cycles;
using sim::from_ms;
using sim::from_s;

// Returns host seconds, unlike the board's own clock, which counts virtual cycles; dividing
// virtual by host seconds gives the speed factors printed below. The steady clock keeps a change
// of the host's time of day out of the result.
double wall_s(const std::function<void()>& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    const std::string elf = rig::default_elf_path();
    // Without the image or mosquitto the run ends with 0, so a host lacking them reports no
    // failure; a broker that doesn't start ends it with 1.
    if (!std::ifstream(elf) || !rig::have_program("mosquitto")) {
        std::printf("bench_emulated: needs the chip image (%s) and mosquitto\n", elf.c_str());
        return 0;
    }
    rig::Broker broker;
    if (!broker.start()) {
        return 1;
    }
    rig::RigOptions o;
    // The broker must already be running here, since its port is written into the document.
    o.document = rig::serve_form(rig::example_document(), "127.0.0.1", broker.port());
    o.elf_path = elf;
    rig::Rig gw(o);
    sim::Board& b = gw.board();
    sim::EmulatedCore& core = *b.emulated();
    gw.boot();
    gw.run_until([&] { return !gw.log().ready_marks().empty(); }, from_s(120));
    std::printf("start-up to '!': %.3f s virtual\n", sim::to_s(b.now()));

    // One acquisition cycle: from Read_Data's entry to the next pass of the loop.
    const auto* read = core.elf().function_named("Read_Data");
    const auto* ota = core.elf().function_named("check_ota_event");
    sim::DebugTarget& dbg = core;
    // If the image lacks either function, this measurement is left out and the later ones still
    // run.
    if (read != nullptr && ota != nullptr) {
        dbg.add_breakpoint(read->address);
        // The loop resumes in slices until a breakpoint stops it. The limit is a point on the
        // board's clock, not a duration, so start-up time counts towards it.
        while (dbg.resume(from_s(1)).reason != sim::StopReason::kBreakpoint &&
               b.now() < from_s(300)) {
        }
        // The next loop checks only that some breakpoint was hit, not which one, so this one has
        // to go first.
        dbg.remove_breakpoint(read->address);
        const Cycles t0 = b.now();
        const Cycles w0 = core.wait_cycles();
        const uint64_t i0 = core.instructions();
        dbg.add_breakpoint(ota->address);
        while (dbg.resume(from_s(1)).reason != sim::StopReason::kBreakpoint &&
               b.now() < from_s(400)) {
        }
        dbg.remove_breakpoint(ota->address);
        const Cycles span = b.now() - t0;
        // The core's counters run on from boot, hence the differences. With a span of 2 s and 1.9
        // s of it waited, the load is 100 * 0.1 / 2 = 5 %.
        const Cycles waited = core.wait_cycles() - w0;
        std::printf(
            "acquisition cycle and telemetry: %.3f s virtual, %llu instructions, CPU load "
            "%.2f %% (cycles outside the wait hint)\n",
            sim::to_s(span), static_cast<unsigned long long>(core.instructions() - i0),
            100.0 * static_cast<double>(span - waited) / static_cast<double>(span));
        dbg.resume(0);
    }

    // Idle: the loop waits in one-second slices, nothing arrives.
    const Cycles idle_span = from_s(50);
    const Cycles w0 = core.wait_cycles();
    const Cycles t0 = b.now();
    // The condition is never true, so the run ends on its time span alone.
    double idle = wall_s([&] { gw.run_until([] { return false; }, idle_span, from_s(10)); });
    std::printf("idle: %.0f x real time (%.1f virtual s in %.3f wall s), CPU load %.2f %%\n",
                sim::to_s(idle_span) / idle, sim::to_s(idle_span), idle,
                100.0 * static_cast<double>(idle_span - (core.wait_cycles() - w0)) /
                    static_cast<double>(b.now() - t0));

    // Busy: telemetry every second and a command every second.
    rig::Rig* g = &gw;
    (void)g;
    const std::string cmd_topic = rig::HostJson(o.document).text("commandTopic");
    const Cycles busy_span = from_s(20);
    unsigned sent = 0;
    // The loop is bounded by virtual time, but the host time measured also includes publishing
    // each command.
    double busy = wall_s([&] {
        const Cycles end = b.now() + busy_span;
        while (b.now() < end) {
            // The raw string stops inside the messageId value; the counter and closing quote
            // follow, so the first payload ends in "messageId":"1"} and each command has its own
            // number.
            rig::publish(
                "127.0.0.1", broker.port(), cmd_topic,
                R"({"action":"1","identifier":"temperature","deviceId":"THC-ROOM1","messageId":")" +
                    std::to_string(++sent) + "\"}");
            gw.modem().hold_mqtt(2000);
            b.run_for(from_s(1));
        }
    });
    std::printf(
        "commands flowing (%u sent, one per virtual second): %.0f x real time "
        "(%.1f virtual s in %.3f wall s)\n",
        sent, sim::to_s(busy_span) / busy, sim::to_s(busy_span), busy);

    std::printf(
        "longest translated block: %u instructions (an interrupt is taken at most that "
        "many less one late in fast mode)\n",
        core.longest_block());
    // A symbol the image lacks reads as 0 instead of stopping the run.
    const auto sym = [&](const char* n) { return core.elf().symbol(n).value_or(0); };
    // The stack grows down from _estack, so its use is measured from the top, the heap's from the
    // bottom. Reading both last lets the marks cover the idle and busy phases too.
    const uint32_t stack = core.used_from_top(sym("_sstack"), sym("_estack"));
    const uint32_t heap = core.used_from_bottom(sym("_heap_start"), sym("_heap_end"));
    std::printf("stack high-water mark: %u of %u bytes; heap high-water mark: %u of %u bytes\n",
                stack, sym("_estack") - sym("_sstack"), heap,
                sym("_heap_end") - sym("_heap_start"));
    return 0;
}
