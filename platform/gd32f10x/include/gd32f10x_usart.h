// Universal synchronous/asynchronous receiver-transmitters USART0 to USART2.
// GD32F10x User Manual, Universal synchronous/asynchronous receiver/transmitter (USART) >
// Register definition.
#pragma once

#include "gd32f10x_types.h"

// Names the registers, bits and settings of three USARTs and declares the operations on them. A
// USART is handed around as its plain base address, to which the register macros add an offset.
// Flags, interrupt enables and flag/enable pairs are enumerators that pack register offsets with
// bit numbers, and the shift-and-mask macros take them apart again. The settings for word length,
// stop bits, parity, flow control and DMA already sit at their place in the control register, so
// they need no further shift.
#define USART1 (USART_BASE + 0x00000000U)  // APB1
#define USART2 (USART_BASE + 0x00000400U)  // APB1
// Reached from the same base although it is on the other bus: 0x40004400 + 0xF400 = 0x40013800,
// above APB2_BUS_BASE at 0x40010000.
#define USART0 (USART_BASE + 0x0000F400U)  // APB2

// Registers (offsets).
#define USART_STAT0_REG_OFFSET 0x00U
#define USART_DATA_REG_OFFSET 0x04U
#define USART_BAUD_REG_OFFSET 0x08U
#define USART_CTL0_REG_OFFSET 0x0CU
#define USART_CTL1_REG_OFFSET 0x10U
#define USART_CTL2_REG_OFFSET 0x14U
#define USART_GP_REG_OFFSET 0x18U

// Each use that reads the register is a bus access of its own. Copy the value into a local when
// several bits must come from the same moment.
#define USART_STAT0(usartx) REG32((usartx) + USART_STAT0_REG_OFFSET)
// One address serves both directions: a read takes the received word, a write hands over the next
// one to send. An extra read can therefore consume a word.
#define USART_DATA(usartx) REG32((usartx) + USART_DATA_REG_OFFSET)
#define USART_BAUD(usartx) REG32((usartx) + USART_BAUD_REG_OFFSET)
#define USART_CTL0(usartx) REG32((usartx) + USART_CTL0_REG_OFFSET)
#define USART_CTL1(usartx) REG32((usartx) + USART_CTL1_REG_OFFSET)
#define USART_CTL2(usartx) REG32((usartx) + USART_CTL2_REG_OFFSET)
#define USART_GP(usartx) REG32((usartx) + USART_GP_REG_OFFSET)

// Bus address of the data register, for the DMA's peripheral address.
#define USART_DATA_ADDRESS(usartx) ((uint32_t)(usartx) + USART_DATA_REG_OFFSET)

// USART_STAT0
#define USART_STAT0_PERR BIT(0)
#define USART_STAT0_FERR BIT(1)
#define USART_STAT0_NERR BIT(2)
#define USART_STAT0_ORERR BIT(3)
#define USART_STAT0_IDLEF BIT(4)
#define USART_STAT0_RBNE BIT(5)
// TC means the last word has left the line, TBE only that the data register can take another. Wait
// for TC before switching the transmitter off.
#define USART_STAT0_TC BIT(6)
#define USART_STAT0_TBE BIT(7)
#define USART_STAT0_LBDF BIT(8)
#define USART_STAT0_CTSF BIT(9)

// USART_DATA
#define USART_DATA_DATA BITS(0, 8)

// USART_BAUD: 16x oversampling, fraction in sixteenths.
#define USART_BAUD_FRADIV BITS(0, 3)
// With the fraction in the low four bits, the whole register is simply bus clock / baud rate. For
// 54 MHz and 115200 that is 468.75, rounded to 469 = 0x1D5: integer part 29, fraction 5/16.
#define USART_BAUD_INTDIV BITS(4, 15)

