// Binary greatest common divisor: shifts and subtractions only.
#include <ovrel/gcd.h>
#include <ovrel/bitops.h>
#include <ovrel/kernel.h>

unsigned long gcd(unsigned long a, unsigned long b)
{
    unsigned long r = a | b;

    if (!a || !b)
        return r;

    // The common power of two is the lowest set bit of a | b.
    r &= -r;
    b >>= __ffs(b);
    if (b == 1)
        return r;
    for (;;) {
        a >>= __ffs(a);
        if (a == 1)
            return r;
        if (a == b)
            return a * r;
        if (a < b)
            swap(a, b);
        a -= b;
    }
}
