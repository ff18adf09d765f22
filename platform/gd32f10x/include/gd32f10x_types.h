// Basic types and the memory map of the GD32F10x.
// Memory map: GD32F10x User Manual, System and memory architecture > Memory map.
#pragma once

#include <cstdint>

#include "gd32f10x_reg.h"

extern "C" {

typedef enum { DISABLE = 0, ENABLE = 1 } EventStatus, ControlStatus;
typedef enum { RESET = 0, SET = 1 } FlagStatus;
typedef enum { ERROR = 0, SUCCESS = 1 } ErrStatus;

}  // extern "C"

// Bus regions.
#define FLASH_BASE 0x08000000U
#define SRAM_BASE 0x20000000U
#define PERIPH_BASE 0x40000000U
#define APB1_BUS_BASE (PERIPH_BASE + 0x00000000U)
#define APB2_BUS_BASE (PERIPH_BASE + 0x00010000U)
#define AHB1_BUS_BASE (PERIPH_BASE + 0x00018000U)

// Peripheral blocks used by this layer.
#define FWDGT_BASE (APB1_BUS_BASE + 0x00003000U)
#define USART_BASE (APB1_BUS_BASE + 0x00004400U)
#define BKP_BASE (APB1_BUS_BASE + 0x00006C00U)
#define PMU_BASE (APB1_BUS_BASE + 0x00007000U)
#define AFIO_BASE (APB2_BUS_BASE + 0x00000000U)
#define EXTI_BASE (APB2_BUS_BASE + 0x00000400U)
#define GPIO_BASE (APB2_BUS_BASE + 0x00000800U)
#define DMA_BASE (AHB1_BUS_BASE + 0x00008000U)
#define RCU_BASE (AHB1_BUS_BASE + 0x00009000U)
#define FMC_BASE (AHB1_BUS_BASE + 0x0000A000U)

// Unique device ID: three read-only words.
// GD32F10x User Manual, System and memory architecture > Device electronic signature.
#define UID_BASE 0x1FFFF7E8U
#define UID_WORD(n) REG32(UID_BASE + 4U * (uint32_t)(n))
