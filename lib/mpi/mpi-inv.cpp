// The modular inverse (binary extended Euclid) and Barrett reduction.
#include "mpi-internal.h"
#include <ovrel/slab.h>

// x = a^-1 mod n by the binary form of the extended Euclidean algorithm.
// It does not check gcd(a, n): without an inverse it still returns 1 with
// some other value. When n is odd the second cofactor sequence is not
// needed and not kept.
int mpi_invm(MPI x, MPI a, MPI n)
{
    MPI u, v, u1, u2 = nullptr, u3, v1, v2 = nullptr, v3, t1 = nullptr, t2 = nullptr, t3 = nullptr;
    int sign, ret = 0;
    bool odd;

    // Both early exits return 0 and leave x untouched, as x is written only after the main loop.
    if (!mpi_cmp_ui(a, 0))
        return 0;
    if (!mpi_cmp_ui(n, 1))
        return 0;

    u = mpi_copy(a);
    v = mpi_copy(n);
    if (!u || !v) {
        mpi_free(u);
        mpi_free(v);
        return 0;
    }
    // Common factors of two are removed so that at least one of u and v is odd. The loop ends
    // because a = 0 has already been turned away.
    while (!mpi_test_bit(u, 0) && !mpi_test_bit(v, 0)) {
        mpi_rshift(u, u, 1);
        mpi_rshift(v, v, 1);
    }
    odd = mpi_test_bit(v, 0);

    u1 = mpi_alloc_set_ui(1);
    if (!odd)
        u2 = mpi_alloc_set_ui(0);
    // Three rows are kept, each satisfying r1 * u + r2 * v = r3. They start as (1, 0, u) and (v, 1
    // - u, v), and the t row holds the working value. With v odd only the first and third columns
    // are stored, and the relation holds modulo v.
    u3 = mpi_copy(u);
    v1 = mpi_copy(v);
    if (!odd) {
        v2 = mpi_alloc((unsigned int)mpi_get_nlimbs(u));
        mpi_sub(v2, u1, u);
    }
    v3 = mpi_copy(v);
    if (!u || !v || !u1 || !u3 || !v1 || !v3 || (!odd && (!u2 || !v2)))
        goto out; // no memory: no result
    if (mpi_test_bit(u, 0)) {
        t1 = mpi_alloc_set_ui(0);
        if (!odd) {
            t2 = mpi_alloc_set_ui(1);
            t2->negative = 1;
        }
        t3 = mpi_copy(v);
        if (!t1 || !t3 || (!odd && !t2))
            goto out;
        t3->negative = !t3->negative;
        // With u odd the t row starts as (0, -1, -v), and the jump lands on the loop test so that
        // t3 is halved only if it is even.
        goto halved;
    }
    t1 = mpi_alloc_set_ui(1);
    if (!odd)
        t2 = mpi_alloc_set_ui(0);
    t3 = mpi_copy(u);
    if (!t1 || !t3 || (!odd && !t2))
        goto out;

    do {
        do {
            if (!odd) {
                // Adding v to t1 and subtracting u from t2 leaves t1 * u + t2 * v unchanged and
                // makes both even, so the halvings below are exact.
                if (mpi_test_bit(t1, 0) || mpi_test_bit(t2, 0)) {
                    mpi_add(t1, t1, v);
                    mpi_sub(t2, t2, u);
                }
                mpi_rshift(t1, t1, 1);
                mpi_rshift(t2, t2, 1);
                mpi_rshift(t3, t3, 1);
            } else {
                if (mpi_test_bit(t1, 0))
                    mpi_add(t1, t1, v);
                mpi_rshift(t1, t1, 1);
                mpi_rshift(t3, t3, 1);
            }
        halved:;
        } while (!mpi_test_bit(t3, 0));

        // The sign of t3 selects the row to replace: u for a positive value, v for a negative one,
        // which is stored negated.
        if (!t3->negative) {
            mpi_set(u1, t1);
            if (!odd)
                mpi_set(u2, t2);
            mpi_set(u3, t3);
        } else {
            mpi_sub(v1, v, t1);
            sign = u->negative;
            // u is negated for a moment to form -u - t2 without a temporary, and must be restored
            // because later steps use it.
            u->negative = !u->negative;
            if (!odd)
                mpi_sub(v2, u, t2);
            u->negative = sign;
            sign = t3->negative;
            t3->negative = !t3->negative;
            mpi_set(v3, t3);
            t3->negative = sign;
        }
        // u3 and v3 are both odd here, so their difference is even and the next pass can begin by
        // halving.
        mpi_sub(t1, u1, v1);
        if (!odd)
            mpi_sub(t2, u2, v2);
        mpi_sub(t3, u3, v3);
        if (t1->negative) {
            mpi_add(t1, t1, v);
            if (!odd)
                mpi_sub(t2, t2, u);
        }
    } while (mpi_cmp_ui(t3, 0));

    // For a = 3 and n = 7, t3 runs through -7, -4, 2 and 0, and u1 ends as 5; 3 * 5 = 15 = 1 mod
    // 7.
    mpi_set(x, u1);
    ret = 1;
out:
    // For an odd n, u2, v2 and t2 are still null here, so this path relies on mpi_free accepting
    // null.
    mpi_free(u1);
    mpi_free(v1);
    mpi_free(t1);
    mpi_free(u2);
    mpi_free(v2);
    mpi_free(t2);
    mpi_free(u3);
    mpi_free(v3);
    mpi_free(t3);
    mpi_free(u);
    mpi_free(v);
    return ret;
}

