#pragma once
// Helpers shared by the multiprecision code: limb copies, the two-limb by
// one-limb division and the wiping release of limb arrays.
#include <ovrel/mpi.h>
#include <ovrel/string.h>

static inline void mpi_limbs_copy(mpi_ptr_t d, const mpi_limb_t *s, mpi_size_t n)
{
    if (n > 0)
        memmove(d, s, (size_t)n * sizeof(mpi_limb_t));
}

static inline void mpi_limbs_zero(mpi_ptr_t d, mpi_size_t n)
{
    if (n > 0)
        memset(d, 0, (size_t)n * sizeof(mpi_limb_t));
}

// The size of a limb vector without its leading zero limbs.
static inline mpi_size_t mpi_limbs_normsize(const mpi_limb_t *p, mpi_size_t n)
{
    while (n > 0 && !p[n - 1])
        n--;
    return n;
}

static inline unsigned int mpi_limb_clz(mpi_limb_t x) { return (unsigned int)__builtin_clzll(x); }

static inline void mpi_umul_ppmm(mpi_limb_t &hi, mpi_limb_t &lo, mpi_limb_t a, mpi_limb_t b)
{
    unsigned __int128 p = (unsigned __int128)a * b;
    hi = (mpi_limb_t)(p >> 64);
    lo = (mpi_limb_t)p;
}

// (n1:n0) / d for a normalised d (top bit set) and n1 < d, in two
// half-limb steps with at most two corrections each, so that no 128-bit
// division routine is needed.
static inline void mpi_udiv_qrnnd(mpi_limb_t &q, mpi_limb_t &r, mpi_limb_t n1, mpi_limb_t n0,
                                  mpi_limb_t d)
{
    const mpi_limb_t d1 = d >> 32, d0 = d & 0xffffffffUL;
    mpi_limb_t q1 = n1 / d1, r1 = n1 - q1 * d1;
    mpi_limb_t m = q1 * d0;
    r1 = (r1 << 32) | (n0 >> 32);
    if (r1 < m) {
        q1--;
        r1 += d;
        if (r1 >= d && r1 < m) {
            q1--;
            r1 += d;
        }
    }
    r1 -= m;
    mpi_limb_t q0 = r1 / d1, r0 = r1 - q0 * d1;
    m = q0 * d0;
    r0 = (r0 << 32) | (n0 & 0xffffffffUL);
    if (r0 < m) {
        q0--;
        r0 += d;
        if (r0 >= d && r0 < m) {
            q0--;
            r0 += d;
        }
    }
    r0 -= m;
    q = (q1 << 32) | q0;
    r = r0;
}

// Squares of fewer limbs than the threshold use the schoolbook loop.
void mpih_sqr_n_recurse(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t size, mpi_ptr_t tspace);
