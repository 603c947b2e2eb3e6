/*
 * Lays out the records that carry file status to user programs and the constants a statx caller
 * passes or reads back; nothing here runs. The three stat records hold the same kind of data at
 * different widths, while the statx record adds masks that tell which parts of the answer hold.
 * Compile-time asserts pin the size of each record and chosen offsets, so most changes of width or
 * order stop the build instead of silently changing the binary interface. Gaps are spelled out as
 * members, which leaves no hidden padding.
 */
#pragma once
// The records the stat family writes to user memory, and the request and
// attribute bits of statx. Little-endian layouts, fixed here once.
#include <ovrel/types.h>

// The 64-bit stat record (newfstatat, newfstat).
struct uapi_stat {
    u64 st_dev;
    u64 st_ino;
    u32 st_mode;
    u32 st_nlink;
    u32 st_uid;
    u32 st_gid;
    u64 st_rdev;
    u64 __pad1;
    s64 st_size;
    s32 st_blksize;
    // Fills bytes 60 to 63 so that st_blocks starts at 64. As a named member it is zeroed by an
    // empty initializer, which hidden padding need not be.
    s32 __pad2;
    s64 st_blocks;
    s64 st_atime_sec;
    u64 st_atime_nsec;
    s64 st_mtime_sec;
    u64 st_mtime_nsec;
    s64 st_ctime_sec;
    u64 st_ctime_nsec;
    u32 __unused4;
    u32 __unused5;
};
// The asserts catch shifts, not swaps: exchanging st_uid and st_gid, equal in width, would pass
// them all and still break user programs.
static_assert(sizeof(struct uapi_stat) == 128);
static_assert(__builtin_offsetof(struct uapi_stat, st_mode) == 16);
static_assert(__builtin_offsetof(struct uapi_stat, st_rdev) == 32);
static_assert(__builtin_offsetof(struct uapi_stat, st_size) == 48);
static_assert(__builtin_offsetof(struct uapi_stat, st_blksize) == 56);
static_assert(__builtin_offsetof(struct uapi_stat, st_blocks) == 64);
static_assert(__builtin_offsetof(struct uapi_stat, st_atime_sec) == 72);
static_assert(__builtin_offsetof(struct uapi_stat, st_mtime_sec) == 88);
static_assert(__builtin_offsetof(struct uapi_stat, st_ctime_sec) == 104);
static_assert(__builtin_offsetof(struct uapi_stat, __unused4) == 120);

// The stat record of 32-bit tasks (stat, lstat, fstat, fstatat).
struct compat_stat {
    u32 st_dev;
    u32 st_ino;
    // The four 16-bit fields hold at most 65535, so a larger user or group id has to be mapped or
    // refused before it is stored here.
    u16 st_mode;
    u16 st_nlink;
    u16 st_uid;
    u16 st_gid;
    u32 st_rdev;
    // Signed 32 bits end at 2147483647, one byte short of 2 GiB; a larger file has no true size in
    // this record.
    s32 st_size;
    s32 st_blksize;
    s32 st_blocks;
    s32 st_atime_sec;
    u32 st_atime_nsec;
    s32 st_mtime_sec;
    u32 st_mtime_nsec;
    s32 st_ctime_sec;
    u32 st_ctime_nsec;
    u32 __unused4;
    u32 __unused5;
};
static_assert(sizeof(compat_stat) == 64);
static_assert(__builtin_offsetof(compat_stat, st_mode) == 8);
static_assert(__builtin_offsetof(compat_stat, st_rdev) == 16);
static_assert(__builtin_offsetof(compat_stat, st_size) == 20);
static_assert(__builtin_offsetof(compat_stat, st_atime_sec) == 32);
static_assert(__builtin_offsetof(compat_stat, st_ctime_sec) == 48);
static_assert(__builtin_offsetof(compat_stat, __unused4) == 56);

