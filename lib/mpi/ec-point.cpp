// Points of an elliptic curve and their arithmetic: Jacobian coordinates on
// Weierstrass curves, projective coordinates on twisted Edwards curves and
// the x-only ladder on Montgomery curves, whose operation sequence does not
// depend on the scalar.
#include "ec-internal.h"
#include "mpi-internal.h"
#include <ovrel/printk.h>
#include <ovrel/slab.h>

// Gives a heap point that mpi_point_release takes back. nbits has no effect: the coordinates start
// at mpi_alloc(0) and get their size later. Null means the struct itself could not be allocated.
MPI_POINT mpi_point_new(unsigned int nbits)
{
    (void)nbits;
    MPI_POINT p = (MPI_POINT)kmalloc(sizeof(*p), GFP_KERNEL);
    if (p)
        mpi_point_init(p);
    return p;
}

// A coordinate that could not be allocated stays null, so mul_point_montgomery and
// mul_point_weierstrass test their local points before computing.
void mpi_point_init(MPI_POINT p)
{
    p->x = mpi_alloc(0);
    p->y = mpi_alloc(0);
    p->z = mpi_alloc(0);
}

void mpi_point_free_parts(MPI_POINT p)
{
    mpi_free(p->x);
    mpi_free(p->y);
    mpi_free(p->z);
    p->x = p->y = p->z = nullptr;
}

// Frees the struct as well, so it fits only points from kmalloc. Null is accepted, which lets
// mpi_ec_deinit pass a null G or Q.
void mpi_point_release(MPI_POINT p)
{
    if (!p)
        return;
    mpi_point_free_parts(p);
    kfree(p);
}

void point_set(MPI_POINT d, MPI_POINT s)
{
    mpi_set(d->x, s->x);
    mpi_set(d->y, s->y);
    mpi_set(d->z, s->z);
}

// Brings the coordinates to the limb count of p, which the fixed-size field routines expect;
// another size makes them log a message and take the generic path. Montgomery curves skip y
// because the ladder works on x and z alone.
void point_resize(MPI_POINT p, ec_context *ctx)
{
    const mpi_size_t n = ctx->p->limb_count;
    ec_fit(p->x, n);
    if (ctx->model != EC_MODEL_MONTGOMERY)
        ec_fit(p->y, n);
    ec_fit(p->z, n);
}

// The swaps are called for either value of swap, so the ladder makes the same calls for a 0 bit
// and a 1 bit.
void point_swap_cond(MPI_POINT d, MPI_POINT s, unsigned long swap, ec_context *ctx)
{
    mpi_swap_cond(d->x, s->x, swap);
    if (ctx->model != EC_MODEL_MONTGOMERY)
        mpi_swap_cond(d->y, s->y, swap);
    mpi_swap_cond(d->z, s->z, swap);
}

static void point_set_ui(MPI_POINT p, unsigned long x, unsigned long y, unsigned long z)
{
    mpi_set_ui(p->x, x);
    mpi_set_ui(p->y, y);
    mpi_set_ui(p->z, z);
}

static bool is_zero(MPI a) { return !mpi_cmp_ui(a, 0); }

// Temporaries that are not the context's scratch, for routines that other
// point routines call while their scratch is live.
template <int N> struct ec_temps {
    // Owned by the object and freed by its destructor on every return path; copying the object
    // would free them twice. A failed allocation leaves a null entry, so ok() has to be asked
    // before the first use.
    MPI v[N] = {};
    ec_temps()
    {
        for (MPI &m : v)
            m = mpi_alloc(0);
    }
    ~ec_temps()
    {
        for (MPI m : v)
            mpi_free(m);
    }
    bool ok() const
    {
        for (MPI m : v)
            if (!m)
                return false;
        return true;
    }
    MPI operator[](int i) const { return v[i]; }
};

// ---- affine conversion ----------------------------------------------------

