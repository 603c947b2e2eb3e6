// The cost of a null system call (getppid) from a user program: guest
// nanoseconds (instructions, under -icount shift=0, see
// tools/bench-guest.sh with BENCH=bench_syscall) per call, the same program
// without calls subtracted (process creation, exit and wait). A figure, not
// a test: it runs only when named exactly ("ktest=bench_syscall") and never
// fails on speed.
#include <ovrel/ktest.h>
#include <ovrel/sched/clock.h>
#include <ovrel/string.h>
#include "ktest_user.h"

#define BENCH_SYSCALL_CALLS 100000UL

static u64 bench_run_calls(ktest_state *__kt, unsigned long calls)
{
    int status = -1;
    u64 start = local_clock();
    int ret = ktest_user_run_named_arg("null_call", calls, &status);
    u64 total = local_clock() - start;
    KEXPECT(ret == 0 && status == 0);
    return total;
}

KTEST(bench_syscall)
{
    if (strcmp(ktest_filter(), "bench_syscall"))
        return;
    u64 empty = bench_run_calls(__kt, 0);
    u64 full = bench_run_calls(__kt, BENCH_SYSCALL_CALLS);
    u64 each = full > empty ? (full - empty) / BENCH_SYSCALL_CALLS : 0;
    pr_info("bench: null system call (getppid) from a user program: %llu ns each (%lu calls)\n",
            (unsigned long long)each, BENCH_SYSCALL_CALLS);
}
