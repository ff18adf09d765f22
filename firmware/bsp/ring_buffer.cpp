// A single-writer, single-reader byte ring.
#include "ring_buffer.h"

#include <atomic>

void ring_buffer_init(ring_buffer* dst_buf) {
    dst_buf->pW = 0U;
    dst_buf->pR = 0U;
}

void ring_buffer_write(unsigned char c, ring_buffer* dst_buf) {
    unsigned int i = (dst_buf->pW + 1U) % BUFFER_SIZE;
    if (i != dst_buf->pR) {
        dst_buf->buffer[dst_buf->pW] = c;
        // The byte must be in place before the reader can see the new index.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        dst_buf->pW = i;
    }
}

int ring_buffer_read(unsigned char* c, ring_buffer* dst_buf) {
    if (dst_buf->pR == dst_buf->pW) {
        return -1;
    }
    *c = dst_buf->buffer[dst_buf->pR];
    // The byte must be taken before the writer may reuse its slot.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    dst_buf->pR = (dst_buf->pR + 1U) % BUFFER_SIZE;
    return 0;
}

unsigned int ring_buffer_space(const ring_buffer* dst_buf) {
    unsigned int w = dst_buf->pW;
    unsigned int r = dst_buf->pR;
    return (r + BUFFER_SIZE - w - 1U) % BUFFER_SIZE;
}
