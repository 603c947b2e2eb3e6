#pragma once
// 8-bit CRCs over a 256-byte table the caller builds for its polynomial.
#include <ovrel/types.h>

#define CRC8_TABLE_SIZE 256
#define CRC8_INIT_VALUE 0xff
#define CRC8_GOOD_VALUE(table) ((table)[0xff])

// Polynomial given most significant bit first.
void crc8_populate_msb(u8 table[CRC8_TABLE_SIZE], u8 polynomial);
// Polynomial given least significant bit first (reflected).
void crc8_populate_lsb(u8 table[CRC8_TABLE_SIZE], u8 polynomial);
u8 crc8(const u8 table[CRC8_TABLE_SIZE], const u8 *pdata, size_t nbytes, u8 crc);
