/* Attribute changes from user space: chmod, chown and utimensat as root
   and as an unprivileged user (EPERM for another's file, EACCES for "now"
   without write permission), the set-group-id bit dropped by chmod for a
   non-member, and set-user-id/set-group-id stripped when a non-owner
   writes. */
#include "uprog.h"

#define NR_mkdirat 34
#define NR_unlinkat 35
#define NR_fchmod 52
#define NR_fchmodat 53
#define NR_fchownat 54
#define NR_openat 56
#define NR_close 57
#define NR_write 64
#define NR_newfstatat 79
#define NR_fstat 80
#define NR_utimensat 88
#define NR_setresuid 147
#define NR_setresgid 149
#define NR_setgroups 159

#define AT_FDCWD -100
#define AT_REMOVEDIR 0x200
#define O_WRONLY 01
#define O_RDWR 02
#define O_CREAT 0100
#define O_TRUNC 01000
#define EPERM 1
#define ENOENT 2
#define EACCES 13
#define UTIME_NOW ((1L << 30) - 1)
#define UTIME_OMIT ((1L << 30) - 2)

struct ustat {
    u64 dev, ino;
    unsigned int mode, nlink, uid, gid;
    u64 rdev, pad1;
    s64 size;
    int blksize, pad2;
    s64 blocks;
    s64 atime;
    u64 atime_nsec;
    s64 mtime;
    u64 mtime_nsec;
    s64 ctime;
    u64 ctime_nsec;
    unsigned int unused[2];
};

struct uts {
    s64 sec, nsec;
};