// USART_CTL0
#define USART_CTL0_SBKCMD BIT(0)
#define USART_CTL0_RWU BIT(1)
#define USART_CTL0_REN BIT(2)
#define USART_CTL0_TEN BIT(3)
#define USART_CTL0_IDLEIE BIT(4)
#define USART_CTL0_RBNEIE BIT(5)
#define USART_CTL0_TCIE BIT(6)
#define USART_CTL0_TBEIE BIT(7)
#define USART_CTL0_PERRIE BIT(8)
#define USART_CTL0_PM BIT(9)
#define USART_CTL0_PCEN BIT(10)
#define USART_CTL0_WM BIT(11)
#define USART_CTL0_WL BIT(12)
#define USART_CTL0_UEN BIT(13)

// USART_CTL1
#define USART_CTL1_ADDR BITS(0, 3)
#define USART_CTL1_LBLEN BIT(5)
#define USART_CTL1_LBDIE BIT(6)
#define USART_CTL1_CLEN BIT(8)
#define USART_CTL1_CPH BIT(9)
#define USART_CTL1_CPL BIT(10)
#define USART_CTL1_CKEN BIT(11)
#define USART_CTL1_STB BITS(12, 13)
#define USART_CTL1_LMEN BIT(14)

// USART_CTL2
#define USART_CTL2_ERRIE BIT(0)
#define USART_CTL2_IREN BIT(1)
#define USART_CTL2_IRLP BIT(2)
#define USART_CTL2_HDEN BIT(3)
#define USART_CTL2_NKEN BIT(4)
#define USART_CTL2_SCEN BIT(5)
#define USART_CTL2_DENR BIT(6)
#define USART_CTL2_DENT BIT(7)
#define USART_CTL2_RTSEN BIT(8)
#define USART_CTL2_CTSEN BIT(9)
#define USART_CTL2_CTSIE BIT(10)

// Settings.
#define USART_WL_8BIT 0U
#define USART_WL_9BIT USART_CTL0_WL
// The codes do not rise with the length: 0 is one stop bit, 1 is half a bit, 2 is two bits and 3
// is one and a half.
#define USART_STB_1BIT (0U << 12)
#define USART_STB_0_5BIT (1U << 12)
#define USART_STB_2BIT (2U << 12)
#define USART_STB_1_5BIT (3U << 12)
#define USART_PM_NONE 0U
// The parity bit takes the top bit of the word, so eight data bits plus parity need USART_WL_9BIT.
#define USART_PM_EVEN USART_CTL0_PCEN
#define USART_PM_ODD (USART_CTL0_PCEN | USART_CTL0_PM)
#define USART_RTS_ENABLE USART_CTL2_RTSEN
#define USART_RTS_DISABLE 0U
#define USART_CTS_ENABLE USART_CTL2_CTSEN
#define USART_CTS_DISABLE 0U
#define USART_RECEIVE_ENABLE USART_CTL0_REN
#define USART_RECEIVE_DISABLE 0U
#define USART_TRANSMIT_ENABLE USART_CTL0_TEN
#define USART_TRANSMIT_DISABLE 0U
#define USART_DENR_ENABLE USART_CTL2_DENR
#define USART_DENR_DISABLE 0U
#define USART_DENT_ENABLE USART_CTL2_DENT
#define USART_DENT_DISABLE 0U

// A register bit as one value: register offset in bits 6 and up, bit number in bits 4:0.
#define USART_REGIDX_BIT(offset, bit) (((uint32_t)(offset) << 6) | (uint32_t)(bit))
// The mask keeps ten bits, so a flag/enable pair yields the offset of its flag half.
// USART_INT_RBNE is 0x0C << 6 | 5 = 0x305, which splits back into offset 0x0C and bit 5.
#define USART_REG_OFFSET(idx) (((uint32_t)(idx) >> 6) & 0x3FFU)
#define USART_BIT_POS(idx) ((uint32_t)(idx)&0x1FU)
// An interrupt flag: the flag's bit in the low half, its enable's bit in the high half.
#define USART_REGIDX_BIT2(flag_offset, flag_bit, en_offset, en_bit) \
    (USART_REGIDX_BIT(flag_offset, flag_bit) | (USART_REGIDX_BIT(en_offset, en_bit) << 16))
