// 64-bit multiply-divide without 128-bit arithmetic.
#include <ovrel/math64.h>
#include <ovrel/log2.h>

u64 mul_u64_u64_div_u64(u64 a, u64 b, u64 c)
{
    u64 prod;

    if (!__builtin_mul_overflow(a, b, &prod))
        return prod / c;

    // b = q * c + r: a * b / c = q * a + a * r / c.
    u64 res = (b / c) * a;
    b %= c;
    if (!b)
        return res;

    // a * r may still overflow: drop the excess low bits of r and c.
    int shift = ilog2(a) + ilog2(b) - 62;
    if (shift > 0) {
        // With both factors at 2^63 or above the excess is 64 bits, more
        // than a shift can take: the divisor goes entirely.
        if (shift >= 64)
            return res;
        b >>= shift;
        c >>= shift;
        if (!c)
            return res;
    }
    return res + a * b / c;
}

u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder)
{
    u32 ret = 0;

    while (dividend >= divisor) {
        // The barrier keeps the compiler from turning the loop into a division.
        __asm__("" : "+rm"(dividend));
        dividend -= divisor;
        ret++;
    }
    *remainder = dividend;
    return ret;
}
