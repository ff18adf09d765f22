/* Test image for the emulated core's exception model: each scenario pends interrupts through the
   NVIC, masks them, faults on purpose, and logs what its handlers saw into RAM for the host. */
#include <stdint.h>

#define REG(a) (*(volatile uint32_t*)(a))
#define NVIC_ISER0 REG(0xE000E100u)
#define NVIC_ISPR0 REG(0xE000E200u)
#define NVIC_IPR(n) (*(volatile uint8_t*)(0xE000E400u + (n)))
#define SCB_VTOR REG(0xE000ED08u)
#define SCB_AIRCR REG(0xE000ED0Cu)
#define SCB_SHCSR REG(0xE000ED24u)
#define SYST_CSR REG(0xE000E010u)
#define SYST_RVR REG(0xE000E014u)
#define SYST_CVR REG(0xE000E018u)

enum {
    kPreempt = 1,      /* a higher group priority pre-empts, a lower one waits */
    kSameGroup = 2,    /* PRIGROUP 5: 0x40 and 0x60 share a group, so no pre-emption */
    kPendingOrder = 3, /* released together: priority first, then exception number */
    kTailChain = 4,    /* the second handler starts without a return to thread mode */
    kPrimask = 5,
    kBasepri = 6,
    kAligned = 7,       /* the thread's SP is 8-byte aligned when the interrupt comes */
    kMisaligned = 8,    /* ... or only 4-byte aligned */
    kFlashWrite = 9,    /* bus fault, escalated to HardFault */
    kUndefined = 10,    /* usage fault with UsageFault enabled */
    kUnmappedRead = 11, /* bus fault with BusFault enabled */
    kLockup = 12,       /* a fault inside the HardFault handler */
    kSvc = 13,
    kItBlocks = 14,  /* SysTick every few dozen cycles while the thread runs IT blocks */
    kItPend = 15,    /* an interrupt that becomes pending inside an IT block */
    kItMsr = 16,     /* an MSR inside an IT block lets a held interrupt in */
    kWaitTicks = 17, /* waits for the tick to count a word down, as delay_1ms does */
    kPoll = 18,      /* polls a register that only an outside event changes */
};

__attribute__((section(".scenario"), used)) volatile uint32_t scenario;
volatile uint32_t log_entries[32];
volatile uint32_t log_count;
volatile uint32_t done;
volatile uint32_t frame_address, frame_xpsr, frame_pc, sp_before, sp_after, handler_lr;
volatile uint32_t tick_end0, tick_start1;
volatile uint32_t counter;
volatile uint32_t ticks, it_result;
volatile uint32_t it_after;             /* the address of the instruction after the IT block */
volatile uint32_t delay_left;           /* counted down by the tick */
volatile uint32_t irq_ticks, irq_value; /* the ticks and SysTick's value when IRQ0 came */
volatile uint32_t tick_flags;           /* COUNTFLAG after each wait, one bit a wait */

static void note(uint32_t v) {
    log_entries[log_count++] = v;
}
static void pend(unsigned irq) {
    NVIC_ISPR0 = 1u << irq;
}
static void wait_hint(void) {
    __asm volatile("yield" ::: "memory");
}

void Tick_Handler(void) {
    ticks = ticks + 1;
    if (delay_left != 0u) {
        delay_left = delay_left - 1u;
    }
}

/* The wait the gateway's delay_1ms makes, read the word and hint until it reads 0, in the
   instructions its image has for it. */
static void wait_zero(const volatile uint32_t* word) {
    __asm volatile(
        "1: ldr r2, [%0]\n"
        "   cbnz r2, 2f\n"
        "   b 3f\n"
        "2: yield\n"
        "   b 1b\n"
        "3:\n"
        :
        : "l"(word)
        : "r2", "memory");
}

/* Conditional instructions in IT blocks, with the counter as the condition; the result says
   whether every instruction ran as its condition asked. */
static uint32_t it_loop(uint32_t n) {
    uint32_t acc = 0;
    __asm volatile(
        "1:\n"
        "tst %1, #1\n"
        "ite ne\n"
        "addne %0, %0, #3\n"
        "addeq %0, %0, #5\n"
        "tst %1, #2\n"
        "itt eq\n"
        "addeq %0, %0, #7\n"
        "subeq %0, %0, #1\n"
        "subs %1, %1, #1\n"
        "bne 1b\n"
        : "+r"(acc), "+r"(n)
        :
        : "cc");
    return acc;
}

void Irq0_Handler(void) {
    note(16);
    if (scenario == kPreempt) {
        pend(1); /* higher: runs before this handler goes on */
        pend(2); /* lower: waits for this handler to end */
    } else if (scenario == kSameGroup) {
        pend(1);
    } else if (scenario == kTailChain) {
        tick_end0 = SYST_CVR;
    } else if (scenario == kWaitTicks) {
        irq_ticks = ticks;
        irq_value = SYST_CVR;
    }
    note(0x100 | 16);
}