int mpi_ec_get_affine(MPI x, MPI y, MPI_POINT point, ec_context *ctx)
{
    // Z = 0 marks the point at infinity, which has no affine form. Either of x and y may be null
    // when the caller wants only the other.
    if (is_zero(point->z))
        return -1;

    switch (ctx->model) {
    case EC_MODEL_WEIERSTRASS: {
        ec_temps<3> t; // z^-1, z^-2, z^-3
        if (!t.ok())
            return -1;
        // Jacobian coordinates stand for (X / Z^2, Y / Z^3), so one inversion serves both.
        ec_invm(t[0], point->z, ctx);
        ec_pow2(t[1], t[0], ctx);
        if (x)
            ec_mulm(x, point->x, t[1], ctx);
        if (y) {
            ec_mulm(t[2], t[1], t[0], ctx);
            ec_mulm(y, point->y, t[2], ctx);
        }
        return 0;
    }
    // x is copied undivided, which is the affine value only when z is 1, as mul_point_montgomery
    // leaves it. A request for y fails with x already written.
    case EC_MODEL_MONTGOMERY:
        if (x)
            mpi_set(x, point->x);
        if (y) {
            pr_err("%s: Getting Y-coordinate on %s is not supported\n", "mpi_ec_get_affine",
                   "Montgomery");
            return -1;
        }
        return 0;
    case EC_MODEL_EDWARDS: {
        ec_temps<1> t;
        if (!t.ok())
            return -1;
        // Projective coordinates stand for (X / Z, Y / Z). The inverse and the outputs are fitted
        // because ctx->mulm may be a fixed-size routine.
        const mpi_size_t n = ctx->p->limb_count;
        ec_invm(t[0], point->z, ctx);
        ec_fit(t[0], n);
        if (x) {
            ec_fit(x, n);
            ctx->mulm(x, point->x, t[0], ctx);
        }
        if (y) {
            ec_fit(y, n);
            ctx->mulm(y, point->y, t[0], ctx);
        }
        return 0;
    }
    }
    return -1;
}

// ---- doubling -------------------------------------------------------------

// Is a = p - 3? Asked once per context.
static bool a_is_p_minus_3(ec_context *ctx)
{
    // The comparison relies on ctx->a being non-negative: mpi_ec_init has turned a = -3 into p -
    // 3. The cached flag belongs to this p and a, so changing either must clear a_minus3_valid.
    if (!ctx->a_minus3_valid) {
        MPI t = mpi_alloc(0);
        if (t) {
            mpi_set_ui(t, 3);
            mpi_sub(t, ctx->p, t);
            ctx->a_minus3_flag = !mpi_cmp(ctx->a, t);
            ctx->a_minus3_valid = 1;
            mpi_free(t);
        }
    }
    return ctx->a_minus3_flag;
}

// Works in scratch slots 0 to 7, so a caller must keep nothing there that it still needs;
// add_points_weierstrass calls it only on paths that return right after.
static void dup_point_weierstrass(MPI_POINT result, MPI_POINT point, ec_context *ctx)
{
    // A point with Y = 0 has a vertical tangent, so its double is infinity, written as (1, 1, 0);
    // infinity doubles to itself.
    if (is_zero(point->y) || is_zero(point->z)) {
        point_set_ui(result, 1, 1, 0);
        return;
    }
    MPI *s = ctx->scratch;
    MPI l1 = s[0], l2 = s[1], l3 = s[2], t1 = s[3], t2 = s[4], x3 = s[5], y3 = s[6], z3 = s[7];

    // With a = -3 the slope term factors, and one product replaces two squarings and the
    // multiplication by a.
    if (a_is_p_minus_3(ctx)) {
        // L1 = 3(X - Z^2)(X + Z^2)
        ec_pow2(t1, point->z, ctx);
        ec_subm(l1, point->x, t1, ctx);
        ec_addm(t2, point->x, t1, ctx);
        ec_mulm(l1, l1, t2, ctx);
    } else {
        // L1 = 3X^2 + aZ^4
        ec_pow2(l1, point->x, ctx);
        ec_pow2(t1, point->z, ctx);
        ec_pow2(t1, t1, ctx);
        ec_mulm(t1, t1, ctx->a, ctx);
    }
    // Triples l1 for both branches as l1 + 2 * l1; only the general branch still has to add aZ^4
    // from t1.
    ec_mul2(t2, l1, ctx);
    ec_addm(l1, l1, t2, ctx);
    if (!a_is_p_minus_3(ctx))
        ec_addm(l1, l1, t1, ctx);

    // Z3 = 2YZ
    ec_mulm(z3, point->y, point->z, ctx);
    ec_mul2(z3, z3, ctx);
    // L2 = 4XY^2
    ec_pow2(t2, point->y, ctx);
    ec_mulm(l2, t2, point->x, ctx);
    ec_mul2(l2, l2, ctx);
    ec_mul2(l2, l2, ctx);
    // X3 = L1^2 - 2L2
    ec_pow2(x3, l1, ctx);
    ec_mul2(t1, l2, ctx);
    ec_subm(x3, x3, t1, ctx);
    // L3 = 8Y^4
    ec_pow2(t2, t2, ctx);
    ec_mul2(l3, t2, ctx);
    ec_mul2(l3, l3, ctx);
    ec_mul2(l3, l3, ctx);
    // Y3 = L1(L2 - X3) - L3
    ec_subm(y3, l2, x3, ctx);
    ec_mulm(y3, y3, l1, ctx);
    ec_subm(y3, y3, l3, ctx);

    // Stored only after the last read of point, so result and point may be the same object, as
    // they are in the scalar multiplication.
    mpi_set(result->x, x3);
    mpi_set(result->y, y3);
    mpi_set(result->z, z3);
}

