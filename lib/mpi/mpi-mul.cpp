// MPI multiplication and division: truncating and floor quotients and
// remainders. Results may be operands; aliased operands are copied to
// temporaries before they are overwritten.
#include "mpi-internal.h"

static inline mpi_size_t real_size(MPI a)
{
    return a->limb_count > 0 ? mpi_limbs_normsize(a->limbs, a->limb_count) : 0;
}

// A private copy of n limbs (null for none or on failure).
static mpi_ptr_t limbs_dup(const mpi_limb_t *p, mpi_size_t n)
{
    // The caller owns the copy and releases it with mpi_free_limb_space.
    mpi_ptr_t t = mpi_alloc_limb_space((unsigned int)n);
    if (t)
        mpi_limbs_copy(t, p, n);
    return t;
}

void mpi_mul(MPI w, MPI u, MPI v)
{
    // The longer operand goes first for mpihelp_mul.
    if (u->limb_count < v->limb_count) {
        MPI t = u;
        u = v;
        v = t;
    }
    const mpi_size_t usize = u->limb_count, vsize = v->limb_count;
    const int sign_product = !!u->negative ^ !!v->negative;
    const mpi_limb_t *up = u->limbs, *vp = v->limbs;
    mpi_ptr_t wp = w->limbs, tmp_u = nullptr, tmp_v = nullptr;
    mpi_size_t wsize = usize + vsize;
    bool assign_wp = false;

    if (!vsize) {
        w->limb_count = 0;
        w->negative = sign_product;
        return;
    }
    if (w->limb_capacity < wsize) {
        if (wp == up || wp == vp) {
            // The product is built in a fresh array, since w's limbs are also an operand and must
            // stay readable until the multiplication is done.
            wp = mpi_alloc_limb_space((unsigned int)wsize);
            if (!wp)
                return;
            assign_wp = true;
        } else {
            if (mpi_resize(w, (unsigned int)wsize) < 0)
                return;
            wp = w->limbs;
        }
    } else if (wp == up || wp == vp) {
        // When squaring in place, one copy serves as both operands. Otherwise w matches only one
        // of them, so at most one copy is made.
        const bool same = up == vp;
        if (wp == up) {
            up = tmp_u = limbs_dup(up, usize);
            if (!tmp_u)
                return;
            if (same)
                vp = up;
        }
        if (!same && wp == vp) {
            vp = tmp_v = limbs_dup(vp, vsize);
            if (!tmp_v)
                return;
        }
    }

    mpi_limb_t top = 0;
    (void)mpihelp_mul(wp, up, usize, vp, vsize, &top);
    // The product of operands with non-zero top limbs has usize + vsize limbs or one fewer: 2 * 3
    // leaves the top limb zero and the size 1, while 2^63 * 2 needs both limbs.
    if (!top)
        wsize--;
    if (assign_wp)
        mpi_assign_limb_space(w, wp, (unsigned int)(usize + vsize));
    w->limb_count = wsize;
    w->negative = sign_product;
    mpi_free_limb_space(tmp_u);
    mpi_free_limb_space(tmp_v);
}

