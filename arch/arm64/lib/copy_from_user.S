// Copying from user memory: user bytes are read with unprivileged loads, so
// the access is checked as the program's own would be.
//
// __arch_copy_from_user(to = x0, from = x1 (user), n = x2) -> x0 = bytes not
// copied. The source is aligned to 16 bytes first, then 64-byte blocks are
// moved, then the tail. A fault lands in the fix-up, which answers the bytes
// from the current destination to the end (a block in flight counts as not
// copied).
#include <asm/assembler.h>
#include <asm/asm-extable.h>

    .text
SYM_FUNC_START(__arch_copy_from_user)
    add     x5, x0, x2              // end of the destination
    mov     x6, x0                  // start, to tell whether anything moved
    cmp     x2, #16
    b.lo    .Lcfu_tail
    neg     x3, x1
    ands    x3, x3, #15             // bytes up to the next 16-byte boundary
    b.eq    .Lcfu_aligned
    sub     x2, x2, x3
    tbz     x3, #0, 1f
    USER_ACCESS .Lcfu_fixup, ldtrb w4, [x1]
    add     x1, x1, #1
    strb    w4, [x0], #1
1:  tbz     x3, #1, 2f
    USER_ACCESS .Lcfu_fixup, ldtrh w4, [x1]
    add     x1, x1, #2
    strh    w4, [x0], #2
2:  tbz     x3, #2, 3f
    USER_ACCESS .Lcfu_fixup, ldtr w4, [x1]
    add     x1, x1, #4
    str     w4, [x0], #4
3:  tbz     x3, #3, .Lcfu_aligned
    USER_ACCESS .Lcfu_fixup, ldtr x4, [x1]
    add     x1, x1, #8
    str     x4, [x0], #8
.Lcfu_aligned:
    cmp     x2, #64
    b.lo    .Lcfu_16
.Lcfu_64:
    USER_ACCESS .Lcfu_fixup, ldtr x7, [x1]
    USER_ACCESS .Lcfu_fixup, ldtr x8, [x1, #8]
    USER_ACCESS .Lcfu_fixup, ldtr x9, [x1, #16]
    USER_ACCESS .Lcfu_fixup, ldtr x10, [x1, #24]
    USER_ACCESS .Lcfu_fixup, ldtr x11, [x1, #32]
    USER_ACCESS .Lcfu_fixup, ldtr x12, [x1, #40]
    USER_ACCESS .Lcfu_fixup, ldtr x13, [x1, #48]
    USER_ACCESS .Lcfu_fixup, ldtr x14, [x1, #56]
    stp     x7, x8, [x0]
    stp     x9, x10, [x0, #16]
    stp     x11, x12, [x0, #32]
    stp     x13, x14, [x0, #48]
    add     x1, x1, #64
    add     x0, x0, #64
    sub     x2, x2, #64
    cmp     x2, #64
    b.hs    .Lcfu_64
.Lcfu_16:
    cmp     x2, #16
    b.lo    .Lcfu_tail
    USER_ACCESS .Lcfu_fixup, ldtr x7, [x1]
    USER_ACCESS .Lcfu_fixup, ldtr x8, [x1, #8]
    stp     x7, x8, [x0], #16
    add     x1, x1, #16
    sub     x2, x2, #16
    b       .Lcfu_16
.Lcfu_tail:
    tbz     x2, #3, 1f
    USER_ACCESS .Lcfu_fixup, ldtr x4, [x1]
    add     x1, x1, #8
    str     x4, [x0], #8
1:  tbz     x2, #2, 2f
    USER_ACCESS .Lcfu_fixup, ldtr w4, [x1]
    add     x1, x1, #4
    str     w4, [x0], #4
2:  tbz     x2, #1, 3f
    USER_ACCESS .Lcfu_fixup, ldtrh w4, [x1]
    add     x1, x1, #2
    strh    w4, [x0], #2
3:  tbz     x2, #0, 4f
    USER_ACCESS .Lcfu_fixup, ldtrb w4, [x1]
    strb    w4, [x0], #1
4:  mov     x0, #0
    ret

    // Nothing moved yet: try the first byte alone (a fault there is
    // ignored), so that a copy that starts just below a hole makes progress.
.Lcfu_fixup:
    cmp     x0, x6
    b.ne    5f
    cmp     x0, x5
    b.eq    5f
    USER_ACCESS 5f, ldtrb w4, [x1]
    strb    w4, [x0], #1
5:  sub     x0, x5, x0
    ret
SYM_FUNC_END(__arch_copy_from_user)
