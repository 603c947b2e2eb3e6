// Clearing and copying one 4 KB page (both addresses page aligned).
#include <asm/assembler.h>
#include <asm/alternative.h>

// The capability "Software prefetching using PRFM" (asm/cpufeature.h, which
// assembly cannot include): CPUs whose hardware prefetcher does not follow
// streams.
#define ARM64_HAS_NO_HW_PREFETCH 28

    .text
// clear_page(addr = x0): DC ZVA blocks unless the CPU prohibits them, then
// non-temporal pair stores of 64 bytes per step.
SYM_FUNC_START(clear_page)
    mrs     x1, dczid_el0
    tbnz    x1, #4, 2f              // DZP: DC ZVA prohibited
    and     w1, w1, #0xf
    mov     x2, #4
    lsl     x1, x2, x1              // block size in bytes
1:  dc      zva, x0
    add     x0, x0, x1
    tst     x0, #0xfff
    b.ne    1b
    ret
2:  stnp    xzr, xzr, [x0]
    stnp    xzr, xzr, [x0, #16]
    stnp    xzr, xzr, [x0, #32]
    stnp    xzr, xzr, [x0, #48]
    add     x0, x0, #64
    tst     x0, #0xfff
    b.ne    2b
    ret
SYM_FUNC_END(clear_page)
    .globl  __pi_clear_page
    .set    __pi_clear_page, clear_page

// copy_page(dst = x0, src = x1): 128 bytes loaded ahead of the non-temporal
// pair stores of the previous 128. Without a hardware prefetcher, streaming
// prefetches keep the source three 128-byte steps ahead.
SYM_FUNC_START(copy_page)
alternative_if ARM64_HAS_NO_HW_PREFETCH
    prfm    pldl1strm, [x1, #128]
    prfm    pldl1strm, [x1, #256]
    prfm    pldl1strm, [x1, #384]
alternative_else_nop_endif
    ldp     x2, x3, [x1]
    ldp     x4, x5, [x1, #16]
    ldp     x6, x7, [x1, #32]
    ldp     x8, x9, [x1, #48]
    ldp     x10, x11, [x1, #64]
    ldp     x12, x13, [x1, #80]
    ldp     x14, x15, [x1, #96]
    ldp     x16, x17, [x1, #112]
    add     x1, x1, #128
1:  tst     x1, #0xfff
    b.eq    2f
alternative_if ARM64_HAS_NO_HW_PREFETCH
    prfm    pldl1strm, [x1, #384]
alternative_else_nop_endif
    stnp    x2, x3, [x0]
    ldp     x2, x3, [x1]
    stnp    x4, x5, [x0, #16]
    ldp     x4, x5, [x1, #16]
    stnp    x6, x7, [x0, #32]
    ldp     x6, x7, [x1, #32]
    stnp    x8, x9, [x0, #48]
    ldp     x8, x9, [x1, #48]
    stnp    x10, x11, [x0, #64]
    ldp     x10, x11, [x1, #64]
    stnp    x12, x13, [x0, #80]
    ldp     x12, x13, [x1, #80]
    stnp    x14, x15, [x0, #96]
    ldp     x14, x15, [x1, #96]
    stnp    x16, x17, [x0, #112]
    ldp     x16, x17, [x1, #112]
    add     x0, x0, #128
    add     x1, x1, #128
    b       1b
2:  stnp    x2, x3, [x0]
    stnp    x4, x5, [x0, #16]
    stnp    x6, x7, [x0, #32]
    stnp    x8, x9, [x0, #48]
    stnp    x10, x11, [x0, #64]
    stnp    x12, x13, [x0, #80]
    stnp    x14, x15, [x0, #96]
    stnp    x16, x17, [x0, #112]
    ret
SYM_FUNC_END(copy_page)
    .globl  __pi_copy_page
    .set    __pi_copy_page, copy_page
