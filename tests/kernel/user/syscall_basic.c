/* System calls from a process: identity calls answer, numbers without a
   call answer -ENOSYS, and a call leaves every argument register but x0 as
   it was. */
#include "uprog.h"

/* Runs call `nr` with x0..x5 = 0x1000..0x1005 and answers a bit mask of the
   registers x1..x5 (bits 1-5) the call changed, its result in *ret. */
static long changed_args(long nr, long *ret)
{
    register long x8 __asm__("x8") = nr;
    register long x0 __asm__("x0") = 0x1000;
    register long x1 __asm__("x1") = 0x1001;
    register long x2 __asm__("x2") = 0x1002;
    register long x3 __asm__("x3") = 0x1003;
    register long x4 __asm__("x4") = 0x1004;
    register long x5 __asm__("x5") = 0x1005;
    __asm__ __volatile__("svc #0"
                         : "+r"(x0), "+r"(x1), "+r"(x2), "+r"(x3), "+r"(x4), "+r"(x5)
                         : "r"(x8)
                         : "memory");
    *ret = x0;
    return (x1 != 0x1001) << 1 | (x2 != 0x1002) << 2 | (x3 != 0x1003) << 3 |
           (x4 != 0x1004) << 4 | (x5 != 0x1005) << 5;
}

int umain(long arg)
{
    long pid = usys0(NR_getpid);
    CHECK(1, pid > 1);
    CHECK(2, usys0(NR_gettid) == pid);
    long ppid = usys0(NR_getppid);
    CHECK(3, ppid >= 1 && ppid != pid);
    /* not an error code */
    CHECK(4, !(ppid >= -4095 && ppid <= -1));

    /* numbers without a call, and numbers beyond the table */
    static const long bad[] = {42, 244, 259, 288, 294, 295, 403, 423, 451, 452, 1000, -1, 0x7fffffff};
    for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
        long ret;
        CHECK(10 + i, changed_args(bad[i], &ret) == 0);
        CHECK(30 + i, ret == -ENOSYS);
    }
    /* a call that runs keeps the argument registers too */
    long ret;
    CHECK(50, changed_args(NR_getppid, &ret) == 0);
    CHECK(51, ret == ppid);
    return 0;
}
