// Free watchdog timer.
// GD32F10x User Manual, Watchdog timer (WDGT) > Free watchdog timer > Register definition.
#pragma once

#include "gd32f10x_types.h"

#define FWDGT FWDGT_BASE

#define FWDGT_CTL REG32(FWDGT + 0x00U)   // command keys
#define FWDGT_PSC REG32(FWDGT + 0x04U)   // prescaler, bits 2:0
#define FWDGT_RLD REG32(FWDGT + 0x08U)   // reload value, bits 11:0
#define FWDGT_STAT REG32(FWDGT + 0x0CU)  // update-in-progress flags

#define FWDGT_CTL_CMD BITS(0, 15)
#define FWDGT_PSC_PSC BITS(0, 2)
#define FWDGT_RLD_RLD BITS(0, 11)
#define FWDGT_STAT_PUD BIT(0)
#define FWDGT_STAT_RUD BIT(1)

#define FWDGT_WRITEACCESS_ENABLE 0x5555U
#define FWDGT_WRITEACCESS_DISABLE 0x0000U
#define FWDGT_KEY_RELOAD 0xAAAAU
#define FWDGT_KEY_ENABLE 0xCCCCU

#define FWDGT_PSC_DIV4 0U
#define FWDGT_PSC_DIV8 1U
#define FWDGT_PSC_DIV16 2U
#define FWDGT_PSC_DIV32 3U
#define FWDGT_PSC_DIV64 4U
#define FWDGT_PSC_DIV128 5U
#define FWDGT_PSC_DIV256 6U

#define FWDGT_FLAG_PUD FWDGT_STAT_PUD
#define FWDGT_FLAG_RUD FWDGT_STAT_RUD

// Polls of the update flags before fwdgt_config gives up.
#define FWDGT_PSC_TIMEOUT 0x000FFFFFU
#define FWDGT_RLD_TIMEOUT 0x000FFFFFU

extern "C" {

void fwdgt_write_enable(void);
void fwdgt_write_disable(void);
void fwdgt_enable(void);
void fwdgt_counter_reload(void);
// Sets the reload value and prescaler and reloads; ERROR when an earlier update does not end.
ErrStatus fwdgt_config(uint16_t reload_value, uint8_t prescaler_div);
FlagStatus fwdgt_flag_get(uint16_t flag);

}  // extern "C"
