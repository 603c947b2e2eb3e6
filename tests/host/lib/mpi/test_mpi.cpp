// Multiprecision integers against Python's integers (mpi_vectors.h, from
// gen_vectors.py): sums, products, both division rules, modular power and
// inverse, shifts and the print formats over operands of one limb to 4096
// bits, with results aliasing operands; plus the memory rules, the size
// limits of the readers and the sign rules of zero.
#include <ovrel/mpi.h>
#include <ovrel/err.h>
#include <ovrel/scatterlist.h>
#include <ovrel/slab.h>
#include <host/support.h>
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "mpi_vectors.h"

namespace {
struct mpi_deleter {
    void operator()(mpi_struct *a) const { mpi_free(a); }
};
using mpi_ptr = std::unique_ptr<mpi_struct, mpi_deleter>;

// Setting bit 0x20 folds upper case to lower: 'A' is 0x41, becomes 0x61 and yields 10. Other
// characters are not rejected, so the text must be hexadecimal.
int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// Builds an MPI straight from signed hexadecimal text, without the code
// under test, with `spare` zero limbs above the value (unnormalised).
mpi_ptr from_hex(const char *s, int spare = 0)
{
    bool neg = *s == '-';
    if (neg)
        s++;
    size_t n = strlen(s);
    // Sixteen digits fill a limb, so 17 digits need (17 + 15) / 16 = 2 limbs. All limbs are
    // cleared first because the digits are put in with OR.
    int nlimbs = (int)((n + 15) / 16);
    mpi_ptr a(mpi_alloc((unsigned)(nlimbs + spare)));
    for (int i = 0; i < nlimbs + spare; i++)
        a->limbs[i] = 0;
    for (size_t k = 0; k < n; k++) {
        size_t pos = n - 1 - k; // nibble index from the bottom
        a->limbs[pos / 16] |= (u64)hexval(s[k]) << (4 * (pos % 16));
    }
    a->limb_count = nlimbs + spare;
    a->negative = neg;
    // Normalising strips the leading zero limbs and the spare ones alike, and the spare ones are
    // then counted again. from_hex("1", 3) goes from 4 limbs to 1 and back to 4; the limbs added
    // back are still zero and within the allocation.
    mpi_normalize(a.get());
    a->limb_count += spare;
    return a;
}

// Signed hexadecimal text of a value (a zero prints as "0", whatever its
// sign flag says).
std::string hex(MPI a)
{
    // Skips zero top limbs by a local count instead of normalising, so printing never alters the
    // MPI and its limb_count can still be tested.
    int n = a->limb_count;
    while (n > 0 && !a->limbs[n - 1])
        n--;
    if (!n)
        return "0";
    std::string s;
    // Collects the digits lowest first, drops the zeros at the end and adds the sign last; the
    // reversed string then reads normally. 0x1f is gathered as "f1" followed by zeros, cut to "f1"
    // and turned into "1f".
    for (int i = 0; i < n; i++)
        for (int k = 0; k < 64; k += 4)
            s += "0123456789abcdef"[(a->limbs[i] >> k) & 15];
    while (s.size() > 1 && s.back() == '0')
        s.pop_back();
    if (a->negative)
        s += '-';
    return std::string(s.rbegin(), s.rend());
}

// Vector tables may spell a negative zero as "-0", while hex() prints each zero as "0".
std::string str(const char *s) { return *s == '-' && !strcmp(s, "-0") ? "0" : s; }

mpi_ptr ui(unsigned long v) { return mpi_ptr(mpi_alloc_set_ui(v)); }
mpi_ptr si(long v)
{
    // The conversion to unsigned comes before the negation, so that even the smallest long has a
    // defined magnitude.
    mpi_ptr a = ui(v < 0 ? -(unsigned long)v : (unsigned long)v);
    a->negative = v < 0;
    return a;
}

// TearDown switches allocation failures off again even when an ASSERT has left the test early;
// otherwise the tests after it would run without memory.
struct Mpi : ::testing::Test {
    void SetUp() override { host_log_take(); }
    void TearDown() override { host_stop_failing_allocations(); }
};
} // namespace

// The memory rules: when the limb array appears, when it grows, what a failed allocation leaves
// behind, and who owns the MPI after a copy, a set or a snatch.
TEST_F(Mpi, AllocationResizeAndCopies)
{
    mpi_ptr a(mpi_alloc(0));
    ASSERT_TRUE(a);
    // An MPI of size zero gets no limb array at all; the first value stored allocates one.
    EXPECT_EQ(nullptr, a->limbs);
    EXPECT_EQ(0, a->limb_count);
    mpi_set_ui(a.get(), 7);
    EXPECT_EQ(1, a->limb_capacity);
    EXPECT_EQ("7", hex(a.get()));

    mpi_limb_t *before = a->limbs;
    EXPECT_EQ(0, mpi_resize(a.get(), 1));
    EXPECT_EQ(before, a->limbs); // never shrinks, no new array for the same size
    EXPECT_EQ(0, mpi_resize(a.get(), 4));
    EXPECT_EQ(4, a->limb_capacity);
    EXPECT_EQ(7u, a->limbs[0]);
    // Resizing keeps the old limb and clears the new ones, though limb_count does not cover them
    // yet.
    EXPECT_EQ(0u, a->limbs[1] | a->limbs[2] | a->limbs[3]);

    host_fail_allocations_after(0);
    // With a count of 0 the very next allocation fails. The resize must then leave the old array
    // and capacity in place, which is checked once allocations work again.
    EXPECT_EQ(-ENOMEM, mpi_resize(a.get(), 64));
    EXPECT_EQ(nullptr, mpi_alloc(3));
    host_stop_failing_allocations();
    EXPECT_EQ(4, a->limb_capacity);
    EXPECT_EQ("7", hex(a.get()));

    // a copy of a shared constant is an ordinary MPI: freeing it is quiet
    ASSERT_EQ(0, mpi_init());
    MPI eight = mpi_const(MPI_CONST_EIGHT);
    ASSERT_TRUE(eight);
    EXPECT_EQ(48u, eight->flags);
    EXPECT_EQ("8", hex(eight));
    EXPECT_EQ("0", hex(mpi_const(MPI_CONST_ZERO)));
    mpi_ptr c(mpi_copy(eight));
    // The flag bits of the constant must not travel into the copy. The copy is freed right here so
    // that a complaint from mpi_free would show up in the log check below.
    EXPECT_EQ(0u, c->flags);
    c.reset();
    mpi_ptr like(mpi_alloc_like(a.get()));
    EXPECT_EQ(0, like->limb_count);
    EXPECT_EQ("", host_log_take());

    // 6 lies outside the valid selectors: the call returns null and logs the number.
    EXPECT_EQ(nullptr, mpi_const((mpi_const_selector)6));
    EXPECT_NE(std::string::npos, host_log_take().find("MPI: invalid mpi_const selector 6"));

    // unexpected flag bits are reported and the MPI is freed all the same
    MPI odd = mpi_alloc_set_ui(1);
    odd->flags = 8;
    mpi_free(odd);
    EXPECT_NE(std::string::npos, host_log_take().find("invalid flag value in mpi"));

    // snatch moves the value and frees the donor
    mpi_ptr w = ui(1);
    // release() gives up ownership, because mpi_snatch frees the donor; an mpi_ptr still holding
    // it would free it a second time.
    MPI donor = from_hex("-123456789abcdef0123").release();
    mpi_snatch(w.get(), donor);
    EXPECT_EQ("-123456789abcdef0123", hex(w.get()));

    // With a null destination mpi_set allocates a new MPI, which the caller then has to free.
    mpi_ptr s(mpi_set(nullptr, w.get()));
    EXPECT_EQ("-123456789abcdef0123", hex(s.get()));
}

