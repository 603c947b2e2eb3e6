// Elliptic-curve context and points against Python's integers on the
// published curves (ec_vectors.h, from gen_ec_vectors.py): the fast field
// routines of 2^255 - 19 and 2^448 - 2^224 - 1, Jacobian arithmetic on
// NIST P-256 (a = p - 3) and secp256k1 (a = 0), projective arithmetic on
// Ed25519 and Ed448, and the x-only ladder on Curve25519.
#include <ovrel/mpi-ec.h>
#include <host/support.h>
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <string>
#include "ec_vectors.h"

namespace {
// unique_ptr skips the deleter for a null pointer, so a failed allocation can be held and tested
// without reaching mpi_free.
struct mpi_deleter {
    void operator()(mpi_struct *a) const { mpi_free(a); }
};
using mpi_ptr = std::unique_ptr<mpi_struct, mpi_deleter>;
struct point_deleter {
    void operator()(mpi_point *p) const { mpi_point_release(p); }
};
using point_ptr = std::unique_ptr<mpi_point, point_deleter>;

// The caller owns the result and wraps it in an mpi_ptr. The function returns a value, so gtest's
// ASSERT macros cannot be used here: after a failed EXPECT a null pointer still goes back to the
// caller.
MPI scan(const char *s)
{
    MPI a = mpi_scanval(s);
    EXPECT_TRUE(a) << s;
    return a;
}

// Lower-case hexadecimal of the value modulo m (or as it is without m).
std::string hex(MPI a, MPI m = nullptr)
{
    // Reduction and normalisation both rewrite their MPI, so they work on a copy. The caller's
    // limb count stays as it was and can still be checked afterwards.
    mpi_ptr r(mpi_copy(a));
    if (m)
        mpi_mod(r.get(), r.get(), m);
    mpi_normalize(r.get());
    // A normalised zero has no limbs; without this case the loop would add no digits and the
    // result would be an empty string instead of "0".
    if (!r->limb_count)
        return "0";
    std::string s;
    static const char digits[] = "0123456789abcdef";
    // Nibble i sits in limb i / 16 at bit 4 * (i % 16), taken from the top down: i = 17 reads bits
    // 4 to 7 of limb 1. The top limb may begin with zero nibbles, which the erase below removes.
    for (int i = r->limb_count * 16 - 1; i >= 0; i--)
        s += digits[(r->limbs[i / 16] >> (4 * (i % 16))) & 15];
    s.erase(0, s.find_first_not_of('0'));
    return (r->negative ? "-" : "") + s;
}

// Copies the text unchanged into a std::string so that + can join it. The coordinates must
// therefore already be written as hex() prints them, in lower case and without leading zeros.
std::string strip(const char *s) { return s; }

// A context that frees itself; a, b are the caller's and may be changed.
struct curve {
    // The destructor body runs mpi_ec_deinit before the members p, a and b are freed, so the
    // context is gone before the MPIs it was set up from.
    ec_context ctx {};
    mpi_ptr p, a, b;
    curve(ec_model model, ec_dialect dialect, const char *ps, const char *as, const char *bs)
        : p(scan(ps)), a(scan(as)), b(scan(bs))
    {
        mpi_ec_init(&ctx, model, dialect, 0, p.get(), a.get(), b.get());
    }
    // Delegates to the constructor above with the texts of a published curve. The defaults suit
    // the short Weierstrass curves; Edwards callers must pass model and dialect.
    explicit curve(const ec_curve_vec &c, ec_model model = EC_MODEL_WEIERSTRASS,
                   ec_dialect dialect = EC_DIALECT_STANDARD)
        : curve(model, dialect, c.p, c.a, c.b)
    {
    }
    ~curve() { mpi_ec_deinit(&ctx); }

