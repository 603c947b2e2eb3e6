// Rewriting every kernel mapping as non-global, once, when the kernel is to
// be unmapped at user level. Runs from the identity map: while the kernel's
// tables change, TTBR1 holds either the empty table or a small temporary
// table through which the kernel's table pages are reached one at a time.
// No stack and no kernel virtual address is used until TTBR1 is back.
#include <asm/assembler.h>

#define PTE_VALID_BIT 0
#define PTE_TABLE_BIT 1
#define PTE_NG_BIT 11
// a valid, accessible, inner-shareable normal-memory page
#define KPTI_TEMP_PTE_FLAGS 0x703

    // in .bss, which the identity map keeps writable (the early boot
    // stack lives there too)
    .section ".bss", "aw", %nobits
    .balign 4
    .globl kpti_ng_flag
kpti_ng_flag:                   // CPUs parked while the boot CPU rewrites
    .long 0

    .section ".idmap.text", "ax"

// TTBR1 = the empty table, with the local TLB flushed. Clobbers x17.
.macro kpti_ttbr1_reserved
    adrp x17, reserved_pg_dir
    msr ttbr1_el1, x17
    isb
    tlbi vmalle1
    dsb nsh
    isb
.endm

// Makes the table at physical address \pa visible at slot \slot of the
// temporary last-level table (x3 = its virtual address, x7 = entry flags).
// Leaves the table's virtual address in \va. Clobbers x16, x17.
.macro kpti_map_table, slot, pa, va
    orr x17, \pa, x7
    str x17, [x3, #(\slot * 8)]
    add \va, x3, #(\slot * 4096)
    dsb nshst
    // the operand holds VA[55:12] in bits 43:0 only: the bits above are
    // the level hint, which a kernel address would fill with ones
    ubfx x16, \va, #12, #44
    tlbi vaale1, x16
    dsb nsh
    isb
.endm

// Marks entry [\cur] non-global if it is valid; branches to \leaf when it
// maps memory (not a table to descend into), leaving the entry in x0.
.macro kpti_mark, cur, leaf
    ldr x0, [\cur]
    tbz x0, #PTE_VALID_BIT, \leaf
    tbnz x0, #PTE_NG_BIT, 9999f
    orr x0, x0, #(1 << PTE_NG_BIT)
    str x0, [\cur]
9999:
    tbz x0, #PTE_TABLE_BIT, \leaf
.endm

// x0 = this CPU's number, x1 = the number of other online CPUs, x2 = the
// temporary top-level table (physical), x3 = the virtual address at which
// the temporary last-level table maps itself (slot 0); slots 1 to 4 show
// the table of level 0 to 3 being walked. Interrupts are masked by the
// caller and TTBR0 holds the identity map.
SYM_FUNC_START(idmap_kpti_install_ng_mappings)
    adr_l x4, kpti_ng_flag
    mrs x5, ttbr1_el1
    cbnz x0, __idmap_kpti_secondary

    // wait for every other CPU to park on the empty table
    sevl
1:  wfe
    ldaxr w17, [x4]
    cmp w17, w1
    b.ne 1b

    kpti_ttbr1_reserved
    msr ttbr1_el1, x2
    isb

    mov x7, #KPTI_TEMP_PTE_FLAGS
    adrp x6, swapper_pg_dir

    // level 0: x8 cursor, x9 end
    kpti_map_table 1, x6, x8
    add x9, x8, #4096
.Lwalk_l0:
    kpti_mark x8, .Lnext_l0
    and x1, x0, #0x0000fffffffff000
    // level 1: x10 cursor, x11 end
    kpti_map_table 2, x1, x10
    add x11, x10, #4096
.Lwalk_l1:
    kpti_mark x10, .Lnext_l1
    and x1, x0, #0x0000fffffffff000
    // level 2: x12 cursor, x13 end
    kpti_map_table 3, x1, x12
    add x13, x12, #4096
.Lwalk_l2:
    kpti_mark x12, .Lnext_l2
    and x1, x0, #0x0000fffffffff000
    // level 3: x14 cursor, x15 end; pages only
    kpti_map_table 4, x1, x14
    add x15, x14, #4096
.Lwalk_l3:
    ldr x0, [x14]
    tbz x0, #PTE_VALID_BIT, .Lnext_l3
    tbnz x0, #PTE_NG_BIT, .Lnext_l3
    orr x0, x0, #(1 << PTE_NG_BIT)
    str x0, [x14]
.Lnext_l3:
    add x14, x14, #8
    cmp x14, x15
    b.lo .Lwalk_l3
.Lnext_l2:
    add x12, x12, #8
    cmp x12, x13
    b.lo .Lwalk_l2
.Lnext_l1:
    add x10, x10, #8
    cmp x10, x11
    b.lo .Lwalk_l1
.Lnext_l0:
    add x8, x8, #8
    cmp x8, x9
    b.lo .Lwalk_l0

    dsb ish
    kpti_ttbr1_reserved
    msr ttbr1_el1, x5
    isb
    // releases the parked CPUs
    str wzr, [x4]
    dsb ish
    sev
    ret

__idmap_kpti_secondary:
    kpti_ttbr1_reserved
1:  ldxr w17, [x4]
    add w17, w17, #1
    stxr w16, w17, [x4]
    cbnz w16, 1b

    // wait for the boot CPU to clear the flag
    sevl
2:  wfe
    ldxr w17, [x4]
    cbnz w17, 2b

    // nothing of the kernel was cached while parked, but the boot CPU
    // changed entries this CPU may have held before
    tlbi vmalle1
    dsb nsh
    msr ttbr1_el1, x5
    isb
    ret
SYM_FUNC_END(idmap_kpti_install_ng_mappings)
