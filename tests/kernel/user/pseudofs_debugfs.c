/* debugfs from user space, over files the test case created beforehand in
   the directory "pseudofs": mounting with and without options, the typed
   files read and written as text, a read-only value refusing writes, and
   an unprivileged reader stopped by the root's 0700 mode. With argument 1:
   a file removed while open fails its reads and is gone by name. */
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
#define NR_setresuid 147
#define AT_FDCWD -100
#define AT_REMOVEDIR 0x200
#define O_RDONLY 0
#define O_WRONLY 1
#define MS_REMOUNT 0x20
#define EACCES 13
#define EIO 5
#define O_DIRECTORY 040000
#define NR_fstatfs 44
#define MNT_DETACH 2

#define MNT "/pseudofs.dbg"
#define D MNT "/pseudofs/"

static long pf_mount(const char *src, const char *dst, const char *type, long flags, const char *data)
{
    return usys6(NR_mount, (long)src, (long)dst, (long)type, flags, (long)data, 0);
}

static long uopen(const char *p, long fl) { return usys4(NR_openat, AT_FDCWD, p, fl, 0); }

/* The whole text of a file, NUL-terminated; its length or an error. */
static long slurp(const char *p, char *buf, long n)
{
    long fd = uopen(p, O_RDONLY);
    if (fd < 0)
        return fd;
    long r = usys3(NR_read, fd, buf, n - 1);
    usys1(NR_close, fd);
    if (r >= 0)
        buf[r] = 0;
    return r;
}

static long put(const char *p, const char *text)
{
    long fd = uopen(p, O_WRONLY);
    if (fd < 0)
        return fd;
    long n = 0;
    while (text[n])
        n++;
    long r = usys3(NR_write, fd, text, n);
    usys1(NR_close, fd);
    return r;
}

