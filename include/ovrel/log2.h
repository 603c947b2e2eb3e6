#pragma once
// Integer base-2 logarithms and powers of two.
#include <ovrel/compiler.h>

static constexpr inline int ilog2(unsigned long n) { return n ? 63 - __builtin_clzl(n) : -1; }
static constexpr inline bool is_power_of_2(unsigned long n) { return n != 0 && (n & (n - 1)) == 0; }
// Smallest power of two >= n (1 for n <= 1).
static constexpr inline unsigned long roundup_pow_of_two(unsigned long n)
{
    return n <= 1 ? 1UL : 1UL << (64 - __builtin_clzl(n - 1));
}
// Largest power of two <= n (n must be non-zero).
static constexpr inline unsigned long rounddown_pow_of_two(unsigned long n) { return 1UL << ilog2(n); }
// ceil(log2(n)), 0 for n <= 1.
static constexpr inline int order_base_2(unsigned long n) { return n <= 1 ? 0 : ilog2(n - 1) + 1; }