#define USART_FLAG_PART(idx) ((uint32_t)(idx)&0xFFFFU)
// The result has the same layout as a single packed bit, so USART_REG_OFFSET and USART_BIT_POS
// work on it. USART_INT_FLAG_RBNE is 0x03050005: enable part 0x0305, flag part 0x0005.
#define USART_ENABLE_PART(idx) (((uint32_t)(idx) >> 16) & 0xFFFFU)

extern "C" {

// USART_STAT0 has offset 0, so these values equal bare bit numbers: USART_FLAG_RBNE is 5, not the
// mask 0x20. Turn them into a mask with BIT(USART_BIT_POS(flag)) before testing a register.
typedef enum {
    USART_FLAG_CTS = USART_REGIDX_BIT(USART_STAT0_REG_OFFSET, 9),
    USART_FLAG_LBD = USART_REGIDX_BIT(USART_STAT0_REG_OFFSET, 8),
    USART_FLAG_TBE = USART_REGIDX_BIT(USART_STAT0_REG_OFFSET, 7),
    USART_FLAG_TC = USART_REGIDX_BIT(USART_STAT0_REG_OFFSET, 6),
    USART_FLAG_RBNE = USART_REGIDX_BIT(USART_STAT0_REG_OFFSET, 5),
    USART_FLAG_IDLE = USART_REGIDX_BIT(USART_STAT0_REG_OFFSET, 4),
    USART_FLAG_ORERR = USART_REGIDX_BIT(USART_STAT0_REG_OFFSET, 3),
    USART_FLAG_NERR = USART_REGIDX_BIT(USART_STAT0_REG_OFFSET, 2),
    USART_FLAG_FERR = USART_REGIDX_BIT(USART_STAT0_REG_OFFSET, 1),
    USART_FLAG_PERR = USART_REGIDX_BIT(USART_STAT0_REG_OFFSET, 0),
} usart_flag_enum;

// The enables are spread over three control registers, which is why the offset is packed in as
// well. Their bit numbers need not match the flag's: parity error is flag bit 0 but enable bit 8.
typedef enum {
    USART_INT_PERR = USART_REGIDX_BIT(USART_CTL0_REG_OFFSET, 8),
    USART_INT_TBE = USART_REGIDX_BIT(USART_CTL0_REG_OFFSET, 7),
    USART_INT_TC = USART_REGIDX_BIT(USART_CTL0_REG_OFFSET, 6),
    USART_INT_RBNE = USART_REGIDX_BIT(USART_CTL0_REG_OFFSET, 5),
    USART_INT_IDLE = USART_REGIDX_BIT(USART_CTL0_REG_OFFSET, 4),
    USART_INT_LBD = USART_REGIDX_BIT(USART_CTL1_REG_OFFSET, 6),
    USART_INT_CTS = USART_REGIDX_BIT(USART_CTL2_REG_OFFSET, 10),
    USART_INT_ERR = USART_REGIDX_BIT(USART_CTL2_REG_OFFSET, 0),
} usart_interrupt_enum;

typedef enum {
    USART_INT_FLAG_PERR = USART_REGIDX_BIT2(USART_STAT0_REG_OFFSET, 0, USART_CTL0_REG_OFFSET, 8),
    USART_INT_FLAG_TBE = USART_REGIDX_BIT2(USART_STAT0_REG_OFFSET, 7, USART_CTL0_REG_OFFSET, 7),
    USART_INT_FLAG_TC = USART_REGIDX_BIT2(USART_STAT0_REG_OFFSET, 6, USART_CTL0_REG_OFFSET, 6),
    USART_INT_FLAG_RBNE = USART_REGIDX_BIT2(USART_STAT0_REG_OFFSET, 5, USART_CTL0_REG_OFFSET, 5),
    // The RBNE enable also lets an overrun raise the interrupt, so ORERR appears here and again
    // under ERRIE. The two entries share the flag half and differ in the enable half: 0x03050003
    // and 0x05000003.
    USART_INT_FLAG_RBNE_ORERR =
        USART_REGIDX_BIT2(USART_STAT0_REG_OFFSET, 3, USART_CTL0_REG_OFFSET, 5),
    USART_INT_FLAG_IDLE = USART_REGIDX_BIT2(USART_STAT0_REG_OFFSET, 4, USART_CTL0_REG_OFFSET, 4),
    USART_INT_FLAG_LBD = USART_REGIDX_BIT2(USART_STAT0_REG_OFFSET, 8, USART_CTL1_REG_OFFSET, 6),
    USART_INT_FLAG_CTS = USART_REGIDX_BIT2(USART_STAT0_REG_OFFSET, 9, USART_CTL2_REG_OFFSET, 10),
    USART_INT_FLAG_ERR_ORERR =
        USART_REGIDX_BIT2(USART_STAT0_REG_OFFSET, 3, USART_CTL2_REG_OFFSET, 0),
    USART_INT_FLAG_ERR_NERR =
        USART_REGIDX_BIT2(USART_STAT0_REG_OFFSET, 2, USART_CTL2_REG_OFFSET, 0),
    USART_INT_FLAG_ERR_FERR =
        USART_REGIDX_BIT2(USART_STAT0_REG_OFFSET, 1, USART_CTL2_REG_OFFSET, 0),
} usart_interrupt_flag_enum;

// Resets the USART through its RCU reset bit.
void usart_deinit(uint32_t usart_periph);
// Divider from the USART's bus clock as the RCU registers give it, rounded to nearest.
void usart_baudrate_set(uint32_t usart_periph, uint32_t baudval);
void usart_parity_config(uint32_t usart_periph, uint32_t paritycfg);
void usart_word_length_set(uint32_t usart_periph, uint32_t wlen);
void usart_stop_bit_set(uint32_t usart_periph, uint32_t stblen);
void usart_enable(uint32_t usart_periph);
void usart_disable(uint32_t usart_periph);
void usart_transmit_config(uint32_t usart_periph, uint32_t txconfig);
void usart_receive_config(uint32_t usart_periph, uint32_t rxconfig);
void usart_data_transmit(uint32_t usart_periph, uint32_t data);
// Wider than a byte because a frame can carry nine bits, see USART_DATA_DATA.
uint16_t usart_data_receive(uint32_t usart_periph);
void usart_hardware_flow_rts_config(uint32_t usart_periph, uint32_t rtsconfig);
void usart_hardware_flow_cts_config(uint32_t usart_periph, uint32_t ctsconfig);
void usart_dma_receive_config(uint32_t usart_periph, uint32_t dmacmd);
void usart_dma_transmit_config(uint32_t usart_periph, uint32_t dmacmd);
FlagStatus usart_flag_get(uint32_t usart_periph, usart_flag_enum flag);
void usart_flag_clear(uint32_t usart_periph, usart_flag_enum flag);
// Takes the enable bit alone. The flag/enable pairs are a separate enum type, so C++ refuses one
// passed here without a cast.
void usart_interrupt_enable(uint32_t usart_periph, usart_interrupt_enum interrupt);
void usart_interrupt_disable(uint32_t usart_periph, usart_interrupt_enum interrupt);
// SET only while both the flag and its interrupt enable are set.
FlagStatus usart_interrupt_flag_get(uint32_t usart_periph, usart_interrupt_flag_enum int_flag);
void usart_interrupt_flag_clear(uint32_t usart_periph, usart_interrupt_flag_enum int_flag);

}  // extern "C"
