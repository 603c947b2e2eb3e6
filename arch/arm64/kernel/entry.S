// Exception vectors, kernel entry and exit, the task switch and the
// interrupt-stack switch.
//
// Every exception saves the interrupted context in a pt_regs record on the
// kernel stack, calls the C handler named after its vector entry with the
// record, and leaves through ret_to_kernel or ret_to_user. The current task
// lives in SP_EL0 while in the kernel; x28 (tsk) holds it across the
// handler call.
#include <asm/assembler.h>
#include <asm/asm-offsets.h>

#define BAD_SYNC 0
#define TIF_SINGLESTEP 21
#define NO_SYSCALL (-1)

tsk .req x28

// This CPU's copy of a per-CPU variable.
.macro adr_this_cpu, dst, sym, tmp
    adrp \tmp, \sym
    add \dst, \tmp, #:lo12:\sym
    mrs \tmp, tpidr_el1
    add \dst, \dst, \tmp
.endm
.macro ldr_this_cpu, dst, sym, tmp
    adr_l \dst, \sym
    mrs \tmp, tpidr_el1
    ldr \dst, [\dst, \tmp]
.endm

// Single-step of a user task: MDSCR_EL1.SS is off while in the kernel, so
// that debug exceptions can be unmasked, and on again for the return.
.macro disable_step_tsk, flgs, tmp
    tbz \flgs, #TIF_SINGLESTEP, 9990f
    mrs \tmp, mdscr_el1
    bic \tmp, \tmp, #1
    msr mdscr_el1, \tmp
    isb
9990:
.endm
.macro enable_step_tsk, flgs, tmp
    tbz \flgs, #TIF_SINGLESTEP, 9990f
    mrs \tmp, mdscr_el1
    orr \tmp, \tmp, #1
    msr mdscr_el1, \tmp
9990:
.endm

// One vector entry. Before anything is stored, check that the record fits
// on the stack: kernel stacks are aligned so that bit THREAD_SHIFT of every
// valid address is clear, and this test needs no memory and no free
// register (SP and x0 are juggled by addition and subtraction).
.macro kernel_ventry, el:req, ht:req, regsize:req, label:req
    .balign 128
.Lventry_start\@:
    .if \el == 0
    // The hardening copies and the isolation trampoline enter one
    // instruction further on, with x30 parked in TPIDRRO_EL0.
    b .Lskip_tramp_vectors_cleanup\@
    .if \regsize == 64
    mrs x30, tpidrro_el0
    msr tpidrro_el0, xzr
    .else
    mov x30, xzr
    .endif
.Lskip_tramp_vectors_cleanup\@:
    .endif

    sub sp, sp, #PT_REGS_SIZE
    add sp, sp, x0                  // sp' = sp + x0
    sub x0, sp, x0                  // x0' = sp' - x0 = sp
    tbnz x0, #THREAD_SHIFT, 0f
    sub x0, sp, x0                  // x0'' = sp' - x0' = x0
    sub sp, sp, x0                  // sp'' = sp' - x0 = sp
    b el\el\ht\()_\regsize\()_\label

0:
    // Overflow, or already on the overflow stack. Stash the reserved SP
    // and the original x0, then switch to this CPU's overflow stack.
    msr tpidr_el0, x0
    sub x0, sp, x0
    msr tpidrro_el0, x0
    adr_this_cpu sp, overflow_stack + OVERFLOW_STACK_SIZE, x0
    // The exception came from the overflow stack itself: go on there.
    mrs x0, tpidr_el0               // the reserved SP
    sub x0, sp, x0
    tst x0, #~(OVERFLOW_STACK_SIZE - 1)
    b.ne __bad_stack
    sub sp, sp, x0
    mrs x0, tpidrro_el0
    b el\el\ht\()_\regsize\()_\label
.org .Lventry_start\@ + 128         // the entry must fit its 128 bytes
.endm

