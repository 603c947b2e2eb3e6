// The hypervisor stub vectors that hibernation resume and kexec install at
// EL2 while the kernel's own EL2 code is being replaced. Only a synchronous
// exception from EL1 (an HVC) is served, with two calls selected by x0:
//   0 (set vectors): VBAR_EL2 = x1; x0 = 0
//   1 (soft restart): branch to x1 with x2-x4 moved to x0-x2
// anything else answers 0xbadca11 in x0. Every other slot spins.
#include <asm/assembler.h>

#define STUB_SET_VECTORS 0
#define STUB_SOFT_RESTART 1
#define STUB_ERR 0xbadca11

.macro invalid_vector
    .balign 128
    b       .
.endm

.macro el1_sync_vector
    .balign 128
    cmp     x0, #STUB_SET_VECTORS
    b.ne    1f
    msr     vbar_el2, x1
    mov     x0, xzr
    eret
1:  cmp     x0, #STUB_SOFT_RESTART
    b.ne    2f
    mov     x5, x1
    mov     x0, x2
    mov     x1, x3
    mov     x2, x4
    br      x5
2:  mov_q   x0, STUB_ERR
    eret
.endm

    .text
    .balign 2048
    .globl  trans_pgd_stub_vectors
trans_pgd_stub_vectors:
    invalid_vector      // synchronous, EL2 with SP_EL0
    invalid_vector      // IRQ
    invalid_vector      // FIQ
    invalid_vector      // SError
    invalid_vector      // synchronous, EL2 with SP_EL2
    invalid_vector
    invalid_vector
    invalid_vector
    el1_sync_vector     // synchronous, lower level in 64-bit state
    invalid_vector
    invalid_vector
    invalid_vector
    invalid_vector      // lower level in 32-bit state
    invalid_vector
    invalid_vector
    invalid_vector
    .size   trans_pgd_stub_vectors, . - trans_pgd_stub_vectors
