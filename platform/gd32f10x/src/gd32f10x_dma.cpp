// DMA operations.
#include "chip_internal.h"

namespace {

// Sets up, starts, stops and polls DMA channels. Each channel has its own control, count and
// address registers, while the flag registers are shared, with four bits per channel. The usual
// order is to stop the channel, call dma_init, choose circular mode and interrupts, and enable the
// channel last. This mask holds the four flags of one channel before shifting, so that stray bits
// in an argument cannot reach a neighbour's flags.
constexpr uint32_t kChannelFlags = DMA_INTF_GIF | DMA_INTF_FTFIF | DMA_INTF_HTFIF | DMA_INTF_ERRIF;

}  // namespace

void dma_deinit(uint32_t dma_periph, dma_channel_enum channelx) {
    // The channel stops first, since its count and addresses must not be written while it runs.
    DMA_CHCTL(dma_periph, channelx) &= ~DMA_CHXCTL_CHEN;
    DMA_CHCTL(dma_periph, channelx) = 0U;
    DMA_CHCNT(dma_periph, channelx) = 0U;
    DMA_CHPADDR(dma_periph, channelx) = 0U;
    DMA_CHMADDR(dma_periph, channelx) = 0U;
    // Flags clear when written with 1, so this touches only this channel's four bits.
    DMA_INTC(dma_periph) = DMA_FLAG_ADD(kChannelFlags, channelx);
}

// The defaults describe a transfer of nothing: with number at 0 no data moves, so the caller has
// to fill in the addresses and the count.
void dma_struct_para_init(dma_parameter_struct* init_struct) {
    init_struct->periph_addr = 0U;
    init_struct->periph_width = DMA_PERIPHERAL_WIDTH_8BIT;
    init_struct->periph_inc = DMA_PERIPH_INCREASE_DISABLE;
    init_struct->memory_addr = 0U;
    init_struct->memory_width = DMA_MEMORY_WIDTH_8BIT;
    init_struct->memory_inc = DMA_MEMORY_INCREASE_DISABLE;
    init_struct->number = 0U;
    init_struct->direction = DMA_PERIPHERAL_TO_MEMORY;
    init_struct->priority = DMA_PRIORITY_LOW;
}

void dma_init(uint32_t dma_periph, dma_channel_enum channelx, dma_parameter_struct* init_struct) {
    DMA_CHPADDR(dma_periph, channelx) = init_struct->periph_addr;
    DMA_CHMADDR(dma_periph, channelx) = init_struct->memory_addr;
    // A count that is too large is cut to the field, not refused, and gives a shorter transfer.
    DMA_CHCNT(dma_periph, channelx) = init_struct->number & DMA_CHXCNT_CNT;

    uint32_t set = (init_struct->periph_width & DMA_CHXCTL_PWIDTH) |
                   (init_struct->memory_width & DMA_CHXCTL_MWIDTH) |
                   (init_struct->priority & DMA_CHXCTL_PRIO);
    // The increase and direction settings are compared, not ORed in; any value other than the one
    // tested leaves the bit at 0.
    if (init_struct->periph_inc == DMA_PERIPH_INCREASE_ENABLE) {
        set |= DMA_CHXCTL_PNAGA;
    }
    if (init_struct->memory_inc == DMA_MEMORY_INCREASE_ENABLE) {
        set |= DMA_CHXCTL_MNAGA;
    }
    if (init_struct->direction == DMA_MEMORY_TO_PERIPHERAL) {
        set |= DMA_CHXCTL_DIR;
    }
    // Only the fields named here change. Circular mode, memory-to-memory mode and the interrupt
    // enables survive from an earlier use unless dma_deinit ran before.
    DMA_CHCTL(dma_periph, channelx)
        .modify(DMA_CHXCTL_PWIDTH | DMA_CHXCTL_MWIDTH | DMA_CHXCTL_PRIO | DMA_CHXCTL_PNAGA |
                    DMA_CHXCTL_MNAGA | DMA_CHXCTL_DIR,
                set);
}

void dma_circulation_enable(uint32_t dma_periph, dma_channel_enum channelx) {
    // The count and addresses are reloaded after the last item, so the channel runs until it is
    // disabled.
    DMA_CHCTL(dma_periph, channelx) |= DMA_CHXCTL_CMEN;
}

void dma_circulation_disable(uint32_t dma_periph, dma_channel_enum channelx) {
    DMA_CHCTL(dma_periph, channelx) &= ~DMA_CHXCTL_CMEN;
}

