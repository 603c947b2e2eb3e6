#pragma once
// Reading names eight bytes at a time. A load may run past the end of the
// name into an unmapped page: the exception-table fix-up then answers the
// readable bytes of the word, zero-padded above, which the callers' masking
// makes harmless.
#include <ovrel/types.h>
#include <ovrel/compiler.h>
#include <asm/asm-extable.h>

// The eight bytes at addr (any alignment), little-endian.
static inline unsigned long load_unaligned_zeropad(const void *addr)
{
    unsigned long ret;
    __asm__ volatile("1:\tldr\t%0, [%1]\n"
                     "2:\n" __DEFINE_ASM_GPR_NUMS
                     __ASM_EXTABLE_RAW("1b", "2b", __stringify(EX_TYPE_LOAD_UNALIGNED_ZEROPAD),
                                       "(.L__gpr_num_%0) | (.L__gpr_num_%1 << 5)")
                     : "=&r"(ret)
                     : "r"(addr)
                     : "memory");
    return ret;
}
// The first n (below 8) bytes at addr, the rest zero; may read the whole word.
static inline unsigned long load_partial_word(const void *addr, unsigned int n)
{
    return n ? load_unaligned_zeropad(addr) & ((1UL << (8 * n)) - 1) : 0;
}
