/* The scheduler's calls from a user program: policy and parameter changes
   with their checks, the sched_attr size rules, priority ranges and
   affinity. Runs as root; the unprivileged checks run in a child that
   drops its ids. */
#include "uprog.h"

#define NR_sched_setparam 118
#define NR_sched_setscheduler 119
#define NR_sched_getscheduler 120
#define NR_sched_getparam 121
#define NR_sched_setaffinity 122
#define NR_sched_getaffinity 123
#define NR_sched_get_priority_max 125
#define NR_sched_get_priority_min 126
#define NR_sched_setattr 274
#define NR_sched_getattr 275
#define NR_setresuid 147

#define EPERM 1
#define ESRCH 3
#define E2BIG 7
#define EFAULT 14
#define EOPNOTSUPP 95

#define SCHED_NORMAL 0
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_BATCH 3
#define SCHED_IDLE 5
#define SCHED_DEADLINE 6
#define SCHED_RESET_ON_FORK 0x40000000

struct sched_attr {
    unsigned int size, policy;
    unsigned long flags;
    int nice;
    unsigned int priority;
    unsigned long runtime, deadline, period;
    unsigned int util_min, util_max;
};

static int unprivileged(void)
{
    int prio = 10;
    if (usys3(NR_setresuid, 1000, 1000, 1000) != 0)
        return 1;
    /* real time without RLIMIT_RTPRIO or the capability */
    if (usys3(NR_sched_setscheduler, 0, SCHED_FIFO, &prio) != -EPERM)
        return 2;
    /* root's init task belongs to someone else */
    prio = 0;
    if (usys3(NR_sched_setscheduler, 1, SCHED_BATCH, &prio) != -EPERM)
        return 3;
    /* a normal change of one's own policy is allowed */
    if (usys3(NR_sched_setscheduler, 0, SCHED_BATCH, &prio) != 0)
        return 4;
    unsigned long mask = 1;
    if (usys3(NR_sched_setaffinity, 1, sizeof(mask), &mask) != -EPERM)
        return 5;
    return 0;
}

