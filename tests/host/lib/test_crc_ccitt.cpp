// CRC-CCITT (both forms) and CRC-8 tables against the check values and
// Python's binascii.crc_hqx (the non-reflected form).
#include <ovrel/crc-ccitt.h>
#include <ovrel/crc8.h>
#include <gtest/gtest.h>

static const u8 digits[] = "123456789";

TEST(CrcCcitt, CheckValuesAndEmptyInput)
{
    EXPECT_EQ(0x2189, crc_ccitt(0, digits, 9));
    EXPECT_EQ(0x29b1, crc_ccitt_false(0xffff, digits, 9));
    // binascii.crc_hqx(b"123456789", 0) == 0x31c3
    EXPECT_EQ(0x31c3, crc_ccitt_false(0, digits, 9));
    EXPECT_EQ(0x1234, crc_ccitt(0x1234, digits, 0));
    EXPECT_EQ(0x1234, crc_ccitt_false(0x1234, digits, 0));
    // pieces chain
    EXPECT_EQ(crc_ccitt(0, digits, 9), crc_ccitt(crc_ccitt(0, digits, 4), digits + 4, 5));
}

TEST(Crc8, PopulatedTables)
{
    u8 msb[CRC8_TABLE_SIZE], lsb[CRC8_TABLE_SIZE];
    crc8_populate_msb(msb, 0x07);
    EXPECT_EQ(0x07, msb[1]);
    EXPECT_EQ(0x89, msb[0x80]);
    crc8_populate_lsb(lsb, 0x8c);
    EXPECT_EQ(0x8c, lsb[0x80]);

    // every entry against a bit-at-a-time CRC of the single byte
    for (unsigned i = 0; i < 256; i++) {
        u8 m = (u8)i, l = (u8)i;
        for (int b = 0; b < 8; b++) {
            m = (u8)((m << 1) ^ ((m & 0x80) ? 0x07 : 0));
            l = (u8)((l >> 1) ^ ((l & 1) ? 0x8c : 0));
        }
        ASSERT_EQ(m, msb[i]) << i;
        ASSERT_EQ(l, lsb[i]) << i;
    }
    EXPECT_EQ(0xf4, crc8(msb, digits, 9, 0)); // CRC-8 check value
    EXPECT_EQ(0xa1, crc8(lsb, digits, 9, 0)); // CRC-8/MAXIM check value
    EXPECT_EQ(0x5a, crc8(msb, digits, 0, 0x5a));
}