static long ustat_at(const char *path, struct ustat *st) { return usys4(NR_newfstatat, AT_FDCWD, path, st, 0); }
static long chmod_at(const char *path, long mode) { return usys4(NR_fchmodat, AT_FDCWD, path, mode, 0); }
static long chown_at(const char *path, long uid, long gid) { return usys6(NR_fchownat, AT_FDCWD, (long)path, uid, gid, 0, 0); }
static long utimens_at(const char *path, struct uts *t) { return usys4(NR_utimensat, AT_FDCWD, path, t, 0); }
static long create(const char *path, long mode)
{
    long fd = usys4(NR_openat, AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
    if (fd >= 0)
        usys1(NR_close, fd);
    return fd;
}

#define DIR "/inode_attr.d"
#define F_ROOT DIR "/root_file"
#define F_OPEN DIR "/open_file"
#define F_SUID DIR "/suid_file"
#define F_SGID DIR "/sgid_file"
#define F_MINE DIR "/mine"

/* The unprivileged half, in a child that drops to uid/gid 1000. */
static int as_user(void)
{
    unsigned int none = 0;
    CHECK(40, usys2(NR_setgroups, 0, &none) == 0);
    CHECK(41, usys3(NR_setresgid, 1000, 1000, 1000) == 0);
    CHECK(42, usys3(NR_setresuid, 1000, 1000, 1000) == 0);

    /* another's file: no chmod, no chown, no explicit times, no "now" without write */
    CHECK(43, chmod_at(F_ROOT, 0777) == -EPERM);
    CHECK(44, chown_at(F_ROOT, 1000, -1) == -EPERM);
    struct uts t[2] = {{1000, 0}, {2000, 0}};
    CHECK(45, utimens_at(F_ROOT, t) == -EPERM);
    CHECK(46, utimens_at(F_ROOT, 0) == -EACCES);
    /* "now" with write permission alone is allowed; one explicit time is not */
    CHECK(47, utimens_at(F_OPEN, 0) == 0);
    struct uts now_now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    CHECK(48, utimens_at(F_OPEN, now_now) == 0);
    struct uts now_set[2] = {{0, UTIME_NOW}, {5, 0}};
    CHECK(49, utimens_at(F_OPEN, now_set) == -EPERM);

    /* one's own file in a group we are not in: set-group-id asked by chmod
       is dropped; chown only to oneself, chgrp only to one's own group */
    struct ustat st;
    CHECK(50, chmod_at(F_MINE, 02755) == 0);
    CHECK(51, ustat_at(F_MINE, &st) == 0 && (st.mode & 07777) == 0755);
    CHECK(52, chown_at(F_MINE, 1000, -1) == 0);
    CHECK(53, chown_at(F_MINE, 0, -1) == -EPERM);
    CHECK(54, chown_at(F_MINE, -1, 0) == -EPERM);
    CHECK(55, chown_at(F_MINE, -1, 1000) == 0);
    CHECK(64, ustat_at(F_MINE, &st) == 0 && st.uid == 1000 && st.gid == 1000);

    /* writing another's set-id file strips the bits */
    long fd = usys4(NR_openat, AT_FDCWD, F_SUID, O_WRONLY, 0);
    CHECK(56, fd >= 0);
    CHECK(57, usys3(NR_write, fd, "x", 1) == 1);
    CHECK(58, usys2(NR_fstat, fd, &st) == 0);
    CHECK(59, (st.mode & 07777) == 0777);
    usys1(NR_close, fd);
    fd = usys4(NR_openat, AT_FDCWD, F_SGID, O_WRONLY, 0);
    CHECK(60, fd >= 0);
    CHECK(61, usys3(NR_write, fd, "x", 1) == 1);
    CHECK(62, usys2(NR_fstat, fd, &st) == 0);
    CHECK(63, (st.mode & 07777) == 0666); /* locking bit of a non-member goes too */
    usys1(NR_close, fd);
    return 0;
}

int umain(long arg, u64 vdso)
{
    struct ustat st;
    CHECK(1, usys3(NR_mkdirat, AT_FDCWD, DIR, 0777) == 0);
    CHECK(2, chmod_at(DIR, 0777) == 0); /* past the umask */

    /* root: chmod, chown, explicit times */
    CHECK(3, create(F_ROOT, 0600) >= 0);
    CHECK(4, chmod_at(F_ROOT, 04750) == 0);
    CHECK(5, ustat_at(F_ROOT, &st) == 0 && (st.mode & 07777) == 04750 && (st.mode & 0170000) == 0100000);
    CHECK(6, chown_at(F_ROOT, 1234, 5678) == 0);
    CHECK(7, ustat_at(F_ROOT, &st) == 0 && st.uid == 1234 && st.gid == 5678);
    CHECK(8, chown_at(F_ROOT, 0, 0) == 0);
    CHECK(9, chmod_at(F_ROOT, 0644) == 0);
    struct uts t[2] = {{1000, 500}, {2000, 999999999}};
    CHECK(10, utimens_at(F_ROOT, t) == 0);
    CHECK(11, ustat_at(F_ROOT, &st) == 0);
    CHECK(12, st.atime == 1000 && st.atime_nsec == 500 && st.mtime == 2000 && st.mtime_nsec == 999999999);
    /* omit leaves a time alone; both omitted looks at nothing */
    struct uts omit_set[2] = {{0, UTIME_OMIT}, {3000, 0}};
    CHECK(13, utimens_at(F_ROOT, omit_set) == 0);
    CHECK(14, ustat_at(F_ROOT, &st) == 0 && st.atime == 1000 && st.mtime == 3000);
    struct uts omit_omit[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    CHECK(15, utimens_at(DIR "/does-not-exist", omit_omit) == 0);
    struct uts bad[2] = {{0, 1000000000}, {0, 0}};
    CHECK(16, utimens_at(F_ROOT, bad) == -EINVAL);
    CHECK(17, usys4(NR_utimensat, AT_FDCWD, F_ROOT, t, 0x200) == -EINVAL);
    CHECK(18, utimens_at(DIR "/does-not-exist", t) == -ENOENT);

    /* the files the unprivileged half works on */
    CHECK(20, create(F_OPEN, 0666) >= 0);
    CHECK(21, chmod_at(F_OPEN, 0666) == 0);
    CHECK(22, create(F_SUID, 0600) >= 0);
    CHECK(23, chown_at(F_SUID, 2000, 2000) == 0);
    CHECK(24, chmod_at(F_SUID, 06777) == 0);
    CHECK(25, create(F_SGID, 0600) >= 0);
    CHECK(26, chown_at(F_SGID, 2000, 2000) == 0);
    CHECK(27, chmod_at(F_SGID, 02666) == 0);
    CHECK(28, create(F_MINE, 0644) >= 0);
    CHECK(29, chown_at(F_MINE, 1000, 2000) == 0);

    long pid = ufork();
    if (pid == 0)
        uexit(as_user());
    CHECK(30, pid > 0);
    int status = 0;
    CHECK(31, uwait(pid, &status) == pid);
    if ((status & 0x7f) == 0 && ((status >> 8) & 0xff) != 0)
        return (status >> 8) & 0xff; /* the child's failed check */
    CHECK(32, status == 0);

    /* root's write strips nothing (it may keep set-id bits) */
    CHECK(33, chmod_at(F_SUID, 06755) == 0);
    long fd = usys4(NR_openat, AT_FDCWD, F_SUID, O_WRONLY, 0);
    CHECK(34, fd >= 0 && usys3(NR_write, fd, "y", 1) == 1);
    CHECK(35, usys2(NR_fstat, fd, &st) == 0 && (st.mode & 07777) == 06755);
    usys1(NR_close, fd);

    usys3(NR_unlinkat, AT_FDCWD, F_ROOT, 0);
    usys3(NR_unlinkat, AT_FDCWD, F_OPEN, 0);
    usys3(NR_unlinkat, AT_FDCWD, F_SUID, 0);
    usys3(NR_unlinkat, AT_FDCWD, F_SGID, 0);
    usys3(NR_unlinkat, AT_FDCWD, F_MINE, 0);
    CHECK(36, usys3(NR_unlinkat, AT_FDCWD, DIR, AT_REMOVEDIR) == 0);
    return 0;
}
