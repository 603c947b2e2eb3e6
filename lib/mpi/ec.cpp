// The computation context of an elliptic curve and its field arithmetic:
// generic reduction modulo p, and fixed-size routines for the primes
// 2^255 - 19 and 2^448 - 2^224 - 1 whose corrections are masked instead of
// branching on the data.
#include "mpi-internal.h"
#include <ovrel/crypto/utils.h>
#include <ovrel/kernel.h>
#include <ovrel/mpi-ec.h>
#include "ec-internal.h"
#include <ovrel/printk.h>

// ---- generic field --------------------------------------------------------

void ec_mod(MPI w, ec_context *ctx)
{
    if (ctx->barrett)
        mpi_mod_barrett(w, w, ctx->barrett);
    else
        mpi_mod(w, w, ctx->p);
}

void ec_addm(MPI w, MPI u, MPI v, ec_context *ctx)
{
    mpi_add(w, u, v);
    ec_mod(w, ctx);
}

void ec_subm(MPI w, MPI u, MPI v, ec_context *ctx)
{
    mpi_sub(w, u, v);
    // A zero may carry the sign of a subtraction; adding p to it would give
    // p, not a residue.
    mpi_normalize(w);
    if (!w->limb_count)
        w->negative = 0;
    while (w->negative)
        mpi_add(w, w, ctx->p);
}

void ec_mulm(MPI w, MPI u, MPI v, ec_context *ctx)
{
    mpi_mul(w, u, v);
    ec_mod(w, ctx);
}

void ec_pow2(MPI w, MPI b, ec_context *ctx)
{
    mpi_mul(w, b, b);
    ec_mod(w, ctx);
}

void ec_mul2(MPI w, MPI u, ec_context *ctx)
{
    mpi_lshift(w, u, 1);
    ec_mod(w, ctx);
}

void ec_invm(MPI x, MPI a, ec_context *ctx)
{
    if (!mpi_invm(x, a, ctx->p))
        pr_err("ec_invm: inverse does not exist:\n");
}

// ---- fixed-size helpers ---------------------------------------------------

// Gives a exactly n limbs: grows it, zeroes the limbs above its value and
// sets limb_count. A value longer than n limbs is left as it is.
void ec_fit(MPI a, mpi_size_t n)
{
    if (!a || a->limb_count > n)
        return;
    if (a->limb_capacity < n && mpi_resize(a, (unsigned int)n))
        return;
    mpi_limbs_zero(a->limbs + a->limb_count, n - a->limb_count);
    a->limb_count = n;
}

// w += (m AND mask) over n limbs; returns the carry.
static mpi_limb_t add_masked(mpi_ptr_t w, const mpi_limb_t *m, mpi_size_t n, mpi_limb_t mask)
{
    mpi_limb_t t[7];
    for (mpi_size_t i = 0; i < n; i++)
        t[i] = m[i] & mask;
    return mpihelp_add_n(w, w, t, n);
}

// The fast routines work on operands of exactly the field's limb count. An
// operand of another size is logged and computed with the generic routine,
// which reads no limb beyond the operand's value; the result is then given
// the field's size again.
static bool fast_sizes_ok(MPI w, MPI u, MPI v, mpi_size_t n, const char *what)
{
    if (u->limb_count == n && (!v || v->limb_count == n) && w->limb_capacity >= n)
        return true;
    printk(KERN_DEFAULT "%s: different sizes\n", what);
    return false;
}

// ---- 2^255 - 19 -----------------------------------------------------------

#define LIMBS_25519 4

static void ec_addm_25519(MPI w, MPI u, MPI v, ec_context *ctx)
{
    if (!fast_sizes_ok(w, u, v, LIMBS_25519, "addm_25519")) {
        ec_addm(w, u, v, ctx);
        ec_fit(w, LIMBS_25519);
        return;
    }
    mpi_ptr_t wp = w->limbs;
    mpihelp_add_n(wp, u->limbs, v->limbs, LIMBS_25519);
    mpi_limb_t borrow = mpihelp_sub_n(wp, wp, ctx->p->limbs, LIMBS_25519);
    add_masked(wp, ctx->p->limbs, LIMBS_25519, 0UL - borrow);
    wp[3] &= ~(1UL << 63);
    w->limb_count = LIMBS_25519;
    w->negative = 0;
}

