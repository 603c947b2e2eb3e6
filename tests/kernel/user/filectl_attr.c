/* Attribute calls seen from a program: truncate and ftruncate growing and
   shrinking a file, fallocate's checks, chmod and chown by name and by
   descriptor, and access tests as root and, in a child, as a plain user.
   Also the argument checks of the extended-attribute calls. */
#include "uprog.h"

#define NR_setxattr 5
#define NR_getxattr 8
#define NR_listxattr 11
#define NR_removexattr 14
#define NR_truncate 45
#define NR_ftruncate 46
#define NR_fallocate 47
#define NR_faccessat 48
#define NR_fchmod 52
#define NR_fchmodat 53
#define NR_fchownat 54
#define NR_fchown 55
#define NR_newfstatat 79
#define NR_faccessat2 439

#define EPERM 1
#define ENOENT 2
#define E2BIG 7
#define EBADF 9
#define EACCES 13
#define EISDIR 21
#define ERANGE 34
#define EOPNOTSUPP 95

#define R_OK 4
#define W_OK 2
#define X_OK 1
#define AT_SYMLINK_NOFOLLOW 0x100
#define AT_EACCESS 0x200
#define AT_EMPTY_PATH 0x1000

struct kstat_user {
    u64 dev, ino;
    unsigned int mode, nlink, uid, gid;
    u64 rdev, pad1;
    long size;
    int blksize, pad2;
    long blocks;
    long times[6];
    unsigned int unused[2];
};

static long stat_of(const char *name, struct kstat_user *st) { return usys4(NR_newfstatat, FC_AT_FDCWD, name, st, 0); }
static long faccessat2(const char *name, int mode, int flags)
{
    return usys4(NR_faccessat2, FC_AT_FDCWD, name, mode, flags);
}

static long fchownat(const char *name, long user, long group, int flags)
{
    return usys6(NR_fchownat, FC_AT_FDCWD, (long)name, user, group, flags, 0);
}

static char big[300];

/* As user 1000 (a child): access follows the real ids. */
static int as_plain_user(const char *file, const char *dir)
{
    CHECK(1, fc_setresgid(1000, 1000, 1000) == 0);
    CHECK(2, fc_setresuid(1000, 1000, 1000) == 0);
    CHECK(3, faccessat2(file, R_OK, 0) == 0);
    CHECK(4, faccessat2(file, W_OK, 0) == -EACCES);
    CHECK(5, faccessat2(file, X_OK, 0) == -EACCES);
    CHECK(6, usys3(NR_faccessat, FC_AT_FDCWD, file, 0) == 0);
    /* a plain user may neither truncate nor chmod root's file */
    CHECK(7, usys2(NR_truncate, file, 1) == -EACCES);
    CHECK(8, usys3(NR_fchmodat, FC_AT_FDCWD, file, 0666) == -EPERM);
    CHECK(9, fchownat(file, 1000, 1000, 0) == -EPERM);
    CHECK(10, faccessat2(dir, W_OK | X_OK, 0) == -EACCES);
    return 0;
}

