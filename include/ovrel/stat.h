#pragma once
// File types and permission bits of a mode, and the attributes a stat
// answers.
#include <ovrel/types.h>
#include <ovrel/time.h>

#ifndef S_IFMT
#define S_IFMT 00170000
#define S_IFSOCK 0140000
#define S_IFLNK 0120000
#define S_IFREG 0100000
#define S_IFBLK 0060000
#define S_IFDIR 0040000
#define S_IFCHR 0020000
#define S_IFIFO 0010000
#define S_ISUID 0004000
#define S_ISGID 0002000
#define S_ISVTX 0001000
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISCHR(m) (((m) & S_IFMT) == S_IFCHR)
#define S_ISBLK(m) (((m) & S_IFMT) == S_IFBLK)
#define S_ISFIFO(m) (((m) & S_IFMT) == S_IFIFO)
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)
#endif

// Device numbers: 12 bits of major above 20 bits of minor.
#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & MINORMASK))
#define MKDEV(ma, mi) (((ma) << MINORBITS) | (mi))

struct kstat {
    u64 ino;
    dev_t dev;
    umode_t mode;
    unsigned int nlink;
    uid_t uid;
    gid_t gid;
    dev_t rdev;
    loff_t size;
    struct timespec64 atime;
    struct timespec64 mtime;
    struct timespec64 ctime;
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
// declared ahead of their implementation: device numbers as the user
// records carry them (the minor's low byte, 12 bits of major, the rest of
// the minor) to and from the internal encoding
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
