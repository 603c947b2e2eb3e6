#pragma once
// Helpers for assembly files.
#ifdef __ASSEMBLY__
// PC-relative address of a symbol anywhere in the image (+-4 GB).
.macro adr_l, dst, sym
    adrp \dst, \sym
    add \dst, \dst, :lo12:\sym
.endm
.macro ldr_l, dst, sym, tmp
    adrp \tmp, \sym
    ldr \dst, [\tmp, :lo12:\sym]
.endm
.macro str_l, src, sym, tmp
    adrp \tmp, \sym
    str \src, [\tmp, :lo12:\sym]
.endm
// Loads a 64-bit constant in at most four instructions.
.macro mov_q, reg, val
    movz \reg, :abs_g3:\val
    movk \reg, :abs_g2_nc:\val
    movk \reg, :abs_g1_nc:\val
    movk \reg, :abs_g0_nc:\val
.endm
#define SYM_FUNC_START(name) .globl name; .type name, %function; .balign 4; name:
#define SYM_FUNC_START_LOCAL(name) .type name, %function; .balign 4; name:
#define SYM_FUNC_END(name) .size name, . - name
#endif