static int same(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

static unsigned mode_of(const char *p)
{
    unsigned char st[128];
    if (usys4(NR_newfstatat, AT_FDCWD, p, st, 0) != 0)
        return 0xffffffff;
    return *(unsigned *)(st + 16);
}

/* Argument 1: "victim" is open when a write to "ctl" removes it. */
static int removal(void)
{
    char buf[8];
    long fd = uopen(D "victim", O_RDONLY);
    CHECK(50, fd >= 0 && usys3(NR_read, fd, buf, sizeof(buf)) == 2);
    CHECK(51, put(D "ctl", "go") == 2);
    CHECK(52, usys3(NR_read, fd, buf, sizeof(buf)) == -EIO);
    CHECK(53, usys1(NR_close, fd) == 0);
    CHECK(54, uopen(D "victim", O_RDONLY) == -ENOENT);
    /* crossing "auto" grafts a tracefs mount there */
    unsigned long sfs[16];
    long dfd = usys4(NR_openat, AT_FDCWD, D "auto", O_RDONLY | O_DIRECTORY, 0);
    CHECK(57, dfd >= 0 && usys2(NR_fstatfs, dfd, sfs) == 0 && sfs[0] == 0x74726163);
    usys1(NR_close, dfd);
    return 0;
}

int umain(long arg, u64 vdso)
{
    char buf[64];
    long r = usys3(NR_mkdirat, AT_FDCWD, MNT, 0755);
    CHECK(1, r == 0);
    CHECK(2, pf_mount("none", MNT, "debugfs", 0, 0) == 0);
    if (arg == 2) {
        /* the read sleeps in the kernel while the file is removed; it still
           completes, and the next one finds the file gone */
        long fd = uopen(D "sleeper", O_RDONLY);
        CHECK(60, fd >= 0 && usys3(NR_read, fd, buf, sizeof(buf)) == 2 && buf[0] == 's');
        CHECK(61, usys3(NR_read, fd, buf, sizeof(buf)) == -EIO);
        usys1(NR_close, fd);
        CHECK(62, usys2(NR_umount2, MNT, 0) == 0);
        CHECK(63, usys3(NR_unlinkat, AT_FDCWD, MNT, AT_REMOVEDIR) == 0);
        return 0;
    }
    if (arg == 1) {
        r = removal();
        if (r)
            return (int)r;
        CHECK(55, usys2(NR_umount2, MNT, MNT_DETACH) == 0); /* with the submount */
        CHECK(56, usys3(NR_unlinkat, AT_FDCWD, MNT, AT_REMOVEDIR) == 0);
        return 0;
    }
    CHECK(3, (mode_of(MNT) & 07777) == 0700);

    /* typed files: the kernel set u32 to 42, x8 to 5, the bool to true,
       the atomic to -3 and the blob to "blob!" */
    CHECK(10, slurp(D "u32", buf, sizeof(buf)) == 3 && same(buf, "42\n"));
    CHECK(11, slurp(D "x8", buf, sizeof(buf)) == 5 && same(buf, "0x05\n"));
    CHECK(12, slurp(D "flag", buf, sizeof(buf)) == 2 && same(buf, "Y\n"));
    CHECK(13, slurp(D "atomic", buf, sizeof(buf)) == 3 && same(buf, "-3\n"));
    CHECK(14, slurp(D "blob", buf, sizeof(buf)) == 5 && same(buf, "blob!"));
    CHECK(15, slurp(D "empty", buf, sizeof(buf)) == 0); /* made without operations */
    CHECK(16, put(D "empty", "dropped") == 7);
    CHECK(17, put(D "u32", "0x10") == 4 && slurp(D "u32", buf, sizeof(buf)) == 3 && same(buf, "16\n"));
    CHECK(18, put(D "flag", "n") == 1 && slurp(D "flag", buf, sizeof(buf)) == 2 && same(buf, "N\n"));
    CHECK(19, put(D "flag", "maybe") == -EINVAL);
    CHECK(20, put(D "atomic", "-7") == 2 && slurp(D "atomic", buf, sizeof(buf)) == 3 && same(buf, "-7\n"));
    /* a read-only value: root may open it for writing, the write is refused */
    CHECK(21, put(D "x8", "9") < 0 && slurp(D "x8", buf, sizeof(buf)) == 5 && same(buf, "0x05\n"));
    CHECK(22, (mode_of(D "x8") & 07777) == 0444 && (mode_of(D) & 0170000) == 0040000);
    CHECK(23, put(D "u8", "300") == 3 && slurp(D "u8", buf, sizeof(buf)) == 3 && same(buf, "44\n"));
    CHECK(24, slurp(D "x16b", buf, sizeof(buf)) == 7 && same(buf, "0x00ab\n")); /* renamed from x16 */
    CHECK(29, slurp(D "x16", buf, sizeof(buf)) == -ENOENT);
    CHECK(36, slurp(D "devseq", buf, sizeof(buf)) == 13 && same(buf, "dev pseudofs\n"));
    CHECK(35, slurp(D "regs", buf, sizeof(buf)) == 32 && same(buf, "r0 = 0x00000001\nr1 = 0xdeadbeef\n"));
    CHECK(25, slurp(D "str", buf, sizeof(buf)) == 10 && same(buf, "some text\n"));
    CHECK(26, put(D "str", "other") == -EINVAL);
    CHECK(27, slurp(D "array", buf, sizeof(buf)) == 6 && same(buf, "1 2 3\n"));
    CHECK(28, slurp(D "noarray", buf, sizeof(buf)) == 0);

    /* an unprivileged reader cannot get past the 0700 root */
    long pid = ufork();
    if (pid == 0) {
        if (usys3(NR_setresuid, 1000, 1000, 1000) != 0)
            uexit(2);
        uexit(uopen(D "u32", O_RDONLY) == -EACCES ? 0 : 3);
    }
    int status = -1;
    CHECK(30, pid > 0 && uwait(pid, &status) == pid && status == 0);

    /* remount with a mode that opens the root to others: now they can read */
    CHECK(31, pf_mount("none", MNT, "debugfs", MS_REMOUNT, "mode=0755") == 0);
    CHECK(32, (mode_of(MNT) & 07777) == 0755);
    pid = ufork();
    if (pid == 0) {
        if (usys3(NR_setresuid, 1000, 1000, 1000) != 0)
            uexit(2);
        char b[8];
        uexit(slurp(D "u32", b, sizeof(b)) == 3 ? 0 : 4);
    }
    CHECK(33, pid > 0 && uwait(pid, &status) == pid && status == 0);
    CHECK(34, pf_mount("none", MNT, "debugfs", MS_REMOUNT, "mode=abc") == -EINVAL);

    CHECK(40, usys2(NR_umount2, MNT, 0) == 0);
    CHECK(41, usys3(NR_unlinkat, AT_FDCWD, MNT, AT_REMOVEDIR) == 0);
    return 0;
}
