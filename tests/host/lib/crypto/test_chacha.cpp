// ChaCha20 block function: the published quarter-round/block example (key
// 00..1f, nonce 00 00 00 09 00 00 00 4a 00 00 00 00, counter 1), and key
// streams of an independent implementation over random keys and nonces.
#include <ovrel/crypto/chacha.h>
#include <gtest/gtest.h>
#include <cstring>
#include "crypto_vectors.h"

namespace {
u32 le32(const u8 *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((u32)p[3] << 24); }

void make_state(u32 *state, const u8 *key, u32 counter, const u8 *nonce)
{
    u32 k[8], iv[4];
    for (int i = 0; i < 8; i++)
        k[i] = le32(key + 4 * i);
    iv[0] = counter;
    for (int i = 0; i < 3; i++)
        iv[1 + i] = le32(nonce + 4 * i);
    chacha_init(state, k, iv);
}
} // namespace

TEST(Chacha, PublishedBlock)
{
    static const u8 expect[64] = {
        0x10, 0xf1, 0xe7, 0xe4, 0xd1, 0x3b, 0x59, 0x15, 0x50, 0x0f, 0xdd, 0x1f, 0xa3, 0x20, 0x71, 0xc4,
        0xc7, 0xd1, 0xf4, 0xc7, 0x33, 0xc0, 0x68, 0x03, 0x04, 0x22, 0xaa, 0x9a, 0xc3, 0xd4, 0x6c, 0x4e,
        0xd2, 0x82, 0x64, 0x46, 0x07, 0x9f, 0xaa, 0x09, 0x14, 0xc2, 0xd7, 0x05, 0xd9, 0x8b, 0x02, 0xa2,
        0xb5, 0x12, 0x9c, 0xd1, 0xde, 0x16, 0x4e, 0xb9, 0xcb, 0xd0, 0x83, 0xe8, 0xa2, 0x50, 0x3c, 0x4e,
    };
    u8 key[32], nonce[12] = { 0, 0, 0, 0x09, 0, 0, 0, 0x4a, 0, 0, 0, 0 }, out[64];
    for (int i = 0; i < 32; i++)
        key[i] = (u8)i;
    u32 state[16];
    make_state(state, key, 1, nonce);
    chacha_block_generic(state, out, 20);
    EXPECT_EQ(0, memcmp(out, expect, 64));
    // the block advances the counter word only
    EXPECT_EQ(2u, state[12]);
    EXPECT_EQ(0x09000000u, state[13]);
}

TEST(Chacha, MatchesIndependentKeyStream)
{
    for (const auto &v : kChachaVectors) {
        u32 state[16];
        make_state(state, (const u8 *)v.key, v.counter, (const u8 *)v.nonce);
        for (unsigned b = 0; b < v.blocks; b++) {
            u8 out[64];
            chacha_block_generic(state, out, 20);
            EXPECT_EQ(0, memcmp(out, v.stream + 64 * b, 64)) << "counter " << v.counter << " block " << b;
        }
    }
}

// HChaCha: the extended-nonce example (key 00..1f, 16-byte nonce
// 00000009 0000004a 00000000 31415927); the permuted first and last rows,
// without the input added back.
TEST(Chacha, HChachaPublishedExample)
{
    u8 key[32], nonce[16] = {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x4a,
                             0x00, 0x00, 0x00, 0x00, 0x31, 0x41, 0x59, 0x27};
    for (int i = 0; i < 32; i++)
        key[i] = (u8)i;
    u32 k[8], iv[4], state[16], out[8];
    for (int i = 0; i < 8; i++)
        k[i] = le32(key + 4 * i);
    for (int i = 0; i < 4; i++)
        iv[i] = le32(nonce + 4 * i);
    chacha_init(state, k, iv);
    hchacha_block_generic(state, out, 20);
    static const u32 expect[8] = {0x423b4182, 0xfe7bb227, 0x50420ed3, 0x737d878a,
                                  0xd5e4f9a0, 0x53a8748a, 0x13c42ec1, 0xdcecd326};
    EXPECT_EQ(0, memcmp(out, expect, sizeof(expect)));

    // every output word depends on the nonce
    u32 out2[8];
    state[13] ^= 1;
    hchacha_block_generic(state, out2, 20);
    for (int i = 0; i < 8; i++)
        EXPECT_NE(out[i], out2[i]) << i;
}

// The block counter is word 12 alone: it wraps without carrying into 13.
TEST(Chacha, CounterWrapsWithoutCarry)
{
    u32 state[16] = {};
    chacha_init_consts(state);
    state[12] = 0xffffffffu;
    state[13] = 77;
    u8 out[64];
    chacha_block_generic(state, out, 20);
    EXPECT_EQ(0u, state[12]);
    EXPECT_EQ(77u, state[13]);
}
