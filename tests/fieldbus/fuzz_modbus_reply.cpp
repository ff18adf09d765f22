// Fuzz target: the Modbus master's reply handling, with the replies on the wire as the RS-485
// receiver gets them.
//
// The master (mmodbus.cpp) runs on the chip layer over the virtual board's USART model; a slave
// puts bytes on the half-duplex line, which the port hears only while the driver-enable pin is
// low. Each input is a line setting and up to four requests (any of the four operations, any
// address, start and quantity), each followed by up to three bursts of reply bytes at chosen
// times: raw bytes, or a reply built for the request (right framing and CRC) with a chosen
// byte count, address, function code or a flipped byte, with the last character's interrupt
// late. Bursts of one request that come after its time-out land in the next one, as a late
// reply does.
//
// What the target asserts, for every request:
// - the request on the wire is the 8 bytes of the operation (a register value in the byte order
//   set, like the reads), sent with the driver enabled, and
//   the driver is off again when the call returns; the call returns within its time-out;
// - a read succeeds only when the reply (the bytes heard after the request, pauses or not, past
//   the request heard back) starts with the request's address, function code and exactly the
//   byte count the quantity asks for, fits the 63 stored bytes, carries a good CRC and was in
//   by the time-out, and it delivers exactly that reply's data in the documented order; a write
//   succeeds only on the echo of its request (a read of quantity 0, no legal request, may go
//   either way);
// - a failed call leaves the caller's buffer untouched, and no call writes past it;
// - a good reply that arrived whole within the time-out is never refused, bytes after it or not.
// Where a hold left over from an earlier request overran the receiver, only the request, the
// buffer and the time are checked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_port.h"
#include "gd32f10x.h"
#include "log.h"
#include "mmodbus.h"
#include "usart.h"

using fuzzport::check;

namespace {

bool g_de = false;             // driver enabled
sim::Cycles g_de_changed = 0;  // last change of the pin

// The gateway's transmitter: what it put on the wire, and whether the driver carried it.
struct TxChar {
    uint8_t byte;
    sim::Cycles start, end;
    bool driven;
};

class Wire : public sim::SerialSink {
  public:
    sim::Usart* port = nullptr;
    std::vector<TxChar> sent;
    // What the port's receiver heard: characters of the slave with the driver off throughout.
    struct RxChar {
        uint8_t byte;
        sim::Cycles start, end;
    };
    std::vector<RxChar> heard;
    std::function<void(const TxChar&)> on_sent;