void dma_memory_to_memory_enable(uint32_t dma_periph, dma_channel_enum channelx) {
    // The channel then runs without waiting for peripheral requests, starting as soon as it is
    // enabled.
    DMA_CHCTL(dma_periph, channelx) |= DMA_CHXCTL_M2M;
}

void dma_memory_to_memory_disable(uint32_t dma_periph, dma_channel_enum channelx) {
    DMA_CHCTL(dma_periph, channelx) &= ~DMA_CHXCTL_M2M;
}

void dma_channel_enable(uint32_t dma_periph, dma_channel_enum channelx) {
    DMA_CHCTL(dma_periph, channelx) |= DMA_CHXCTL_CHEN;
}

void dma_channel_disable(uint32_t dma_periph, dma_channel_enum channelx) {
    DMA_CHCTL(dma_periph, channelx) &= ~DMA_CHXCTL_CHEN;
}

void dma_periph_address_config(uint32_t dma_periph, dma_channel_enum channelx, uint32_t address) {
    DMA_CHPADDR(dma_periph, channelx) = address;
}

void dma_memory_address_config(uint32_t dma_periph, dma_channel_enum channelx, uint32_t address) {
    DMA_CHMADDR(dma_periph, channelx) = address;
}

void dma_transfer_number_config(uint32_t dma_periph, dma_channel_enum channelx, uint32_t number) {
    DMA_CHCNT(dma_periph, channelx) = number & DMA_CHXCNT_CNT;
}

uint32_t dma_transfer_number_get(uint32_t dma_periph, dma_channel_enum channelx) {
    // This is what remains, not what was moved: with 64 programmed and 40 read back, 24 items are
    // done.
    return DMA_CHCNT(dma_periph, channelx) & DMA_CHXCNT_CNT;
}

void dma_interrupt_enable(uint32_t dma_periph, dma_channel_enum channelx, uint32_t source) {
    // The mask keeps a wrong argument from setting other control bits, such as the channel enable.
    DMA_CHCTL(dma_periph, channelx) |= source & (DMA_INT_FTF | DMA_INT_HTF | DMA_INT_ERR);
}

void dma_interrupt_disable(uint32_t dma_periph, dma_channel_enum channelx, uint32_t source) {
    DMA_CHCTL(dma_periph, channelx) &= ~(source & (DMA_INT_FTF | DMA_INT_HTF | DMA_INT_ERR));
}

FlagStatus dma_flag_get(uint32_t dma_periph, dma_channel_enum channelx, uint32_t flag) {
    // Reports the raw flag, whether or not its interrupt is enabled.
    return (DMA_INTF(dma_periph) & DMA_FLAG_ADD(flag & kChannelFlags, channelx)) ? SET : RESET;
}

void dma_flag_clear(uint32_t dma_periph, dma_channel_enum channelx, uint32_t flag) {
    DMA_INTC(dma_periph) = DMA_FLAG_ADD(flag & kChannelFlags, channelx);
}

FlagStatus dma_interrupt_flag_get(uint32_t dma_periph, dma_channel_enum channelx,
                                  uint32_t int_flag) {
    // Moves the channel's four flags down to bits 3:0. For channel 2 the shift is 8, so 0x200
    // becomes 0x2, transfer complete.
    const uint32_t flags = (DMA_INTF(dma_periph) >> (4U * channelx)) & kChannelFlags;
    const uint32_t ctl = DMA_CHCTL(dma_periph, channelx);
    // The interrupt enables sit in CHCTL bits 3:1, in the same order as the flags in bits 3:1.
    uint32_t wanted = int_flag & (DMA_INTF_FTFIF | DMA_INTF_HTFIF | DMA_INTF_ERRIF);
    // The global flag has no enable bit of its own, so it stands for any of the three sources.
    if (int_flag & DMA_INT_FLAG_G) {
        wanted = DMA_INTF_FTFIF | DMA_INTF_HTFIF | DMA_INTF_ERRIF;
    }
    const uint32_t enabled = ctl & (DMA_CHXCTL_FTFIE | DMA_CHXCTL_HTFIE | DMA_CHXCTL_ERRIE);
    // All three must agree on the same bit: a half-transfer flag with only the full-transfer
    // interrupt enabled gives RESET.
    return (flags & wanted & enabled) ? SET : RESET;
}

void dma_interrupt_flag_clear(uint32_t dma_periph, dma_channel_enum channelx, uint32_t int_flag) {
    DMA_INTC(dma_periph) = DMA_FLAG_ADD(int_flag & kChannelFlags, channelx);
}
