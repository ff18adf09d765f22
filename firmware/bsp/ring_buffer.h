// A byte ring with one writer (an interrupt handler) and one reader (the main loop); no lock.
//
// The writer owns pW and the bytes, the reader owns pR. Each index is advanced only after its
// byte has been stored or taken, so either side sees a consistent ring at every moment.
#pragma once

#define BUFFER_SIZE (4 * 1024)

typedef struct {
    volatile unsigned int pW;
    volatile unsigned int pR;
    unsigned char buffer[BUFFER_SIZE];
} ring_buffer;

// Empties the ring (the bytes themselves are left as they are).
void ring_buffer_init(ring_buffer* dst_buf);
// Appends `c`; drops it silently when the ring is full (it holds at most BUFFER_SIZE - 1 bytes).
void ring_buffer_write(unsigned char c, ring_buffer* dst_buf);
// Takes the oldest byte into *c and returns 0; returns -1 when the ring is empty.
int ring_buffer_read(unsigned char* c, ring_buffer* dst_buf);
// How many more bytes the ring takes now. Exact for the writer; the reader may free more
// meanwhile, never less.
unsigned int ring_buffer_space(const ring_buffer* dst_buf);