static void dup_point_edwards(MPI_POINT result, MPI_POINT point, ec_context *ctx)
{
    MPI *s = ctx->scratch;
    MPI B = s[0], U = s[1], V = s[2], E = s[3], F = s[4], H = s[5], J = s[6], t = s[7],
        x3 = s[8], y3 = s[9], z3 = s[10];

    // Changes the caller's point in limb count only, not in value.
    point_resize(point, ctx);
    ctx->addm(t, point->x, point->y, ctx);
    // (X + Y)^2 - U - V is the 2XY that X3 needs.
    ctx->pow2(B, t, ctx);
    ctx->pow2(U, point->x, ctx);
    ctx->pow2(V, point->y, ctx);
    // E is aU. Ed25519 has a = -1, so p - U gives it without a multiplication.
    if (ctx->dialect == EC_DIALECT_ED25519)
        ctx->subm(E, ctx->p, U, ctx);
    else
        ctx->mulm(E, ctx->a, U, ctx);
    ctx->addm(F, E, V, ctx);
    ctx->pow2(H, point->z, ctx);
    ctx->mul2(t, H, ctx);
    ctx->subm(J, F, t, ctx);
    // X3 = (B - U - V) J
    ctx->subm(t, B, U, ctx);
    ctx->subm(t, t, V, ctx);
    ctx->mulm(x3, t, J, ctx);
    // Y3 = F (E - V)
    ctx->subm(t, E, V, ctx);
    ctx->mulm(y3, F, t, ctx);
    // Z3 = F J
    ctx->mulm(z3, F, J, ctx);

    mpi_set(result->x, x3);
    mpi_set(result->y, y3);
    mpi_set(result->z, z3);
}

// On Montgomery curves this logs and leaves result as it was; doubling there happens inside
// montgomery_ladder.
void mpi_ec_dup_point(MPI_POINT result, MPI_POINT point, ec_context *ctx)
{
    switch (ctx->model) {
    case EC_MODEL_WEIERSTRASS:
        dup_point_weierstrass(result, point, ctx);
        break;
    case EC_MODEL_MONTGOMERY:
        pr_err("%s: %s not yet supported\n", "mpi_ec_dup_point", "Montgomery");
        break;
    case EC_MODEL_EDWARDS:
        dup_point_edwards(result, point, ctx);
        break;
    }
}

// ---- addition -------------------------------------------------------------

// The inverse of 2 modulo p, computed once per context.
static MPI inverse_of_two(ec_context *ctx)
{
    // For an odd p the value is (p + 1) / 2: with p = 7 it is 4, as 2 * 4 = 8 = 1 mod 7. The
    // context owns it and mpi_ec_deinit frees it, so callers must not.
    if (!ctx->inverse_of_two_valid) {
        MPI two = mpi_alloc_set_ui(2);
        if (!ctx->inverse_of_two)
            ctx->inverse_of_two = mpi_alloc(0);
        if (two && ctx->inverse_of_two) {
            ec_invm(ctx->inverse_of_two, two, ctx);
            ctx->inverse_of_two_valid = 1;
        }
        mpi_free(two);
    }
    return ctx->inverse_of_two;
}

