// Limb-vector addition, subtraction, shifts, comparison, single-limb
// multiply-accumulate and long division.
#include "mpi-internal.h"
#include <ovrel/bug.h>

mpi_limb_t mpihelp_add_n(mpi_ptr_t res, const mpi_limb_t *s1, const mpi_limb_t *s2, mpi_size_t n)
{
    mpi_limb_t cy = 0;
    for (mpi_size_t i = 0; i < n; i++) {
        mpi_limb_t a = s1[i], s = a + s2[i];
        mpi_limb_t c1 = s < a;
        mpi_limb_t t = s + cy;
        cy = c1 | (t < s);
        res[i] = t;
    }
    return cy;
}

mpi_limb_t mpihelp_sub_n(mpi_ptr_t res, const mpi_limb_t *s1, const mpi_limb_t *s2, mpi_size_t n)
{
    mpi_limb_t bw = 0;
    for (mpi_size_t i = 0; i < n; i++) {
        mpi_limb_t a = s1[i], b = s2[i];
        mpi_limb_t d = a - b;
        mpi_limb_t b1 = a < b;
        mpi_limb_t t = d - bw;
        bw = b1 | (d < bw);
        res[i] = t;
    }
    return bw;
}

mpi_limb_t mpihelp_add_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t v)
{
    mpi_limb_t cy = v;
    for (mpi_size_t i = 0; i < n; i++) {
        mpi_limb_t t = s1[i] + cy;
        cy = t < cy;
        res[i] = t;
    }
    return cy;
}

mpi_limb_t mpihelp_sub_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t v)
{
    mpi_limb_t bw = v;
    for (mpi_size_t i = 0; i < n; i++) {
        mpi_limb_t a = s1[i];
        res[i] = a - bw;
        bw = a < bw;
    }
    return bw;
}

mpi_limb_t mpihelp_add(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t s1size,
                       const mpi_limb_t *s2, mpi_size_t s2size)
{
    mpi_limb_t cy = s2size ? mpihelp_add_n(res, s1, s2, s2size) : 0;
    if (s1size > s2size)
        cy = mpihelp_add_1(res + s2size, s1 + s2size, s1size - s2size, cy);
    return cy;
}

mpi_limb_t mpihelp_sub(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t s1size,
                       const mpi_limb_t *s2, mpi_size_t s2size)
{
    mpi_limb_t bw = s2size ? mpihelp_sub_n(res, s1, s2, s2size) : 0;
    if (s1size > s2size)
        bw = mpihelp_sub_1(res + s2size, s1 + s2size, s1size - s2size, bw);
    return bw;
}

// From the top down, so that res may equal s or lie above it.
mpi_limb_t mpihelp_lshift(mpi_ptr_t res, const mpi_limb_t *s, mpi_size_t n, unsigned int cnt)
{
    const unsigned int back = BITS_PER_MPI_LIMB - cnt;
    mpi_limb_t high = s[n - 1];
    mpi_limb_t out = high >> back;
    for (mpi_size_t i = n - 1; i > 0; i--) {
        mpi_limb_t low = s[i - 1];
        res[i] = (high << cnt) | (low >> back);
        high = low;
    }
    res[0] = high << cnt;
    return out;
}

// From the bottom up, so that res may equal s or lie below it.
mpi_limb_t mpihelp_rshift(mpi_ptr_t res, const mpi_limb_t *s, mpi_size_t n, unsigned int cnt)
{
    const unsigned int back = BITS_PER_MPI_LIMB - cnt;
    mpi_limb_t low = s[0];
    mpi_limb_t out = low << back;
    for (mpi_size_t i = 1; i < n; i++) {
        mpi_limb_t high = s[i];
        res[i - 1] = (low >> cnt) | (high << back);
        low = high;
    }
    res[n - 1] = low >> cnt;
    return out;
}

int mpihelp_cmp(const mpi_limb_t *a, const mpi_limb_t *b, mpi_size_t n)
{
    for (mpi_size_t i = n - 1; i >= 0; i--) {
        if (a[i] != b[i])
            return a[i] > b[i] ? 1 : -1;
    }
    return 0;
}

mpi_limb_t mpihelp_mul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t limb)
{
    mpi_limb_t cy = 0;
    for (mpi_size_t i = 0; i < n; i++) {
        mpi_limb_t hi, lo;
        mpi_umul_ppmm(hi, lo, s1[i], limb);
        lo += cy;
        cy = hi + (lo < cy);
        res[i] = lo;
    }
    return cy;
}

mpi_limb_t mpihelp_addmul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t limb)
{
    mpi_limb_t cy = 0;
    for (mpi_size_t i = 0; i < n; i++) {
        mpi_limb_t hi, lo;
        mpi_umul_ppmm(hi, lo, s1[i], limb);
        lo += cy;
        hi += lo < cy;
        mpi_limb_t r = res[i] + lo;
        hi += r < lo;
        res[i] = r;
        cy = hi;
    }
    return cy;
}

