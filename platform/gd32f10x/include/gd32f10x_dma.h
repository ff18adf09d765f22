// Direct memory access controller DMA0 (seven channels) and DMA1 (five).
// GD32F10x User Manual, Direct memory access controller (DMA) > Register definition.
#pragma once

#include "gd32f10x_types.h"

#define DMA0 (DMA_BASE + 0x00000000U)
#define DMA1 (DMA_BASE + 0x00000400U)

// Registers; channel registers repeat every 0x14 bytes from 0x08.
#define DMA_INTF(dmax) REG32((dmax) + 0x00U)  // interrupt flags, four per channel
#define DMA_INTC(dmax) REG32((dmax) + 0x04U)  // write 1 to clear the matching flag
#define DMA_CHCTL_OFFSET(ch) (0x08U + 0x14U * (uint32_t)(ch))
#define DMA_CHCNT_OFFSET(ch) (0x0CU + 0x14U * (uint32_t)(ch))
#define DMA_CHPADDR_OFFSET(ch) (0x10U + 0x14U * (uint32_t)(ch))
#define DMA_CHMADDR_OFFSET(ch) (0x14U + 0x14U * (uint32_t)(ch))
#define DMA_CHCTL(dmax, ch) REG32((dmax) + DMA_CHCTL_OFFSET(ch))
#define DMA_CHCNT(dmax, ch) REG32((dmax) + DMA_CHCNT_OFFSET(ch))
#define DMA_CHPADDR(dmax, ch) REG32((dmax) + DMA_CHPADDR_OFFSET(ch))
#define DMA_CHMADDR(dmax, ch) REG32((dmax) + DMA_CHMADDR_OFFSET(ch))

// DMA_INTF / DMA_INTC, channel 0 (channel n: shifted left by 4n).
#define DMA_INTF_GIF BIT(0)
#define DMA_INTF_FTFIF BIT(1)
#define DMA_INTF_HTFIF BIT(2)
#define DMA_INTF_ERRIF BIT(3)
#define DMA_INTC_GIFC BIT(0)
#define DMA_INTC_FTFIFC BIT(1)
#define DMA_INTC_HTFIFC BIT(2)
#define DMA_INTC_ERRIFC BIT(3)
#define DMA_FLAG_ADD(flag, ch) ((uint32_t)(flag) << (4U * (uint32_t)(ch)))

// DMA_CHxCTL
#define DMA_CHXCTL_CHEN BIT(0)
#define DMA_CHXCTL_FTFIE BIT(1)
#define DMA_CHXCTL_HTFIE BIT(2)
#define DMA_CHXCTL_ERRIE BIT(3)
#define DMA_CHXCTL_DIR BIT(4)
#define DMA_CHXCTL_CMEN BIT(5)
#define DMA_CHXCTL_PNAGA BIT(6)
#define DMA_CHXCTL_MNAGA BIT(7)
#define DMA_CHXCTL_PWIDTH BITS(8, 9)
#define DMA_CHXCTL_MWIDTH BITS(10, 11)
#define DMA_CHXCTL_PRIO BITS(12, 13)
#define DMA_CHXCTL_M2M BIT(14)

// DMA_CHxCNT
#define DMA_CHXCNT_CNT BITS(0, 15)

// Flags for dma_flag_get/clear and dma_interrupt_flag_get/clear.
#define DMA_FLAG_G DMA_INTF_GIF
#define DMA_FLAG_FTF DMA_INTF_FTFIF
#define DMA_FLAG_HTF DMA_INTF_HTFIF
#define DMA_FLAG_ERR DMA_INTF_ERRIF
#define DMA_INT_FLAG_G DMA_INTF_GIF
#define DMA_INT_FLAG_FTF DMA_INTF_FTFIF
#define DMA_INT_FLAG_HTF DMA_INTF_HTFIF
#define DMA_INT_FLAG_ERR DMA_INTF_ERRIF

// Interrupt sources for dma_interrupt_enable/disable.
#define DMA_INT_FTF DMA_CHXCTL_FTFIE
#define DMA_INT_HTF DMA_CHXCTL_HTFIE
#define DMA_INT_ERR DMA_CHXCTL_ERRIE

