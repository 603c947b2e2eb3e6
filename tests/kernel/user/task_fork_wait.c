/* fork, exit and wait4 from a process: no child gives -ECHILD, WNOHANG on a
   live child gives 0, exit(42) reaches the parent as 42 << 8, a reaped child
   is gone, a vfork parent runs only after its child has exited, and a child
   with another exit signal is seen only with __WCLONE. */
#include "uprog.h"

#define NR_clock_nanosleep 115
#define CLOCK_MONOTONIC 1
#define WNOHANG 1
#define WCLONE 0x80000000
#define ECHILD 10
#define CLONE_VM 0x100
#define CLONE_VFORK 0x4000
#define SIGUSR1 10

struct uts {
    long sec, nsec;
};

static void nap_ms(long ms)
{
    struct uts ts = {0, ms * 1000000};
    usys4(NR_clock_nanosleep, CLOCK_MONOTONIC, 0, &ts, 0);
}

static volatile long vfork_flag;

int umain(long arg, u64 vdso)
{
    int status = -1;
    long self = usys0(NR_gettid);

    CHECK(1, uwait(-1, &status) == -ECHILD);

    long pid = ufork();
    if (pid == 0) {
        nap_ms(100);
        uexit(42);
    }
    CHECK(2, pid > 0 && pid != self);
    CHECK(3, usys4(NR_wait4, pid, &status, WNOHANG, 0) == 0);
    CHECK(4, uwait(pid, &status) == pid);
    CHECK(5, status == (42 << 8));
    CHECK(6, uwait(pid, &status) == -ECHILD);
    CHECK(7, uwait(-1, &status) == -ECHILD);

    /* vfork: the child runs in our memory and we wait until it exits */
    vfork_flag = 0;
    pid = usys6(NR_clone, CLONE_VM | CLONE_VFORK | SIGCHLD, 0, 0, 0, 0, 0);
    if (pid == 0) {
        vfork_flag = 1;
        for (;;)
            usys1(NR_exit, 7);
    }
    CHECK(8, pid > 0);
    CHECK(9, vfork_flag == 1);
    CHECK(10, uwait(pid, &status) == pid);
    CHECK(11, status == (7 << 8));

    /* a child that signals its end with SIGUSR1: only __WCLONE sees it;
       the parent ignores the signal, whose default would end it */
    struct {
        unsigned long handler, flags, restorer, mask;
    } ign = {1 /* SIG_IGN */, 0, 0, 0};
    CHECK(16, usys4(NR_rt_sigaction, SIGUSR1, &ign, 0, 8) == 0);
    pid = usys6(NR_clone, SIGUSR1, 0, 0, 0, 0, 0);
    if (pid == 0)
        uexit(3);
    CHECK(12, pid > 0);
    CHECK(13, uwait(pid, &status) == -ECHILD);
    CHECK(14, usys4(NR_wait4, pid, &status, WCLONE, 0) == pid);
    CHECK(15, status == (3 << 8));
    return 0;
}
