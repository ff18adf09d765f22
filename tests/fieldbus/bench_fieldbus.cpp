// Duration of one field-bus exchange in virtual time, against its physical limit: the wire time
// of request and reply at the line's rate, plus the device's own part (the slave's t3.5 end of
// frame with no further turnaround; the meter's 20 ms minimum response delay). Beside these, the
// fixed waits the masters keep on purpose are measured apart: the Modbus master's driver-enable
// settle (delay_1ms(1), 0 to 1 ms) between the call and the first request character, and its
// frame gap of silence after the previous reply (none here: the exchanges are spaced by more).
// What is left is the overhead, printed in character times: the idle-line character that ends
// every reply, and any gap inside a request. A second table: one acquisition cycle of a
// document of N points, against the wire's minimum plus the pauses prescribed between the
// exchanges, so that any other overhead shows. Prints tables; takes no wall-clock measurements.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "device_message.h"
#include "devices/dlt645_meter.h"
#include "devices/modbus_slave.h"
#include "devices/rs485_bus.h"
#include "dlt645.h"
#include "dlt645_port.h"
#include "gd32f10x.h"
#include "heap.h"
#include "parseDeviceMessage.h"
#include "mmodbus.h"
#include "systick.h"
#include "usart.h"

using namespace sim;

namespace {

struct Exchange {
    const char* name;
    bool modbus;
    unsigned request_bytes;
    unsigned reply_bytes;
    std::function<bool()> run;
};

struct Row {
    uint32_t baud;
    const char* name;
    double char_ms;
    double wire_ms, device_ms, min_ms, mean_ms, max_ms;
    double fixed_ms;  // mean time from the call to the first request character
    double gap_us;    // largest silence between two characters of the request
    double over_max;  // largest overhead of one run, in characters
    bool ok;
};

constexpr int kRepeats = 25;
constexpr Cycles kMeterTurnaround = from_ms(20);

std::vector<Row> run_baud(uint32_t baud) {
    std::vector<Row> rows;
    const Frame modbus_frame{baud, 8, Parity::kNone, 1};
    const Frame dlt_frame{baud, 8, Parity::kEven, 1};
    const uint8_t printed[6] = {0x12, 0x34, 0x56, 0x78, 0x90, 0x12};
    const uint8_t printed97[6] = {0, 0, 0, 0, 0, 0x97};
    Board board;
    Rs485Bus bus(board.scheduler());
    bus.attach_gateway(board);
    ModbusSlave slave(board.scheduler(), "slave", 1, modbus_frame);
    slave.set_turnaround(0);
    slave.connect(bus);
    Dlt645Meter m07(board.scheduler(), "m07", Dlt645Meter::Edition::k2007,
                    {0x12, 0x34, 0x56, 0x78, 0x90, 0x12}, dlt_frame);
    Dlt645Meter m97(board.scheduler(), "m97", Dlt645Meter::Edition::k1997, {0, 0, 0, 0, 0, 0x97},
                    dlt_frame);
    // A meter answers no sooner than 20 ms after the request; one that answered at once would
    // meet the gateway's driver still on.
    m07.set_turnaround(kMeterTurnaround);
    m97.set_turnaround(kMeterTurnaround);
    m07.connect(bus);
    m97.connect(bus);
    board.call([] {
        SystemInit();
        systick_config();
        nvic_config();
        gd_485_DE_pin_init();
        mmodbus_init(1);
        dlt645_init(1);
    });

    uint16_t regs[29];
    uint8_t result[DLT645_RESULT_SIZE];
    const std::vector<Exchange> exchanges = {
        {"FC3, 1 register", true, 8, 7,
         [&] { return mmodbus_readHoldingRegisters16i(1, 0, 1, regs); }},
        {"FC3, 29 registers", true, 8, 63,
         [&] { return mmodbus_readHoldingRegisters16i(1, 0, 29, regs); }},
        {"FC5", true, 8, 8, [&] { return mmodbus_writeCoil(1, 3, 1); }},
        {"2007 energy 00010000", false, 16, 4 + 20,
         [&] {
             uint8_t a[6];
             std::memcpy(a, printed, 6);
             dlt645_set_addr(&dlt645, a);
             return dlt645_read_data(&dlt645, 0x00010000, result, DLT645_2007) == 4;
         }},
        {"1997 voltage B611", false, 14, 4 + 16,
         [&] {
             uint8_t a[6];
             std::memcpy(a, printed97, 6);
             dlt645_set_addr(&dlt645, a);
             return dlt645_read_data(&dlt645, 0xB611, result, DLT645_1997) == 2;
         }},
    };
    for (const Exchange& e : exchanges) {
        const Frame f = e.modbus ? modbus_frame : dlt_frame;
        board.call([&] {
            config_485_port(USART1, f.baud, f.data_bits, f.stop_bits,
                            f.parity == Parity::kEven ? 2 : 0);
        });
        board.run_for(from_ms(5));
        Row row{baud, e.name, to_ms(f.char_time()), 0, 0, 1e9, 0, 0, 0, 0, 0, true};
        row.wire_ms = to_ms((e.request_bytes + e.reply_bytes) * f.char_time());
        row.device_ms = e.modbus ? to_ms(slave.frame_gap()) : to_ms(kMeterTurnaround);
        for (int i = 0; i < kRepeats; ++i) {
            // Spread the start over the tick so that the 1 ms steps show their range.
            board.run_for(from_us(37 * static_cast<uint64_t>(i)));
            bool ok = false;
            bus.clear_trace();
            const Cycles t0 = board.now();
            board.call([&] {
                protocol = e.modbus ? PROTOCOL_SELECT_MODBUS : PROTOCOL_SELECT_DLT645;
                ok = e.run();
            });
            const double ms = to_ms(board.now() - t0);
            row.ok = row.ok && ok;
            row.min_ms = std::min(row.min_ms, ms);
            row.max_ms = std::max(row.max_ms, ms);
            row.mean_ms += ms / kRepeats;
            const BusChar* prev = nullptr;
            double fixed = 0;
            for (const BusChar& b : bus.trace()) {
                if (b.talker != "gateway") {
                    continue;
                }
                if (prev != nullptr) {
                    row.gap_us = std::max(row.gap_us, to_ms(b.c.start - prev->c.end) * 1000.0);
                } else {
                    fixed = to_ms(b.c.start - t0);
                }
                prev = &b;
            }
            row.fixed_ms += fixed / kRepeats;
            row.over_max = std::max(
                row.over_max, (ms - row.wire_ms - row.device_ms - fixed) / to_ms(f.char_time()));
            // Longer than any frame gap: the next request waits for nothing.
            board.run_for(from_ms(30));
        }
        rows.push_back(row);
    }
    return rows;
}

// --- one acquisition cycle of a document -----------------------------------------------------

struct CycleRow {
    uint32_t baud;
    unsigned points;
    double cycle_ms;   // Read_Data in virtual time
    double wire_ms;    // every request and reply at the line's rate
    double pauses_ms;  // what is prescribed between them
    bool every_point;  // every point read
};

// A document of `modbus_points` one-register points on one slave and as many 2007 energy
// points on one meter, 8E1 at `baud`, read by the firmware's own acquisition cycle. The
// prescribed pauses per point: the 10 ms before each point (delay_1ms(10), at least 9 ms), which
// also covers t3.5 of silence after the previous reply where t3.5 is shorter (else t3.5
// itself); the device's part (the slave's t3.5 end of frame, the meter's 20 ms least response
// delay). What the cycle takes beyond that is the firmware's own: the driver-enable settle, the
// silence wait rounded up to whole ticks, the code.
CycleRow run_cycle(uint32_t baud, unsigned modbus_points) {
    const Frame f{baud, 8, Parity::kEven, 1};
    Board board;
    Rs485Bus bus(board.scheduler());
    bus.attach_gateway(board);
    ModbusSlave slave(board.scheduler(), "slave", 1, f);
    slave.set_turnaround(0);
    slave.connect(bus);
    Dlt645Meter meter(board.scheduler(), "m07", Dlt645Meter::Edition::k2007,
                      {0x12, 0x34, 0x56, 0x78, 0x90, 0x12}, f);
    meter.set_turnaround(kMeterTurnaround);
    meter.connect(bus);
    std::memset(&gateway_config_params, 0, sizeof gateway_config_params);
    gw_fw_heap_reset();
    std::string modbus = R"({"deviceId":"S","protocol":3,"bigLittleFormat":1,"sensorData":[)";
    std::string meter_doc = R"({"deviceId":"M","protocol":1,"sensorData":[)";
    for (unsigned i = 0; i < modbus_points; ++i) {
        modbus += std::string(i ? "," : "") + R"({"identifier":"r)" + std::to_string(i) +
                  R"(","precise":1,"rFunctionCode":3,"slaveAddress":1,"registerAddress":)" +
                  std::to_string(i) + R"(,"registerByteNum":2})";
        meter_doc += std::string(i ? "," : "") + R"({"identifier645":65536,"identifier":"e)" +
                     std::to_string(i) + R"(","deviceID645":"123456789012"})";
    }
    std::string doc = R"({"deviceId":"G","host":"h","port":1,"commandTopic":"c",)"
                      R"("messageTopic":"m","inboundTime":1000,"deviceList":[)" +
                      modbus + "]}," + meter_doc + "]}]}";
    std::vector<char> text(doc.begin(), doc.end());
    text.push_back('\0');
    board.call([&] {
        SystemInit();
        systick_config();
        nvic_config();
        gd_com_init(COM_232);
        config_485_port(USART1, baud, 8, 1, 2);
        gd_485_DE_pin_init();
        mmodbus_init(1);
        dlt645_init(1);
        addGatewayParams(text.data());
    });
    board.run_for(from_ms(50));
    const Cycles t0 = board.now();
    board.call([] { Read_Data(); }, from_s(600));
    CycleRow row{baud, 2 * modbus_points, to_ms(board.now() - t0), 0, 0, true};
    const double c = to_ms(f.char_time());
    const double t35 = baud > 19200 ? 1.75 : 3.5 * c;
    // FC3 of one register: 8 + 7 bytes; a 2007 energy: 16 + 4 wake-up + 20 bytes.
    row.wire_ms = modbus_points * ((8 + 7) * c + (16 + 4 + 20) * c);
    // delay_1ms(10) lasts 9 to 10 ms (its first tick may come at once); the first point has no
    // reply before it to keep t3.5 from.
    const double before = 9.0;
    row.pauses_ms = before + (2 * modbus_points - 1) * std::max(before, t35) +
                    modbus_points * (t35 + to_ms(kMeterTurnaround));
    for (DEVICE_PARAMS* d = gateway_config_params.device_params; d != nullptr; d = d->nextDevice) {
        for (auto* p = d->params->node_read_modbus_command; p != nullptr; p = p->nextParams) {
            row.every_point = row.every_point && p->rxLen != 0;
        }
        for (auto* p = d->params->node_read_dlt645_command; p != nullptr; p = p->nextParams) {
            row.every_point = row.every_point && p->rxLen != 0;
        }
    }
    return row;
}

}  // namespace

