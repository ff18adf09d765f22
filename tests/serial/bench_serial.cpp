// How fast the serial models run: a continuous 115200-baud stream into USART0, stored by DMA
// into a circular 4096-byte buffer with idle-line handling, and the same stream transmitted.
// Prints characters and virtual seconds per wall-clock second. Not a test: nothing fails.
#include <chrono>
#include <cstdio>
#include <string>

#include "serial_fixture.h"

using namespace serial_test;

// Drives one Bench first as a receiver, then as a transmitter, and times each half by the wall
// clock and by the scheduler's virtual clock. In the receive half the DMA channel stores bursts
// from the line, and the loop clears the idle flag between them. In the transmit half the loop
// itself writes the data register each time it is free. The channel's addresses and count are
// written before the control write that enables it.
int main() {
    Bench b;
    connect_dma_rx(b.usart, b.dma, 4);
    b.open(115200, 0, 0, Usart::kIdleie);
    b.line.set_frame(b.usart.frame());
    b.usart.write32(Usart::kCtl2, Usart::kDenr);
    b.dma.write32(Dma::chpaddr(4), kUsartBase + Usart::kData);
    b.dma.write32(Dma::chmaddr(4), kRamBase);
    b.dma.write32(Dma::chcnt(4), 4096);
    // Circular mode reloads the count at zero, so the channel keeps storing: 2,000,000 characters
    // fill the 4096 bytes 488 times, with 1152 left over.
    b.dma.write32(Dma::chctl(4), (3u << 12) | Dma::kMnaga | Dma::kCmen | Dma::kFtfie | Dma::kChen);

    const size_t kChars = 2'000'000;
    const std::string burst(1000, 'x');
    const auto w0 = std::chrono::steady_clock::now();
    const Cycles v0 = b.sched.now();
    size_t sent = 0;
    while (sent < kChars) {
        b.line.send(burst);
        sent += burst.size();
        // Running two character times past the burst's end leaves the line quiet long enough for
        // the idle flag to rise.
        b.sched.run_until(b.line.idle_at() + 2 * b.usart.frame().char_time());
        if (b.flag(Usart::kIdlef)) {
            b.stat();
            b.usart.read32(Usart::kData);
        }
    }
    const double rx_wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    const double rx_virt = to_s(b.sched.now() - v0);

    const auto w1 = std::chrono::steady_clock::now();
    const Cycles v1 = b.sched.now();
    for (size_t i = 0; i < kChars / 4; ++i) {
        while (!b.flag(Usart::kTbe)) {
            // Jumps virtual time to the next event, since TBE can change only when one runs.
            b.sched.run_until(b.sched.next_event_time());
        }
        b.stat();
        b.usart.write32(Usart::kData, 'y');
    }
    const double tx_wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - w1).count();
    const double tx_virt = to_s(b.sched.now() - v1);

    std::printf("serial models benchmark\n");
    std::printf(
        "  receive + DMA: %zu chars, %.2f s virtual in %.3f s wall: %.0f chars/s, %.0fx real "
        "time\n",
        sent, rx_virt, rx_wall, sent / rx_wall, rx_virt / rx_wall);
    std::printf(
        "  transmit (TBE polling): %zu chars, %.2f s virtual in %.3f s wall: %.0f chars/s, %.0fx "
        "real time\n",
        kChars / 4, tx_virt, tx_wall, (kChars / 4) / tx_wall, tx_virt / tx_wall);
    std::printf("  DMA transfers %llu, overruns %llu, bytes at the far end %zu\n",
                static_cast<unsigned long long>(b.dma.transfers(4)),
                static_cast<unsigned long long>(b.usart.overruns()), b.far.chars.size());
    return 0;
}
