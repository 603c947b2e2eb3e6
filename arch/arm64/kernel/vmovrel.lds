/*
 * Layout of the kernel image. File offsets equal offsets from the image start
 * (the PE view executes in place): the 64 KB header, the kernel text from
 * 0x10000, then the ".data" PE section (64 KB aligned) that starts with the
 * identity-map page-table area, and after the initialised data the
 * zero-initialised data and the boot page-table area that ends the image.
 */
OUTPUT_ARCH(aarch64)
ENTRY(_text)

PAGE_SIZE = 4096;
IDMAP_DIR_SIZE = 5 * PAGE_SIZE;
INIT_DIR_SIZE = 5 * PAGE_SIZE;

SECTIONS
{
    . = 0xffff800008000000;
    _text = .;
    .head.text : { KEEP(*(.head.text)) }
    . = _text + 0x10000;

    .text : {
        _stext = .;
        __idmap_text_start = .;
        *(.idmap.text)
        __idmap_text_end = .;
        . = ALIGN(16);
        __lock_text_start = .;
        *(.spinlock.text)
        __lock_text_end = .;
        /* interrupt entry code: stack traces are cut after its frames */
        __sched_text_start = .;
        *(.sched.text)
        __sched_text_end = .;
        __cpuidle_text_start = .;
        *(.cpuidle.text)
        __cpuidle_text_end = .;
        __irqentry_text_start = .;
        *(.irqentry.text)
        __irqentry_text_end = .;
        __softirqentry_text_start = .;
        *(.softirqentry.text)
        __softirqentry_text_end = .;
        *(.text.hot .text.hot.*)
        *(.text .text.*)
        *(.text.unlikely .text.unlikely.*)
        /* the page-table isolation trampoline, also mapped at a fixed alias */
        . = ALIGN(PAGE_SIZE);
        __entry_tramp_text_start = .;
        KEEP(*(.entry.tramp.text))
        . = ALIGN(PAGE_SIZE);
        __entry_tramp_text_end = .;
        . = ALIGN(16);
        _etext = .;
    }

    . = ALIGN(4096);
    .rodata : {
        __start_rodata = .;
        /* the user-visible kernel tables of page-table isolation lie two
           pages below the kernel's own: the trampoline moves TTBR1 by that */
        . = ALIGN(PAGE_SIZE);
        tramp_pg_dir = .;
        . += 2 * PAGE_SIZE;
        KEEP(*(.rodata..swapper_pg_dir))
        *(.rodata .rodata.*)
        . = ALIGN(8);
        __start___ex_table = .;
        KEEP(*(__ex_table))
        __stop___ex_table = .;
        . = ALIGN(8);
        __start___dyndbg = .;
        KEEP(*(__dyndbg))
        __stop___dyndbg = .;
        . = ALIGN(8);
        __start___dyndbg_classes = .;
        KEEP(*(__dyndbg_classes))
        __stop___dyndbg_classes = .;
        . = ALIGN(8);
        __start___param = .;
        KEEP(*(__param))
        __stop___param = .;
        . = ALIGN(8);
        __ktest_start = .;
        KEEP(*(.ktest))
        __ktest_end = .;
        . = ALIGN(8);
        __start_notes = .;
        KEEP(*(.note.gnu.build-id))
        __stop_notes = .;
    }
    .dynsym : { *(.dynsym) }
    .dynstr : { *(.dynstr) }
    .hash : { *(.hash) }
    .gnu.hash : { *(.gnu.hash) }
    . = ALIGN(4096);
    __end_rodata = .;

    /* boot-only code and data, freed once start-up is over */
    . = ALIGN(65536);
    __init_begin = .;
    .init.text : {
        _sinittext = .;
        *(.init.text .init.text.*)
        _einittext = .;
        /* replacement sequences of alternatives: copied into place at boot */
        *(.altinstr_replacement)
    }
    /* the patch sites of alternatives, applied at boot */
    .altinstructions : ALIGN(4) {
        __alt_instructions = .;
        KEEP(*(.altinstructions))
        __alt_instructions_end = .;
    }
    /* init text and init data get different permissions: a page apart */
    .init.data : ALIGN(4096) {
        . = ALIGN(8);
        __setup_start = .;
        KEEP(*(.init.setup))
        __setup_end = .;
        . = ALIGN(4);
        __initcall_start = .;
        KEEP(*(.initcallearly.init))
        __initcall0_start = .;
        KEEP(*(.initcall0.init))
        __initcall1_start = .;
        KEEP(*(.initcall1.init))
        __initcall2_start = .;
        KEEP(*(.initcall2.init))
        __initcall3_start = .;
        KEEP(*(.initcall3.init))
        __initcall4_start = .;
        KEEP(*(.initcall4.init))
        __initcall5_start = .;
        KEEP(*(.initcall5.init))
        __initcallrootfs_start = .;
        KEEP(*(.initcallrootfs.init))
        __initcall6_start = .;
        KEEP(*(.initcall6.init))
        __initcall7_start = .;
        KEEP(*(.initcall7.init))
        __initcall_end = .;
        __con_initcall_start = .;
        KEEP(*(.con_initcall.init))
        __con_initcall_end = .;
        . = ALIGN(8);
        *(.init.rodata .init.rodata.*)
        *(.init.data .init.data.*)
    }
    .rela.dyn : ALIGN(8) {
        __rela_start = .;
        *(.rela .rela*)
        __rela_end = .;
    }
    . = ALIGN(4096);
    __init_end = .;

    /* the symbol table comes after all text, so that adding it moves no text */
    .kallsyms : { KEEP(*(.kallsyms)) }

    /* the ".data" PE section */
    . = ALIGN(65536);
    __pe_data_start_va = .;
    .idmap_pg_dir : {
        idmap_pg_dir = .;
        . += IDMAP_DIR_SIZE;
        idmap_pg_end = .;
        reserved_pg_dir = .;
        . += PAGE_SIZE;
    }
    .dynamic : { *(.dynamic) }
    .data : {
        _sdata = .;
        . = ALIGN(16384);
        *(.data..init_task)
        . = ALIGN(64);
        __per_cpu_load = .;
        __per_cpu_start = .;
        *(.data..percpu .data..percpu.*)
        __per_cpu_end = .;
        . = ALIGN(64);
        *(.data..read_mostly)
        *(.data..ro_after_init)
        __start_once = .;
        *(.data.once)
        __end_once = .;
        *(.data .data.*)
        /* written at run time: one-time warnings mark their entry */
        . = ALIGN(8);
        __start___bug_table = .;
        *(__bug_table)
        __stop___bug_table = .;
        *(.got .got.*)
        /* padding inside the section, so that the file really reaches _edata */
        BYTE(0)
        . = ALIGN(0x200);
    }
    _edata = .;

    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(16);
        __bss_stop = .;
    }
    . = ALIGN(PAGE_SIZE);
    .init_pg_dir (NOLOAD) : {
        init_pg_dir = .;
        . += INIT_DIR_SIZE;
        init_pg_end = .;
    }
    _end = .;

    /DISCARD/ : {
        *(.interp) *(.eh_frame) *(.eh_frame_hdr) *(.comment) *(.note.GNU-stack)
        *(.exit.text) *(.exit.data)
    }

    _kernel_size_le = ABSOLUTE(_end - _text);
    __pe_text_size = ABSOLUTE(__pe_data_start_va - _text - 0x10000);
    __pe_data_start = ABSOLUTE(__pe_data_start_va - _text);
    __pe_data_vsize = ABSOLUTE(_end - __pe_data_start_va);
    __pe_data_rawsize = ABSOLUTE(_edata - __pe_data_start_va);
}
ASSERT(_kernel_size_le < 0x40000000, "kernel image too large")
ASSERT(swapper_pg_dir - tramp_pg_dir == 2 * PAGE_SIZE, "swapper_pg_dir not two pages above tramp_pg_dir")
ASSERT(__entry_tramp_text_end - __entry_tramp_text_start <= 3 * PAGE_SIZE, "trampoline text over three pages")
