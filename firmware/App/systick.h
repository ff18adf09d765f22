// The 1 ms time base: one SysTick exception per millisecond drives the delay countdown and the
// uptime counter that every wait and time-out of the firmware is built on.
#pragma once

#include <cstdint>

// Starts the 1 ms tick at the highest priority; stops in an endless loop if SysTick refuses.
void systick_config(void);
// Busy-waits `count` ticks: between count - 1 and count milliseconds. Not re-entrant (one shared
// countdown).
void delay_1ms(uint32_t count);
// Milliseconds since the tick started: 0 .. 2147483646, then 0 again; never negative.
int32_t gettick(void);
// The tick's cycle: gettick() returns to 0 after TICK_CYCLE - 1.
#define TICK_CYCLE 2147483647U
// Milliseconds from tick `start` to tick `now`, across one return of the counter to 0 (a plain
// difference across it would look like more than 2^31 ms and end a wait at once).
inline uint32_t tick_elapsed(int32_t start, int32_t now) {
    if (now >= start) {
        return static_cast<uint32_t>(now) - static_cast<uint32_t>(start);
    }
    return static_cast<uint32_t>(now) + (TICK_CYCLE - static_cast<uint32_t>(start));
}
// The two halves of the tick, called only by SysTick_Handler.
void delay_decrement(void);
void runtime_increment(void);