void Irq1_Handler(void) {
    if (scenario == kTailChain) {
        tick_start1 = SYST_CVR;
        __asm volatile("mov %0, lr" : "=r"(handler_lr));
    }
    note(17);
}

void Irq2_Handler(void) {
    note(18);
}

void Irq3_Handler(void) {
    note(19);
}

/* Records the frame the core pushed: the handler's SP at entry, before any push of its own. */
__attribute__((used)) void frame_seen(uint32_t* frame) {
    frame_address = (uint32_t)(uintptr_t)frame;
    frame_pc = frame[6];
    frame_xpsr = frame[7];
    note(16);
}
__attribute__((naked)) void Irq0_FrameHandler(void) {
    __asm volatile("mov r0, sp\n push {r4, lr}\n bl frame_seen\n pop {r4, pc}\n");
}

__attribute__((noinline)) void poke_flash(void) {
    REG(0x08010000u) = 0x12345678u;
}
__attribute__((noinline)) void bad_opcode(void) {
    __asm volatile("udf #7");
}
__attribute__((noinline)) uint32_t read_nowhere(void) {
    return REG(0x60000000u);
}

void Fault_Handler(void) {
    uint32_t ipsr;
    __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
    note(ipsr);
    if (scenario == kLockup) {
        poke_flash(); /* a fault at HardFault priority locks the core up */
    }
    done = 1;
    for (;;) {
        wait_hint();
    }
}

void Svc_Handler(void) {
    note(11);
}

void Default_Handler(void) {
    note(0xDEAD);
    for (;;) {
        wait_hint();
    }
}

extern uint32_t _sbss, _ebss, _estack;
int main(void);
void Reset_Handler(void) {
    for (uint32_t* p = &_sbss; p < &_ebss; ++p) {
        *p = 0;
    }
    main();
    for (;;) {
        wait_hint();
    }
}

typedef void (*vector_t)(void);
__attribute__((section(".isr_vector"), used)) const vector_t vectors[16 + 4] = {
    (vector_t)(uintptr_t)&_estack,
    Reset_Handler,
    Default_Handler, /* NMI */
    Fault_Handler,   /* HardFault */
    Fault_Handler,   /* MemManage */
    Fault_Handler,   /* BusFault */
    Fault_Handler,   /* UsageFault */
    0,
    0,
    0,
    0,
    Svc_Handler,
    0,
    0,
    Default_Handler, /* PendSV */
    Tick_Handler,    /* SysTick */
    Irq0_Handler,
    Irq1_Handler,
    Irq2_Handler,
    Irq3_Handler,
};

static void with_sp_offset(uint32_t misalign) {
    /* Moves SP by 4 (or not), pends the interrupt, lets it in, and moves SP back. */
    __asm volatile(
        "cbz %1, 1f\n sub sp, sp, #4\n1:\n"
        "mov r3, sp\n str r3, [%0]\n"
        "str %3, [%2]\n"
        "isb\n nop\n nop\n nop\n"
        "mov r3, sp\n str r3, [%4]\n"
        "cbz %1, 2f\n add sp, sp, #4\n2:\n"
        :
        : "r"(&sp_before), "r"(misalign), "r"(&NVIC_ISPR0), "r"(1u), "r"(&sp_after)
        : "r3", "memory");
}

