// BLAKE2s: the published "abc" digest and self-test (a hash over plain and
// keyed digests of every length pair), and digests of an independent
// implementation over random keys and messages, fed whole and in pieces.
#include <ovrel/crypto/blake2s.h>
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "crypto_vectors.h"

namespace {
std::vector<u8> selftest_seq(size_t len, u32 seed)
{
    u32 a = 0xDEAD4BADu * seed, b = 1;
    std::vector<u8> out(len);
    for (size_t i = 0; i < len; i++) {
        u32 t = a + b;
        a = b;
        b = t;
        out[i] = (u8)(t >> 24);
    }
    return out;
}
} // namespace

TEST(Blake2s, PublishedDigests)
{
    static const u8 abc[32] = {
        0x50, 0x8c, 0x5e, 0x8c, 0x32, 0x7c, 0x14, 0xe2, 0xe1, 0xa7, 0x2b, 0xa3, 0x4e, 0xeb, 0x45, 0x2f,
        0x37, 0x45, 0x8b, 0x20, 0x9e, 0xd6, 0x3a, 0x29, 0x4d, 0x99, 0x9b, 0x4c, 0x86, 0x67, 0x59, 0x82,
    };
    u8 out[32];
    blake2s(out, (const u8 *)"abc", nullptr, 32, 3, 0);
    EXPECT_EQ(0, memcmp(out, abc, 32));

    static const u8 grand[32] = {
        0x6a, 0x41, 0x1f, 0x08, 0xce, 0x25, 0xad, 0xcd, 0xfb, 0x02, 0xab, 0xa6, 0x41, 0x45, 0x1c, 0xec,
        0x53, 0xc5, 0x98, 0xb2, 0x4f, 0x4f, 0xc7, 0x87, 0xfb, 0xdc, 0x88, 0x79, 0x7f, 0x4c, 0x1d, 0xfe,
    };
    blake2s_state all;
    blake2s_init(&all, 32);
    for (size_t outlen : { 16, 20, 28, 32 }) {
        for (size_t inlen : { 0, 3, 64, 65, 255, 1024 }) {
            auto in = selftest_seq(inlen, (u32)inlen);
            u8 md[32];
            blake2s(md, in.data(), nullptr, outlen, inlen, 0);
            blake2s_update(&all, md, outlen);
            auto key = selftest_seq(outlen, (u32)outlen);
            blake2s(md, in.data(), key.data(), outlen, inlen, outlen);
            blake2s_update(&all, md, outlen);
        }
    }
    blake2s_final(&all, out);
    EXPECT_EQ(0, memcmp(out, grand, 32));
}

TEST(Blake2s, MatchesIndependentDigests)
{
    for (const auto &v : kBlake2sVectors) {
        const u8 *in = (const u8 *)v.in;
        u8 out[32];
        blake2s(out, in, (const u8 *)v.key, 32, v.inlen, v.keylen);
        EXPECT_EQ(0, memcmp(out, v.digest, 32)) << "len " << v.inlen << " key " << v.keylen;

        // the same message in uneven pieces, crossing block edges
        blake2s_state s;
        blake2s_init_key(&s, 32, v.keylen ? v.key : nullptr, v.keylen);
        size_t pos = 0, step = 1;
        while (pos < v.inlen) {
            size_t n = std::min(step, (size_t)v.inlen - pos);
            blake2s_update(&s, in + pos, n);
            pos += n;
            step = step * 3 + 1;
        }
        blake2s_final(&s, out);
        EXPECT_EQ(0, memcmp(out, v.digest, 32)) << "pieces, len " << v.inlen;
    }
}

// The start-up self-test passes, and the direct multi-block compression
// equals compressing the blocks one at a time.
TEST(Blake2s, StartupSelfTestAndMultiBlockCompress)
{
    EXPECT_TRUE(blake2s_selftest());

    u8 blocks[3 * BLAKE2S_BLOCK_SIZE];
    for (size_t i = 0; i < sizeof(blocks); i++)
        blocks[i] = (u8)(i * 29);
    blake2s_state a, b;
    blake2s_init(&a, 32);
    blake2s_init(&b, 32);
    blake2s_compress(&a, blocks, 3, BLAKE2S_BLOCK_SIZE);
    for (int i = 0; i < 3; i++)
        blake2s_compress_generic(&b, blocks + i * BLAKE2S_BLOCK_SIZE, 1, BLAKE2S_BLOCK_SIZE);
    EXPECT_EQ(0, memcmp(&a, &b, sizeof(a)));
    EXPECT_EQ(3u * BLAKE2S_BLOCK_SIZE, a.t[0]);
}