static void ec_subm_25519(MPI w, MPI u, MPI v, ec_context *ctx)
{
    if (!fast_sizes_ok(w, u, v, LIMBS_25519, "subm_25519")) {
        ec_subm(w, u, v, ctx);
        ec_fit(w, LIMBS_25519);
        return;
    }
    mpi_ptr_t wp = w->limbs;
    mpi_limb_t borrow = mpihelp_sub_n(wp, u->limbs, v->limbs, LIMBS_25519);
    add_masked(wp, ctx->p->limbs, LIMBS_25519, 0UL - borrow);
    wp[3] &= ~(1UL << 63);
    w->limb_count = LIMBS_25519;
    w->negative = 0;
}

static void ec_mulm_25519(MPI w, MPI u, MPI v, ec_context *ctx)
{
    if (!fast_sizes_ok(w, u, v, LIMBS_25519, "mulm_25519")) {
        ec_mulm(w, u, v, ctx);
        ec_fit(w, LIMBS_25519);
        return;
    }
    mpi_limb_t n[2 * LIMBS_25519], h[LIMBS_25519 + 1], r[LIMBS_25519 + 1];
    mul_n_basecase(n, u->limbs, v->limbs, LIMBS_25519);

    // product = L + H * 2^255 and 2^255 = 19 (mod p): L + 19 * H.
    mpihelp_rshift(h, n + 3, LIMBS_25519 + 1, 63);
    mpi_limbs_copy(r, n, LIMBS_25519);
    r[3] &= ~(1UL << 63);
    r[4] = 0;
    mpi_limb_t h16[LIMBS_25519 + 1];
    mpihelp_lshift(h16, h, LIMBS_25519 + 1, 4);
    mpihelp_add_n(r, r, h16, LIMBS_25519 + 1);
    for (int i = 0; i < 3; i++)
        mpihelp_add_n(r, r, h, LIMBS_25519 + 1);

    // Fold the carry limb and bit 255 once more: below 2^255 + 19 * 2^8.
    mpi_limb_t top = r[4] * 2 + (r[3] >> 63);
    r[3] &= ~(1UL << 63);
    mpihelp_add_1(r, r, LIMBS_25519, top * 19);

    mpi_ptr_t wp = w->limbs;
    mpi_limb_t borrow = mpihelp_sub_n(wp, r, ctx->p->limbs, LIMBS_25519);
    add_masked(wp, ctx->p->limbs, LIMBS_25519, 0UL - borrow);
    w->limb_count = LIMBS_25519;
    w->negative = 0;
    memzero_explicit(n, sizeof(n));
    memzero_explicit(r, sizeof(r));
}

static void ec_mul2_25519(MPI w, MPI u, ec_context *ctx) { ec_addm_25519(w, u, u, ctx); }

static void ec_pow2_25519(MPI w, MPI b, ec_context *ctx) { ec_mulm_25519(w, b, b, ctx); }

// ---- 2^448 - 2^224 - 1 ----------------------------------------------------

#define LIMBS_448 7

static void ec_addm_448(MPI w, MPI u, MPI v, ec_context *ctx)
{
    if (!fast_sizes_ok(w, u, v, LIMBS_448, "addm_448")) {
        ec_addm(w, u, v, ctx);
        ec_fit(w, LIMBS_448);
        return;
    }
    mpi_ptr_t wp = w->limbs;
    mpi_limb_t carry = mpihelp_add_n(wp, u->limbs, v->limbs, LIMBS_448);
    // Only a sum past 2^448 is reduced: the result may lie in [p, 2^448).
    mpi_limb_t t[LIMBS_448];
    for (int i = 0; i < LIMBS_448; i++)
        t[i] = ctx->p->limbs[i] & (0UL - carry);
    mpihelp_sub_n(wp, wp, t, LIMBS_448);
    w->limb_count = LIMBS_448;
    w->negative = 0;
}

static void ec_subm_448(MPI w, MPI u, MPI v, ec_context *ctx)
{
    if (!fast_sizes_ok(w, u, v, LIMBS_448, "subm_448")) {
        ec_subm(w, u, v, ctx);
        ec_fit(w, LIMBS_448);
        return;
    }
    mpi_ptr_t wp = w->limbs;
    mpi_limb_t borrow = mpihelp_sub_n(wp, u->limbs, v->limbs, LIMBS_448);
    add_masked(wp, ctx->p->limbs, LIMBS_448, 0UL - borrow);
    w->limb_count = LIMBS_448;
    w->negative = 0;
}