static void add_points_weierstrass(MPI_POINT result, MPI_POINT p1, MPI_POINT p2,
                                   ec_context *ctx)
{
    // The addition formula fails for equal points, where l3 and l6 are both 0. This quick test
    // catches only identical coordinates; the same point under another Z is found further down.
    if (!mpi_cmp(p1->x, p2->x) && !mpi_cmp(p1->y, p2->y) && !mpi_cmp(p1->z, p2->z)) {
        dup_point_weierstrass(result, p1, ctx);
        return;
    }
    if (is_zero(p1->z)) {
        point_set(result, p2);
        return;
    }
    if (is_zero(p2->z)) {
        point_set(result, p1);
        return;
    }

    MPI *s = ctx->scratch;
    MPI l1 = s[0], l2 = s[1], l3 = s[2], l4 = s[3], l5 = s[4], l6 = s[5], l7 = s[6], l8 = s[7],
        l9 = s[8], t1 = s[9], t2 = s[10];
    // A Z of 1 saves a squaring and a product. mul_point_weierstrass gains from this at each
    // addition, as the points it passes as p2 have Z = 1.
    const bool z1_is_one = !mpi_cmp_ui(p1->z, 1), z2_is_one = !mpi_cmp_ui(p2->z, 1);

    // l1 = X1 Z2^2, l2 = X2 Z1^2, l3 = l1 - l2
    if (z2_is_one) {
        mpi_set(l1, p1->x);
    } else {
        ec_pow2(l1, p2->z, ctx);
        ec_mulm(l1, l1, p1->x, ctx);
    }
    if (z1_is_one) {
        mpi_set(l2, p2->x);
    } else {
        ec_pow2(l2, p1->z, ctx);
        ec_mulm(l2, l2, p2->x, ctx);
    }
    ec_subm(l3, l1, l2, ctx);
    // l4 = Y1 Z2^3, l5 = Y2 Z1^3, l6 = l4 - l5
    ec_pow2(t1, p2->z, ctx);
    ec_mulm(t1, t1, p2->z, ctx);
    ec_mulm(l4, t1, p1->y, ctx);
    ec_pow2(t1, p1->z, ctx);
    ec_mulm(t1, t1, p1->z, ctx);
    ec_mulm(l5, t1, p2->y, ctx);
    ec_subm(l6, l4, l5, ctx);

    // The affine x are equal: either both are the same point scaled by different Z, or they are
    // opposite and sum to infinity.
    if (is_zero(l3)) {
        if (is_zero(l6))
            dup_point_weierstrass(result, p1, ctx);
        else
            point_set_ui(result, 1, 1, 0);
        return;
    }

    ec_addm(l7, l1, l2, ctx);
    ec_addm(l8, l4, l5, ctx);
    // Z3 = Z1 Z2 l3; l1, l2, l4 and l5 are free from here on.
    ec_mulm(l1, p1->z, p2->z, ctx);
    ec_mulm(l1, l1, l3, ctx);
    // X3 = l6^2 - l7 l3^2
    ec_pow2(t1, l3, ctx);
    // t2 keeps l7 l3^2 for l9, and t1 still holds l3^2, which the Y3 step turns into l8 l3^3.
    ec_mulm(t2, t1, l7, ctx);
    ec_pow2(l2, l6, ctx);
    ec_subm(l2, l2, t2, ctx);
    // l9 = l7 l3^2 - 2 X3; Y3 = (l9 l6 - l8 l3^3) / 2
    ec_mul2(l4, l2, ctx);
    ec_subm(l9, t2, l4, ctx);
    ec_mulm(l9, l9, l6, ctx);
    ec_mulm(t1, t1, l3, ctx);
    ec_mulm(t1, t1, l8, ctx);
    ec_subm(l5, l9, t1, ctx);
    // l5 is 2 Y3 here. A shift cannot halve an odd residue, so the halving is a product with the
    // inverse of 2.
    ec_mulm(l5, l5, inverse_of_two(ctx), ctx);

    mpi_set(result->x, l2);
    mpi_set(result->y, l5);
    mpi_set(result->z, l1);
}