// The compat_stat64 record of 32-bit tasks.
struct compat_stat64 {
    u64 st_dev;
    u8 __pad0[4];
    // Holds only the low 32 bits' worth of an inode number; the full 64-bit one is st_ino at the
    // end of the record.
    u32 __st_ino;
    u32 st_mode;
    u32 st_nlink;
    u32 st_uid;
    u32 st_gid;
    u64 st_rdev;
    // Keeps st_size at 48. All 64-bit members here fall on multiples of 8, so the layout is the
    // same whether the ABI aligns u64 to 4 or to 8 bytes.
    u8 __pad3[8];
    s64 st_size;
    u32 st_blksize;
    u32 __pad4;
    u64 st_blocks;
    // Unsigned, unlike the seconds in compat_stat: the bits 0xffffffff read as 4294967295 here and
    // as -1 there.
    u32 st_atime_sec;
    u32 st_atime_nsec;
    u32 st_mtime_sec;
    u32 st_mtime_nsec;
    u32 st_ctime_sec;
    u32 st_ctime_nsec;
    u64 st_ino;
};
static_assert(sizeof(compat_stat64) == 104);
static_assert(__builtin_offsetof(compat_stat64, __st_ino) == 12);
static_assert(__builtin_offsetof(compat_stat64, st_rdev) == 32);
static_assert(__builtin_offsetof(compat_stat64, st_size) == 48);
static_assert(__builtin_offsetof(compat_stat64, st_blksize) == 56);
static_assert(__builtin_offsetof(compat_stat64, st_blocks) == 64);
static_assert(__builtin_offsetof(compat_stat64, st_atime_sec) == 72);
static_assert(__builtin_offsetof(compat_stat64, st_ctime_sec) == 88);
static_assert(__builtin_offsetof(compat_stat64, st_ino) == 96);

// One statx time stamp.
struct uapi_statx_timestamp {
    s64 tv_sec;
    u32 tv_nsec;
    s32 __reserved;
};
static_assert(sizeof(uapi_statx_timestamp) == 16);

// The statx record; everything the answer does not set is zero.
struct uapi_statx {
    // Answer bits: a reader checks the STATX_ bit of a field here before relying on it, since a
    // zero field may just mean it was not supplied.
    u32 stx_mask;
    u32 stx_blksize;
    u64 stx_attributes;
    u32 stx_nlink;
    u32 stx_uid;
    u32 stx_gid;
    u16 stx_mode;
    u16 __spare0[1];
    u64 stx_ino;
    u64 stx_size;
    u64 stx_blocks;
    // Tells which bits of stx_attributes are meaningful. A bit clear in both words means
    // unsupported, not switched off.
    u64 stx_attributes_mask;
    uapi_statx_timestamp stx_atime;
    uapi_statx_timestamp stx_btime;
    uapi_statx_timestamp stx_ctime;
    uapi_statx_timestamp stx_mtime;
    u32 stx_rdev_major;
    u32 stx_rdev_minor;
    u32 stx_dev_major;
    u32 stx_dev_minor;
    u64 stx_mnt_id;
    u32 stx_dio_mem_align;
    u32 stx_dio_offset_align;
    // Twelve u64 take 96 bytes, from 160 to 256. A new field must be carved out of this space so
    // that the record keeps its size.
    u64 __spare3[12];
};
static_assert(sizeof(struct uapi_statx) == 256);
static_assert(__builtin_offsetof(struct uapi_statx, stx_nlink) == 16);
static_assert(__builtin_offsetof(struct uapi_statx, stx_mode) == 28);
static_assert(__builtin_offsetof(struct uapi_statx, stx_ino) == 32);
static_assert(__builtin_offsetof(struct uapi_statx, stx_attributes_mask) == 56);
static_assert(__builtin_offsetof(struct uapi_statx, stx_atime) == 64);
static_assert(__builtin_offsetof(struct uapi_statx, stx_btime) == 80);
static_assert(__builtin_offsetof(struct uapi_statx, stx_ctime) == 96);
static_assert(__builtin_offsetof(struct uapi_statx, stx_mtime) == 112);
static_assert(__builtin_offsetof(struct uapi_statx, stx_rdev_major) == 128);
static_assert(__builtin_offsetof(struct uapi_statx, stx_dev_major) == 136);
static_assert(__builtin_offsetof(struct uapi_statx, stx_mnt_id) == 144);
static_assert(__builtin_offsetof(struct uapi_statx, stx_dio_mem_align) == 152);
static_assert(__builtin_offsetof(struct uapi_statx, __spare3) == 160);

