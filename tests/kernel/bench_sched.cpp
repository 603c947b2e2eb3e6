// Context-switch figures in the image: guest nanoseconds (instructions,
// under -icount shift=0, see tools/bench-guest.sh with BENCH=bench_sched)
// per switch between two kernel threads on one CPU that wake each other
// in turn. A figure, not a test: it runs only when named exactly
// ("ktest=bench_sched") and never fails on speed.
#include <ovrel/completion.h>
#include <ovrel/err.h>
#include <ovrel/ktest.h>
#include <ovrel/kthread.h>
#include <ovrel/sched.h>
#include <ovrel/sched/clock.h>
#include <ovrel/string.h>

#define BENCH_SWITCH_ROUNDS 20000

namespace {
struct pingpong {
    task_struct *thread[2];
    int turn; // whose turn it is to run
    completion done;
};
struct pingpong_arg {
    pingpong *pp;
    int me;
};

int pingpong_fn(void *data)
{
    auto *a = (pingpong_arg *)data;
    pingpong *pp = a->pp;
    for (int i = 0; i < BENCH_SWITCH_ROUNDS; i++) {
        for (;;) {
            set_current_state(TASK_UNINTERRUPTIBLE);
            if (READ_ONCE(pp->turn) == a->me)
                break;
            schedule();
        }
        __set_current_state(TASK_RUNNING);
        WRITE_ONCE(pp->turn, !a->me);
        wake_up_process(pp->thread[!a->me]);
    }
    if (a->me)
        complete(&pp->done);
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}
} // namespace

KTEST(bench_sched)
{
    if (strcmp(ktest_filter(), "bench_sched"))
        return;
    pingpong pp = {};
    init_completion(&pp.done);
    pingpong_arg args[2] = {{&pp, 0}, {&pp, 1}};
    for (int i = 0; i < 2; i++) {
        pp.thread[i] = kthread_create(pingpong_fn, &args[i], "bench-pingpong/%d", i);
        KASSERT(!IS_ERR(pp.thread[i]));
        kthread_bind(pp.thread[i], smp_processor_id());
    }
    u64 start = local_clock();
    wake_up_process(pp.thread[0]);
    wake_up_process(pp.thread[1]);
    wait_for_completion(&pp.done);
    u64 total = local_clock() - start;
    unsigned long switches = pp.thread[0]->nvcsw + pp.thread[1]->nvcsw;
    KEXPECT(kthread_stop(pp.thread[0]) == 0);
    KEXPECT(kthread_stop(pp.thread[1]) == 0);
    pr_info("bench: wake-up and switch between two kernel threads: %llu ns each (%lu switches)\n",
            (unsigned long long)(total / (2 * BENCH_SWITCH_ROUNDS)), switches);
}