static void add_points_edwards(MPI_POINT result, MPI_POINT p1, MPI_POINT p2, ec_context *ctx)
{
    MPI *s = ctx->scratch;
    MPI A = s[0], B = s[1], U = s[2], V = s[3], E = s[4], F = s[5], K = s[6], t1 = s[7],
        t2 = s[8], x3 = s[9], y3 = s[10];

    point_resize(result, ctx);
    point_resize(p1, ctx);
    point_resize(p2, ctx);
    // No case is split off, because the formula also takes the neutral point. With p2 = (0, 1, 1),
    // U and E are 0, V is Y1 and F = K = Z1^2, so the result is (X1 Z1^3, Y1 Z1^3, Z1^4), which is
    // p1 again.
    ctx->mulm(A, p1->z, p2->z, ctx);
    ctx->pow2(B, A, ctx);
    ctx->mulm(U, p1->x, p2->x, ctx);
    ctx->mulm(V, p1->y, p2->y, ctx);
    // ctx->b is the coefficient in a x^2 + y^2 = 1 + b x^2 y^2.
    ctx->mulm(E, ctx->b, U, ctx);
    ctx->mulm(E, E, V, ctx);
    ctx->subm(F, B, E, ctx);
    ctx->addm(K, B, E, ctx);
    // X3 = A F ((X1 + Y1)(X2 + Y2) - U - V)
    ctx->addm(t1, p1->x, p1->y, ctx);
    ctx->addm(t2, p2->x, p2->y, ctx);
    ctx->mulm(t1, t1, t2, ctx);
    ctx->subm(t1, t1, U, ctx);
    ctx->subm(t1, t1, V, ctx);
    ctx->mulm(t1, t1, F, ctx);
    ctx->mulm(x3, A, t1, ctx);
    // Y3 = A K (V - aU)
    if (ctx->dialect == EC_DIALECT_ED25519) {
        ctx->addm(t1, V, U, ctx);
    } else {
        ctx->mulm(t1, ctx->a, U, ctx);
        ctx->subm(t1, V, t1, ctx);
    }
    ctx->mulm(t1, t1, K, ctx);
    ctx->mulm(y3, A, t1, ctx);
    // Z3 = F K
    ctx->mulm(t1, F, K, ctx);

    mpi_set(result->x, x3);
    mpi_set(result->y, y3);
    mpi_set(result->z, t1);
}

void mpi_ec_add_points(MPI_POINT result, MPI_POINT p1, MPI_POINT p2, ec_context *ctx)
{
    switch (ctx->model) {
    case EC_MODEL_WEIERSTRASS:
        add_points_weierstrass(result, p1, p2, ctx);
        break;
    case EC_MODEL_MONTGOMERY:
        pr_err("%s: %s not yet supported\n", "mpi_ec_add_points", "Montgomery");
        break;
    case EC_MODEL_EDWARDS:
        add_points_edwards(result, p1, p2, ctx);
        break;
    }
}

// ---- scalar multiplication ------------------------------------------------

// One step of the Montgomery ladder: from p1 and p2 (whose difference has
// x-coordinate dif_x) the double of p1 into prd and the sum into sum.
static void montgomery_ladder(MPI_POINT prd, MPI_POINT sum, MPI_POINT p1, MPI_POINT p2,
                              MPI dif_x, ec_context *ctx)
{
    // p1 and p2 serve as working space and hold no usable points afterwards. The four points must
    // be separate objects, since sum->x and prd->x are written while p1 and p2 are still needed.
    ctx->addm(sum->x, p2->x, p2->z, ctx);
    ctx->subm(p2->z, p2->x, p2->z, ctx);
    ctx->addm(prd->x, p1->x, p1->z, ctx);
    ctx->subm(p1->z, p1->x, p1->z, ctx);
    // Cross products (X1 - Z1)(X2 + Z2) and (X1 + Z1)(X2 - Z2). Their sum squared is the x of the
    // addition; their difference squared, times dif_x, is its z.
    ctx->mulm(p2->x, p1->z, sum->x, ctx);
    ctx->mulm(p2->z, prd->x, p2->z, ctx);
    ctx->pow2(p1->x, prd->x, ctx);
    ctx->pow2(p1->z, p1->z, ctx);
    ctx->addm(sum->x, p2->x, p2->z, ctx);
    ctx->subm(p2->z, p2->x, p2->z, ctx);
    // p1 now holds (X1 + Z1)^2 and (X1 - Z1)^2: their product is the doubled x, their difference 4
    // X1 Z1.
    ctx->mulm(prd->x, p1->x, p1->z, ctx);
    ctx->subm(p1->z, p1->x, p1->z, ctx);
    ctx->pow2(sum->x, sum->x, ctx);
    ctx->pow2(sum->z, p2->z, ctx);
    // ctx->a is (A - 2) / 4 for the curve coefficient A, not A itself: Curve25519 has A = 486662,
    // hence 121665.
    ctx->mulm(prd->z, p1->z, ctx->a, ctx);
    ctx->mulm(sum->z, sum->z, dif_x, ctx);
    ctx->addm(prd->z, p1->x, prd->z, ctx);
    ctx->mulm(prd->z, prd->z, p1->z, ctx);
}

