// Fuzz target: the maintenance port's frame state machine, with bytes as USART2 delivers them.
//
// The port's interrupt handler (PC.cpp) runs on the chip layer over the virtual board's USART
// model. Input: bursts of bytes from the service PC, each `hdr` then its bytes: bits 0-5 the
// length, bit 6 the last byte's interrupt late (the byte and the idle line pending together),
// bit 7 no pause after the burst (the next one follows back to back).
//
// After every pause the handler's outputs must be those of the frame protocol: EE <code> <byte>
// <byte> [bytes other than BB] BB without a pause inside; code 04 counts the text up to the next
// pause (at most 40960), code 05 switches to transfer mode for good, every other code has no
// effect; a pause ends an unfinished frame. In transfer mode every byte is block data, and a
// pause ends nothing: the block record counts the bytes since the main loop last took it (the
// count saturates) and is complete once it holds a block's 133 bytes from SOH on, or an EOT as
// its first byte; it stores the bytes up to that point (at most 133), not those after it. Two
// CANs in a row where no block is under way (between blocks, or while the record holds no
// block) cancel; inside a block they are data. The target takes each complete block as the main
// loop does, and an incomplete one after an empty burst (the main loop's time-out for a block
// that stalled).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "PC.h"
#include "fuzz_port.h"
#include "gd32f10x.h"
#include "otaEvent.h"

using fuzzport::check;

namespace {

// The frame protocol as the service PC's side knows it.
struct Protocol {
    int state = RX_WAIT_TOP;
    uint16_t since_top = 0;  // bytes stored after the last Top (0: none, or no Top yet)
    uint8_t code = 0;
    uint32_t text = 0;
    bool transfer = false;
    std::vector<uint8_t> block;  // bytes since the last take
    bool complete = false;
    size_t stored = 0;  // bytes of `block` the record holds
    bool cancel = false;
    bool prev_can = false;  // the last byte was a CAN where no block was under way

    void byte(uint8_t b) {
        switch (state) {
            case RX_WAIT_TOP:
                if (b == Top) {
                    state = RX_HEADER;
                    since_top = 0;
                }
                break;
            case RX_HEADER:
                ++since_top;
                if (since_top == 1) {
                    code = b;
                }
                if (since_top == 3) {
                    state = RX_WAIT_END;
                }
                break;
            case RX_WAIT_END:
                if (b == END) {
                    if (code == WIRTE_GATEWAY_JSON_CONFIG) {
                        state = RX_JSON_TEXT;
                        text = 0;
                    } else if (code == OTA_EVENT) {
                        state = RX_OTA_DATA;
                        transfer = true;
                        block.clear();
                    } else {
                        state = RX_WAIT_TOP;
                    }
                }
                break;
            case RX_JSON_TEXT:
                if (text < JSON_BUF_SIZE) {
                    ++text;
                }
                break;
            default: {
                const bool in_block = !complete && !block.empty() && block[0] == SOH;
                cancel = cancel || (!in_block && prev_can && b == CAN);
                prev_can = !in_block && b == CAN;
                block.push_back(b);
                if (!complete) {
                    stored = block.size() < OTA_BLOCK_LEN ? block.size() : OTA_BLOCK_LEN;
                    complete = (block.size() == 1 && b == EOT) ||
                               (block.size() == OTA_BLOCK_LEN && block[0] == SOH);
                }
                break;
            }
        }
    }
    void pause() {
        if (!transfer && since_top > 0) {
            state = RX_WAIT_TOP;
        }
    }
};

void take_block() {
    ota_data.data_cnt = 0;
    for (uint16_t i = 0; i < OTA_BLOCK_LEN; i++) {
        ota_data.data[i] = 0;
    }
    ota_data.done = 0;
}

void take(Protocol& want) {
    take_block();
    want.block.clear();
    want.complete = false;
    want.stored = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The receiver as after a reset.
    RxState = RX_WAIT_TOP;
    RxPacket = usart2_data_buf_t{};
    json_buf_num = 0;
    take_block();
    ota_data.ota_flag = 0;
    ota_data.cancel = 0;

    fuzzport::Reader in(data, size);
    fuzzport::Rig rig;
    sim::Frame frame;  // 115200 8N1
    const sim::Cycles c = frame.char_time();
    sim::Usart& port = rig.attach(USART2, USART2_IRQHandler, frame);
    sim::SerialTx pc(rig.scheduler(), "pc");
    pc.set_frame(frame);
    pc.connect(&port);
    rig.run_until(2 * c);  // the transmitter's idle frame after enabling

    Protocol want;
    bool active = false;  // bytes since the last pause
    while (!in.empty()) {
        const uint8_t hdr = in.u8();
        std::vector<uint8_t> bytes;
        for (unsigned i = 0; i < (hdr & 0x3FU); ++i) {
            bytes.push_back(in.u8());
        }
        pc.send_at(rig.now(), bytes);
        for (uint8_t b : bytes) {
            want.byte(b);
        }
        active = active || !bytes.empty();
        const sim::Cycles end = pc.idle_at();
        if ((hdr & 0x80U) != 0) {
            // Back to back: the next burst starts as this one ends.
            rig.run_until(end > c ? end - c : 0);
            continue;
        }
        if ((hdr & 0x40U) != 0 && !bytes.empty()) {
            rig.hold_at(end, c + c / 2);
        }
        rig.run_until(end + 3 * c);
        want.pause();

        check(port.overruns() == 0);
        check(ota_data.ota_flag == (want.transfer ? 1U : 0U));
        check(json_buf_num == want.text);
        check(json_buf_num <= JSON_BUF_SIZE);
        if (!want.transfer) {
            active = false;
            check(RxState == want.state);
            continue;
        }
        check(RxState == RX_OTA_DATA);
        const size_t n = want.block.size();
        check(ota_data.done == (want.complete ? 1U : 0U));
        check(ota_data.cancel == (want.cancel ? 1U : 0U));
        check(ota_data.data_cnt == (n < 0xFFFFU ? n : 0xFFFFU));
        for (size_t i = 0; i < want.stored; ++i) {
            check(ota_data.data[i] == want.block[i]);
        }
        if (want.complete || (bytes.empty() && !active)) {
            take(want);
        }
        active = false;
    }
    return 0;
}
