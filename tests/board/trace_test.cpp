// The pin trace, determinism, real-time pacing and the DMA's view of firmware memory.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "board/board.h"
#include "board/serial_line.h"
#include "board/usart.h"
#include "test_image.h"

namespace {

using namespace test_image;
using sim::Board;
using sim::BoardConfig;
using sim::Cycles;

constexpr uint32_t kApb2En = 0x40021018, kGpioB = 0x40010C00, kStLoad = 0xE000E014,
                   kStVal = 0xE000E018, kStCtrl = 0xE000E010;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A blinking "firmware" (PB11 toggled every millisecond by SysTick) with a key pressed at
// `press`; returns the trace.
std::string traced_run(const std::string& name, Cycles press) {
    clear();
    std::string path = std::string(GW_BINARY_DIR) + "/" + name + ".vcd";
    {
        BoardConfig cfg;
        cfg.image = &image;
        cfg.vcd_path = path;
        Board b(cfg);
        handlers[1] = [] {
            wr(kApb2En, 1u << 3);
            wr(kGpioB + 0x04, 0x44443444u);
            wr(kStLoad, 107999);
            wr(kStVal, 0);
            wr(kStCtrl, 7);
            for (;;)
                wait();
        };
        handlers[15] = [] { wr(kGpioB + 0x0C, rd(kGpioB + 0x0C) ^ (1u << 11)); };
        sim::Event key(b.scheduler(), "key", [&] { b.pins().drive({'A', 1}, false); });
        key.schedule_at(press);
        b.boot();
        b.run_for(sim::from_ms(20));
    }
    return slurp(path);
}

TEST(Trace, SameInputsGiveTheSameBytesOtherInputsDiffer) {
    std::string a = traced_run("trace_a", sim::from_us(5500));
    std::string b = traced_run("trace_b", sim::from_us(5500));
    std::string c = traced_run("trace_c", sim::from_us(5501));
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(a.find("$var wire 1 "), std::string::npos);
    // PB11 is declared by its function, in its peripheral's scope, and changes 20 times: made
    // an output (low), then the ticks at 1..19 ms (the handler of the tick at 20 ms is cut off
    // by the end of the run).
    EXPECT_EQ(a.find(" PB11 $end"), std::string::npos);
    size_t scope = a.find("$scope module led $end");
    size_t decl = a.find(" LED $end");
    ASSERT_NE(scope, std::string::npos);
    ASSERT_GT(decl, scope);
    ASSERT_NE(decl, std::string::npos);
    size_t id_start = a.rfind(' ', decl - 1) + 1;
    std::string id = a.substr(id_start, decl - id_start);
    size_t body = a.find("$end\n", a.find("$dumpvars")) + 5;
    int changes = 0;
    std::istringstream lines(a.substr(body));
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > 1 && (line[0] == '0' || line[0] == '1') && line.substr(1) == id) {
            ++changes;
        }
    }
    EXPECT_EQ(changes, 20);
    // The key press is at 5.5 ms: 5500000000 ps.
    EXPECT_NE(a.find("#5500000000\n"), std::string::npos);
}

TEST(Realtime, PacesVirtualTimeToTheWallClock) {
    clear();
    BoardConfig cfg;
    cfg.image = &image;
    cfg.realtime = true;
    Board b(cfg);
    auto t0 = std::chrono::steady_clock::now();
    b.run_for(sim::from_ms(40));
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_GE(ms, 39);
    EXPECT_EQ(b.now(), sim::from_ms(40));
}

uint8_t dma_buffer[64];

TEST(Memory, ResolvesFirmwareAddressesAndRefusesOthers) {
    clear();
    BoardConfig cfg;
    cfg.image = &image;
    Board b(cfg);
    auto low = [](const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); };
    EXPECT_EQ(b.resolve(low(&anchor_word), 4), reinterpret_cast<uint8_t*>(&anchor_word));
    EXPECT_EQ(b.resolve(low(dma_buffer), sizeof dma_buffer), dma_buffer);
    auto heap = std::make_unique<uint8_t[]>(256);
    EXPECT_EQ(b.resolve(low(heap.get()), 16), nullptr);
    EXPECT_EQ(b.resolve(0x40013804, 1), nullptr);
    BoardConfig none;
    none.no_image = true;
    Board empty(none);
    EXPECT_EQ(empty.resolve(low(dma_buffer), 1), nullptr);
}

// A buffer on the firmware's stack (a local of a called function) is reachable too.
TEST(Memory, ResolvesBuffersOnTheFirmwareStack) {
    clear();
    BoardConfig cfg;
    cfg.image = &image;
    Board b(cfg);
    uint8_t* seen = nullptr;
    uint8_t* where = nullptr;
    ASSERT_TRUE(b.call([&] {
        uint8_t local[32];
        where = local;
        seen = b.resolve(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(local)), sizeof local);
    }));
    EXPECT_EQ(seen, where);
}

TEST(Boards, TwoBoardsInOneProcessKeepTheirOwnTime) {
    clear();
    BoardConfig cfg;
    cfg.image = &image;
    Board a(cfg), b(cfg);
    a.run_for(1000);
    b.run_for(5000);
    a.run_for(1000);
    EXPECT_EQ(a.now(), 2000u);
    EXPECT_EQ(b.now(), 5000u);
}

// The serial text log sees both directions of every port, stamped with virtual time, without
// taking anything away from what is wired to the port.
TEST(Trace, SerialLogRecordsWhatEachPortSendsAndReceives) {
    clear();
    const std::string path = std::string(GW_BINARY_DIR) + "/serial_trace.log";
    {
        BoardConfig cfg;
        cfg.image = &image;
        cfg.serial_log_path = path;
        Board b(cfg);
        constexpr uint32_t kApb1En = 0x4002101C, kUsart2 = 0x40004800;
        b.bus_write32(kApb1En, 1u << 18);
        b.bus_write32(kUsart2 + 0x08, 69);  // 8 MHz bus clock / 69: 115200 baud within 1 %
        b.bus_write32(kUsart2 + 0x0C, (1u << 13) | (1u << 3) | (1u << 2));  // UEN TEN REN

        struct Collect : sim::SerialSink {
            std::string got;
            void on_char(const sim::WireChar& c) override { got += static_cast<char>(c.payload); }
        } pc;
        b.usart(2)->connect_tx(&pc);
        sim::SerialTx pc_tx(b.scheduler(), "pc");
        pc_tx.connect(b.usart(2));

        b.run_for(sim::from_ms(1));
        b.bus_write32(kUsart2 + 0x04, '!');
        b.run_for(sim::from_ms(2));
        pc_tx.send(std::string("OK\r\n"));
        b.run_for(sim::from_ms(2));
        EXPECT_EQ(pc.got, "!");
        // The port still got the bytes: nobody read them, so the first waits and the rest overran.
        EXPECT_EQ(b.usart(2)->read32(0x04), static_cast<uint32_t>('O'));
        EXPECT_GT(b.usart(2)->overruns(), 0u);
    }
    const std::string log = slurp(path);
    // One line per burst, stamped with the virtual time its first start bit began.
    EXPECT_NE(log.find("    0.001000 USART2 tx [1] \"!\""), std::string::npos) << log;
    EXPECT_NE(log.find("    0.003000 USART2 rx [4] \"OK\\r\\n\""), std::string::npos) << log;
}

}  // namespace
