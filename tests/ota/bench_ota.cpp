// Throughput of the firmware image reception: a 32 KiB image from the XMODEM sender model into
// the modem model's file, on the virtual board. Reports the virtual time per block (bounded by
// the modem write dialogue the gateway finishes before it answers) and the wall time the run
// took. Then how long one attempt without an image keeps the main loop from its work: a
// transfer request found in random bytes on the port, and a sender gone halfway.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "PC.h"
#include "board/board.h"
#include "board/usart.h"
#include "devices/maintenance_pc.h"
#include "devices/modem.h"
#include "gd32f10x.h"
#include "otaEvent.h"
#include "systick.h"
#include "usart.h"

namespace {

using namespace sim;

// A board with the modem and the PC, the ports opened as the start-up opens them.
struct Bench {
    Board board;
    Modem modem{board.scheduler()};
    MaintenancePc pc{board.scheduler()};

    Bench() {
        modem.timing().burst_gap = 0;  // information response and "OK" in one go, as the modem
        modem.connect(board.usart(0));
        board.usart(0)->connect_tx(&modem);
        modem.power_on_now();
        pc.connect(board.usart(2));
        board.usart(2)->connect_tx(&pc);
        // The linked image keeps its globals from board to board.
        std::memset(const_cast<OTA_T*>(&ota_data), 0, sizeof ota_data);
        RxState = 0;
        board.call([] {
            SystemInit();
            systick_config();
            nvic_config();
            gd_com_init(USART2);
            gd_com_init(USART0);
            dma_config();
        });
        board.run_for(from_ms(50));
    }

    // Virtual seconds that check_ota_event() kept the main loop, -1 when it did not return or
    // left a transfer requested.
    double attempt_s() {
        const Cycles start = board.now();
        const bool returned = board.call([] { (void)check_ota_event(); }, from_s(1100));
        return returned && ota_data.ota_flag == 0 ? to_s(board.now() - start) : -1.0;
    }
};

// 4 KiB of random bytes holding one transfer request frame at `at`.
std::vector<uint8_t> random_with_request(uint32_t seed, size_t at) {
    std::vector<uint8_t> v(4096);
    uint32_t x = seed * 2654435761u + 1u;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 24);
        if (b == 0xEE) {
            b = 0;
        }
    }
    const std::vector<uint8_t> frame = pc_frame(OTA_EVENT, static_cast<uint8_t>(x), 0x5A);
    v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), frame.begin(), frame.end());
    return v;
}

}  // namespace

int main() {
    Bench bench;
    Board& board = bench.board;
    Modem& modem = bench.modem;
    MaintenancePc& pc = bench.pc;

    std::vector<uint8_t> image(32 * 1024);
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<uint8_t>(i * 131u + 7u);
    }
    Cycles first_block = 0, last_answer = 0;
    pc.on_block([&](unsigned n) {
        if (n == 1 && first_block == 0) {
            first_block = board.now();
        }
    });
    pc.on_answer([&](uint8_t, unsigned n) {
        if (n != 0) {
            last_answer = board.now();
        }
    });
    pc.start_xmodem(image);
    pc.send(pc_frame(OTA_EVENT));
    board.run_until([&] { return !pc.busy(); }, from_s(1));
    board.run_for(from_ms(1));

    const auto wall_start = std::chrono::steady_clock::now();
    const Cycles virt_start = board.now();
    board.call([] { (void)check_ota_event(); }, from_s(600));
    const double wall_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

    const auto stored = modem.file("otaDATA.txt");
    const bool ok =
        pc.state() == XmodemState::kDone && stored && *stored == image && board.reset_count() == 1;
    const unsigned blocks = pc.blocks_total();
    const double per_block = to_ms(last_answer - first_block) / blocks;
    std::printf("bench_ota: %zu-byte image, %u blocks, %s\n", image.size(), blocks,
                ok ? "stored and restarted" : "FAILED");
    std::printf("  virtual time, request to restart   %8.2f s\n", to_s(board.now() - virt_start));
    std::printf("  virtual time per block             %8.1f ms\n", per_block);
    std::printf("  virtual throughput                 %8.0f bytes/s\n", 128.0 * 1000.0 / per_block);
    std::printf("  wall time of the run               %8.3f s (%.0fx real time)\n", wall_s,
                to_s(board.now() - virt_start) / wall_s);

    // Random bytes holding a request, over before the main loop looks (its next one-second
    // slice): the attempt invites for its whole limit.
    Bench quiet;
    quiet.pc.send(random_with_request(5, 1700));
    quiet.board.run_until([&] { return !quiet.pc.busy(); }, from_s(1));
    quiet.board.run_for(from_ms(1));
    const double quiet_s = quiet.attempt_s();
    // The random bytes go on into the attempt (a noisy line): each burst is a bad block.
    Bench noisy;
    noisy.pc.send(random_with_request(6, 1700));
    for (int i = 1; i <= 40; ++i) {
        noisy.pc.send_at(noisy.board.now() + from_ms(500) * static_cast<Cycles>(i),
                         random_with_request(7 + static_cast<uint32_t>(i), 0));
    }
    noisy.board.run_until([] { return ota_data.ota_flag == 1U; }, from_s(1));
    const double noisy_s = noisy.attempt_s();
    // A sender gone after two blocks of a 32 KiB image.
    Bench gone;
    gone.pc.faults().vanish_at = 3;
    gone.pc.start_xmodem(image);
    gone.pc.send(pc_frame(OTA_EVENT));
    gone.board.run_until([&] { return !gone.pc.busy(); }, from_s(1));
    const double gone_s = gone.attempt_s();
    std::printf("bench_ota: one attempt without an image keeps the main loop\n");
    std::printf("  request in random bytes, line quiet after %8.1f s\n", quiet_s);
    std::printf("  request in random bytes, noise goes on   %8.1f s\n", noisy_s);
    std::printf("  sender gone after two blocks             %8.1f s\n", gone_s);
    return ok && quiet_s > 0 && noisy_s > 0 && gone_s > 0 ? 0 : 1;
}
