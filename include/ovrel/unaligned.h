/*
 * Converts between integers and their bytes in memory: the typed wrappers go through two templates
 * that copy sizeof(T) raw bytes, and the be forms add a byte swap.
 */
#pragma once
// Loads and stores of fixed-endian values at any address. The CPU handles
// unaligned accesses; memcpy tells the compiler so without undefined
// behaviour, and it folds into single loads.
#include <ovrel/types.h>

// T appears only in the return type, so each caller must name it.
template <typename T> static inline T __get_unaligned(const void *p)
{
    T v;
    __builtin_memcpy(&v, p, sizeof(v));
    return v;
}
template <typename T> static inline void __put_unaligned(T v, void *p) { __builtin_memcpy(p, &v, sizeof(v)); }

// Nothing is swapped, so this holds only on a little-endian CPU: bytes 34 12 give 0x1234.
static inline u16 get_unaligned_le16(const void *p) { return __get_unaligned<u16>(p); }
static inline u32 get_unaligned_le32(const void *p) { return __get_unaligned<u32>(p); }
static inline u64 get_unaligned_le64(const void *p) { return __get_unaligned<u64>(p); }
// Bytes 12 34 load as 0x3412, and the swap makes 0x1234.
static inline u16 get_unaligned_be16(const void *p) { return __builtin_bswap16(__get_unaligned<u16>(p)); }
static inline u32 get_unaligned_be32(const void *p) { return __builtin_bswap32(__get_unaligned<u32>(p)); }
static inline u64 get_unaligned_be64(const void *p) { return __builtin_bswap64(__get_unaligned<u64>(p)); }
// T is deduced from v, so the parameter's type sets how many bytes are written.
static inline void put_unaligned_le16(u16 v, void *p) { __put_unaligned(v, p); }
static inline void put_unaligned_le32(u32 v, void *p) { __put_unaligned(v, p); }
static inline void put_unaligned_le64(u64 v, void *p) { __put_unaligned(v, p); }
static inline void put_unaligned_be16(u16 v, void *p) { __put_unaligned(__builtin_bswap16(v), p); }
static inline void put_unaligned_be32(u32 v, void *p) { __put_unaligned(__builtin_bswap32(v), p); }
static inline void put_unaligned_be64(u64 v, void *p) { __put_unaligned(__builtin_bswap64(v), p); }
