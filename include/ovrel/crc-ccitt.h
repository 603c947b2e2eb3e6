#pragma once
// 16-bit CRC-CCITT, reflected (polynomial 0x8408) and non-reflected "false"
// (0x1021) forms. No inversion: the caller seeds and finishes.
#include <ovrel/types.h>

extern const u16 crc_ccitt_table[256];
extern const u16 crc_ccitt_false_table[256];

u16 crc_ccitt(u16 crc, const u8 *buffer, size_t len);
u16 crc_ccitt_false(u16 crc, const u8 *buffer, size_t len);

static inline u16 crc_ccitt_byte(u16 crc, u8 c) { return (u16)((crc >> 8) ^ crc_ccitt_table[(crc ^ c) & 0xff]); }