// Bits [off, off + 224) of a 14-limb product into four limbs.
static void bits224(mpi_ptr_t out, const mpi_limb_t *n, unsigned int off)
{
    const unsigned int limb = off / 64, sh = off % 64;
    for (unsigned int i = 0; i < 4; i++) {
        const unsigned int k = limb + i;
        mpi_limb_t lo = k < 14 ? n[k] : 0, hi = k + 1 < 14 ? n[k + 1] : 0;
        out[i] = sh ? (lo >> sh) | (hi << (64 - sh)) : lo;
    }
    out[3] &= 0xffffffffUL;
}

// r (eight limbs) = r mod 2^448 + (r >> 448) * (2^224 + 1).
static void fold_448(mpi_ptr_t r)
{
    mpi_limb_t c = r[7], f[8] = {};
    r[7] = 0;
    f[0] = c;
    f[3] = c << 32;
    f[4] = c >> 32;
    mpihelp_add_n(r, r, f, 8);
}

static void ec_mulm_448(MPI w, MPI u, MPI v, ec_context *ctx)
{
    if (!fast_sizes_ok(w, u, v, LIMBS_448, "mulm_448")) {
        ec_mulm(w, u, v, ctx);
        ec_fit(w, LIMBS_448);
        return;
    }
    mpi_limb_t n[2 * LIMBS_448], a0[4], a1[4], a2[4], a3[4];
    mul_n_basecase(n, u->limbs, v->limbs, LIMBS_448);
    bits224(a0, n, 0);
    bits224(a1, n, 224);
    bits224(a2, n, 448);
    bits224(a3, n, 672);

    // 2^448 = 2^224 + 1 (mod p):
    // (a0 + a2 + a3) + (a1 + a2 + 2 * a3) * 2^224. Each sum stays below
    // 2^226, so four limbs hold it without a carry out.
    mpi_limb_t s0[4], s1[4];
    mpihelp_add_n(s0, a0, a2, 4);
    mpihelp_add_n(s0, s0, a3, 4);
    mpihelp_add_n(s1, a1, a2, 4);
    mpihelp_add_n(s1, s1, a3, 4);
    mpihelp_add_n(s1, s1, a3, 4);

    mpi_limb_t r[8] = {}, t[8] = {};
    mpi_limbs_copy(r, s0, 4);
    t[7] = mpihelp_lshift(t + 3, s1, 4, 32);
    mpihelp_add_n(r, r, t, 8);
    // The first fold can carry past 2^448 once more; the second cannot.
    fold_448(r);
    fold_448(r);

    mpi_ptr_t wp = w->limbs;
    mpi_limb_t borrow = mpihelp_sub_n(wp, r, ctx->p->limbs, LIMBS_448);
    add_masked(wp, ctx->p->limbs, LIMBS_448, 0UL - borrow);
    w->limb_count = LIMBS_448;
    w->negative = 0;
    memzero_explicit(n, sizeof(n));
    memzero_explicit(r, sizeof(r));
}

static void ec_mul2_448(MPI w, MPI u, ec_context *ctx) { ec_addm_448(w, u, u, ctx); }

static void ec_pow2_448(MPI w, MPI b, ec_context *ctx) { ec_mulm_448(w, b, b, ctx); }

// ---- tables ---------------------------------------------------------------

struct ec_field_row {
    const char *p;
    ec_field_op addm;
    ec_field_op subm;
    ec_field_op mulm;
    ec_field_op2 mul2;
    ec_field_op2 pow2;
};

static const ec_field_row ec_field_table[] = {
    { "0x7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED", ec_addm_25519,
      ec_subm_25519, ec_mulm_25519, ec_mul2_25519, ec_pow2_25519 },
    { "0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE"
      "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
      ec_addm_448, ec_subm_448, ec_mulm_448, ec_mul2_448, ec_pow2_448 },
    { nullptr, nullptr, nullptr, nullptr, nullptr, nullptr },
};

