/* The vDSO image: one read-only, executable load segment that starts with
   its own ELF header; the time data pages lie just below it. */
OUTPUT_ARCH(aarch64)

SECTIONS
{
    PROVIDE(_vdso_data = . - 2 * 4096);
    . = SIZEOF_HEADERS;

    .hash : { *(.hash) } :text
    .gnu.hash : { *(.gnu.hash) }
    .dynsym : { *(.dynsym) }
    .dynstr : { *(.dynstr) }
    .gnu.version : { *(.gnu.version) }
    .gnu.version_d : { *(.gnu.version_d) }
    .gnu.version_r : { *(.gnu.version_r) }

    .note : { *(.note.*) } :text :note

    .dynamic : { *(.dynamic) } :text :dynamic

    .rodata : { *(.rodata*) } :text

    .text : { *(.text*) } :text

    /DISCARD/ : {
        *(.data .data.* .bss .bss.* .got .got.plt .plt .eh_frame .eh_frame_hdr .comment)
    }
}

PHDRS
{
    text PT_LOAD FLAGS(5) FILEHDR PHDRS; /* read, execute */
    dynamic PT_DYNAMIC FLAGS(4);
    note PT_NOTE FLAGS(4);
}

VERSION
{
    OVREL_2.6.39 {
    global:
        __kernel_rt_sigreturn;
        __kernel_gettimeofday;
        __kernel_clock_gettime;
        __kernel_clock_getres;
    local: *;
    };
}
