// Crediting hardware-generator output: whole bits per round, the fraction
// carried, and a carried fraction never credited twice.
#include "../../../../../drivers/char/hw_random/credit.h"
#include <gtest/gtest.h>

TEST(HwrngCredit, WholeBitsAndCarry)
{
    size_t carry = 0;
    // full quality: 8 bits per byte
    EXPECT_EQ(512u, hwrng_credit_bits(&carry, 64, 1024));
    EXPECT_EQ(0u, carry);
    // quality 0 credits nothing
    EXPECT_EQ(0u, hwrng_credit_bits(&carry, 64, 0));
    // 4 bytes at quality 10: 320/1024 bit, carried until a whole bit
    EXPECT_EQ(0u, hwrng_credit_bits(&carry, 4, 10));
    EXPECT_EQ(320u, carry);
    EXPECT_EQ(0u, hwrng_credit_bits(&carry, 4, 10));
    EXPECT_EQ(0u, hwrng_credit_bits(&carry, 4, 10));
    EXPECT_EQ(1u, hwrng_credit_bits(&carry, 4, 10)); // 1280
    EXPECT_EQ(256u, carry);
}

TEST(HwrngCredit, TotalMatchesTheOutput)
{
    // over many rounds the credit is the output's entropy, rounded down
    size_t carry = 0, total = 0;
    for (int i = 0; i < 1000; i++)
        total += hwrng_credit_bits(&carry, 64, 700);
    EXPECT_EQ((size_t)1000 * 64 * 8 * 700 / 1024, total);
}
