// CRC routines against the published check values and the combination rule.
#include <ovrel/crc32.h>

// Checks the little-endian, big-endian and Castagnoli CRC-32 routines in three ways: against
// published values, against a slow bitwise loop, and by joining the CRCs of two halves. The
// routines neither set the seed nor invert the result, so the callers here do both where a
// standard value is wanted.
static const u8 digits[] = "123456789";

TEST(Crc32, PublishedCheckValues)
{
    EXPECT_EQ(~crc32_le(~0u, digits, 9), 0xcbf43926u);
    EXPECT_EQ(~__crc32c_le(~0u, digits, 9), 0xe3069283u);
    EXPECT_EQ(~crc32_be(~0u, digits, 9), 0xfc891918u);
}

TEST(Crc32, EmptyInputKeepsSeed)
{
    EXPECT_EQ(crc32_le(0x1234u, digits, 0), 0x1234u);
    EXPECT_EQ(crc32_be(0x1234u, digits, 0), 0x1234u);
    EXPECT_EQ(crc32_le_shift(0x1234u, 0), 0x1234u);
}

// Every length and alignment agrees with a bit-at-a-time reference, which
// catches slicing and alignment-prologue faults.
TEST(Crc32, SlicingMatchesBitwiseReference)
{
    // The largest offset and length need 7 + 100 = 107 bytes, which fits.
    u8 buf[128];
    for (unsigned i = 0; i < sizeof(buf); i++)
        buf[i] = (u8)(i * 37 + 11);
    for (unsigned off = 0; off < 8; off++)
        for (unsigned len = 0; len <= 100; len++) {
            u32 ref = 0xffffffffu;
            for (unsigned i = 0; i < len; i++) {
                // The reflected form feeds bytes in at the low end and shifts right.
                ref ^= buf[off + i];
                for (int b = 0; b < 8; b++)
                    ref = (ref >> 1) ^ ((ref & 1) ? 0xedb88320u : 0);
            }
            ASSERT_EQ(crc32_le(0xffffffffu, buf + off, len), ref) << off << " " << len;
            u32 refbe = 0xffffffffu;
            for (unsigned i = 0; i < len; i++) {
                // The other form feeds them in at the top byte and shifts left, with the
                // polynomial's bits in mirrored order.
                refbe ^= (u32)buf[off + i] << 24;
                for (int b = 0; b < 8; b++)
                    refbe = (refbe << 1) ^ ((refbe & 0x80000000u) ? 0x04c11db7u : 0);
            }
            ASSERT_EQ(crc32_be(0xffffffffu, buf + off, len), refbe) << off << " " << len;
        }
}

TEST(Crc32, ShiftCombinesHalves)
{
    u8 buf[64];
    for (unsigned i = 0; i < sizeof(buf); i++)
        buf[i] = (u8)(i ^ 0x5a);
    // Splits at 0 and 64 leave one half empty.
    for (unsigned split : {0u, 3u, 17u, 64u}) {
        u32 a = crc32_le(0, buf, split), b = crc32_le(0, buf + split, 64 - split);
        // Shifting a by the length of the second half acts as if that many zero bytes followed it;
        // xor then adds the second half. This works because b starts from seed 0.
        EXPECT_EQ(crc32_le_shift(a, 64 - split) ^ b, crc32_le(0, buf, 64));
        u32 c = __crc32c_le(0, buf, split), d = __crc32c_le(0, buf + split, 64 - split);
        EXPECT_EQ(__crc32c_le_shift(c, 64 - split) ^ d, __crc32c_le(0, buf, 64));
    }
}
