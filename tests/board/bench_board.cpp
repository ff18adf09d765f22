// Speed of the virtual board: simulated seconds per wall-clock second.
//
//   idle:   SysTick every 1 ms, the main loop spinning in a millisecond delay with the wait hint
//           (what the firmware does between acquisitions);
//   firmware idle: the same with the firmware's own systick_config() and delay_1ms() (linked
//           image, SystemInit first);
//   serial: as idle, plus a device streaming bytes back to back into USART2 at 115200 baud and
//           the port's receive interrupt reading each one.
// The "firmware" is a test image of plain functions working through the same bus interface as
// the real image. Prints one line per case.
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "board/board.h"
#include "board/serial_line.h"
#include "board/usart.h"
#include "gw_image.h"
#include "systick.h"

extern "C" void SystemInit(void);

namespace {

const gw_bus* g_bus = nullptr;
std::array<std::function<void()>, GW_VECTOR_COUNT> g_handlers;
int g_anchor;

uint32_t rd(uint32_t a) {
    return g_bus->read32(g_bus->board, a);
}
void wr(uint32_t a, uint32_t v) {
    g_bus->write32(g_bus->board, a, v);
}
void wait() {
    g_bus->wait(g_bus->board);
}

template <size_t N>
void trampoline() {
    if (g_handlers[N])
        g_handlers[N]();
}
template <size_t... I>
constexpr std::array<gw_handler, GW_VECTOR_COUNT> make(std::index_sequence<I...>) {
    return {{&trampoline<I>...}};
}
const std::array<gw_handler, GW_VECTOR_COUNT> g_vectors =
    make(std::make_index_sequence<GW_VECTOR_COUNT>{});
size_t zero() {
    return 0;
}
void nothing() {}
const gw_image g_image = {GW_IMAGE_ABI,
                          g_vectors.data(),
                          GW_VECTOR_COUNT,
                          [](const gw_bus* b) { g_bus = b; },
                          reinterpret_cast<uintptr_t>(&g_anchor),
                          zero,
                          zero,
                          nothing,
                          nullptr,
                          nullptr};

volatile uint32_t g_delay = 0;
volatile uint32_t g_ticks = 0;
volatile uint32_t g_bytes = 0;

constexpr uint32_t kRcu = 0x40021000, kUsart2 = 0x40004800;

// Clock tree as the firmware's start-up sets it: 8 MHz crystal / 2 * 27 = 108 MHz, APB1 54 MHz.
void clocks() {
    wr(kRcu + 0x00, rd(kRcu + 0x00) | (1u << 16));
    while (!(rd(kRcu + 0x00) & (1u << 17)))
        wait();
    uint32_t cfg = (1u << 16) | (1u << 17) | (0xAu << 18) | (1u << 27) | (0x4u << 8);
    wr(kRcu + 0x04, cfg);
    wr(kRcu + 0x00, rd(kRcu + 0x00) | (1u << 24));
    while (!(rd(kRcu + 0x00) & (1u << 25)))
        wait();
    wr(kRcu + 0x04, cfg | 0x2u);
}

void idle_firmware(bool serial) {
    g_handlers[15] = [] {
        ++g_ticks;
        if (g_delay)
            --g_delay;
    };
    g_handlers[16 + 39] = [] {
        if (rd(kUsart2 + 0x00) & (1u << 5)) {
            (void)rd(kUsart2 + 0x04);
            ++g_bytes;
        }
    };
    g_handlers[1] = [serial] {
        clocks();
        wr(0xE000E014, 107999);
        wr(0xE000E018, 0);
        wr(0xE000E010, 7);
        if (serial) {
            wr(kRcu + 0x1C, 1u << 18);  // USART2 clock
            wr(kUsart2 + 0x08, (468u << 4) | 12u);
            wr(kUsart2 + 0x0C, (1u << 13) | (1u << 5) | (1u << 3) | (1u << 2));
            wr(0xE000E104, 1u << (39 - 32));
        }
        for (;;) {
            g_delay = 1000;
            while (g_delay)
                wait();
        }
    };
}

double measure(sim::Board& b, sim::Cycles span) {
    auto t0 = std::chrono::steady_clock::now();
    b.run_for(span);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return sim::to_s(span) / wall;
}

}  // namespace

int main() {
    {
        g_ticks = 0;
        idle_firmware(false);
        sim::BoardConfig cfg;
        cfg.image = &g_image;
        sim::Board b(cfg);
        b.boot();
        double x = measure(b, sim::from_s(200));
        std::printf(
            "idle   (1 ms tick, delay loop):       %10.0f simulated s per wall s  (%u ticks)\n", x,
            g_ticks);
    }
    {
        sim::BoardConfig cfg;
        cfg.image = gw_firmware();
        sim::Board b(cfg);
        b.call([] {
            SystemInit();
            systick_config();
        });
        const uint32_t ms = 200'000;
        auto t0 = std::chrono::steady_clock::now();
        sim::Cycles c0 = b.now();
        bool done = b.call([] { delay_1ms(ms); });
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("firmware idle (delay_1ms(%u)):       %10.0f simulated s per wall s  (%s)\n",
                    ms, sim::to_s(b.now() - c0) / wall, done ? "returned" : "did not return");
    }
    {
        g_ticks = 0;
        g_bytes = 0;
        idle_firmware(true);
        sim::BoardConfig cfg;
        cfg.image = &g_image;
        sim::Board b(cfg);
        sim::SerialTx device(b.scheduler(), "device");
        device.connect(b.usart(2));
        sim::Frame f;
        f.baud = 115200;
        device.set_frame(f);
        std::vector<uint8_t> burst(256);
        for (size_t i = 0; i < burst.size(); ++i)
            burst[i] = static_cast<uint8_t>(i);
        std::function<void()> more = [&] { device.send(burst); };
        device.on_drained(more);
        b.boot();
        b.run_for(sim::from_ms(10));  // start-up
        device.send(burst);
        double x = measure(b, sim::from_s(20));
        std::printf(
            "serial (115200 baud into USART2, IRQ): %10.0f simulated s per wall s  "
            "(%u bytes read, %llu overruns)\n",
            x, g_bytes, static_cast<unsigned long long>(b.usart(2)->overruns()));
    }
    return 0;
}
