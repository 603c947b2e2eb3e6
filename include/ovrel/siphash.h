#pragma once
// Keyed hashes of short inputs: SipHash-2-4 with a 64-bit result, and the
// faster half variant (SipHash-1-3 here, cut to 32 bits) for hash tables.
// The fixed-arity forms hash exactly the bytes of their words laid out
// consecutively in little-endian order.
#include <ovrel/types.h>

struct siphash_key {
    u64 key[2];
};
typedef siphash_key siphash_key_t;

struct hsiphash_key {
    unsigned long key[2];
};
typedef hsiphash_key hsiphash_key_t;

u64 __siphash_unaligned(const void *data, size_t len, const siphash_key_t *key);
u64 siphash_1u64(u64 a, const siphash_key_t *key);
u64 siphash_2u64(u64 a, u64 b, const siphash_key_t *key);
u64 siphash_3u64(u64 a, u64 b, u64 c, const siphash_key_t *key);
u64 siphash_4u64(u64 a, u64 b, u64 c, u64 d, const siphash_key_t *key);
u64 siphash_1u32(u32 a, const siphash_key_t *key);
u64 siphash_3u32(u32 a, u32 b, u32 c, const siphash_key_t *key);
static inline u64 siphash_2u32(u32 a, u32 b, const siphash_key_t *key)
{
    return siphash_1u64((u64)b << 32 | a, key);
}
static inline u64 siphash_4u32(u32 a, u32 b, u32 c, u32 d, const siphash_key_t *key)
{
    return siphash_2u64((u64)b << 32 | a, (u64)d << 32 | c, key);
}
static inline u64 siphash(const void *data, size_t len, const siphash_key_t *key)
{
    return __siphash_unaligned(data, len, key);
}

u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key_t *key);
u32 hsiphash_1u32(u32 a, const hsiphash_key_t *key);
u32 hsiphash_2u32(u32 a, u32 b, const hsiphash_key_t *key);
u32 hsiphash_3u32(u32 a, u32 b, u32 c, const hsiphash_key_t *key);
u32 hsiphash_4u32(u32 a, u32 b, u32 c, u32 d, const hsiphash_key_t *key);
static inline u32 hsiphash(const void *data, size_t len, const hsiphash_key_t *key)
{
    return __hsiphash_unaligned(data, len, key);
}
