/* Threads of a process: clone with a shared address space, handlers and
   thread group runs on its own stack in our memory, is no child of ours to
   wait for, and ends with exit without ending the process; the thread flag
   combinations clone refuses answer -EINVAL. */
#include "uprog.h"

#define CLONE_VM 0x100
#define CLONE_FS 0x200
#define CLONE_FILES 0x400
#define CLONE_SIGHAND 0x800
#define CLONE_THREAD 0x10000
#define ECHILD 10

static volatile long thread_ran;
static char thread_stack[8192] __attribute__((aligned(16)));

/* clone a thread that stores 1 in *flag and exits (code 0) without ever
   touching our stack */
static long spawn_thread(volatile long *flag)
{
    register long x8 __asm__("x8") = NR_clone;
    register long x0 __asm__("x0") = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD;
    register long x1 __asm__("x1") = (long)(thread_stack + sizeof(thread_stack));
    register long x2 __asm__("x2") = 0;
    register long x3 __asm__("x3") = 0;
    register long x4 __asm__("x4") = 0;
    register volatile long *x9 __asm__("x9") = flag;
    __asm__ __volatile__("svc #0\n"
                         "cbnz x0, 1f\n"
                         "mov x10, #1\n"
                         "str x10, [x9]\n"
                         "2: mov x0, #0\n"
                         "mov x8, #93\n" /* exit: this thread only */
                         "svc #0\n"
                         "b 2b\n"
                         "1:\n"
                         : "+r"(x0)
                         : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x9)
                         : "x10", "memory");
    return x0;
}

int umain(long arg, u64 vdso)
{
    int status = -1;
    long pid = usys0(NR_gettid);

    CHECK(1, usys6(NR_clone, CLONE_VM | CLONE_THREAD, 0, 0, 0, 0, 0) == -EINVAL);
    CHECK(2, usys6(NR_clone, CLONE_SIGHAND | CLONE_THREAD, 0, 0, 0, 0, 0) == -EINVAL);
    CHECK(3, usys6(NR_clone, CLONE_SIGHAND, 0, 0, 0, 0, 0) == -EINVAL);

    thread_ran = 0;
    long tid = spawn_thread(&thread_ran);
    CHECK(4, tid > 0 && tid != pid);
    /* the tick moves us off the CPU while we spin */
    for (long i = 0; !thread_ran && i < 2000000000L; i++)
        ;
    CHECK(5, thread_ran == 1);
    CHECK(6, uwait(tid, &status) == -ECHILD);
    CHECK(7, usys0(NR_gettid) == pid);
    return 0;
}