    // A point with the affine coordinates x, y given projectively over z.
    point_ptr point(const char *xs, const char *ys, unsigned long zv = 1)
    {
        // Scales the affine pair so that dividing by z gives it back. For zv = 2 a Weierstrass
        // point becomes (4x, 8y, 2) and any other (2x, 2y, 2). A zv of 0 would lose the
        // coordinates altogether.
        point_ptr pt(mpi_point_new(0));
        mpi_ptr x(scan(xs)), y(scan(ys)), z(mpi_alloc_set_ui(zv)), t(mpi_alloc(0));
        mpi_set(pt->z, z.get());
        if (ctx.model == EC_MODEL_WEIERSTRASS) { // (x z^2, y z^3, z)
            mpi_mulm(t.get(), z.get(), z.get(), p.get());
            mpi_mulm(pt->x, x.get(), t.get(), p.get());
            // t holds z^2 until x has been scaled, and only then becomes z^3 for y, so these steps
            // cannot change places.
            mpi_mulm(t.get(), t.get(), z.get(), p.get());
            mpi_mulm(pt->y, y.get(), t.get(), p.get());
        } else { // (x z, y z, z)
            mpi_mulm(pt->x, x.get(), z.get(), p.get());
            mpi_mulm(pt->y, y.get(), z.get(), p.get());
        }
        return pt;
    }

    // Gives "x,y" in the form the vector tables are compared with. Both coordinates are reduced
    // modulo p first, so a result that is right but not fully reduced still matches.
    std::string affine(MPI_POINT pt)
    {
        mpi_ptr x(mpi_alloc(0)), y(mpi_alloc(0));
        if (mpi_ec_get_affine(x.get(), y.get(), pt, &ctx))
            return "infinity";
        return hex(x.get(), p.get()) + "," + hex(y.get(), p.get());
    }
};

// Shared set-up for the curve tests: the library's constants must exist before a context is made,
// and a fatal failure in SetUp keeps the test body from running.
struct Ec : ::testing::Test {
    void SetUp() override
    {
        ASSERT_EQ(0, mpi_init());
        // Drops anything logged so far, so that a later check for an empty log speaks only of the
        // test itself.
        host_log_take();
    }
};

const char *const kP25519 = "0x7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED";
// The two literals join into one number of 112 digits. Taking 2^224 from 2^448 - 1 changes a
// single digit, the E that ends the upper half.
const char *const kP448 = "0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE"
                          "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
} // namespace

