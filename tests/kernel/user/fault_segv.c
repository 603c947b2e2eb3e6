/* Bad accesses end in SIGSEGV: a read of address 0 (nothing mapped there:
   SEGV_MAPERR) and a write to a read-only mapping (SEGV_ACCERR), each with
   the faulting address. arg: 1 = read of 0, 2 = write to read-only memory;
   add 0x10 to catch the signal in a handler that checks its code and
   address and exits 0; without it the default action ends the process.
   Exit code 98: the signal calls are not there. */
#include "uprog.h"

#define PROT_READ 0x1
#define MAP_PRIVATE 0x02
#define MAP_ANONYMOUS 0x20
#define SIGSEGV 11
#define SA_SIGINFO 0x4
#define SA_RESTORER 0x04000000
#define SEGV_MAPERR 1
#define SEGV_ACCERR 2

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

static volatile u64 expect_code, expect_addr;

static void restorer(void) { usys0(NR_rt_sigreturn); }

static void on_segv(int sig, struct ksiginfo *si, void *uc)
{
    if (sig != SIGSEGV || si->signo != SIGSEGV)
        uexit(60);
    if ((u64)si->code != expect_code)
        uexit(61 + (si->code & 7));
    if (si->addr != expect_addr)
        uexit(70);
    uexit(0);
}

static u64 load(u64 addr)
{
    u64 v;
    __asm__ __volatile__("ldr %0, [%1]" : "=r"(v) : "r"(addr) : "memory");
    return v;
}
static void store(u64 addr, u64 v) { __asm__ __volatile__("str %0, [%1]" ::"r"(v), "r"(addr) : "memory"); }

int umain(long arg, u64 vdso)
{
    u64 ro = (u64)usys6(NR_mmap, 0, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(1, (long)ro > 0);
    CHECK(2, load(ro) == 0); /* readable: the zero page */
    /* without the signal calls no signal could end this program: the
       faulting access would repeat for ever */
    if (usys4(NR_rt_sigaction, SIGSEGV, 0, 0, 8) == -ENOSYS)
        return 98;
    if (arg & 0x10) {
        struct ksigaction sa = {(void *)on_segv, SA_SIGINFO | SA_RESTORER, (void *)restorer, 0};
        CHECK(3, usys4(NR_rt_sigaction, SIGSEGV, &sa, 0, 8) == 0);
    }
    switch (arg & 0xf) {
    case 1:
        expect_code = SEGV_MAPERR;
        expect_addr = 0;
        (void)load(0);
        break;
    case 2:
        expect_code = SEGV_ACCERR;
        expect_addr = ro + 8;
        store(ro + 8, 1);
        break;
    }
    return 99; /* the access must not succeed */
}
