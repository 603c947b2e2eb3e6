#pragma once
// Fixed-width and kernel-wide scalar types. Only the compiler's own
// freestanding headers are used; nothing of a host C library.
#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
typedef __uint128_t u128;

typedef u64 phys_addr_t;
typedef u64 dma_addr_t;
typedef unsigned int gfp_t;

#ifdef VMOVREL_HOST
// Host builds take the POSIX types from the host C library so that both agree.
#include <sys/types.h>
typedef unsigned short umode_t;
#else
typedef long ssize_t;
typedef long long loff_t;
typedef int pid_t;
typedef unsigned int uid_t;
typedef unsigned int gid_t;
typedef unsigned short umode_t;
typedef u32 dev_t;
typedef unsigned long ino_t;  // inode number
typedef long blkcnt_t;        // 512-byte blocks
#endif

// Endian-annotated storage types (the machine is little-endian). The host C
// library may declare the same names; the host build spells them with the
// same builtin types so that both declarations agree.
typedef unsigned short __le16;
typedef unsigned int __le32;
typedef unsigned short __be16;
typedef unsigned int __be32;
#ifdef VMOVREL_HOST
typedef unsigned long long __le64;
typedef unsigned long long __be64;
#else
typedef u64 __le64;
typedef u64 __be64;
#endif

#define BITS_PER_LONG 64
#define BITS_PER_BYTE 8
#define U8_MAX ((u8)~0U)
#define U16_MAX ((u16)~0U)
#define U32_MAX ((u32)~0U)
#define U64_MAX ((u64)~0ULL)
#define S32_MAX ((s32)(U32_MAX >> 1))
#define S64_MAX ((s64)(U64_MAX >> 1))
#include <limits.h>
#ifndef ULONG_MAX
#define ULONG_MAX (~0UL)
#define LONG_MAX ((long)(~0UL >> 1))
#define UINT_MAX (~0U)
#define INT_MAX ((int)(~0U >> 1))
#define INT_MIN (-INT_MAX - 1)
#endif
