// Grace-period figures in the image: guest nanoseconds (instructions, under
// -icount shift=0, see tools/bench-guest.sh with BENCH=bench_rcu) of
// synchronize_rcu and of its expedited form on an idle machine, and of one
// grace period driven through the engine (start, report up the tree,
// clean-up) while no grace-period thread exists. A figure, not a test: it
// runs only when named exactly ("ktest=bench_rcu") and never fails on speed.
#include <ovrel/ktest.h>
#include <ovrel/rcupdate.h>
#include <ovrel/rcutree.h>
#include <ovrel/printk.h>
#include <ovrel/string.h>
#include <ovrel/sched/clock.h>
#include "../../kernel/rcu/tree.h"

#define BENCH_ROUNDS 2000

KTEST(bench_rcu)
{
    if (strcmp(ktest_filter(), "bench_rcu"))
        return;
    u64 start = local_clock();
    for (int i = 0; i < BENCH_ROUNDS; i++)
        synchronize_rcu();
    u64 sync_ns = (local_clock() - start) / BENCH_ROUNDS;

    start = local_clock();
    for (int i = 0; i < BENCH_ROUNDS; i++)
        synchronize_rcu_expedited();
    u64 exp_ns = (local_clock() - start) / BENCH_ROUNDS;

    u64 engine_ns = 0;
    int engine_rounds = 0;
    if (!rcu_state.gp_kthread && rcu_scheduler_active == RCU_SCHEDULER_INACTIVE) {
        start = local_clock();
        for (int i = 0; i < BENCH_ROUNDS; i++) {
            (void)start_poll_synchronize_rcu();
            engine_rounds += rcu_gp_run_inline();
        }
        engine_ns = engine_rounds ? (local_clock() - start) / engine_rounds : 0;
    }
    pr_info("bench: synchronize_rcu %llu ns, expedited %llu ns, engine grace period %llu ns (%d rounds)\n",
            (unsigned long long)sync_ns, (unsigned long long)exp_ns, (unsigned long long)engine_ns, engine_rounds);
    pr_info("bench: grace periods run with %s\n",
            rcu_state.gp_kthread ? "the grace-period thread" : "no thread: waits end at once on one CPU");
}