// For each Montgomery curve: its prime, then the x-coordinates of its points
// of small order, which key agreement must refuse.
static const char *const ec_low_order_points[][8] = {
    {
        "0x7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED",
        "0x0000000000000000000000000000000000000000000000000000000000000000",
        "0x0000000000000000000000000000000000000000000000000000000000000001",
        "0x00b8495f16056286fdb1329ceb8d09da6ac49ff1fae35616aeb8413b7c7aebe0",
        "0x57119fd0dd4e22d8868e1c58c45c44045bef839c55b1d0b1248c50a3bc959c5f",
        "0x7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffec",
        "0x7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffee",
        nullptr,
    },
    {
        "0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE"
        "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
        "0x00000000000000000000000000000000000000000000000000000000"
        "00000000000000000000000000000000000000000000000000000000",
        "0x00000000000000000000000000000000000000000000000000000000"
        "00000000000000000000000000000000000000000000000000000001",
        "0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE"
        "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE",
        "0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
        "00000000000000000000000000000000000000000000000000000000",
        nullptr,
    },
    { nullptr },
};

// Does the hexadecimal text name the value p?
static bool prime_is(MPI p, const char *text)
{
    MPI q = mpi_scanval(text);
    bool same = q && !mpi_cmp(p, q);
    mpi_free(q);
    return same;
}

// Replaces a negative curve constant, in the caller's MPI, by p - |a|.
static void make_nonnegative(MPI a, MPI p)
{
    if (!a->negative)
        return;
    const mpi_size_t n = p->limb_count;
    if (a->limb_count > n || mpi_resize(a, (unsigned int)n))
        return;
    mpi_limbs_zero(a->limbs + a->limb_count, n - a->limb_count);
    if (n)
        mpihelp_sub_n(a->limbs, p->limbs, a->limbs, n);
    a->limb_count = n;
    a->negative = 0;
}

void mpi_ec_init(ec_context *ctx, ec_model model, ec_dialect dialect, int flags, MPI p, MPI a,
                 MPI b)
{
    mpi_normalize(p);
    make_nonnegative(a, p);
    make_nonnegative(b, p);

    ctx->model = model;
    ctx->dialect = dialect;
    ctx->flags = flags;
    ctx->nbits = dialect == EC_DIALECT_ED25519 ? 256 : mpi_get_nbits(p);
    ctx->p = mpi_copy(p);
    ctx->a = mpi_copy(a);
    ctx->b = mpi_copy(b);
    ctx->d = nullptr;
    ctx->inverse_of_two = nullptr;
    ctx->barrett = nullptr;
    ctx->a_minus3_valid = 0;
    ctx->inverse_of_two_valid = 0;
    ctx->a_minus3_flag = 0;

    for (MPI &s : ctx->scratch)
        s = nullptr;
    if (model == EC_MODEL_MONTGOMERY) {
        for (unsigned int i = 0; ec_low_order_points[i][0]; i++) {
            if (!prime_is(p, ec_low_order_points[i][0]))
                continue;
            for (unsigned int j = 0; j < EC_SCRATCH_SLOTS && ec_low_order_points[i][j]; j++)
                ctx->scratch[j] = mpi_scanval(ec_low_order_points[i][j]);
            break;
        }
    } else {
        for (MPI &s : ctx->scratch)
            s = mpi_alloc_like(ctx->p);
    }

    ctx->addm = ec_addm;
    ctx->subm = ec_subm;
    ctx->mulm = ec_mulm;
    ctx->mul2 = ec_mul2;
    ctx->pow2 = ec_pow2;
    for (const ec_field_row *row = ec_field_table; row->p; row++) {
        if (!prime_is(p, row->p))
            continue;
        ctx->addm = row->addm;
        ctx->subm = row->subm;
        ctx->mulm = row->mulm;
        ctx->mul2 = row->mul2;
        ctx->pow2 = row->pow2;
        ec_fit(ctx->a, p->limb_count);
        ec_fit(ctx->b, p->limb_count);
        for (MPI s : ctx->scratch)
            ec_fit(s, p->limb_count);
        break;
    }
}

void mpi_ec_deinit(ec_context *ctx)
{
    mpi_barrett_free(ctx->barrett);
    ctx->barrett = nullptr;
    mpi_free(ctx->p);
    mpi_free(ctx->a);
    mpi_free(ctx->b);
    mpi_point_release(ctx->G);
    mpi_free(ctx->n);
    mpi_point_release(ctx->Q);
    mpi_free(ctx->d);
    mpi_free(ctx->inverse_of_two);
    for (MPI &s : ctx->scratch) {
        mpi_free(s);
        s = nullptr;
    }
    ctx->p = ctx->a = ctx->b = ctx->n = ctx->d = ctx->inverse_of_two = nullptr;
    ctx->G = ctx->Q = nullptr;
}
