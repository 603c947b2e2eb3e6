/* File status seen from a program: statx fields of a file it creates,
   fstatat with and without following a symbolic link and on an empty name,
   the statx argument checks, readlinkat. */
#include "uprog.h"

#define NR_readlinkat 78
#define NR_newfstatat 79
#define NR_fstat 80
#define NR_statx 291

#define ENOENT 2
#define EBADF 9
#define EFAULT 14

#define AT_SYMLINK_NOFOLLOW 0x100
#define AT_EMPTY_PATH 0x1000
#define AT_STATX_FORCE_SYNC 0x2000
#define AT_STATX_DONT_SYNC 0x4000
#define STATX_BASIC_STATS 0x7ffu
#define STATX_MNT_ID 0x1000u
#define STATX_ATTR_MOUNT_ROOT 0x2000ull
#define S_IFMT 0170000
#define S_IFREG 0100000
#define S_IFDIR 0040000
#define S_IFLNK 0120000

/* Field order and widths must match the record the kernel fills in. The padding has names so that
   the test can check that it comes back as zero. */
struct kstat_user {
    u64 dev, ino;
    unsigned int mode, nlink, uid, gid;
    u64 rdev, pad1;
    long size;
    int blksize, pad2;
    long blocks;
    long atime, atime_ns, mtime, mtime_ns, ctime, ctime_ns;
    unsigned int unused[2];
};
/* A wrong size would shift the fields or let the kernel write past the record, so it stops the
   build. */
_Static_assert(sizeof(struct kstat_user) == 128, "stat record");

struct statx_ts {
    long sec;
    unsigned int nsec;
    int reserved;
};
struct statx_user {
    unsigned int mask, blksize;
    unsigned long long attributes;
    unsigned int nlink, uid, gid;
    unsigned short mode, spare0;
    unsigned long long ino, size, blocks, attributes_mask;
    struct statx_ts atime, btime, ctime, mtime;
    unsigned int rdev_major, rdev_minor, dev_major, dev_minor;
    unsigned long long mnt_id;
    unsigned int dio_mem_align, dio_offset_align;
    unsigned long long spare[12];
};
_Static_assert(sizeof(struct statx_user) == 256, "statx record");

static long fstatat(int dfd, const char *name, struct kstat_user *st, int flags)
{
    return usys4(NR_newfstatat, dfd, name, st, flags);
}
/* The flags come before the mask in the system call. The sixth argument is unused and passed as 0. */
static long statx(int dfd, const char *name, int flags, unsigned int mask, struct statx_user *sx)
{
    return usys6(NR_statx, dfd, (long)name, flags, mask, (long)sx, 0);
}

/* The pattern is non-zero in every byte, so a field the kernel forgets to write cannot pass for a
   zeroed one. */
static void fill(void *p, unsigned long n)
{
    unsigned char *c = (unsigned char *)p;
    while (n--)
        *c++ = 0xa5;
}

/* Compares exactly n bytes and looks for no terminator, which suits text from readlinkat. With n =
   0 the answer is 1. */
static int same(const char *a, const char *b, long n)
{
    for (long i = 0; i < n; i++)
        if (a[i] != b[i])
            return 0;
    return 1;
}

