// Flash memory controller, as far as the clock set-up needs it.
// GD32F10x User Manual, Flash memory controller (FMC) > Register definition.
#pragma once

#include "gd32f10x_types.h"

#define FMC FMC_BASE

#define FMC_WS REG32(FMC + 0x00U)

#define FMC_WS_WSCNT BITS(0, 2)
#define FMC_WS_PFEN BIT(4)

// Wait states for the core clock: 0 up to 24 MHz, 1 up to 48 MHz, 2 above.
#define WS_WSCNT_0 0U
#define WS_WSCNT_1 1U
#define WS_WSCNT_2 2U
