// Throughput of the firmware image reception: a 32 KiB image from the XMODEM sender model into
// the modem model's file, on the virtual board. Reports the virtual time per block (bounded by
// the modem write dialogue the gateway finishes before it answers) and the wall time the run
// took.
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

int main() {
    using namespace sim;
    Board board;
    Modem modem(board.scheduler());
    MaintenancePc pc(board.scheduler());
    modem.timing().burst_gap = 0;  // information response and "OK" in one go, as the modem does
    modem.connect(board.usart(0));
    board.usart(0)->connect_tx(&modem);
    modem.power_on_now();
    pc.connect(board.usart(2));
    board.usart(2)->connect_tx(&pc);
    board.call([] {
        SystemInit();
        systick_config();
        nvic_config();
        gd_com_init(USART2);
        gd_com_init(USART0);
        dma_config();
    });
    board.run_for(from_ms(50));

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
    return ok ? 0 : 1;
}
