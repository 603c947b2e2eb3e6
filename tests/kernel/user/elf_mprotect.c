/* A program changes the protection of its own memory: written, made
   read-only (reads still see the data), then written again, which must end
   in SIGSEGV with SEGV_ACCERR at the written address. arg 0: a handler
   checks the signal and exits 0; arg 1: no handler, the default action
   ends the process. Exit code 98: the signal calls are not there. */
#include "uprog.h"

#define PROT_READ 0x1
#define PROT_WRITE 0x2
#define MAP_PRIVATE 0x02
#define MAP_ANONYMOUS 0x20
#define SIGSEGV 11
#define SA_SIGINFO 0x4
#define SA_RESTORER 0x04000000
#define SEGV_ACCERR 2
#define PAGE 4096UL

struct ksigaction {
    void *handler;
    u64 flags;
    void *restorer;
    u64 mask;
};
struct ksiginfo {
    int signo, errno_, code, pad;
    u64 addr;
};

static volatile u64 expect_addr;

static void restorer(void) { usys0(NR_rt_sigreturn); }

static void on_segv(int sig, struct ksiginfo *si, void *uc)
{
    if (sig != SIGSEGV || si->code != SEGV_ACCERR)
        uexit(60);
    if (si->addr != expect_addr)
        uexit(61);
    uexit(0);
}

static void store(u64 addr, u64 v) { __asm__ __volatile__("str %0, [%1]" ::"r"(v), "r"(addr) : "memory"); }

int umain(long arg, u64 vdso)
{
    long a = usys6(NR_mmap, 0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(1, a > 0);
    volatile u64 *p = (volatile u64 *)a;
    p[0] = 0x1111;
    p[PAGE / 8] = 0x2222;
    CHECK(2, usys3(NR_mprotect, a, PAGE, PROT_READ) == 0);
    CHECK(3, p[0] == 0x1111);
    p[PAGE / 8] = 0x3333; /* the other page stays writable */
    CHECK(4, p[PAGE / 8] == 0x3333);
    CHECK(5, usys3(NR_mprotect, a + 1, PAGE, PROT_READ) == -EINVAL);
    if (usys4(NR_rt_sigaction, SIGSEGV, 0, 0, 8) == -ENOSYS)
        return 98;
    if (arg == 0) {
        struct ksigaction sa = {(void *)on_segv, SA_SIGINFO | SA_RESTORER, (void *)restorer, 0};
        CHECK(6, usys4(NR_rt_sigaction, SIGSEGV, &sa, 0, 8) == 0);
    }
    expect_addr = (u64)a + 16;
    store((u64)a + 16, 1);
    return 99; /* the write must not succeed */
}
