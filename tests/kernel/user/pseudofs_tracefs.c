/* tracefs from user space over entries the test case created: the group
   option reaching every entry, mkdir and rmdir in "instances" going to the
   test's callbacks, a remount that changes only the root's owner, and a file
   made without operations. */
#include "uprog.h"

#define NR_mkdirat 34
#define NR_unlinkat 35
#define NR_mount 40
#define NR_umount2 39
#define NR_openat 56
#define NR_close 57
#define NR_read 63
#define NR_write 64
#define NR_newfstatat 79
#define AT_FDCWD -100
#define AT_REMOVEDIR 0x200
#define O_RDWR 2
#define MS_REMOUNT 0x20
#define ENOENT 2

#define MNT "/pseudofs.trc"
#define INST MNT "/instances/"

static long pf_mount(const char *src, const char *dst, const char *type, long flags, const char *data)
{
    return usys6(NR_mount, (long)src, (long)dst, (long)type, flags, (long)data, 0);
}

/* mode, uid and gid of a path; nonzero on failure */
static long st(const char *p, unsigned *mode, unsigned *uid, unsigned *gid)
{
    unsigned char b[128];
    long r = usys4(NR_newfstatat, AT_FDCWD, p, b, 0);
    if (r)
        return r;
    *mode = *(unsigned *)(b + 16);
    *uid = *(unsigned *)(b + 24);
    *gid = *(unsigned *)(b + 28);
    return 0;
}

int umain(long arg, u64 vdso)
{
    unsigned m, u, g;
    CHECK(1, usys3(NR_mkdirat, AT_FDCWD, MNT, 0755) == 0);
    CHECK(2, pf_mount("none", MNT, "tracefs", 0, "gid=100") == 0);
    CHECK(3, st(MNT, &m, &u, &g) == 0 && (m & 07777) == 0700 && g == 100);
    CHECK(4, st(MNT "/pfs", &m, &u, &g) == 0 && (m & 0170777) == 040750 && g == 100);
    CHECK(5, st(MNT "/pfs/f", &m, &u, &g) == 0 && g == 100);

    /* a file without operations reads empty and swallows writes */
    long fd = usys4(NR_openat, AT_FDCWD, MNT "/pfs/f", O_RDWR, 0);
    char c[8];
    CHECK(6, fd >= 0 && usys3(NR_read, fd, c, sizeof(c)) == 0 && usys3(NR_write, fd, "abc", 3) == 3);
    usys1(NR_close, fd);

    /* instances: the callback builds "one" with a file, inheriting the group */
    CHECK(10, usys3(NR_mkdirat, AT_FDCWD, INST "one", 0755) == 0);
    CHECK(11, st(INST "one", &m, &u, &g) == 0 && (m & 0170000) == 040000 && g == 100);
    CHECK(12, st(INST "one/trace", &m, &u, &g) == 0 && g == 100);
    /* the callback's error comes back and it left nothing behind */
    CHECK(13, usys3(NR_mkdirat, AT_FDCWD, INST "bad", 0755) == -EINVAL);
    CHECK(14, st(INST "bad", &m, &u, &g) == -ENOENT);
    CHECK(15, usys3(NR_unlinkat, AT_FDCWD, INST "one", AT_REMOVEDIR) == 0);
    CHECK(16, st(INST "one", &m, &u, &g) == -ENOENT);
    CHECK(17, usys3(NR_unlinkat, AT_FDCWD, INST "none", AT_REMOVEDIR) == -ENOENT);

    /* remount with uid=5: the root changes owner, the entries keep theirs */
    CHECK(20, pf_mount("none", MNT, "tracefs", MS_REMOUNT, "uid=5") == 0);
    CHECK(21, st(MNT, &m, &u, &g) == 0 && u == 5);
    CHECK(22, st(MNT "/pfs", &m, &u, &g) == 0 && u == 0);
    CHECK(23, pf_mount("none", MNT, "tracefs", MS_REMOUNT, "gid=x") == -EINVAL);

    CHECK(30, usys2(NR_umount2, MNT, 0) == 0);
    CHECK(31, usys3(NR_unlinkat, AT_FDCWD, MNT, AT_REMOVEDIR) == 0);
    return 0;
}
