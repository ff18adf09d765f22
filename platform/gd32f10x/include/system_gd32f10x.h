// System start-up: clock tree and vector table set up before main.
#pragma once

#include <cstdint>

extern "C" {

// Core clock in Hz; 108000000 once SystemInit has run.
extern uint32_t SystemCoreClock;

// 8 MHz crystal, /2, x27: 108 MHz core, AHB and APB2; APB1 54 MHz; vector table at 0x08005000.
// Stops in an endless loop when the crystal does not start.
void SystemInit(void);
// Recomputes SystemCoreClock from the RCU registers.
void SystemCoreClockUpdate(void);

}  // extern "C"

#define VECT_TAB_OFFSET 0x5000U
