// The 1 ms time base.
#include "systick.h"

#include "gd32f10x.h"
#include "gd32f10x_it.h"

// Milliseconds left in the running delay_1ms; 0 when none runs.
static volatile uint32_t delay = 0U;
// Milliseconds since the tick started; wraps to 0 after 0x7FFFFFFE so it is never negative.
static volatile int32_t runtime = 0;

void systick_config(void) {
    // 108000 core cycles a tick at 108 MHz; SysTick refuses a reload that needs more than 24 bits.
    if (SysTick_Config(SystemCoreClock / 1000U) != 0U) {
        for (;;) {
            gd32_wait_hint();
        }
    }
    NVIC_SetPriority(SysTick_IRQn, 0x00U);
}

void delay_1ms(uint32_t count) {
    delay = count;
    gd32_wait_zero(&delay);
}

int32_t gettick(void) {
    return runtime;
}

void delay_decrement(void) {
    if (delay != 0U) {
        delay = delay - 1U;
    }
}

void runtime_increment(void) {
    int32_t next = runtime + 1;
    if (next == 0x7FFFFFFF) {
        next = 0;
    }
    runtime = next;
}

// Both halves inlined: a leaf handler, which stacks nothing of its own, so that the tick costs
// little more than the exception's entry and return.
__attribute__((flatten)) void SysTick_Handler(void) {
    delay_decrement();
    runtime_increment();
}