TEST_F(Mpi, BitsAndConditionalSwap)
{
    mpi_ptr a = from_hex("1", 3); // three zero limbs on top
    EXPECT_EQ(4, a->limb_count);
    // Counting the bits also normalises the argument: limb_count drops from 4 to 1 as a side
    // effect.
    EXPECT_EQ(1u, mpi_get_nbits(a.get()));
    EXPECT_EQ(1, a->limb_count);

    mpi_ptr b = ui(1);
    mpi_set_highbit(b.get(), 70);
    // Bit 70 is bit 6 of limb 1, hence the 0x40 above sixteen lower digits; the 1 below it is
    // kept.
    EXPECT_EQ("400000000000000001", hex(b.get()));
    const std::string two200 = "1" + std::string(50, '0');
    mpi_ptr c = from_hex(two200.c_str());
    mpi_set_highbit(c.get(), 70); // 2^200: the higher limbs are dropped
    EXPECT_EQ("400000000000000000", hex(c.get()));

    mpi_ptr d(mpi_alloc(0));
    mpi_set_bit(d.get(), 130);
    // Bit 130 lies in limb 130 / 64 = 2, so an empty MPI has to grow to three limbs.
    EXPECT_EQ(3, d->limb_count);
    EXPECT_EQ(1, mpi_test_bit(d.get(), 130));
    EXPECT_EQ(0, mpi_test_bit(d.get(), 129));
    EXPECT_EQ(0, mpi_test_bit(d.get(), 5000));
    mpi_clear_bit(d.get(), 130);
    mpi_clear_bit(d.get(), 9999); // beyond the value: nothing
    EXPECT_EQ("0", hex(d.get()));
    mpi_ptr e = from_hex("ffffffffffffffffffffffffffffffff");
    mpi_clear_highbit(e.get(), 68);
    // Clearing from bit 68 upwards leaves 68 one bits, which are 17 hexadecimal digits in two
    // limbs.
    EXPECT_EQ("fffffffffffffffff", hex(e.get()));
    EXPECT_EQ(2, e->limb_count);

    struct {
        int swap;
        bool expect_swapped;
    } cases[] = { { 0, false }, { 1, true } };
    for (auto &k : cases) {
        mpi_ptr x = from_hex("-abcdef0123456789abc"), y = from_hex("5");
        // The swap exchanges limbs in place, so the one-limb y first needs room for the two limbs
        // of x.
        ASSERT_EQ(0, mpi_resize(y.get(), 2));
        mpi_swap_cond(x.get(), y.get(), k.swap);
        EXPECT_EQ(k.expect_swapped ? "5" : "-abcdef0123456789abc", hex(x.get()));
        EXPECT_EQ(k.expect_swapped ? "-abcdef0123456789abc" : "5", hex(y.get()));
    }
    // an operand larger than the other's capacity: nothing happens
    mpi_ptr big = from_hex("123456789abcdef0123456789"), small = ui(3);
    mpi_swap_cond(big.get(), small.get(), 1);
    EXPECT_EQ("123456789abcdef0123456789", hex(big.get()));
    EXPECT_EQ("3", hex(small.get()));
}

TEST_F(Mpi, SumsProductsAndComparisons)
{
    for (const auto &v : kMpiBinVectors) {
        SCOPED_TRACE(std::string(v.a) + " " + v.b);
        mpi_ptr a = from_hex(v.a), b = from_hex(v.b), w(mpi_alloc(0));
        mpi_add(w.get(), a.get(), b.get());
        EXPECT_EQ(str(v.sum), hex(w.get()));
        mpi_sub(w.get(), a.get(), b.get());
        EXPECT_EQ(str(v.diff), hex(w.get()));
        mpi_mul(w.get(), a.get(), b.get());
        EXPECT_EQ(str(v.prod), hex(w.get()));
        int c = mpi_cmp(a.get(), b.get());
        // Only the sign of what mpi_cmp returns has a meaning, so it is folded to -1, 0 or 1
        // before the comparison.
        EXPECT_EQ(v.cmp, (c > 0) - (c < 0));

        // results in an operand, and unnormalised operands
        mpi_ptr a2 = from_hex(v.a, 2), b2 = from_hex(v.b, 1);
        mpi_add(a2.get(), a2.get(), b2.get());
        EXPECT_EQ(str(v.sum), hex(a2.get()));
        // The addition overwrote a2, so it is built afresh, while b2 is still untouched and can be
        // used with its spare limb.
        a2 = from_hex(v.a);
        mpi_sub(b2.get(), a2.get(), b2.get());
        EXPECT_EQ(str(v.diff), hex(b2.get()));
        b2 = from_hex(v.b);
        mpi_mul(a2.get(), a2.get(), b2.get());
        EXPECT_EQ(str(v.prod), hex(a2.get()));
        a2 = from_hex(v.a);
        mpi_mul(b2.get(), a2.get(), b2.get());
        EXPECT_EQ(str(v.prod), hex(b2.get()));
    }
}

