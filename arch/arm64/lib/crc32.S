// CRC-32, CRC-32C and big-endian CRC-32 with the CRC32 instructions.
//
// Each routine starts with a branch to its table-driven counterpart; the
// boot-time patching turns that branch into a no-op once every CPU is known
// to have the instructions, so the choice is made once for all CPUs.
//
// u32 routine(u32 crc = w0, const u8 *p = x1, size_t len = x2) -> w0
#include <asm/assembler.h>
#include <asm/alternative.h>

// The capability "CRC32 instructions" (asm/cpufeature.h, which assembly
// cannot include).
#define ARM64_HAS_CRC32 14

    .arch_extension crc

// The big-endian CRC runs the reflected instructions on reflected data:
// every input byte has its bits reversed in place (a full bit reversal of
// the loaded word, then a byte swap back) and so does the CRC itself.
.macro reflect_bytes, reg, be
    .if \be
    rbit    \reg, \reg
    rev     \reg, \reg
    .endif
.endm

// One 8-, 4-, 2- and 1-byte step for each set bit 3, 2, 1, 0 of \count.
// Branches depend on the length only, never on the data.
.macro crc_tail, insn, count, be
    tbz     \count, #3, 1f
    ldr     x3, [x1], #8
    reflect_bytes x3, \be
    \insn\()x w0, w0, x3
1:  tbz     \count, #2, 2f
    ldr     w3, [x1], #4
    reflect_bytes w3, \be
    \insn\()w w0, w0, w3
2:  tbz     \count, #1, 3f
    ldrh    w3, [x1], #2
    reflect_bytes w3, \be
    \insn\()h w0, w0, w3
3:  tbz     \count, #0, 4f
    ldrb    w3, [x1], #1
    reflect_bytes w3, \be
    \insn\()b w0, w0, w3
4:
.endm

.macro crc_hw, name, base, insn, be
SYM_FUNC_START(\name)
alternative_if_not ARM64_HAS_CRC32
    b       \base
alternative_else_nop_endif
    .if \be
    rbit    w0, w0
    .endif
    cmp     x2, #16
    b.lo    .L\name\()_short

    // the first len % 32 bytes, so that whole 32-byte steps remain
    and     x7, x2, #31
    crc_tail \insn, x7, \be
    tbz     x7, #4, 5f
    ldp     x3, x4, [x1], #16
    reflect_bytes x3, \be
    reflect_bytes x4, \be
    \insn\()x w0, w0, x3
    \insn\()x w0, w0, x4
5:  bic     x2, x2, #31
    cbz     x2, .L\name\()_out
6:  ldp     x3, x4, [x1], #16
    ldp     x5, x6, [x1], #16
    reflect_bytes x3, \be
    reflect_bytes x4, \be
    reflect_bytes x5, \be
    reflect_bytes x6, \be
    \insn\()x w0, w0, x3
    \insn\()x w0, w0, x4
    \insn\()x w0, w0, x5
    \insn\()x w0, w0, x6
    subs    x2, x2, #32
    b.ne    6b
    b       .L\name\()_out

.L\name\()_short:
    crc_tail \insn, x2, \be
.L\name\()_out:
    .if \be
    rbit    w0, w0
    .endif
    ret
SYM_FUNC_END(\name)
.endm

    .text
    crc_hw crc32_le, crc32_le_base, crc32, 0
    crc_hw __crc32c_le, __crc32c_le_base, crc32c, 0
    crc_hw crc32_be, crc32_be_base, crc32, 1
