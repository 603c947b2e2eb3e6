/* Job control seen from user programs: a child asleep in clock_nanosleep is
   stopped by SIGTSTP and by SIGSTOP, its parent sees the stop through
   wait4(WUNTRACED) and the continue through waitid/wait4(WCONTINUED), and the
   child's sleep goes on to its full length afterwards (restarted with the
   time left). A process group with no parent in another group of its session
   (orphaned) drops SIGTSTP but still stops on SIGSTOP.

   umain forks the checking process itself, so that the tested children are
   never children of the first process (whose children count as orphaned). */
#include "uprog.h"

#define NR_waitid 95
#define NR_clock_nanosleep 115
#define NR_setpgid 154
#define NR_setsid 157
#define CLOCK_MONOTONIC 1
#define WNOHANG 1
#define WUNTRACED 2
#define WCONTINUED 8
#define P_PID 1
#define SIGSTOP 19
#define SIGTSTP 20
#define SIGCONT 18
#define CLD_CONTINUED 6

struct kts {
    long sec, nsec;
};
struct wait_info {
    int signo, errno_, code, pad;
    int pid, uid, status, pad2;
    long rest[12];
};

static long now_ms(void)
{
    struct kts t;
    usys2(NR_clock_gettime, CLOCK_MONOTONIC, &t);
    return t.sec * 1000 + t.nsec / 1000000;
}

static void nap_ms(long ms)
{
    struct kts t = {ms / 1000, (ms % 1000) * 1000000};
    usys4(NR_clock_nanosleep, CLOCK_MONOTONIC, 0, &t, 0);
}

/* The sleeping child: exits 0 when its whole sleep passed in one call, 1
   when the call failed, 2 when it came back early. */
static void sleeper(long ms, int own_session)
{
    if (own_session)
        usys0(NR_setsid);
    else
        usys2(NR_setpgid, 0, 0);
    struct kts t = {ms / 1000, (ms % 1000) * 1000000}, rem = {-1, -1};
    long start = now_ms();
    long ret = usys4(NR_clock_nanosleep, CLOCK_MONOTONIC, 0, &t, &rem);
    if (ret != 0)
        uexit(1);
    if (now_ms() - start < ms)
        uexit(2);
    uexit(0);
}

/* Stops the child with `sig`, checks the stop and continue reports, then
   its normal end. `use_waitid` picks the call that reports the continue. */
static int stop_and_continue(int base, int sig, int use_waitid)
{
    long c = ufork();
    if (c == 0)
        sleeper(300, 0);
    CHECK(base + 1, c > 0);
    usys2(NR_setpgid, c, c);
    nap_ms(50);
    CHECK(base + 2, usys2(NR_kill, c, sig) == 0);
    int st = 0;
    CHECK(base + 3, usys4(NR_wait4, c, &st, WUNTRACED, 0) == c);
    CHECK(base + 4, st == ((sig << 8) | 0x7f));
    /* a stop is reported once */
    CHECK(base + 5, usys4(NR_wait4, c, &st, WUNTRACED | WNOHANG, 0) == 0);
    CHECK(base + 6, usys2(NR_kill, c, SIGCONT) == 0);
    if (use_waitid) {
        struct wait_info wi = {0};
        CHECK(base + 7, usys4(NR_waitid, P_PID, c, &wi, WCONTINUED) == 0);
        CHECK(base + 8, wi.signo == SIGCHLD && wi.code == CLD_CONTINUED && wi.status == SIGCONT && wi.pid == c);
    } else {
        CHECK(base + 7, usys4(NR_wait4, c, &st, WCONTINUED, 0) == c);
        CHECK(base + 8, st == 0xffff);
    }
    CHECK(base + 9, usys4(NR_wait4, c, &st, 0, 0) == c);
    CHECK(base + 10, st == 0);
    return 0;
}

/* A child alone in its own session: SIGTSTP is discarded, SIGSTOP stops. */
static int orphaned(int base)
{
    long c = ufork();
    if (c == 0)
        sleeper(300, 1);
    CHECK(base + 1, c > 0);
    nap_ms(50);
    CHECK(base + 2, usys2(NR_kill, c, SIGTSTP) == 0);
    nap_ms(30);
    int st = 0;
    CHECK(base + 3, usys4(NR_wait4, c, &st, WUNTRACED | WNOHANG, 0) == 0);
    CHECK(base + 4, usys2(NR_kill, c, SIGSTOP) == 0);
    CHECK(base + 5, usys4(NR_wait4, c, &st, WUNTRACED, 0) == c && st == 0x137f);
    CHECK(base + 6, usys2(NR_kill, c, SIGCONT) == 0);
    CHECK(base + 7, usys4(NR_wait4, c, &st, 0, 0) == c);
    CHECK(base + 8, st == 0);
    return 0;
}

static int checks(void)
{
    int r = stop_and_continue(0, SIGTSTP, 1);
    if (!r)
        r = stop_and_continue(20, SIGSTOP, 0);
    if (!r)
        r = orphaned(40);
    return r;
}

int umain(long arg, u64 vdso)
{
    long p = ufork();
    if (p == 0)
        uexit(checks());
    CHECK(100, p > 0);
    int st = -1;
    CHECK(101, uwait(p, &st) == p);
    return (st & 0x7f) ? 102 : (st >> 8) & 0xff;
}
