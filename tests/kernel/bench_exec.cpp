// The cost of one exec, from the execve system call to the new program's
// first instruction, in guest nanoseconds: a program executes itself N
// times (the run with N = 0 subtracted). The program is the test format's
// flat image, so the figure is the exec core (strings, point of no return,
// address-space switch, stack move) plus a 4 KB image copy. A figure, not a
// test: it runs only when named exactly ("ktest=bench_exec") and never
// fails on speed.
#include <ovrel/ktest.h>
#include <ovrel/sched/clock.h>
#include <ovrel/string.h>
#include "ktest_exec.h"

#define BENCH_EXEC_ROUNDS 2000UL

static u64 bench_exec_run(ktest_state *__kt, const char *rounds)
{
    const char *argv[] = {"/exec_t/bench", rounds, nullptr};
    const char *envp[] = {nullptr};
    int err = -1;
    u64 start = local_clock();
    int status = ktest_exec_run("/exec_t/bench", argv, envp, &err);
    u64 total = local_clock() - start;
    KEXPECT(err == 0 && status == 0);
    return total;
}

KTEST(bench_exec)
{
    if (strcmp(ktest_filter(), "bench_exec"))
        return;
    KASSERT(ktest_exec_tree());
    u64 empty = bench_exec_run(__kt, "0");
    u64 full = bench_exec_run(__kt, "2000");
    u64 each = full > empty ? (full - empty) / BENCH_EXEC_ROUNDS : 0;
    pr_info("bench: exec of a static flat test program to its first instruction: %llu ns each (%lu execs)\n",
            (unsigned long long)each, BENCH_EXEC_ROUNDS);
}