static void mul_point_montgomery(MPI_POINT result, MPI scalar, MPI_POINT point,
                                 ec_context *ctx)
{
    const mpi_size_t n = ctx->p->limb_count;
    const unsigned int nbits = mpi_get_nbits(scalar);
    mpi_point pts[4];
    for (mpi_point &q : pts)
        mpi_point_init(&q);
    MPI x0 = mpi_copy(point->x);
    bool ok = x0 != nullptr;
    for (mpi_point &q : pts)
        ok = ok && q.x && q.y && q.z;
    if (ok) {
        MPI_POINT p1 = &pts[0], p2 = &pts[1], prd = &pts[2], sum = &pts[3];
        ec_fit(x0, n);
        // p1 starts at infinity and p2 at the input point, so p2 - p1 is that point. Every step
        // keeps this difference, which is why x0 serves as dif_x throughout.
        mpi_set_ui(p1->x, 1);
        mpi_set_ui(p1->z, 0);
        mpi_set(p2->x, x0);
        mpi_set_ui(p2->z, 1);
        for (mpi_point &q : pts)
            point_resize(&q, ctx);

        for (unsigned int j = nbits; j-- > 0;) {
            // With m and m + 1 times the point in p1 and p2, a 0 bit leads to 2m and 2m + 1, a 1
            // bit to 2m + 1 and 2m + 2; the swaps choose which one is doubled. Scalar 5, bits 101,
            // takes p1 through 1, 2 and 5.
            const unsigned long bit = (unsigned long)mpi_test_bit(scalar, j);
            point_swap_cond(p1, p2, bit, ctx);
            montgomery_ladder(prd, sum, p1, p2, x0, ctx);
            point_swap_cond(prd, sum, bit, ctx);
            // Exchanging pointers makes the outputs the next inputs without copying; the used-up
            // inputs become the next outputs.
            MPI_POINT t = p1;
            p1 = prd;
            prd = t;
            t = p2;
            p2 = sum;
            sum = t;
        }
        // p1 holds the running multiple whatever the parity of the bits.
        mpi_clear(result->y);
        // A scalar of 0 runs no step and arrives here with p1 still at infinity.
        if (is_zero(p1->z)) {
            mpi_set_ui(result->x, 1);
            mpi_set_ui(result->z, 0);
        } else {
            ec_temps<1> zi;
            if (zi.ok()) {
                ec_invm(zi[0], p1->z, ctx);
                ec_fit(zi[0], n);
                ec_fit(result->x, n);
                ctx->mulm(result->x, p1->x, zi[0], ctx);
                mpi_set_ui(result->z, 1);
            }
        }
    }
    mpi_free(x0);
    for (mpi_point &q : pts)
        mpi_point_free_parts(&q);
}