mpi_limb_t mpihelp_submul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t limb)
{
    mpi_limb_t cy = 0;
    for (mpi_size_t i = 0; i < n; i++) {
        mpi_limb_t hi, lo;
        mpi_umul_ppmm(hi, lo, s1[i], limb);
        lo += cy;
        hi += lo < cy;
        mpi_limb_t r = res[i];
        hi += r < lo;
        res[i] = r - lo;
        cy = hi;
    }
    return cy;
}

// Division by one limb: the divisor is normalised by shifting, and the
// dividend is shifted on the fly, one limb at a time.
static mpi_limb_t divmod_1(mpi_ptr_t qp, const mpi_limb_t *np, mpi_size_t nsize, mpi_limb_t d)
{
    if (nsize <= 0)
        return 0;
    const unsigned int s = mpi_limb_clz(d);
    const mpi_limb_t dn = d << s;
    mpi_limb_t r = 0;
    for (mpi_size_t i = nsize - 1; i >= 0; i--) {
        mpi_limb_t n = np[i], q, rr;
        mpi_limb_t n1 = s ? (r << s) | (n >> (BITS_PER_MPI_LIMB - s)) : r;
        mpi_udiv_qrnnd(q, rr, n1, n << s, dn);
        if (qp)
            qp[i] = q;
        r = rr >> s;
    }
    return r;
}

mpi_limb_t mpihelp_divmod_1(mpi_ptr_t quot_ptr, const mpi_limb_t *dividend_ptr,
                            mpi_size_t dividend_size, mpi_limb_t divisor_limb)
{
    return divmod_1(quot_ptr, dividend_ptr, dividend_size, divisor_limb);
}

mpi_limb_t mpihelp_mod_1(const mpi_limb_t *dividend_ptr, mpi_size_t dividend_size,
                         mpi_limb_t divisor_limb)
{
    return divmod_1(nullptr, dividend_ptr, dividend_size, divisor_limb);
}

// Long division of a dividend by a normalised divisor. Each quotient limb is
// estimated from the top two limbs of the running remainder and the top
// limb of the divisor, corrected with the divisor's second limb (so the
// estimate is at most one too large), and fixed by one add-back when the
// multiply-subtract borrows. A quotient limb i is written only after the
// remainder limb above its window has been consumed, so qp may lie at
// np + dsize.
mpi_limb_t mpihelp_divrem(mpi_ptr_t qp, mpi_size_t qextra_limbs, mpi_ptr_t np, mpi_size_t nsize,
                          const mpi_limb_t *dp, mpi_size_t dsize)
{
    mpi_limb_t most_significant_q_limb = 0;

    if (dsize <= 0)
        __builtin_trap();

    if (dsize == 1) {
        const mpi_limb_t d = dp[0];
        mpi_limb_t n1 = np[nsize - 1];
        if (n1 >= d) {
            n1 -= d;
            most_significant_q_limb = 1;
        }
        for (mpi_size_t i = nsize - 2; i >= 0; i--)
            mpi_udiv_qrnnd(qp[i + qextra_limbs], n1, n1, np[i], d);
        for (mpi_size_t i = qextra_limbs - 1; i >= 0; i--)
            mpi_udiv_qrnnd(qp[i], n1, n1, 0, d);
        np[0] = n1;
        return most_significant_q_limb;
    }

    const mpi_limb_t dX = dp[dsize - 1], d1 = dp[dsize - 2];
    np += nsize - dsize;
    if (mpihelp_cmp(np, dp, dsize) >= 0) {
        mpihelp_sub_n(np, np, dp, dsize);
        most_significant_q_limb = 1;
    }
    mpi_limb_t n0 = np[dsize - 1];
    for (mpi_size_t i = qextra_limbs + nsize - dsize - 1; i >= 0; i--) {
        mpi_limb_t q, n2;
        if (i >= qextra_limbs) {
            np--;
            n2 = np[dsize];
        } else {
            // a fraction limb: a zero limb enters at the bottom
            n2 = np[dsize - 1];
            memmove(np + 1, np, (size_t)(dsize - 1) * sizeof(mpi_limb_t));
            np[0] = 0;
        }
        if (n0 == dX) {
            q = ~(mpi_limb_t)0;
        } else {
            mpi_limb_t r, p1, p0;
            mpi_udiv_qrnnd(q, r, n0, np[dsize - 1], dX);
            mpi_umul_ppmm(p1, p0, d1, q);
            while (p1 > r || (p1 == r && p0 > np[dsize - 2])) {
                q--;
                r += dX;
                if (r < dX) // the remainder overflowed: the estimate is right
                    break;
                p1 -= p0 < d1;
                p0 -= d1;
            }
        }
        mpi_limb_t cy = mpihelp_submul_1(np, dp, dsize, q);
        if (n2 != cy) {
            mpihelp_add_n(np, np, dp, dsize);
            q--;
        }
        qp[i] = q;
        n0 = np[dsize - 1];
    }
    return most_significant_q_limb;
}