int main() {
    std::printf("One exchange in virtual time (%d runs each, start spread over the 1 ms tick)\n",
                kRepeats);
    std::printf(
        "wire = request + reply at the line's rate; device = slave's t3.5 end of frame,"
        " meter's 20 ms response delay\n");
    std::printf(
        "fixed = call to first request character: the Modbus master's driver-enable settle"
        " (delay_1ms(1), 0-1 ms)\n");
    std::printf("overhead = mean - wire - device - fixed, in characters (mean, worst run)\n");
    std::printf("request gap = largest silence between two request characters\n\n");
    std::printf("%7s  %-22s %8s %9s %9s %8s %8s %8s %8s %10s %10s %8s  %s\n", "baud", "exchange",
                "char ms", "wire ms", "device ms", "min ms", "mean ms", "max ms", "fixed ms",
                "over chars", "worst char", "gap us", "ok");
    for (uint32_t baud : {2400u, 9600u, 115200u}) {
        for (const Row& r : run_baud(baud)) {
            const double over = (r.mean_ms - r.wire_ms - r.device_ms - r.fixed_ms) / r.char_ms;
            std::printf(
                "%7u  %-22s %8.3f %9.3f %9.3f %8.3f %8.3f %8.3f %8.3f %10.2f %10.2f %8.1f  %s\n",
                r.baud, r.name, r.char_ms, r.wire_ms, r.device_ms, r.min_ms, r.mean_ms, r.max_ms,
                r.fixed_ms, over, r.over_max, r.gap_us, r.ok ? "yes" : "FAILED");
        }
    }
    std::printf(
        "\nOne acquisition cycle (Read_Data) of a document of N points, half one-register FC3 "
        "points on a slave, half 2007 energies on a meter, 8E1\n"
        "minimum = wire (every request and reply) + prescribed pauses (per point max(9 ms,"
        " t3.5) before it, 9 ms being the least delay_1ms(10) waits; the slave's t3.5, the meter's"
        " 20 ms)\n"
        "overhead = cycle - minimum: the firmware's own time, per point\n\n");
    std::printf("%7s %7s %11s %9s %10s %11s %9s %12s  %s\n", "baud", "points", "cycle ms",
                "wire ms", "pauses ms", "minimum ms", "ratio", "over/point", "all read");
    for (uint32_t baud : {2400u, 9600u, 19200u, 115200u}) {
        for (unsigned n : {1u, 10u, 50u}) {
            const CycleRow r = run_cycle(baud, n);
            const double minimum = r.wire_ms + r.pauses_ms;
            std::printf("%7u %7u %11.2f %9.2f %10.2f %11.2f %9.3f %9.3f ms  %s\n", r.baud, r.points,
                        r.cycle_ms, r.wire_ms, r.pauses_ms, minimum, r.cycle_ms / minimum,
                        (r.cycle_ms - minimum) / r.points, r.every_point ? "yes" : "NO");
        }
    }
    return 0;
}
