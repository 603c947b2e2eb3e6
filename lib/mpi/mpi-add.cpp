// Signed addition, subtraction, shifts and comparison of MPIs.
#include "mpi-internal.h"
#include <ovrel/errno.h>

// Operands may carry zero top limbs; the arithmetic works on their real
// sizes, so that an unnormalised operand cannot make a magnitude
// subtraction run the wrong way round.
static inline mpi_size_t real_size(MPI a)
{
    return a->limb_count > 0 ? mpi_limbs_normsize(a->limbs, a->limb_count) : 0;
}

void mpi_add(MPI w, MPI u, MPI v)
{
    // The longer operand becomes u, because mpihelp_add and mpihelp_sub below are given the larger
    // size first; addition is symmetric, so the swap costs nothing.
    if (real_size(u) < real_size(v)) {
        MPI t = u;
        u = v;
        v = t;
    }
    // Sizes and signs are taken before w is written, since w may be u or v.
    const mpi_size_t usize = real_size(u), vsize = real_size(v);
    const int usign = u->negative, vsign = v->negative;
    if (mpi_resize(w, (unsigned int)usize + 1) < 0)
        return;
    // growing w may have moved u's or v's limbs when it is one of them
    const mpi_limb_t *up = u->limbs, *vp = v->limbs;
    mpi_ptr_t wp = w->limbs;
    mpi_size_t wsize;
    int wsign = 0;

    if (!vsize) {
        mpi_limbs_copy(wp, up, usize);
        wsize = usize;
        wsign = usign;
    } else if (usign != vsign) {
        if (usize != vsize) {
            mpihelp_sub(wp, up, usize, vp, vsize);
            wsign = usign;
        } else if (mpihelp_cmp(up, vp, usize) < 0) {
            // With equal sizes and v larger in magnitude, the operands are reversed to avoid a
            // borrow, and the result takes v's sign. For u = 5 and v = -7 this computes 7 - 5 = 2
            // and sets the sign, giving -2.
            mpihelp_sub_n(wp, vp, up, usize);
            wsign = !usign;
        } else {
            // equal magnitudes give a zero with u's sign
            mpihelp_sub_n(wp, up, vp, usize);
            wsign = usign;
        }
        // A subtraction can clear several top limbs, so they are stripped here.
        wsize = mpi_limbs_normsize(wp, usize);
    } else {
        mpi_limb_t cy = mpihelp_add(wp, up, usize, vp, vsize);
        // The extra limb requested from mpi_resize holds the carry. One limb of 2^64 - 1 plus 1
        // leaves wp[0] = 0 and cy = 1, so the size becomes 2.
        wp[usize] = cy;
        wsize = usize + (int)cy;
        wsign = usign;
    }
    w->limb_count = wsize;
    w->negative = wsign;
}

// Computes u + (-v) on a private copy, so v keeps its sign and w may be the same MPI as v. If the
// copy fails, w is left as it was.
void mpi_sub(MPI w, MPI u, MPI v)
{
    MPI vv = mpi_copy(v);
    if (!vv)
        return;
    vv->negative = !vv->negative;
    mpi_add(w, u, vv);
    mpi_free(vv);
}

void mpi_add_ui(MPI w, MPI u, unsigned long v)
{
    const mpi_size_t usize = real_size(u);
    const int usign = u->negative;
    if (mpi_resize(w, (unsigned int)usize + 1) < 0)
        return;
    const mpi_limb_t *up = u->limbs;
    mpi_ptr_t wp = w->limbs;
    mpi_size_t wsize;
    int wsign = 0;

    if (!usize) {
        wp[0] = v;
        wsize = v ? 1 : 0;
    } else if (!usign) {
        mpi_limb_t cy = mpihelp_add_1(wp, up, usize, v);
        wp[usize] = cy;
        wsize = usize + (int)cy;
    } else if (usize == 1 && up[0] < v) {
        // A negative u smaller in magnitude than v crosses zero: -3 + 5 is stored as 5 - 3 = 2,
        // with wsign still 0.
        wp[0] = v - up[0];
        wsize = 1;
    } else {
        mpihelp_sub_1(wp, up, usize, v);
        // Taking one limb off a normalised number clears at most its top limb. For u = -2^64 and v
        // = 1 the limbs {0, 1} become {2^64 - 1, 0}, so the size drops from 2 to 1.
        wsize = usize - (wp[usize - 1] == 0);
        wsign = 1;
    }
    w->limb_count = wsize;
    w->negative = wsign;
}

// Works on magnitudes like mpi_add_ui with the sign cases exchanged: a negative u grows, so -3 - 5
// becomes -(3 + 5). A failed resize is reported as -ENOMEM.
int mpi_sub_ui(MPI w, MPI u, unsigned long v)
{
    const mpi_size_t usize = real_size(u);
    const int usign = u->negative;
    if (mpi_resize(w, (unsigned int)usize + 1) < 0)
        return -ENOMEM;
    const mpi_limb_t *up = u->limbs;
    mpi_ptr_t wp = w->limbs;
    mpi_size_t wsize;
    int wsign;

    if (!usize) {
        wp[0] = v;
        wsize = v ? 1 : 0;
        wsign = v ? 1 : 0;
    } else if (!usign) {
        if (usize == 1 && up[0] < v) {
            wp[0] = v - up[0];
            wsize = 1;
            wsign = 1;
        } else {
            mpihelp_sub_1(wp, up, usize, v);
            wsize = usize;
            wsign = 0;
        }
    } else {
        mpi_limb_t cy = mpihelp_add_1(wp, up, usize, v);
        wp[usize] = cy;
        wsize = usize + (int)cy;
        wsign = 1;
    }
    // The branches may leave a zero top limb, for example after 2^64 - 1, so the size is settled
    // once here.
    w->limb_count = mpi_limbs_normsize(wp, wsize);
    w->negative = wsign;
    return 0;
}