    // Gateway side (the port's TX).
    void on_char(const sim::WireChar& c) override {
        const bool driven = g_de && g_de_changed <= c.start;
        TxChar t{static_cast<uint8_t>(c.payload), c.start, c.end, driven};
        sent.push_back(t);
        if (on_sent) {
            on_sent(t);
        }
    }
};

// The slave's side of the line: forwards to the port's receiver while the pin is low.
class SlaveLine : public sim::SerialSink {
  public:
    Wire* wire = nullptr;
    void on_start(const sim::WireChar& c) override {
        if (!g_de) {
            wire->port->on_start(c);
        }
    }
    void on_char(const sim::WireChar& c) override {
        if (!g_de && g_de_changed <= c.start) {
            wire->heard.push_back({static_cast<uint8_t>(c.payload), c.start, c.end});
            wire->port->on_char(c);
        }
    }
};

enum Op : uint8_t { kCoils, kRegs8, kRegs16, kCoil, kReg };

struct Request {
    Op op;
    bool null_data;
    uint8_t order;
    uint8_t addr;
    uint16_t a, b;
    uint8_t frame[8];
    uint8_t function() const {
        switch (op) {
            case kCoils:
                return 1;
            case kRegs8:
            case kRegs16:
                return 3;
            case kCoil:
                return 5;
            default:
                return 6;
        }
    }
    bool read() const { return op <= kRegs16; }
    // Data bytes a read asks for.
    uint32_t count() const { return op == kCoils ? (b + 7U) / 8U : 2U * b; }
    size_t buffer_bytes() const { return op == kCoils ? (b + 7U) / 8U : 2U * b; }
};

constexpr sim::Cycles kCyclesPerMs = sim::kCoreHz / 1000;
const uint32_t kBauds[4] = {2400, 9600, 19200, 115200};
const uint8_t kOrders[4] = {0, MModBus_16bitOrder_AB, MModBus_16bitOrder_BA, 7};

// One burst as the slave sends it.
std::vector<uint8_t> make_burst(fuzzport::Reader& in, const Request& rq, uint8_t ctl) {
    std::vector<uint8_t> out;
    const unsigned shape = ctl & 3U;
    if (shape == 1) {
        // A reply built for the request: [address, function, count, data..., CRC] or the echo.
        if (rq.read()) {
            uint32_t n = rq.count();
            if ((ctl & 0x08U) != 0) {
                n = in.u8();  // another byte count, CRC still good
            }
            n = n > 250 ? 250 : n;
            out.push_back(rq.addr);
            out.push_back(rq.function());
            out.push_back(static_cast<uint8_t>(n));
            const uint8_t seed = in.u8();
            for (uint32_t i = 0; i < n; ++i) {
                out.push_back(static_cast<uint8_t>(seed * 37U + i * 11U + (i >> 3)));
            }
        } else {
            out.assign(rq.frame, rq.frame + 6);
        }
        if ((ctl & 0x10U) != 0) {
            // Another address or function code (an exception reply is function | 0x80).
            const uint8_t v = in.u8();
            out[(v & 0x80U) != 0 ? 0 : 1] = static_cast<uint8_t>(v & 0x80U ? v : v ^ 0x80U);
        }
    } else {
        const uint8_t len = in.u8() & 0x7FU;
        for (uint8_t i = 0; i < len; ++i) {
            out.push_back(in.u8());
        }
    }
    if (shape == 1 || shape == 2) {
        const uint16_t crc = fuzzport::modbus_crc(out.data(), out.size());
        out.push_back(static_cast<uint8_t>(crc & 0xFFU));
        out.push_back(static_cast<uint8_t>(crc >> 8));
    }
    if ((ctl & 0x04U) != 0 && !out.empty()) {
        const uint8_t pos = in.u8();
        const uint8_t x = in.u8();
        out[pos % out.size()] ^= static_cast<uint8_t>(x == 0 ? 1 : x);
    }
    if (shape == 3 && !out.empty()) {
        out.pop_back();  // cut short
    }
    return out;
}

void build_frame(Request& rq) {
    uint16_t value = rq.b;
    if (rq.op == kCoil) {
        value = (rq.b & 0xFFU) != 0 ? 0xFF00U : 0x0000U;
    } else if (rq.op == kReg && rq.order != MModBus_16bitOrder_AB) {
        // In the device's byte order, as the reads take it, so that a value reads back the same.
        value = static_cast<uint16_t>(value << 8 | value >> 8);
    }
    rq.frame[0] = rq.addr;
    rq.frame[1] = rq.function();
    rq.frame[2] = static_cast<uint8_t>(rq.a >> 8);
    rq.frame[3] = static_cast<uint8_t>(rq.a);
    rq.frame[4] = static_cast<uint8_t>(value >> 8);
    rq.frame[5] = static_cast<uint8_t>(value);
    const uint16_t crc = fuzzport::modbus_crc(rq.frame, 6);
    rq.frame[6] = static_cast<uint8_t>(crc & 0xFFU);
    rq.frame[7] = static_cast<uint8_t>(crc >> 8);
}

}  // namespace

