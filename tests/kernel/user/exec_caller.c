/* Executes other programs from user space (the exec tests prepare the
   files under /exec_t). `arg` picks the case:
     1  exec the checker with arguments, environment, a close-on-exec and
        a plain descriptor, a caught and an ignored signal
     2  a script whose interpreter is missing: ENOENT, and the caller runs on
     3  a script chain past the depth limit: ELOOP, and the caller runs on
     4  exec with a NULL argv: the new program sees one empty argument
   Answers 0 when the case passed (for 1 and 4 the executed checker
   answers), or the number of the failed check. */
#include "uprog.h"

static void caught(int sig) { (void)sig; }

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
    return 100;
}
