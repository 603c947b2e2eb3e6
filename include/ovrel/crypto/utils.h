#pragma once
// Wiping secrets: a clear that the compiler may not drop as a dead store.
#include <ovrel/string.h>
#include <ovrel/types.h>

static inline void memzero_explicit(void *s, size_t count)
{
    memset(s, 0, count);
    __asm__ __volatile__("" : : "r"(s) : "memory");
}

// Constant-time inequality of two byte ranges: 0 when equal, non-zero
// otherwise, in a time that depends only on size. For MACs, padded
// signatures and key identifiers, where an early exit would tell an
// attacker how many leading bytes were right.
[[nodiscard]] unsigned long __crypto_memneq(const void *a, const void *b, size_t size);

[[nodiscard]] static inline int crypto_memneq(const void *a, const void *b, size_t size)
{
    return __crypto_memneq(a, b, size) != 0UL ? 1 : 0;
}

// dst[i] = src1[i] ^ src2[i]; dst may be src1 or src2 (not a partial overlap).
void __crypto_xor(u8 *dst, const u8 *src1, const u8 *src2, unsigned int len);

static inline void crypto_xor(u8 *dst, const u8 *src, unsigned int size)
{
    __crypto_xor(dst, dst, src, size);
}

static inline void crypto_xor_cpy(u8 *dst, const u8 *src1, const u8 *src2, unsigned int size)
{
    __crypto_xor(dst, src1, src2, size);
}
