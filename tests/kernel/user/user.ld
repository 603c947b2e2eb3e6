/* Flat user test programs: one image from the entry point on, data and
   zeroed data included, at the address the test harness maps it. */
ENTRY(_start)
SECTIONS
{
    . = 0x400000;
    .text : { *(.text.start) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) *(.bss .bss.*) *(COMMON) }
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
