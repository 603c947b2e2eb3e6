// The condition-code predicates over every combination of N, Z, C and V.
#include <gtest/gtest.h>
#include <asm/cond_checks.h>

static unsigned long flags(bool n, bool z, bool c, bool v)
{
    return (unsigned long)n << 31 | (unsigned long)z << 30 | (unsigned long)c << 29 |
           (unsigned long)v << 28;
}

TEST(CondChecks, KnownStates)
{
    // Z and C set
    const bool zc[16] = {1, 0, 1, 0, 0, 1, 0, 1, 0, 1, 1, 0, 0, 1, 1, 1};
    // N and V set
    const bool nv[16] = {0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 1, 0, 1, 1};
    for (int cc = 0; cc < 16; cc++) {
        EXPECT_EQ(cond_check_table[cc](0x60000000UL), zc[cc]) << cc;
        EXPECT_EQ(cond_check_table[cc](0x90000000UL), nv[cc]) << cc;
    }
}

TEST(CondChecks, PairsAreComplementsAndOtherBitsDoNotMatter)
{
    for (int f = 0; f < 16; f++) {
        unsigned long p = flags(f & 8, f & 4, f & 2, f & 1);
        // the architecture pairs each condition with its inverse (bit 0),
        // except AL/NV which always pass
        for (int cc = 0; cc < 14; cc += 2)
            EXPECT_NE(cond_check_table[cc](p), cond_check_table[cc + 1](p)) << cc << " " << f;
        EXPECT_TRUE(cond_check_table[14](p));
        EXPECT_TRUE(cond_check_table[15](p));
        // mode, IT and the other PSTATE bits are ignored
        for (int cc = 0; cc < 16; cc++)
            EXPECT_EQ(cond_check_table[cc](p), cond_check_table[cc](p | 0x0fffffffUL | 0xf00000000UL));
    }
    // signed comparisons: GE is N == V, GT also needs Z clear
    EXPECT_TRUE(cond_check_table[10](flags(1, 0, 0, 1)));
    EXPECT_FALSE(cond_check_table[10](flags(1, 0, 0, 0)));
    EXPECT_FALSE(cond_check_table[12](flags(0, 1, 0, 0)));
    EXPECT_TRUE(cond_check_table[12](flags(0, 0, 0, 0)));
    // unsigned: HI is C and not Z
    EXPECT_TRUE(cond_check_table[8](flags(0, 0, 1, 0)));
    EXPECT_FALSE(cond_check_table[8](flags(0, 1, 1, 0)));
}
