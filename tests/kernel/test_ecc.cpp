// Elliptic curves and compact RSA signatures in the image, where the limb
// code runs on the target's own multiply: the X25519 vector of the
// standard through the Montgomery ladder and the 2^255 - 19 field, the
// group order of NIST P-256 multiplying its base point to infinity,
// additivity of scalar multiples on Ed448 (the 2^448 - 2^224 - 1 field), and
// the RSA check of the host tests' signatures.
#include <ovrel/digsig.h>
#include <ovrel/errno.h>
#include <ovrel/ktest.h>
#include <ovrel/mpi-ec.h>
#include "../host/lib/digsig_vectors.h"

namespace {
// Owns the curve context and the three numbers it is set up from, and lets them go at scope end,
// so each test frees only its own numbers and points. A copy would hold the same pointers and free
// them twice, so keep one object per curve and pass its ctx by address.
struct ec_curve {
    ec_context ctx {};
    MPI p, a, b;
    ec_curve(ec_model model, ec_dialect dialect, const char *ps, const char *as, const char *bs)
        : p(mpi_scanval(ps)), a(mpi_scanval(as)), b(mpi_scanval(bs))
    {
        // If a string does not parse, ctx stays all null. That is what ok() looks for, so a test
        // must check it before using ctx.
        if (p && a && b)
            mpi_ec_init(&ctx, model, dialect, 0, p, a, b);
    }
    bool ok() const { return ctx.p && ctx.a && ctx.b; }
    ~ec_curve()
    {
        // A context that was never set up is not torn down. The numbers it was given are freed
        // only after it.
        if (ctx.p)
            mpi_ec_deinit(&ctx);
        mpi_free(p);
        mpi_free(a);
        mpi_free(b);
    }
};

MPI_POINT point(const char *x, const char *y)
{
    MPI_POINT pt = mpi_point_new(0);
    if (!pt)
        return nullptr;
    // mpi_scanval returns a new number, so the coordinates that came with the point are freed
    // before their pointers are overwritten.
    mpi_free(pt->x);
    mpi_free(pt->y);
    pt->x = mpi_scanval(x);
    pt->y = mpi_scanval(y);
    // With z = 1 the projective point equals the affine pair (x, y).
    mpi_set_ui(pt->z, 1);
    if (!pt->x || !pt->y) {
        mpi_point_release(pt);
        return nullptr;
    }
    return pt;
}
} // namespace

KTEST(ecc_x25519_standard_vector)
{
    // The second coefficient is the ladder's constant (486662 - 2) / 4 = 121665 = 0x1db41, not
    // 486662 itself.
    ec_curve c(EC_MODEL_MONTGOMERY, EC_DIALECT_STANDARD,
               "0x7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED", "0x1db41",
               "1");
    KASSERT(c.ok());
    // the standard's little-endian scalar (clamped) and u, as numbers
    MPI k = mpi_scanval("0x449a44ba44226a50185afcc10a4c1462dd5e46824b15163b9d7c52f06be346a0");
    MPI out = mpi_scanval("0x5285a2775507b454f7711c4903cfec324f088df24dea948e90c6e99d3755dac3");
    // The ladder works on the u coordinate alone, so y is just a filler 0.
    MPI_POINT u = point("0x4c1cabd0a603a9103b35b326ec2466727c5fb124a4c19435db3030586768dbe6", "0");
    MPI_POINT r = mpi_point_new(0);
    KASSERT(k && out && u && r);
    mpi_ec_mul_point(r, k, u, &c.ctx);
    // x is compared without mpi_ec_get_affine, which is right only if the multiplication leaves z
    // at 1; the next check holds it to that.
    KEXPECT(mpi_cmp(r->x, out) == 0);
    KEXPECT(mpi_cmp_ui(r->z, 1) == 0);
    mpi_free(k);
    mpi_free(out);
    mpi_point_release(u);
    mpi_point_release(r);
}

