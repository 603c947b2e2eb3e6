/* CPU-time clocks and interval timers from a user program: the process and
   thread CPU clocks grow while it computes, ITIMER_REAL brings SIGALRM and
   interrupts a pause, the virtual and profiling timers and a CPU-time POSIX
   timer fire after CPU time is spent, RLIMIT_CPU warns with SIGXCPU and
   then kills, and the bad-input answers. */
#include "uprog.h"

static volatile int alrm, vtalrm, prof, usr1, xcpu;
static long xcpu_pipe = -1;

static void on_alrm(int sig) { alrm++; }
static void on_vtalrm(int sig) { vtalrm++; }
static void on_prof(int sig) { prof++; }
static void on_usr1(int sig) { usr1++; }
static void on_xcpu(int sig)
{
    xcpu++;
    char c = 'x';
    usys3(PC_NR_write, xcpu_pipe, &c, 1);
}

static long setit(int which, long value_us, long interval_us, struct pc_itimerval *old)
{
    struct pc_itimerval v = {{interval_us / 1000000, interval_us % 1000000},
                             {value_us / 1000000, value_us % 1000000}};
    return usys3(PC_NR_setitimer, which, &v, old);
}

int umain(long arg, u64 vdso)
{
    /* CPU clocks: they grow while the program computes */
    long p0 = pc_ns(PC_CLOCK_PROCESS_CPUTIME_ID), t0 = pc_ns(PC_CLOCK_THREAD_CPUTIME_ID);
    CHECK(1, p0 >= 0 && t0 >= 0);
    volatile int never = 0;
    pc_burn_until(&never, 60000000);
    long p1 = pc_ns(PC_CLOCK_PROCESS_CPUTIME_ID), t1 = pc_ns(PC_CLOCK_THREAD_CPUTIME_ID);
    CHECK(2, p1 > p0 && t1 > t0);
    /* the encoded ids: the caller's scheduler clocks (-6 process, -2 thread),
       and a pid's process clock by number */
    CHECK(3, pc_ns(-6) >= p1 && pc_ns(-2) >= t1);
    long me = usys0(NR_getpid);
    CHECK(4, pc_ns((long)(~(u64)me << 3) | 2) >= p1);
    struct pc_timespec ts = {0, 0};
    CHECK(5, usys2(PC_NR_clock_getres, PC_CLOCK_PROCESS_CPUTIME_ID, &ts) == 0 && ts.sec == 0 && ts.nsec == 1);
    CHECK(6, usys2(PC_NR_clock_getres, (long)(~(u64)me << 3) | 0, &ts) == 0 && ts.nsec == 4000000);
    /* kind 3 is invalid; no process 999999; CPU clocks cannot be set */
    CHECK(7, usys2(PC_NR_clock_getres, (long)(~(u64)me << 3) | 3, &ts) == -EINVAL);
    CHECK(8, usys2(NR_clock_gettime, (long)(~999999UL << 3) | 2, &ts) == -EINVAL);
    CHECK(9, usys2(PC_NR_clock_settime, -6, &ts) == -PC_EPERM);
    /* sleeping on the caller's own thread clock cannot end */
    struct pc_timespec req = {0, 1000000};
    CHECK(10, usys4(PC_NR_clock_nanosleep, -2, 0, &req, 0) == -EINVAL);

    /* ITIMER_REAL: SIGALRM after 20 ms of real time */
    CHECK(11, pc_sigaction(PC_SIGALRM, on_alrm) == 0);
    CHECK(12, setit(0, 20000, 0, 0) == 0);
    struct pc_itimerval cur;
    CHECK(13, usys2(PC_NR_getitimer, 0, &cur) == 0 && cur.value.sec == 0 && cur.value.usec > 0 &&
                  cur.value.usec <= 20000);
    CHECK(14, pc_pause() == -PC_EINTR && alrm == 1);
    CHECK(15, usys2(PC_NR_getitimer, 0, &cur) == 0 && cur.value.sec == 0 && cur.value.usec == 0);
    /* a periodic one keeps coming; disarming reports the old setting */
    CHECK(16, setit(0, 10000, 10000, 0) == 0);
    while (alrm < 4)
        pc_pause();
    struct pc_itimerval old;
    CHECK(17, setit(0, 0, 0, &old) == 0 && old.interval.usec == 10000);
    /* the alarm(1)-style one-second timer interrupts a pause */
    CHECK(18, setit(0, 1000000, 0, 0) == 0);
    int before = alrm;
    CHECK(19, pc_pause() == -PC_EINTR && alrm == before + 1);

    /* bad settings */
    struct pc_itimerval bad = {{0, 0}, {0, 1000000}};
    CHECK(20, usys3(PC_NR_setitimer, 0, &bad, 0) == -EINVAL);
    bad.value.usec = -1;
    CHECK(21, usys3(PC_NR_setitimer, 0, &bad, 0) == -EINVAL);
    CHECK(22, setit(3, 1000, 0, 0) == -EINVAL);
    CHECK(23, usys2(PC_NR_getitimer, 7, &cur) == -EINVAL);
    CHECK(24, usys3(PC_NR_setitimer, 0, 8, 0) == -PC_EFAULT);

    /* the virtual and profiling timers count the process's CPU time */
    CHECK(25, pc_sigaction(PC_SIGVTALRM, on_vtalrm) == 0 && pc_sigaction(PC_SIGPROF, on_prof) == 0);
    CHECK(26, setit(1, 20000, 0, 0) == 0 && setit(2, 20000, 0, 0) == 0);
    CHECK(27, usys2(PC_NR_getitimer, 1, &cur) == 0 && cur.value.usec > 0 && cur.value.usec <= 24000);
    CHECK(28, pc_burn_until(&vtalrm, 5000000000L));
    CHECK(29, pc_burn_until(&prof, 5000000000L));
    CHECK(30, usys2(PC_NR_getitimer, 1, &cur) == 0 && cur.value.usec == 0 && cur.value.sec == 0);

    /* a CPU-time POSIX timer on the process clock */
    CHECK(31, pc_sigaction(PC_SIGUSR1, on_usr1) == 0);
    struct pc_sigevent ev = {0};
    ev.signo = PC_SIGUSR1;
    ev.notify = 0; /* SIGEV_SIGNAL */
    int id = -1;
    CHECK(32, usys3(PC_NR_timer_create, PC_CLOCK_PROCESS_CPUTIME_ID, &ev, &id) == 0 && id >= 0);
    struct pc_itimerspec its = {{0, 0}, {0, 30000000}}, oits;
    CHECK(33, usys4(PC_NR_timer_settime, id, 0, &its, 0) == 0);
    CHECK(34, usys2(PC_NR_timer_gettime, id, &oits) == 0 && oits.value.sec == 0 && oits.value.nsec > 0 &&
                  oits.value.nsec <= 30000000);
    CHECK(35, pc_burn_until(&usr1, 5000000000L));
    CHECK(36, usys2(PC_NR_timer_gettime, id, &oits) == 0 && oits.value.sec == 0 && oits.value.nsec == 0);
    /* periodic on the thread clock, deleted while armed */
    int id2 = -1;
    CHECK(37, usys3(PC_NR_timer_create, PC_CLOCK_THREAD_CPUTIME_ID, &ev, &id2) == 0);
    struct pc_itimerspec per = {{0, 10000000}, {0, 10000000}};
    CHECK(38, usys4(PC_NR_timer_settime, id2, 0, &per, 0) == 0);
    int seen = usr1;
    long end = pc_ns(PC_CLOCK_MONOTONIC) + 5000000000L;
    while (usr1 < seen + 3 && pc_ns(PC_CLOCK_MONOTONIC) < end)
        pc_burn_until(&never, 5000000);
    CHECK(39, usr1 >= seen + 3);
    CHECK(40, usys1(PC_NR_timer_delete, id2) == 0 && usys1(PC_NR_timer_delete, id) == 0);
    /* a CPU clock of a process that does not exist */
    CHECK(41, usys3(PC_NR_timer_create, (long)(~999999UL << 3) | 2, &ev, &id) == -EINVAL);

    /* RLIMIT_CPU: soft 1 s warns with SIGXCPU, hard 2 s kills */
    int pfd[2];
    CHECK(42, usys2(PC_NR_pipe2, pfd, 0) == 0);
    long child = ufork();
    if (child == 0) {
        xcpu_pipe = pfd[1];
        pc_sigaction(PC_SIGXCPU, on_xcpu);
        struct {
            u64 cur, max;
        } lim = {1, 2};
        if (usys2(PC_NR_setrlimit, 0 /* RLIMIT_CPU */, &lim))
            uexit(90);
        pc_burn_until(&never, 30000000000L);
        uexit(91); /* not killed */
    }
    CHECK(43, child > 0);
    usys1(PC_NR_close, pfd[1]);
    int status = 0;
    CHECK(44, uwait(child, &status) == child);
    CHECK(45, (status & 0x7f) == PC_SIGKILL);
    char buf[8];
    long n = usys3(PC_NR_read, pfd[0], buf, sizeof(buf));
    CHECK(46, n == 1);
    usys1(PC_NR_close, pfd[0]);
    return 0;
}
