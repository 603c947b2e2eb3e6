// The vectors left at EL2 when the kernel drops to EL1, and the stub calls
// (HVC #0 with the call number in x0) that the kernel makes into them.
#include <asm/assembler.h>

.macro invalid_vector
    .balign 0x80
    b .
.endm

    .text
    .balign 0x800
    .globl __hyp_stub_vectors
__hyp_stub_vectors:
    invalid_vector      // EL2t synchronous
    invalid_vector
    invalid_vector
    invalid_vector
    invalid_vector      // EL2h synchronous
    invalid_vector
    invalid_vector
    invalid_vector
    .balign 0x80        // EL1 64-bit synchronous: a stub call (HVC)
    b el1_sync
    invalid_vector
    invalid_vector
    invalid_vector
    invalid_vector      // EL1 32-bit
    invalid_vector
    invalid_vector
    invalid_vector

#define HVC_FINALISE_EL2 3
#define HVC_STUB_ERR 0xbadca11
#define ESR_ELx_EC_HVC64 0x16
#define CPTR_EL2_TZ (1 << 8)
#define ZCR_EL2 s3_4_c1_c2_0

// x0 = the call number. Only finishing the set-up is offered: any other
// call is answered with an error.
el1_sync:
    mrs x1, esr_el2
    lsr x1, x1, #26
    cmp x1, #ESR_ELx_EC_HVC64
    b.ne 9f
    cmp x0, #HVC_FINALISE_EL2
    b.eq __finalise_el2
9:  mov_q x0, HVC_STUB_ERR
    eret

// Hands EL1 what it needs of EL2: SVE untrapped, and every vector length
// the hardware has (ZCR_EL2 does not limit ZCR_EL1's). SME stays trapped:
// the kernel does not use it.
__finalise_el2:
    mrs x1, id_aa64pfr0_el1
    ubfx x1, x1, #32, #4            // SVE
    cbz x1, 1f
    mrs x1, cptr_el2
    bic x1, x1, #CPTR_EL2_TZ
    msr cptr_el2, x1
    isb                             // ZCR_EL2 is trapped until here
    mov x1, #0x1ff                  // LEN: the largest length
    msr ZCR_EL2, x1
1:  mov x0, xzr
    eret

// Finishes EL2 set-up once the overrides are known: issues the stub call
// when the kernel was entered at EL2 (boot mode 0xe12) but runs at EL1.
SYM_FUNC_START(finalise_el2)
    cmp w0, #0xe12
    b.ne 1f
    mrs x1, CurrentEL
    cmp x1, #4
    b.ne 1f
    mov x0, #HVC_FINALISE_EL2
    hvc #0
1:  ret
SYM_FUNC_END(finalise_el2)
