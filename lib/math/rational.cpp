// Best rational approximation under limits, by continued fractions: walk
// the convergents until the next one exceeds a limit, then decide between
// the last convergent and the best semi-convergent that still fits.
#include <ovrel/rational.h>
#include <ovrel/kernel.h>

void rational_best_approximation(unsigned long given_numerator, unsigned long given_denominator,
                                 unsigned long max_numerator, unsigned long max_denominator,
                                 unsigned long *best_numerator, unsigned long *best_denominator)
{
    // n/d is the remaining fraction; n0/d0 and n1/d1 the last two convergents.
    unsigned long n = given_numerator, d = given_denominator;
    unsigned long n0 = 0, d1 = 0, n1 = 1, d0 = 1;

    for (;;) {
        if (d == 0)
            break; // exact representation reached

        unsigned long dp = d, a = n / d;
        d = n % d;
        n = dp;

        unsigned long n2 = n0 + a * n1, d2 = d0 + a * d1;
        if (n2 > max_numerator || d2 > max_denominator) {
            unsigned long t = ULONG_MAX;

            if (d1)
                t = (max_denominator - d0) / d1;
            if (n1)
                t = min(t, (max_numerator - n0) / n1);

            // The semi-convergent is better than the last convergent when
            // its term is more than half of a (or exactly half and closer).
            if (!d1 || 2u * t > a || (2u * t == a && d0 * dp > d1 * d)) {
                n1 = n0 + t * n1;
                d1 = d0 + t * d1;
            }
            break;
        }
        n0 = n1;
        n1 = n2;
        d0 = d1;
        d1 = d2;
    }
    *best_numerator = n1;
    *best_denominator = d1;
}
