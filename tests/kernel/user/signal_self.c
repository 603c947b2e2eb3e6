/* `arg` times: a signal sent to itself, its handler entered through the
   kernel's frame and left through rt_sigreturn (the signal benchmark). */
#include "uprog.h"

#define SIGUSR1 10
#define SA_RESTORER 0x04000000UL

struct ksigaction {
    u64 handler, flags, restorer, mask;
};

static volatile long hits;

__attribute__((naked)) static void restorer(void)
{
    __asm__ __volatile__("mov x8, #139\n"
                         "svc #0\n");
}

static void handler(int sig) { hits++; }

int umain(long arg, u64 vdso)
{
    /* a process group of its own: kill(0) must not reach the test runner,
       which is the first process and shares the group otherwise */
    usys0(157 /* setsid */);
    struct ksigaction act = {(u64)handler, SA_RESTORER, (u64)restorer, 0};
    CHECK(1, usys4(NR_rt_sigaction, SIGUSR1, &act, 0, 8) == 0);
    for (long i = 0; i < arg; i++)
        usys2(NR_kill, 0, SIGUSR1);
    CHECK(2, hits == arg);
    return 0;
}
