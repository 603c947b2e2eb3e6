// The jump from the EFI stub to the primary entry: the image is made
// visible to the point of coherency, the MMU and data cache are switched off
// at the current exception level, and the primary entry runs with the device
// tree in x0 and x1-x3 zero, as a boot loader would start it.
#include <asm/assembler.h>

    .text
// The PE entry point (x0 = image handle, x1 = system table). The stub runs
// where the firmware loaded the image, before the kernel relocates itself;
// code built elsewhere (libfdt reads its stack-protector guard through the
// GOT) needs the image's relative relocations, so they are applied here for
// the places in the writable ".data" section. The kernel applies them again
// from the relocation records, whatever the places hold by then.
SYM_FUNC_START(stub_pe_entry)
    adr_l x9, __rela_start
    adr_l x10, __rela_end
    adr_l x11, _text
    mov_q x12, 0xffff800008000000       // link address of the image start
    sub x11, x11, x12                   // load displacement
    adr_l x12, __pe_data_start_va
    adr_l x13, _edata
0:  cmp x9, x10
    b.hs 1f
    ldp x14, x15, [x9], #24
    ldr x16, [x9, #-8]
    cmp w15, #0x403                     // R_AARCH64_RELATIVE
    b.ne 0b
    add x14, x14, x11
    cmp x14, x12
    b.lo 0b
    cmp x14, x13
    b.hs 0b
    add x16, x16, x11
    str x16, [x14]
    b 0b
1:  b stub_efi_main
SYM_FUNC_END(stub_pe_entry)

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
