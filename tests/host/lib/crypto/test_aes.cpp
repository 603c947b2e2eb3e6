// AES single blocks: the FIPS 197 examples, blocks from an independent
// implementation for every key size, in-place use and the key-size checks.
#include <ovrel/crypto/aes.h>
#include <gtest/gtest.h>
#include <cstring>
#include "lib_vectors.h"

namespace {
const u8 fips_plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
} // namespace

TEST(Aes, Fips197AppendixC)
{
    struct {
        unsigned keylen;
        u8 cipher[16];
    } cases[] = {
        {16, {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a}},
        {24, {0xdd, 0xa9, 0x7c, 0xa4, 0x86, 0x4c, 0xdf, 0xe0, 0x6e, 0xaf, 0x70, 0xa0, 0xec, 0x0d, 0x71, 0x91}},
        {32, {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf, 0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89}},
    };
    for (auto &c : cases) {
        u8 key[32];
        // The example keys count up from 00, so the 16-byte key ends in 0f and the 32-byte one in
        // 1f. Bytes of key beyond keylen stay unset and must not influence the result.
        for (unsigned i = 0; i < c.keylen; i++)
            key[i] = (u8)i;
        aes_key_ctx ctx;
        ASSERT_EQ(0, aes_expandkey(&ctx, key, c.keylen));
        EXPECT_EQ(c.keylen, ctx.key_len);
        // The round count is the key length in 32-bit words plus 6: 16 bytes are 4 words and give
        // 10, 32 bytes are 8 words and give 14.
        EXPECT_EQ(aes_rounds(c.keylen), c.keylen == 16 ? 10 : c.keylen == 24 ? 12 : 14);
        u8 out[16], back[16];
        aes_encrypt(&ctx, out, fips_plain);
        EXPECT_EQ(0, memcmp(out, c.cipher, 16)) << "key " << c.keylen;
        aes_decrypt(&ctx, back, out);
        EXPECT_EQ(0, memcmp(back, fips_plain, 16)) << "key " << c.keylen;

        // in place, from an odd address
        u8 buf[17];
        // The 17th byte makes room for a whole block at offset 1. With source and destination
        // equal, a cipher that stored output before it had read all 16 input bytes would fail
        // here.
        memcpy(buf + 1, fips_plain, 16);
        aes_encrypt(&ctx, buf + 1, buf + 1);
        EXPECT_EQ(0, memcmp(buf + 1, c.cipher, 16));
        aes_decrypt(&ctx, buf + 1, buf + 1);
        EXPECT_EQ(0, memcmp(buf + 1, fips_plain, 16));
    }
}

TEST(Aes, MatchesIndependentImplementation)
{
    for (auto &v : kAesVectors) {
        aes_key_ctx ctx;
        ASSERT_EQ(0, aes_expandkey(&ctx, (const u8 *)v.key, v.keylen));
        u8 out[16];
        aes_encrypt(&ctx, out, (const u8 *)v.plain);
        EXPECT_EQ(0, memcmp(out, v.cipher, 16));
        // This decrypts the vector's ciphertext, not the output of the call above, so a mistake
        // made alike in both directions cannot cancel itself out.
        aes_decrypt(&ctx, out, (const u8 *)v.cipher);
        EXPECT_EQ(0, memcmp(out, v.plain, 16));
    }
}

TEST(Aes, BadKeySizeLeavesContextAlone)
{
    // One byte longer than the largest valid key, so that the 33-byte attempt still names memory
    // inside the array.
    u8 key[33] = {};
    for (unsigned len : {0u, 15u, 17u, 23u, 31u, 33u}) {
        aes_key_ctx ctx;
        // The fill makes a partial write visible: the length has to be rejected before anything,
        // even key_len, is stored in the context.
        memset(&ctx, 0xa5, sizeof(ctx));
        EXPECT_EQ(-EINVAL, aes_expandkey(&ctx, key, len));
        for (size_t i = 0; i < sizeof(ctx); i++)
            ASSERT_EQ(0xa5, ((u8 *)&ctx)[i]);
    }
}

// InvMixColumns undoes MixColumns on the FIPS 197 column example.
TEST(Aes, InvMixColumnsExample)
{
    // column db 13 53 45 mixes to 8e 4d a1 bc
    EXPECT_EQ(0x455313dbu, inv_mix_columns(0xbca14d8eu));
}