// The reference product uses two separate MPIs of equal value, so that it does not share pointers
// as the square in place does. A negative input must give a square without a sign.
TEST_F(Mpi, SquaresInPlace)
{
    for (const auto &v : kMpiBinVectors) {
        mpi_ptr a = from_hex(v.a), sq(mpi_alloc(0)), b = from_hex(v.a);
        mpi_mul(sq.get(), a.get(), b.get());
        mpi_mul(a.get(), a.get(), a.get());
        EXPECT_EQ(hex(sq.get()), hex(a.get())) << v.a;
        EXPECT_EQ(0, a->negative);
    }
}

TEST_F(Mpi, ProductsOfLimbVectorsAcrossTheKaratsubaThreshold)
{
    // every size pair near the threshold, odd sizes and uneven chunks,
    // against the schoolbook loop
    std::vector<u64> u(80), v(80), p1(160), p2(160);
    // A fixed seed makes the same limbs in each run, so a failure can be repeated. The shift and
    // XOR mix high bits into the low ones, which are weak in a generator modulo 2^64.
    unsigned long seed = 12345;
    auto next = [&] {
        seed = seed * 6364136223846793005UL + 1442695040888963407UL;
        return seed ^ (seed >> 29);
    };
    // The first size is at least as large as the second in each row; the same order has to be kept
    // in new rows.
    struct {
        int us, vs;
    } sizes[] = { { 15, 15 }, { 16, 16 }, { 17, 17 }, { 33, 33 }, { 40, 16 }, { 50, 17 },
                  { 64, 31 }, { 80, 32 }, { 80, 33 }, { 79, 40 }, { 32, 32 }, { 48, 48 } };
    for (auto &s : sizes) {
        // Pattern 0 is pseudo-random, pattern 1 all ones for the longest carry chains, and pattern
        // 2 leaves only every third limb of v filled.
        for (int pattern = 0; pattern < 3; pattern++) {
            for (int i = 0; i < 80; i++) {
                u[i] = pattern == 1 ? ~0UL : next();
                v[i] = pattern == 2 && i % 3 ? 0 : pattern == 1 ? ~0UL : next();
            }
            for (int i = 0; i < s.us + s.vs; i++)
                p1[i] = 0;
            // schoolbook reference, one row at a time
            for (int j = 0; j < s.vs; j++)
                p1[j + s.us] = mpihelp_addmul_1(p1.data() + j, u.data(), s.us, v[j]);
            mpi_limb_t top = 1;
            ASSERT_EQ(0, mpihelp_mul(p2.data(), u.data(), s.us, v.data(), s.vs, &top));
            EXPECT_EQ(p1[s.us + s.vs - 1], top);
            EXPECT_EQ(0, memcmp(p1.data(), p2.data(), 8 * (s.us + s.vs)))
                << s.us << "x" << s.vs << " pattern " << pattern;
            // mpihelp_mul_n takes a single size for both operands, so it only runs on the equal
            // pairs. The products have 2 * us limbs of 8 bytes, hence 16 * us.
            if (s.us == s.vs) {
                mpihelp_mul_n(p2.data(), u.data(), v.data(), s.us);
                EXPECT_EQ(0, memcmp(p1.data(), p2.data(), 16 * s.us)) << s.us;
                // a square through the same pointer
                for (int i = 0; i < 2 * s.us; i++)
                    p1[i] = 0;
                for (int j = 0; j < s.us; j++)
                    p1[j + s.us] = mpihelp_addmul_1(p1.data() + j, u.data(), s.us, u[j]);
                mpihelp_mul_n(p2.data(), u.data(), u.data(), s.us);
                EXPECT_EQ(0, memcmp(p1.data(), p2.data(), 16 * s.us)) << "square " << s.us;
            }
        }
    }
    // Starts at 7 so that the zero checked below must have been written by the call.
    mpi_limb_t top = 7;
    EXPECT_EQ(0, mpihelp_mul(p2.data(), u.data(), 3, v.data(), 0, &top));
    EXPECT_EQ(0u, top);

    // the scratch of a Karatsuba product cannot be had
    host_fail_allocations_after(0);
    // Sixteen limbs in the shorter operand are enough to take the path that allocates scratch
    // space, and the failure must come back as an error code.
    EXPECT_EQ(-ENOMEM, mpihelp_mul(p2.data(), u.data(), 40, v.data(), 16, &top));
    host_stop_failing_allocations();
}

