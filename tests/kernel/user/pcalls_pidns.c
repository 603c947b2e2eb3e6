/* PID namespaces from a user program: after unshare(CLONE_NEWPID) the first
   child is pid 1 of the new namespace and its child pid 2, proc mounted
   there shows that view, a second unshare before forking is refused, the
   namespace ends with its init (no fork enters afterwards), its init
   survives SIGKILL sent from inside, reboot inside
   it ends only its init, and an unprivileged caller may not make one. */
#include "uprog.h"

#define CLONE_NEWPID 0x20000000
#define ENOMEM 12

/* the first process of a new namespace */
static int ns_init(void)
{
    if (usys0(NR_getpid) != 1 || usys0(NR_getppid) != 0)
        return 40;
    long g = ufork();
    if (g == 0) {
        if (usys0(NR_getpid) != 2 || usys0(NR_getppid) != 1)
            uexit(1);
        uexit(0);
    }
    int st = -1;
    if (g != 2 || uwait(g, &st) != 2 || st != 0)
        return 41;
    /* SIGKILL from inside the namespace does not end its init (no
       handler): the kill succeeds and nothing happens */
    long k = ufork();
    if (k == 0)
        uexit(usys2(NR_kill, 1, PC_SIGKILL) == 0 ? 0 : 1);
    if (k != 3 || uwait(k, &st) != 3 || st != 0)
        return 45;
    /* proc mounted from here counts in this namespace */
    usys3(NR_mkdirat, AT_FDCWD, "/pcalls_proc", 0555);
    if (usys5(NR_mount, "proc", "/pcalls_proc", "proc", 0, 0))
        return 42;
    static char buf[32];
    long n = u_readlink("/pcalls_proc/self", buf, sizeof(buf) - 1);
    int ok = n == 1 && buf[0] == '1';
    usys2(NR_umount2, "/pcalls_proc", 0);
    usys3(NR_unlinkat, AT_FDCWD, "/pcalls_proc", AT_REMOVEDIR);
    if (!ok)
        return 43;
    /* a process left behind when the init ends is killed with it */
    g = ufork();
    if (g == 0) {
        for (;;)
            pc_pause();
    }
    return g == 4 ? 0 : 44;
}

static int in_new_namespace(void)
{
    if (usys1(PC_NR_unshare, CLONE_NEWPID))
        return 20;
    /* no second one before the first is used */
    if (usys1(PC_NR_unshare, CLONE_NEWPID) != -EINVAL)
        return 21;
    long i = ufork();
    if (i == 0)
        uexit(ns_init());
    int st = -1;
    if (i <= 1 || uwait(i, &st) != i)
        return 22;
    if (st != 0)
        return 100 + ((st >> 8) & 0xff);
    /* the namespace is over: nothing enters it any more */
    long late = ufork();
    if (late == 0)
        uexit(0);
    return late == -ENOMEM ? 0 : 23;
}

static int reboot_inside(void)
{
    if (usys1(PC_NR_unshare, CLONE_NEWPID))
        return 30;
    long i = ufork();
    if (i == 0) {
        usys4(NR_reboot, 0xfee1dead, 672274793, 0x01234567, 0);
        uexit(31); /* not reached */
    }
    int st = -1;
    if (uwait(i, &st) != i)
        return 32;
    /* ended as if by SIGHUP */
    return (st & 0x7f) == 1 ? 0 : 33;
}

int umain(long arg, u64 vdso)
{
    int st = -1;
    long h = ufork();
    if (h == 0)
        uexit(in_new_namespace());
    CHECK(1, h > 0 && uwait(h, &st) == h);
    if (st != 0)
        return (st >> 8) & 0xff;

    h = ufork();
    if (h == 0)
        uexit(reboot_inside());
    CHECK(2, h > 0 && uwait(h, &st) == h);
    if (st != 0)
        return (st >> 8) & 0xff;

    /* without CAP_SYS_ADMIN */
    h = ufork();
    if (h == 0) {
        if (usys3(PC_NR_setresuid, 1000, 1000, 1000))
            uexit(50);
        uexit(usys1(PC_NR_unshare, CLONE_NEWPID) == -PC_EPERM ? 0 : 51);
    }
    CHECK(3, h > 0 && uwait(h, &st) == h);
    if (st != 0)
        return (st >> 8) & 0xff;
    /* our own namespace is untouched */
    CHECK(4, usys0(NR_getpid) > 1);
    return 0;
}
