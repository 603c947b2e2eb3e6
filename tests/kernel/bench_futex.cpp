// The cost of waking a private futex nobody waits on (the call returns
// after hashing the key and reading the bucket's waiter count) from a user
// program: guest nanoseconds (instructions, under -icount shift=0, see
// tools/bench-guest.sh with BENCH=bench_futex) per call, the same program
// without calls subtracted. A figure, not a test: it runs only when named
// exactly ("ktest=bench_futex") and never fails on speed.
#include <ovrel/ktest.h>
#include <ovrel/sched/clock.h>
#include <ovrel/string.h>
#include "ktest_user.h"

#define BENCH_FUTEX_CALLS 100000UL

static u64 bench_futex_run(ktest_state *__kt, unsigned long calls)
{
    int status = -1;
    u64 start = local_clock();
    int ret = ktest_user_run_named_arg("futex_wake", calls, &status);
    u64 total = local_clock() - start;
    KEXPECT(ret == 0 && status == 0);
    return total;
}

KTEST(bench_futex)
{
    if (strcmp(ktest_filter(), "bench_futex"))
        return;
    u64 empty = bench_futex_run(__kt, 0);
    u64 full = bench_futex_run(__kt, BENCH_FUTEX_CALLS);
    u64 each = full > empty ? (full - empty) / BENCH_FUTEX_CALLS : 0;
    pr_info("bench: wake of a private futex without waiters from a user program: %llu ns each (%lu calls)\n",
            (unsigned long long)each, BENCH_FUTEX_CALLS);
}