// Truncating division rounds towards zero and its remainder takes the sign of n; floor division
// rounds down and its remainder takes the sign of d. For -7 / 2 that is -3 and -1 against -4 and
// 1.
TEST_F(Mpi, TruncatingAndFloorDivision)
{
    for (const auto &v : kMpiDivVectors) {
        SCOPED_TRACE(std::string(v.n) + " / " + v.d);
        mpi_ptr n = from_hex(v.n), d = from_hex(v.d), q(mpi_alloc(0)), r(mpi_alloc(0));
        mpi_tdiv_qr(q.get(), r.get(), n.get(), d.get());
        EXPECT_EQ(str(v.tq), hex(q.get()));
        EXPECT_EQ(str(v.tr), hex(r.get()));
        mpi_fdiv_qr(q.get(), r.get(), n.get(), d.get());
        EXPECT_EQ(str(v.fq), hex(q.get()));
        EXPECT_EQ(str(v.fr), hex(r.get()));
        mpi_fdiv_q(q.get(), n.get(), d.get());
        EXPECT_EQ(str(v.fq), hex(q.get()));
        mpi_mod(r.get(), n.get(), d.get());
        EXPECT_EQ(str(v.fr), hex(r.get()));

        // results in the operands
        mpi_ptr n2 = from_hex(v.n), d2 = from_hex(v.d);
        // One result after another is written over an operand. Each operand is rebuilt once it has
        // been overwritten; d2 serves unchanged until the call that replaces both.
        mpi_tdiv_qr(n2.get(), r.get(), n2.get(), d2.get());
        EXPECT_EQ(str(v.tq), hex(n2.get()));
        EXPECT_EQ(str(v.tr), hex(r.get()));
        n2 = from_hex(v.n);
        mpi_tdiv_qr(q.get(), n2.get(), n2.get(), d2.get());
        EXPECT_EQ(str(v.tq), hex(q.get()));
        EXPECT_EQ(str(v.tr), hex(n2.get()));
        n2 = from_hex(v.n);
        mpi_fdiv_qr(n2.get(), d2.get(), n2.get(), d2.get());
        EXPECT_EQ(str(v.fq), hex(n2.get()));
        EXPECT_EQ(str(v.fr), hex(d2.get()));
        n2 = from_hex(v.n);
        d2 = from_hex(v.d);
        mpi_fdiv_r(d2.get(), n2.get(), d2.get());
        EXPECT_EQ(str(v.fr), hex(d2.get()));
        d2 = from_hex(v.d);
        mpi_fdiv_r(n2.get(), n2.get(), d2.get());
        EXPECT_EQ(str(v.fr), hex(n2.get()));
    }
}

TEST_F(Mpi, LongDivisionOfLimbVectors)
{
    // a 3-limb divisor with top limb 1 (shifted by 63 before dividing), and
    // fraction limbs: 1 / 3 gives a quotient of all 5s
    mpi_ptr n = from_hex("7fffffffffffffff0000000000000001ffffffffffffffffffffffffffffffff"),
            d = from_hex("1ffffffffffffffff0000000000000005"), q(mpi_alloc(0)), r(mpi_alloc(0));
    mpi_tdiv_qr(q.get(), r.get(), n.get(), d.get());
    mpi_ptr back(mpi_alloc(0));
    // No table is needed here: for positive operands q * d + r = n together with r < d fits one
    // quotient and remainder only.
    mpi_mul(back.get(), q.get(), d.get());
    mpi_add(back.get(), back.get(), r.get());
    EXPECT_EQ(hex(n.get()), hex(back.get()));
    EXPECT_LT(mpi_cmp(r.get(), d.get()), 0);

    // The divisor limb 3 * 2^62 has its top bit set, as the low-level division requires. Two
    // fraction limbs scale the dividend 1 to 2^128.
    mpi_limb_t np[2] = { 1, 0 }, dp[1] = { 3UL << 62 }, qp[3];
    EXPECT_EQ(0u, mpihelp_divrem(qp, 2, np, 1, dp, 1));
    EXPECT_EQ(1u, qp[1]); // 2^128 / (3 * 2^62) = 2^66 / 3
    EXPECT_EQ(0x5555555555555555UL, qp[0]);
    mpi_limb_t n3[3] = { 0, 0, 1 }, d2[2] = { 0, 1UL << 63 }, q3[4];
    EXPECT_EQ(0u, mpihelp_divrem(q3, 2, n3, 3, d2, 2));
    EXPECT_EQ(2u, q3[2]); // 2^128 / 2^127
    // The quotient is exact, so both fraction limbs are zero, and so is the remainder, which the
    // division leaves in the low limbs of n3.
    EXPECT_EQ(0u, q3[0] | q3[1] | n3[0] | n3[1]);

    mpi_limb_t big[3] = { 5, 0, 7 };
    // mpihelp_divmod_1 writes the quotient to q3 and returns the remainder, which has to agree
    // with the routine that computes the remainder alone. A length of zero counts as the value 0.
    EXPECT_EQ(mpihelp_mod_1(big, 3, 10), mpihelp_divmod_1(q3, big, 3, 10));
    EXPECT_EQ(0u, mpihelp_mod_1(big, 0, 10));
}

TEST_F(Mpi, ModularPower)
{
    for (const auto &v : kMpiPowVectors) {
        SCOPED_TRACE(std::string(v.b) + " ^ " + v.e + " mod " + v.m);
        mpi_ptr b = from_hex(v.b), e = from_hex(v.e), m = from_hex(v.m), r(mpi_alloc(0));
        ASSERT_EQ(0, mpi_powm(r.get(), b.get(), e.get(), m.get()));
        EXPECT_EQ(str(v.r), hex(r.get()));
        EXPECT_EQ(0, r->negative);
        // the result in place of each operand
        ASSERT_EQ(0, mpi_powm(b.get(), b.get(), e.get(), m.get()));
        EXPECT_EQ(str(v.r), hex(b.get()));
        b = from_hex(v.b);
        // The exponent is read while the result is on its way to the same MPI. b and e are rebuilt
        // after their turns; the modulus comes last and needs no rebuilding.
        ASSERT_EQ(0, mpi_powm(e.get(), b.get(), e.get(), m.get()));
        EXPECT_EQ(str(v.r), hex(e.get()));
        e = from_hex(v.e);
        ASSERT_EQ(0, mpi_powm(m.get(), b.get(), e.get(), m.get()));
        EXPECT_EQ(str(v.r), hex(m.get()));
    }
    mpi_ptr r = ui(99), z(mpi_alloc(0)), three = ui(3);
    // A modulus of zero is refused and the result keeps its old value, 99 or 0x63.
    EXPECT_EQ(-EINVAL, mpi_powm(r.get(), three.get(), three.get(), z.get()));
    EXPECT_EQ("63", hex(r.get()));

    mpi_ptr m = from_hex("fffffffffffffffffffffffffffffff1");
    host_fail_allocations_after(0);
    EXPECT_EQ(-ENOMEM, mpi_powm(r.get(), three.get(), three.get(), m.get()));
    host_stop_failing_allocations();
}

