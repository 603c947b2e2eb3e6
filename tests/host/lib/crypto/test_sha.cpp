// SHA-224/256 and the SHA-1 compression against an independent
// implementation, fed whole and in pieces of every size; padding
// boundaries and the wipe after final.
#include <ovrel/crypto/sha1.h>
#include <ovrel/crypto/sha2.h>
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "lib_vectors.h"

TEST(Sha256, PublishedExamples)
{
    static const u8 abc256[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                  0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                  0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    static const u8 empty256[32] = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4,
                                    0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b,
                                    0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
    u8 out[32];
    sha256((const u8 *)"abc", 3, out);
    EXPECT_EQ(0, memcmp(out, abc256, 32));
    // An empty message still costs one compression, of a block that holds nothing but padding.
    sha256((const u8 *)"", 0, out);
    EXPECT_EQ(0, memcmp(out, empty256, 32));
}

TEST(Sha256, MatchesIndependentImplementationInPieces)
{
    for (auto &v : kSha2Vectors) {
        const u8 *in = (const u8 *)v.in;
        u8 out[32];
        sha256(in, v.len, out);
        EXPECT_EQ(0, memcmp(out, v.sha256, 32)) << "len " << v.len;

        // piece sizes that cross the block boundary in every way
        for (unsigned piece : {1u, 7u, 55u, 63u, 64u, 65u, 200u}) {
            // 55 is the longest message whose padding fits in the same block (55 + 1 + 8 = 64). A
            // 200-byte piece holds three whole blocks and leaves 8 bytes over for the next call.
            sha256_hash_state s;
            sha256_state_init(&s);
            // The last piece is cut to what remains: 130 bytes in pieces of 55 go in as 55, 55 and
            // 20. For an empty vector the loop does not run, and final alone must produce the
            // digest.
            for (unsigned off = 0; off < v.len; off += piece)
                sha256_update(&s, in + off, std::min(piece, v.len - off));
            sha256_final(&s, out);
            EXPECT_EQ(0, memcmp(out, v.sha256, 32)) << "len " << v.len << " piece " << piece;

            // SHA-224 runs on the same state object that SHA-256 has just finished with, so its
            // init has to set up everything again.
            sha224_state_init(&s);
            for (unsigned off = 0; off < v.len; off += piece)
                sha224_update(&s, in + off, std::min(piece, v.len - off));
            u8 out224[32];
            memset(out224, 0x5c, sizeof(out224));
            sha224_final(&s, out224);
            EXPECT_EQ(0, memcmp(out224, v.sha224, 28)) << "len " << v.len << " piece " << piece;
            EXPECT_EQ(0x5c, out224[28]); // exactly 28 bytes written
        }
    }
}

TEST(Sha256, FinalWipesState)
{
    sha256_hash_state s;
    sha256_state_init(&s);
    // 15 bytes do not fill a 64-byte block, so they wait in the state as plain text until final
    // pads them. The check below covers the whole structure, buffer included.
    sha256_update(&s, (const u8 *)"secret material", 15);
    u8 out[32];
    sha256_final(&s, out);
    for (size_t i = 0; i < sizeof(s); i++)
        ASSERT_EQ(0, ((u8 *)&s)[i]);
}

// Callers of the bare compression pad for themselves.
TEST(Sha1, TransformWithCallerPadding)
{
    for (auto &v : kSha1Vectors) {
        std::vector<u8> msg((const u8 *)v.in, (const u8 *)v.in + v.len);
        // Taken before padding, because the trailer must hold the length of the message alone.
        // Widening first keeps the product from overflowing 32 bits.
        u64 bits = (u64)v.len * 8;
        msg.push_back(0x80);
        // Stops 8 bytes short of a block end, leaving room for the length. A 3-byte message grows
        // to 4, then 56, then 64; a 56-byte one is already at 57 after the marker and runs on to
        // 120, making two blocks.
        while (msg.size() % 64 != 56)
            msg.push_back(0);
        for (int i = 7; i >= 0; i--)
            msg.push_back((u8)(bits >> (8 * i)));

        u32 digest[5], ws[SHA1_WORKSPACE_WORDS];
        sha1_init(digest);
        // The digest carries the chaining value from block to block, so it is initialised once,
        // outside the loop.
        for (size_t off = 0; off < msg.size(); off += 64)
            sha1_transform(digest, msg.data() + off, ws);
        u8 out[20];
        for (int i = 0; i < 5; i++)
            for (int j = 0; j < 4; j++)
                out[4 * i + j] = (u8)(digest[i] >> (24 - 8 * j));
        EXPECT_EQ(0, memcmp(out, v.digest, 20)) << "len " << v.len;
    }
}
