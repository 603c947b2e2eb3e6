/* setns through a pidfd: joining another process's UTS namespace shows its
   host name, joining its pid namespace puts the caller's next child there,
   the argument checks, and an unprivileged caller refused. */
#include "uprog.h"

#define CLONE_NEWUTS 0x04000000
#define CLONE_NEWPID 0x20000000

struct pc_utsname {
    char f[6][65];
};

static int nodename_is(const char *want)
{
    static struct pc_utsname u;
    return usys1(PC_NR_uname, &u) == 0 && pc_streq(u.f[1], want);
}

int umain(long arg, u64 vdso)
{
    int pp[2];
    CHECK(1, usys2(PC_NR_pipe2, pp, 0) == 0);
    /* a process with a host name of its own */
    long a = ufork();
    if (a == 0) {
        if (usys1(PC_NR_unshare, CLONE_NEWUTS) || usys2(PC_NR_sethostname, "pcalls-setns", 12))
            uexit(1);
        char x = 'r';
        usys3(PC_NR_write, pp[1], &x, 1);
        for (;;)
            pc_pause();
    }
    char x;
    CHECK(2, a > 0 && usys3(PC_NR_read, pp[0], &x, 1) == 1);
    long pfd = usys2(PC_NR_pidfd_open, a, 0);
    CHECK(3, pfd >= 0);
    /* the argument checks */
    CHECK(4, usys2(PC_NR_setns, pfd, 0) == -EINVAL && usys2(PC_NR_setns, pfd, 0x1) == -EINVAL);
    CHECK(5, usys2(PC_NR_setns, pp[0], 0) == -EINVAL && usys2(PC_NR_setns, 900, 0) == -PC_EBADF);

    int st = -1;
    long b = ufork();
    if (b == 0) {
        if (usys2(PC_NR_setns, pfd, CLONE_NEWUTS))
            uexit(10);
        uexit(nodename_is("pcalls-setns") ? 0 : 11);
    }
    CHECK(6, b > 0 && uwait(b, &st) == b && st == 0);
    /* the caller's own name did not change */
    CHECK(7, !nodename_is("pcalls-setns"));
    /* another user may not look at its namespaces */
    b = ufork();
    if (b == 0) {
        if (usys3(PC_NR_setresuid, 1000, 1000, 1000))
            uexit(20);
        uexit(usys2(PC_NR_setns, pfd, CLONE_NEWUTS) == -PC_EPERM && nodename_is("(none)") ? 0 : 21);
    }
    CHECK(8, b > 0 && uwait(b, &st) == b && st == 0);
    CHECK(9, usys2(NR_kill, a, PC_SIGKILL) == 0 && uwait(a, &st) == a);
    usys1(PC_NR_close, pfd);

    /* a pid namespace: its init i, entered by another process whose next
       child is numbered there */
    long h = ufork();
    if (h == 0) {
        if (usys1(PC_NR_unshare, CLONE_NEWPID))
            uexit(30);
        long i = ufork();
        if (i == 0) {
            for (;;)
                pc_pause();
        }
        usys3(PC_NR_write, pp[1], &i, sizeof(i));
        int s = -1;
        uwait(i, &s);
        uexit((s & 0x7f) == PC_SIGKILL ? 0 : 31);
    }
    long i = 0;
    CHECK(10, h > 0 && usys3(PC_NR_read, pp[0], &i, sizeof(i)) == sizeof(i) && i > 1);
    long ipfd = usys2(PC_NR_pidfd_open, i, 0);
    CHECK(11, ipfd >= 0);
    b = ufork();
    if (b == 0) {
        if (usys2(PC_NR_setns, ipfd, CLONE_NEWPID))
            uexit(40);
        /* the caller itself stays where it is */
        if (usys0(NR_getpid) <= 1)
            uexit(41);
        long g = ufork();
        if (g == 0)
            uexit(usys0(NR_getpid) == 2 ? 0 : 1);
        int s = -1;
        uexit(g > 0 && uwait(g, &s) == g && s == 0 ? 0 : 42);
    }
    CHECK(12, b > 0 && uwait(b, &st) == b);
    if (st != 0)
        return (st >> 8) & 0xff;
    CHECK(13, usys4(PC_NR_pidfd_send_signal, ipfd, PC_SIGKILL, 0, 0) == 0);
    CHECK(14, uwait(h, &st) == h && st == 0);
    usys1(PC_NR_close, ipfd);
    usys1(PC_NR_close, pp[0]);
    usys1(PC_NR_close, pp[1]);
    return 0;
}