TEST_F(Mpi, ModularInverse)
{
    for (const auto &v : kMpiInvVectors) {
        mpi_ptr a = from_hex(v.a), n = from_hex(v.n), x(mpi_alloc(0));
        // mpi_invm returns 1 when it has stored a result and 0 when it has not; these are not
        // error codes.
        ASSERT_EQ(1, mpi_invm(x.get(), a.get(), n.get()));
        EXPECT_EQ(str(v.inv), hex(x.get())) << v.a << " mod " << v.n;
    }
    mpi_ptr x = ui(42), zero(mpi_alloc(0)), one = ui(1), eleven = ui(11), four = ui(4),
            eight = ui(8), three = ui(3);
    // Zero has no inverse, and a modulus of 1 is turned down as well. In both cases x still holds
    // 42, which is 0x2a.
    EXPECT_EQ(0, mpi_invm(x.get(), zero.get(), eleven.get()));
    EXPECT_EQ(0, mpi_invm(x.get(), three.get(), one.get()));
    EXPECT_EQ("2a", hex(x.get()));
    // no inverse exists: a result is reported anyway
    EXPECT_EQ(1, mpi_invm(x.get(), four.get(), eight.get()));
    // without memory no result is computed, at whichever allocation it fails
    for (long n = 0; n < 12; n++) {
        // x must be set up before failures are switched on, or its own allocation would be the one
        // to fail.
        x.reset(mpi_alloc_set_ui(42));
        host_fail_allocations_after(n);
        int r = mpi_invm(x.get(), three.get(), eleven.get());
        host_stop_failing_allocations();
        if (r)
            EXPECT_EQ("4", hex(x.get()));
        else
            EXPECT_EQ("2a", hex(x.get()));
    }
}

TEST_F(Mpi, ReducingOperations)
{
    // Sum and difference are reduced to the range from 0 to m - 1, but the product keeps its sign:
    // -3 * 4 = -12 gives -2 modulo 5, while -3 - 4 = -7 gives 3.
    struct {
        long u, v, m;
        const char *addm, *subm, *mulm;
    } cases[] = {
        { -3, 4, 5, "1", "3", "-2" },
        { -12, 0, 5, "3", "3", "0" },
        { 7, 9, 5, "1", "3", "3" },
    };
    for (auto &k : cases) {
        mpi_ptr u = si(k.u), v = si(k.v), m = si(k.m), w(mpi_alloc(0));
        mpi_addm(w.get(), u.get(), v.get(), m.get());
        EXPECT_EQ(k.addm, hex(w.get()));
        mpi_subm(w.get(), u.get(), v.get(), m.get());
        EXPECT_EQ(k.subm, hex(w.get()));
        mpi_mulm(w.get(), u.get(), v.get(), m.get());
        EXPECT_EQ(k.mulm, hex(w.get()));
    }
}

TEST_F(Mpi, BarrettMatchesPlainReduction)
{
    // moduli of 1 to 33 limbs; values below m, between m and b^2k, and
    // above b^2k
    for (const auto &v : kMpiBinVectors) {
        // Moduli that are negative, 0 or 1 are left out, since the reduction is only tested for m
        // > 1.
        if (*v.b == '-' || !strcmp(v.b, "0") || !strcmp(v.b, "1"))
            continue;
        mpi_ptr m = from_hex(v.b);
        if (m->limb_count > 33)
            continue;
        // m is declared in the same pass of the loop and outlives the context, which is freed at
        // the end of that pass.
        barrett_context *ctx = mpi_barrett_init(m.get(), 1);
        ASSERT_TRUE(ctx);
        // v.b is the modulus here, so v.prod is a multiple of it and must reduce to 0, and v.sum
        // must give the same remainder as v.a. Negative values are skipped below.
        const char *xs[] = { v.a, v.prod, v.sum };
        for (const char *xt : xs) {
            if (*xt == '-')
                continue;
            mpi_ptr x = from_hex(xt), r1(mpi_alloc(0)), r2(mpi_alloc(0));
            mpi_mod_barrett(r1.get(), x.get(), ctx);
            mpi_mod(r2.get(), x.get(), m.get());
            EXPECT_EQ(hex(r2.get()), hex(r1.get())) << xt << " mod " << v.b;
            // The reference squares in full and then divides; mpi_mul_barrett must get the same
            // remainder in one call.
            mpi_ptr y(mpi_alloc(0));
            mpi_mul(y.get(), x.get(), x.get());
            mpi_mod(r2.get(), y.get(), m.get());
            mpi_mul_barrett(r1.get(), x.get(), x.get(), ctx);
            EXPECT_EQ(hex(r2.get()), hex(r1.get())) << xt << "^2 mod " << v.b;
        }
        mpi_barrett_free(ctx);
    }
    // Freeing a null context is allowed and does nothing.
    mpi_barrett_free(nullptr);
}

TEST_F(Mpi, Shifts)
{
    for (const auto &v : kMpiShiftVectors) {
        SCOPED_TRACE(std::string(v.a) + " by " + std::to_string(v.n));
        mpi_ptr a = from_hex(v.a), x(mpi_alloc(0));
        mpi_lshift(x.get(), a.get(), v.n);
        EXPECT_EQ(str(v.lsh), hex(x.get()));
        mpi_rshift(x.get(), a.get(), v.n);
        EXPECT_EQ(str(v.rsh), hex(x.get()));
        // hex() hides the sign of a zero, so the flag is compared separately: a shift keeps it
        // even if no bits remain.
        EXPECT_EQ(a->negative, x->negative);
        mpi_lshift(a.get(), a.get(), v.n);
        EXPECT_EQ(str(v.lsh), hex(a.get()));
        a = from_hex(v.a);
        mpi_rshift(a.get(), a.get(), v.n);
        EXPECT_EQ(str(v.rsh), hex(a.get()));
    }
    mpi_ptr a = from_hex("123456789abcdef0fedcba9876543210");
    // Two limbs are 128 bits, that is 32 zero digits. Going back by three limbs then removes one
    // limb of the original value too, and going back by five leaves nothing.
    mpi_lshift_limbs(a.get(), 2);
    EXPECT_EQ("123456789abcdef0fedcba987654321000000000000000000000000000000000", hex(a.get()));
    mpi_rshift_limbs(a.get(), 3);
    EXPECT_EQ("123456789abcdef0", hex(a.get()));
    mpi_rshift_limbs(a.get(), 5);
    EXPECT_EQ(0, a->limb_count);

    // a shifted constant is an ordinary MPI
    ASSERT_EQ(0, mpi_init());
    mpi_ptr x(mpi_alloc(0));
    mpi_lshift(x.get(), mpi_const(MPI_CONST_THREE), 3);
    EXPECT_EQ("18", hex(x.get()));
    // The source carries the flags of a shared constant; the result must not take them over.
    EXPECT_EQ(0u, x->flags);
}

