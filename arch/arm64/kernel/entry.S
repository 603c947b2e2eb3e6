// Exception vectors of EL1.
//
// FIXME: this is the least that works until the full entry code (kernel and
// user entry, system calls, interrupts) exists: every exception saves the
// registers in a pt_regs record on the current stack and reports itself as
// fatal through arm64_unhandled_exception.
#include <asm/assembler.h>
#include <asm/asm-offsets.h>

.macro kernel_ventry, index
    .balign 0x80
    sub sp, sp, #PT_REGS_SIZE
    stp x0, x1, [sp, #S_X0]
    mov x1, #\index
    b el1_fatal_entry
.endm

    .text
    .balign 0x800
    .globl vectors
vectors:
    kernel_ventry 0     // EL1t synchronous
    kernel_ventry 1     // EL1t IRQ
    kernel_ventry 2     // EL1t FIQ
    kernel_ventry 3     // EL1t SError
    kernel_ventry 4     // EL1h synchronous
    kernel_ventry 5     // EL1h IRQ
    kernel_ventry 6     // EL1h FIQ
    kernel_ventry 7     // EL1h SError
    kernel_ventry 8     // EL0 64-bit synchronous
    kernel_ventry 9     // EL0 64-bit IRQ
    kernel_ventry 10    // EL0 64-bit FIQ
    kernel_ventry 11    // EL0 64-bit SError
    kernel_ventry 12    // EL0 32-bit synchronous
    kernel_ventry 13    // EL0 32-bit IRQ
    kernel_ventry 14    // EL0 32-bit FIQ
    kernel_ventry 15    // EL0 32-bit SError

SYM_FUNC_START_LOCAL(el1_fatal_entry)
    stp x2, x3, [sp, #S_X2]
    stp x4, x5, [sp, #S_X4]
    stp x6, x7, [sp, #S_X6]
    stp x8, x9, [sp, #S_X8]
    stp x10, x11, [sp, #S_X10]
    stp x12, x13, [sp, #S_X12]
    stp x14, x15, [sp, #S_X14]
    stp x16, x17, [sp, #S_X16]
    stp x18, x19, [sp, #S_X18]
    stp x20, x21, [sp, #S_X20]
    stp x22, x23, [sp, #S_X22]
    stp x24, x25, [sp, #S_X24]
    stp x26, x27, [sp, #S_X26]
    stp x28, x29, [sp, #S_X28]
    add x2, sp, #PT_REGS_SIZE
    stp lr, x2, [sp, #S_LR]
    mrs x2, elr_el1
    mrs x3, spsr_el1
    stp x2, x3, [sp, #S_PC]
    stp x29, x2, [sp, #S_STACKFRAME]
    add x29, sp, #S_STACKFRAME
    mov x0, sp
    bl arm64_unhandled_exception
1:  wfi
    b 1b
SYM_FUNC_END(el1_fatal_entry)
