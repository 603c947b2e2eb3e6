// SipHash against the published SipHash-2-4 vectors (key 00..0f, messages
// 00, 00 01, ... of lengths 0 to 63), and the half variant against reference
// SipHash-1-3 values for the same key and messages.
#include <ovrel/siphash.h>
#include <gtest/gtest.h>

namespace {
// Checks the keyed hashes in two ways: against tables of known answers, and by comparing different
// entry points on the same data. Both tables are indexed by message length, so entry n belongs to
// the message of bytes 0 to n - 1, and reordering a row breaks its test. The table tests share the
// constant keys below. The last test needs no table, since it brings its own keys and takes the
// byte-wise functions as the reference for the fixed-arity ones.
const u64 kSip24[64] = {
    0x726fdb47dd0e0e31ULL,
    0x74f839c593dc67fdULL,
    0x0d6c8009d9a94f5aULL,
    0x85676696d7fb7e2dULL,
    0xcf2794e0277187b7ULL,
    0x18765564cd99a68dULL,
    0xcbc9466e58fee3ceULL,
    0xab0200f58b01d137ULL,
    0x93f5f5799a932462ULL,
    0x9e0082df0ba9e4b0ULL,
    0x7a5dbbc594ddb9f3ULL,
    0xf4b32f46226bada7ULL,
    0x751e8fbc860ee5fbULL,
    0x14ea5627c0843d90ULL,
    0xf723ca908e7af2eeULL,
    0xa129ca6149be45e5ULL,
    0x3f2acc7f57c29bdbULL,
    0x699ae9f52cbe4794ULL,
    0x4bc1b3f0968dd39cULL,
    0xbb6dc91da77961bdULL,
    0xbed65cf21aa2ee98ULL,
    0xd0f2cbb02e3b67c7ULL,
    0x93536795e3a33e88ULL,
    0xa80c038ccd5ccec8ULL,
    0xb8ad50c6f649af94ULL,
    0xbce192de8a85b8eaULL,
    0x17d835b85bbb15f3ULL,
    0x2f2e6163076bcfadULL,
    0xde4daaaca71dc9a5ULL,
    0xa6a2506687956571ULL,
    0xad87a3535c49ef28ULL,
    0x32d892fad841c342ULL,
    0x7127512f72f27cceULL,
    0xa7f32346f95978e3ULL,
    0x12e0b01abb051238ULL,
    0x15e034d40fa197aeULL,
    0x314dffbe0815a3b4ULL,
    0x027990f029623981ULL,
    0xcadcd4e59ef40c4dULL,
    0x9abfd8766a33735cULL,
    0x0e3ea96b5304a7d0ULL,
    0xad0c42d6fc585992ULL,
    0x187306c89bc215a9ULL,
    0xd4a60abcf3792b95ULL,
    0xf935451de4f21df2ULL,
    0xa9538f0419755787ULL,
    0xdb9acddff56ca510ULL,
    0xd06c98cd5c0975ebULL,
    0xe612a3cb9ecba951ULL,
    0xc766e62cfcadaf96ULL,
    0xee64435a9752fe72ULL,
    0xa192d576b245165aULL,
    0x0a8787bf8ecb74b2ULL,
    0x81b3e73d20b49b6fULL,
    0x7fa8220ba3b2eceaULL,
    0x245731c13ca42499ULL,
    0xb78dbfaf3a8d83bdULL,
    0xea1ad565322a1a0bULL,
    0x60e61c23a3795013ULL,
    0x6606d7e446282b93ULL,
    0x6ca4ecb15c5f91e1ULL,
    0x9f626da15c9625f3ULL,
    0xe51b38608ef25f57ULL,
    0x958a324ceb064572ULL
};
// Full 64-bit results; the half-variant test casts them down, so entry 0 is compared as
// 0x050fc4dc.
const u64 kSip13[20] = {
    0xabac0158050fc4dcULL,
    0xc9f49bf37d57ca93ULL,
    0x82cb9b024dc7d44dULL,
    0x8bf80ab8e7ddf7fbULL,
    0xcf75576088d38328ULL,
    0xdef9d52f49533b67ULL,
    0xc50d2b50c59f22a7ULL,
    0xd3927d989bb11140ULL,
    0x369095118d299a8eULL,
    0x25a48eb36c063de4ULL,
    0x79de85ee92ff097fULL,
    0x70c118c1f94dc352ULL,
    0x78a384b157b4d9a2ULL,
    0x306f760c1229ffa7ULL,
    0x605aa111c0f95d34ULL,
    0xd320d86d2a519956ULL,
    0xcc4fdd1a7d908b66ULL,
    0x9cf2689063dbd80cULL,
    0x8ffc389cb473e63eULL,
    0xf21f9de58d297d1cULL
};
// Key bytes 00 to 0f read as two little-endian words: byte 00 is the lowest of the first word,
// byte 08 the lowest of the second.
const siphash_key_t kKey = {{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL}};
const hsiphash_key_t kHKey = {{0x0706050403020100UL, 0x0f0e0d0c0b0a0908UL}};
} // namespace