// Each block builds one context and looks at what mpi_ec_init derived from the prime, the model
// and the dialect. The blocks are scopes, so each context is released before the next one is set
// up.
TEST_F(Ec, ContextChoosesFieldRoutinesAndFitsConstants)
{
    {
        curve c(EC_MODEL_MONTGOMERY, EC_DIALECT_STANDARD, kP25519, "0x1db41", "1");
        EXPECT_EQ(255u, c.ctx.nbits);
        // The constants fit in one limb but are widened to the field size, 255 bits rounded up to
        // four 64-bit limbs, because the fast routines expect operands of equal length.
        EXPECT_EQ(4, c.ctx.a->limb_count);
        EXPECT_EQ(4, c.ctx.b->limb_count);
        // the low-order points: prime, 0, 1, two others, p - 1, p + 1
        for (int i = 0; i < 7; i++) {
            ASSERT_TRUE(c.ctx.scratch[i]) << i;
            EXPECT_EQ(4, c.ctx.scratch[i]->limb_count) << i;
        }
        // Curve25519 fills seven entries of the table, so the next one stays null. The loop for
        // the 448-bit prime below reads each entry without such a check and relies on all of them
        // being set.
        EXPECT_EQ(nullptr, c.ctx.scratch[7]);
        EXPECT_EQ("1", hex(c.ctx.scratch[2]));
        // The prime has 64 digits and ends in ed, so p + 1 differs only in the last two, which
        // become ee.
        EXPECT_EQ(hex(c.p.get()).substr(0, 62) + "ee", hex(c.ctx.scratch[6]));
    }
    {
        curve c(EC_MODEL_EDWARDS, EC_DIALECT_STANDARD, kP448, "1", "-0x98a9");
        EXPECT_EQ(448u, c.ctx.nbits);
        EXPECT_EQ(7, c.ctx.a->limb_count);
        for (MPI s : c.ctx.scratch)
            EXPECT_EQ(7, s->limb_count);
        // a negative constant is replaced in the caller's MPI by p - |b|
        EXPECT_EQ(0, c.b->negative);
        mpi_ptr want(scan(kP448));
        // 39081 is 0x98a9, the magnitude of the constant b passed in above.
        EXPECT_EQ(0, mpi_sub_ui(want.get(), want.get(), 39081));
        EXPECT_EQ(0, mpi_cmp(c.b.get(), want.get()));
    }
    {
        curve c(EC_MODEL_EDWARDS, EC_DIALECT_ED25519, kP25519, "-1", "2");
        // The same prime counts as 255 bits in the standard dialect above; the Ed25519 dialect
        // rounds it up to 256.
        EXPECT_EQ(256u, c.ctx.nbits);
    }
    {
        curve c(p256_curve);
        EXPECT_EQ(256u, c.ctx.nbits);
        EXPECT_EQ(nullptr, c.ctx.barrett);
        // the generic subtraction wraps below zero once: 1 - 3 = p - 2
        mpi_ptr one(mpi_alloc_set_ui(1)), three(mpi_alloc_set_ui(3)), w(mpi_alloc(0));
        c.ctx.subm(w.get(), one.get(), three.get(), &c.ctx);
        mpi_ptr want(mpi_copy(c.p.get()));
        EXPECT_EQ(0, mpi_sub_ui(want.get(), want.get(), 2));
        EXPECT_EQ(hex(want.get()), hex(w.get()));
        // and a difference of zero stays zero
        c.ctx.subm(w.get(), three.get(), three.get(), &c.ctx);
        EXPECT_EQ("0", hex(w.get()));
    }
    EXPECT_EQ("", host_log_take());
}

// The fast fields against Python, with results aliasing the operands.
TEST_F(Ec, FastFieldsMatchPython)
{
    // One row for each fast field. The limb count is the size of the prime in 64-bit limbs, 255
    // bits giving 4 and 448 bits giving 7, and each operand is padded to it.
    struct field {
        const char *p;
        const ec_field_vec *v;
        size_t n;
        int limbs;
    } fields[] = {
        { kP25519, f25519_vectors, std::size(f25519_vectors), 4 },
        { kP448, f448_vectors, std::size(f448_vectors), 7 },
    };
    for (const field &f : fields) {
        // Only the field routines of this context are called, so the curve constants 1 and 1 have
        // no influence on the results.
        curve c(EC_MODEL_EDWARDS, EC_DIALECT_STANDARD, f.p, "1", "1");
        for (size_t i = 0; i < f.n; i++) {
            const ec_field_vec &v = f.v[i];
            mpi_ptr u(scan(v.u)), w(mpi_alloc(0));
            mpi_ptr vv(scan(v.v));
            for (MPI m : { u.get(), vv.get(), w.get() }) {
                // The order matters: resizing makes room, then the limbs above the current count
                // are cleared, and only then is the count raised over them. w starts without any
                // limbs and gets all of them here.
                ASSERT_EQ(0, mpi_resize(m, (unsigned)f.limbs));
                memset(m->limbs + m->limb_count, 0,
                       (size_t)(f.limbs - m->limb_count) * sizeof(mpi_limb_t));
                m->limb_count = f.limbs;
            }
            c.ctx.addm(w.get(), u.get(), vv.get(), &c.ctx);
            // The sum alone is reduced before it is compared, because the 448-bit addition may
            // leave a value of p or more. Difference and product must come out reduced by
            // themselves.
            EXPECT_EQ(v.sum, hex(w.get(), c.p.get())) << i;
            EXPECT_EQ(f.limbs, w->limb_count);
            c.ctx.subm(w.get(), u.get(), vv.get(), &c.ctx);
            EXPECT_EQ(v.diff, hex(w.get())) << i;
            c.ctx.mulm(w.get(), u.get(), vv.get(), &c.ctx);
            EXPECT_EQ(v.prod, hex(w.get())) << i; // fully reduced
            // aliasing: w is the first operand
            mpi_set(w.get(), u.get());
            c.ctx.mulm(w.get(), w.get(), vv.get(), &c.ctx);
            EXPECT_EQ(v.prod, hex(w.get())) << i;
        }
    }
    EXPECT_EQ("", host_log_take());
}