void mpi_rshift_limbs(MPI a, unsigned int count)
{
    const mpi_size_t n = a->limb_count;
    if (count >= (unsigned int)n) {
        a->limb_count = 0;
        return;
    }
    if (!count)
        return;
    // The ranges can overlap, which the memmove inside mpi_limbs_copy allows. Testing count
    // against n first keeps n - count positive.
    mpi_limbs_copy(a->limbs, a->limbs + count, n - (int)count);
    a->limbs[n - (int)count] = 0;
    a->limb_count -= (int)count;
}

void mpi_lshift_limbs(MPI a, unsigned int count)
{
    const mpi_size_t n = a->limb_count;
    if (!count || !n)
        return;
    if (mpi_resize(a, (unsigned int)n + count) < 0)
        return;
    // The limbs must move up before the low ones are cleared, or the value would be lost. a->limbs
    // is read again because the resize may have moved it.
    mpi_limbs_copy(a->limbs + count, a->limbs, n);
    mpi_limbs_zero(a->limbs, (int)count);
    a->limb_count += (int)count;
}

// Shifts the magnitude right, keeping the sign (truncation towards zero).
void mpi_rshift(MPI x, MPI a, unsigned int n)
{
    const unsigned int nlimbs = n / BITS_PER_MPI_LIMB, nbits = n % BITS_PER_MPI_LIMB;
    if (x != a) {
        const mpi_size_t asize = a->limb_count;
        // Only the limbs that survive are copied, so x needs no room for all of a. With n = 70 one
        // limb is skipped here and the remaining 6 bits are shifted out below.
        const mpi_size_t xsize = nlimbs < (unsigned int)asize ? asize - (int)nlimbs : 0;
        if (mpi_resize(x, (unsigned int)xsize) < 0)
            return;
        if (xsize)
            mpi_limbs_copy(x->limbs, a->limbs + nlimbs, xsize);
        x->limb_count = xsize;
        x->negative = a->negative;
    } else {
        mpi_rshift_limbs(x, nlimbs);
    }
    if (x->limb_count && nbits)
        mpihelp_rshift(x->limbs, x->limbs, x->limb_count, nbits);
    mpi_normalize(x);
}

void mpi_lshift(MPI x, MPI a, unsigned int n)
{
    const unsigned int nlimbs = n / BITS_PER_MPI_LIMB, nbits = n % BITS_PER_MPI_LIMB;
    if (x == a && !n)
        return;
    if (x != a) {
        const mpi_size_t asize = a->limb_count;
        // The extra limb leaves room for the overshoot below, which moves by nlimbs + 1 limbs.
        if (mpi_resize(x, (unsigned int)asize + nlimbs + 1) < 0)
            return;
        mpi_limbs_copy(x->limbs, a->limbs, asize);
        x->limb_count = asize;
        // x is an ordinary MPI even when a is one of the shared constants
        x->flags = a->flags & ~(MPI_FLAG_IMMUTABLE | MPI_FLAG_CONST);
        x->negative = a->negative;
    }
    if (nlimbs && !nbits) {
        mpi_lshift_limbs(x, nlimbs);
    } else if (n) {
        // one limb too far, then back by the rest
        mpi_lshift_limbs(x, nlimbs + 1);
        // For n = 70 the value moves up two limbs (128 bits) and back 58 bits. No bits are lost,
        // because the limbs just inserted at the bottom are zero.
        mpi_rshift(x, x, BITS_PER_MPI_LIMB - nbits);
    }
    mpi_normalize(x);
}

// Normalises both operands in place, so even a comparison can change their limb_count. Without
// that, the size test below could rank a number with zero top limbs too high.
static int do_mpi_cmp(MPI u, MPI v, bool absmode)
{
    mpi_normalize(u);
    mpi_normalize(v);
    const mpi_size_t usize = u->limb_count, vsize = v->limb_count;
    const int usign = absmode ? 0 : !!u->negative, vsign = absmode ? 0 : !!v->negative;

    if (!usign && vsign)
        return 1;
    if (usign && !vsign)
        return -1;
    // Only the sign of the result is meaningful, as this returns a size difference rather than 1
    // or -1. Among negatives the longer one is smaller, hence the reversed subtraction.
    if (usize != vsize)
        return usign ? vsize - usize : usize - vsize;
    if (!usize)
        return 0;
    int cmp = mpihelp_cmp(u->limbs, v->limbs, usize);
    if (!cmp)
        return 0;
    // The magnitude order is inverted when both are negative: for -3 and -5, cmp is positive and
    // usign is 1, so the tests differ... and the answer would be -1 only for the larger magnitude
    // in u.
    return (cmp < 0) == (usign != 0) ? 1 : -1;
}

int mpi_cmp(MPI u, MPI v) { return do_mpi_cmp(u, v, false); }

int mpi_cmpabs(MPI u, MPI v) { return do_mpi_cmp(u, v, true); }

int mpi_cmp_ui(MPI u, unsigned long v)
{
    mpi_normalize(u);
    // Zero is tested before the sign, so a zero whose sign is set still equals 0; the loop in
    // mpi_invm ends on such a test.
    if (!u->limb_count)
        return v ? -1 : 0;
    if (u->negative)
        return -1;
    if (u->limb_count > 1)
        return 1;
    const mpi_limb_t limb = u->limbs[0];
    return limb == v ? 0 : limb > v ? 1 : -1;
}
