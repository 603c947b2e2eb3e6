/* Executes other programs from user space (the exec tests prepare the
   files under /exec_t). `arg` picks the case:
     1  exec the checker with arguments, environment, a close-on-exec and
        a plain descriptor, a caught and an ignored signal
     2  a script whose interpreter is missing: ENOENT, and the caller runs on
     3  a script chain past the depth limit: ELOOP, and the caller runs on
     4  exec with a NULL argv: the new program sees one empty argument
     5  execveat of a script through a close-on-exec descriptor: ENOENT (the
        interpreter could not open the script); bad flags: EINVAL
     6  execveat of the checker through a plain descriptor and AT_EMPTY_PATH
     7  exec by the leader while another thread runs: the thread is killed,
        the process id stays
     8  exec by a thread that is not the leader: it takes the leader's id
     9  a set-user-id program (owner root) run by user 1000: effective id 0
    10  set-group-id without group execute: the effective group id is kept
    11  a vfork child executes the checker: the parent resumes and reaps it
   Answers 0 when the case passed (for 1 and 4 the executed checker
   answers), or the number of the failed check. */
#include "uprog.h"

static void caught(int sig) { (void)sig; }

#define CLONE_THREAD_FLAGS (0x100 | 0x200 | 0x400 | 0x800 | 0x10000)
#define EX_AT_EMPTY_PATH 0x1000
static char thread_stack[8192] __attribute__((aligned(16)));

/* A thread that spins for ever (exec must kill it), or, with `path` set,
   executes path with argv/envp and exits with 99 if that fails. */
static long spawn_thread(const char *path, const char *const *argv, const char *const *envp)
{
    register long x8 __asm__("x8") = NR_clone;
    register long x0 __asm__("x0") = CLONE_THREAD_FLAGS;
    register long x1 __asm__("x1") = (long)(thread_stack + sizeof(thread_stack));
    register long x2 __asm__("x2") = 0;
    register long x3 __asm__("x3") = 0;
    register long x4 __asm__("x4") = 0;
    register const char *x9 __asm__("x9") = path;
    register const char *const *x10 __asm__("x10") = argv;
    register const char *const *x11 __asm__("x11") = envp;
    __asm__ __volatile__("svc #0\n"
                         "cbnz x0, 1f\n"
                         "cbz x9, 3f\n"
                         "mov x0, x9\n"
                         "mov x1, x10\n"
                         "mov x2, x11\n"
                         "mov x8, #221\n" /* execve */
                         "svc #0\n"
                         "2: mov x0, #99\n"
                         "mov x8, #94\n" /* exit_group */
                         "svc #0\n"
                         "b 2b\n"
                         "3: b 3b\n"
                         "1:\n"
                         : "+r"(x0)
                         : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x9), "r"(x10), "r"(x11)
                         : "memory");
    return x0;
}

static char *put_num(char *p, long v)
{
    char tmp[24];
    int n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        *p++ = tmp[--n];
    *p = 0;
    return p;
}