TEST(Siphash, PublishedVectors)
{
    // The spare byte in front moves the message to msg + 1, so message byte i sits at index i + 1.
    u8 msg[64 + 1];
    for (int i = 0; i < 64; i++)
        msg[i + 1] = (u8)i;
    // Lengths up to 63 give each possible tail of 0 to 7 bytes after the 8-byte blocks; 63 is
    // seven blocks and a tail of 7.
    for (size_t len = 0; len < 64; len++) {
        EXPECT_EQ(__siphash_unaligned(msg + 1, len, &kKey), kSip24[len]) << len; // unaligned
        // Length 0 still allocates one byte, which stays unset, so the result must not depend on
        // it.
        u8 *copy = new u8[len ? len : 1]; // exact-size heap copy: no read past the end
        memcpy(copy, msg + 1, len);
        EXPECT_EQ(siphash(copy, len, &kKey), kSip24[len]) << len;
        delete[] copy;
    }
}

TEST(Siphash, HalfVariantIsLowHalfOfSipHash13)
{
    u8 msg[20];
    for (int i = 0; i < 20; i++)
        msg[i] = (u8)i;
    // 19 bytes make two full blocks and a tail of 3.
    for (size_t len = 0; len < 20; len++)
        EXPECT_EQ(__hsiphash_unaligned(msg, len, &kHKey), (u32)kSip13[len]) << len;
}

TEST(Siphash, FixedArityMatchesBytes)
{
    siphash_key_t k = {{0x0123456789abcdefULL, 0xfedcba9876543210ULL}};
    hsiphash_key_t hk = {{0x1111222233334444UL, 0x5555666677778888UL}};
    u64 w[4] = {0x1122334455667788ULL, 0x99aabbccddeeff00ULL, 42, 0xffffffffffffffffULL};
    u32 h[4] = {0xdeadbeef, 0x01020304, 7, 0xffffffff};
    // The byte-wise call hashes the words as they lie in memory, so the two sides agree on a
    // little-endian host.
    EXPECT_EQ(siphash_1u64(w[0], &k), siphash(w, 8, &k));
    EXPECT_EQ(siphash_2u64(w[0], w[1], &k), siphash(w, 16, &k));
    EXPECT_EQ(siphash_3u64(w[0], w[1], w[2], &k), siphash(w, 24, &k));
    EXPECT_EQ(siphash_4u64(w[0], w[1], w[2], w[3], &k), siphash(w, 32, &k));
    EXPECT_EQ(siphash_1u32(h[0], &k), siphash(h, 4, &k));
    EXPECT_EQ(siphash_2u32(h[0], h[1], &k), siphash(h, 8, &k));
    // 12 bytes are one 8-byte block plus a 4-byte tail, so the odd word is hashed together with
    // the length in the final block.
    EXPECT_EQ(siphash_3u32(h[0], h[1], h[2], &k), siphash(h, 12, &k));
    EXPECT_EQ(siphash_4u32(h[0], h[1], h[2], h[3], &k), siphash(h, 16, &k));
    EXPECT_EQ(hsiphash_1u32(h[0], &hk), hsiphash(h, 4, &hk));
    EXPECT_EQ(hsiphash_2u32(h[0], h[1], &hk), hsiphash(h, 8, &hk));
    EXPECT_EQ(hsiphash_3u32(h[0], h[1], h[2], &hk), hsiphash(h, 12, &hk));
    EXPECT_EQ(hsiphash_4u32(h[0], h[1], h[2], h[3], &hk), hsiphash(h, 16, &hk));
    // the key matters
    siphash_key_t k2 = k;
    // Flips one bit of the second key word only; a hash that used just the first word would give
    // equal results here.
    k2.key[1] ^= 1;
    EXPECT_NE(siphash_1u64(w[0], &k), siphash_1u64(w[0], &k2));
}