// A zero may carry a sign, and which sign depends on the operation and the order of its operands.
// mpi_cmp_ui ignores it but mpi_cmp does not, so only the former is fit for testing against zero.
TEST_F(Mpi, SignsOfZeroAndSingleLimbOperations)
{
    mpi_ptr five = si(5), mfive = si(-5), w(mpi_alloc(0)), zero(mpi_alloc(0));
    // The sum of opposite values takes the sign of the first operand: 5 + -5 is a plain zero,
    // while -5 + 5 further down is a negative one.
    mpi_add(w.get(), five.get(), mfive.get());
    EXPECT_EQ(0, w->limb_count);
    EXPECT_EQ(0, w->negative);
    EXPECT_EQ(0, mpi_cmp_ui(w.get(), 0));
    EXPECT_EQ(0, mpi_cmp(w.get(), zero.get()));
    mpi_add(w.get(), mfive.get(), five.get());
    EXPECT_EQ(0, w->limb_count);
    EXPECT_EQ(1, w->negative); // a negative zero
    EXPECT_EQ(0, mpi_cmp_ui(w.get(), 0));
    EXPECT_LT(mpi_cmp(w.get(), zero.get()), 0);

    mpi_ptr m3 = si(-3), m4 = si(-4), p3 = si(3);
    mpi_mul(w.get(), m3.get(), zero.get());
    EXPECT_EQ(0, w->limb_count);
    EXPECT_EQ(1, w->negative);
    mpi_mul(w.get(), m3.get(), m4.get());
    EXPECT_EQ("c", hex(w.get()));

    struct {
        long u;
        unsigned long v;
        const char *add, *sub;
        // The sign flag expected after the subtraction, checked apart from the text because hex()
        // prints a zero without its sign.
        int sub_negative;
    } cases[] = {
        { 3, 5, "8", "-2", 1 },
        { -3, 5, "2", "-8", 1 },
        { 0, 0, "0", "0", 0 },
        { 0, 5, "5", "-5", 1 },
        { -5, 5, "0", "-a", 1 },
        { -7, 5, "-2", "-c", 1 },
        { 9, 5, "e", "4", 0 },
    };
    for (auto &k : cases) {
        mpi_ptr u = si(k.u), r(mpi_alloc(0));
        mpi_add_ui(r.get(), u.get(), k.v);
        EXPECT_EQ(k.add, hex(r.get())) << k.u << " + " << k.v;
        ASSERT_EQ(0, mpi_sub_ui(r.get(), u.get(), k.v));
        EXPECT_EQ(k.sub, hex(r.get())) << k.u << " - " << k.v;
        EXPECT_EQ(k.sub_negative, r->negative);
    }
    // 2^128 - 1 plus 1 carries through both limbs, so the result in place has to gain a third.
    mpi_ptr ones = from_hex("ffffffffffffffffffffffffffffffff");
    mpi_add_ui(ones.get(), ones.get(), 1);
    EXPECT_EQ(3, ones->limb_count);

    // comparisons by limb count and sign
    mpi_ptr m264 = from_hex("-10000000000000000"), m1 = si(-1), p264 = from_hex("10000000000000000"),
            p1 = si(1);
    // With negative numbers the longer one is the smaller: -2^64 comes before -1. mpi_cmpabs below
    // ignores the sign and orders by magnitude.
    EXPECT_LT(mpi_cmp(m264.get(), m1.get()), 0);
    EXPECT_GT(mpi_cmp(p264.get(), p1.get()), 0);
    EXPECT_GT(mpi_cmpabs(m264.get(), p1.get()), 0);
    EXPECT_EQ(-1, mpi_cmp_ui(m1.get(), 0));
    // A value of more than one limb exceeds any unsigned long, here 2^64 against 2^64 - 1.
    EXPECT_EQ(1, mpi_cmp_ui(p264.get(), ~0UL));
    EXPECT_EQ(-1, mpi_cmp_ui(p3.get(), 4));

    // a longer operand of smaller value with the other sign: its zero top
    // limbs must not decide the order of the magnitude subtraction
    mpi_ptr u = from_hex("1", 2), v = from_hex("-5");
    mpi_add(w.get(), u.get(), v.get());
    EXPECT_EQ("-4", hex(w.get()));
    mpi_add(w.get(), v.get(), u.get());
    EXPECT_EQ("-4", hex(w.get()));
}

