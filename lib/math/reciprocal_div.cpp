// Reciprocals for division by run-time constants.
#include <ovrel/reciprocal_div.h>
#include <ovrel/bitops.h>
#include <ovrel/bug.h>
#include <ovrel/kernel.h>

struct reciprocal_value reciprocal_value(u32 d)
{
    struct reciprocal_value R;
    int l = fls(d - 1); // ceil(log2(d))
    // For d = 7, l is 3 and m is 2^32 / 7 + 1 = 613566757, with shifts 1 and 2; for d = 1, l and
    // both shifts are 0 and m is 1.
    u64 m = ((1ULL << 32) * ((1ULL << l) - d)) / d + 1;

    R.m = (u32)m;
    R.sh1 = (u8)min(l, 1);
    R.sh2 = (u8)max(l - 1, 0);
    return R;
}

struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec)
{
    struct reciprocal_value_adv R = {};
    u32 l = fls(d - 1), post_shift;
    u64 mlow, mhigh;

    // 2^(32 + l) would not fit in 64 bits.
    if (l == 32) {
        WARN(1, "ceil(log2(0x%08x)) == 32, %s doesn't support such divisor", d, __func__);
        return R;
    }

    post_shift = l;
    mlow = (1ULL << (32 + l)) / d;
    mhigh = ((1ULL << (32 + l)) + (1ULL << (32 + l - prec))) / d;

    // Halving both bounds while they stay apart gives a smaller multiplier and shift.
    for (; post_shift > 0; post_shift--) {
        u64 lo = mlow >> 1, hi = mhigh >> 1;
        if (lo >= hi)
            break;
        mlow = lo;
        mhigh = hi;
    }

    R.m = (u32)mhigh;
    R.sh = (u8)post_shift;
    R.exp = (u8)l;
    // mhigh can need 33 bits; R.m then lacks the top one.
    R.is_wide_m = mhigh > U32_MAX;
    return R;
}
