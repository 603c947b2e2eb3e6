/* Signals seen from a user program: a SA_SIGINFO handler entered through
   the kernel's frame and left through rt_sigreturn, masks and rt_sigpending,
   SA_RESETHAND, real-time signals in order, a fault signal whose handler
   steps over the faulting load, and the bad-input answers. */
#include "uprog.h"

#define NR_rt_sigprocmask 135
#define NR_rt_sigpending 136
#define NR_rt_sigqueueinfo 138
#define NR_sigaltstack 132
#define NR_rt_sigsuspend 133
#define EINTR 4
#define ENOMEM 12
#define SA_ONSTACK 0x08000000UL
#define EFAULT 14
#define SIGUSR1 10
#define SIGUSR2 12
#define SIGKILL 9
#define SIGSEGV 11
#define SIGRT1 33
#define SA_SIGINFO 0x4UL
#define SA_RESTORER 0x04000000UL
#define SA_RESETHAND 0x80000000UL
#define SIG_BLOCK 0
#define SIG_UNBLOCK 1

struct ksigaction {
    u64 handler, flags, restorer, mask;
};
/* the record: a fault's address overlays pid and uid at offset 16 */
struct info {
    int signo, errno_, code, pad;
    union {
        struct {
            int pid, uid;
            int value, pad2;
        };
        u64 addr;
    };
};

static volatile int hits, last_signo, last_code, last_pid, values[4], nvalues;
static volatile u64 last_addr, handler_sp;
static char altstack[8192] __attribute__((aligned(16)));

/* The return trampoline: the handler returns here and rt_sigreturn restores
   the interrupted state from the frame. */
__attribute__((naked)) static void restorer(void)
{
    __asm__ __volatile__("mov x8, #139\n"
                         "svc #0\n");
}

static void handler(int sig, struct info *si, void *uc)
{
    hits++;
    u64 sp;
    __asm__ __volatile__("mov %0, sp" : "=r"(sp));
    handler_sp = sp;
    last_signo = sig;
    last_code = si->code;
    last_pid = si->pid;
    if (sig == SIGRT1 && nvalues < 4)
        values[nvalues++] = si->value;
    if (sig == SIGSEGV) {
        last_addr = si->addr;
        /* step over the faulting load: uc_mcontext.pc is at offset 440 */
        *(u64 *)((char *)uc + 440) += 4;
    }
}

static long sigaction_(int sig, u64 handler_, u64 flags)
{
    struct ksigaction act = {handler_, flags | SA_RESTORER, (u64)restorer, 0};
    return usys4(NR_rt_sigaction, sig, &act, 0, 8);
}

static long mask(int how, int sig)
{
    u64 set = 1UL << (sig - 1);
    return usys4(NR_rt_sigprocmask, how, &set, 0, 8);
}

