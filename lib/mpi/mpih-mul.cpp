// Limb-vector products: schoolbook loops below the Karatsuba threshold,
// Karatsuba products and squares from it on, and unbalanced products in
// chunks of the shorter operand's size.
#include "mpi-internal.h"
#include <ovrel/crypto/utils.h>
#include <ovrel/errno.h>
#include <ovrel/slab.h>

static void limbs_wipe_free(mpi_ptr_t p, mpi_size_t n)
{
    if (!p)
        return;
    memzero_explicit(p, (size_t)n * sizeof(mpi_limb_t));
    kfree(p);
}

// One schoolbook row: prod[0, n] = s * limb (first row) or prod += s * limb,
// with the cheap cases of limbs 0 and 1 done without multiplying.
static void basecase_first_row(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t n, mpi_limb_t v)
{
    if (v <= 1) {
        if (v == 1)
            mpi_limbs_copy(prodp, up, n);
        else
            mpi_limbs_zero(prodp, n);
        prodp[n] = 0;
    } else {
        prodp[n] = mpihelp_mul_1(prodp, up, n, v);
    }
}

static mpi_limb_t basecase_row(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t n, mpi_limb_t v)
{
    if (v <= 1)
        return v ? mpihelp_add_n(prodp, prodp, up, n) : 0;
    return mpihelp_addmul_1(prodp, up, n, v);
}

void mul_n_basecase(mpi_ptr_t prodp, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t size)
{
    basecase_first_row(prodp, up, size, vp[0]);
    for (mpi_size_t i = 1; i < size; i++)
        prodp[size + i] = basecase_row(prodp + i, up, size, vp[i]);
}

void mpih_sqr_n_basecase(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t size)
{
    mul_n_basecase(prodp, up, up, size);
}

static void mul_n_recurse(mpi_ptr_t prodp, const mpi_limb_t *up, const mpi_limb_t *vp,
                          mpi_size_t size, mpi_ptr_t tspace)
{
    if (size < KARATSUBA_THRESHOLD)
        mul_n_basecase(prodp, up, vp, size);
    else
        mul_n(prodp, up, vp, size, tspace);
}

void mpih_sqr_n_recurse(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t size, mpi_ptr_t tspace)
{
    if (size < KARATSUBA_THRESHOLD)
        mpih_sqr_n_basecase(prodp, up, size);
    else
        mpih_sqr_n(prodp, up, size, tspace);
}

// Adds a signed carry at prodp[0, n): what the middle terms left over above
// position h + n of an even-size Karatsuba product.
static void apply_carry(mpi_ptr_t p, mpi_size_t n, long cy)
{
    if (cy > 0)
        mpihelp_add_1(p, p, n, (mpi_limb_t)cy);
    else if (cy < 0)
        mpihelp_sub_1(p, p, n, (mpi_limb_t)-cy);
}

// The product of an even size n = 2h, from the high product H = uh * vh
// (already in prodp[n, 2n)), the signed middle product M (in tspace[0, n))
// and the low product L = ul * vl:
//   u * v = H b^n + (H + M + L) b^h + L.
static void karatsuba_combine(mpi_ptr_t prodp, mpi_size_t size, mpi_ptr_t tspace, bool subtract_m,
                              const mpi_limb_t *up, const mpi_limb_t *vp, bool square)
{
    const mpi_size_t h = size / 2;
    long cy;
    // H at b^h and b^n: prodp[h, n) = H_lo, prodp[n, n + h) = H_lo + H_hi
    mpi_limbs_copy(prodp + h, prodp + size, h);
    cy = (long)mpihelp_add_n(prodp + size, prodp + size, prodp + size + h, h);
    // M at b^h
    if (subtract_m)
        cy -= (long)mpihelp_sub_n(prodp + h, prodp + h, tspace, size);
    else
        cy += (long)mpihelp_add_n(prodp + h, prodp + h, tspace, size);
    // L at b^h and at b^0
    if (square)
        mpih_sqr_n_recurse(tspace, up, h, tspace + size);
    else
        mul_n_recurse(tspace, up, vp, h, tspace + size);
    cy += (long)mpihelp_add_n(prodp + h, prodp + h, tspace, size);
    mpi_limbs_copy(prodp, tspace, h);
    mpi_limb_t c = mpihelp_add_n(prodp + h, prodp + h, tspace + h, h);
    if (c)
        cy += (long)mpihelp_add_1(prodp + size, prodp + size, h, c);
    apply_carry(prodp + size + h, h, cy);
}

