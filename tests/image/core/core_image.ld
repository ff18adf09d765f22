/* A small test image laid out as the gateway's: vectors at 0x08005000, RAM from 0x20000000. */
MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08005000, LENGTH = 64K
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 96K
}
ENTRY(Reset_Handler)
SECTIONS
{
    .isr_vector : { KEEP(*(.isr_vector)) } > FLASH
    .text : { *(.text .text.*) *(.rodata .rodata.*) } > FLASH
    /* The host writes the scenario number here before the image runs; start-up leaves it. */
    .scenario (NOLOAD) : { KEEP(*(.scenario)) } > RAM
    .bss (NOLOAD) : { _sbss = .; *(.bss .bss.* COMMON) . = ALIGN(4); _ebss = .; } > RAM
    _estack = ORIGIN(RAM) + LENGTH(RAM);
}