// Operands at the borders of the field, where a missed or surplus reduction shows, followed by
// operands of unequal length.
TEST_F(Ec, FastFieldEdgeValues)
{
    curve c25(EC_MODEL_EDWARDS, EC_DIALECT_STANDARD, kP25519, "1", "1");
    curve c448(EC_MODEL_EDWARDS, EC_DIALECT_STANDARD, kP448, "1", "1");
    for (curve *c : { &c25, &c448 }) {
        const int n = c->p->limb_count;
        // Makes p + delta_from_p when the delta is not zero and ignores v; otherwise makes v
        // itself. fitted(0, -1) is p - 1 and fitted(2, 0) is 2. The result is padded to n limbs so
        // that the routines do not log a size difference.
        auto fitted = [&](unsigned long v, long delta_from_p) {
            MPI m = delta_from_p ? mpi_copy(c->p.get()) : mpi_alloc_set_ui(v);
            if (delta_from_p < 0)
                EXPECT_EQ(0, mpi_sub_ui(m, m, (unsigned long)-delta_from_p));
            else if (delta_from_p > 0)
                mpi_add_ui(m, m, (unsigned long)delta_from_p);
            EXPECT_EQ(0, mpi_resize(m, (unsigned)n));
            memset(m->limbs + m->limb_count, 0, (size_t)(n - m->limb_count) * 8);
            m->limb_count = n;
            return mpi_ptr(m);
        };
        mpi_ptr pm1 = fitted(0, -1), one = fitted(1, 0), two = fitted(2, 0), zero = fitted(0, 0);
        mpi_ptr w = fitted(0, 0);
        // p - 1 stands for -1, so its square must be exactly 1.
        c->ctx.mulm(w.get(), pm1.get(), pm1.get(), &c->ctx);
        EXPECT_EQ("1", hex(w.get()));
        // 0 - 1 borrows below zero, and adding p once brings it to p - 1.
        c->ctx.subm(w.get(), zero.get(), one.get(), &c->ctx);
        EXPECT_EQ(hex(pm1.get()), hex(w.get()));
        if (c == &c25) {
            // Here the sum is exactly p, which this field must turn into 0 and not leave as it is.
            c->ctx.addm(w.get(), pm1.get(), one.get(), &c->ctx);
            EXPECT_EQ("0", hex(w.get()));
        } else {
            // the 448 addition reduces only past 2^448: p + 1 stays
            c->ctx.addm(w.get(), pm1.get(), two.get(), &c->ctx);
            mpi_ptr pp1 = fitted(0, 1);
            EXPECT_EQ(hex(pp1.get()), hex(w.get()));
        }
    }
    EXPECT_EQ("", host_log_take());

    // An operand of another size is logged and still computed correctly.
    mpi_ptr small(mpi_alloc_set_ui(5)), w(mpi_alloc(0)), big(mpi_copy(c25.p.get()));
    EXPECT_EQ(0, mpi_sub_ui(big.get(), big.get(), 1));
    // The operands have one and four limbs. Since p - 1 stands for -1, the product is -5, that is
    // p - 5, and w must grow from no limbs to four.
    c25.ctx.mulm(w.get(), small.get(), big.get(), &c25.ctx);
    EXPECT_NE(std::string::npos, host_log_take().find("mulm_25519: different sizes"));
    mpi_ptr want(mpi_copy(c25.p.get()));
    EXPECT_EQ(0, mpi_sub_ui(want.get(), want.get(), 5));
    EXPECT_EQ(hex(want.get()), hex(w.get()));
    EXPECT_EQ(4, w->limb_count);
}

