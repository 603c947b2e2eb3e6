#pragma once
// File-system statistics: the kernel record (also the native user layout)
// and the 32-bit user layouts.
#include <ovrel/compiler.h>
#include <ovrel/types.h>

struct dentry;
struct path;

struct fs_fsid {
    int val[2];
};

// Zero-filled before the file system's statfs fills it; copied to native
// user space as it is.
struct fs_stats {
    u64 f_type;   // magic number
    u64 f_bsize;  // preferred block size
    u64 f_blocks; // in f_frsize units
    u64 f_bfree;
    u64 f_bavail; // free for unprivileged users
    u64 f_files;  // all ones: unknown
    u64 f_ffree;
    fs_fsid f_fsid;
    u64 f_namelen;
    u64 f_frsize;
    u64 f_flags; // ST_*
    u64 f_spare[4];
};
static_assert(sizeof(fs_stats) == 120);
static_assert(__builtin_offsetof(fs_stats, f_bsize) == 8);
static_assert(__builtin_offsetof(fs_stats, f_ffree) == 48);
static_assert(__builtin_offsetof(fs_stats, f_fsid) == 56);
static_assert(__builtin_offsetof(fs_stats, f_namelen) == 64);
static_assert(__builtin_offsetof(fs_stats, f_frsize) == 72);
static_assert(__builtin_offsetof(fs_stats, f_flags) == 80);
static_assert(__builtin_offsetof(fs_stats, f_spare) == 88);

// The 32-bit statfs layout.
struct compat_statfs {
    u32 f_type, f_bsize, f_blocks, f_bfree, f_bavail, f_files, f_ffree;
    fs_fsid f_fsid;
    u32 f_namelen, f_frsize, f_flags;
    u32 f_spare[4];
};
static_assert(sizeof(compat_statfs) == 64);
static_assert(__builtin_offsetof(compat_statfs, f_fsid) == 28);
static_assert(__builtin_offsetof(compat_statfs, f_namelen) == 36);
static_assert(__builtin_offsetof(compat_statfs, f_flags) == 44);

// The 32-bit statfs64 layout (64-bit counts at 4-byte alignment).
struct __attribute__((packed, aligned(4))) compat_statfs64 {
    u32 f_type, f_bsize;
    u64 f_blocks, f_bfree, f_bavail, f_files, f_ffree;
    fs_fsid f_fsid;
    u32 f_namelen, f_frsize, f_flags;
    u32 f_spare[4];
};
static_assert(sizeof(compat_statfs64) == 84);
static_assert(__builtin_offsetof(compat_statfs64, f_blocks) == 8);
static_assert(__builtin_offsetof(compat_statfs64, f_fsid) == 48);
static_assert(__builtin_offsetof(compat_statfs64, f_namelen) == 56);
static_assert(__builtin_offsetof(compat_statfs64, f_flags) == 64);

// The 32-bit ustat layout.
struct compat_ustat {
    u32 f_tfree;  // free blocks
    u32 f_tinode; // free inodes
    char f_fname[6];
    char f_fpack[6];
};
static_assert(sizeof(compat_ustat) == 20);
static_assert(__builtin_offsetof(compat_ustat, f_fpack) == 14);

// The flag word f_flags.
#define ST_RDONLY 0x0001
#define ST_NOSUID 0x0002
#define ST_NODEV 0x0004
#define ST_NOEXEC 0x0008
#define ST_SYNCHRONOUS 0x0010
#define ST_VALID 0x0020
#define ST_MANDLOCK 0x0040
#define ST_NOATIME 0x0400
#define ST_NODIRATIME 0x0800
#define ST_RELATIME 0x1000
#define ST_NOSYMFOLLOW 0x2000

// Statistics of a mounted path, flags included: 0 or an error.
[[nodiscard]] int vfs_statfs(const path *path, fs_stats *buf);
[[nodiscard]] int vfs_get_fsid(dentry *dentry, fs_fsid *fsid);
[[nodiscard]] int user_statfs(const char __user *pathname, fs_stats *st);
[[nodiscard]] int fd_statfs(int fd, fs_stats *st);
[[nodiscard]] int vfs_ustat(dev_t dev, fs_stats *sbuf);
// The flag word from mount flags (MNT_*) and super-block flags.
unsigned long statfs_flags(int mnt_flags, unsigned long sb_flags);
// Conversions to the 32-bit layouts: 0 or -EOVERFLOW.
[[nodiscard]] int statfs_to_compat(const fs_stats *k, compat_statfs *out);
[[nodiscard]] int statfs_to_compat64(const fs_stats *k, compat_statfs64 *out);