int umain(long arg, u64 vdso)
{
    /* a process group of its own: kill(0) must not reach the test runner,
       which is the first process and shares the group otherwise */
    usys0(157 /* setsid */);
    /* a handler with its record; kill(0) reaches the caller's own process
       group, and the record tells the program its own pid */
    CHECK(1, sigaction_(SIGUSR1, (u64)handler, SA_SIGINFO) == 0);
    CHECK(2, usys2(NR_kill, 0, SIGUSR1) == 0);
    long me = last_pid;
    CHECK(3, hits == 1 && last_signo == SIGUSR1 && last_code == 0 && me > 1);
    long gp = usys0(NR_getpid);
    CHECK(30, gp == -ENOSYS || gp == me);

    /* blocked: pending, not delivered, until unblocked */
    CHECK(4, mask(SIG_BLOCK, SIGUSR1) == 0);
    CHECK(5, usys2(NR_kill, me, SIGUSR1) == 0);
    u64 pend = 0;
    CHECK(6, usys2(NR_rt_sigpending, &pend, 8) == 0);
    CHECK(7, hits == 1 && pend == (1UL << (SIGUSR1 - 1)));
    CHECK(8, mask(SIG_UNBLOCK, SIGUSR1) == 0);
    CHECK(9, hits == 2);

    /* SA_RESETHAND: once, then the default action reads back */
    CHECK(10, sigaction_(SIGUSR2, (u64)handler, SA_SIGINFO | SA_RESETHAND) == 0);
    CHECK(11, usys2(NR_kill, me, SIGUSR2) == 0);
    CHECK(12, hits == 3 && last_signo == SIGUSR2);
    struct ksigaction old = {1, 1, 1, 1};
    CHECK(13, usys4(NR_rt_sigaction, SIGUSR2, 0, &old, 8) == 0);
    CHECK(14, old.handler == 0);

    /* real-time signals queued in order, each with its value */
    CHECK(15, sigaction_(SIGRT1, (u64)handler, SA_SIGINFO) == 0);
    CHECK(16, mask(SIG_BLOCK, SIGRT1) == 0);
    for (int v = 1; v <= 2; v++) {
        struct info qi = {0};
        qi.signo = SIGRT1;
        qi.code = -1; /* SI_QUEUE */
        qi.pid = (int)me;
        qi.value = v;
        long buf[16] = {0};
        memcpy(buf, &qi, sizeof(qi));
        CHECK(17, usys3(NR_rt_sigqueueinfo, me, SIGRT1, buf) == 0);
    }
    CHECK(18, mask(SIG_UNBLOCK, SIGRT1) == 0);
    CHECK(19, nvalues == 2 && values[0] == 1 && values[1] == 2 && last_code == -1);

    /* a fault: SIGSEGV with its code and address; the handler skips the load */
    CHECK(20, sigaction_(SIGSEGV, (u64)handler, SA_SIGINFO) == 0);
    volatile int *bad = (volatile int *)0x10;
    int v = *bad;
    (void)v;
    CHECK(21, last_signo == SIGSEGV);
    CHECK(31, last_code == 1 /* SEGV_MAPERR */);
    CHECK(32, last_addr == 0x10);

    /* bad input */
    struct ksigaction act = {(u64)handler, SA_RESTORER, (u64)restorer, 0};
    CHECK(22, usys4(NR_rt_sigaction, SIGKILL, &act, 0, 8) == -EINVAL);
    CHECK(23, usys4(NR_rt_sigaction, 65, &act, 0, 8) == -EINVAL);
    CHECK(24, usys4(NR_rt_sigaction, SIGUSR1, 8, 0, 8) == -EFAULT);
    CHECK(25, usys4(NR_rt_sigaction, SIGUSR1, &act, 0, 4) == -EINVAL);
    CHECK(26, usys4(NR_rt_sigprocmask, SIG_BLOCK, 8, 0, 8) == -EFAULT);
    CHECK(27, usys2(NR_rt_sigpending, &pend, 9) == -EINVAL);
    CHECK(28, usys2(NR_kill, me, 65) == -EINVAL);

    /* the alternate stack: too small refused; a SA_ONSTACK handler runs on it */
    struct {
        u64 sp;
        int flags, pad;
        u64 size;
    } ss = {(u64)altstack, 0, 0, 4096}, oss = {0};
    CHECK(33, usys2(NR_sigaltstack, &ss, 0) == -ENOMEM);
    ss.size = sizeof(altstack);
    CHECK(34, usys2(NR_sigaltstack, &ss, 0) == 0);
    CHECK(35, sigaction_(SIGUSR1, (u64)handler, SA_SIGINFO | SA_ONSTACK) == 0);
    CHECK(36, usys2(NR_kill, 0, SIGUSR1) == 0);
    CHECK(37, handler_sp >= (u64)altstack && handler_sp < (u64)altstack + sizeof(altstack));
    CHECK(38, usys2(NR_sigaltstack, 0, &oss) == 0 && oss.sp == (u64)altstack && oss.flags == 0);

    /* rt_sigsuspend: the handler runs with the temporary mask, the call
       fails with -EINTR and the old mask is back */
    int before = hits;
    CHECK(39, mask(SIG_BLOCK, SIGUSR1) == 0);
    CHECK(40, usys2(NR_kill, 0, SIGUSR1) == 0);
    u64 none = 0, cur = 0;
    CHECK(41, usys2(NR_rt_sigsuspend, &none, 8) == -EINTR);
    CHECK(42, hits == before + 1);
    CHECK(43, usys4(NR_rt_sigprocmask, SIG_BLOCK, 0, &cur, 8) == 0 && (cur & (1UL << (SIGUSR1 - 1))));

    /* SIGKILL through a full mask ends the process */
    u64 all = ~0UL;
    CHECK(29, usys4(NR_rt_sigprocmask, SIG_BLOCK, &all, 0, 8) == 0);
    if (arg == 1)
        usys2(NR_kill, me, SIGKILL);
    return 0;
}