// Runs the group operations on both curves, comparing affine coordinates, since one point has many
// Jacobian forms. Afterwards it visits the cases that need branches of their own: infinity, equal
// points and y = 0.
TEST_F(Ec, WeierstrassPointsMatchPython)
{
    struct {
        const ec_curve_vec &c;
        const ec_mul_vec *v;
        size_t n;
    } curves[] = { { p256_curve, p256_mul, std::size(p256_mul) },
                   { k256_curve, k256_mul, std::size(k256_mul) } };
    for (auto &cv : curves) {
        curve c(cv.c);
        const std::string g = strip(cv.c.gx) + "," + strip(cv.c.gy);
        // G and Gz are the same point; the z of 12345 makes the general formulas run with scaled
        // coordinates as well.
        point_ptr G = c.point(cv.c.gx, cv.c.gy), Gz = c.point(cv.c.gx, cv.c.gy, 12345);
        point_ptr r(mpi_point_new(0));
        EXPECT_EQ(1, mpi_ec_curve_point(G.get(), &c.ctx));
        EXPECT_EQ(1, mpi_ec_curve_point(Gz.get(), &c.ctx));

        // doubling, and addition of Jacobian points with different z
        mpi_ec_dup_point(r.get(), Gz.get(), &c.ctx);
        // The tables of this test begin with the multiples 2 and 3, so entry 0 is the doubled
        // generator and entry 1 is 3G.
        EXPECT_EQ(std::string(cv.v[0].x) + "," + cv.v[0].y, c.affine(r.get()));
        mpi_ec_add_points(r.get(), r.get(), G.get(), &c.ctx); // 3G
        EXPECT_EQ(std::string(cv.v[1].x) + "," + cv.v[1].y, c.affine(r.get()));
        // The two operands differ in all their coordinates and yet are equal, so equality can only
        // be seen after scaling to a common z.
        mpi_ec_add_points(r.get(), Gz.get(), G.get(), &c.ctx); // same point: doubled
        EXPECT_EQ(std::string(cv.v[0].x) + "," + cv.v[0].y, c.affine(r.get()));

        for (size_t i = 0; i < cv.n; i++) {
            mpi_ptr k(scan(cv.v[i].k));
            // Odd entries start from the scaled form of the generator and even ones from z = 1, so
            // that both go through the multiplication.
            mpi_ec_mul_point(r.get(), k.get(), i & 1 ? Gz.get() : G.get(), &c.ctx);
            EXPECT_EQ(std::string(cv.v[i].x) + "," + cv.v[i].y, c.affine(r.get()))
                << cv.v[i].k;
            EXPECT_EQ(1, mpi_ec_curve_point(r.get(), &c.ctx));
        }

        // 0, 1, and the point plus its negation
        mpi_ptr zero(mpi_alloc_set_ui(0)), one(mpi_alloc_set_ui(1)), m1(scan("-1"));
        mpi_ec_mul_point(r.get(), zero.get(), G.get(), &c.ctx);
        // A scalar of zero leaves all three coordinates zero, unlike the sum of a point and its
        // negation below, which gives (1, 1, 0).
        EXPECT_EQ("000", hex(r->x) + hex(r->y) + hex(r->z));
        mpi_ec_mul_point(r.get(), one.get(), Gz.get(), &c.ctx);
        EXPECT_EQ(g, c.affine(r.get()));
        point_ptr neg(mpi_point_new(0));
        mpi_ec_mul_point(neg.get(), m1.get(), G.get(), &c.ctx);
        mpi_ec_add_points(r.get(), G.get(), neg.get(), &c.ctx);
        EXPECT_EQ("1,1,0", hex(r->x) + "," + hex(r->y) + "," + hex(r->z));
        EXPECT_EQ("infinity", c.affine(r.get()));
        // infinity is the neutral element
        mpi_ec_add_points(r.get(), r.get(), Gz.get(), &c.ctx);
        EXPECT_EQ(g, c.affine(r.get()));
        // a point with y = 0 doubles to infinity
        point_ptr y0 = c.point("5", "0");
        // The point (5, 0) need not lie on the curve, as only its y matters here. Both groups have
        // prime order, so neither curve has a point of order two to use instead.
        mpi_ec_dup_point(r.get(), y0.get(), &c.ctx);
        EXPECT_EQ("1,1,0", hex(r->x) + "," + hex(r->y) + "," + hex(r->z));

        // off the curve: y + 1, and x = p
        point_ptr bad = c.point(cv.c.gx, cv.c.gy);
        mpi_add_ui(bad->y, bad->y, 1);
        EXPECT_EQ(0, mpi_ec_curve_point(bad.get(), &c.ctx));
        mpi_set(bad->x, c.p.get());
        EXPECT_EQ(0, mpi_ec_curve_point(bad.get(), &c.ctx));
    }
}

