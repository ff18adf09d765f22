/*
 * Models the DMA controller as register state plus one scheduled service event. Channel enables,
 * request() and service() itself queue that event; it runs a pass in which transfer() moves one
 * item for a channel that wants() accepts. transfer() works on the running pointers and the count
 * and reports through set_flag(), and update_irq() turns flags and enables into an interrupt
 * level. The flag word is shared by the channels, four bits each, so code that changes it or the
 * enable bits must call update_irq() afterwards.
 */
#include "dma.h"

#include "usart.h"

namespace sim {

namespace {
constexpr uint32_t kCtlMask = 0x7FFFu;
constexpr uint32_t kPrioShift = 12, kPwidthShift = 8, kMwidthShift = 10;

// Code 3 is treated like code 2, so a two-bit field cannot give a width outside 1, 2 and 4.
uint32_t width_bytes(uint32_t code) {
    return code == 0 ? 1u : code == 1 ? 2u : 4u;
}
uint32_t width_mask(uint32_t bytes) {
    // Four bytes is a case of its own because shifting a 32-bit one by 32 is undefined; two bytes
    // give 0x10000 - 1 = 0xFFFF.
    return bytes >= 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1u;
}
}  // namespace

Dma::Dma(Scheduler& scheduler, IrqSink& irq_sink, Memory& memory, BusMaster& bus,
         unsigned first_irq, std::string name)
    : sched_(scheduler),
      irq_sink_(irq_sink),
      memory_(memory),
      bus_(bus),
      first_irq_(first_irq),
      name_(std::move(name)),
      service_(scheduler, name_ + ".service", [this] { service(); }) {
    for (unsigned ch = 0; ch < kChannels; ++ch) {
        ch_[ch].irq_level = true;  // forces every line low in reset()
    }
    reset();
}

Dma::~Dma() = default;

void Dma::reset() {
    service_.cancel();
    intf_ = 0;
    for (unsigned ch = 0; ch < kChannels; ++ch) {
        Channel& c = ch_[ch];
        std::function<bool()> level = std::move(c.level);
        // The old line level is kept so that update_irq() sees a difference: flags and enables are
        // zero by then, so a high line is driven low and a low one causes no call.
        const bool line = c.irq_level;
        const uint64_t transfers = c.transfers;
        c = Channel{};
        c.level = std::move(level);  // wiring survives a reset
        c.irq_level = line;
        c.transfers = transfers;
        update_irq(ch);
    }
}

uint32_t Dma::read32(uint32_t offset) {
    if (offset == kIntf) {
        return intf_;
    }
    if (offset < chctl(0) || offset >= chctl(kChannels)) {
        return 0;
    }
    // The channel blocks are 0x14 apart: offset 0x30 gives 0x28 / 0x14 = 2, remainder 0, which is
    // CHCTL of channel 2.
    const unsigned ch = (offset - chctl(0)) / 0x14;
    const Channel& c = ch_[ch];
    switch ((offset - chctl(0)) % 0x14) {
        case 0x0:
            return c.ctl;
        case 0x4:
            return c.cnt;
        case 0x8:
            return c.paddr;
        case 0xC:
            return c.maddr;
        default:
            return 0;
    }
}

void Dma::write32(uint32_t offset, uint32_t value) {
    if (offset == kIntc) {
        for (unsigned ch = 0; ch < kChannels; ++ch) {
            uint32_t bits = (value >> (4 * ch)) & 0xFu;
            if (bits == 0) {
                continue;
            }
            if (bits & kGif) {
                bits = 0xFu;
            }
            intf_ &= ~(bits << (4 * ch));
            // Clearing a flag must also drop the line it held up.
            update_irq(ch);
        }
        return;
    }
    if (offset < chctl(0) || offset >= chctl(kChannels)) {
        return;
    }
    const unsigned ch = (offset - chctl(0)) / 0x14;
    Channel& c = ch_[ch];
    const bool on = (c.ctl & kChen) != 0;
    switch ((offset - chctl(0)) % 0x14) {
        case 0x0:
            if (on) {
                // While the channel runs only CHEN and the interrupt enables can be changed.
                const uint32_t live = kChen | kFtfie | kHtfie | kErrie;
                c.ctl = (c.ctl & ~live) | (value & live);
            } else {
                c.ctl = value & kCtlMask;
            }
            if (!on && (c.ctl & kChen)) {
                // The pointers restart; the count goes on from where it stood.
                c.pcur = c.paddr;
                c.mcur = c.maddr;
                // A request raised while the channel was off queued nothing, so it is looked for
                // here. Memory-to-memory channels start here too.
                if (wants(ch)) {
                    schedule_service();
                }
            }
            // An enable bit set while its flag already stands raises the line at once.
            update_irq(ch);
            return;
        case 0x4:
            if (!on) {
                c.cnt = c.reload = value & 0xFFFFu;
            }
            return;
        case 0x8:
            if (!on) {
                c.paddr = value;
            }
            return;
        case 0xC:
            if (!on) {
                c.maddr = value;
            }
            return;
        default:
            return;
    }
}

void Dma::request(unsigned channel) {
    if (channel >= kChannels) {
        return;
    }
    // This is a flag, not a counter: two requests before a pass move one item. It survives while
    // the channel is off, and wants() looks at it only when no level callback is wired.
    ch_[channel].latched = true;
    if (wants(channel)) {
        schedule_service();
    }
}

void Dma::connect_request(unsigned channel, std::function<bool()> level) {
    if (channel < kChannels) {
        ch_[channel].level = std::move(level);
    }
}

bool Dma::wants(unsigned ch) const {
    const Channel& c = ch_[ch];
    if (!(c.ctl & kChen) || c.cnt == 0) {
        return false;
    }
    if (c.ctl & kM2m) {
        return true;
    }
    return c.level ? c.level() : c.latched;
}

void Dma::schedule_service() {
    // A pass already queued serves later requests too: with requests at cycles 100 and 102, both
    // channels are served at 104.
    if (!service_.pending()) {
        service_.schedule_in(kTransferCycles);
    }
}

void Dma::service() {
    // One item per requesting channel, highest PRIO first, then the lower channel number.
    for (int prio = 3; prio >= 0; --prio) {
        for (unsigned ch = 0; ch < kChannels; ++ch) {
            if (((ch_[ch].ctl >> kPrioShift) & 3u) == static_cast<uint32_t>(prio) && wants(ch)) {
                transfer(ch);
            }
        }
    }
    // Items still wanted get another pass, so a lone memory-to-memory channel with a count of 10
    // needs ten passes, 40 cycles.
    for (unsigned ch = 0; ch < kChannels; ++ch) {
        if (wants(ch)) {
            schedule_service();
            return;
        }
    }
}

// Call this only after wants() has accepted the channel: the count is then at least 1 and the
// decrement below cannot wrap.
void Dma::transfer(unsigned ch) {
    Channel& c = ch_[ch];
    c.latched = false;
    const uint32_t pw = width_bytes((c.ctl >> kPwidthShift) & 3u);
    const uint32_t mw = width_bytes((c.ctl >> kMwidthShift) & 3u);
    const bool to_periph = (c.ctl & kDir) != 0;

    auto read_mem = [this](uint32_t addr, uint32_t w, bool& ok) {
        uint32_t v = 0;
        uint8_t* p = memory_.resolve(addr, w);
        ok = p != nullptr;
        for (uint32_t i = 0; ok && i < w; ++i) {
            v |= static_cast<uint32_t>(p[i]) << (8 * i);
        }
        return v;
    };
    auto write_mem = [this](uint32_t addr, uint32_t w, uint32_t v) {
        uint8_t* p = memory_.resolve(addr, w);
        for (uint32_t i = 0; p != nullptr && i < w; ++i) {
            p[i] = static_cast<uint8_t>(v >> (8 * i));
        }
        return p != nullptr;
    };
    // The peripheral side is RAM in memory-to-memory use, else a register on the bus. The
    // chip's peripheral and system windows are registers whatever memory says: a host image's
    // RAM can lie at an address whose low 32 bits are a register's.
    auto is_ram = [this](uint32_t addr, uint32_t w) {
        const bool registers = (addr >= 0x40000000u && addr < 0x60000000u) || addr >= 0xE0000000u;
        return !registers && memory_.resolve(addr, w) != nullptr;
    };
    auto read_periph = [&](uint32_t addr, uint32_t w) {
        bool ok = false;
        if (is_ram(addr, w)) {
            return read_mem(addr, w, ok);
        }
        // The bus is read in whole words, so the addressed bytes are shifted down: an address
        // ending in 6 reads the word at 4 and shifts it by 16.
        return bus_.bus_read32(addr & ~3u) >> (8 * (addr & 3u));
    };
    auto write_periph = [&](uint32_t addr, uint32_t w, uint32_t v) {
        if (is_ram(addr, w)) {
            write_mem(addr, w, v);
            return;
        }
        bus_.bus_write32(addr & ~3u, v);
    };

    bool ok = true;
    if (to_periph) {
        // Unequal widths truncate or zero-extend: 0x1234 read as two bytes reaches a one-byte
        // peripheral as 0x34.
        const uint32_t v = read_mem(c.mcur, mw, ok) & width_mask(mw);
        if (ok) {
            write_periph(c.pcur, pw, v & width_mask(pw));
        }
    } else {
        // Check the target first so that a bad address does not consume the peripheral's data.
        ok = memory_.resolve(c.mcur, mw) != nullptr;
        if (ok) {
            const uint32_t v = read_periph(c.pcur, pw) & width_mask(pw);
            write_mem(c.mcur, mw, v);
        }
    }
    // A failed item leaves pointers, count and transfer total as they were, so the count still
    // includes it.
    if (!ok) {
        c.ctl &= ~kChen;
        set_flag(ch, kErrif);
        return;
    }
    if (c.ctl & kPnaga) {
        c.pcur += pw;
    }
    if (c.ctl & kMnaga) {
        c.mcur += mw;
    }
    ++c.transfers;
    --c.cnt;
    uint32_t flags = 0;
    // Compared before a circular reload changes the count. A written count of 5 gives 2, reached
    // after three items; a count of 1 gives 0, so both flags rise together.
    if (c.cnt == c.reload / 2) {
        flags |= kHtfif;
    }
    if (c.cnt == 0) {
        flags |= kFtfif;
        // Without circular mode the count stays 0 and wants() refuses the channel, although CHEN
        // remains set.
        if (c.ctl & kCmen) {
            c.cnt = c.reload;
            c.pcur = c.paddr;
            c.mcur = c.maddr;
        }
    }
    if (flags != 0) {
        set_flag(ch, flags);
    }
}

void Dma::set_flag(unsigned ch, uint32_t bits) {
    intf_ |= (bits | kGif) << (4 * ch);
    update_irq(ch);
}

void Dma::update_irq(unsigned ch) {
    Channel& c = ch_[ch];
    const uint32_t f = flags(ch);
    const bool level = ((f & kFtfif) && (c.ctl & kFtfie)) || ((f & kHtfif) && (c.ctl & kHtfie)) ||
                       ((f & kErrif) && (c.ctl & kErrie));
    // The sink hears only changes of level, so repeated calls with the same outcome are harmless.
    if (level != c.irq_level) {
        c.irq_level = level;
        irq_sink_.set_irq_level(first_irq_ + ch, level);
    }
}

void connect_dma_rx(Usart& usart, Dma& dma, unsigned channel) {
    // The callback's job is to queue a pass, as nothing polls the level on its own; the level then
    // decides whether an item moves. Both lambdas hold references, so the USART and the DMA must
    // outlive any use of them.
    usart.set_dma_rx_request([&dma, channel] { dma.request(channel); });
    dma.connect_request(channel, [&usart] { return usart.dma_rx_pending(); });
}

void connect_dma_tx(Usart& usart, Dma& dma, unsigned channel) {
    usart.set_dma_tx_request([&dma, channel] { dma.request(channel); });
    dma.connect_request(channel, [&usart] { return usart.dma_tx_pending(); });
}

}  // namespace sim