static void mul_point_edwards(MPI_POINT result, MPI scalar, MPI_POINT point, ec_context *ctx)
{
    // Leading zero bits only double the neutral point, which stays the same point. A scalar of p
    // or more uses its own length so that no bit is skipped.
    const unsigned int nbits =
        mpi_cmp(scalar, ctx->p) >= 0 ? mpi_get_nbits(scalar) : mpi_get_nbits(ctx->p);
    // result is overwritten before point is read, so the two must be separate objects.
    point_set_ui(result, 0, 1, 1);
    point_resize(point, ctx);
    point_resize(result, ctx);
    for (unsigned int j = nbits; j-- > 0;) {
        // Binary method from the top bit: 5 = 101 goes P, 2P, 4P + P.
        mpi_ec_dup_point(result, result, ctx);
        if (mpi_test_bit(scalar, j))
            mpi_ec_add_points(result, result, point, ctx);
    }
}

static void mul_point_weierstrass(MPI_POINT result, MPI scalar, MPI_POINT point,
                                  ec_context *ctx)
{
    ec_temps<3> t; // k, h, yy
    mpi_point p1 = {}, p1inv = {}, pt = {};
    mpi_point_init(&p1);
    mpi_point_init(&p1inv);
    mpi_point_init(&pt);
    if (!t.ok() || !p1.x || !p1.y || !p1.z || !p1inv.x || !p1inv.y || !p1inv.z || !pt.x ||
        !pt.y || !pt.z)
        goto out;
    {
        // These declarations sit in their own block because C++ forbids the goto above to jump
        // past initialisations in the same scope.
        MPI k = t[0], h = t[1], yy = t[2];
        mpi_set(k, scalar);
        mpi_set(yy, point->y);
        // -k times P is k times -P, so negating y lets the rest work with a non-negative k.
        if (k->negative) {
            k->negative = 0;
            ec_subm(yy, ctx->p, yy, ctx);
        }
        // The (possibly negated) point, and its affine form.
        mpi_set(pt.x, point->x);
        mpi_set(pt.y, yy);
        mpi_set(pt.z, point->z);
        // The point to add must have z = 1, so any other z is divided out first.
        if (!mpi_cmp_ui(point->z, 1)) {
            mpi_set(p1.x, pt.x);
            mpi_set(p1.y, pt.y);
        } else if (mpi_ec_get_affine(p1.x, p1.y, &pt, ctx)) {
            // The point at infinity: every multiple is the point at infinity.
            point_set_ui(result, 1, 1, 0);
            goto out;
        }
        mpi_set_ui(p1.z, 1);
        mpi_set(p1inv.x, p1.x);
        ec_subm(p1inv.y, ctx->p, p1.y, ctx);
        mpi_set_ui(p1inv.z, 1);

        // h = 3k: the bits where h and k differ say whether to add or
        // subtract the point.
        mpi_add(h, k, k);
        // h - k is 2k, so the bit differences from bit 1 upward spell k in digits 1, 0 and -1. For
        // k = 7, h is 10101 and k is 00111: P is doubled to 2P, 4P and 8P, and P is subtracted at
        // bit 1.
        mpi_add(h, h, k);
        unsigned int loops = mpi_get_nbits(h);
        // k = 0 gives h = 0: the result has Z = 0, and loops = 2 keeps loops - 2 from wrapping
        // around. k = 1 gives h = 3, two bits, and the loop does not run either.
        if (loops < 2) {
            point_set_ui(result, 0, 0, 0);
            loops = 2;
        } else {
            // Accounts for the top bit of h, where k has no bit set.
            point_set(result, &pt);
        }
        // Bit 0 needs no step, since h and k are both odd or both even.
        for (unsigned int i = loops - 2; i > 0; i--) {
            mpi_ec_dup_point(result, result, ctx);
            const int hb = mpi_test_bit(h, i), kb = mpi_test_bit(k, i);
            if (hb && !kb)
                mpi_ec_add_points(result, result, &p1, ctx);
            else if (!hb && kb)
                mpi_ec_add_points(result, result, &p1inv, ctx);
        }
    }
out:
    mpi_point_free_parts(&p1);
    mpi_point_free_parts(&p1inv);
    mpi_point_free_parts(&pt);
}

// On Edwards curves result and point must be separate objects; the other two routines copy what
// they need from point first. Only the Weierstrass routine turns a negative scalar into a negated
// point.
void mpi_ec_mul_point(MPI_POINT result, MPI scalar, MPI_POINT point, ec_context *ctx)
{
    switch (ctx->model) {
    case EC_MODEL_WEIERSTRASS:
        mul_point_weierstrass(result, scalar, point, ctx);
        break;
    case EC_MODEL_MONTGOMERY:
        mul_point_montgomery(result, scalar, point, ctx);
        break;
    case EC_MODEL_EDWARDS:
        mul_point_edwards(result, scalar, point, ctx);
        break;
    }
}