// The same checks in projective coordinates. The tables here begin with the multiple 1, so 2G is
// entry 1 and 3G entry 2, one place later than in the Weierstrass test.
TEST_F(Ec, EdwardsPointsMatchPython)
{
    struct {
        const ec_curve_vec &c;
        ec_dialect dialect;
        const ec_mul_vec *v;
        size_t n;
    } curves[] = { { ed25519_curve, EC_DIALECT_ED25519, ed25519_mul, std::size(ed25519_mul) },
                   { ed448_curve, EC_DIALECT_STANDARD, ed448_mul, std::size(ed448_mul) } };
    for (auto &cv : curves) {
        curve c(cv.c, EC_MODEL_EDWARDS, cv.dialect);
        point_ptr G = c.point(cv.c.gx, cv.c.gy), Gz = c.point(cv.c.gx, cv.c.gy, 777);
        point_ptr r(mpi_point_new(0));
        EXPECT_EQ(1, mpi_ec_curve_point(G.get(), &c.ctx));
        EXPECT_EQ(1, mpi_ec_curve_point(Gz.get(), &c.ctx));
        mpi_ec_dup_point(r.get(), Gz.get(), &c.ctx);
        EXPECT_EQ(std::string(cv.v[1].x) + "," + cv.v[1].y, c.affine(r.get()));
        mpi_ec_add_points(r.get(), r.get(), G.get(), &c.ctx);
        EXPECT_EQ(std::string(cv.v[2].x) + "," + cv.v[2].y, c.affine(r.get()));
        for (size_t i = 0; i < cv.n; i++) {
            mpi_ptr k(scan(cv.v[i].k));
            mpi_ec_mul_point(r.get(), k.get(), i & 1 ? Gz.get() : G.get(), &c.ctx);
            EXPECT_EQ(std::string(cv.v[i].x) + "," + cv.v[i].y, c.affine(r.get()))
                << cv.v[i].k;
            EXPECT_EQ(1, mpi_ec_curve_point(r.get(), &c.ctx));
        }
        point_ptr bad = c.point(cv.c.gx, cv.c.gy);
        mpi_ptr t(mpi_copy(bad->y));
        mpi_add_ui(t.get(), t.get(), 1);
        mpi_set(bad->y, t.get());
        EXPECT_EQ(0, mpi_ec_curve_point(bad.get(), &c.ctx));
    }
    EXPECT_EQ("", host_log_take());
}

