// DMA0 of the GD32F10x at 0x40020000: seven channels (0..6), channel interrupts first_irq + n.
//
// Registers: INTF 0x00 (per channel n, bits 4n..4n+3: GIF FTFIF HTFIF ERRIF), INTC 0x04 (the
// same bits, write 1 to clear; GIFC clears all four of its channel), and per channel n at
// 0x08 + 0x14 n: CHCTL (CHEN FTFIE HTFIE ERRIE DIR CMEN PNAGA MNAGA PWIDTH MWIDTH PRIO M2M),
// CHCNT (+4), CHPADDR (+8), CHMADDR (+0xC).
//
// A channel moves one item per request: DIR 0 reads the peripheral side and writes memory, DIR 1
// the other way; M2M channels run without requests. CHCNT counts down once per item; it is
// writable only while the channel is disabled (as are CHPADDR, CHMADDR and the CHCTL bits other
// than CHEN and the interrupt enables), and disabling and enabling a channel does not
// reload it (only circular mode reloads, from the last value software wrote). Enabling a channel
// restarts its internal pointers at CHPADDR and CHMADDR. With a count of 0 nothing moves. HTFIF
// rises when the count reaches half of the written value, FTFIF when it reaches 0. Memory goes
// through Memory::resolve: an address that is not RAM is a transfer error (ERRIF, channel
// disabled). The peripheral side is the bus (BusMaster) inside the chip's peripheral and system
// windows, so reading a USART's DATA clears its RBNE as a CPU read would; elsewhere it is RAM
// when it resolves (memory-to-memory).
// Interrupt line of a channel: FTFIF&FTFIE | HTFIF&HTFIE | ERRIF&ERRIE.
//
// Differences from the chip: every item takes kTransferCycles after its request, whatever the
// bus load; pending requests are served in one pass in priority order (PRIO, then channel
// number); the request lines
// are those wired with connect_request (others only see request()).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "bus_device.h"
#include "sim_time.h"

namespace sim {

class Usart;

class Dma : public BusDevice {
  public:
    static constexpr unsigned kChannels = 7;
    static constexpr Cycles kTransferCycles = 4;
    static constexpr uint32_t kIntf = 0x00, kIntc = 0x04;
    static constexpr uint32_t chctl(unsigned ch) { return 0x08 + 0x14 * ch; }
    static constexpr uint32_t chcnt(unsigned ch) { return 0x0C + 0x14 * ch; }
    static constexpr uint32_t chpaddr(unsigned ch) { return 0x10 + 0x14 * ch; }
    static constexpr uint32_t chmaddr(unsigned ch) { return 0x14 + 0x14 * ch; }
    // CHCTL
    static constexpr uint32_t kChen = 1u << 0, kFtfie = 1u << 1, kHtfie = 1u << 2, kErrie = 1u << 3,
                              kDir = 1u << 4, kCmen = 1u << 5, kPnaga = 1u << 6, kMnaga = 1u << 7,
                              kM2m = 1u << 14;
    // INTF bits of a channel, shifted by 4 * channel.
    static constexpr uint32_t kGif = 1u, kFtfif = 2u, kHtfif = 4u, kErrif = 8u;

    Dma(Scheduler& scheduler, IrqSink& irq_sink, Memory& memory, BusMaster& bus, unsigned first_irq,
        std::string name);
    ~Dma() override;

    // BusDevice
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    void reset() override;

    // A peripheral asks `channel` for one item.
    void request(unsigned channel);
    // Wires a request line: `level` tells whether the peripheral still wants an item (checked
    // when the channel is enabled and before each item, so a request the CPU served meanwhile
    // is not served twice).
    void connect_request(unsigned channel, std::function<bool()> level);

    // --- control face ------------------------------------------------------------------------
    const std::string& name() const { return name_; }
    bool enabled(unsigned channel) const { return (ch_[channel].ctl & kChen) != 0; }
    uint32_t count(unsigned channel) const { return ch_[channel].cnt; }
    uint32_t flags(unsigned channel) const { return (intf_ >> (4 * channel)) & 0xFu; }
    uint64_t transfers(unsigned channel) const { return ch_[channel].transfers; }
    bool irq_level(unsigned channel) const { return ch_[channel].irq_level; }

  private:
    struct Channel {
        uint32_t ctl = 0;
        uint32_t cnt = 0;
        uint32_t reload = 0;  // the count software last wrote
        uint32_t paddr = 0;
        uint32_t maddr = 0;
        uint32_t pcur = 0;
        uint32_t mcur = 0;
        bool latched = false;
        std::function<bool()> level;
        bool irq_level = false;
        uint64_t transfers = 0;
    };

    bool wants(unsigned ch) const;
    void schedule_service();
    void service();
    void transfer(unsigned ch);
    void set_flag(unsigned ch, uint32_t bits);
    void update_irq(unsigned ch);

    Scheduler& sched_;
    IrqSink& irq_sink_;
    Memory& memory_;
    BusMaster& bus_;
    unsigned first_irq_;
    std::string name_;
    uint32_t intf_ = 0;
    std::array<Channel, kChannels> ch_{};
    Event service_;
};

// Wires a USART's receive requests to a DMA channel (USART0 RX: DMA0 channel 4).
void connect_dma_rx(Usart& usart, Dma& dma, unsigned channel);
// Wires a USART's transmit requests to a DMA channel (USART0 TX: DMA0 channel 3).
void connect_dma_tx(Usart& usart, Dma& dma, unsigned channel);

}  // namespace sim
