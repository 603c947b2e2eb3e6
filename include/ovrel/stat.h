#pragma once
// File types and permission bits of a mode, and the attributes a stat
// answers.
#include <ovrel/types.h>
#include <ovrel/time.h>
#include <ovrel/uidgid.h>
#include <ovrel/compiler.h>

#include <ovrel/fs_masks.h> // file types and mode bits

// Device numbers: 12 bits of major above 20 bits of minor.
#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & MINORMASK))
#define MKDEV(ma, mi) (((ma) << MINORBITS) | (mi))

// The kernel's answer to every stat call, filled by the inode's getattr
// method or generic_fillattr and converted into the user records of
// <uapi/ovrel/stat.h>.
struct kstat {
    u32 result_mask;    // STATX_* bits that are valid
    umode_t mode;
    unsigned int nlink;
    u32 blksize;        // preferred I/O size
    u64 attributes;     // STATX_ATTR_* bits set
    u64 attributes_mask; // STATX_ATTR_* bits this file system reports at all
    u64 ino;
    dev_t dev;
    dev_t rdev;
    kuid_t uid;
    kgid_t gid;
    loff_t size;
    struct timespec64 atime;
    struct timespec64 mtime;
    struct timespec64 ctime;
    struct timespec64 btime;  // creation time
    u64 blocks;               // 512-byte units
    u64 mnt_id;
    u32 dio_mem_align;
    u32 dio_offset_align;
};

// declared ahead of their implementation: the owner and mode changes
// behind chown/chmod and their relatives, on a resolved path
struct path;
[[nodiscard]] int chown_common(const struct path *path, uid_t user, gid_t group);
[[nodiscard]] int chmod_common(const struct path *path, umode_t mode);
// declared ahead of its implementation: the attributes of a resolved path
struct kstat;
[[nodiscard]] int vfs_getattr(const struct path *path, struct kstat *stat, u32 request_mask,
                              unsigned int query_flags);
// Device numbers as the user records carry them: minor's low byte, then
// 12 bits of major, then the rest of the minor.
static inline u32 new_encode_dev(dev_t dev)
{
    unsigned int major = MAJOR(dev), minor = MINOR(dev);
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffU) << 12);
}
static inline dev_t new_decode_dev(u32 dev)
{
    unsigned int major = (dev & 0xfff00) >> 8;
    unsigned int minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
    return MKDEV(major, minor);
}

struct uapi_stat;
struct compat_stat;
struct compat_stat64;
struct uapi_statx;

// Converters of a filled kstat into the user records (the ids already
// translated into the caller's namespace). The compat stat answers
// -EOVERFLOW (-75) when the inode number, link count or size does not fit;
// the others cannot fail.
void stat_fill_native(struct uapi_stat *out, const struct kstat *st, uid_t uid, gid_t gid);
[[nodiscard]] int stat_fill_compat(struct compat_stat *out, const struct kstat *st, uid_t uid,
                                   gid_t gid);
void stat_fill_stat64(struct compat_stat64 *out, const struct kstat *st, uid_t uid, gid_t gid);
void stat_fill_statx(struct uapi_statx *out, const struct kstat *st, uid_t uid, gid_t gid);

// The at-flags and request mask checks of statx: 0 or -EINVAL (-22).
[[nodiscard]] int statx_check_flags(unsigned int flags);
[[nodiscard]] int statx_check_request(unsigned int flags, unsigned int mask);

// Allocated-byte arithmetic of an inode: blocks of 512 bytes plus a
// remainder always below 512.
static inline void stat_bytes_add(u64 *blocks, unsigned short *bytes, loff_t n)
{
    *blocks += (u64)n >> 9;
    unsigned int b = *bytes + (unsigned int)(n & 511);
    if (b >= 512) {
        *blocks += 1;
        b -= 512;
    }
    *bytes = (unsigned short)b;
}
static inline void stat_bytes_sub(u64 *blocks, unsigned short *bytes, loff_t n)
{
    *blocks -= (u64)n >> 9;
    unsigned int rem = (unsigned int)(n & 511);
    unsigned int b = *bytes;
    if (b < rem) {
        *blocks -= 1;
        b += 512;
    }
    *bytes = (unsigned short)(b - rem);
}

struct inode;
struct path;
struct user_namespace;
struct filename;

// Fills the record from the inode, ids seen through the mount's mapping.
void generic_fillattr(struct user_namespace *mnt_userns, struct inode *inode, struct kstat *stat);
// Immutable and append-only inode flags as statx attributes.
void generic_fill_statx_attr(struct inode *inode, struct kstat *stat);
// The attributes of the path's inode, without (nosec) or with the security
// check; query_flags keeps only the statx synchronisation bits.
[[nodiscard]] int vfs_getattr_nosec(const struct path *path, struct kstat *stat, u32 request_mask,
                                    unsigned int query_flags);
[[nodiscard]] int vfs_getattr(const struct path *path, struct kstat *stat, u32 request_mask,
                              unsigned int query_flags);
[[nodiscard]] int vfs_fstat(int fd, struct kstat *stat);
[[nodiscard]] int vfs_fstatat(int dfd, const char __user *filename, struct kstat *stat, int flags);
// The statx call on a copied name (the record is consumed).
[[nodiscard]] int do_statx(int dfd, struct filename *filename, unsigned int flags, unsigned int mask,
                           struct uapi_statx __user *buffer);

// An inode's allocated size: the plain forms take the inode's spin lock, the
// two-underscore forms expect it held, inode_set_bytes leaves locking to the
// caller.
void __inode_add_bytes(struct inode *inode, loff_t bytes);
void inode_add_bytes(struct inode *inode, loff_t bytes);
void __inode_sub_bytes(struct inode *inode, loff_t bytes);
void inode_sub_bytes(struct inode *inode, loff_t bytes);
loff_t inode_get_bytes(struct inode *inode);
void inode_set_bytes(struct inode *inode, loff_t bytes);

// The owner and mode changes behind chown/chmod and their relatives, on a
// resolved path, for callers that reach for them with the status calls.
#include <ovrel/file_attr.h>
