// Integer power by squaring and square root by the bitwise method.
#include <ovrel/int_math.h>
#include <ovrel/bitops.h>

u64 int_pow(u64 base, unsigned int exp)
{
    u64 result = 1;

    while (exp) {
        if (exp & 1)
            result *= base;
        exp >>= 1;
        base *= base;
    }
    return result;
}

unsigned long int_sqrt(unsigned long x)
{
    unsigned long b, m, y = 0;

    if (x <= 1)
        return x;

    // Highest even power of four not above x.
    m = 1UL << (__fls(x) & ~1UL);
    while (m != 0) {
        b = y + m;
        y >>= 1;
        if (x >= b) {
            x -= b;
            y += m;
        }
        m >>= 2;
    }
    return y;
}
