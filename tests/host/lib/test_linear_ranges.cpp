// Arithmetic, bit-field and checksum helpers, and the seeded generator.
#include <ovrel/bitops.h>
#include <ovrel/kernel.h>
#include <ovrel/percpu.h>
#include <ovrel/checksum.h>
#include <ovrel/errno.h>
#include <ovrel/gcd.h>
#include <ovrel/int_math.h>
#include <ovrel/lcm.h>
#include <ovrel/linear_range.h>
#include <ovrel/math64.h>
#include <ovrel/packing.h>
#include <ovrel/prandom.h>
#include <ovrel/rational.h>
#include <ovrel/reciprocal_div.h>
#include <host/support.h>

namespace {

TEST(Math, MulDivGcdLcmPowSqrt)
{
    // The product is 2^64, one bit too wide for 64 bits, although the quotient 2^61 fits.
    EXPECT_EQ(mul_u64_u64_div_u64(1ULL << 62, 4, 8), 1ULL << 61);
    EXPECT_EQ(mul_u64_u64_div_u64(1000, 3, 7), 428u);
    std::mt19937_64 rng(5);
    for (int i = 0; i < 10000; i++) {
        // Shifting by 0 to 63 spreads the operands over all bit lengths, as unshifted random words
        // are nearly all large. Setting the lowest bit keeps the divisor from being 0.
        u64 a = rng() >> (rng() % 64), b = rng() >> (rng() % 64), c = (rng() >> (rng() % 64)) | 1;
        u128 exact = (u128)a * b / c;
        // A quotient wider than 64 bits has no correct result to compare with, so such triples are
        // skipped.
        if (exact >> 64)
            continue;
        u64 got = mul_u64_u64_div_u64(a, b, c);
        // Exact when the product fits; otherwise the low bits of the
        // remainder and divisor are dropped, so only the quotient part
        // (b / c) * a is guaranteed.
        if (!((u128)a * b >> 64))
            ASSERT_EQ(got, (u64)exact);
        else
            ASSERT_GE(got, (b / c) * a);
    }
    // Both factors at 2^63 or above: the bits to drop from the remainder
    // and the divisor are a whole 64-bit word.
    for (u64 c : { (1ULL << 63) + 2, ~0ULL })
        EXPECT_GE(mul_u64_u64_div_u64(1ULL << 63, (1ULL << 63) + 1, c), ((1ULL << 63) + 1) / c * (1ULL << 63));
    u64 rem;
    EXPECT_EQ(iter_div_u64_rem(1000000007ULL, 1000, &rem), 1000000u);
    EXPECT_EQ(rem, 7u);

    // With one zero operand the result is the other operand, and two zeros give 0.
    EXPECT_EQ(gcd(0, 0), 0u);
    EXPECT_EQ(gcd(0, 9), 9u);
    EXPECT_EQ(gcd(12, 18), 6u);
    for (int i = 0; i < 5000; i++) {
        unsigned long a = rng() >> (rng() % 64), b = rng() >> (rng() % 64);
        ASSERT_EQ(gcd(a, b), std::gcd(a, b)) << a << " " << b;
    }
    EXPECT_EQ(lcm(4, 6), 12u);
    EXPECT_EQ(lcm(0, 6), 0u);
    // Where lcm would give 0 for a zero operand, this variant returns the other one.
    EXPECT_EQ(lcm_not_zero(0, 5), 5u);
    EXPECT_EQ(lcm_not_zero(7, 0), 7u);
    EXPECT_EQ(int_pow(3, 13), 1594323u);
    // The true result 2^64 wraps to 0 in 64 bits.
    EXPECT_EQ(int_pow(2, 64), 0u);
    EXPECT_EQ(int_pow(0, 0), 1u);
    EXPECT_EQ(int_sqrt(15), 3u);
    EXPECT_EQ(int_sqrt(16), 4u);
    EXPECT_EQ(int_sqrt(1), 1u);
    EXPECT_EQ(int_sqrt(~0UL), 4294967295u);
    for (int i = 0; i < 5000; i++) {
        unsigned long x = rng() >> (rng() % 64), r = int_sqrt(x);
        // Together the two checks say that r is the root rounded down. The squares are taken in
        // 128 bits because for r = 4294967295 the square of r + 1 is 2^64.
        ASSERT_LE((u128)r * r, x);
        ASSERT_GT((u128)(r + 1) * (r + 1), x);
    }
}

TEST(Math, Reciprocal)
{
    // The multiplier is 2^32 / 7 rounded up. With the implied top bit, (2^32 + m) / 2^35 lies just
    // above 1/7, where 35 is 32 + sh1 + sh2.
    struct reciprocal_value r7 = reciprocal_value(7);
    EXPECT_EQ(r7.m, 613566757u);
    EXPECT_EQ(r7.sh1, 1);
    EXPECT_EQ(r7.sh2, 2);
    EXPECT_EQ(reciprocal_divide(100, r7), 14u);
    EXPECT_EQ(reciprocal_divide(0xffffffffu, r7), 613566756u);
    struct reciprocal_value r1 = reciprocal_value(1);
    EXPECT_EQ(r1.m, 1u);
    EXPECT_EQ(r1.sh1 + r1.sh2, 0);
    std::mt19937 rng(9);
    for (int i = 0; i < 20000; i++) {
        // The shift varies the size of the divisor and can leave 0, which is replaced by 1.
        u32 d = rng() >> (rng() % 32);
        if (!d)
            d = 1;
        u32 a = rng();
        ASSERT_EQ(reciprocal_divide(a, reciprocal_value(d)), a / d) << a << " / " << d;
    }

    struct reciprocal_value_adv one = reciprocal_value_adv(1, 16);
    EXPECT_EQ(one.m, 1u << 16);
    EXPECT_EQ(one.sh, 0);
    EXPECT_EQ(one.exp, 0);
    EXPECT_TRUE(one.is_wide_m);
    // With 32 bits of precision the reciprocal divides every 32-bit value.
    for (u32 d : { 3u, 7u, 10u, 641u, 1000000u, 0x7fffffffu }) {
        struct reciprocal_value_adv R = reciprocal_value_adv(d, 32);
        for (int i = 0; i < 2000; i++) {
            u32 a = rng();
            u32 q;
            // A wide multiplier has 33 bits and m holds the low 32, so a itself must be added to
            // the high half t of the product. Taking (a - t) / 2 + t gives half of that sum within
            // 32 bits, and the last shift is then one shorter. With m = 613566757 and sh = 3, a =
            // 100 gives t = 14, then 43 + 14 = 57, and 57 >> 2 = 14.
            if (R.is_wide_m) {
                u64 t = ((u64)a * R.m) >> 32;
                q = (u32)(((a - t) / 2 + t) >> (R.sh - 1));
            } else {
                // The whole multiplier fits in m, so the high half of the product just needs the
                // final shift.
                q = (u32)(((u64)a * R.m) >> 32 >> R.sh);
            }
            ASSERT_EQ(q, a / d) << a << " / " << d;
        }
    }
    int warns = host_warnings();
    // One above 2^31 is the smallest divisor whose rounded-up logarithm is 32. The test looks at
    // the warning and ignores the result.
    reciprocal_value_adv(0x80000001u, 32);
    EXPECT_EQ(host_warnings(), warns + 1);
    EXPECT_NE(host_log_take().find("ceil(log2(0x80000001)) == 32, reciprocal_value_adv doesn't support"),
              std::string::npos);
}

TEST(Math, RationalBestApproximation)
{
    unsigned long n, d;
    struct {
        // The given fraction, the limits for numerator and denominator, and the wanted result. In
        // the last case 7/1 exceeds the numerator limit of 5, so the nearest allowed value is 5/1.
        unsigned long gn, gd, mn, md, wn, wd;
    } cases[] = {
        { 31415, 10000, 255, 255, 245, 78 }, { 355, 113, 1000, 1000, 355, 113 },
        { 1, 3, 10, 10, 1, 3 },              { 0, 5, 10, 10, 0, 1 },
        { 7, 1, 5, 5, 5, 1 },
    };
    for (auto &c : cases) {
        rational_best_approximation(c.gn, c.gd, c.mn, c.md, &n, &d);
        EXPECT_EQ(n, c.wn) << c.gn << "/" << c.gd;
        EXPECT_EQ(d, c.wd) << c.gn << "/" << c.gd;
    }
    // Against a brute-force search of the closest fraction within the limits.
    std::mt19937 rng(2);
    for (int i = 0; i < 300; i++) {
        // Adding 1 keeps both terms and the limit above 0, so a valid fraction exists for each
        // input.
        unsigned long gn = rng() % 100000 + 1, gd = rng() % 100000 + 1, mx = rng() % 60 + 1;
        rational_best_approximation(gn, gd, mx, mx, &n, &d);
        ASSERT_LE(n, mx);
        ASSERT_LE(d, mx);
        ASSERT_GT(d, 0u);
        long double x = (long double)gn / gd, got = std::fabs((long double)n / d - x), best = 1e30;
        for (unsigned long dd = 1; dd <= mx; dd++)
            for (unsigned long nn = 0; nn <= mx; nn++)
                best = std::min(best, std::fabs((long double)nn / dd - x));
        // Compares distances and not the fractions themselves, since two fractions can be equally
        // close. The small relative margin absorbs floating-point rounding.
        ASSERT_LE(got, best * (1 + 1e-12L)) << gn << "/" << gd << " max " << mx << " got " << n << "/" << d;
    }
}

TEST(Math, SoftwareHweight)
{
    EXPECT_EQ(__sw_hweight64(~0ULL), 64u);
    std::mt19937_64 rng(1);
    for (int i = 0; i < 1000; i++) {
        u64 w = rng();
        ASSERT_EQ(__sw_hweight64(w), (unsigned long)__builtin_popcountll(w));
        ASSERT_EQ(__sw_hweight32((u32)w), (unsigned)__builtin_popcount((u32)w));
        // The unmasked word is passed on purpose: the narrow versions must ignore the bits above
        // their width.
        ASSERT_EQ(__sw_hweight16((u32)w), (unsigned)__builtin_popcount((u32)w & 0xffff));
        ASSERT_EQ(__sw_hweight8((u32)w), (unsigned)__builtin_popcount((u32)w & 0xff));
    }
}

TEST(Math, LinearRanges)
{
    // The value is 600000 + selector * 12500 for selectors 0 to 80, so the top is 1600000. The
    // target 612000 lies between selector 0 (600000) and selector 1 (612500), hence 1 from the
    // high search and 0 from the low one.
    linear_range r = { 600000, 0, 80, 12500 };
    unsigned int sel, val;
    bool found;
    EXPECT_EQ(linear_range_get_selector_high(&r, 612000, &sel, &found), 0);
    EXPECT_TRUE(found);
    EXPECT_EQ(sel, 1u);
    EXPECT_EQ(linear_range_get_selector_low(&r, 612000, &sel, &found), 0);
    EXPECT_EQ(sel, 0u);
    EXPECT_EQ(linear_range_get_max_value(&r), 1600000u);
    EXPECT_EQ(linear_range_get_selector_high(&r, 1600001, &sel, &found), -EINVAL);
    // Below the range the high search still succeeds, with the lowest selector and found false.
    // The low search fails there, as no value is at or below the target. Above the range the roles
    // swap.
    EXPECT_EQ(linear_range_get_selector_high(&r, 100, &sel, &found), 0);
    EXPECT_FALSE(found);
    EXPECT_EQ(sel, 0u);
    EXPECT_EQ(linear_range_get_selector_low(&r, 100, &sel, &found), -EINVAL);
    EXPECT_EQ(linear_range_get_selector_low(&r, 2000000, &sel, &found), 0);
    EXPECT_FALSE(found);
    EXPECT_EQ(sel, 80u);
    // This variant has no error result: a target beyond the end is clamped to the last selector.
    linear_range_get_selector_within(&r, 2000000, &sel);
    EXPECT_EQ(sel, 80u);
    linear_range_get_selector_within(&r, 625000, &sel);
    EXPECT_EQ(sel, 2u);
    EXPECT_EQ(linear_range_get_value(&r, 81, &val), -EINVAL);
    EXPECT_EQ(linear_range_get_value(&r, 2, &val), 0);
    EXPECT_EQ(val, 625000u);

    // Selectors 0 to 3 give 100 to 130 and 4 to 7 give 200 to 350. A value counts from its own
    // range's first selector, so selector 5 is 200 + (5 - 4) * 50 = 250.
    linear_range arr[] = { { 100, 0, 3, 10 }, { 200, 4, 7, 50 } };
    EXPECT_EQ(linear_range_values_in_range_array(arr, 2), 8u);
    EXPECT_EQ(linear_range_values_in_range_array(arr, 0), 0u);
    EXPECT_EQ(linear_range_values_in_range(nullptr), 0u);
    EXPECT_EQ(linear_range_get_value_array(arr, 2, 5, &val), 0);
    EXPECT_EQ(val, 250u);
    EXPECT_EQ(linear_range_get_value_array(arr, 2, 8, &val), -EINVAL);
    // The largest value not above 260 is 250, in the second range, so the search must not settle
    // for 130 in the first.
    EXPECT_EQ(linear_range_get_selector_low_array(arr, 2, 260, &sel, &found), 0);
    EXPECT_TRUE(found);
    EXPECT_EQ(sel, 5u);
    EXPECT_EQ(linear_range_get_selector_low_array(arr, 2, 50, &sel, &found), -EINVAL);
    EXPECT_EQ(linear_range_get_selector_low_array(arr, 0, 150, &sel, &found), -EINVAL);
}

// Reference model of the packing layout: value bit k goes to field bit
// endbit + k, which lives in a byte and bit given by the quirks.
void model_locate(int bit, size_t len, u8 quirks, size_t *byte, int *pos)
{
    // Without quirks the buffer is big-endian, with bits 7 to 0 in the last byte. For len 8 and
    // bit 10 this gives 8 - 1 - 1 = 6.
    size_t i = len - 1 - bit / 8;
    // Mirrors the byte inside its 4-byte word: 6 is byte 2 of word 1 and becomes 4 + 3 - 2 = 5.
    if (quirks & QUIRK_LITTLE_ENDIAN)
        i = (i / 4) * 4 + 3 - i % 4;
    // Reverses the order of the words and keeps the place inside the word: 5 becomes (2 - 1 - 1) *
    // 4 + 1 = 1. This needs a length that is a multiple of 4.
    if (quirks & QUIRK_LSW32_IS_FIRST)
        i = (len / 4 - 1 - i / 4) * 4 + i % 4;
    *byte = i;
    *pos = (quirks & QUIRK_MSB_ON_THE_RIGHT) ? 7 - bit % 8 : bit % 8;
}

TEST(Packing, ExamplesAndErrors)
{
    u8 buf[2] = { 0x12, 0x34 };
    u64 v = 99;
    // Bits 15 to 8 of a two-byte buffer are its first byte, 0x12.
    EXPECT_EQ(packing(buf, &v, 15, 8, 2, UNPACK, 0), 0);
    EXPECT_EQ(v, 0x12u);
    v = 0x1ff;
    // The value 0x1ff needs 9 bits and the field has 8.
    EXPECT_EQ(packing(buf, &v, 15, 8, 2, PACK, 0), -ERANGE);
    EXPECT_EQ(packing(buf, &v, 7, 8, 2, PACK, 0), -EINVAL);
    u8 big[16] = {};
    // Bits 100 to 30 are 71 bits, more than the 64-bit value can carry.
    EXPECT_EQ(packing(big, &v, 100, 30, 16, UNPACK, 0), -ERANGE);
    // A field past the end of the buffer is refused rather than written.
    EXPECT_EQ(packing(buf, &v, 16, 8, 2, PACK, 0), -EINVAL);
    // The field lies within 16 bits, but the quirk mirrors bytes in groups of four: the last byte,
    // index 1, would move to index 2, outside the buffer.
    EXPECT_EQ(packing(buf, &v, 8, 0, 2, PACK, QUIRK_LITTLE_ENDIAN), -EINVAL);
    // Full 64-bit fields take any value.
    v = ~0ULL;
    EXPECT_EQ(packing(big, &v, 63, 0, 16, PACK, 0), 0);
}

TEST(Packing, AgainstBitModel)
{
    std::mt19937_64 rng(4);
    for (int i = 0; i < 4000; i++) {
        // Lengths of 8, 12 or 16, as the word quirks in the model need whole 4-byte words.
        const size_t len = 8 + 4 * (rng() % 3);
        u8 quirks = rng() % 8;
        int endbit = rng() % (len * 8);
        int width = 1 + rng() % 64;
        // A field that would run past the last bit is cut there, and the width is worked out again
        // to match.
        int startbit = std::min<int>(endbit + width - 1, len * 8 - 1);
        width = startbit - endbit + 1;
        // Width 64 is handled apart because shifting a 64-bit value by 64 is undefined.
        u64 val = rng() & (width == 64 ? ~0ULL : (1ULL << width) - 1);
        std::vector<u8> buf(len), want(len);
        // Both buffers start with the same random bytes, so comparing them also proves that
        // packing leaves the bits outside the field alone.
        for (size_t k = 0; k < len; k++)
            buf[k] = want[k] = (u8)rng();
        for (int k = 0; k < width; k++) {
            size_t byte;
            int pos;
            model_locate(endbit + k, len, quirks, &byte, &pos);
            want[byte] = (u8)((want[byte] & ~(1 << pos)) | (((val >> k) & 1) << pos));
        }
        u64 v = val;
        ASSERT_EQ(packing(buf.data(), &v, startbit, endbit, len, PACK, quirks), 0);
        ASSERT_EQ(buf, want) << "quirks " << (int)quirks << " " << startbit << ":" << endbit;
        u64 back = 0;
        ASSERT_EQ(packing(buf.data(), &back, startbit, endbit, len, UNPACK, quirks), 0);
        ASSERT_EQ(back, val);
    }
}

// Reference ones'-complement sum of big-endian 16-bit words.
u32 ref_sum(const u8 *p, size_t n)
{
    u64 s = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        s += (p[i] << 8) | p[i + 1];
    // An odd last byte is the high half of a word whose low half is 0.
    if (n & 1)
        s += p[n - 1] << 8;
    // One fold can carry again: 0x1ffff becomes 0x10000 and then 1, so the loop runs until 16 bits
    // are left.
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (u32)s;
}

TEST(Checksum, MatchesReference)
{
    std::mt19937 rng(8);
    for (int i = 0; i < 500; i++) {
        std::vector<u8> b(rng() % 200);
        for (auto &x : b)
            x = (u8)rng();
        u16 want = (u16)~ref_sum(b.data(), b.size());
        u16 got = ip_compute_csum(b.data(), (int)b.size());
        ASSERT_EQ(swab16(got), want); // stored in memory order
        ASSERT_EQ(csum_fold(csum_partial(b.data(), (int)b.size(), 0)), got);
    }
    // End-around carry of the partial sum.
    u8 ff[2] = { 0xff, 0xff };
    // The sum 0xffffffff + 0xffff is 0x10000fffe; adding the carry back at the bottom gives
    // 0xffff.
    EXPECT_EQ(csum_partial(ff, 2, 0xffffffffu), 0xffffu);

    // Pseudo-header of a UDP datagram 10.0.0.1 -> 10.0.0.2, length 12, with
    // the rest of the datagram's sum 0: checked against the folded reference.
    u8 ph[12] = { 10, 0, 0, 1, 10, 0, 0, 2, 0, 17, 0, 12 };
    // Copied bytewise so that the addresses keep their network order in memory, just as in the
    // reference buffer. The 17 passed below is the protocol number of UDP.
    u32 saddr, daddr;
    memcpy(&saddr, ph, 4);
    memcpy(&daddr, ph + 4, 4);
    u16 folded = csum_fold(csum_tcpudp_nofold(saddr, daddr, 12, 17, 0));
    EXPECT_EQ(swab16(folded), (u16)~ref_sum(ph, sizeof(ph)));
}

TEST(Prandom, SequenceAndBytes)
{
    // These are the smallest values the four state words may have; the seeding test below checks
    // the same bounds.
    prandom_state s = { 2, 8, 16, 128 };
    std::set<u32> seen;
    for (int i = 0; i < 1000; i++) {
        u32 v = prandom_u32_state(&s);
        EXPECT_NE(v, 0u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_GE(s.s1, 2u);

    // The same seed gives the same sequence; the first output of the
    // minimum seed follows from the four recurrences by hand.
    prandom_state a = { 2, 8, 16, 128 }, b = a;
    // The mask drops the low bits that do not take part in the recurrence. Here the left part is 2
    // << 18 = 524288 and the right part is 130 >> 13 = 0.
    u32 s1 = ((2u & 0xfffffffeu) << 18) ^ (((2u << 6) ^ 2u) >> 13);
    u32 s2 = ((8u & 0xfffffff8u) << 2) ^ (((8u << 2) ^ 8u) >> 27);
    u32 s3 = ((16u & 0xfffffff0u) << 7) ^ (((16u << 13) ^ 16u) >> 21);
    u32 s4 = ((128u & 0xffffff80u) << 13) ^ (((128u << 3) ^ 128u) >> 12);
    EXPECT_EQ(prandom_u32_state(&a), s1 ^ s2 ^ s3 ^ s4);
    prandom_u32_state(&b);

    // 7 bytes: one whole word and three bytes of the next output.
    prandom_state c = a;
    // The copy c draws the two words that filling 7 bytes from a should use up.
    u32 w0 = prandom_u32_state(&c), w1 = prandom_u32_state(&c);
    // The last byte is a guard that shows an eighth byte is not written.
    u8 out[8] = { 0, 0, 0, 0, 0, 0, 0, 0xee };
    prandom_bytes_state(&a, out, 7);
    EXPECT_EQ(memcmp(out, &w0, 4), 0);
    // The tail takes the second word from its lowest byte upwards.
    EXPECT_EQ(out[4], (u8)w1);
    EXPECT_EQ(out[5], (u8)(w1 >> 8));
    EXPECT_EQ(out[6], (u8)(w1 >> 16));
    EXPECT_EQ(out[7], 0xee);
    // Both states match, so a partly used word still costs one full step of the generator.
    EXPECT_EQ(memcmp(&a, &c, sizeof(a)), 0);
}

TEST(Prandom, SeedFullState)
{
    prandom_state *pcpu = alloc_percpu(prandom_state);
    ASSERT_NE(pcpu, nullptr);
    prandom_seed_full_state(pcpu);
    int cpu;
    std::set<u32> firsts;
    for_each_possible_cpu(cpu) {
        prandom_state *s = per_cpu_ptr(pcpu, cpu);
        // Each CPU's state has to respect the minimums; a word below its bound would lose all its
        // bits to the mask and stay stuck at 0.
        EXPECT_GE(s->s1, 2u);
        EXPECT_GE(s->s2, 8u);
        EXPECT_GE(s->s3, 16u);
        EXPECT_GE(s->s4, 128u);
        firsts.insert(prandom_u32_state(s));
    }
    // The set merges duplicates, so this size means that no two CPUs start with the same output.
    EXPECT_EQ(firsts.size(), (size_t)nr_cpu_ids);
    free_percpu(pcpu);
}

} // namespace
