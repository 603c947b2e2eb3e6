// The vectors left at EL2 when the kernel drops to EL1. The stub answers
// calls from EL1 with an error until the hypervisor code installs itself.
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
    mov x0, #-1         // HVC_STUB_ERR: no stub call is offered yet
    eret
    invalid_vector
    invalid_vector
    invalid_vector
    invalid_vector      // EL1 32-bit
    invalid_vector
    invalid_vector
    invalid_vector

// Finishes EL2 set-up once the overrides are known.
// FIXME: switching to the host extensions (VHE) comes with the EL2 stub calls.
SYM_FUNC_START(finalise_el2)
    ret
SYM_FUNC_END(finalise_el2)
