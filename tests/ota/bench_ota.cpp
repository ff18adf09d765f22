// Throughput of the firmware image reception: a 32 KiB image from the XMODEM sender model into
// the modem model's file, on the virtual board. Reports the virtual time per block beside what
// the wire carries, where each block's time goes (bounded by the modem write dialogue the
// gateway finishes before it answers), the same with a modem that answers at once, and the wall
// time the run took. Then how long one attempt without an image keeps the main loop from its work:
// a transfer request found in random bytes on the port, and a sender gone halfway.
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

// Where one block's time goes, averaged over the blocks of a transfer of `image`: on the wire
// from the sender, until the gateway has its write command out, from there until its ACK (the
// modem's prompt, the 128 bytes to the modem, the modem's count), and from the ACK to the
// sender's next block.
struct BlockTimes {
    bool ok = false;
    unsigned blocks = 0;
    double per_block_ms = 0, in_ms = 0, to_command_ms = 0, command_to_ack_ms = 0, turn_ms = 0;
    double wall_s = 0, virtual_s = 0;
};

BlockTimes transfer(const std::vector<uint8_t>& image, Cycles modem_latency) {
    Bench bench;
    Board& board = bench.board;
    bench.modem.timing().response_latency = modem_latency;
    MaintenancePc& pc = bench.pc;
    std::vector<Cycles> start(1), ack(1);
    pc.on_block([&](unsigned n) {
        if (n != 0 && n == start.size()) {
            start.push_back(board.now());
        }
    });
    pc.on_answer([&](uint8_t a, unsigned n) {
        if (a == 0x06 && n != 0 && n == ack.size()) {
            ack.push_back(board.now());
        }
    });
    pc.start_xmodem(image);
    pc.send(pc_frame(OTA_EVENT));
    board.run_until([&] { return !pc.busy(); }, from_s(1));
    board.run_for(from_ms(1));
    const auto wall_start = std::chrono::steady_clock::now();
    const Cycles virt_start = board.now();
    board.call([] { (void)check_ota_event(); }, from_s(900));
    BlockTimes t;
    t.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    t.virtual_s = to_s(board.now() - virt_start);
    const auto stored = bench.modem.file("otaDATA.txt");
    t.blocks = pc.blocks_total();
    t.ok = pc.state() == XmodemState::kDone && stored && *stored == image &&
           board.reset_count() == 1 && start.size() == t.blocks + 1 && ack.size() == t.blocks + 1;
    if (!t.ok || t.blocks < 3) {
        return t;
    }
    // The write command lines, in order; block k's is the first after its last byte.
    std::vector<Cycles> writes;
    for (const auto& l : bench.modem.lines()) {
        if (l.text == "AT+QFWRITE=1,128,2") {
            writes.push_back(l.at);
        }
    }
    const Cycles wire = Frame{115200, 8, Parity::kNone, 1}.char_time() * 133;
    size_t w = 0;
    unsigned n = 0;
    // Block 1 also waits for the old record to be made invalid and the data file to be opened.
    for (unsigned k = 2; k < t.blocks; ++k) {
        while (w < writes.size() && writes[w] < start[k] + wire) {
            ++w;
        }
        if (w == writes.size()) {
            t.ok = false;
            return t;
        }
        t.in_ms += to_ms(wire);
        t.to_command_ms += to_ms(writes[w] - (start[k] + wire));
        t.command_to_ack_ms += to_ms(ack[k] - writes[w]);
        t.turn_ms += to_ms(start[k + 1] - ack[k]);
        ++n;
    }
    t.in_ms /= n;
    t.to_command_ms /= n;
    t.command_to_ack_ms /= n;
    t.turn_ms /= n;
    t.per_block_ms = to_ms(start[t.blocks] - start[2]) / (t.blocks - 2);
    return t;
}

}  // namespace

int main() {
    std::vector<uint8_t> image(32 * 1024);
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<uint8_t>(i * 131u + 7u);
    }
    const Frame line{115200, 8, Parity::kNone, 1};
    // The wire: 11,520 bytes/s at 115200 8N1; the best XMODEM-CRC can do on it, with no
    // turnaround at all, is 128 image bytes per 133-byte block and its one-byte answer.
    const double wire_bps = 1.0 / to_s(line.char_time());
    const double xmodem_best = 128.0 / (134.0 * to_s(line.char_time()));
    const Cycles modem_latency = ModemTiming{}.response_latency;
    const BlockTimes t = transfer(image, modem_latency);
    // A modem that answers as soon as it can: 1 ms (its data phase begins after its prompt, so
    // the command line's LF, 87 µs behind its CR, is never taken for file data).
    const BlockTimes fast = transfer(image, from_ms(1));
    const double bps = 128.0 * 1000.0 / t.per_block_ms;
    std::printf("bench_ota: %zu-byte image, %u blocks, %s\n", image.size(), t.blocks,
                t.ok && fast.ok ? "stored and restarted" : "FAILED");
    std::printf("  virtual time, request to restart   %8.2f s\n", t.virtual_s);
    std::printf("  virtual time per block             %8.1f ms\n", t.per_block_ms);
    std::printf("  virtual throughput                 %8.0f bytes/s\n", bps);
    std::printf(
        "  beside the wire: %.0f bytes/s on the line, %.0f bytes/s the best XMODEM-CRC\n"
        "    does on it: %.1f %% of the wire, %.1f %% of XMODEM's best\n",
        wire_bps, xmodem_best, 100.0 * bps / wire_bps, 100.0 * bps / xmodem_best);
    std::printf("  where a block's time goes (blocks 2 to %u, mean):\n", t.blocks - 1);
    std::printf("    block on the wire from the sender    %6.1f ms\n", t.in_ms);
    std::printf("    to the gateway's write command       %6.1f ms (its look, 20 characters)\n",
                t.to_command_ms);
    std::printf(
        "    write command to the gateway's ACK   %6.1f ms (modem prompt after %.0f ms,\n"
        "                                                128 bytes to the modem "
        "%.1f ms, modem count after %.0f ms, looks)\n",
        t.command_to_ack_ms, to_ms(modem_latency), to_ms(line.char_time() * 128),
        to_ms(modem_latency));
    std::printf("    ACK to the sender's next block       %6.1f ms (the sender's turnaround)\n",
                t.turn_ms);
    std::printf(
        "  the same with a modem that answers within 1 ms: %.1f ms per block, %.0f bytes/s "
        "(%.1f %% of the wire)\n",
        fast.per_block_ms, 128.0 * 1000.0 / fast.per_block_ms,
        100.0 * 128.0 * 1000.0 / fast.per_block_ms / wire_bps);
    std::printf("  largest image in the transfer's 1000 s at this rate: %.0f KB\n",
                1000.0 * bps / 1000.0);
    std::printf("  wall time of the run               %8.3f s (%.0fx real time)\n", t.wall_s,
                t.virtual_s / t.wall_s);
    const bool ok = t.ok && fast.ok;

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
