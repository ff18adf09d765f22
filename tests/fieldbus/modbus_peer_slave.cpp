// A Modbus RTU slave built on libmodbus, serving one address on a serial device, for the peer
// tests: modbus_peer_slave DEVICE BAUD PARITY(N|E|O) ADDRESS [DELAY-MS], answering each request
// DELAY-MS after it came (0 by default), as a slow device does.
// Coils 0..99 start with every third one on, holding registers 0..99 hold 0x1000 + their
// number. It prints "ready" on stdout once the device is open and serves until it is killed.
#include <modbus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s DEVICE BAUD PARITY ADDRESS [DELAY-MS]\n", argv[0]);
        return 2;
    }
    const int delay_ms = argc == 6 ? std::atoi(argv[5]) : 0;
    modbus_t* ctx = modbus_new_rtu(argv[1], std::atoi(argv[2]), argv[3][0], 8, 1);
    if (ctx == nullptr || modbus_set_slave(ctx, std::atoi(argv[4])) != 0 ||
        modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "cannot open %s: %s\n", argv[1], modbus_strerror(errno));
        return 1;
    }
    modbus_mapping_t* map = modbus_mapping_new(100, 0, 100, 0);
    if (map == nullptr) {
        return 1;
    }
    for (int i = 0; i < 100; ++i) {
        map->tab_bits[i] = (i % 3 == 0) ? 1 : 0;
        map->tab_registers[i] = static_cast<uint16_t>(0x1000 + i);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    for (;;) {
        int n = modbus_receive(ctx, query);
        if (n > 0) {
            if (delay_ms > 0) {
                usleep(static_cast<useconds_t>(delay_ms) * 1000);
            }
            modbus_reply(ctx, query, n, map);
        } else if (n < 0 && errno != ETIMEDOUT && errno != EMBBADCRC && errno != EMBBADDATA) {
            // A garbled frame or a pause is no reason to stop serving.
            modbus_flush(ctx);
        }
    }
}
