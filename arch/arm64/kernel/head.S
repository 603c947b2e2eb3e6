// The first 64 KB of the image (the boot image header and the PE32+ header
// that make the file both a bootable Arm64 kernel image and a UEFI
// application) and the primary entry: exception-level set-up, the identity
// map, the MMU, address randomization, self-relocation and the call of
// start_kernel.
//
// Register use up to start_kernel:
//   x20  boot mode answer of init_kernel_el (0xe11/0xe12, bit 32 = E2H)
//   x21  device-tree physical address (x0 at entry)
//   x22  device-tree address inside the identity map
//   x23  kernel virtual displacement (random 2 MB multiple + the image's
//        physical offset within its 2 MB block)
//   x24  low 21 bits of the randomization answer (linear-map seed)
#include <asm/assembler.h>
#include <asm/asm-offsets.h>

#define SZ_2M 0x200000

    .section ".head.text", "ax"
    .globl _head
_head:
    .byte 0x4d, 0x5a, 0x40, 0xfa            // "MZ"; decodes as a no-effect ccmp
    b primary_entry                         // code1
    .quad 0                                 // text_offset
    .quad _kernel_size_le                   // image_size
    .quad 0xa                               // LE, 4 KB pages, anywhere in memory
    .quad 0, 0, 0
    .ascii "ARM\x64"
    .long .Lpe_header - _head

.Lpe_header:
    .ascii "PE"
    .short 0
    // COFF file header
    .short 0xaa64                           // Machine: Arm64
    .short 2                                // NumberOfSections
    .long 0                                 // TimeDateStamp
    .long 0                                 // PointerToSymbolTable
    .long 0                                 // NumberOfSymbols
    .short .Lsection_table - .Loptional_header
    .short 0x206                            // executable, line numbers and debug info stripped
.Loptional_header:
    .short 0x20b                            // PE32+
    .byte 2, 20                             // linker version
    .long __pe_text_size                    // SizeOfCode
    .long __pe_data_rawsize                 // SizeOfInitializedData
    .long 0                                 // SizeOfUninitializedData
    .long stub_pe_entry - _head             // AddressOfEntryPoint
    .long 0x10000                           // BaseOfCode
    .quad 0                                 // ImageBase
    .long 0x10000                           // SectionAlignment
    .long 0x200                             // FileAlignment
    .short 0, 0                             // operating-system version
    .short 1, 0                             // image version
    .short 0, 0                             // subsystem version
    .long 0                                 // Win32VersionValue
    .long _kernel_size_le                   // SizeOfImage
    .long 0x10000                           // SizeOfHeaders
    .long 0                                 // CheckSum (filled in by the build)
    .short 10                               // EFI application
    .short 0x100                            // NX compatible
    .quad 0, 0, 0, 0                        // stack and heap reserve/commit
    .long 0                                 // LoaderFlags
    .long 6                                 // NumberOfRvaAndSizes
    .quad 0                                 // export table
    .quad 0                                 // import table
    .quad 0                                 // resource table
    .quad 0                                 // exception table
    .quad 0                                 // certificate table (filled when signed)
    .quad 0                                 // base relocations: none, the image relocates itself
.Lsection_table:
    .ascii ".text\0\0\0"
    .long __pe_text_size                    // VirtualSize
    .long 0x10000                           // VirtualAddress
    .long __pe_text_size                    // SizeOfRawData
    .long 0x10000                           // PointerToRawData
    .long 0, 0
    .short 0, 0
    .long 0x60000020                        // code, execute, read
    .ascii ".data\0\0\0"
    .long __pe_data_vsize
    .long __pe_data_start
    .long __pe_data_rawsize
    .long __pe_data_start
    .long 0, 0
    .short 0, 0
    .long 0xc0000040                        // initialised data, read, write
    .balign 0x10000                         // NOP fill up to the kernel text

    .section ".idmap.text", "ax"

SYM_FUNC_START(primary_entry)
    bl preserve_boot_args
    bl init_kernel_el
    mov x20, x0
    bl create_idmap
    bl __cpu_setup
    b __primary_switch
SYM_FUNC_END(primary_entry)

