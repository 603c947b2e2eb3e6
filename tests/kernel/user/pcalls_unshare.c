/* unshare from a user program: a new UTS namespace keeps a host name
   private to the process that made it, the flags that only succeed where
   nothing is shared, unknown flags, and the privilege a new namespace
   needs. */
#include "uprog.h"

struct pc_utsname {
    char f[6][65];
};

static int nodename_is(const char *want)
{
    static struct pc_utsname u;
    if (usys1(PC_NR_uname, &u))
        return 0;
    return pc_streq(u.f[1], want);
}

#define CLONE_SHARE_FS 0x200
#define CLONE_SHARE_FILES 0x400
#define CLONE_SHARE_VM 0x100
#define CLONE_NEWUTS 0x04000000

int umain(long arg, u64 vdso)
{
    static struct pc_utsname before;
    CHECK(1, usys1(PC_NR_uname, &before) == 0);
    CHECK(2, usys1(PC_NR_unshare, 0) == 0);
    /* nothing is shared by a single-threaded process: these change nothing */
    CHECK(3, usys1(PC_NR_unshare, CLONE_SHARE_VM | CLONE_SHARE_FILES | CLONE_SHARE_FS) == 0);
    /* bits unshare does not know */
    CHECK(4, usys1(PC_NR_unshare, 0x1) == -EINVAL && usys1(PC_NR_unshare, 0x00100000) == -EINVAL);

    long c = ufork();
    if (c == 0) {
        if (usys1(PC_NR_unshare, CLONE_NEWUTS))
            uexit(10);
        if (usys2(PC_NR_sethostname, "pcalls-private", 14))
            uexit(11);
        uexit(nodename_is("pcalls-private") ? 0 : 12);
    }
    int st = -1;
    CHECK(5, c > 0 && uwait(c, &st) == c);
    CHECK(6, st == 0);
    /* the parent's name is untouched */
    CHECK(7, nodename_is(before.f[1]));

    /* without CAP_SYS_ADMIN a new namespace is refused */
    c = ufork();
    if (c == 0) {
        if (usys3(PC_NR_setresuid, 1000, 1000, 1000))
            uexit(20);
        uexit(usys1(PC_NR_unshare, CLONE_NEWUTS) == -PC_EPERM ? 0 : 21);
    }
    CHECK(8, c > 0 && uwait(c, &st) == c && st == 0);
    return 0;
}
