// The jump from the EFI stub to the primary entry: the image is made
// visible to the point of coherency, the MMU and data cache are switched off
// at the current exception level, and the primary entry runs with the device
// tree in x0 and x1-x3 zero, as a boot loader would start it.
#include <asm/assembler.h>

    .text
// x0 = image address, x1 = device tree, x2 = its size. Never returns.
SYM_FUNC_START(stub_enter_kernel)
    msr daifset, #0xf
    mov x19, x0
    mov x20, x1
    mov x21, x2

    adr_l x3, _text
    adr_l x4, _edata
    sub x4, x4, x3                      // bytes up to the end of initialised data
    add x1, x19, x4
    bl dcache_clean_poc                 // clobbers x0-x3
    mov x0, x20
    add x1, x20, x21
    bl dcache_clean_poc
    ic ialluis
    dsb ish
    isb

    // the code below runs with caches off: make it visible there too
    adr x0, 0f
    adr x1, 3f
    bl dcache_clean_poc

0:  adr_l x3, primary_entry
    adr_l x4, _text
    sub x3, x3, x4
    add x5, x19, x3                     // the primary entry in the running copy
    mrs x0, CurrentEL
    cmp x0, #(2 << 2)
    b.ne 1f
    mrs x0, sctlr_el2
    bic x0, x0, #(1 << 0)               // M
    bic x0, x0, #(1 << 2)               // C
    isb
    msr sctlr_el2, x0
    isb
    b 2f
1:  mrs x0, sctlr_el1
    bic x0, x0, #(1 << 0)
    bic x0, x0, #(1 << 2)
    isb
    msr sctlr_el1, x0
    isb
2:  mov x0, x20
    mov x1, xzr
    mov x2, xzr
    mov x3, xzr
    br x5
3:
SYM_FUNC_END(stub_enter_kernel)