void mpi_tdiv_qr(MPI quot, MPI rem, MPI num, MPI den)
{
    // The divisor's real size makes its top limb non-zero, which mpi_limb_clz requires, as
    // __builtin_clzll is undefined for 0.
    const mpi_size_t nsize = num->limb_count, dsize = real_size(den);
    const int sign_remainder = num->negative;
    const int sign_quotient = !!num->negative ^ !!den->negative;
    mpi_size_t qsize = nsize - dsize + 1;

    if (dsize <= 0)
        __builtin_trap(); // division by zero: callers guarantee a divisor
    // The additional limb receives the bits pushed out when the dividend is shifted left.
    if (mpi_resize(rem, (unsigned int)nsize + 1) < 0)
        return;

    if (nsize < dsize) {
        // A dividend with fewer limbs than the divisor is itself the remainder. It is copied
        // before the quotient is cleared, because quot may be num.
        if (num != rem) {
            mpi_limbs_copy(rem->limbs, num->limbs, nsize);
            rem->limb_count = num->limb_count;
            rem->negative = num->negative;
        }
        if (quot) {
            quot->limb_count = 0;
            quot->negative = 0;
        }
        return;
    }
    if (quot && mpi_resize(quot, (unsigned int)qsize) < 0)
        return;

    if (dsize == 1) {
        // The divisor limb is read into a local before any result is written, so quot or rem may
        // share its storage.
        const mpi_limb_t d = den->limbs[0];
        mpi_limb_t rlimb;
        if (quot) {
            rlimb = mpihelp_divmod_1(quot->limbs, num->limbs, nsize, d);
            quot->limb_count = mpi_limbs_normsize(quot->limbs, qsize);
            quot->negative = sign_quotient;
        } else {
            rlimb = mpihelp_mod_1(num->limbs, nsize, d);
        }
        rem->limbs[0] = rlimb;
        rem->limb_count = rlimb != 0;
        rem->negative = sign_remainder;
        return;
    }

    // The divisor is normalised (top bit set) in a private copy, which also
    // keeps it apart from the results; the dividend is shifted into the
    // remainder's limbs, and the quotient goes to a private array when the
    // caller wants none.
    mpi_ptr_t dp = limbs_dup(den->limbs, dsize);
    if (!dp)
        return;
    mpi_ptr_t qtmp = nullptr, qp;
    if (quot) {
        qp = quot->limbs;
    } else {
        qp = qtmp = mpi_alloc_limb_space((unsigned int)qsize);
        if (!qp) {
            mpi_free_limb_space(dp);
            return;
        }
    }
    const unsigned int shift = mpi_limb_clz(dp[dsize - 1]);
    mpi_ptr_t rp = rem->limbs;
    mpi_size_t rsize = nsize;
    if (shift) {
        // Scaling both numbers by 2^shift leaves the quotient unchanged and scales only the
        // remainder, which is shifted back at the end.
        mpihelp_lshift(dp, dp, dsize, shift);
        mpi_limb_t cy = mpihelp_lshift(rp, num->limbs, nsize, shift);
        rp[nsize] = cy;
        rsize += cy != 0;
    } else if (rp != num->limbs) {
        mpi_limbs_copy(rp, num->limbs, nsize);
    }

    // Afterwards qp holds the low rsize - dsize quotient limbs and the low dsize limbs of rp hold
    // the remainder; a further top quotient limb is returned.
    mpi_limb_t q_top = mpihelp_divrem(qp, 0, rp, rsize, dp, dsize);
    if (quot) {
        // The count follows rsize, which is one larger if the shift produced a carry limb. That
        // limb is smaller than the divisor's top limb, so q_top is then 0 and the quotient still
        // fits the space reserved.
        qsize = rsize - dsize;
        if (q_top)
            qp[qsize++] = q_top;
        quot->limb_count = mpi_limbs_normsize(qp, qsize);
        quot->negative = sign_quotient;
    }

    rsize = mpi_limbs_normsize(rp, dsize);
    if (shift && rsize) {
        mpihelp_rshift(rp, rp, rsize, shift);
        // The shift is under 64 bits, so it can empty no more than the top limb.
        rsize -= rp[rsize - 1] == 0;
    }
    rem->limb_count = rsize;
    rem->negative = sign_remainder;

    mpi_free_limb_space(dp);
    mpi_free_limb_space(qtmp);
}

void mpi_tdiv_r(MPI rem, MPI num, MPI den) { mpi_tdiv_qr(nullptr, rem, num, den); }

// Floor division: a non-zero remainder takes the divisor's sign. The signs
// are read before the division, which may overwrite the dividend.
void mpi_fdiv_qr(MPI quot, MPI rem, MPI dividend, MPI divisor)
{
    const int divisor_sign = !!divisor->negative, dividend_sign = !!dividend->negative;
    MPI tmp = nullptr;
    // The divisor is needed again for the correction after the division, so it is copied if a
    // result would overwrite it.
    if (quot == divisor || rem == divisor) {
        divisor = tmp = mpi_copy(divisor);
        if (!tmp)
            return;
    }
    mpi_tdiv_qr(quot, rem, dividend, divisor);
    // Truncation rounds towards zero, so with differing signs and a remainder the quotient is one
    // too high. For -7 / 2 it gives -3 and -1, corrected to -4 and 1; an exact division needs no
    // change.
    if (divisor_sign != dividend_sign && rem->limb_count) {
        (void)mpi_sub_ui(quot, quot, 1);
        mpi_add(rem, rem, divisor);
    }
    mpi_free(tmp);
}

void mpi_fdiv_q(MPI quot, MPI dividend, MPI divisor)
{
    // The remainder has to go somewhere for the floor correction to see it, and is then dropped.
    // The initial size is only a starting point, since mpi_tdiv_qr resizes it.
    MPI tmp = mpi_alloc((unsigned int)quot->limb_count);
    if (!tmp)
        return;
    mpi_fdiv_qr(quot, tmp, dividend, divisor);
    mpi_free(tmp);
}

void mpi_fdiv_r(MPI rem, MPI dividend, MPI divisor)
{
    const int divisor_sign = !!divisor->negative, dividend_sign = !!dividend->negative;
    MPI tmp = nullptr;
    if (rem == divisor) {
        divisor = tmp = mpi_copy(divisor);
        if (!tmp)
            return;
    }
    mpi_tdiv_r(rem, dividend, divisor);
    // The same correction as in mpi_fdiv_qr without a quotient: -7 by 2 leaves -1, and adding 2
    // gives 1.
    if (divisor_sign != dividend_sign && rem->limb_count)
        mpi_add(rem, rem, divisor);
    mpi_free(tmp);
}
