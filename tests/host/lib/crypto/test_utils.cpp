// The constant-time comparison and buffer XOR against plain byte loops.
#include <ovrel/crypto/utils.h>
#include <gtest/gtest.h>
#include <cstring>

TEST(CryptoMemneq, AgreesWithPlainComparison)
{
    u8 a[40], b[40];
    for (size_t len : {0, 1, 2, 3, 4, 5, 6, 7, 8, 15, 16, 17, 31, 33}) {
        for (size_t diff = 0; diff <= len; diff++) { // diff == len: equal
            // Both buffers are refilled each round; otherwise the flips of earlier rounds would
            // pile up.
            for (size_t i = 0; i < sizeof(a); i++)
                a[i] = b[i] = (u8)(i * 13 + 1);
            if (diff < len)
                b[diff] ^= 0x40;
            // memcmp decides what to expect: the ranges start at index 1, so diff 0 flips a byte
            // in front of them and they still compare equal.
            bool equal = memcmp(a + 1, b + 1, len) == 0; // unaligned ranges
            EXPECT_EQ(equal, __crypto_memneq(a + 1, b + 1, len) == 0) << len << " " << diff;
            EXPECT_EQ(!equal, crypto_memneq(a + 1, b + 1, len) != 0);
        }
    }
}

TEST(CryptoXor, StepsAndInPlace)
{
    u8 s1[24], s2[24], dst[24], ref[24];
    for (int i = 0; i < 24; i++) {
        s1[i] = (u8)(i * 7 + 3);
        s2[i] = (u8)(0xf0 - i * 5);
    }
    for (unsigned len = 0; len <= 23; len++) {
        // The fill exposes writes past len. As len stops at 23, at least one guard byte is left in
        // every round.
        memset(dst, 0xee, sizeof(dst));
        __crypto_xor(dst, s1, s2, len);
        for (unsigned i = 0; i < 24; i++)
            ASSERT_EQ(i < len ? (u8)(s1[i] ^ s2[i]) : 0xee, dst[i]) << len << " " << i;

        memcpy(ref, s1, sizeof(ref));
        crypto_xor(ref, s2, len); // dst == src1
        // Only len bytes can match: beyond them ref still holds s1 and dst the fill.
        EXPECT_EQ(0, memcmp(ref, dst, len));
    }
}