int umain(long arg, u64 vdso)
{
    const char *dir = "/filectl_stat";
    const char *file = "/filectl_stat/f";
    const char *link = "/filectl_stat/l";
    /* Leftovers of an earlier run go first, the directory last because it must be empty to be
       removed. 0x200 is AT_REMOVEDIR. Failures are ignored, since on a first run nothing is there. */
    fc_unlinkat(FC_AT_FDCWD, link, 0);
    fc_unlinkat(FC_AT_FDCWD, file, 0);
    fc_unlinkat(FC_AT_FDCWD, dir, 0x200);
    CHECK(1, fc_mkdirat(FC_AT_FDCWD, dir, 0755) == 0);
    long fd = fc_open(file, FC_O_RDWR | FC_O_CREAT | FC_O_TRUNC, 0640);
    CHECK(2, fd >= 0);
    CHECK(3, fc_write_str((int)fd, "hello, status") == 13);

    /* statx of the new file: the basic fields and the mount id */
    struct statx_user sx;
    fill(&sx, sizeof(sx));
    CHECK(4, statx(FC_AT_FDCWD, file, 0, STATX_BASIC_STATS, &sx) == 0);
    CHECK(5, (sx.mask & STATX_BASIC_STATS) == STATX_BASIC_STATS);
    /* The mount id is reported although the request named only the basic fields. */
    CHECK(6, sx.mask & STATX_MNT_ID);
    /* Mode holds the file type and the permissions together. This expects a umask that clears none
       of the 0640 bits. */
    CHECK(7, sx.mode == (S_IFREG | 0640));
    CHECK(8, sx.size == 13);
    CHECK(9, sx.nlink == 1);
    CHECK(10, sx.uid == 0 && sx.gid == 0);
    CHECK(11, sx.blksize > 0);
    /* attributes_mask tells which attribute bits are supported. Only with this bit set does the
       clear bit in the next check mean "not a mount root". */
    CHECK(12, sx.attributes_mask & STATX_ATTR_MOUNT_ROOT);
    CHECK(13, !(sx.attributes & STATX_ATTR_MOUNT_ROOT));
    /* The first and last spare words would still hold the fill pattern if the kernel wrote a
       shorter record. */
    CHECK(14, sx.spare[0] == 0 && sx.spare[11] == 0 && sx.atime.reserved == 0);
    CHECK(15, sx.mtime.sec > 0 || sx.mtime.nsec > 0);

    /* the same file through fstat and fstatat agrees */
    struct kstat_user st;
    fill(&st, sizeof(st));
    CHECK(16, usys2(NR_fstat, fd, &st) == 0);
    CHECK(17, st.ino == sx.ino && st.size == 13 && st.mode == (S_IFREG | 0640));
    /* The low 8 bits of the minor stay in place, the major starts at bit 8 and the rest of the
       minor moves up by 12. Major 8 with minor 0x123 gives 0x23 | 0x800 | 0x100000 = 0x100823. */
    CHECK(18, st.dev == ((sx.dev_minor & 0xff) | (sx.dev_major << 8) | ((u64)(sx.dev_minor & ~0xffu) << 12)));
    CHECK(19, st.pad1 == 0 && st.pad2 == 0 && st.unused[0] == 0);

    /* a symbolic link: followed by default, itself with AT_SYMLINK_NOFOLLOW */
    CHECK(20, fc_symlinkat("f", FC_AT_FDCWD, link) == 0);
    CHECK(21, fstatat(FC_AT_FDCWD, link, &st, 0) == 0);
    CHECK(22, (st.mode & S_IFMT) == S_IFREG && st.ino == sx.ino);
    CHECK(23, fstatat(FC_AT_FDCWD, link, &st, AT_SYMLINK_NOFOLLOW) == 0);
    /* The size of a link is the length of its text, here 1 for "f". */
    CHECK(24, (st.mode & S_IFMT) == S_IFLNK && st.size == 1);

    /* an empty name means the descriptor itself, only when asked for */
    CHECK(25, fstatat((int)fd, "", &st, AT_EMPTY_PATH) == 0);
    CHECK(26, st.ino == sx.ino);
    CHECK(27, fstatat((int)fd, "", &st, 0) == -ENOENT);
    long dfd = fc_open(dir, FC_O_RDONLY | FC_O_DIRECTORY, 0);
    CHECK(28, dfd >= 0);
    CHECK(29, fstatat((int)dfd, "f", &st, 0) == 0 && st.ino == sx.ino);
    CHECK(30, statx((int)fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) == 0 && sx.size == 13);

    /* the root of a mount says so */
    CHECK(31, statx(FC_AT_FDCWD, "/", 0, STATX_BASIC_STATS, &sx) == 0);
    CHECK(32, (sx.attributes & STATX_ATTR_MOUNT_ROOT) && (sx.mode & S_IFMT) == S_IFDIR);

    /* argument checks */
    CHECK(33, statx(FC_AT_FDCWD, file, 0, 0x80000000u, &sx) == -EINVAL);
    /* The two sync flags contradict each other. One of them alone is accepted below, even with an
       empty mask. */
    CHECK(34, statx(FC_AT_FDCWD, file, AT_STATX_FORCE_SYNC | AT_STATX_DONT_SYNC, 0, &sx) == -EINVAL);
    CHECK(35, statx(FC_AT_FDCWD, file, 0x200, 0, &sx) == -EINVAL);
    CHECK(36, statx(FC_AT_FDCWD, file, AT_STATX_DONT_SYNC, 0, &sx) == 0);
    CHECK(37, fstatat(FC_AT_FDCWD, file, &st, 0x8000) == -EINVAL);
    CHECK(38, usys2(NR_fstat, 1000, &st) == -EBADF);
    CHECK(39, fstatat(FC_AT_FDCWD, file, (struct kstat_user *)8, 0) == -EFAULT);
    CHECK(40, fstatat(FC_AT_FDCWD, "/filectl_stat/none", &st, 0) == -ENOENT);

    /* readlinkat: the text, not terminated; regular files refuse */
    char buf[8];
    fill(buf, sizeof(buf));
    CHECK(41, usys4(NR_readlinkat, FC_AT_FDCWD, link, buf, sizeof(buf)) == 1 && buf[0] == 'f');
    /* The byte after the text still holds the fill pattern, so no terminator was written. The cast
       keeps the comparison right where plain char is signed. */
    CHECK(42, (unsigned char)buf[1] == 0xa5);
    CHECK(43, usys4(NR_readlinkat, FC_AT_FDCWD, file, buf, sizeof(buf)) == -EINVAL);
    CHECK(44, usys4(NR_readlinkat, FC_AT_FDCWD, link, buf, 0) == -EINVAL);
    /* An empty name stands for the descriptor itself, which is no link here. The answer is
       -ENOENT, not the -EINVAL a named regular file gets. */
    CHECK(45, usys4(NR_readlinkat, fd, "", buf, sizeof(buf)) == -ENOENT);
    /* The refused calls since the first readlinkat must have left the buffer alone. */
    CHECK(46, same(buf, "f", 1));

    fc_close((int)dfd);
    fc_close((int)fd);
    CHECK(47, fc_unlinkat(FC_AT_FDCWD, link, 0) == 0);
    CHECK(48, fc_unlinkat(FC_AT_FDCWD, file, 0) == 0);
    CHECK(49, fc_unlinkat(FC_AT_FDCWD, dir, 0x200) == 0);
    return 0;
}