// The limit of 16384 bits applies to the value and not to the length of the input, so leading zero
// bytes cost nothing.
TEST_F(Mpi, RawBytesAndTheSizeLimit)
{
    // 3001 bytes would be 24008 bits, but all except the last are zero; 5 is binary 101, which
    // makes the bit count 3.
    std::vector<u8> buf(3001, 0);
    buf[3000] = 5;
    mpi_ptr a(mpi_read_raw_data(buf.data(), buf.size()));
    ASSERT_TRUE(a);
    EXPECT_EQ("5", hex(a.get()));
    EXPECT_EQ(3, a->bit_count);

    std::vector<u8> ff(2048, 0xff);
    a.reset(mpi_read_raw_data(ff.data(), ff.size()));
    ASSERT_TRUE(a);
    EXPECT_EQ(16384u, mpi_get_nbits(a.get()));
    // 2048 bytes of 0xff are exactly 16384 bits and still accepted; a leading 0x01 adds the one
    // bit too many.
    ff.insert(ff.begin(), 0x01);
    EXPECT_EQ(nullptr, mpi_read_raw_data(ff.data(), ff.size()));
    EXPECT_NE(std::string::npos, host_log_take().find("MPI: mpi too large (16385 bits)"));

    a.reset(mpi_read_raw_data(buf.data(), 3000));
    ASSERT_TRUE(a);
    EXPECT_EQ(0, a->limb_count);

    const u8 odd[] = { 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a };
    a.reset(mpi_read_raw_data(odd, sizeof(odd)));
    EXPECT_EQ("102030405060708090a", hex(a.get()));
    EXPECT_EQ(2, a->limb_count);

    // the bit-count format
    const u8 rec[] = { 0x00, 0x09, 0x01, 0xff, 0xee };
    unsigned int nread = 4;
    a.reset(mpi_read_from_buffer(rec, &nread));
    ASSERT_FALSE(IS_ERR(a.get()));
    EXPECT_EQ("1ff", hex(a.get()));
    EXPECT_EQ(4u, nread);
    nread = 3;
    // Error pointers are examined directly and never put in an mpi_ptr, whose deleter would pass
    // them to mpi_free. Three bytes hold the header but only one of the two value bytes.
    EXPECT_EQ(-EINVAL, PTR_ERR(mpi_read_from_buffer(rec, &nread)));
    EXPECT_NE(std::string::npos,
              host_log_take().find("MPI: mpi larger than buffer nbytes=2 ret_nread=3"));
    // A single byte cannot even hold the two-byte header.
    nread = 1;
    EXPECT_EQ(-EINVAL, PTR_ERR(mpi_read_from_buffer(rec, &nread)));
    // 0x4001 is 16385 bits. The limit is checked before the length of the buffer, so the message
    // is about the size although no value bytes follow.
    const u8 huge[] = { 0x40, 0x01 };
    nread = 2;
    EXPECT_EQ(-EINVAL, PTR_ERR(mpi_read_from_buffer(huge, &nread)));
    EXPECT_NE(std::string::npos, host_log_take().find("MPI: mpi too large (16385 bits)"));
}

TEST_F(Mpi, HexText)
{
    struct {
        const char *in;
        int err;
        // A null value marks text that must be refused.
        const char *value;
    } cases[] = {
        { "-0x1", 0, "-1" },
        { "abc", 0, "abc" },
        { "0x0000000000000000000000ABCdef", 0, "abcdef" },
        { "", 0, "0" },
        { "0X10", -EINVAL, nullptr },
        { "1g", -EINVAL, nullptr },
        { "12 34", -EINVAL, nullptr },
    };
    for (auto &k : cases) {
        // Starts at 77 so that a refused text can be seen to clear the old value.
        mpi_ptr a = ui(77);
        EXPECT_EQ(k.err, mpi_fromstr(a.get(), k.in)) << k.in;
        if (k.value) {
            EXPECT_EQ(k.value, hex(a.get())) << k.in;
        } else {
            EXPECT_EQ(0, a->limb_count) << k.in; // cleared
            EXPECT_EQ(nullptr, mpi_scanval(k.in));
        }
    }
    mpi_ptr a = ui(0);
    // 25 digits need two limbs and the upper one is zero. mpi_fromstr counts it, while mpi_scanval
    // returns a normalised MPI.
    ASSERT_EQ(0, mpi_fromstr(a.get(), "0000000000000000000000001"));
    EXPECT_EQ(2, a->limb_count); // the count is not normalised
    a.reset(mpi_scanval("0000000000000000000000001"));
    EXPECT_EQ(1, a->limb_count);
    std::string big(MAX_EXTERN_SCAN_BYTES + 1, '1');
    EXPECT_EQ(-EINVAL, mpi_fromstr(a.get(), big.c_str()));
}