// dma_parameter_struct values.
#define DMA_PERIPHERAL_TO_MEMORY 0U
#define DMA_MEMORY_TO_PERIPHERAL 1U
#define DMA_PERIPH_INCREASE_DISABLE 0U
#define DMA_PERIPH_INCREASE_ENABLE 1U
#define DMA_MEMORY_INCREASE_DISABLE 0U
#define DMA_MEMORY_INCREASE_ENABLE 1U
#define DMA_PERIPHERAL_WIDTH_8BIT (0U << 8)
#define DMA_PERIPHERAL_WIDTH_16BIT (1U << 8)
#define DMA_PERIPHERAL_WIDTH_32BIT (2U << 8)
#define DMA_MEMORY_WIDTH_8BIT (0U << 10)
#define DMA_MEMORY_WIDTH_16BIT (1U << 10)
#define DMA_MEMORY_WIDTH_32BIT (2U << 10)
#define DMA_PRIORITY_LOW (0U << 12)
#define DMA_PRIORITY_MEDIUM (1U << 12)
#define DMA_PRIORITY_HIGH (2U << 12)
#define DMA_PRIORITY_ULTRA_HIGH (3U << 12)

extern "C" {

typedef enum {
    DMA_CH0 = 0,
    DMA_CH1,
    DMA_CH2,
    DMA_CH3,
    DMA_CH4,
    DMA_CH5,
    DMA_CH6,
} dma_channel_enum;

// Addresses are 32-bit bus addresses: the firmware writes (uint32_t)(uintptr_t)buffer.
typedef struct {
    uint32_t periph_addr;
    uint32_t periph_width;
    uint32_t memory_addr;
    uint32_t memory_width;
    uint32_t number;
    uint32_t priority;
    uint8_t periph_inc;
    uint8_t memory_inc;
    uint8_t direction;
} dma_parameter_struct;

void dma_deinit(uint32_t dma_periph, dma_channel_enum channelx);
void dma_struct_para_init(dma_parameter_struct* init_struct);
// Programs a channel that is off; the channel stays off.
void dma_init(uint32_t dma_periph, dma_channel_enum channelx, dma_parameter_struct* init_struct);
void dma_circulation_enable(uint32_t dma_periph, dma_channel_enum channelx);
void dma_circulation_disable(uint32_t dma_periph, dma_channel_enum channelx);
void dma_memory_to_memory_enable(uint32_t dma_periph, dma_channel_enum channelx);
void dma_memory_to_memory_disable(uint32_t dma_periph, dma_channel_enum channelx);
void dma_channel_enable(uint32_t dma_periph, dma_channel_enum channelx);
void dma_channel_disable(uint32_t dma_periph, dma_channel_enum channelx);
void dma_periph_address_config(uint32_t dma_periph, dma_channel_enum channelx, uint32_t address);
void dma_memory_address_config(uint32_t dma_periph, dma_channel_enum channelx, uint32_t address);
// The count is taken by the channel only while it is off.
void dma_transfer_number_config(uint32_t dma_periph, dma_channel_enum channelx, uint32_t number);
uint32_t dma_transfer_number_get(uint32_t dma_periph, dma_channel_enum channelx);
void dma_interrupt_enable(uint32_t dma_periph, dma_channel_enum channelx, uint32_t source);
void dma_interrupt_disable(uint32_t dma_periph, dma_channel_enum channelx, uint32_t source);
FlagStatus dma_flag_get(uint32_t dma_periph, dma_channel_enum channelx, uint32_t flag);
void dma_flag_clear(uint32_t dma_periph, dma_channel_enum channelx, uint32_t flag);
// SET when the flag is raised and its interrupt is enabled; for DMA_INT_FLAG_G, when any of
// the channel's enabled interrupts has its flag raised.
FlagStatus dma_interrupt_flag_get(uint32_t dma_periph, dma_channel_enum channelx,
                                  uint32_t int_flag);
void dma_interrupt_flag_clear(uint32_t dma_periph, dma_channel_enum channelx, uint32_t int_flag);

}  // extern "C"