KTEST(ecc_p256_order_gives_infinity)
{
    ec_curve c(EC_MODEL_WEIERSTRASS, EC_DIALECT_STANDARD,
               "0xffffffff00000001000000000000000000000000ffffffffffffffffffffffff", "-3",
               "0x5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b");
    KASSERT(c.ok());
    MPI_POINT g = point("0x6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296",
                        "0x4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
    MPI n = mpi_scanval("0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    MPI_POINT r = mpi_point_new(0);
    MPI x = mpi_alloc(0), y = mpi_alloc(0);
    KASSERT(g && n && r && x && y);
    // Shows that the constants fit together before the results below are judged.
    KEXPECT(mpi_ec_curve_point(g, &c.ctx) == 1);
    mpi_ec_mul_point(r, n, g, &c.ctx);
    KEXPECT(mpi_cmp_ui(r->z, 0) == 0);
    // Infinity has z = 0 and so no affine form, which is reported as -1.
    KEXPECT(mpi_ec_get_affine(x, y, r, &c.ctx) == -1);
    // n - 1 gives the negation of the base point
    KEXPECT(mpi_sub_ui(n, n, 1) == 0);
    mpi_ec_mul_point(r, n, g, &c.ctx);
    KEXPECT(mpi_ec_get_affine(x, y, r, &c.ctx) == 0);
    KEXPECT(mpi_cmp(x, g->x) == 0);
    // A point and its negation share x, and their y values add up to 0 modulo p. mpi_add does not
    // reduce, and both values lie between 1 and p - 1, so the sum must be exactly p.
    mpi_add(y, y, g->y);
    KEXPECT(mpi_cmp(y, c.ctx.p) == 0);
    mpi_free(n);
    mpi_free(x);
    mpi_free(y);
    mpi_point_release(g);
    mpi_point_release(r);
}

KTEST(ecc_ed448_multiples_add_up)
{
    // In the Edwards model the last coefficient is d, here -39081 = -0x98a9.
    ec_curve c(EC_MODEL_EDWARDS, EC_DIALECT_STANDARD,
               "0xfffffffffffffffffffffffffffffffffffffffffffffffffffffffe"
               "ffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
               "1", "-0x98a9");
    KASSERT(c.ok());
    MPI_POINT g = point("0x4f1970c66bed0ded221d15a622bf36da9e146570470f1767ea6de324a3d3a46412ae1af72a"
                        "b66511433b80e18b00938e2626a82bc70cc05e",
                        "0x693f46716eb6bc248876203756c9c7624bea73736ca3984087789c1e05a0c2d73ad3ff1ce6"
                        "7c39c4fdbd132c4ed7c8ad9808795bf230fa14");
    MPI k1 = mpi_scanval("0x1234567890abcdef1234567890abcdef"), k2 = mpi_scanval("0xfedcba987654321");
    MPI k3 = mpi_alloc(0);
    MPI_POINT r1 = mpi_point_new(0), r2 = mpi_point_new(0), r3 = mpi_point_new(0);
    MPI x1 = mpi_alloc(0), y1 = mpi_alloc(0), x3 = mpi_alloc(0), y3 = mpi_alloc(0);
    KASSERT(g && k1 && k2 && k3 && r1 && r2 && r3 && x1 && y1 && x3 && y3);
    KEXPECT(mpi_ec_curve_point(g, &c.ctx) == 1);
    // A plain integer sum, not reduced by the group order: 0x1234567890abcdef2222222218111110.
    mpi_add(k3, k1, k2);
    mpi_ec_mul_point(r1, k1, g, &c.ctx);
    mpi_ec_mul_point(r2, k2, g, &c.ctx);
    // The sum replaces the first operand, so from here r1 is k1*G + k2*G.
    mpi_ec_add_points(r1, r1, r2, &c.ctx);
    mpi_ec_mul_point(r3, k3, g, &c.ctx);
    KEXPECT(mpi_ec_curve_point(r3, &c.ctx) == 1);
    // The two roads may end with different z for the same point, so only the affine coordinates
    // can be compared.
    KEXPECT(mpi_ec_get_affine(x1, y1, r1, &c.ctx) == 0);
    KEXPECT(mpi_ec_get_affine(x3, y3, r3, &c.ctx) == 0);
    KEXPECT(mpi_cmp(x1, x3) == 0);
    KEXPECT(mpi_cmp(y1, y3) == 0);
    MPI ms[] = { k1, k2, k3, x1, y1, x3, y3 };
    for (MPI m : ms)
        mpi_free(m);
    MPI_POINT pts[] = { g, r1, r2, r3 };
    for (MPI_POINT pt : pts)
        mpi_point_release(pt);
}

KTEST(ecc_digsig_rsa_check)
{
    for (const digsig_vec &v : digsig_vectors)
        KEXPECT(digsig_verify_rsa(v.key, v.key_len, (const u8 *)v.sig, v.sig_len,
                                  (const u8 *)v.digest) == v.result);
}
