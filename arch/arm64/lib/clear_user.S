// Clearing user memory with unprivileged stores.
//
// __arch_clear_user(addr = x0 (user), n = x1) -> x0 = bytes not cleared,
// counted from the store that faulted to the end.
#include <asm/assembler.h>
#include <asm/asm-extable.h>

    .text
SYM_FUNC_START(__arch_clear_user)
    add     x5, x0, x1              // end
    mov     x2, x0
    cmp     x1, #8
    b.lo    .Lcu_small
    sub     x3, x5, #8              // the last store ends exactly at the end
1:  USER_ACCESS .Lcu_fixup_x2, sttr xzr, [x2]
    add     x2, x2, #8
    cmp     x2, x3
    b.lo    1b
    USER_ACCESS .Lcu_fixup_x3, sttr xzr, [x3]
    mov     x0, #0
    ret
.Lcu_small:
    tbz     x1, #2, 2f
    USER_ACCESS .Lcu_fixup_x2, sttr wzr, [x2]
    USER_ACCESS .Lcu_fixup_4, sttr wzr, [x5, #-4]
    mov     x0, #0
    ret
2:  tbz     x1, #1, 3f
    USER_ACCESS .Lcu_fixup_x2, sttrh wzr, [x2]
3:  tbz     x1, #0, 4f
    USER_ACCESS .Lcu_fixup_1, sttrb wzr, [x5, #-1]
4:  mov     x0, #0
    ret

.Lcu_fixup_x2:
    sub     x0, x5, x2
    ret
.Lcu_fixup_x3:
    sub     x0, x5, x3
    ret
.Lcu_fixup_4:
    mov     x0, #4
    ret
.Lcu_fixup_1:
    mov     x0, #1
    ret
SYM_FUNC_END(__arch_clear_user)