// ---- on-curve test --------------------------------------------------------

int mpi_ec_curve_point(MPI_POINT point, ec_context *ctx)
{
    // Only reduced coordinates pass, since x and x + p would name the same residue.
    if (mpi_cmpabs(point->x, ctx->p) >= 0 || mpi_cmpabs(point->y, ctx->p) >= 0 ||
        mpi_cmpabs(point->z, ctx->p) >= 0)
        return 0;

    ec_temps<4> t;
    if (!t.ok())
        return 0;
    // The scratch is no substitute here: on Montgomery curves mpi_ec_init fills it with the
    // x-coordinates of small order.
    MPI x = t[0], y = t[1], w = t[2], xx = t[3];
    int res = 0;

    switch (ctx->model) {
    case EC_MODEL_WEIERSTRASS:
        // Infinity has no affine form and is therefore reported as not on the curve.
        if (mpi_ec_get_affine(x, y, point, ctx))
            return 0;
        // y^2 = x^3 + ax + b
        ec_pow2(w, y, ctx);
        ec_pow2(xx, x, ctx);
        ec_mulm(xx, xx, x, ctx);
        ec_mulm(y, ctx->a, x, ctx);
        ec_addm(y, y, ctx->b, ctx);
        ec_addm(y, y, xx, ctx);
        res = !mpi_cmp(w, y);
        break;
    case EC_MODEL_MONTGOMERY: {
        // With no y to compare, the test asks whether any y fits this x.
        if (mpi_ec_get_affine(x, nullptr, point, ctx))
            return 0;
        // ((4a + 2) x + x^2 + 1) x / b must be a square: Euler's criterion.
        ec_mul2(w, ctx->a, ctx);
        ec_mul2(w, w, ctx);
        mpi_add_ui(w, w, 2);
        ec_mod(w, ctx);
        ec_mulm(w, w, x, ctx);
        ec_pow2(xx, x, ctx);
        ec_addm(w, w, xx, ctx);
        mpi_add_ui(w, w, 1);
        ec_mod(w, ctx);
        ec_mulm(w, w, x, ctx);
        // ctx->b may be b or its inverse here: the two products differ by the square b^2, which
        // does not change whether the value is a square.
        ec_mulm(w, w, ctx->b, ctx);
        mpi_set(y, ctx->p);
        if (mpi_sub_ui(y, y, 1))
            return 0;
        // The exponent is (p - 1) / 2. For p = 7 it is 3: 2^3 = 8 = 1, so 2 is a square (3^2 = 9),
        // while 3^3 = 27 = 6 shows that 3 is not.
        mpi_rshift(y, y, 1);
        if (mpi_powm(w, w, y, ctx->p))
            return 0;
        res = !mpi_cmp_ui(w, 1);
        break;
    }
    case EC_MODEL_EDWARDS: {
        if (mpi_ec_get_affine(x, y, point, ctx))
            return 0;
        const mpi_size_t n = ctx->p->limb_count;
        // mpi_ec_get_affine has already fitted x and y; w and xx need the same before ctx's
        // operations use them.
        ec_fit(w, n);
        ec_fit(xx, n);
        // a x^2 + y^2 - b x^2 y^2 = 1
        ctx->pow2(xx, x, ctx);
        if (ctx->dialect == EC_DIALECT_ED25519)
            ctx->subm(w, ctx->p, xx, ctx);
        else
            ctx->mulm(w, ctx->a, xx, ctx);
        ctx->pow2(y, y, ctx);
        ctx->addm(w, w, y, ctx);
        ctx->mulm(xx, xx, y, ctx);
        ctx->mulm(xx, xx, ctx->b, ctx);
        ctx->subm(w, w, xx, ctx);
        // The fast fields may leave a sum between p and 2^nbits.
        ec_mod(w, ctx);
        res = !mpi_cmp_ui(w, 1);
        break;
    }
    }
    return res;
}
