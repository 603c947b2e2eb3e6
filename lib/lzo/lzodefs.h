#pragma once
// Constants of the LZO1X stream shared by the compressor and decompressor.
#include <ovrel/kernel.h>
#include <ovrel/string.h>

#define LZO_VERSION 1 // version byte of the run-length variant

#define M1_MAX_OFFSET 0x0400
#define M2_MAX_OFFSET 0x0800
#define M3_MAX_OFFSET 0x4000
#define M4_MAX_OFFSET_V0 0xbfff
#define M4_MAX_OFFSET_V1 0xbffe

#define M2_MAX_LEN 8
#define M3_MAX_LEN 33
#define M4_MAX_LEN 9

#define M1_MARKER 0
#define M2_MARKER 64
#define M3_MARKER 32
#define M4_MARKER 16

#define MIN_ZERO_RUN_LENGTH 4
#define MAX_ZERO_RUN_LENGTH (2047 + MIN_ZERO_RUN_LENGTH)

// Longest run of zero bytes in a length extension whose sum still fits a size_t.
#define MAX_255_COUNT ((((size_t)~0) / 255) - 2)

#define D_BITS 13
#define D_SIZE (1u << D_BITS)
#define D_MASK (D_SIZE - 1)

static inline u16 lzo_get_le16(const u8 *p)
{
    u16 v;
    memcpy(&v, p, 2);
    return le16_to_cpu(v);
}
static inline u32 lzo_get_le32(const u8 *p)
{
    u32 v;
    memcpy(&v, p, 4);
    return le32_to_cpu(v);
}
static inline u64 lzo_get_le64(const u8 *p)
{
    u64 v;
    memcpy(&v, p, 8);
    return le64_to_cpu(v);
}
static inline void lzo_put_le32(u8 *p, u32 v)
{
    v = cpu_to_le32(v);
    memcpy(p, &v, 4);
}
