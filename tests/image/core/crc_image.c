/* Compute-bound guest code for the emulated core's speed: a bitwise CRC-32 over a buffer in RAM,
   as many rounds as the host asks for, linked where the gateway's image lies (0x08005000). */
#include <stdint.h>

/* The host writes the number of rounds here before the image runs; start-up leaves it. */
__attribute__((section(".scenario"), used)) volatile uint32_t rounds;
volatile uint32_t crc_result;
volatile uint32_t done;
static uint8_t buffer[2048];

/* Where the run ends: the host's peer stops here. */
__attribute__((noinline, used)) void crc_finished(void) {
    done = 1;
    for (;;) {
        __asm volatile("yield" ::: "memory");
    }
}

static uint32_t crc32(const uint8_t* p, uint32_t n, uint32_t crc) {
    while (n-- != 0) {
        crc ^= *p++;
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return crc;
}

void Reset_Handler(void) {
    uint32_t x = 12345;
    for (uint32_t i = 0; i < sizeof buffer; ++i) {
        x = x * 1103515245u + 12345u;
        buffer[i] = (uint8_t)(x >> 16);
    }
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t r = 0; r < rounds; ++r) {
        crc = crc32(buffer, sizeof buffer, crc);
    }
    crc_result = ~crc;
    crc_finished();
}

extern uint32_t _estack;
__attribute__((section(".isr_vector"), used)) void* const vectors[2] = {&_estack, Reset_Handler};
