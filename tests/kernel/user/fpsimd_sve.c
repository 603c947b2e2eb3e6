/* SVE state of a user task: the first SVE instruction is trapped and the
   task gets its vector length (the system default, 64 bytes on QEMU's
   "max" CPU); a signal frame carries the full Z registers, and changes a
   handler makes to them are what the task sees after sigreturn (below
   the FP/SIMD record's V registers, which go on top); a system
   call keeps only the low 128 bits. Exit 97: the CPU has no SVE. */
#include "uprog.h"

#define SIGSEGV 11
#define SA_SIGINFO 0x4
#define SA_RESTORER 0x04000000
#define SVE_MAGIC 0x53564501u
#define UC_PC 440      /* ucontext: uc_mcontext at 176, pc at +264 */
#define UC_RESERVED 464 /* the record chain */

struct ksigaction {
    void *handler;
    u64 flags;
    void *restorer;
    u64 mask;
};

static unsigned char buf[256] __attribute__((aligned(16)));
static volatile unsigned int vl_seen;
static volatile int handler_result = -1;

static void restorer(void) { usys0(NR_rt_sigreturn); }

static unsigned int rdvl(void)
{
    unsigned long vl;
    __asm__ __volatile__(".arch_extension sve\n\trdvl %0, #1" : "=r"(vl));
    return (unsigned int)vl;
}

static void z0_index(void) /* z0.b[i] = i */
{
    __asm__ __volatile__(".arch_extension sve\n\tindex z0.b, #0, #1" ::: "memory");
}

static void z0_store(unsigned char *p)
{
    __asm__ __volatile__(".arch_extension sve\n\tstr z0, [%0]" ::"r"(p) : "memory");
}

static void on_segv(int sig, void *si, unsigned char *uc)
{
    unsigned char *rec = uc + UC_RESERVED;
    for (int i = 0; i < 16; i++) {
        unsigned int magic = *(unsigned int *)rec, size = *(unsigned int *)(rec + 4);
        if (magic == 0 && size == 0)
            break;
        if (magic == SVE_MAGIC) {
            unsigned short vl = *(unsigned short *)(rec + 8);
            if (vl != vl_seen) {
                handler_result = 10;
                goto out;
            }
            if (size < 16 + 546 * (vl / 16)) {
                handler_result = 11; /* live SVE state must be in the frame */
                goto out;
            }
            unsigned char *z0 = rec + 16;
            for (unsigned int b = 0; b < vl; b++)
                if (z0[b] != (unsigned char)b) {
                    handler_result = 12;
                    goto out;
                }
            for (unsigned int b = 0; b < vl; b++)
                z0[b] = (unsigned char)(255 - b);
            handler_result = 0;
            goto out;
        }
        rec += size;
    }
    handler_result = 13; /* no SVE record */
out:
    *(u64 *)(uc + UC_PC) += 4; /* past the faulting load */
}

int umain(long arg, u64 vdso)
{
    u64 pfr0;
    __asm__ __volatile__("mrs %0, ID_AA64PFR0_EL1" : "=r"(pfr0)); /* emulated for EL0 */
    if (((pfr0 >> 32) & 0xf) == 0)
        return 97;

    unsigned int vl = rdvl();
    vl_seen = vl;
    CHECK(1, vl >= 16 && vl <= 256 && vl % 16 == 0);
    CHECK(2, arg == 0 || vl == (unsigned int)arg);

    struct ksigaction sa = {(void *)on_segv, SA_SIGINFO | SA_RESTORER, (void *)restorer, 0};
    CHECK(3, usys4(NR_rt_sigaction, SIGSEGV, &sa, 0, 8) == 0);

    /* no system call between filling z0 and the fault: the state stays live */
    z0_index();
    u64 zero = 0;
    __asm__ __volatile__("ldr %0, [%0]" : "+r"(zero)::"memory");
    CHECK(4, handler_result == 0);
    z0_store(buf);
    /* the frame's FP/SIMD record (left alone) goes on top of the low bits */
    for (unsigned int b = 0; b < vl; b++)
        CHECK(5, buf[b] == (b < 16 ? (unsigned char)b : (unsigned char)(255 - b)));

    /* a system call discards everything above the V registers */
    z0_index();
    (void)usys0(NR_getpid);
    z0_store(buf);
    for (unsigned int b = 0; b < vl; b++)
        CHECK(6, buf[b] == (b < 16 ? (unsigned char)b : 0));
    return 0;
}
