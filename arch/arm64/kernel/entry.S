// Exception vectors (with their branch-history-clearing copies and the
// page-table isolation trampoline), kernel entry and exit, the task switch,
// the interrupt-stack switch and the entry of SDEI events.
//
// Every exception saves the interrupted context in a pt_regs record on the
// kernel stack, calls the C handler named after its vector entry with the
// record, and leaves through ret_to_kernel or ret_to_user. The current task
// lives in SP_EL0 while in the kernel; x28 (tsk) holds it across the
// handler call.
#include <asm/assembler.h>
#include <asm/asm-offsets.h>
#include <asm/alternative.h>

#define BAD_SYNC 0
#define TIF_SINGLESTEP 21
#define TIF_SSBD 25
#define NO_SYSCALL (-1)
#define PAGE_SIZE 4096
#define SCTLR_ELx_ENIA_SHIFT 31
#define PSR_MODE32_BIT_SHIFT 4

// The trampoline pages behind page-table isolation: the vector variants
// (2 KB each) from TRAMP_VALIAS on, the exit routine at TRAMP_EXIT_OFFSET,
// the SDEI routines after it, and the trampoline data page above the text.
// The user-visible kernel tables lie two pages below the full ones; their
// ASID is the kernel's with bit 0 (TTBR bit 48) set.
#define TRAMP_VALIAS 0xfffffbfffdbf6000
#define TRAMP_EXIT_OFFSET 0x2000
#define TRAMP_SDEI_ENTRY_OFFSET 0x2100
#define TRAMP_SDEI_EXIT_OFFSET 0x2180
#define TRAMP_DATA_VA (TRAMP_VALIAS + 0x3000)
#define TRAMP_SWAPPER_OFFSET (2 * PAGE_SIZE)
#define USER_ASID_FLAG (1 << 48)

// SMCCC ids of the firmware workarounds
#define ARM_SMCCC_ARCH_WORKAROUND_1 0x80008000
#define ARM_SMCCC_ARCH_WORKAROUND_2 0x80007fff
#define SDEI_EVENT_COMPLETE 0xC4000025
#define SDEI_EVENT_COMPLETE_AND_RESUME 0xC4000026

// system registers by encoding
#define APIAKEYLO_EL1 s3_0_c2_c1_0
#define APIAKEYHI_EL1 s3_0_c2_c1_1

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

// --- speculation mitigations -------------------------------------------------
// Each sequence is present in the text and switched at boot: the guards are
// branches that the mitigation code turns into NOPs when the method is in
// use, so an unpatched kernel skips them.

// Clears the branch history with a loop of taken branches; the count is
// patched to what the CPUs need. Clobbers \tmp.
.macro __mitigate_spectre_bhb_loop, tmp
alternative_cb CAP_ALWAYS_SYSTEM, spectre_bhb_patch_loop_iter
    mov \tmp, #32
alternative_cb_end
.Lspectre_bhb_loop\@:
    b . + 4
    subs \tmp, \tmp, #1
    b.ne .Lspectre_bhb_loop\@
    dsb nsh
    isb
.endm

.macro mitigate_spectre_bhb_loop, tmp
alternative_cb CAP_ALWAYS_SYSTEM, spectre_bhb_patch_loop_mitigation_enable
    b .Lspectre_bhb_loop_done\@
alternative_cb_end
    __mitigate_spectre_bhb_loop \tmp
.Lspectre_bhb_loop_done\@:
.endm

// Asks the firmware to clear the branch history; x0-x3 survive on the
// stack.
.macro mitigate_spectre_bhb_fw
alternative_cb CAP_ALWAYS_SYSTEM, spectre_bhb_patch_fw_mitigation_enabled
    b .Lspectre_bhb_fw_done\@
