// DMA model at register level, alone and fed by the USART's receive requests: the count that a
// re-enable does not reload, the pointers that it restarts, HTF/FTF, errors, circular mode.
#include <gtest/gtest.h>

#include <string>

#include "serial_fixture.h"

namespace serial_test {
namespace {

// Channels are programmed through their registers, virtual time is run to a chosen cycle, and
// flags, counts, interrupt lines and RAM are compared with exact values. The receive tests share a
// fixture: arm() programs the channel, burst() sends text and restarts the channel as an idle-line
// handler would, and text() reads back what was stored. The other tests build their own Bench, or
// a bare Dma where the order of memory accesses matters. Addresses and count have to be written
// while the channel is disabled, and RAM not yet written reads 0xEE, which marks where storing
// stopped.
constexpr unsigned kCh = 4;
constexpr uint32_t kBuf = kRamBase + 0x100;

// The modem receive path: USART0 RX requests on channel 4, bytes into RAM, as the board
// support sets it up.
class RxPath : public ::testing::Test {
  protected:
    void SetUp() override {
        connect_dma_rx(b.usart, b.dma, kCh);
        b.open(115200, 0, 0, Usart::kIdleie | Usart::kRbneie);
        b.line.set_frame(b.usart.frame());
        b.usart.write32(Usart::kCtl2, Usart::kDenr);
    }
    void arm(uint32_t count, uint32_t extra_ctl = 0) {
        // Disables the channel first, because a running channel ignores writes to its addresses
        // and count, and a second arm() would keep the old ones.
        b.dma.write32(Dma::chctl(kCh), 0);
        b.dma.write32(Dma::chpaddr(kCh), kUsartBase + Usart::kData);
        b.dma.write32(Dma::chmaddr(kCh), kBuf);
        b.dma.write32(Dma::chcnt(kCh), count);
        b.dma.write32(Dma::chctl(kCh), (3u << 12) | Dma::kMnaga | Dma::kFtfie | Dma::kHtfie |
                                           Dma::kErrie | extra_ctl);
        b.dma.write32(Dma::chctl(kCh), b.dma.read32(Dma::chctl(kCh)) | Dma::kChen);
    }
    // The burst, then what the idle-line handler does: clear IDLE, stop and start the channel.
    void burst(const std::string& text) {
        b.line.send(text);
        b.run_until_idle();
        ASSERT_TRUE(b.flag(Usart::kIdlef));
        // The status read followed by the data read clears IDLE; without it the next burst's wait
        // would end at once on the old flag.
        b.stat();
        b.usart.read32(Usart::kData);
        const uint32_t ctl = b.dma.read32(Dma::chctl(kCh));
        // Dropping and setting CHEN sends the memory pointer back to kBuf but leaves the remaining
        // count as it is.
        b.dma.write32(Dma::chctl(kCh), ctl & ~Dma::kChen);
        b.dma.write32(Dma::chctl(kCh), ctl | Dma::kChen);
    }
    std::string text(size_t n) const {
        const uint8_t* p = b.ram.bytes.data() + (kBuf - kRamBase);
        return std::string(p, p + n);
    }

