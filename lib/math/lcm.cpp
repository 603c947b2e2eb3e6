/*
 * Least common multiple by way of gcd, dividing before multiplying to keep the intermediate small.
 */
#include <ovrel/lcm.h>
#include <ovrel/gcd.h>

unsigned long lcm(unsigned long a, unsigned long b)
{
    if (a && b)
        return (a / gcd(a, b)) * b;
    return 0;
}

unsigned long lcm_not_zero(unsigned long a, unsigned long b)
{
    unsigned long l = lcm(a, b);

    if (l)
        return l;
    return b ? b : a;
}