// --- board support the master calls --------------------------------------------------------
volatile uint32_t rs485_heard_tick;
void rs485_heard(void) {
    rs485_heard_tick = static_cast<uint32_t>(gettick());
}
// Broken replies are logged; the log line itself is not what this target checks.
void LogPrint(logLevel_t, const char*, const int, const char*, ...) {}
void gd_485_DE_tx(void) {
    (void)USART_STAT0(USART1);  // a pin write is a bus access too
    g_de = true;
    g_de_changed = fuzzport::rig().now();
}
void gd_485_DE_rx(void) {
    (void)USART_STAT0(USART1);
    g_de = false;
    g_de_changed = fuzzport::rig().now();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzport::Reader in(data, size);
    const uint8_t g0 = in.u8();
    const uint8_t g1 = in.u8();
    sim::Frame frame;
    frame.baud = kBauds[g0 & 3U];
    const uint32_t timeout_s = 1U + ((g0 >> 2) & 1U);
    // Start near the restart of the millisecond counter, or at 0.
    const uint32_t tick0 = (g0 & 0x08U) != 0 ? 2147483646U - g1 * 8U : 0U;
    const sim::Cycles c = frame.char_time();

    fuzzport::Rig rig(tick0);
    g_de = false;
    g_de_changed = 0;
    Wire wire;
    SlaveLine line;
    line.wire = &wire;
    sim::Usart& port = rig.attach(USART1, mmodbus_callback, frame);
    wire.port = &port;
    port.connect_tx(&wire);
    sim::SerialTx slave(rig.scheduler(), "slave");
    slave.set_frame(frame);
    slave.connect(&line);

    mmodbus_init(timeout_s);

    for (int k = 0; k < 4 && !in.empty(); ++k) {
        Request rq{};
        const uint8_t opb = in.u8();
        rq.op = static_cast<Op>((opb & 7U) % 5U);
        rq.null_data = (opb & 0x08U) != 0 && (rq.op == kCoils || rq.op == kRegs8);
        rq.order = kOrders[(opb >> 4) & 3U];
        const unsigned bursts = (opb >> 6) & 3U;
        rq.addr = in.u8();
        rq.a = in.u16();
        rq.b = in.u16();
        if (rq.read() && (rq.b & 0x8000U) == 0) {
            rq.b &= 0xFFU;  // mostly quantities a reply can hold; any with the top bit set
        } else if (rq.read()) {
            rq.b &= 0x7FFFU;
        }
        build_frame(rq);
        const uint8_t pause = in.u8();

        // The bursts of this request, sent relative to the end of its last request byte.
        struct Burst {
            std::vector<uint8_t> bytes;
            sim::Cycles gap;  // from the end of the request, or of the burst before
            bool late;
            sim::Cycles hold;
        };
        std::vector<Burst> plan;
        for (unsigned i = 0; i < bursts; ++i) {
            const uint8_t ctl = in.u8();
            const uint8_t g = in.u8();
            Burst bu;
            bu.bytes = make_burst(in, rq, ctl);
            if (i == 0) {
                // A slave keeps 3.5 characters of silence before it answers.
                bu.gap = c * 4 + static_cast<sim::Cycles>(g) * 8 * kCyclesPerMs;
            } else if (g < 128) {
                bu.gap = c * g / 8;
                if (bu.gap * 2 >= c && bu.gap * 2 <= 3 * c) {
                    bu.gap = 2 * c;  // keep clear of the idle line's own threshold
                }
            } else {
                bu.gap = static_cast<sim::Cycles>(g - 128) * 16 * kCyclesPerMs;
            }
            bu.late = (ctl & 0x20U) != 0;
            bu.hold = c + c * ((ctl >> 6) & 3U) / 4;
            plan.push_back(bu);
        }
        // Whatever follows a held character must come after the hold and an idle line, or it
        // would overrun the receiver (a case the master cannot be asked to see).
        for (size_t i = 1; i < plan.size(); ++i) {
            if (plan[i - 1].late && plan[i].gap < plan[i - 1].hold + 2 * c) {
                plan[i].gap = plan[i - 1].hold + 2 * c;
            }
        }

        // The main loop's other work before the request.
        rig.run_until(rig.now() + static_cast<sim::Cycles>(pause) * 2 * kCyclesPerMs);

        const sim::Cycles call_start = rig.now();
        const uint64_t overruns_before = port.overruns();
        const size_t sent_before = wire.sent.size();
        const size_t heard_before = wire.heard.size();
        sim::Cycles tc = 0;
        wire.on_sent = [&](const TxChar& t) {
            if (wire.sent.size() - sent_before != 8) {
                return;
            }
            tc = t.end;
            sim::Cycles at = t.end;
            for (const Burst& bu : plan) {
                at += bu.gap;
                slave.send_at(at, bu.bytes);
                at += bu.bytes.size() * c;
                if (bu.late && !bu.bytes.empty()) {
                    rig.hold_at(at, bu.hold);
                }
            }
        };

        // The caller's buffer, of exactly the size the quantity needs, filled with a pattern.
        const size_t bytes = rq.read() ? rq.buffer_bytes() : 0;
        uint8_t* buf = static_cast<uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes));
        for (size_t i = 0; i < bytes; ++i) {
            buf[i] = static_cast<uint8_t>(0xA5U ^ i);
        }
        bool ok = false;
        switch (rq.op) {
            case kCoils:
                ok = mmodbus_readCoils(rq.addr, rq.a, rq.b, rq.null_data ? nullptr : buf);
                break;
            case kRegs8:
                ok = mmodbus_readHoldingRegisters8i(rq.addr, rq.a, rq.b,
                                                    rq.null_data ? nullptr : buf);
                break;
            case kRegs16:
                mmodbus_set16bitOrder(static_cast<MModBus_16bitOrder_t>(rq.order));
                ok = mmodbus_readHoldingRegisters16i(rq.addr, rq.a, rq.b,
                                                     reinterpret_cast<uint16_t*>(buf));
                break;
            case kCoil:
                mmodbus_set16bitOrder(static_cast<MModBus_16bitOrder_t>(rq.order));
                ok = mmodbus_writeCoil(rq.addr, rq.a, static_cast<uint8_t>(rq.b));
                break;
            case kReg:
                mmodbus_set16bitOrder(static_cast<MModBus_16bitOrder_t>(rq.order));
                ok = mmodbus_writeHoldingRegister16i(rq.addr, rq.a, rq.b);
                break;
        }
        const sim::Cycles call_end = rig.now();
        wire.on_sent = nullptr;

        // The request: its 8 bytes, once, with the driver on; the driver off afterwards.
        check(wire.sent.size() - sent_before == 8);
        for (size_t i = 0; i < 8; ++i) {
            check(wire.sent[sent_before + i].byte == rq.frame[i]);
            check(wire.sent[sent_before + i].driven);
        }
        check(!g_de);
        const sim::Cycles deadline = tc + static_cast<sim::Cycles>(timeout_s) * sim::kCoreHz;
        check(call_end <= deadline + sim::kCoreHz / 4);

        // The reply: what the port heard after the request, pauses or not; for a read the
        // request heard back first (an echoing adapter) is not part of it.
        std::vector<uint8_t> reply;
        std::vector<sim::Cycles> ends;
        bool stale = false;  // heard during the call, before the request had gone out
        sim::Cycles reply_start = 0;
        for (size_t i = heard_before; i < wire.heard.size(); ++i) {
            const Wire::RxChar& h = wire.heard[i];
            if (h.start < tc) {
                stale = stale || h.end > call_start;
                continue;
            }
            if (reply.empty()) {
                reply_start = h.start;
            }
            reply.push_back(h.byte);
            ends.push_back(h.end);
        }
        if (rq.read() && reply.size() >= 8 && std::memcmp(reply.data(), rq.frame, 8) == 0) {
            reply.erase(reply.begin(), reply.begin() + 8);
            ends.erase(ends.begin(), ends.begin() + 8);
        }
        // A hold left over from an earlier request can overrun the receiver: a character is
        // lost that the master cannot know of, so the reply it got is not the one above.
        const bool lost = port.overruns() != overruns_before;

        // What a good reply to this request is: its first bytes, as many as it announces.
        bool good = false;
        const size_t exact = rq.read() ? rq.count() + 5 : 8;
        if (rq.read()) {
            const uint32_t n = rq.count();
            if (n + 5 <= MMODBUS_RXMAX && reply.size() >= n + 5 && reply[0] == rq.addr &&
                reply[1] == rq.function() && reply[2] == n) {
                const uint16_t crc = fuzzport::modbus_crc(reply.data(), n + 3);
                good = reply[n + 3] == (crc & 0xFFU) && reply[n + 4] == (crc >> 8);
            }
        } else {
            good = reply.size() >= 8 && std::memcmp(reply.data(), rq.frame, 8) == 0;
        }
        const sim::Cycles whole_at = reply.size() >= exact ? ends[exact - 1] : 0;
        const bool in_time = !reply.empty() && reply_start < deadline + sim::kCoreHz / 100 &&
                             whole_at < deadline + sim::kCoreHz / 100;

        // A read of quantity 0 is no legal request (1 to 125 registers, 1 to 2000 coils): a
        // slave answers it with an exception, and whether a master takes an empty reply to it
        // or refuses it is its own choice.
        const bool no_quantity = rq.read() && rq.count() == 0;
        if (lost || no_quantity) {
            // Nothing to compare a result with.
        } else if (ok) {
            check(good && in_time);
            if (rq.read() && !rq.null_data) {
                const uint8_t* d = reply.data() + 3;
                if (rq.op == kCoils) {
                    check(std::memcmp(buf, d, bytes) == 0);
                } else if (rq.op == kRegs8) {
                    for (size_t i = 0; i + 1 < bytes; i += 2) {
                        check(buf[i] == d[i + 1] && buf[i + 1] == d[i]);
                    }
                } else {
                    const uint16_t* v = reinterpret_cast<const uint16_t*>(buf);
                    for (size_t i = 0; i < rq.b; ++i) {
                        const uint16_t wire_order =
                            static_cast<uint16_t>(d[2 * i] << 8 | d[2 * i + 1]);
                        const uint16_t swapped =
                            static_cast<uint16_t>(d[2 * i + 1] << 8 | d[2 * i]);
                        check(v[i] == (rq.order == MModBus_16bitOrder_AB ? wire_order : swapped));
                    }
                }
            }
        } else {
            // A good reply whose announced bytes were all in well before the time-out, with no
            // stray byte heard during the call, is never refused, however it paused.
            const bool whole_in_time = good && whole_at + sim::kCoreHz / 50 < deadline;
            check(!(whole_in_time && !stale));
        }
        if (!ok) {
            for (size_t i = 0; i < bytes; ++i) {
                check(buf[i] == static_cast<uint8_t>(0xA5U ^ i));
            }
        }
        std::free(buf);
    }
    return 0;
}
