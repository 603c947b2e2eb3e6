/*
 * Fixes the numbers and byte layouts that user programs and the kernel must agree on when they
 * talk through a file's ioctls. The longer commands encode their argument's size in bits 16-29, so
 * such a command and its record must change together: 0x801c581f holds 0x1c = 28, the size of
 * fsxattr. Two records end in an open array, where a count field in the header tells how many
 * entries follow. The asserts stop the build if a layout drifts.
 */
#pragma once
// The generic ioctl commands every file takes, the attribute flags of
// FS_IOC_GETFLAGS/SETFLAGS and FS_IOC_FSGETXATTR/FSSETXATTR, and the
// records of extent maps, space reservation, cloning and deduplication.
#include <ovrel/types.h>

#define FIBMAP 0x1
#define FIGETBSZ 0x2
#define FIONBIO 0x5421
#define FIONREAD 0x541b
#define FIONCLEX 0x5450
#define FIOCLEX 0x5451
#define FIOASYNC 0x5452
#define FIOQSIZE 0x5460
#define FIFREEZE 0xc0045877U
#define FITHAW 0xc0045878U
#define FS_IOC_FIEMAP 0xc020660bU
#define FICLONE 0x40049409U
#define FICLONERANGE 0x4020940dU
#define FIDEDUPERANGE 0xc0189436U
#define FS_IOC_GETFLAGS 0x80086601U
#define FS_IOC_SETFLAGS 0x40086602U
// These differ from the pair above in the size field alone, 4 instead of 8, because a long is 4
// bytes for 32-bit callers; the same request thus arrives under two numbers.
#define FS_IOC32_GETFLAGS 0x80046601U
#define FS_IOC32_SETFLAGS 0x40046602U
#define FS_IOC_FSGETXATTR 0x801c581fU
#define FS_IOC_FSSETXATTR 0x401c5820U
#define FS_IOC_RESVSP 0x40305828U
#define FS_IOC_UNRESVSP 0x40305829U
#define FS_IOC_RESVSP64 0x4030582aU
#define FS_IOC_UNRESVSP64 0x4030582bU
#define FS_IOC_ZERO_RANGE 0x40305839U

// Attribute flags (flags word) and their fsxattr counterparts.
#define FS_SYNC_FL 0x00000008
#define FS_IMMUTABLE_FL 0x00000010
#define FS_APPEND_FL 0x00000020
#define FS_NODUMP_FL 0x00000040
#define FS_NOATIME_FL 0x00000080
#define FS_DAX_FL 0x02000000
#define FS_PROJINHERIT_FL 0x20000000
// The bits do not line up with the FS_*_FL word: 0x10 is immutable there but append here, so
// converting between the two takes a flag-by-flag translation, not a copy.
#define FS_XFLAG_IMMUTABLE 0x00000008
#define FS_XFLAG_APPEND 0x00000010
#define FS_XFLAG_SYNC 0x00000020
#define FS_XFLAG_NOATIME 0x00000040
#define FS_XFLAG_NODUMP 0x00000080
#define FS_XFLAG_PROJINHERIT 0x00000200
#define FS_XFLAG_EXTSIZE 0x00000800
#define FS_XFLAG_EXTSZINHERIT 0x00001000
#define FS_XFLAG_DAX 0x00008000
#define FS_XFLAG_COWEXTSIZE 0x00010000

struct fsxattr {
    u32 fsx_xflags;
    u32 fsx_extsize;
    u32 fsx_nextents;
    u32 fsx_projid;
    u32 fsx_cowextsize;
    // Brings the five words (20 bytes) up to the 28 bytes encoded in both xattr commands.
    unsigned char fsx_pad[8];
};
static_assert(sizeof(fsxattr) == 28);
static_assert(__builtin_offsetof(fsxattr, fsx_cowextsize) == 16);

struct fiemap_extent {
    u64 fe_logical;
    u64 fe_physical;
    u64 fe_length;
    u64 fe_reserved64[2];
    u32 fe_flags;
    u32 fe_reserved[3];
};
static_assert(sizeof(fiemap_extent) == 56);
static_assert(__builtin_offsetof(fiemap_extent, fe_flags) == 40);

struct fiemap {
    u64 fm_start;
    u64 fm_length;
    u32 fm_flags;
    u32 fm_mapped_extents;
    u32 fm_extent_count;
    u32 fm_reserved;
    // Adds nothing to sizeof, so a buffer for n extents takes 32 + n * 56 bytes, 200 for three.
    struct fiemap_extent fm_extents[];
};
static_assert(sizeof(fiemap) == 32);
static_assert(__builtin_offsetof(fiemap, fm_extent_count) == 24);

#define FIEMAP_MAX_OFFSET (~0ULL)
#define FIEMAP_FLAG_SYNC 0x00000001
#define FIEMAP_FLAG_XATTR 0x00000002
#define FIEMAP_FLAG_CACHE 0x00000004
#define FIEMAP_FLAGS_COMPAT (FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR)
// These belong in fe_flags, the FIEMAP_FLAG_* values in fm_flags; the numbers overlap, 0x1 being
// SYNC in a request and LAST in an extent.
#define FIEMAP_EXTENT_LAST 0x00000001
#define FIEMAP_EXTENT_UNKNOWN 0x00000002
#define FIEMAP_EXTENT_DELALLOC 0x00000004
#define FIEMAP_EXTENT_ENCODED 0x00000008
#define FIEMAP_EXTENT_DATA_ENCRYPTED 0x00000080
#define FIEMAP_EXTENT_NOT_ALIGNED 0x00000100
#define FIEMAP_EXTENT_DATA_INLINE 0x00000200
#define FIEMAP_EXTENT_DATA_TAIL 0x00000400
// As many extents as fit in 4 GiB of records.
#define FIEMAP_MAX_EXTENTS (0xffffffffU / sizeof(struct fiemap_extent))

struct space_resv {
    s16 l_type;
    s16 l_whence;
    // Aligned to 8, so 4 bytes of padding follow the two 16-bit fields.
    s64 l_start;
    s64 l_len;
    s32 l_sysid;
    u32 l_pid;
    s32 l_pad[4];
};
static_assert(sizeof(space_resv) == 48);
static_assert(__builtin_offsetof(space_resv, l_sysid) == 24);

struct file_clone_range {
    s64 src_fd;
    u64 src_offset;
    u64 src_length;
    u64 dest_offset;
};
static_assert(sizeof(file_clone_range) == 32);

struct file_dedupe_range_info {
    s64 dest_fd;
    u64 dest_offset;
    u64 bytes_deduped;
    s32 status;
    u32 reserved;
};
static_assert(sizeof(file_dedupe_range_info) == 32);

// Per-destination status of FIDEDUPERANGE (or a negative error number).
#define FILE_DEDUPE_RANGE_SAME 0
#define FILE_DEDUPE_RANGE_DIFFERS 1

struct file_dedupe_range {
    u64 src_offset;
    u64 src_length;
    u16 dest_count;
    u16 reserved1;
    u32 reserved2;
    // One entry per destination, dest_count in all: two destinations make 24 + 2 * 32 = 88 bytes,
    // though the command encodes just the 24-byte header.
    struct file_dedupe_range_info info[];
};
static_assert(sizeof(file_dedupe_range) == 24);