int umain(long arg, u64 vdso)
{
    if (arg == 1) {
        long cloexec_fd = ex_open("/exec_t/args", EX_O_RDONLY | EX_O_CLOEXEC);
        long plain_fd = ex_open("/exec_t/args", EX_O_RDONLY);
        if (cloexec_fd < 0 || plain_fd < 0)
            return 101;
        struct ex_sigaction act = {(u64)caught, 0x04000000UL, (u64)caught, 0};
        if (usys4(NR_rt_sigaction, EX_SIGUSR1, &act, 0, 8))
            return 102;
        struct ex_sigaction ign = {1, 0, 0, 0};
        if (usys4(NR_rt_sigaction, EX_SIGUSR2, &ign, 0, 8))
            return 103;
        static char closed[32] = "CLOSED=", open[32] = "OPEN=";
        put_num(closed + 7, cloexec_fd);
        put_num(open + 5, plain_fd);
        const char *argv[] = {"/exec_t/args", "one", "two words", 0};
        const char *envp[] = {"EXPECT=/exec_t/args|one|two words", closed, open, "SIGDFL=10", "SIGIGN=12",
                              "TXTBSY=/exec_t/args", 0};
        long ret = ex_execve("/exec_t/args", argv, envp);
        (void)ret;
        return 104; /* still here: the exec failed */
    }
    if (arg == 2) {
        const char *argv[] = {"badinterp", 0};
        const char *envp[] = {0};
        if (ex_execve("/exec_t/badinterp", argv, envp) != -EX_ENOENT)
            return 1;
        return 0;
    }
    if (arg == 3) {
        const char *argv[] = {"c0", 0};
        const char *envp[] = {0};
        if (ex_execve("/exec_t/c0", argv, envp) != -EX_ELOOP)
            return 1;
        return 0;
    }
    if (arg == 4) {
        const char *envp[] = {"EXPECT=", 0};
        ex_execve("/exec_t/args", 0, envp);
        return 104;
    }
    if (arg == 5) {
        const char *argv[] = {"s", 0};
        const char *envp[] = {0};
        long fd = ex_open("/exec_t/script", EX_O_RDONLY | EX_O_CLOEXEC);
        if (fd < 0)
            return 1;
        if (usys5(NR_execveat, fd, "", argv, envp, EX_AT_EMPTY_PATH) != -EX_ENOENT)
            return 2;
        if (usys5(NR_execveat, EX_AT_FDCWD, "/exec_t/args", argv, envp, 0x1) != -EINVAL)
            return 3;
        return 0;
    }
    if (arg == 6) {
        const char *argv[] = {"by-fd", "x", 0};
        const char *envp[] = {"EXPECT=by-fd|x", 0};
        long fd = ex_open("/exec_t/args", EX_O_RDONLY);
        if (fd < 0)
            return 1;
        usys5(NR_execveat, fd, "", argv, envp, EX_AT_EMPTY_PATH);
        return 104;
    }
    if (arg == 7 || arg == 8) {
        static char pid_env[32] = "PID=";
        put_num(pid_env + 4, usys0(NR_getpid));
        static const char *argv[] = {"/exec_t/args", 0};
        static const char *envp[] = {"EXPECT=/exec_t/args", pid_env, 0};
        if (arg == 7) {
            if (spawn_thread(0, 0, 0) <= 0)
                return 1;
            ex_execve("/exec_t/args", argv, envp);
            return 104;
        }
        if (spawn_thread("/exec_t/args", argv, envp) <= 0)
            return 1;
        for (;;)
            ; /* the exec kills this thread */
    }
    if (arg == 9 || arg == 10) {
        if (usys3(149, 1000, 1000, 1000) || usys3(147, 1000, 1000, 1000)) /* setresgid, setresuid */
            return 1;
        const char *argv[] = {"p", 0};
        if (arg == 9) {
            const char *envp[] = {"EXPECT=p", "UID=1000", "EUID=0", 0};
            ex_execve("/exec_t/suid", argv, envp);
        } else {
            const char *envp[] = {"EXPECT=p", "EGID=1000", "EUID=1000", 0};
            ex_execve("/exec_t/sgid_nox", argv, envp);
        }
        return 104;
    }
    if (arg == 11) {
        static const char *argv[] = {"vforked", 0};
        static const char *envp[] = {"EXPECT=vforked", 0};
        /* the child runs on our stack until the exec: it touches no memory */
        register long x8 __asm__("x8") = NR_clone;
        register long x0 __asm__("x0") = 0x4000 | 0x100 | SIGCHLD; /* CLONE_VFORK | CLONE_VM */
        register long x1 __asm__("x1") = 0;
        register long x2 __asm__("x2") = 0;
        register long x3 __asm__("x3") = 0;
        register long x4 __asm__("x4") = 0;
        register const char *x9 __asm__("x9") = "/exec_t/args";
        register const char *const *x10 __asm__("x10") = argv;
        register const char *const *x11 __asm__("x11") = envp;
        __asm__ __volatile__("svc #0\n"
                             "cbnz x0, 1f\n"
                             "mov x0, x9\n"
                             "mov x1, x10\n"
                             "mov x2, x11\n"
                             "mov x8, #221\n"
                             "svc #0\n"
                             "2: mov x0, #99\n"
                             "mov x8, #94\n"
                             "svc #0\n"
                             "b 2b\n"
                             "1:\n"
                             : "+r"(x0)
                             : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x9), "r"(x10), "r"(x11)
                             : "memory");
        long pid = x0;
        if (pid <= 0)
            return 1;
        int status = -1;
        if (uwait(pid, &status) != pid)
            return 2;
        if (status != 0)
            return 3;
        return 0;
    }
    return 100;
}