alternative_cb_end
    stp x0, x1, [sp, #-16]!
    stp x2, x3, [sp, #-16]!
alternative_cb CAP_ALWAYS_SYSTEM, spectre_bhb_patch_wa3
    mov w0, #ARM_SMCCC_ARCH_WORKAROUND_1
alternative_cb_end
alternative_cb CAP_ALWAYS_SYSTEM, smccc_patch_fw_mitigation_conduit
    nop                             // SMC #0 or HVC #0
alternative_cb_end
    ldp x2, x3, [sp], #16
    ldp x0, x1, [sp], #16
.Lspectre_bhb_fw_done\@:
.endm

// The branch-history clearing instruction (CLRBHB is HINT #22).
.macro mitigate_spectre_bhb_clear_insn
alternative_cb CAP_ALWAYS_SYSTEM, spectre_bhb_patch_clearbhb
    hint #22
    isb
alternative_cb_end
.endm

#define BHB_MITIGATION_NONE 0
#define BHB_MITIGATION_LOOP 1
#define BHB_MITIGATION_FW 2
#define BHB_MITIGATION_INSN 3

.macro mitigate_spectre_bhb, bhb, tmp
    .if \bhb == BHB_MITIGATION_LOOP
    mitigate_spectre_bhb_loop \tmp
    .elseif \bhb == BHB_MITIGATION_FW
    mitigate_spectre_bhb_fw
    .elseif \bhb == BHB_MITIGATION_INSN
    mitigate_spectre_bhb_clear_insn
    .endif
.endm

// Speculative store bypass: with the dynamic firmware mitigation, turn it
// on for the kernel (\state 1) or off for user space (\state 0) unless the
// task asked to keep it. Clobbers x0-x3 and \tmp1, \tmp2.
.macro apply_ssbd, state, tmp1, tmp2
alternative_cb CAP_ALWAYS_SYSTEM, spectre_v4_patch_fw_mitigation_enable
    b .Lssbd_skip\@                 // NOP when the toggle is in use
alternative_cb_end
    ldr_this_cpu \tmp2, ssb_fw_toggle, \tmp1
    cbz \tmp2, .Lssbd_skip\@
    ldr \tmp2, [tsk, #TSK_TI_FLAGS]
    tbnz \tmp2, #TIF_SSBD, .Lssbd_skip\@
    mov w0, #ARM_SMCCC_ARCH_WORKAROUND_2
    mov w1, #\state
alternative_cb CAP_ALWAYS_SYSTEM, smccc_patch_fw_mitigation_conduit
    nop                             // SMC #0 or HVC #0
alternative_cb_end
.Lssbd_skip\@:
.endm

// Instruction-address key A: a task that signs with it needs its own keys
// around user space and the kernel's inside; for any other the key stays
// the kernel's and only the enable bit follows the direction.
.macro ptrauth_keys_enter_kernel, tmp1, tmp2
alternative_if_not CAP_HAS_ADDRESS_AUTH
    b .Lpac_enter_done\@
alternative_else_nop_endif
    ldr \tmp1, [tsk, #THREAD_SCTLR_USER]
    tbz \tmp1, #SCTLR_ELx_ENIA_SHIFT, .Lpac_enter_set_enia\@
    ldp \tmp1, \tmp2, [tsk, #THREAD_KEYS_KERNEL_APIA]
    msr APIAKEYLO_EL1, \tmp1
    msr APIAKEYHI_EL1, \tmp2
    b .Lpac_enter_done\@
.Lpac_enter_set_enia\@:
    mrs \tmp1, sctlr_el1
    orr \tmp1, \tmp1, #(1 << SCTLR_ELx_ENIA_SHIFT)
    msr sctlr_el1, \tmp1
.Lpac_enter_done\@:
.endm

.macro ptrauth_keys_install_user, tmp1, tmp2
alternative_if_not CAP_HAS_ADDRESS_AUTH
    b .Lpac_exit_done\@
alternative_else_nop_endif
    ldr \tmp1, [tsk, #THREAD_SCTLR_USER]
    tbz \tmp1, #SCTLR_ELx_ENIA_SHIFT, .Lpac_exit_clear_enia\@
    ldp \tmp1, \tmp2, [tsk, #THREAD_KEYS_USER_APIA]
    msr APIAKEYLO_EL1, \tmp1
    msr APIAKEYHI_EL1, \tmp2
    b .Lpac_exit_done\@
.Lpac_exit_clear_enia\@:
    mrs \tmp1, sctlr_el1
    bic \tmp1, \tmp1, #(1 << SCTLR_ELx_ENIA_SHIFT)
    msr sctlr_el1, \tmp1
.Lpac_exit_done\@:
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
    ptrauth_keys_enter_kernel x0, x1
    apply_ssbd 1, x22, x23
    // x0-x3 may hold firmware results: no user value, but clear them again
    mov x0, xzr
    mov x1, xzr
    mov x2, xzr
    mov x3, xzr
alternative_if CAP_HAS_ADDRESS_AUTH
    isb                             // the key and SCTLR writes take effect
alternative_else_nop_endif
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
alternative_if CAP_WORKAROUND_845719
    // AArch32 returns: rewrite CONTEXTIDR_EL1 with its own value
    tbz x22, #PSR_MODE32_BIT_SHIFT, .Lctxid_done\@
    mrs x29, contextidr_el1
    msr contextidr_el1, x29
.Lctxid_done\@:
alternative_else_nop_endif
    ptrauth_keys_install_user x0, x1
    apply_ssbd 0, x0, x1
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
    .if \el == 0
alternative_if_not CAP_UNMAP_KERNEL_AT_EL0
    b .Lskip_tramp_exit\@
alternative_else_nop_endif
    // The kernel is unmapped while user space runs: leave through the
    // trampoline, which switches to the user-visible tables. x29 of a
    // 64-bit task waits in FAR_EL1, x30 takes the vector base and then the
    // exit routine's address. x22 is the task's own again: the mode comes
    // from SPSR_EL1.
    mrs x30, spsr_el1
    tbnz x30, #PSR_MODE32_BIT_SHIFT, .Ltramp_no_x29\@
    msr far_el1, x29
.Ltramp_no_x29\@:
    ldr_this_cpu x30, el1_vector_base, x29
    msr vbar_el1, x30
    mov_q x29, TRAMP_VALIAS + TRAMP_EXIT_OFFSET
    ldr lr, [sp, #S_LR]
    add sp, sp, #PT_REGS_SIZE
    br x29
.Lskip_tramp_exit\@:
    .endif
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

// --- branch-predictor hardening copies of the vectors ----------------------------
// Three complete tables, one per way of clearing the branch history. The
// EL1 halves are those of `vectors`; the EL0 entries park x30 (64-bit
// tasks), clear the history and go on at the second instruction of the
// matching `vectors` entry, which takes x30 back.
.macro bhb_ventry, table, regsize, bhb
    .balign 128
.Lbhb_ventry\@:
    .if \regsize == 64
    msr tpidrro_el0, x30
    .endif
    mitigate_spectre_bhb \bhb, x30
    b vectors + (.Lbhb_ventry\@ - \table) + 4
.org .Lbhb_ventry\@ + 128
.endm

.macro generate_el1_vector, bhb
    .balign 0x800
.Lvector_start\@:
    kernel_ventry 1, t, 64, sync
    kernel_ventry 1, t, 64, irq
    kernel_ventry 1, t, 64, fiq
    kernel_ventry 1, t, 64, error
    kernel_ventry 1, h, 64, sync
    kernel_ventry 1, h, 64, irq
    kernel_ventry 1, h, 64, fiq
    kernel_ventry 1, h, 64, error
    .rept 4
    bhb_ventry .Lvector_start\@, 64, \bhb
    .endr
    .rept 4
    bhb_ventry .Lvector_start\@, 32, \bhb
    .endr
.endm

// Variants in the order of the slot numbers: loop, firmware, instruction.
    .balign 0x800
    .globl __bp_harden_el1_vectors
__bp_harden_el1_vectors:
    generate_el1_vector BHB_MITIGATION_LOOP
    generate_el1_vector BHB_MITIGATION_FW
    generate_el1_vector BHB_MITIGATION_INSN
    .size __bp_harden_el1_vectors, . - __bp_harden_el1_vectors

// --- page-table isolation trampoline -------------------------------------------
// Mapped at TRAMP_VALIAS both in the kernel's tables (fixed-map slots) and
// in the user-visible tables, which map nothing else of the kernel. Code
// here runs at that alias, so it reaches kernel addresses only through
// absolute values: the data page (mapped in the kernel's tables only)
// holds them.
.macro tramp_map_kernel, tmp
    mrs \tmp, ttbr1_el1
    add \tmp, \tmp, #TRAMP_SWAPPER_OFFSET
    bic \tmp, \tmp, #USER_ASID_FLAG
    msr ttbr1_el1, \tmp
    isb
.endm

.macro tramp_unmap_kernel, tmp
    mrs \tmp, ttbr1_el1
    sub \tmp, \tmp, #TRAMP_SWAPPER_OFFSET
    orr \tmp, \tmp, #USER_ASID_FLAG
    msr ttbr1_el1, \tmp
    // the exception return that follows synchronises the change
.endm

.macro tramp_data_read_var, dst, slot
    mov_q \dst, TRAMP_DATA_VA + 8 * \slot
    ldr \dst, [\dst]
.endm

.macro tramp_ventry, table, regsize, bhb
    .balign 128
.Ltramp_ventry\@:
    .if \regsize == 64
    msr tpidrro_el0, x30
    .endif
    tramp_map_kernel x30
    .if \bhb == BHB_MITIGATION_NONE
    // the plain variant runs the loop when the system uses it at all
    mitigate_spectre_bhb_loop x30
    .else
    mitigate_spectre_bhb \bhb, x30
    .endif
    tramp_data_read_var x30, 0      // vectors
    msr vbar_el1, x30
    isb
    add x30, x30, #(.Ltramp_ventry\@ - \table + 4)
    br x30
.org .Ltramp_ventry\@ + 128
.endm

.macro generate_tramp_vector, bhb
    .balign 0x800
.Ltramp_vector_start\@:
    // EL1 entries: never taken while these vectors are live, which is only
    // between the exit's VBAR write and the exception return
    .rept 8
    .balign 128
    b .
    .endr
    .rept 4
    tramp_ventry .Ltramp_vector_start\@, 64, \bhb
    .endr
    .rept 4
    tramp_ventry .Ltramp_vector_start\@, 32, \bhb
    .endr
.endm

    .pushsection ".entry.tramp.text", "ax"
    .balign PAGE_SIZE
    .globl tramp_vectors
tramp_vectors:
    generate_tramp_vector BHB_MITIGATION_LOOP
    generate_tramp_vector BHB_MITIGATION_FW
    generate_tramp_vector BHB_MITIGATION_INSN
    generate_tramp_vector BHB_MITIGATION_NONE
    .org tramp_vectors + TRAMP_EXIT_OFFSET

// Entered from ret_to_user with VBAR_EL1 and every register but x29 set
// for user space; x29 of a 64-bit task is in FAR_EL1.
tramp_exit:
    tramp_unmap_kernel x29
    mrs x29, spsr_el1
    tbnz x29, #PSR_MODE32_BIT_SHIFT, 1f
    mrs x29, far_el1
1:  eret
    dsb nsh
    isb

// SDEI behind isolation. Firmware may interrupt user space, whose tables
// do not map the kernel: the entry switches to the kernel's tables and
// stores the TTBR1 value to restore (0 when the kernel's tables were live
// already) in the event's record; the exit puts it back before completing
// the event. Only x4 is used: x5 onwards still hold the interrupted values.
    .org tramp_vectors + TRAMP_SDEI_ENTRY_OFFSET
    .globl __sdei_asm_entry_trampoline
__sdei_asm_entry_trampoline:
    mrs x4, ttbr1_el1
    tbz x4, #48, 1f                 // user ASID: the user-visible tables
    tramp_map_kernel x4
    sub x4, x4, #TRAMP_SWAPPER_OFFSET
    orr x4, x4, #USER_ASID_FLAG
    b 2f
1:  mov x4, xzr
2:  str x4, [x1, #(SDEI_EVENT_INTREGS + S_SDEI_TTBR1)]
    tramp_data_read_var x4, 1       // __sdei_asm_handler
    br x4

// x0/x1 the completion call, x4 the TTBR1 value to restore or 0.
    .org tramp_vectors + TRAMP_SDEI_EXIT_OFFSET
__sdei_asm_exit_trampoline:
    cbz x4, 1f
    msr ttbr1_el1, x4
    isb
1:  cbnz x2, 2f
    smc #0
    b .
2:  hvc #0
    b .
    .popsection

// Absolute addresses for the trampoline, one per slot of its data page.
    .pushsection ".rodata", "a"
    .balign PAGE_SIZE
    .globl __entry_tramp_data_start
__entry_tramp_data_start:
    .quad vectors
    .quad __sdei_asm_handler
    .popsection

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
// pointer, SP and return address in its switch record, loads next's (and
// its kernel pointer-authentication key) and returns prev in next's
// context.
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
alternative_if_not CAP_HAS_ADDRESS_AUTH
    b 1f
alternative_else_nop_endif
    // the incoming task's kernel instruction key
    ldp x8, x9, [x1, #THREAD_KEYS_KERNEL_APIA]
    msr APIAKEYLO_EL1, x8
    msr APIAKEYHI_EL1, x9
    isb
1:  msr daif, x11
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

// --- SDEI events ---------------------------------------------------------------
// Firmware enters with x0 the event number, x1 the registered event, x2/x3
// the interrupted PC and PSTATE (the trampoline has stored the TTBR1 value
// to restore already). The interrupted registers go into the pt_regs at the
// start of the event record; the handler runs on this CPU's SDEI stack of
// the event's priority and completes the event with a firmware call that
// does not return.
SYM_FUNC_START(__sdei_asm_handler)
    stp x2, x3, [x1, #S_PC]
    // x0-x3 (and x4 behind isolation) are the firmware's: the C side
    // fetches the interrupted values
    stp x4, x5, [x1, #16 * 2]
    stp x6, x7, [x1, #16 * 3]
    stp x8, x9, [x1, #16 * 4]
    stp x10, x11, [x1, #16 * 5]
    stp x12, x13, [x1, #16 * 6]
    stp x14, x15, [x1, #16 * 7]
    stp x16, x17, [x1, #16 * 8]
    stp x18, x19, [x1, #16 * 9]
    stp x20, x21, [x1, #16 * 10]
    stp x22, x23, [x1, #16 * 11]
    stp x24, x25, [x1, #16 * 12]
    stp x26, x27, [x1, #16 * 13]
    stp x28, x29, [x1, #16 * 14]
    mov x5, sp
    stp lr, x5, [x1, #S_LR]
alternative_if_not CAP_UNMAP_KERNEL_AT_EL0
    str xzr, [x1, #S_SDEI_TTBR1]    // the kernel's tables were live
alternative_else_nop_endif
    mov x19, x1

    // this CPU's active event and stack for the event's priority
    ldrb w4, [x19, #SDEI_EVENT_PRIORITY]
    cbnz w4, 1f
    adr_this_cpu x5, sdei_active_normal_event, x6
    str x19, [x5]
    ldr_this_cpu x5, sdei_stack_normal_ptr, x6
    b 2f
1:  adr_this_cpu x5, sdei_active_critical_event, x6
    str x19, [x5]
    ldr_this_cpu x5, sdei_stack_critical_ptr, x6
2:  add sp, x5, #SDEI_STACK_SIZE

    // the current task, while the interrupted SP_EL0 waits in x28
    mrs x28, sp_el0
    ldr_this_cpu x0, __entry_task, x1
    msr sp_el0, x0

    // the frame chain continues into the interrupted code only when it
    // ran at this exception level
    and x0, x3, #0xc
    mrs x1, CurrentEL
    cmp x0, x1
    csel x29, x29, xzr, eq
    csel x4, x2, xzr, eq
    stp x29, x4, [sp, #-16]!
    mov x29, sp

    add x0, x19, #SDEI_EVENT_INTREGS
    mov x1, x19
    bl __sdei_handler

    msr sp_el0, x28
    mov x4, x19                     // the event record (its pt_regs at 0)
    ldp x28, x29, [x4, #16 * 14]
    ldp x18, x19, [x4, #16 * 9]
    ldp lr, x1, [x4, #S_LR]
    mov sp, x1

    // 0 or 1: complete; anything else: complete and resume there
    mov x1, x0
    cmp x0, #1
    mov w2, #(SDEI_EVENT_COMPLETE & 0xffff)
    mov w3, #(SDEI_EVENT_COMPLETE_AND_RESUME & 0xffff)
    csel w0, w2, w3, ls
    movk w0, #(SDEI_EVENT_COMPLETE >> 16), lsl #16

    ldrb w5, [x4, #SDEI_EVENT_PRIORITY]
    cbnz w5, 1f
    adr_this_cpu x5, sdei_active_normal_event, x6
    b 2f
1:  adr_this_cpu x5, sdei_active_critical_event, x6
2:  str xzr, [x5]

    adr_l x2, sdei_exit_with_hvc
    ldrb w2, [x2]
alternative_if_not CAP_UNMAP_KERNEL_AT_EL0
    b .Lsdei_exit_direct
alternative_else_nop_endif
    ldr x4, [x4, #S_SDEI_TTBR1]
    mov_q x5, TRAMP_VALIAS + TRAMP_SDEI_EXIT_OFFSET
    br x5
.Lsdei_exit_direct:
    cbnz x2, 1f
    smc #0
    b .
1:  hvc #0
    b .
SYM_FUNC_END(__sdei_asm_handler)

// Abandons the running handler: firmware resumes at our return address.
SYM_FUNC_START(__sdei_handler_abort)
    mov_q x0, SDEI_EVENT_COMPLETE_AND_RESUME
    adr x1, 1f
    adr_l x2, sdei_exit_with_hvc
    ldrb w2, [x2]
    cbnz x2, 2f
    smc #0
    b 1f
2:  hvc #0
1:  ret
SYM_FUNC_END(__sdei_handler_abort)