// Saves the interrupted context into the record at SP.
.macro kernel_entry, el, regsize = 64
    .if \regsize == 32
    mov w0, w0                      // the upper half of x0 is not the task's
    .endif
    stp x0, x1, [sp, #16 * 0]
    stp x2, x3, [sp, #16 * 1]
    stp x4, x5, [sp, #16 * 2]
    stp x6, x7, [sp, #16 * 3]
    stp x8, x9, [sp, #16 * 4]
    stp x10, x11, [sp, #16 * 5]
    stp x12, x13, [sp, #16 * 6]
    stp x14, x15, [sp, #16 * 7]
    stp x16, x17, [sp, #16 * 8]
    stp x18, x19, [sp, #16 * 9]
    stp x20, x21, [sp, #16 * 10]
    stp x22, x23, [sp, #16 * 11]
    stp x24, x25, [sp, #16 * 12]
    stp x26, x27, [sp, #16 * 13]
    stp x28, x29, [sp, #16 * 14]

    .if \el == 0
    // No user value survives in a register into the handlers.
    .irp n,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29
    mov x\n, xzr
    .endr
    mrs x21, sp_el0
    ldr_this_cpu tsk, __entry_task, x20
    msr sp_el0, tsk
    ldr x19, [tsk, #TSK_TI_FLAGS]
    disable_step_tsk x19, x20
    .else
    add x21, sp, #PT_REGS_SIZE
    mrs tsk, sp_el0
    .endif

    mrs x22, elr_el1
    mrs x23, spsr_el1
    stp lr, x21, [sp, #S_LR]

    // A frame record links the exception into the frame-pointer chain; the
    // chain ends at user entries.
    .if \el == 0
    stp xzr, xzr, [sp, #S_STACKFRAME]
    .else
    stp x29, x22, [sp, #S_STACKFRAME]
    .endif
    add x29, sp, #S_STACKFRAME

    stp x22, x23, [sp, #S_PC]
    .if \el == 0
    mov w21, #NO_SYSCALL
    str w21, [sp, #S_SYSCALLNO]
    .endif
.endm

// Restores the context from the record at SP and returns to it.
.macro kernel_exit, el
    .if \el != 0
    msr daifset, #0xf
    .endif
    ldp x21, x22, [sp, #S_PC]       // ELR, SPSR
    .if \el == 0
    ldr x23, [sp, #S_SP]
    msr sp_el0, x23
    .endif
    msr elr_el1, x21
    msr spsr_el1, x22
    ldp x0, x1, [sp, #16 * 0]
    ldp x2, x3, [sp, #16 * 1]
    ldp x4, x5, [sp, #16 * 2]
    ldp x6, x7, [sp, #16 * 3]
    ldp x8, x9, [sp, #16 * 4]
    ldp x10, x11, [sp, #16 * 5]
    ldp x12, x13, [sp, #16 * 6]
    ldp x14, x15, [sp, #16 * 7]
    ldp x16, x17, [sp, #16 * 8]
    ldp x18, x19, [sp, #16 * 9]
    ldp x20, x21, [sp, #16 * 10]
    ldp x22, x23, [sp, #16 * 11]
    ldp x24, x25, [sp, #16 * 12]
    ldp x26, x27, [sp, #16 * 13]
    ldp x28, x29, [sp, #16 * 14]
    ldr lr, [sp, #S_LR]
    add sp, sp, #PT_REGS_SIZE
    eret
    dsb nsh                         // no speculation past the return
    isb
.endm

    .text

    .balign 0x800
    .globl vectors
vectors:
    kernel_ventry 1, t, 64, sync    // current EL with SP_EL0
    kernel_ventry 1, t, 64, irq
    kernel_ventry 1, t, 64, fiq
    kernel_ventry 1, t, 64, error

    kernel_ventry 1, h, 64, sync    // current EL with SP_ELx
    kernel_ventry 1, h, 64, irq
    kernel_ventry 1, h, 64, fiq
    kernel_ventry 1, h, 64, error

    kernel_ventry 0, t, 64, sync    // lower EL, AArch64
    kernel_ventry 0, t, 64, irq
    kernel_ventry 0, t, 64, fiq
    kernel_ventry 0, t, 64, error

    kernel_ventry 0, t, 32, sync    // lower EL, AArch32
    kernel_ventry 0, t, 32, irq
    kernel_ventry 0, t, 32, fiq
    kernel_ventry 0, t, 32, error
    .size vectors, . - vectors

// The kernel stack overflowed: report on the overflow stack and panic.
SYM_FUNC_START_LOCAL(__bad_stack)
    mrs x0, tpidrro_el0             // the original x0
    sub sp, sp, #PT_REGS_SIZE
    kernel_entry 1
    mrs x0, tpidr_el0               // the reserved SP: the SP before is one record higher
    add x0, x0, #PT_REGS_SIZE
    str x0, [sp, #S_SP]
    mov x0, sp
    bl handle_bad_stack
    brk #0x800                      // does not return
SYM_FUNC_END(__bad_stack)

.macro entry_handler, el:req, ht:req, regsize:req, label:req
SYM_FUNC_START_LOCAL(el\el\ht\()_\regsize\()_\label)
    kernel_entry \el, \regsize
    mov x0, sp
    bl el\el\ht\()_\regsize\()_\label\()_handler
    .if \el == 0
    b ret_to_user
    .else
    b ret_to_kernel
    .endif
SYM_FUNC_END(el\el\ht\()_\regsize\()_\label)
.endm

    entry_handler 1, t, 64, sync
    entry_handler 1, t, 64, irq
    entry_handler 1, t, 64, fiq
    entry_handler 1, t, 64, error
    entry_handler 1, h, 64, sync
    entry_handler 1, h, 64, irq
    entry_handler 1, h, 64, fiq
    entry_handler 1, h, 64, error
    entry_handler 0, t, 64, sync
    entry_handler 0, t, 64, irq
    entry_handler 0, t, 64, fiq
    entry_handler 0, t, 64, error
    entry_handler 0, t, 32, sync
    entry_handler 0, t, 32, irq
    entry_handler 0, t, 32, fiq
    entry_handler 0, t, 32, error

SYM_FUNC_START_LOCAL(ret_to_kernel)
    kernel_exit 1
SYM_FUNC_END(ret_to_kernel)

// Entered with interrupts masked and the return work done.
SYM_FUNC_START_LOCAL(ret_to_user)
    ldr x19, [tsk, #TSK_TI_FLAGS]
    enable_step_tsk x19, x2
    kernel_exit 0
SYM_FUNC_END(ret_to_user)

// cpu_switch_to(prev, next): saves prev's callee-saved registers, frame
// pointer, SP and return address in its switch record, loads next's and
// returns prev in next's context.
SYM_FUNC_START(cpu_switch_to)
    mrs x11, daif
    msr daifset, #0xf
    mov x10, #TSK_CPU_CONTEXT
    add x8, x0, x10
    mov x9, sp
    stp x19, x20, [x8], #16
    stp x21, x22, [x8], #16
    stp x23, x24, [x8], #16
    stp x25, x26, [x8], #16
    stp x27, x28, [x8], #16
    stp x29, x9, [x8], #16
    str lr, [x8]
    add x8, x1, x10
    ldp x19, x20, [x8], #16
    ldp x21, x22, [x8], #16
    ldp x23, x24, [x8], #16
    ldp x25, x26, [x8], #16
    ldp x27, x28, [x8], #16
    ldp x29, x9, [x8], #16
    ldr lr, [x8]
    mov sp, x9
    msr sp_el0, x1
    msr daif, x11
    ret
SYM_FUNC_END(cpu_switch_to)

// The first instruction of a new task. A kernel thread runs x19(x20); a
// user task, or a kernel thread that became one, returns to user space
// through its record at the top of its stack.
SYM_FUNC_START(ret_from_fork)
    bl schedule_tail
    cbz x19, 1f
    mov x0, x20
    blr x19
1:  mrs tsk, sp_el0
    mov x0, sp
    bl asm_exit_to_user_mode
    b ret_to_user
SYM_FUNC_END(ret_from_fork)

// call_on_irq_stack(arg, fn): runs fn(arg) on this CPU's interrupt stack.
SYM_FUNC_START(call_on_irq_stack)
    stp x29, x30, [sp, #-16]!
    mov x29, sp
    mrs x9, daif
    msr daifset, #0xf
    ldr_this_cpu x16, irq_stack_ptr, x17
    add sp, x16, #IRQ_STACK_SIZE
    msr daif, x9
    blr x1
    mrs x9, daif
    msr daifset, #0xf
    mov sp, x29
    msr daif, x9
    ldp x29, x30, [sp], #16
    ret
SYM_FUNC_END(call_on_irq_stack)