// x0-x3 as the loader passed them are kept for the start-up code's check.
SYM_FUNC_START_LOCAL(preserve_boot_args)
    mov x21, x0
    adr_l x0, saved_boot_regs
    stp x21, x1, [x0]
    stp x2, x3, [x0, #16]
    dmb sy
    add x1, x0, #0x20
    b dcache_inval_poc                      // written with caches off
SYM_FUNC_END(preserve_boot_args)

// Invalidates [x0, x1) to the point of coherency. A line only partly inside
// the range also holds data of its neighbours, which an invalidation would
// throw away: such a line at either end is cleaned and invalidated instead.
// Clobbers x0-x3.
SYM_FUNC_START(dcache_inval_poc)
    mrs x3, ctr_el0
    ubfx x3, x3, #16, #4
    mov x2, #4
    lsl x2, x2, x3                          // smallest data cache line
    sub x3, x2, #1
    tst x1, x3                              // end inside a line?
    bic x1, x1, x3
    b.eq 1f
    dc civac, x1
1:  tst x0, x3                              // start inside a line?
    bic x0, x0, x3
    b.eq 3f
    dc civac, x0
    add x0, x0, x2
    b 3f
2:  dc ivac, x0
    add x0, x0, x2
3:  cmp x0, x1
    b.lo 2b
    dsb sy
    ret
SYM_FUNC_END(dcache_inval_poc)

// Cleans [x0, x1) to the point of coherency. Clobbers x0-x3.
SYM_FUNC_START(dcache_clean_poc)
    mrs x3, ctr_el0
    ubfx x3, x3, #16, #4
    mov x2, #4
    lsl x2, x2, x3
    sub x3, x2, #1
    bic x0, x0, x3
1:  dc cvac, x0
    add x0, x0, x2
    cmp x0, x1
    b.lo 1b
    dsb sy
    ret
SYM_FUNC_END(dcache_clean_poc)

// Settles the exception level: returns at EL1 with the boot mode in x0.
SYM_FUNC_START(init_kernel_el)
    mrs x0, CurrentEL
    cmp x0, #(2 << 2)
    b.eq init_el2
init_el1:
    mov_q x0, 0x30500800
    msr sctlr_el1, x0
    isb
    mov x0, #0x3c5
    msr spsr_el1, x0
    msr elr_el1, lr
    mov w0, #0xe11
    eret

init_el2:
    mov_q x0, 0x0100030080000000
    msr hcr_el2, x0
    isb
    mov_q x0, 0x30c50830
    msr sctlr_el2, x0
    isb
    mov x0, #3
    msr cnthctl_el2, x0
    msr cntvoff_el2, xzr

    // debug and performance-monitor traps
    mrs x1, id_aa64dfr0_el1
    sbfx x0, x1, #8, #4
    cmp x0, #1
    b.lt 1f
    mrs x0, pmcr_el0
    ubfx x0, x0, #11, #5                    // PMCR_EL0.N
    b 2f
1:  mov x0, #0
2:  ubfx x2, x1, #32, #4                    // statistical profiling
    cbz x2, 3f
    orr x0, x0, #0x3000
    mrs x2, s3_0_c9_c10_7                   // PMBIDR_EL1
    tbnz x2, #4, 3f
    mov x2, #0x50
    msr s3_4_c9_c9_0, x2                    // PMSCR_EL2
3:  ubfx x2, x1, #44, #4                    // trace buffer
    cbz x2, 4f
    mrs x2, s3_0_c9_c11_7                   // TRBIDR_EL1
    tbnz x2, #4, 4f
    orr x0, x0, #0x3000000
4:  msr mdcr_el2, x0

    mrs x1, id_aa64mmfr1_el1                // LORegions
    ubfx x0, x1, #16, #4
    cbz x0, 5f
    msr s3_0_c10_c4_3, xzr                  // LORC_EL1
5:  msr vttbr_el2, xzr

    mrs x0, id_aa64pfr0_el1                 // GIC system registers
    ubfx x0, x0, #24, #4
    cbz x0, 6f
    mrs x0, s3_4_c12_c9_5                   // ICC_SRE_EL2
    orr x0, x0, #1
    orr x0, x0, #8
    msr s3_4_c12_c9_5, x0
    isb
    mrs x0, s3_4_c12_c9_5
    tbz x0, #0, 6f
    msr s3_4_c12_c11_0, xzr                 // ICH_HCR_EL2
6:  msr hstr_el2, xzr
    mrs x0, midr_el1
    msr vpidr_el2, x0
    mrs x0, mpidr_el1
    msr vmpidr_el2, x0
    mov x0, #0x33ff
    msr cptr_el2, x0

    mrs x1, id_aa64mmfr0_el1                // fine-grained traps
    ubfx x1, x1, #56, #4
    cbz x1, 7f
    mrs x1, id_aa64dfr0_el1
    ubfx x1, x1, #32, #4
    mov x0, #0
    cmp x1, #3
    b.lt 8f
    orr x0, x0, #(1 << 62)
8:  msr s3_4_c3_c1_4, x0                    // HDFGRTR_EL2
    msr s3_4_c3_c1_5, x0                    // HDFGWTR_EL2
    mov x0, #0
    mrs x1, id_aa64pfr1_el1
    ubfx x1, x1, #24, #4
    cbz x1, 9f
    orr x0, x0, #(3 << 54)
9:  msr s3_4_c1_c1_4, x0                    // HFGRTR_EL2
    msr s3_4_c1_c1_5, x0                    // HFGWTR_EL2
    msr s3_4_c1_c1_6, xzr                   // HFGITR_EL2
    mrs x1, id_aa64pfr0_el1
    ubfx x1, x1, #44, #4
    cbz x1, 7f
    msr s3_4_c3_c1_6, xzr                   // HAFGRTR_EL2

7:  mov x0, #0x3c5
    msr spsr_el2, x0
    adr_l x0, __hyp_stub_vectors
    msr vbar_el2, x0
    isb
    mov x0, #0xe12
    mov_q x1, 0x30500800
    mrs x2, hcr_el2
    tbnz x2, #34, 10f
    msr sctlr_el1, x1
    b 11f
10: msr s3_5_c1_c0_0, x1                    // SCTLR_EL12
    orr x0, x0, #(1 << 32)
11: isb
    msr elr_el2, lr
    eret
SYM_FUNC_END(init_kernel_el)

// Records how this CPU entered: both words read 0xe12 exactly when every
// CPU entered at EL2. x0 = boot mode.
SYM_FUNC_START(set_cpu_boot_mode_flag)
    adr_l x1, __boot_cpu_mode
    cmp w0, #0xe12
    b.ne 1f
    add x1, x1, #4
1:  str w0, [x1]
    ret
SYM_FUNC_END(set_cpu_boot_mode_flag)

SYM_FUNC_START_LOCAL(create_idmap)
    mov x28, lr
    adr_l x0, early_boot_stack_top
    mov sp, x0
    adrp x0, idmap_pg_dir
    adrp x1, _text
    adr_l x2, _end
    mov x3, x21
    adrp x4, init_pg_dir
    bl __pi_create_idmap
    mov x22, x0
    adrp x0, idmap_pg_dir                   // written with caches off
    adrp x1, idmap_pg_end
    bl dcache_inval_poc
    ret x28
SYM_FUNC_END(create_idmap)

// Returns the SCTLR_EL1 value that turns the MMU on.
SYM_FUNC_START(__cpu_setup)
    tlbi vmalle1
    dsb nsh
    mov x1, #0x300000
    msr cpacr_el1, x1
    mov x1, #0x1000
    msr mdscr_el1, x1
    isb
    msr daifclr, #8
    mrs x1, id_aa64dfr0_el1
    sbfx x1, x1, #8, #4
    cmp x1, #1
    b.lt 1f
    msr pmuserenr_el0, xzr
1:  mrs x1, id_aa64pfr0_el1
    ubfx x1, x1, #44, #4
    cbz x1, 2f
    msr s3_3_c13_c2_3, xzr                  // AMUSERENR_EL0
2:  mov_q x17, 0x000000040044ffff           // MAIR_EL1
    mov_q x16, 0x00400030b5503510           // TCR_EL1
    mrs x1, midr_el1
    bic x1, x1, #(1 << 20)
    mov_q x2, 0x460f0010
    cmp x1, x2
    b.ne 3f
    bic x16, x16, #(3 << 53)                // no NFD0/NFD1 on this part
3:  adr_l x1, _end                          // the identity map must reach the image
    mov_q x2, 0xffffffffffff
    orr x1, x1, x2
    clz x1, x1
    bfi x16, x1, #0, #6
    mrs x1, id_aa64mmfr0_el1
    ubfx x1, x1, #0, #4
    mov x2, #5
    cmp x1, x2
    csel x1, x1, x2, ls
    bfi x16, x1, #32, #3
    mrs x1, id_aa64mmfr1_el1
    ubfx x1, x1, #0, #4
    cbz x1, 4f
    orr x16, x16, #(1 << 39)                // hardware access flag
4:  msr mair_el1, x17
    msr tcr_el1, x16
    mov_q x0, 0x0200002034f4d91d
    ret
SYM_FUNC_END(__cpu_setup)

// x0 = SCTLR_EL1 value, x1 = TTBR1, x2 = TTBR0.
SYM_FUNC_START(__enable_mmu)
    mrs x3, id_aa64mmfr0_el1
    sbfx x3, x3, #28, #4
    cmp x3, #0
    b.lt __no_granule_support
    cmp x3, #7
    b.gt __no_granule_support
    msr ttbr0_el1, x2
    msr ttbr1_el1, x1
    isb
    msr sctlr_el1, x0
    isb
    ic iallu
    dsb nsh
    isb
    ret
SYM_FUNC_END(__enable_mmu)

SYM_FUNC_START_LOCAL(__no_granule_support)
    adr_l x1, cpu_boot_stuck_status
    mov x0, #0x202                          // stuck in the kernel: no 4 KB granule
    str x0, [x1]
    dc civac, x1
    dsb sy
1:  wfe
    wfi
    b 1b
SYM_FUNC_END(__no_granule_support)

// --- secondary CPUs ---------------------------------------------------------------
// Spin-table CPUs wait here (physical address given to the firmware's
// release word) until holding_pen_release names their own affinity.
SYM_FUNC_START(secondary_holding_pen)
    bl init_kernel_el
    mov x20, x0
    mrs x1, mpidr_el1
    mov_q x2, 0xff00ffffff
    and x1, x1, x2
    adr_l x3, holding_pen_release
1:  ldr x4, [x3]
    cmp x4, x1
    b.eq secondary_startup
    wfe
    b 1b
SYM_FUNC_END(secondary_holding_pen)

// The entry that firmware (PSCI CPU_ON) starts a secondary CPU at.
SYM_FUNC_START(secondary_entry)
    bl init_kernel_el
    mov x20, x0
    b secondary_startup
SYM_FUNC_END(secondary_entry)

// x20 = boot mode. Same MMU set-up as the boot CPU, but straight onto the
// final kernel tables and the kept identity map.
SYM_FUNC_START_LOCAL(secondary_startup)
    mov x0, x20
    bl finalise_el2
    bl __cpu_setup
    adrp x1, swapper_pg_dir
    adrp x2, idmap_pg_dir
    bl __enable_mmu
    ldr x8, =__secondary_switched
    br x8
SYM_FUNC_END(secondary_startup)
    .ltorg

SYM_FUNC_START_LOCAL(__primary_switch)
    adrp x1, reserved_pg_dir
    adrp x2, idmap_pg_dir
    bl __enable_mmu

    adrp x1, _text
    and x23, x1, #(SZ_2M - 1)
    adr_l x0, early_boot_stack_top
    mov sp, x0
    mov x0, x22
    bl __pi_kaslr_early_init
    and x24, x0, #0x1fffff
    bic x0, x0, #0x1fffff
    orr x23, x23, x0

    adrp x0, init_pg_dir
    adrp x1, _text
    adr_l x2, _end
    mov x3, x23
    bl __pi_create_kernel_mapping
    dsb ishst
    adrp x1, init_pg_dir
    msr ttbr1_el1, x1
    isb
    tlbi vmalle1
    dsb nsh
    isb

    bl __relocate_kernel
    ldr x8, =__primary_switched             // the relocated virtual address
    adrp x0, _text                          // physical image start
    br x8
SYM_FUNC_END(__primary_switch)

// Applies the image's relative relocations for displacement x23.
SYM_FUNC_START_LOCAL(__relocate_kernel)
    adr_l x9, __rela_start
    adr_l x10, __rela_end
0:  cmp x9, x10
    b.hs 1f
    ldp x12, x13, [x9], #24
    ldr x14, [x9, #-8]
    cmp w13, #0x403                         // R_AARCH64_RELATIVE
    b.ne 0b
    add x14, x14, x23
    str x14, [x12, x23]
    b 0b
1:  ret
SYM_FUNC_END(__relocate_kernel)
    .ltorg

    .text
// Runs at the kernel's virtual address. x0 = physical image start.
SYM_FUNC_START_LOCAL(__primary_switched)
    adr_l x4, init_task
    msr sp_el0, x4
    adr_l x5, init_stack
    add sp, x5, #THREAD_SIZE_VAL
    sub sp, sp, #PT_REGS_SIZE
    stp xzr, xzr, [sp, #S_STACKFRAME]
    add x29, sp, #S_STACKFRAME
    msr tpidr_el1, xzr                      // boot CPU's per-CPU offset
    adr_l x8, vectors
    msr vbar_el1, x8
    isb

    str_l x21, boot_fdt_phys, x5
    adr_l x4, _text
    sub x4, x4, x0
    str_l x4, kimage_voffset, x5
    mov x0, x20
    bl set_cpu_boot_mode_flag

    adr_l x0, __bss_start
    adr_l x2, __bss_stop
    sub x2, x2, x0
    mov x1, #0
    bl memset
    dsb ishst
    adr_l x5, linear_map_seed
    strh w24, [x5]

    mov x0, x21
    bl early_fdt_map
    mov x0, x20
    bl init_feature_override
    mov x0, x20
    bl finalise_el2
    bl start_kernel
    brk #0x800                              // start_kernel never returns
SYM_FUNC_END(__primary_switched)

// Runs at the kernel's virtual address with the MMU on. x20 = boot mode.
SYM_FUNC_START_LOCAL(__secondary_switched)
    mov x0, x20
    bl set_cpu_boot_mode_flag
    adr_l x0, cpu_boot_stuck_status
    str xzr, [x0]
    adr_l x5, vectors
    msr vbar_el1, x5
    isb
    adr_l x0, secondary_data
    ldr x2, [x0, #SECONDARY_DATA_TASK]
    cbz x2, __secondary_too_slow
    msr sp_el0, x2
    ldr x1, [x2, #TSK_STACK]
    add sp, x1, #THREAD_SIZE_VAL
    sub sp, sp, #PT_REGS_SIZE
    stp xzr, xzr, [sp, #S_STACKFRAME]
    add x29, sp, #S_STACKFRAME
    ldr w1, [x2, #TSK_TI_CPU]
    adr_l x3, __per_cpu_offset
    ldr x3, [x3, x1, lsl #3]
    msr tpidr_el1, x3
    bl secondary_start_kernel
    brk #0x800                              // secondary_start_kernel never returns
SYM_FUNC_END(__secondary_switched)

// The CPU that started us gave up waiting: stay out of the kernel's way.
SYM_FUNC_START_LOCAL(__secondary_too_slow)
1:  wfe
    wfi
    b 1b
SYM_FUNC_END(__secondary_too_slow)

    .section ".bss", "aw", %nobits
    .balign 16
    .globl early_boot_stack, early_boot_stack_top
early_boot_stack:                           // used before the kernel runs at its virtual address
    .space 4096
early_boot_stack_top:

    .section ".data", "aw"
    .balign 8
    .globl saved_boot_regs, boot_fdt_phys, kimage_voffset, __boot_cpu_mode, cpu_boot_stuck_status
    .globl kimage_vaddr, linear_map_seed, holding_pen_release
saved_boot_regs:        .quad 0, 0, 0, 0
boot_fdt_phys:          .quad 0
kimage_voffset:         .quad 0
kimage_vaddr:           .quad _text
cpu_boot_stuck_status:  .quad 0
__boot_cpu_mode:        .long 0xe12, 0xe11
linear_map_seed:        .short 0
    .balign 8
holding_pen_release:    .quad -1                 // no CPU released yet
    .balign 8
