/* Compute-bound guest code for the emulated core's speed: a CRC-32 over a buffer in RAM, bit by
   bit (blocks of five instructions) or by a table in flash (blocks of a dozen), as many rounds as
   the host asks for, linked where the gateway's image lies (0x08005000). */
#include <stdint.h>

/* The host writes the number of rounds and the form (0: bitwise, 1: table) here before the image
   runs; start-up leaves them. */
__attribute__((section(".scenario"), used)) volatile uint32_t rounds[2];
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

static uint32_t table[256];

static uint32_t crc32_table(const uint8_t* p, uint32_t n, uint32_t crc) {
    while (n-- != 0) {
        crc = table[(crc ^ *p++) & 0xFFu] ^ (crc >> 8);
    }
    return crc;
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
    for (uint32_t i = 0; i < 256; ++i) {
        table[i] = crc32((const uint8_t*)"", 0, 0) ^ i;
        for (int k = 0; k < 8; ++k) {
            table[i] = (table[i] >> 1) ^ (0xEDB88320u & (0u - (table[i] & 1u)));
        }
    }
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t r = 0; r < rounds[0]; ++r) {
        crc = rounds[1] != 0 ? crc32_table(buffer, sizeof buffer, crc)
                             : crc32(buffer, sizeof buffer, crc);
    }
    crc_result = ~crc;
    crc_finished();
}

extern uint32_t _estack;
__attribute__((section(".isr_vector"), used)) void* const vectors[2] = {&_estack, Reset_Handler};
