/* The working directory, the root directory and the creation mask:
   chdir, fchdir, chroot (also as another user) and umask. */
#include "uprog.h"

/* newfstatat's record: the mode is the 32-bit word at offset 16. */
static long mode_of(const char *name)
{
    unsigned long st[16];
    long err = usys4(NR_newfstatat, U_AT_FDCWD, name, st, 0);
    if (err)
        return err;
    return (long)(unsigned int)(st[2]);
}

static int in_chroot(void)
{
    if (usys1(NR_chroot, "/nc") != 0)
        return 1;
    if (!u_exists("/a/x"))
        return 2;
    if (!u_exists("/../../a/x")) /* ".." of the root is the root */
        return 3;
    if (u_exists("/nc"))
        return 4;
    if (usys3(NR_setresuid, 1000, 1000, 1000))
        return 5;
    if (usys1(NR_chroot, "/a") != -U_EPERM)
        return 6;
    return 0;
}

int umain(long arg, u64 vdso)
{
    int status;
    (void)arg;
    (void)vdso;

    CHECK(1, u_mkdir("/nc", 0755) == 0);
    CHECK(2, u_mkdir("/nc/a", 0755) == 0);
    CHECK(3, u_touch("/nc/f") == 0);
    CHECK(4, usys1(NR_chdir, "/nc/a") == 0);
    CHECK(5, u_touch("x") == 0);
    CHECK(6, u_exists("/nc/a/x"));
    CHECK(7, u_exists("../f"));
    CHECK(8, usys1(NR_chdir, "/nc/f") == -U_ENOTDIR);
    CHECK(9, usys1(NR_chdir, "/nc/none") == -U_ENOENT);
    CHECK(10, usys1(NR_chdir, "") == -U_ENOENT);
    CHECK(11, u_exists("x")); /* failed calls leave the directory alone */

    long dfd = u_open("/nc", U_O_RDONLY | U_O_DIRECTORY, 0);
    CHECK(12, dfd >= 0);
    CHECK(13, usys1(NR_fchdir, dfd) == 0);
    CHECK(14, u_exists("a/x"));
    u_close(dfd);
    long ffd = u_open("/nc/f", U_O_RDONLY, 0);
    CHECK(15, ffd >= 0);
    CHECK(16, usys1(NR_fchdir, ffd) == -U_ENOTDIR);
    u_close(ffd);
    CHECK(17, usys1(NR_fchdir, 999) == -U_EBADF);
    long pfd = u_open("/nc/a", U_O_PATH, 0); /* path-only descriptors count */
    CHECK(18, pfd >= 0);
    CHECK(19, usys1(NR_fchdir, pfd) == 0);
    CHECK(20, u_exists("x"));
    u_close(pfd);

    /* umask: the old mask comes back, new files lose the masked bits */
    long old = usys1(NR_umask, 077);
    CHECK(21, old == 022);
    CHECK(22, usys1(NR_umask, 077) == 077);
    CHECK(23, u_touch("/nc/m") == 0);
    CHECK(24, mode_of("/nc/m") == (U_S_IFREG | 0600));
    CHECK(25, u_mkdir("/nc/md", 0777) == 0);
    CHECK(26, mode_of("/nc/md") == (U_S_IFDIR | 0700));
    usys1(NR_umask, 022);

    long pid = ufork();
    if (pid == 0)
        uexit(in_chroot());
    CHECK(27, pid > 0);
    CHECK(28, uwait(pid, &status) == pid);
    CHECK(29 + ((status >> 8) & 0xff), status == 0);
    /* the child's root was its own */
    CHECK(40, u_exists("/nc/a/x"));
    return 0;
}