void mul_n(mpi_ptr_t prodp, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t size,
           mpi_ptr_t tspace)
{
    if (size & 1) {
        // the product of the first size - 1 limbs, then the last row and
        // column of the square of limbs
        const mpi_size_t esize = size - 1;
        mul_n_recurse(prodp, up, vp, esize, tspace);
        prodp[esize + esize] = mpihelp_addmul_1(prodp + esize, up, esize, vp[esize]);
        prodp[esize + size] = mpihelp_addmul_1(prodp + esize, vp, size, up[esize]);
        return;
    }
    const mpi_size_t h = size / 2;
    mul_n_recurse(prodp + size, up + h, vp + h, h, tspace);
    // |uh - ul| and |vl - vh|; their product is negative when exactly one
    // of the differences is
    bool negative = false;
    if (mpihelp_cmp(up + h, up, h) >= 0) {
        mpihelp_sub_n(prodp, up + h, up, h);
    } else {
        mpihelp_sub_n(prodp, up, up + h, h);
        negative = !negative;
    }
    if (mpihelp_cmp(vp, vp + h, h) >= 0) {
        mpihelp_sub_n(prodp + h, vp, vp + h, h);
    } else {
        mpihelp_sub_n(prodp + h, vp + h, vp, h);
        negative = !negative;
    }
    mul_n_recurse(tspace, prodp, prodp + h, h, tspace + size);
    karatsuba_combine(prodp, size, tspace, negative, up, vp, false);
}

void mpih_sqr_n(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t size, mpi_ptr_t tspace)
{
    if (size & 1) {
        const mpi_size_t esize = size - 1;
        mpih_sqr_n_recurse(prodp, up, esize, tspace);
        prodp[esize + esize] = mpihelp_addmul_1(prodp + esize, up, esize, up[esize]);
        prodp[esize + size] = mpihelp_addmul_1(prodp + esize, up, size, up[esize]);
        return;
    }
    const mpi_size_t h = size / 2;
    mpih_sqr_n_recurse(prodp + size, up + h, h, tspace);
    // (uh - ul)(ul - uh) is never positive: the square is subtracted
    if (mpihelp_cmp(up + h, up, h) >= 0)
        mpihelp_sub_n(prodp, up + h, up, h);
    else
        mpihelp_sub_n(prodp, up, up + h, h);
    mpih_sqr_n_recurse(tspace, prodp, h, tspace + size);
    karatsuba_combine(prodp, size, tspace, true, up, up, true);
}

void mpihelp_mul_n(mpi_ptr_t prodp, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t size)
{
    if (size < KARATSUBA_THRESHOLD) {
        if (up == vp)
            mpih_sqr_n_basecase(prodp, up, size);
        else
            mul_n_basecase(prodp, up, vp, size);
        return;
    }
    mpi_ptr_t tspace = mpi_alloc_limb_space(2 * (unsigned int)size);
    if (!tspace) {
        // no scratch: the schoolbook loop needs none
        mul_n_basecase(prodp, up, vp, size);
        return;
    }
    if (up == vp)
        mpih_sqr_n(prodp, up, size, tspace);
    else
        mul_n(prodp, up, vp, size, tspace);
    mpi_free_limb_space(tspace);
}

// Makes a scratch array hold at least 2 * size limbs.
static bool scratch_reserve(mpi_ptr_t &p, mpi_size_t &have, mpi_size_t size)
{
    if (p && have >= size)
        return true;
    limbs_wipe_free(p, 2 * have);
    p = nullptr;
    have = 0;
    p = mpi_alloc_limb_space(2 * (unsigned int)size);
    if (!p)
        return false;
    have = size;
    return true;
}

