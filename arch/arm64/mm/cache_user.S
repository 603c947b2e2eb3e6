// Cache maintenance over a user range: a line that does not translate ends
// the work with -EFAULT instead of an oops.
#include <asm/assembler.h>
#include <asm/asm-extable.h>

    .text
// caches_clean_inval_user_pou(start = x0, end = x1) -> x0 = 0 or -14
SYM_FUNC_START(caches_clean_inval_user_pou)
    mrs     x3, ctr_el0
    tbnz    x3, #28, 2f             // IDC: no cleaning needed for coherence
    ubfx    x4, x3, #16, #4
    mov     x2, #4
    lsl     x2, x2, x4              // data-cache line
    sub     x5, x2, #1
    bic     x4, x0, x5
1:  USER_ACCESS .Lcu_pou_fault, dc cvau, x4
    add     x4, x4, x2
    cmp     x4, x1
    b.lo    1b
    dsb     ish
    b       3f
2:  dsb     ishst
3:  tbnz    x3, #29, 5f             // DIC: no invalidation needed
    and     x4, x3, #0xf
    mov     x2, #4
    lsl     x2, x2, x4              // instruction-cache line
    sub     x5, x2, #1
    bic     x4, x0, x5
4:  USER_ACCESS .Lcu_pou_fault, ic ivau, x4
    add     x4, x4, x2
    cmp     x4, x1
    b.lo    4b
    dsb     ish
5:  isb
    mov     x0, #0
    ret
.Lcu_pou_fault:
    mov     x0, #-14
    ret
SYM_FUNC_END(caches_clean_inval_user_pou)
