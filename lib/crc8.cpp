// 8-bit CRCs: a table is filled from the CRCs of the single bits and
// linearity (table[i ^ j] = table[i] ^ table[j]).
#include <ovrel/crc8.h>

void crc8_populate_msb(u8 table[CRC8_TABLE_SIZE], u8 polynomial)
{
    u8 t = 0x80;
    table[0] = 0;
    for (int i = 1; i < CRC8_TABLE_SIZE; i <<= 1) {
        t = (u8)((t << 1) ^ ((t & 0x80) ? polynomial : 0));
        for (int j = 0; j < i; j++)
            table[i + j] = table[j] ^ t;
    }
}

void crc8_populate_lsb(u8 table[CRC8_TABLE_SIZE], u8 polynomial)
{
    u8 t = 1;
    table[0] = 0;
    for (int i = CRC8_TABLE_SIZE >> 1; i; i >>= 1) {
        t = (u8)((t >> 1) ^ ((t & 1) ? polynomial : 0));
        for (int j = 0; j < CRC8_TABLE_SIZE; j += 2 * i)
            table[i + j] = table[j] ^ t;
    }
}

u8 crc8(const u8 table[CRC8_TABLE_SIZE], const u8 *pdata, size_t nbytes, u8 crc)
{
    while (nbytes--)
        crc = table[(crc ^ *pdata++) & 0xff];
    return crc;
}