int umain(long arg, u64 vdso)
{
    int prio = 0;
    static const struct {
        int policy, max, min;
    } ranges[] = {
        {SCHED_NORMAL, 0, 0}, {SCHED_FIFO, 99, 1}, {SCHED_RR, 99, 1}, {SCHED_BATCH, 0, 0},
        {SCHED_IDLE, 0, 0},   {SCHED_DEADLINE, 0, 0}, {4, -EINVAL, -EINVAL}, {-1, -EINVAL, -EINVAL},
    };
    for (unsigned i = 0; i < sizeof(ranges) / sizeof(ranges[0]); i++) {
        CHECK(1, usys1(NR_sched_get_priority_max, ranges[i].policy) == ranges[i].max);
        CHECK(2, usys1(NR_sched_get_priority_min, ranges[i].policy) == ranges[i].min);
    }

    /* bad arguments: negative policy, null parameter, negative pid, no task */
    CHECK(3, usys3(NR_sched_setscheduler, 0, -1, &prio) == -EINVAL);
    CHECK(4, usys3(NR_sched_setscheduler, 0, SCHED_FIFO, 0) == -EINVAL);
    CHECK(5, usys3(NR_sched_setscheduler, -1, SCHED_FIFO, &prio) == -EINVAL);
    CHECK(6, usys3(NR_sched_setscheduler, 0x3fffffff, SCHED_NORMAL, &prio) == -ESRCH);
    CHECK(7, usys3(NR_sched_setscheduler, 0, SCHED_FIFO, 1) == -EFAULT);
    /* priority must fit the policy */
    prio = 0;
    CHECK(8, usys3(NR_sched_setscheduler, 0, SCHED_FIFO, &prio) == -EINVAL);
    prio = 5;
    CHECK(9, usys3(NR_sched_setscheduler, 0, SCHED_NORMAL, &prio) == -EINVAL);
    prio = 100;
    CHECK(10, usys3(NR_sched_setscheduler, 0, SCHED_RR, &prio) == -EINVAL);

    /* a real-time policy with reset-on-fork, read back both ways */
    prio = 20;
    CHECK(11, usys3(NR_sched_setscheduler, 0, SCHED_RR | SCHED_RESET_ON_FORK, &prio) == 0);
    CHECK(12, usys1(NR_sched_getscheduler, 0) == (SCHED_RR | SCHED_RESET_ON_FORK));
    prio = -1;
    CHECK(13, usys2(NR_sched_getparam, 0, &prio) == 0 && prio == 20);
    prio = 30;
    CHECK(14, usys2(NR_sched_setparam, 0, &prio) == 0);
    struct sched_attr a;
    for (unsigned i = 0; i < sizeof(a); i++)
        ((char *)&a)[i] = 0x55;
    CHECK(15, usys4(NR_sched_getattr, 0, &a, sizeof(a), 0) == 0);
    CHECK(16, a.size == 56 && a.policy == SCHED_RR && a.priority == 30 && a.flags == 1);
    /* a first-version caller gets 48 bytes */
    a.util_min = 0x77;
    CHECK(17, usys4(NR_sched_getattr, 0, &a, 48, 0) == 0 && a.size == 48 && a.util_min == 0x77);
    CHECK(18, usys4(NR_sched_getattr, 0, &a, 47, 0) == -EINVAL);
    CHECK(19, usys4(NR_sched_getattr, 0, &a, 56, 1) == -EINVAL);

    /* sched_setattr: back to normal with a nice value */
    struct sched_attr s = {0};
    s.size = 56;
    s.policy = SCHED_NORMAL;
    s.nice = 3;
    CHECK(20, usys3(NR_sched_setattr, 0, &s, 0) == 0);
    CHECK(21, usys1(NR_sched_getscheduler, 0) == SCHED_NORMAL);
    CHECK(22, usys4(NR_sched_getattr, 0, &a, 56, 0) == 0 && a.nice == 3 && a.priority == 0);
    /* the size rules: too small answers E2BIG and writes the kernel's size */
    s.size = 40;
    CHECK(23, usys3(NR_sched_setattr, 0, &s, 0) == -E2BIG && s.size == 56);
    /* a longer record with a non-zero tail is refused the same way */
    struct {
        struct sched_attr a;
        unsigned long tail;
    } big = {{0}, 0};
    big.a.size = sizeof(big);
    big.a.nice = 2;
    CHECK(24, usys3(NR_sched_setattr, 0, &big, 0) == 0);
    big.tail = 1;
    CHECK(25, usys3(NR_sched_setattr, 0, &big, 0) == -E2BIG && big.a.size == 56);
    /* keep-params leaves policy and parameters as they are */
    s.size = 56;
    s.policy = SCHED_BATCH;
    s.nice = 0;
    s.flags = 0x10;
    CHECK(26, usys3(NR_sched_setattr, 0, &s, 0) == 0);
    CHECK(27, usys4(NR_sched_getattr, 0, &a, 56, 0) == 0 && a.policy == SCHED_NORMAL && a.nice == 2);
    s.flags = 0x20; /* utilization clamping is not built */
    CHECK(28, usys3(NR_sched_setattr, 0, &s, 0) == -EOPNOTSUPP);
    s.flags = 0;
    CHECK(29, usys3(NR_sched_setattr, 0, &s, 1) == -EINVAL);
    s.policy = 0x80000000u;
    CHECK(30, usys3(NR_sched_setattr, 0, &s, 0) == -EINVAL);

    /* affinity: the length rules, then pinning to CPU 0 and back */
    unsigned long mask = 0, all = 0;
    CHECK(31, usys3(NR_sched_getaffinity, 0, 4, &mask) == -EINVAL);
    CHECK(32, usys3(NR_sched_getaffinity, 0, 12, &mask) == -EINVAL);
    long n = usys3(NR_sched_getaffinity, 0, sizeof(all), &all);
    CHECK(33, n == 8 && (all & 1));
    mask = 0;
    CHECK(34, usys3(NR_sched_setaffinity, 0, sizeof(mask), &mask) == -EINVAL);
    mask = 1;
    CHECK(35, usys3(NR_sched_setaffinity, 0, sizeof(mask), &mask) == 0);
    unsigned long got = 0;
    CHECK(36, usys3(NR_sched_getaffinity, 0, sizeof(got), &got) == 8 && got == 1);
    CHECK(37, usys3(NR_sched_setaffinity, 0, sizeof(all), &all) == 0);

    long pid = ufork();
    if (pid == 0)
        uexit(unprivileged());
    int status = 0;
    CHECK(38, uwait(pid, &status) == pid);
    if (status)
        return 40 + ((status >> 8) & 0xff);
    return 0;
}