int umain(long arg, u64 vdso)
{
    const char *dir = "/filectl_attr";
    const char *file = "/filectl_attr/f";
    fc_unlinkat(FC_AT_FDCWD, file, 0);
    fc_unlinkat(FC_AT_FDCWD, dir, 0x200);
    CHECK(11, fc_mkdirat(FC_AT_FDCWD, dir, 0755) == 0);
    long fd = fc_open(file, FC_O_RDWR | FC_O_CREAT | FC_O_TRUNC, 0644);
    CHECK(12, fd >= 0);
    CHECK(13, fc_write_str((int)fd, "0123456789") == 10);

    /* truncate grows with zeros and shrinks */
    struct kstat_user st;
    CHECK(14, usys2(NR_truncate, file, 5000) == 0);
    CHECK(15, stat_of(file, &st) == 0 && st.size == 5000);
    char buf[16];
    CHECK(16, fc_lseek((int)fd, 4990, 0) == 4990);
    CHECK(17, fc_read((int)fd, buf, sizeof(buf)) == 10);
    for (int i = 0; i < 10; i++)
        CHECK(18, buf[i] == 0);
    CHECK(19, usys2(NR_ftruncate, fd, 3) == 0);
    CHECK(20, stat_of(file, &st) == 0 && st.size == 3);
    CHECK(21, fc_lseek((int)fd, 0, 0) == 0);
    CHECK(22, fc_read((int)fd, buf, sizeof(buf)) == 3 && buf[0] == '0' && buf[2] == '2');
    CHECK(23, usys2(NR_ftruncate, fd, 70000) == 0);
    CHECK(24, stat_of(file, &st) == 0 && st.size == 70000);

    /* truncation errors */
    CHECK(25, usys2(NR_truncate, dir, 0) == -EISDIR);
    CHECK(26, usys2(NR_truncate, file, -1) == -EINVAL);
    CHECK(27, usys2(NR_ftruncate, fd, -1) == -EINVAL);
    long rfd = fc_open(file, FC_O_RDONLY, 0);
    CHECK(28, rfd >= 0);
    CHECK(29, usys2(NR_ftruncate, rfd, 0) == -EINVAL); /* read-only: not -EBADF */
    CHECK(30, usys2(NR_ftruncate, 999, 0) == -EBADF);
    CHECK(31, usys2(NR_truncate, "/filectl_attr/none", 0) == -ENOENT);

    /* fallocate: mode and range checks come before the file system's */
    CHECK(32, usys4(NR_fallocate, fd, 0x4, 0, 10) == -EOPNOTSUPP);
    CHECK(33, usys4(NR_fallocate, fd, 0, 0, 0) == -EINVAL);
    CHECK(34, usys4(NR_fallocate, fd, 0x2, 0, 10) == -EOPNOTSUPP); /* punch without keep-size */
    CHECK(35, usys4(NR_fallocate, fd, 0x8 | 0x1, 0, 10) == -EINVAL);
    CHECK(36, usys4(NR_fallocate, rfd, 0, 0, 10) == -EBADF);
    fc_close((int)rfd);

    /* chmod and chown by name and by descriptor */
    CHECK(37, usys3(NR_fchmodat, FC_AT_FDCWD, file, 04711) == 0);
    CHECK(38, stat_of(file, &st) == 0 && (st.mode & 07777) == 04711 && (st.mode & 0170000) == 0100000);
    CHECK(39, usys2(NR_fchmod, fd, 0640) == 0);
    CHECK(40, stat_of(file, &st) == 0 && (st.mode & 07777) == 0640);
    CHECK(41, fchownat(file, 7, 8, 0) == 0);
    CHECK(42, stat_of(file, &st) == 0 && st.uid == 7 && st.gid == 8);
    CHECK(43, fchownat(file, -1, 9, 0) == 0);
    CHECK(44, stat_of(file, &st) == 0 && st.uid == 7 && st.gid == 9);
    CHECK(45, usys3(NR_fchown, fd, 0, 0) == 0);
    CHECK(46, stat_of(file, &st) == 0 && st.uid == 0 && st.gid == 0);
    /* chown strips set-user-id from a regular file, even for -1, -1 */
    CHECK(47, usys3(NR_fchmodat, FC_AT_FDCWD, file, 04755) == 0);
    CHECK(48, fchownat(file, -1, -1, 0) == 0);
    CHECK(49, stat_of(file, &st) == 0 && (st.mode & 07777) == 0755);
    CHECK(50, fchownat(file, 0, 0, 0x4) == -EINVAL);
    CHECK(51, usys3(NR_fchmodat, FC_AT_FDCWD, file, 0644) == 0);
    CHECK(52, fchownat("", 0, 0, 0) == -ENOENT);
    CHECK(53, usys6(NR_fchownat, fd, (long)"", 0, 0, AT_EMPTY_PATH, 0) == 0);

    /* access as root, and its argument checks */
    CHECK(54, faccessat2(file, R_OK | W_OK, 0) == 0);
    CHECK(55, faccessat2(file, X_OK, 0) == -EACCES); /* no execute bit at all */
    CHECK(56, faccessat2(file, 8, 0) == -EINVAL);
    CHECK(57, faccessat2(file, R_OK, 0x8000) == -EINVAL);
    CHECK(58, faccessat2(file, R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0);
    CHECK(59, faccessat2("/filectl_attr/none", 0, 0) == -ENOENT);

    /* the same tests as a plain user, in a child */
    long pid = ufork();
    if (pid == 0)
        uexit(as_plain_user(file, dir));
    int status = -1;
    CHECK(60, uwait(pid, &status) == pid);
    if (status != 0)
        return 100 + ((status >> 8) & 0xff);

    /* extended attributes: the system-call checks */
    CHECK(61, usys6(NR_setxattr, (long)file, (long)"user.a", (long)"v", 1, 4, 0) == -EINVAL);
    for (int i = 0; i < 256; i++)
        big[i] = 'u';
    big[256] = 0;
    CHECK(62, usys6(NR_setxattr, (long)file, (long)big, (long)"v", 1, 0, 0) == -ERANGE);
    CHECK(63, usys6(NR_setxattr, (long)file, (long)"", (long)"v", 1, 0, 0) == -ERANGE);
    CHECK(64, usys6(NR_setxattr, (long)file, (long)"user.a", (long)"v", 65537, 0, 0) == -E2BIG);
    /* the root file system keeps no attributes */
    CHECK(65, usys6(NR_setxattr, (long)file, (long)"user.a", (long)"v", 1, 0, 0) == -EOPNOTSUPP);
    CHECK(66, usys4(NR_getxattr, file, "user.a", buf, sizeof(buf)) == -EOPNOTSUPP);
    CHECK(67, usys3(NR_listxattr, file, buf, sizeof(buf)) == 0);
    CHECK(68, usys2(NR_removexattr, file, "user.a") == -EOPNOTSUPP);

    fc_close((int)fd);
    CHECK(69, fc_unlinkat(FC_AT_FDCWD, file, 0) == 0);
    CHECK(70, fc_unlinkat(FC_AT_FDCWD, dir, 0x200) == 0);
    return 0;
}