int main(void) {
    SCB_VTOR = 0x08005000u;
    for (unsigned i = 0; i < 4; ++i) {
        NVIC_ISER0 = 1u << i;
    }
    switch (scenario) {
        case kPreempt:
            NVIC_IPR(0) = 0x80;
            NVIC_IPR(1) = 0x40;
            NVIC_IPR(2) = 0xC0;
            pend(0);
            break;
        case kSameGroup:
            SCB_AIRCR = 0x05FA0000u | (5u << 8);
            NVIC_IPR(0) = 0x60;
            NVIC_IPR(1) = 0x40;
            pend(0);
            break;
        case kPendingOrder:
            NVIC_IPR(0) = 0x80;
            NVIC_IPR(1) = 0x80;
            NVIC_IPR(2) = 0x40;
            NVIC_IPR(3) = 0x80;
            __asm volatile("cpsid i" ::: "memory");
            NVIC_ISPR0 = 0xFu;
            note(1);
            __asm volatile("cpsie i" ::: "memory");
            break;
        case kTailChain:
            SYST_RVR = 0xFFFFFFu;
            SYST_CVR = 0;
            SYST_CSR = 5u; /* core clock, no interrupt */
            __asm volatile("cpsid i" ::: "memory");
            NVIC_ISPR0 = 0x3u;
            __asm volatile("cpsie i" ::: "memory");
            break;
        case kPrimask:
            __asm volatile("cpsid i" ::: "memory");
            pend(0);
            for (int i = 0; i < 100; ++i) {
                counter = counter + 1;
            }
            note(1); /* still masked: nothing ran yet */
            __asm volatile("cpsie i" ::: "memory");
            note(2);
            break;
        case kBasepri: {
            NVIC_IPR(0) = 0x80;
            NVIC_IPR(1) = 0x40;
            uint32_t level = 0x80;
            __asm volatile("msr basepri, %0" ::"r"(level) : "memory");
            pend(0); /* at BASEPRI: masked */
            pend(1); /* above it: taken */
            note(1);
            level = 0;
            __asm volatile("msr basepri, %0" ::"r"(level) : "memory");
            note(2);
            break;
        }
        case kAligned:
        case kMisaligned: {
            vector_t* v = (vector_t*)0x20000100u; /* a table in RAM with the frame handler */
            for (unsigned i = 0; i < 20; ++i) {
                v[i] = vectors[i];
            }
            v[16] = Irq0_FrameHandler;
            SCB_VTOR = 0x20000100u;
            with_sp_offset(scenario == kMisaligned ? 1u : 0u);
            break;
        }
        case kItPend: {
            vector_t* v = (vector_t*)0x20000100u;
            for (unsigned i = 0; i < 20; ++i) {
                v[i] = vectors[i];
            }
            v[16] = Irq0_FrameHandler;
            SCB_VTOR = 0x20000100u;
            /* The store pends IRQ0 at the block's second instruction; the rest of the block
               must still run, under its condition, before the handler does. */
            uint32_t r, after;
            __asm volatile(
                "adr %1, 1f\n"
                "movs %0, #0\n"
                "cmp %0, #0\n"
                "ittte eq\n"
                "streq %3, [%2]\n"
                "moveq %0, #5\n"
                "addeq %0, %0, #2\n"
                "movne %0, #9\n"
                "1:\n"
                "nop\n"
                : "=&l"(r), "=&r"(after)
                : "l"(&NVIC_ISPR0), "l"(1u)
                : "cc", "memory");
            it_after = after;
            note(r);
            break;
        }
        case kItMsr: {
            /* IRQ0 waits at BASEPRI; the block's first instruction drops BASEPRI (and ends the
               engine's translated block there, so the next one starts inside the IT block); the
               rest must still run under its condition before the handler does. */
            vector_t* v = (vector_t*)0x20000100u;
            for (unsigned i = 0; i < 20; ++i) {
                v[i] = vectors[i];
            }
            v[16] = Irq0_FrameHandler;
            SCB_VTOR = 0x20000100u;
            NVIC_IPR(0) = 0x80;
            uint32_t level = 0x80;
            __asm volatile("msr basepri, %0" ::"r"(level) : "memory");
            pend(0);
            uint32_t r, after;
            __asm volatile(
                "adr %1, 1f\n"
                "movs %0, #0\n"
                "cmp %0, #0\n"
                "ittte eq\n"
                "msreq basepri, %2\n"
                "moveq %0, #5\n"
                "addeq %0, %0, #2\n"
                "movne %0, #9\n"
                "1:\n"
                "nop\n"
                : "=&l"(r), "=&r"(after)
                : "r"(0u)
                : "cc", "memory");
            it_after = after;
            note(r);
            break;
        }
        case kFlashWrite:
            poke_flash();
            break;
        case kUndefined:
            SCB_SHCSR = 1u << 18;
            bad_opcode();
            break;
        case kUnmappedRead:
            SCB_SHCSR = 1u << 17;
            counter = read_nowhere();
            break;
        case kLockup:
            poke_flash();
            break;
        case kSvc:
            __asm volatile("svc #1" ::: "memory");
            note(1);
            break;
        case kItBlocks: {
            uint32_t sp0, sp1;
            __asm volatile("mov %0, sp" : "=r"(sp0));
            SYST_RVR = 37u;
            SYST_CVR = 0;
            SYST_CSR = 7u; /* core clock, interrupt */
            it_result = it_loop(5000);
            SYST_CSR = 0;
            __asm volatile("mov %0, sp" : "=r"(sp1));
            sp_before = sp0;
            sp_after = sp1;
            break;
        }
        case kWaitTicks:
            SYST_RVR = 999u; /* a tick every 1000 core cycles */
            SYST_CVR = 0;
            SYST_CSR = 7u;
            for (uint32_t round = 0; round < 3; ++round) {
                delay_left = 40u + 7u * round;
                wait_zero(&delay_left);
                note(ticks);
                note(SYST_CVR);
                tick_flags = (tick_flags << 1) | ((SYST_CSR >> 16) & 1u);
            }
            SYST_CSR = 0;
            break;
        case kPoll:
            /* IRQ0, pended from outside, stays pending under PRIMASK: the loop reads ISPR,
               which reads the same until then. */
            __asm volatile("cpsid i" ::: "memory");
            while ((NVIC_ISPR0 & 1u) == 0u) {
                counter = counter + 1u;
            }
            note(counter);
            __asm volatile("cpsie i" ::: "memory");
            break;
        default:
            break;
    }
    note(0xE0D);
    done = 1;
    return 0;
}