TEST_F(Mpi, BuffersAndScatterlists)
{
    mpi_ptr a = ui(0xff);
    a->negative = 1;
    u8 out[16];
    unsigned int n = 0;
    int sign = 0;
    // Even when the buffer is too small, the needed length and the sign are reported, so a caller
    // can ask for the size first.
    EXPECT_EQ(-EOVERFLOW, mpi_read_buffer(a.get(), out, 0, &n, &sign));
    EXPECT_EQ(1u, n);
    EXPECT_EQ(1, sign);
    ASSERT_EQ(0, mpi_read_buffer(a.get(), out, sizeof(out), &n, nullptr));
    EXPECT_EQ(1u, n);
    EXPECT_EQ(0xff, out[0]);
    EXPECT_EQ(-EINVAL, mpi_read_buffer(a.get(), nullptr, 4, &n, nullptr));
    EXPECT_EQ(nullptr, mpi_get_buffer(a.get(), nullptr, nullptr));

    mpi_ptr z(mpi_alloc(0));
    // The value 0 gives a real buffer with a length of 0, not null, and the caller has to release
    // it with kfree.
    u8 *zb = (u8 *)mpi_get_buffer(z.get(), &n, nullptr);
    ASSERT_TRUE(zb);
    EXPECT_EQ(0u, n);
    kfree(zb);

    // the value 1 into 10 bytes: two zero bytes, then the whole limb
    mpi_ptr one = ui(1);
    u8 dst[10];
    // The filling of 0xaa shows that the leading bytes are really written as zero and not just
    // skipped.
    memset(dst, 0xaa, sizeof(dst));
    scatterlist sg[2];
    sg_init_table(sg, 2);
    // The limb starts at offset 2, so the split after 3 bytes cuts through it and one limb has to
    // be written across two entries.
    sg_set_buf(&sg[0], dst, 3);
    sg_set_buf(&sg[1], dst + 3, 7);
    ASSERT_EQ(0, mpi_write_to_sgl(one.get(), sg, 10, &sign));
    const u8 want[10] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
    EXPECT_EQ(0, memcmp(dst, want, 10));
    // 11 bytes are more than the list holds. In 7 bytes the value 1 would fit, but not the whole
    // limb of 8 bytes, so that is an overflow.
    EXPECT_EQ(-EINVAL, mpi_write_to_sgl(one.get(), sg, 11, nullptr));
    EXPECT_EQ(-EOVERFLOW, mpi_write_to_sgl(one.get(), sg, 7, nullptr));

    // a long value in pieces, with leading zeros split across entries, and
    // back
    mpi_ptr big = from_hex(kMpiPowVectors[11].m);
    // Five leading zero bytes come before the limbs, three in the first entry and two in the
    // second.
    const unsigned int len = 8 * big->limb_count + 5;
    std::vector<u8> data(len);
    scatterlist parts[4];
    sg_init_table(parts, 4);
    sg_set_buf(&parts[0], data.data(), 3);
    sg_set_buf(&parts[1], data.data() + 3, 4);
    sg_set_buf(&parts[2], data.data() + 7, 100);
    // The lengths are unsigned, so the modulus taken from the table must have at least 13 limbs (8
    // * 13 + 5 = 109); with fewer, len - 107 would wrap.
    sg_set_buf(&parts[3], data.data() + 107, len - 107);
    ASSERT_EQ(0, mpi_write_to_sgl(big.get(), parts, len, nullptr));
    mpi_ptr back(mpi_read_raw_from_sgl(parts, len));
    ASSERT_TRUE(back);
    EXPECT_EQ(hex(big.get()), hex(back.get()));
    EXPECT_EQ((int)mpi_get_nbits(big.get()), back->bit_count);
    EXPECT_EQ(nullptr, mpi_read_raw_from_sgl(parts, len + 1));
    // The entries point into data, so clearing the vector changes what the same list delivers.
    memset(data.data(), 0, len);
    back.reset(mpi_read_raw_from_sgl(parts, len));
    ASSERT_TRUE(back);
    EXPECT_EQ(0, back->limb_count);

    std::vector<u8> toolong(2050, 0);
    // After a zero byte come a 1 and 2048 more bytes, so the value has 16384 + 1 bits, one over
    // the limit.
    toolong[1] = 0x01;
    scatterlist one_sg;
    sg_init_one(&one_sg, toolong.data(), toolong.size());
    EXPECT_EQ(nullptr, mpi_read_raw_from_sgl(&one_sg, toolong.size()));
    EXPECT_NE(std::string::npos, host_log_take().find("MPI: mpi too large (16385 bits)"));
}

// Prints each vector in all the formats and ties their lengths together: the SSH form is the
// standard one behind a four-byte length, and the PGP form is the unsigned one behind a two-byte
// bit count.
TEST_F(Mpi, PrintFormats)
{
    auto hexbytes = [](const u8 *p, size_t n) {
        std::string s;
        for (size_t i = 0; i < n; i++) {
            s += "0123456789abcdef"[p[i] >> 4];
            s += "0123456789abcdef"[p[i] & 15];
        }
        return s;
    };
    for (const auto &v : kMpiPrintVectors) {
        SCOPED_TRACE(v.a);
        mpi_ptr a = from_hex(v.a);
        std::vector<u8> buf(1200);
        // An arbitrary start, so that the length checked afterwards must come from mpi_print.
        size_t n = 99;
        ASSERT_EQ(0, mpi_print(MPI_FMT_STD, buf.data(), buf.size(), &n, a.get()));
        EXPECT_EQ(v.std, hexbytes(buf.data(), n));
        ASSERT_EQ(0, mpi_print(MPI_FMT_SSH, buf.data(), buf.size(), &n, a.get()));
        EXPECT_EQ(strlen(v.std) / 2 + 4, n);
        EXPECT_EQ(strlen(v.std) / 2, (size_t)buf[0] << 24 | buf[1] << 16 | buf[2] << 8 | buf[3]);
        EXPECT_EQ(v.std, hexbytes(buf.data() + 4, n - 4));
        ASSERT_EQ(0, mpi_print(MPI_FMT_HEX, buf.data(), buf.size(), &n, a.get()));
        EXPECT_EQ(std::string(v.hex), (const char *)buf.data());
        // The length includes the terminating zero byte, hence the + 1.
        EXPECT_EQ(strlen(v.hex) + 1, n);
        // the length alone, and a buffer one byte short
        ASSERT_EQ(0, mpi_print(MPI_FMT_HEX, nullptr, 0, &n, a.get()));
        EXPECT_EQ(strlen(v.hex) + 1, n);
        // n - 1 is worked out before the call, which then sets n itself to 0 to say that nothing
        // was written.
        EXPECT_EQ(-E2BIG, mpi_print(MPI_FMT_HEX, buf.data(), n - 1, &n, a.get()));
        EXPECT_EQ(0u, n);

        const unsigned int bits = mpi_get_nbits(a.get());
        ASSERT_EQ(0, mpi_print(MPI_FMT_USG, buf.data(), buf.size(), &n, a.get()));
        // The unsigned format holds the magnitude only, so its length follows from the bit count
        // whatever the sign: 9 bits take (9 + 7) / 8 = 2 bytes.
        EXPECT_EQ((bits + 7) / 8, n);
        if (*v.a == '-') {
            // The PGP format has no place for a sign, so a negative value is refused and not
            // printed as its magnitude.
            EXPECT_EQ(-EINVAL, mpi_print(MPI_FMT_PGP, buf.data(), buf.size(), &n, a.get()));
        } else {
            ASSERT_EQ(0, mpi_print(MPI_FMT_PGP, buf.data(), buf.size(), &n, a.get()));
            EXPECT_EQ((bits + 7) / 8 + 2, n);
            EXPECT_EQ(bits & 0xffff, (unsigned)(buf[0] << 8 | buf[1]));
        }
    }
    mpi_ptr a = ui(1);
    u8 b[4];
    EXPECT_EQ(-EINVAL, mpi_print((mpi_format)9, b, sizeof(b), nullptr, a.get()));
    // The value 1 needs a byte and the buffer has none; the pointer for the length may be null in
    // both of these calls.
    EXPECT_EQ(-E2BIG, mpi_print(MPI_FMT_STD, b, 0, nullptr, a.get()));
}
