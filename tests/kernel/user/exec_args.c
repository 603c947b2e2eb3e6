/* The program other programs execute in the exec tests, as the test
   format's flat image or as a static ELF file; umain's second argument is
   its initial stack pointer (argc, argv, NULL, envp, NULL). Its environment says what to check:
     EXPECT=a|b|c  the arguments joined by '|'
     CLOSED=n      descriptor n must be closed (it was close-on-exec)
     OPEN=n        descriptor n must still be open
     SIGDFL=n      signal n must have the default action
     SIGIGN=n      signal n must still be ignored
     TXTBSY=path   opening path for writing must fail with ETXTBSY
     PID=n         the process id and the thread id must both be n
     UID=n, EUID=n, EGID=n   the real user id, effective user and group ids
   Answers 0, or the number of the first failed check. */
#define UPROG_START_SP
#include "uprog.h"

int umain(long arg, u64 stack)
{
    const long *sp = (const long *)stack;
    long argc = sp[0];
    const char *const *argv = (const char *const *)(sp + 1);
    const char *const *envp = argv + argc + 1;
    CHECK(1, argc >= 1 && argv[argc] == 0);
    CHECK(2, ((u64)sp & 15) == 0);

    const char *expect = ex_getenv(envp, "EXPECT");
    CHECK(3, expect != 0);
    /* compare the joined arguments with EXPECT */
    const char *e = expect;
    for (long i = 0; i < argc; i++) {
        for (const char *a = argv[i]; *a; a++, e++)
            CHECK(4, *e == *a);
        if (i + 1 < argc) {
            CHECK(5, *e == '|');
            e++;
        }
    }
    CHECK(6, *e == 0);

    const char *v;
    if ((v = ex_getenv(envp, "CLOSED")))
        CHECK(7, usys3(NR_fcntl, ex_atoi(v), EX_F_GETFD, 0) == -EX_EBADF);
    if ((v = ex_getenv(envp, "OPEN")))
        CHECK(8, usys3(NR_fcntl, ex_atoi(v), EX_F_GETFD, 0) == 0);
    struct ex_sigaction old;
    if ((v = ex_getenv(envp, "SIGDFL"))) {
        CHECK(9, usys4(NR_rt_sigaction, ex_atoi(v), 0, &old, 8) == 0);
        CHECK(10, old.handler == 0);
    }
    if ((v = ex_getenv(envp, "SIGIGN"))) {
        CHECK(11, usys4(NR_rt_sigaction, ex_atoi(v), 0, &old, 8) == 0);
        CHECK(12, old.handler == 1);
    }
    if ((v = ex_getenv(envp, "TXTBSY")))
        CHECK(13, ex_open(v, EX_O_WRONLY) == -EX_ETXTBSY);
    if ((v = ex_getenv(envp, "UID")))
        CHECK(16, usys0(174) == ex_atoi(v)); /* getuid */
    if ((v = ex_getenv(envp, "EUID")))
        CHECK(17, usys0(175) == ex_atoi(v)); /* geteuid */
    if ((v = ex_getenv(envp, "EGID")))
        CHECK(18, usys0(177) == ex_atoi(v)); /* getegid */
    if ((v = ex_getenv(envp, "PID"))) {
        CHECK(14, usys0(NR_getpid) == ex_atoi(v));
        CHECK(15, usys0(NR_gettid) == ex_atoi(v));
    }
    return 0;
}