// Adds a 2 * vsize-limb (or vsize + rest) row product into prodp, which has
// room for its low vsize limbs and holds rows already added above them.
static void add_row(mpi_ptr_t prodp, const mpi_limb_t *row, mpi_size_t vsize, mpi_size_t rowsize)
{
    mpi_limb_t cy = mpihelp_add_n(prodp, prodp, row, vsize);
    mpi_limbs_copy(prodp + vsize, row + vsize, rowsize - vsize);
    if (cy)
        mpihelp_add_1(prodp + vsize, prodp + vsize, rowsize - vsize, cy);
}

int mpihelp_mul_karatsuba_case(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t usize,
                               const mpi_limb_t *vp, mpi_size_t vsize, karatsuba_scratch *ctx)
{
    if (!scratch_reserve(ctx->product_scratch, ctx->product_scratch_size, vsize))
        return -ENOMEM;
    mul_n_recurse(prodp, up, vp, vsize, ctx->product_scratch);
    prodp += vsize;
    up += vsize;
    usize -= vsize;

    if (usize >= vsize) {
        if (!scratch_reserve(ctx->row_scratch, ctx->row_scratch_size, vsize)) {
            limbs_wipe_free(ctx->product_scratch, 2 * ctx->product_scratch_size);
            ctx->product_scratch = nullptr;
            ctx->product_scratch_size = 0;
            return -ENOMEM;
        }
        do {
            mpi_ptr_t row = ctx->row_scratch;
            mul_n_recurse(row, up, vp, vsize, ctx->product_scratch);
            add_row(prodp, row, vsize, 2 * vsize);
            prodp += vsize;
            up += vsize;
            usize -= vsize;
        } while (usize >= vsize);
    }

    if (usize) {
        // the rest of u is shorter than v: v is the longer operand now
        mpi_ptr_t row = ctx->product_scratch;
        if (usize < KARATSUBA_THRESHOLD) {
            mpi_limb_t top;
            if (mpihelp_mul(row, vp, vsize, up, usize, &top) < 0)
                return -ENOMEM;
        } else {
            if (!ctx->next) {
                ctx->next = (karatsuba_scratch *)kzalloc(sizeof(*ctx->next), GFP_KERNEL);
                if (!ctx->next)
                    return -ENOMEM;
            }
            if (mpihelp_mul_karatsuba_case(row, vp, vsize, up, usize, ctx->next) < 0)
                return -ENOMEM;
        }
        add_row(prodp, row, vsize, vsize + usize);
    }
    return 0;
}

void mpihelp_release_karatsuba_ctx(karatsuba_scratch *ctx)
{
    bool first = true;
    while (ctx) {
        karatsuba_scratch *next = ctx->next;
        limbs_wipe_free(ctx->product_scratch, 2 * ctx->product_scratch_size);
        limbs_wipe_free(ctx->row_scratch, 2 * ctx->row_scratch_size);
        if (!first)
            kfree(ctx);
        else
            *ctx = {};
        first = false;
        ctx = next;
    }
}

int mpihelp_mul(mpi_ptr_t prodp, const mpi_limb_t *up, mpi_size_t usize, const mpi_limb_t *vp,
                mpi_size_t vsize, mpi_limb_t *_result)
{
    if (vsize < KARATSUBA_THRESHOLD) {
        if (!vsize) {
            *_result = 0;
            return 0;
        }
        basecase_first_row(prodp, up, usize, vp[0]);
        for (mpi_size_t i = 1; i < vsize; i++)
            prodp[usize + i] = basecase_row(prodp + i, up, usize, vp[i]);
        *_result = prodp[usize + vsize - 1];
        return 0;
    }
    karatsuba_scratch ctx = {};
    int err = mpihelp_mul_karatsuba_case(prodp, up, usize, vp, vsize, &ctx);
    mpihelp_release_karatsuba_ctx(&ctx);
    if (err < 0)
        return -ENOMEM;
    *_result = prodp[usize + vsize - 1];
    return 0;
}