    struct Bench2 : Bench {
        // Steps from event to event until IDLE rises. It also ends when no event is left or after
        // 100000 steps, so a missing idle flag shows up as the failed assertion in burst() and not
        // as a hang.
        void run_until_idle() {
            for (int i = 0; i < 100000 && !flag(Usart::kIdlef); ++i) {
                const Cycles t = sched.next_event_time();
                if (t == kNever) {
                    break;
                }
                sched.run_until(t);
            }
        }
    } b;
};

// The six bytes take the count from 4096 to 4090. After the restart "XY" lands on "AB", giving
// "XYCDEF", and the count goes on down to 4088.
TEST_F(RxPath, ReArmingRestartsTheAddressButNotTheCount) {
    arm(4096);
    burst("ABCDEF");
    EXPECT_EQ(text(6), "ABCDEF");
    EXPECT_EQ(b.dma.read32(Dma::chcnt(kCh)), 4090u);
    burst("XY");
    EXPECT_EQ(text(6), "XYCDEF");
    EXPECT_EQ(b.dma.read32(Dma::chcnt(kCh)), 4088u);
    EXPECT_EQ(b.usart.overruns(), 0u);
}

// Only four of the six bytes fit the count. The restart in burst() does not reload it, so "XY"
// finds a count of zero and RAM keeps "ABCD".
TEST_F(RxPath, ACountThatRanToZeroStoresNothingMore) {
    arm(4);
    burst("ABCDEF");
    EXPECT_EQ(text(6), "ABCD\xEE\xEE");
    EXPECT_EQ(b.dma.read32(Dma::chcnt(kCh)), 0u);
    EXPECT_TRUE(b.dma.flags(kCh) & Dma::kFtfif);
    burst("XY");
    EXPECT_EQ(text(6), "ABCD\xEE\xEE");
    // Unserved bytes stay in the USART: the second one overran the first.
    EXPECT_GT(b.usart.overruns(), 0u);
}

TEST_F(RxPath, ALongBurstKeepsTheFirstCountBytes) {
    arm(4096);
    std::string data;
    for (int i = 0; i < 5000; ++i) {
        // The 43-character pattern does not divide 4096 evenly (remainder 11), so a pointer that
        // wrapped would put ';' where '0' belongs and the comparison would fail. No character in
        // it equals the 0xEE filler.
        data += static_cast<char>('0' + i % 43);
    }
    burst(data);
    EXPECT_EQ(text(4096), data.substr(0, 4096));
    EXPECT_EQ(static_cast<uint8_t>(text(4097)[4096]), 0xEE);  // nothing beyond the count
    EXPECT_EQ(b.dma.transfers(kCh), 4096u);
}

TEST_F(RxPath, HalfAndFullTransferFlagsAtTheirByte) {
    arm(8);
    const Cycles ct = b.usart.frame().char_time();
    const Cycles t0 = b.sched.now();
    b.line.send("abcdefgh");
    // The half-way flag is due when the fourth of eight bytes has fully arrived and its transfer
    // time has passed; one cycle earlier no flag may be set.
    const Cycles fourth = t0 + 4 * ct + Dma::kTransferCycles;
    b.run_to(fourth - 1);
    EXPECT_EQ(b.dma.flags(kCh), 0u);
    EXPECT_FALSE(b.irqs.high(kDmaFirstIrq + kCh));
    b.run_to(fourth);
    EXPECT_EQ(b.dma.flags(kCh), Dma::kGif | Dma::kHtfif);
    EXPECT_TRUE(b.irqs.high(kDmaFirstIrq + kCh));
    // Clearing HTF alone keeps GIF; the line drops with the enabled flag.
    b.dma.write32(Dma::kIntc, Dma::kHtfif << (4 * kCh));
    EXPECT_EQ(b.dma.flags(kCh), Dma::kGif);
    EXPECT_FALSE(b.irqs.high(kDmaFirstIrq + kCh));
    // HTF stays clear here because it was cleared after byte four and the count passes its half
    // only once.
    b.run_to(t0 + 8 * ct + Dma::kTransferCycles);
    EXPECT_EQ(b.dma.flags(kCh), Dma::kGif | Dma::kFtfif);
    EXPECT_TRUE(b.irqs.high(kDmaFirstIrq + kCh));
    // Clearing GIF clears the channel's other flags with it, FTF included. Each channel has four
    // flag bits, so channel 4's start at bit 16.
    b.dma.write32(Dma::kIntc, Dma::kGif << (4 * kCh));
    EXPECT_EQ(b.dma.flags(kCh), 0u);
    EXPECT_FALSE(b.irqs.high(kDmaFirstIrq + kCh));
    EXPECT_EQ(text(8), "abcdefgh");
}

// RBNE rises when the character ends and stays up for the transfer time, until the DMA's read of
// the data register takes the byte.
TEST_F(RxPath, TheDmaReadClearsRbneLikeACpuRead) {
    arm(16);
    b.line.send("Q");
    const Cycles end = b.sched.now() + b.usart.frame().char_time();
    b.run_to(end);
    EXPECT_TRUE(b.flag(Usart::kRbne));
    b.run_to(end + Dma::kTransferCycles);
    EXPECT_FALSE(b.flag(Usart::kRbne));
    EXPECT_EQ(text(1), "Q");
}

TEST_F(RxPath, TheUsartDataRegisterIsReadOnTheBusEvenWhereMemoryWouldResolveIt) {
    // A host build's pointers are cut to 32 bits: where the image's memory shares the data
    // register's low bits, the channel must still take the byte from the USART.
    b.ram.alias_everything = true;
    arm(16);
    burst("ABCDEF");
    EXPECT_EQ(text(6), "ABCDEF");
    EXPECT_EQ(b.dma.read32(Dma::chcnt(kCh)), 10u);
    EXPECT_EQ(b.usart.overruns(), 0u);
    EXPECT_EQ(b.ram.alias, std::vector<uint8_t>(8, 0)) << "a register was taken for memory";
}

// The request lasts as long as RBNE is set, so enabling the channel late still picks up the
// waiting byte without a new character.
TEST_F(RxPath, ABytePendingWhileTheChannelIsOffIsTakenWhenItIsEnabled) {
    arm(16);
    b.dma.write32(Dma::chctl(kCh), b.dma.read32(Dma::chctl(kCh)) & ~Dma::kChen);
    b.line.send("R");
    b.run_for(b.usart.frame().char_time() + 100);
    EXPECT_TRUE(b.flag(Usart::kRbne));
    b.dma.write32(Dma::chctl(kCh), b.dma.read32(Dma::chctl(kCh)) | Dma::kChen);
    b.run_for(Dma::kTransferCycles);
    EXPECT_FALSE(b.flag(Usart::kRbne));
    EXPECT_EQ(text(1), "R");
}

TEST_F(RxPath, AByteTheCpuReadIsNotStoredAgain) {
    arm(16);
    b.dma.write32(Dma::chctl(kCh), b.dma.read32(Dma::chctl(kCh)) & ~Dma::kChen);
    b.line.send("S");
    b.run_for(b.usart.frame().char_time() + 100);
    // The CPU's read clears RBNE and with it the request, so the channel enabled next finds
    // nothing to move and its count stays 16.
    b.usart.read32(Usart::kData);
    b.dma.write32(Dma::chctl(kCh), b.dma.read32(Dma::chctl(kCh)) | Dma::kChen);
    b.run_for(100);
    EXPECT_EQ(b.dma.transfers(kCh), 0u);
    EXPECT_EQ(b.dma.read32(Dma::chcnt(kCh)), 16u);
}

// The transmitter is empty at the start, so enabling its DMA request fetches the first byte at
// once. Character i starts at t0 + kTransferCycles + i * ct, which leaves no gap between
// characters, and TC rises only when the fifth one ends.
TEST(DmaTx, FeedsTheTransmitterBackToBack) {
    Bench b;
    connect_dma_tx(b.usart, b.dma, 3);
    b.open(115200);
    const std::string msg = "HELLO";
    std::copy(msg.begin(), msg.end(), b.ram.bytes.begin());
    b.dma.write32(Dma::chcnt(3), 5);
    b.dma.write32(Dma::chpaddr(3), kUsartBase + Usart::kData);
    b.dma.write32(Dma::chmaddr(3), kRamBase);
    b.dma.write32(Dma::chctl(3), Dma::kDir | Dma::kMnaga | Dma::kFtfie | Dma::kChen);
    b.usart.write32(Usart::kStat0, ~Usart::kTc);  // cleared first, as the DMA does not
    const Cycles t0 = b.sched.now();
    b.usart.write32(Usart::kCtl2, Usart::kDent);
    const Cycles ct = b.usart.frame().char_time();
    b.run_to(t0 + 5 * ct + Dma::kTransferCycles - 1);
    EXPECT_FALSE(b.flag(Usart::kTc));
    b.run_to(t0 + 5 * ct + Dma::kTransferCycles);
    ASSERT_EQ(b.far.chars.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(b.far.chars[i].payload, static_cast<uint16_t>(msg[i]));
        EXPECT_EQ(b.far.chars[i].start, t0 + Dma::kTransferCycles + i * ct);
    }
    EXPECT_TRUE(b.flag(Usart::kTc));
    EXPECT_EQ(b.dma.flags(3), Dma::kGif | Dma::kHtfif | Dma::kFtfif);
    EXPECT_TRUE(b.irqs.high(kDmaFirstIrq + 3));
    // A further millisecond shows that a count of zero sends nothing more, although the
    // transmitter is empty and its request is still enabled.
    b.run_for(from_ms(1));
    EXPECT_EQ(b.far.chars.size(), 5u);
}

TEST(Dma, RegistersWhileEnabled) {
    Bench b;
    b.dma.write32(Dma::chcnt(2), 100);
    b.dma.write32(Dma::chpaddr(2), 0x40004404);
    b.dma.write32(Dma::chmaddr(2), kBuf);
    // With neither a request nor memory-to-memory mode the channel is enabled but moves nothing,
    // so the count of 100 can change only through a register write.
    b.dma.write32(Dma::chctl(2), Dma::kChen);
    b.dma.write32(Dma::chcnt(2), 7);
    b.dma.write32(Dma::chpaddr(2), 1);
    b.dma.write32(Dma::chmaddr(2), 2);
    EXPECT_EQ(b.dma.read32(Dma::chcnt(2)), 100u);
    EXPECT_EQ(b.dma.read32(Dma::chpaddr(2)), 0x40004404u);
    EXPECT_EQ(b.dma.read32(Dma::chmaddr(2)), kBuf);
    // Only CHEN and the interrupt enables change while it runs.
    b.dma.write32(Dma::chctl(2), Dma::kChen | Dma::kFtfie | Dma::kDir | Dma::kMnaga);
    EXPECT_EQ(b.dma.read32(Dma::chctl(2)), Dma::kChen | Dma::kFtfie);
    b.dma.write32(Dma::chctl(2), 0);
    b.dma.write32(Dma::chcnt(2), 0x12345);
    EXPECT_EQ(b.dma.read32(Dma::chcnt(2)), 0x2345u);  // 16 bits
}

// With DIR clear the memory address is the destination, and flash does not resolve as RAM. The
// failed transfer sets the error flag, disables the channel and leaves the count at 4, as nothing
// was moved.
TEST(Dma, MemoryOutsideRamIsATransferError) {
    Bench b;
    b.dma.write32(Dma::chcnt(1), 4);
    b.dma.write32(Dma::chpaddr(1), kUsartBase + Usart::kData);
    b.dma.write32(Dma::chmaddr(1), 0x08005000);  // flash
    b.dma.write32(Dma::chctl(1), Dma::kErrie | Dma::kMnaga | Dma::kChen);
    b.dma.request(1);
    b.run_for(Dma::kTransferCycles);
    EXPECT_EQ(b.dma.flags(1), Dma::kGif | Dma::kErrif);
    EXPECT_FALSE(b.dma.enabled(1));
    EXPECT_TRUE(b.irqs.high(kDmaFirstIrq + 1));
    EXPECT_EQ(b.dma.read32(Dma::chcnt(1)), 4u);
}

TEST(Dma, MemoryToMemoryCircularWidths) {
    struct Case {
        // Width codes 0, 1 and 2 mean 8, 16 and 32 bits. With 2/0 the words 0x44332211 and
        // 0x88776655 are cut to their low bytes, 0x11 and 0x55.
        uint32_t pwidth, mwidth;
        std::vector<uint8_t> expect;
    };
    // Source 11 22 33 44 55 66 77 88, two items, peripheral side the source.
    const Case cases[] = {
        {0, 0, {0x11, 0x22, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        {1, 1, {0x11, 0x22, 0x33, 0x44, 0xEE, 0xEE, 0xEE, 0xEE}},
        {0, 1, {0x11, 0x00, 0x22, 0x00, 0xEE, 0xEE, 0xEE, 0xEE}},  // zero-extended
        {2, 0, {0x11, 0x55, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},  // truncated
    };
    for (const Case& c : cases) {
        Bench b;
        const std::vector<uint8_t> src{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
        std::copy(src.begin(), src.end(), b.ram.bytes.begin());
        b.dma.write32(Dma::chcnt(0), 2);
        b.dma.write32(Dma::chpaddr(0), kRamBase);
        b.dma.write32(Dma::chmaddr(0), kRamBase + 0x40);
        b.dma.write32(Dma::chctl(0), Dma::kM2m | Dma::kPnaga | Dma::kMnaga | (c.pwidth << 8) |
                                         (c.mwidth << 10) | Dma::kChen);
        // Memory-to-memory mode needs no request. Ten transfer times are more than two items take,
        // so the run also shows that the channel stops at zero.
        b.run_for(10 * Dma::kTransferCycles);
        std::vector<uint8_t> got(b.ram.bytes.begin() + 0x40, b.ram.bytes.begin() + 0x48);
        EXPECT_EQ(got, c.expect) << c.pwidth << "/" << c.mwidth;
        EXPECT_EQ(b.dma.read32(Dma::chcnt(0)), 0u);
        EXPECT_EQ(b.dma.transfers(0), 2u);
    }

    // Circular: the count reloads at zero and the pointers start again.
    Bench b;
    b.ram.bytes[0] = 'a';
    b.ram.bytes[1] = 'b';
    b.ram.bytes[2] = 'c';
    b.dma.write32(Dma::chcnt(0), 3);
    b.dma.write32(Dma::chpaddr(0), kRamBase);
    b.dma.write32(Dma::chmaddr(0), kRamBase + 0x40);
    b.dma.write32(Dma::chctl(0), Dma::kM2m | Dma::kPnaga | Dma::kMnaga | Dma::kCmen | Dma::kChen);
    b.run_for(5 * Dma::kTransferCycles);
    EXPECT_EQ(b.dma.transfers(0), 5u);
    // Five transfers are one full round of three, a reload to 3, and two more, which leaves 1.
    EXPECT_EQ(b.dma.read32(Dma::chcnt(0)), 1u);
    EXPECT_TRUE(b.dma.flags(0) & Dma::kFtfif);
    EXPECT_EQ(std::string(b.ram.bytes.begin() + 0x40, b.ram.bytes.begin() + 0x43), "abc");
}

TEST(Dma, PriorityOrdersChannelsRequestedTogether) {
    // Two USART-less channels fed by request(): the higher PRIO goes first even with the
    // higher number; at equal PRIO the lower number does.
    struct Order : Memory {
        std::vector<uint32_t> writes;
        uint8_t cell[64]{};
        // Records each address the DMA looks up, in order; each channel has its own target
        // address, so the record tells which one was served first.
        uint8_t* resolve(uint32_t address, uint32_t) override {
            if (address >= kRamBase && address < kRamBase + 64) {
                writes.push_back(address);
                return cell + (address - kRamBase);
            }
            return nullptr;
        }
    };
    struct Case {
        uint32_t prio5, prio6;
        uint32_t first;
    };
    // With equal priorities channel 5 has to win even though channel 6 is requested first below,
    // so the order of the requests cannot explain the result.
    for (const Case& c : {Case{0, 3, 6}, Case{3, 0, 5}, Case{2, 2, 5}}) {
        Scheduler s;
        Irqs irqs;
        Order mem;
        struct NoBus : BusMaster {
            uint32_t bus_read32(uint32_t) override { return 0; }
            void bus_write32(uint32_t, uint32_t) override {}
        } bus;
        Dma dma(s, irqs, mem, bus, kDmaFirstIrq, "DMA0");
        for (unsigned ch : {5u, 6u}) {
            dma.write32(Dma::chcnt(ch), 1);
            dma.write32(Dma::chpaddr(ch), 0x40000000);
            dma.write32(Dma::chmaddr(ch), kRamBase + ch);
            dma.write32(Dma::chctl(ch), ((ch == 5 ? c.prio5 : c.prio6) << 12) | Dma::kChen);
        }
        dma.request(6);
        dma.request(5);
        // Drops lookups made while the channels were being set up and requested, so that only
        // those of the transfers count.
        mem.writes.clear();
        s.run_until(Dma::kTransferCycles);
        std::vector<uint32_t> order;
        for (uint32_t a : mem.writes) {
            // One transfer may look up its address more than once; repeats in a row are merged so
            // that each channel appears once.
            if (order.empty() || order.back() != a) {
                order.push_back(a);
            }
        }
        ASSERT_EQ(order.size(), 2u);
        EXPECT_EQ(order[0], kRamBase + c.first);
    }
}

}  // namespace
}  // namespace serial_test