TEST_F(Ec, MontgomeryLadder)
{
    // Curve25519: A = 486662, a = (A - 2) / 4, b = 1 (its inverse is 1).
    curve c(EC_MODEL_MONTGOMERY, EC_DIALECT_STANDARD, kP25519, "0x1db41", "1");
    auto le = [](const char *h) { // little-endian bytes as printed by the standard
        std::string be;
        // Walks the byte pairs from the last to the first, so "a546" becomes "46a5". The text must
        // hold an even number of digits.
        for (int i = (int)strlen(h) - 2; i >= 0; i -= 2)
            be += std::string(h + i, 2);
        return mpi_ptr(scan(("0x" + be).c_str()));
    };
    mpi_ptr k = le("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
    mpi_ptr u = le("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
    mpi_ptr out = le("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
    // the caller clamps the scalar and masks the top bit of u
    k->limbs[0] &= ~7UL;
    // Clears bit 255 and sets bit 254, after the low three bits were cleared. Limb 3 is indexed
    // directly, which needs a scalar that fills four limbs.
    k->limbs[3] = (k->limbs[3] & ~(1UL << 63)) | (1UL << 62);
    u->limbs[3] &= ~(1UL << 63);

    point_ptr P(mpi_point_new(0)), r(mpi_point_new(0));
    // The ladder is given x with z = 1 only; y is not set.
    mpi_set(P->x, u.get());
    mpi_set_ui(P->z, 1);
    mpi_ec_mul_point(r.get(), k.get(), P.get(), &c.ctx);
    EXPECT_EQ(hex(out.get()), hex(r->x));
    EXPECT_EQ("1", hex(r->z));
    EXPECT_EQ(1, mpi_ec_curve_point(P.get(), &c.ctx)); // this u is on the curve, not the twist

    // In this table x is the input coordinate and y the expected output coordinate, not a pair
    // belonging to one point. The scalars are used as they stand, without clamping.
    for (const ec_mul_vec &v : x25519_mul) {
        mpi_ptr kk(scan(v.k));
        // The temporary mpi_ptr lives until the end of the statement, so the scanned value is
        // still there while mpi_set reads it.
        mpi_set(P->x, mpi_ptr(scan(v.x)).get());
        mpi_ec_mul_point(r.get(), kk.get(), P.get(), &c.ctx);
        EXPECT_EQ(v.y, hex(r->x)) << v.k;
    }

    // x only: no y, and no doubling or addition in this model
    mpi_ptr x(mpi_alloc(0)), y(mpi_alloc(0));
    // The -1 answers the request for y; x is written all the same, as the next check shows.
    EXPECT_EQ(-1, mpi_ec_get_affine(x.get(), y.get(), r.get(), &c.ctx));
    EXPECT_EQ(hex(r->x), hex(x.get()));
    EXPECT_NE(std::string::npos,
              host_log_take().find("mpi_ec_get_affine: Getting Y-coordinate on Montgomery is not "
                                   "supported"));
    const std::string before = hex(r->x);
    mpi_ec_dup_point(r.get(), P.get(), &c.ctx);
    mpi_ec_add_points(r.get(), P.get(), P.get(), &c.ctx);
    EXPECT_EQ(before, hex(r->x));
    // Taking the log empties it, so it is kept in a string for the two checks that follow.
    const std::string log = host_log_take();
    EXPECT_NE(std::string::npos, log.find("mpi_ec_dup_point: Montgomery not yet supported"));
    EXPECT_NE(std::string::npos, log.find("mpi_ec_add_points: Montgomery not yet supported"));

    // the order-1 multiple: infinity as x 1, z 0
    mpi_ptr zero(mpi_alloc_set_ui(0));
    mpi_ec_mul_point(r.get(), zero.get(), P.get(), &c.ctx);
    EXPECT_EQ("1", hex(r->x));
    EXPECT_EQ("0", hex(r->z));
    // No y is asked for this time, so the -1 comes from z = 0, the point at infinity.
    EXPECT_EQ(-1, mpi_ec_get_affine(x.get(), nullptr, r.get(), &c.ctx));
}
