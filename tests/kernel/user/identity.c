/* The identity of a process: its own id and thread id agree (one thread),
   its parent is another process, and none of them is an error code. */
#include "uprog.h"

int umain(long arg, u64 vdso)
{
    long pid = usys0(NR_getpid);
    CHECK(1, pid > 1);
    CHECK(2, usys0(NR_gettid) == pid);
    long ppid = usys0(NR_getppid);
    CHECK(3, ppid >= 1 && ppid != pid);
    CHECK(4, !(ppid >= -4095 && ppid <= -1));
    /* a child sees its parent's id as its parent */
    long child = ufork();
    if (child == 0)
        uexit(usys0(NR_getppid) == pid ? 0 : 9);
    int status = -1;
    CHECK(5, child > 0 && uwait(child, &status) == child);
    CHECK(6, status == 0);
    return 0;
}
