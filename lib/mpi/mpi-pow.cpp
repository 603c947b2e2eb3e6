// Modular exponentiation and the reducing forms of addition, subtraction
// and multiplication.
#include "mpi-internal.h"
#include <ovrel/errno.h>
#include <ovrel/sched.h>

static inline mpi_size_t real_size(MPI a)
{
    return a->limb_count > 0 ? mpi_limbs_normsize(a->limbs, a->limb_count) : 0;
}

// Reduces xp (xsize limbs) by the normalised modulus mp (msize limbs) when
// it is longer; the quotient overwrites limbs of xp already consumed.
static mpi_size_t reduce(mpi_ptr_t xp, mpi_size_t xsize, const mpi_limb_t *mp, mpi_size_t msize)
{
    if (xsize <= msize)
        return xsize;
    mpihelp_divrem(xp + msize, 0, xp, xsize, mp, msize);
    return msize;
}

// res = base^exp mod mod. The modulus is shifted once so that its top bit
// is set, every reduction is one long division by it, and the shift is
// undone at the end (the residue modulo the shifted modulus reduces to the
// same residue modulo mod). The running value alternates between two arrays.
// Not constant-time: it multiplies only for the 1 bits of the exponent.
int mpi_powm(MPI res, MPI base, MPI exp, MPI mod)
{
    const mpi_size_t msize = real_size(mod);
    if (!msize)
        return -EINVAL;
    const mpi_size_t esize = real_size(exp);
    if (!esize) {
        // x^0 = 1, which is 0 modulo 1
        const bool mod_is_one = msize == 1 && mod->limbs[0] == 1;
        if (mpi_resize(res, 1) < 0)
            return -ENOMEM;
        res->limbs[0] = 1;
        res->limb_count = mod_is_one ? 0 : 1;
        res->negative = 0;
        return 0;
    }

    int err = -ENOMEM;
    mpi_ptr_t mp = nullptr, bp = nullptr, rp = nullptr, xp = nullptr, tspace = nullptr;
    karatsuba_scratch ctx = {};
    mpi_size_t bsize = real_size(base), rsize = 0;
    const bool negative_result = (exp->limbs[0] & 1) && base->negative;
    const mpi_size_t worksize = 2 * (msize + 1);

    mp = mpi_alloc_limb_space((unsigned int)msize);
    if (!mp)
        goto out;
    {
        const unsigned int shift = mpi_limb_clz(mod->limbs[msize - 1]);
        if (shift)
            mpihelp_lshift(mp, mod->limbs, msize, shift);
        else
            mpi_limbs_copy(mp, mod->limbs, msize);

        // a private base, reduced below the shifted modulus
        bp = mpi_alloc_limb_space((unsigned int)(bsize > msize ? bsize : msize) + 1);
        if (!bp)
            goto out;
        mpi_limbs_copy(bp, base->limbs, bsize);
        bsize = mpi_limbs_normsize(bp, reduce(bp, bsize, mp, msize));
        if (!bsize) {
            if (mpi_resize(res, 1) < 0)
                goto out;
            res->limb_count = 0;
            res->negative = 0;
            err = 0;
            goto out;
        }

        rp = mpi_alloc_limb_space((unsigned int)worksize);
        xp = mpi_alloc_limb_space((unsigned int)worksize);
        if (!rp || !xp)
            goto out;
        if (msize >= KARATSUBA_THRESHOLD) {
            tspace = mpi_alloc_limb_space(2 * (unsigned int)msize);
            if (!tspace)
                goto out;
        }
        mpi_limbs_copy(rp, bp, bsize);
        rsize = bsize;

        const mpi_limb_t *ep = exp->limbs;
        mpi_size_t i = esize - 1;
        mpi_limb_t e = ep[i];
        // the top set bit is the starting value itself
        const unsigned int lz = mpi_limb_clz(e);
        unsigned int c = BITS_PER_MPI_LIMB - 1 - lz;
        e = c ? e << (lz + 1) : 0;
        for (;;) {
            while (c) {
                mpi_size_t xsize = 2 * rsize;
                if (rsize < KARATSUBA_THRESHOLD)
                    mpih_sqr_n_basecase(xp, rp, rsize);
                else
                    mpih_sqr_n(xp, rp, rsize, tspace);
                xsize = reduce(xp, xsize, mp, msize);
                mpi_ptr_t t = rp;
                rp = xp;
                xp = t;
                rsize = xsize;

                if ((long)e < 0) {
                    if (bsize < KARATSUBA_THRESHOLD) {
                        mpi_limb_t top;
                        if (mpihelp_mul(xp, rp, rsize, bp, bsize, &top) < 0)
                            goto out;
                    } else if (mpihelp_mul_karatsuba_case(xp, rp, rsize, bp, bsize, &ctx) < 0) {
                        goto out;
                    }
                    xsize = reduce(xp, rsize + bsize, mp, msize);
                    t = rp;
                    rp = xp;
                    xp = t;
                    rsize = xsize;
                }
                e <<= 1;
                c--;
                cond_resched();
            }
            if (--i < 0)
                break;
            e = ep[i];
            c = BITS_PER_MPI_LIMB;
        }

        // undo the shift: r * 2^s reduced by mod * 2^s is (r mod mod) * 2^s
        rsize = mpi_limbs_normsize(rp, rsize);
        if (shift && rsize) {
            mpi_limb_t cy = mpihelp_lshift(rp, rp, rsize, shift);
            if (cy)
                rp[rsize++] = cy;
        }
        if (rsize >= msize) {
            mpihelp_divrem(rp + msize, 0, rp, rsize, mp, msize);
            rsize = msize;
        }
        if (shift && rsize)
            mpihelp_rshift(rp, rp, rsize, shift);
        rsize = mpi_limbs_normsize(rp, rsize);
    }

    {
        int sign = 0;
        if (negative_result && rsize) {
            // the residue of a negative power: mod - r
            const mpi_size_t msz = msize;
            mpihelp_sub(rp, mod->limbs, msz, rp, rsize);
            rsize = mpi_limbs_normsize(rp, msz);
            sign = mod->negative;
        }
        if (mpi_resize(res, (unsigned int)(rsize ? rsize : 1)) < 0)
            goto out;
        mpi_limbs_copy(res->limbs, rp, rsize);
        res->limb_count = rsize;
        res->negative = sign;
        err = 0;
    }

out:
    mpihelp_release_karatsuba_ctx(&ctx);
    mpi_free_limb_space(mp);
    mpi_free_limb_space(bp);
    mpi_free_limb_space(rp);
    mpi_free_limb_space(xp);
    mpi_free_limb_space(tspace);
    return err;
}

void mpi_mod(MPI rem, MPI dividend, MPI divisor) { mpi_fdiv_r(rem, dividend, divisor); }

void mpi_addm(MPI w, MPI u, MPI v, MPI m)
{
    mpi_add(w, u, v);
    mpi_mod(w, w, m);
}

void mpi_subm(MPI w, MPI u, MPI v, MPI m)
{
    mpi_sub(w, u, v);
    mpi_mod(w, w, m);
}

// The truncating remainder: a negative product leaves a negative result.
void mpi_mulm(MPI w, MPI u, MPI v, MPI m)
{
    mpi_mul(w, u, v);
    mpi_tdiv_r(w, w, m);
}
