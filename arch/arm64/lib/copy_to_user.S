// Copying to user memory: user bytes are written with unprivileged stores.
//
// __arch_copy_to_user(to = x0 (user), from = x1, n = x2) -> x0 = bytes not
// copied. Same shape as the copy from user memory: align the source to 16
// bytes, 64-byte blocks, tail; a fault answers the bytes from the current
// destination to the end.
#include <asm/assembler.h>
#include <asm/asm-extable.h>

    .text
SYM_FUNC_START(__arch_copy_to_user)
    add     x5, x0, x2
    mov     x6, x0
    cmp     x2, #16
    b.lo    .Lctu_tail
    neg     x3, x1
    ands    x3, x3, #15
    b.eq    .Lctu_aligned
    sub     x2, x2, x3
    tbz     x3, #0, 1f
    ldrb    w4, [x1], #1
    USER_ACCESS .Lctu_fixup1, sttrb w4, [x0]
    add     x0, x0, #1
1:  tbz     x3, #1, 2f
    ldrh    w4, [x1], #2
    USER_ACCESS .Lctu_fixup2, sttrh w4, [x0]
    add     x0, x0, #2
2:  tbz     x3, #2, 3f
    ldr     w4, [x1], #4
    USER_ACCESS .Lctu_fixup4, sttr w4, [x0]
    add     x0, x0, #4
3:  tbz     x3, #3, .Lctu_aligned
    ldr     x4, [x1], #8
    USER_ACCESS .Lctu_fixup8, sttr x4, [x0]
    add     x0, x0, #8
.Lctu_aligned:
    cmp     x2, #64
    b.lo    .Lctu_16
.Lctu_64:
    ldp     x7, x8, [x1]
    ldp     x9, x10, [x1, #16]
    ldp     x11, x12, [x1, #32]
    ldp     x13, x14, [x1, #48]
    USER_ACCESS .Lctu_fixup, sttr x7, [x0]
    USER_ACCESS .Lctu_fixup, sttr x8, [x0, #8]
    USER_ACCESS .Lctu_fixup, sttr x9, [x0, #16]
    USER_ACCESS .Lctu_fixup, sttr x10, [x0, #24]
    USER_ACCESS .Lctu_fixup, sttr x11, [x0, #32]
    USER_ACCESS .Lctu_fixup, sttr x12, [x0, #40]
    USER_ACCESS .Lctu_fixup, sttr x13, [x0, #48]
    USER_ACCESS .Lctu_fixup, sttr x14, [x0, #56]
    add     x1, x1, #64
    add     x0, x0, #64
    sub     x2, x2, #64
    cmp     x2, #64
    b.hs    .Lctu_64
.Lctu_16:
    cmp     x2, #16
    b.lo    .Lctu_tail
    ldp     x7, x8, [x1], #16
    USER_ACCESS .Lctu_fixup16, sttr x7, [x0]
    USER_ACCESS .Lctu_fixup16, sttr x8, [x0, #8]
    add     x0, x0, #16
    sub     x2, x2, #16
    b       .Lctu_16
.Lctu_tail:
    tbz     x2, #3, 1f
    ldr     x4, [x1], #8
    USER_ACCESS .Lctu_fixup8, sttr x4, [x0]
    add     x0, x0, #8
1:  tbz     x2, #2, 2f
    ldr     w4, [x1], #4
    USER_ACCESS .Lctu_fixup4, sttr w4, [x0]
    add     x0, x0, #4
2:  tbz     x2, #1, 3f
    ldrh    w4, [x1], #2
    USER_ACCESS .Lctu_fixup2, sttrh w4, [x0]
    add     x0, x0, #2
3:  tbz     x2, #0, 4f
    ldrb    w4, [x1], #1
    USER_ACCESS .Lctu_fixup1, sttrb w4, [x0]
4:  mov     x0, #0
    ret

    // Where the source pointer already moved past the faulting piece, put it
    // back first so that the one-byte retry reads the right byte.
.Lctu_fixup16:
    sub     x1, x1, #8
.Lctu_fixup8:
    sub     x1, x1, #4
.Lctu_fixup4:
    sub     x1, x1, #2
.Lctu_fixup2:
    sub     x1, x1, #1
.Lctu_fixup1:
    sub     x1, x1, #1
.Lctu_fixup:
    cmp     x0, x6
    b.ne    5f
    cmp     x0, x5
    b.eq    5f
    ldrb    w4, [x1]
    USER_ACCESS 5f, sttrb w4, [x0]
    add     x0, x0, #1
5:  sub     x0, x5, x0
    ret
SYM_FUNC_END(__arch_copy_to_user)