// Precomputes what mpi_mod_barrett needs for one modulus. Without copy the context only borrows m,
// which must then outlive it unchanged. The scratch numbers live in the context, so two reductions
// must not use it at the same time.
barrett_context *mpi_barrett_init(MPI m, int copy)
{
    // k is taken from the limb count, so zero top limbs must go first.
    mpi_normalize(m);
    barrett_context *ctx = (barrett_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
    if (!ctx)
        return nullptr;
    if (copy) {
        ctx->m = mpi_copy(m);
        ctx->m_copied = 1;
    } else {
        ctx->m = m;
    }
    ctx->k = mpi_get_nlimbs(m);
    // y = floor(b^2k / m)
    MPI tmp = mpi_alloc((unsigned int)ctx->k + 1);
    if (!ctx->m || !tmp) {
        mpi_free(tmp);
        ctx->y = nullptr;
        mpi_barrett_free(ctx);
        return nullptr;
    }
    mpi_set_ui(tmp, 1);
    mpi_lshift_limbs(tmp, 2 * (unsigned int)ctx->k);
    mpi_fdiv_q(tmp, tmp, m);
    ctx->y = tmp;
    ctx->r1 = mpi_alloc(2 * (unsigned int)ctx->k + 1);
    ctx->r2 = mpi_alloc(2 * (unsigned int)ctx->k + 1);
    if (!ctx->r1 || !ctx->r2) {
        mpi_barrett_free(ctx);
        return nullptr;
    }
    return ctx;
}

void mpi_barrett_free(barrett_context *ctx)
{
    if (!ctx)
        return;
    mpi_free(ctx->y);
    mpi_free(ctx->r1);
    mpi_free(ctx->r2);
    mpi_free(ctx->r3);
    // A borrowed modulus stays with the caller.
    if (ctx->m_copied)
        mpi_free(ctx->m);
    kfree(ctx);
}

// r = x mod m for x below b^2k (larger x fall back to mpi_mod); x is
// reduced as if it were non-negative.
void mpi_mod_barrett(MPI r, MPI x, barrett_context *ctx)
{
    MPI m = ctx->m, y = ctx->y, r1 = ctx->r1, r2 = ctx->r2;
    const int k = ctx->k;

    mpi_normalize(x);
    if (mpi_get_nlimbs(x) > 2 * k) {
        mpi_mod(r, x, m);
        return;
    }
    const int sign = x->negative;
    x->negative = 0;

    // q = floor(floor(x / b^(k-1)) * y / b^(k+1))
    mpi_set(r2, x);
    // The estimate never exceeds the true quotient and is at most 2 short. In decimal digits with
    // m = 47, k = 2 and y = 212, x = 4321 gives 432 * 212 = 91584, and dropping three digits
    // leaves 91.
    mpi_rshift_limbs(r2, (unsigned int)k - 1);
    mpi_mul(r2, r2, y);
    mpi_rshift_limbs(r2, (unsigned int)k + 1);

    // r = (x mod b^(k+1)) - (q * m mod b^(k+1))
    mpi_set(r1, x);
    // Cutting limb_count is the reduction modulo b^(k+1). It may expose zero top limbs, which
    // mpi_sub tolerates because mpi_add measures real sizes.
    if (r1->limb_count > k + 1)
        r1->limb_count = k + 1;
    mpi_mul(r2, r2, m);
    if (r2->limb_count > k + 1)
        r2->limb_count = k + 1;
    mpi_sub(r, r1, r2);

    // A negative difference means the low parts wrapped, so b^(k+1) is added back. In the decimal
    // model x = 4010 gives q = 85 and 10 - 995 = -985, and adding 1000 yields 15. r3 is built on
    // first need and kept in the context.
    if (mpi_has_sign(r)) {
        if (!ctx->r3) {
            ctx->r3 = mpi_alloc((unsigned int)k + 2);
            if (ctx->r3) {
                mpi_set_ui(ctx->r3, 1);
                mpi_lshift_limbs(ctx->r3, (unsigned int)k + 1);
            }
        }
        if (ctx->r3)
            mpi_add(r, r, ctx->r3);
    }
    // Makes up for the low estimate with a few subtractions.
    while (mpi_cmp(r, m) >= 0)
        mpi_sub(r, r, m);

    x->negative = sign;
}

void mpi_mul_barrett(MPI w, MPI u, MPI v, barrett_context *ctx)
{
    // For u and v below m the product fits in 2k limbs, so the reduction does not fall back to
    // mpi_mod.
    mpi_mul(w, u, v);
    mpi_mod_barrett(w, w, ctx);
}