// statx request and answer bits. (Each is guarded: host builds of the
// portable code see the C library's own, equal, definitions first.)
#ifndef STATX_TYPE
#define STATX_TYPE 0x00000001U
#endif
#ifndef STATX_MODE
#define STATX_MODE 0x00000002U
#endif
#ifndef STATX_NLINK
#define STATX_NLINK 0x00000004U
#endif
#ifndef STATX_UID
#define STATX_UID 0x00000008U
#endif
#ifndef STATX_GID
#define STATX_GID 0x00000010U
#endif
#ifndef STATX_ATIME
#define STATX_ATIME 0x00000020U
#endif
#ifndef STATX_MTIME
#define STATX_MTIME 0x00000040U
#endif
#ifndef STATX_CTIME
#define STATX_CTIME 0x00000080U
#endif
#ifndef STATX_INO
#define STATX_INO 0x00000100U
#endif
#ifndef STATX_SIZE
#define STATX_SIZE 0x00000200U
#endif
#ifndef STATX_BLOCKS
#define STATX_BLOCKS 0x00000400U
#endif
#ifndef STATX_BASIC_STATS
// The union of the eleven bits from STATX_TYPE (0x001) to STATX_BLOCKS (0x400); STATX_BTIME, the
// next bit up, is not part of it and must be requested separately.
#define STATX_BASIC_STATS 0x000007ffU
#endif
#ifndef STATX_BTIME
#define STATX_BTIME 0x00000800U
#endif
#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif
#ifndef STATX_DIOALIGN
#define STATX_DIOALIGN 0x00002000U
#endif
#ifndef STATX__RESERVED
#define STATX__RESERVED 0x80000000U
#endif

// statx attributes.
#ifndef STATX_ATTR_IMMUTABLE
#define STATX_ATTR_IMMUTABLE 0x00000010ULL
#endif
#ifndef STATX_ATTR_APPEND
#define STATX_ATTR_APPEND 0x00000020ULL
#endif
#ifndef STATX_ATTR_AUTOMOUNT
#define STATX_ATTR_AUTOMOUNT 0x00001000ULL
#endif
#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000ULL
#endif
#ifndef STATX_ATTR_DAX
#define STATX_ATTR_DAX 0x00200000ULL
#endif

// The at-flags the stat family takes (the same values as every at-call).
#ifndef AT_SYMLINK_NOFOLLOW
#define AT_SYMLINK_NOFOLLOW 0x100
#endif
#ifndef AT_NO_AUTOMOUNT
#define AT_NO_AUTOMOUNT 0x800
#endif
#ifndef AT_EMPTY_PATH
#define AT_EMPTY_PATH 0x1000
#endif
#ifndef AT_STATX_SYNC_TYPE
// Mask of a two-bit field, not a flag: apply it and compare the result with the three values
// below. AT_STATX_SYNC_AS_STAT is 0, so testing it with & never succeeds, and both bits together
// (0x6000) match none of the three.
#define AT_STATX_SYNC_TYPE 0x6000
#endif
#ifndef AT_STATX_SYNC_AS_STAT
#define AT_STATX_SYNC_AS_STAT 0x0000
#endif
#ifndef AT_STATX_FORCE_SYNC
#define AT_STATX_FORCE_SYNC 0x2000
#endif
#ifndef AT_STATX_DONT_SYNC
#define AT_STATX_DONT_SYNC 0x4000
#endif
