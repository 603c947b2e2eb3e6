#pragma once
// 32-bit cyclic redundancy checks. No routine inverts: the caller supplies
// the seed (commonly all ones) and applies any final inversion.
#include <ovrel/types.h>

// C names: the kernel's entry points are assembly that branches to the
// table routines until the CRC32 instructions are known to be usable.
extern "C" {
u32 crc32_le(u32 crc, const u8 *p, size_t len);
u32 __crc32c_le(u32 crc, const u8 *p, size_t len);
u32 crc32_be(u32 crc, const u8 *p, size_t len);
u32 crc32_le_base(u32 crc, const u8 *p, size_t len);
u32 __crc32c_le_base(u32 crc, const u8 *p, size_t len);
u32 crc32_be_base(u32 crc, const u8 *p, size_t len);
}
// The CRC state after len zero bytes: combine pieces as
// shift(crc(A), len(B)) ^ crc(B) for the zero seed.
u32 crc32_le_shift(u32 crc, size_t len);
u32 __crc32c_le_shift(u32 crc, size_t len);
u32 crc32_generic_shift(u32 crc, size_t len, u32 polynomial);
static inline u32 crc32(u32 crc, const void *p, size_t len) { return crc32_le(crc, (const u8 *)p, len); }
