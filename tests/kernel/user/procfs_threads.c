/* The thread directories: a second thread is listed under "task", found
   but not listed at the proc root, refused under another process's "task",
   and counted in "status"; "thread-self" names the caller's own. */
#include "uprog.h"

#define CLONE_VM 0x100
#define CLONE_FS 0x200
#define CLONE_FILES 0x400
#define CLONE_SIGHAND 0x800
#define CLONE_THREAD 0x10000
#define PT_ENOENT 2

static volatile long thread_stop;
static char thread_stack[8192] __attribute__((aligned(16)));
static char buf[8192];

/* clone a thread that spins until *stop is set, then exits alone */
static long spawn_spinner(volatile long *stop)
{
    register long x8 __asm__("x8") = NR_clone;
    register long x0 __asm__("x0") = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD;
    register long x1 __asm__("x1") = (long)(thread_stack + sizeof(thread_stack));
    register long x2 __asm__("x2") = 0;
    register long x3 __asm__("x3") = 0;
    register long x4 __asm__("x4") = 0;
    register volatile long *x9 __asm__("x9") = stop;
    __asm__ __volatile__("svc #0\n"
                         "cbnz x0, 1f\n"
                         "3: ldr x10, [x9]\n"
                         "cbz x10, 3b\n"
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

/* Concatenates up to four parts into out. */
static char *pt_cat(char *out, const char *a, const char *b, const char *c, const char *d)
{
    const char *parts[4] = {a, b, c, d};
    int len = 0;
    for (int i = 0; i < 4; i++)
        for (const char *p = parts[i]; p && *p; p++)
            out[len++] = *p;
    out[len] = 0;
    return out;
}

static int pt_has(const char *text, const char *sub)
{
    for (const char *p = text; *p; p++) {
        const char *a = p, *b = sub;
        while (*b && *a == *b)
            a++, b++;
        if (!*b)
            return 1;
    }
    return 0;
}

int umain(long arg, u64 vdso)
{
    char pid[24], tid[24], path[96], want[96];
    long r = usys5(NR_mount, "proc", "/proc", "proc", 0, 0);
    CHECK(1, r == 0 || r == -16 /* already there */);
    u_utoa((unsigned long)usys0(NR_getpid), pid);

    thread_stop = 0;
    long t = spawn_spinner(&thread_stop);
    CHECK(2, t > 0);
    u_utoa((unsigned long)t, tid);

    CHECK(3, fs_lists("/proc/self/task", pid) && fs_lists("/proc/self/task", tid));
    /* a thread is no process of the root listing, but its number finds it */
    CHECK(4, !fs_lists("/proc", tid));
    CHECK(5, fs_slurp(pt_cat(path, "/proc/", tid, "/status", 0), buf, sizeof(buf)) > 0);
    CHECK(6, pt_has(buf, pt_cat(want, "\nTgid:\t", pid, "\n", 0)) && pt_has(buf, pt_cat(want, "\nPid:\t", tid, "\n", 0)));
    CHECK(7, fs_slurp("/proc/self/status", buf, sizeof(buf)) > 0 && pt_has(buf, "\nThreads:\t2\n"));
    /* the thread's own directory, with its name and its thread-form stat */
    CHECK(8, fs_slurp(pt_cat(path, "/proc/self/task/", tid, "/comm", 0), buf, sizeof(buf)) > 1);
    CHECK(9, fs_slurp(pt_cat(path, "/proc/self/task/", tid, "/stat", 0), buf, sizeof(buf)) > 0 &&
                 pt_has(buf, pt_cat(want, tid, " (", 0, 0)));
    /* the same number below another process's "task" is not there */
    CHECK(10, fs_slurp(pt_cat(path, "/proc/1/task/", tid, "/status", 0), buf, sizeof(buf)) == -PT_ENOENT);
    long n = u_readlink("/proc/thread-self", buf, sizeof(buf) - 1);
    CHECK(11, n > 0);
    buf[n] = 0;
    CHECK(12, fs_streq(buf, pt_cat(want, pid, "/task/", pid, 0)));

    thread_stop = 1;
    /* the thread leaves the listing once it has exited */
    int gone = 0;
    for (long i = 0; i < 2000 && !gone; i++) {
        gone = !fs_lists("/proc/self/task", tid);
        usys0(NR_sched_yield);
    }
    CHECK(13, gone);
    return 0;
}
