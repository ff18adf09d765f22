/* GD32F103VG application image: 1 MiB flash, of which the first 20 KiB hold the bootloader;
   96 KiB SRAM: .data, .bss, then the 64 KiB firmware heap, free room, and the stack at the top. */

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08005000, LENGTH = 1024K - 20K
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 96K
}

_heap_size = 64K;
_stack_size = 8K;

ENTRY(Reset_Handler)

SECTIONS
{
    /* The vector table first: the bootloader and VTOR expect it at the image's start. */
    .isr_vector :
    {
        . = ALIGN(4);
        KEEP(*(.isr_vector))
        . = ALIGN(4);
    } > FLASH

    .text :
    {
        . = ALIGN(4);
        *(.text .text.* .gnu.linkonce.t.*)
        *(.glue_7) *(.glue_7t) *(.vfp11_veneer) *(.v4_bx)
        . = ALIGN(4);
    } > FLASH

    .rodata :
    {
        . = ALIGN(4);
        *(.rodata .rodata.* .gnu.linkonce.r.*)
        . = ALIGN(4);
    } > FLASH

    .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH
    .ARM.exidx :
    {
        __exidx_start = .;
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        __exidx_end = .;
    } > FLASH

    .preinit_array :
    {
        PROVIDE_HIDDEN(__preinit_array_start = .);
        KEEP(*(.preinit_array*))
        PROVIDE_HIDDEN(__preinit_array_end = .);
    } > FLASH
    .init_array :
    {
        PROVIDE_HIDDEN(__init_array_start = .);
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array*))
        PROVIDE_HIDDEN(__init_array_end = .);
    } > FLASH
    .fini_array :
    {
        PROVIDE_HIDDEN(__fini_array_start = .);
        KEEP(*(SORT(.fini_array.*)))
        KEEP(*(.fini_array*))
        PROVIDE_HIDDEN(__fini_array_end = .);
    } > FLASH

    _sidata = LOADADDR(.data);
    .data :
    {
        . = ALIGN(4);
        _sdata = .;
        *(.data .data.* .gnu.linkonce.d.*)
        . = ALIGN(4);
        _edata = .;
    } > RAM AT > FLASH
    _eflash = LOADADDR(.data) + SIZEOF(.data);

    .bss (NOLOAD) :
    {
        . = ALIGN(4);
        _sbss = .;
        __bss_start__ = _sbss;
        *(.bss .bss.* .gnu.linkonce.b.*)
        *(COMMON)
        . = ALIGN(4);
        _ebss = .;
        __bss_end__ = _ebss;
    } > RAM

    /* Exactly 64 KiB for malloc; _sbrk never hands out more. */
    .heap (NOLOAD) :
    {
        . = ALIGN(8);
        _heap_start = .;
        . = . + _heap_size;
        _heap_end = .;
    } > RAM

    /* The stack at the top of RAM, growing down towards the heap. */
    .stack (ORIGIN(RAM) + LENGTH(RAM) - _stack_size) (NOLOAD) :
    {
        _sstack = .;
        . = . + _stack_size;
        _estack = .;
    } > RAM
    ASSERT(_heap_end <= _sstack, "RAM overflow: .data, .bss and the heap run into the stack")

    PROVIDE(end = _heap_start);
    PROVIDE(_end = _heap_start);

    .ARM.attributes 0 : { *(.ARM.attributes) }
}
