// The cost of a signal sent to oneself, its handler entered and returned
// from (kill + frame + rt_sigreturn), from a user program: guest nanoseconds
// (instructions, under -icount shift=0, see tools/bench-guest.sh with
// BENCH=bench_signal) per signal, the same program without signals
// subtracted. A figure, not a test: it runs only when named exactly
// ("ktest=bench_signal") and never fails on speed.
#include <ovrel/ktest.h>
#include <ovrel/sched/clock.h>
#include <ovrel/string.h>
#include "ktest_user.h"

#define BENCH_SIGNALS 20000UL

static u64 bench_run_signals(ktest_state *__kt, unsigned long n)
{
    int status = 0; // kernel_wait leaves a zero status unwritten
    u64 start = local_clock();
    int ret = ktest_user_run_named_arg("signal_self", n, &status);
    u64 total = local_clock() - start;
    KEXPECT(ret == 0 && status == 0);
    return total;
}

KTEST(bench_signal)
{
    if (strcmp(ktest_filter(), "bench_signal"))
        return;
    u64 empty = bench_run_signals(__kt, 0);
    u64 full = bench_run_signals(__kt, BENCH_SIGNALS);
    u64 each = full > empty ? (full - empty) / BENCH_SIGNALS : 0;
    pr_info("bench: signal to self, handler and return, from a user program: %llu ns each (%lu signals)\n",
            (unsigned long long)each, BENCH_SIGNALS);
}
