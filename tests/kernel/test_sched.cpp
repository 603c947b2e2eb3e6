// Kernel threads and the scheduler core in the running image: threads are
// created, run, sleep, wake and exit; busy threads share a CPU by weight;
// parking, stopping and wake-ups from timer interrupts.
#include <ovrel/jiffies.h>
#include <ovrel/ktest.h>
#include <ovrel/kthread.h>
#include <ovrel/sched.h>
#include <ovrel/timer.h>
#include <ovrel/hrtimer.h>
#include <ovrel/err.h>
#include <ovrel/string.h>
#include "../../kernel/sched/sched.h"

namespace {

struct counter_arg {
    unsigned long count;
    bool ran;
};

// Counts until asked to stop, sleeping a tick between counts; parks when asked.
int sleeper_fn(void *data)
{
    auto *arg = (counter_arg *)data;
    arg->ran = true;
    while (!kthread_should_stop()) {
        if (kthread_should_park())
            kthread_parkme();
        WRITE_ONCE(arg->count, arg->count + 1);
        schedule_timeout_interruptible(1);
    }
    return 42;
}

// Counts as fast as it can, giving the CPU away only at cond_resched.
int busy_fn(void *data)
{
    auto *arg = (counter_arg *)data;
    arg->ran = true;
    while (!kthread_should_stop()) {
        WRITE_ONCE(arg->count, arg->count + 1);
        cond_resched();
    }
    return 0;
}

} // namespace

KTEST(sched_kthread_runs_sleeps_and_stops)
{
    counter_arg arg = {};
    task_struct *t = kthread_run(sleeper_fn, &arg, "ktest-sleeper");
    KASSERT(!IS_ERR(t));
    KEXPECT(strcmp(t->comm, "ktest-sleeper") == 0);
    KEXPECT(t->flags & PF_KTHREAD);
    KEXPECT(t->pid > 2);
    // a busy host may advance several ticks at once: wait for two rounds
    for (int i = 0; i < 200 && READ_ONCE(arg.count) < 2; i++)
        schedule_timeout_uninterruptible(1);
    KEXPECT(arg.ran);
    KEXPECT(READ_ONCE(arg.count) >= 2);
    KEXPECT(kthread_stop(t) == 42);
}

KTEST(sched_kthread_stopped_before_first_run)
{
    counter_arg arg = {};
    task_struct *t = kthread_create(sleeper_fn, &arg, "ktest-never");
    KASSERT(!IS_ERR(t));
    KEXPECT(kthread_stop(t) == -EINTR);
    KEXPECT(!arg.ran);
}

KTEST(sched_kthread_long_name)
{
    counter_arg arg = {};
    task_struct *t = kthread_create(sleeper_fn, &arg, "ktest-%s", "abcdefghijklmn");
    KASSERT(!IS_ERR(t));
    char buf[32];
    KEXPECT(strcmp(t->comm, "ktest-abcdefghi") == 0);
    get_kthread_comm(buf, sizeof(buf), t);
    KEXPECT(strcmp(buf, "ktest-abcdefghijklmn") == 0);
    KEXPECT(kthread_stop(t) == -EINTR);
}

KTEST(sched_two_busy_threads_both_progress)
{
    counter_arg a = {}, b = {};
    // both on one CPU: balancing would otherwise give each its own
    task_struct *ta = kthread_create(busy_fn, &a, "ktest-busy-a");
    task_struct *tb = kthread_create(busy_fn, &b, "ktest-busy-b");
    KASSERT(!IS_ERR(ta) && !IS_ERR(tb));
    unsigned int cpu = raw_smp_processor_id();
    kthread_bind(ta, cpu);
    kthread_bind(tb, cpu);
    wake_up_process(ta);
    wake_up_process(tb);
    schedule_timeout_uninterruptible(HZ / 5);
    unsigned long ca = READ_ONCE(a.count), cb = READ_ONCE(b.count);
    KEXPECT(ca > 0);
    KEXPECT(cb > 0);
    KEXPECT(ta->nivcsw + tb->nivcsw > 2);
    KEXPECT(kthread_stop(ta) == 0);
    KEXPECT(kthread_stop(tb) == 0);
}

KTEST(sched_nice_weights_split_cpu_time)
{
    counter_arg a = {}, b = {};
    task_struct *ta = kthread_create(busy_fn, &a, "ktest-nice0");
    task_struct *tb = kthread_create(busy_fn, &b, "ktest-nice10");
    KASSERT(!IS_ERR(ta) && !IS_ERR(tb));
    // both on the CPU this test runs on
    kthread_bind(ta, task_cpu(current));
    kthread_bind(tb, task_cpu(current));
    set_user_nice(tb, 10);
    wake_up_process(ta);
    wake_up_process(tb);
    schedule_timeout_uninterruptible(HZ / 10);
    // weights 1024 and 110: about 9.3 to 1. A busy host can stall the
    // machine and charge the stall to either thread, so the split is taken
    // over up to three windows and one of them must be in loose bounds.
    bool in_bounds = false;
    for (int window = 0; window < 3 && !in_bounds; window++) {
        u64 ra0 = ta->se.sum_exec_runtime, rb0 = tb->se.sum_exec_runtime;
        schedule_timeout_uninterruptible(HZ / 2);
        u64 ra = ta->se.sum_exec_runtime - ra0, rb = tb->se.sum_exec_runtime - rb0;
        pr_info("ktest: nice 0 ran %llu ns, nice 10 ran %llu ns\n", (unsigned long long)ra,
                (unsigned long long)rb);
        in_bounds = rb > 0 && ra > 5 * rb && ra < 15 * rb;
    }
    KEXPECT(in_bounds);
    KEXPECT(kthread_stop(ta) == 0);
    KEXPECT(kthread_stop(tb) == 0);
}

KTEST(sched_kthread_park_unpark)
{
    counter_arg arg = {};
    task_struct *t = kthread_run(sleeper_fn, &arg, "ktest-park");
    KASSERT(!IS_ERR(t));
    schedule_timeout_uninterruptible(3);
    KEXPECT(kthread_park(t) == 0);
    KEXPECT(READ_ONCE(t->__state) == TASK_PARKED);
    unsigned long parked_at = READ_ONCE(arg.count);
    schedule_timeout_uninterruptible(5);
    KEXPECT(READ_ONCE(arg.count) == parked_at);
    kthread_unpark(t);
    for (int i = 0; i < 200 && READ_ONCE(arg.count) == parked_at; i++)
        schedule_timeout_uninterruptible(1);
    KEXPECT(READ_ONCE(arg.count) > parked_at);
    // a parked thread can be stopped too
    KEXPECT(kthread_park(t) == 0);
    KEXPECT(kthread_stop(t) == 42);
}

namespace {
struct timer_wake {
    hrtimer timer;
    task_struct *task;
    bool fired;
};
enum hrtimer_restart wake_from_timer(hrtimer *timer)
{
    timer_wake *w = container_of(timer, timer_wake, timer);
    WRITE_ONCE(w->fired, true);
    wake_up_process(w->task);
    return HRTIMER_NORESTART;
}
int wait_for_timer_fn(void *data)
{
    auto *w = (timer_wake *)data;
    while (!kthread_should_stop()) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (READ_ONCE(w->fired) || kthread_should_stop()) {
            __set_current_state(TASK_RUNNING);
            break;
        }
        schedule();
    }
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return READ_ONCE(w->fired) ? 1 : 0;
}
} // namespace

KTEST(sched_thread_woken_from_timer_interrupt)
{
    timer_wake w = {};
    task_struct *t = kthread_create(wait_for_timer_fn, &w, "ktest-timerwake");
    KASSERT(!IS_ERR(t));
    w.task = t;
    wake_up_process(t);
    schedule_timeout_uninterruptible(2);
    // the thread sleeps until the timer wakes it
    KEXPECT(READ_ONCE(t->__state) == TASK_INTERRUPTIBLE);
    unsigned long csw = t->nvcsw;
    hrtimer_init(&w.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    w.timer.function = wake_from_timer;
    hrtimer_start(&w.timer, 2 * NSEC_PER_MSEC, HRTIMER_MODE_REL);
    // woken, it runs and sleeps again (a voluntary switch)
    for (int i = 0; i < 100 && READ_ONCE(t->nvcsw) == csw; i++)
        schedule_timeout_uninterruptible(1);
    KEXPECT(READ_ONCE(w.fired));
    KEXPECT(READ_ONCE(t->nvcsw) > csw);
    KEXPECT(kthread_stop(t) == 1);
}

KTEST(sched_thread_on_another_cpu)
{
    unsigned int here = task_cpu(current), there = nr_cpu_ids;
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        if (cpu != here) {
            there = cpu;
            break;
        }
    }
    if (there == nr_cpu_ids)
        KSKIP("one CPU online");
    counter_arg arg = {};
    task_struct *t = kthread_create(sleeper_fn, &arg, "ktest-remote");
    KASSERT(!IS_ERR(t));
    kthread_bind(t, there);
    wake_up_process(t);
    // it sleeps and wakes on its own CPU, and is stopped from this one
    for (int i = 0; i < 200 && READ_ONCE(arg.count) < 3; i++)
        schedule_timeout_uninterruptible(1);
    KEXPECT(READ_ONCE(arg.count) >= 3);
    KEXPECT(task_cpu(t) == there);
    KEXPECT(kthread_stop(t) == 42);
}

namespace {
int interruptible_sleeper_fn(void *data)
{
    // sleeps interruptibly until stopped: the stop request ends the sleep
    while (!kthread_should_stop())
        schedule_timeout_interruptible(MAX_SCHEDULE_TIMEOUT);
    return 7;
}
} // namespace

KTEST(sched_stop_ends_an_interruptible_sleep)
{
    task_struct *t = kthread_run(interruptible_sleeper_fn, nullptr, "ktest-isleep");
    KASSERT(!IS_ERR(t));
    // it runs when a CPU has time for it, then sleeps
    for (int i = 0; i < HZ && READ_ONCE(t->__state) != TASK_INTERRUPTIBLE; i++)
        schedule_timeout_uninterruptible(1);
    KEXPECT(READ_ONCE(t->__state) == TASK_INTERRUPTIBLE);
    KEXPECT(kthread_stop(t) == 7);
}

KTEST(sched_runqueue_queries)
{
    // this CPU runs the test, not its idle task
    KEXPECT(!idle_cpu(task_cpu(current)));
    KEXPECT(task_curr(current));
    KEXPECT(idle_task(task_cpu(current))->flags & PF_IDLE);
    unsigned long long before = nr_context_switches();
    u64 rt0 = task_sched_runtime(current);
    schedule_timeout_uninterruptible(1);
    KEXPECT(nr_context_switches() > before);
    KEXPECT(task_sched_runtime(current) >= rt0);
    // bandwidth fractions
    KEXPECT(to_ratio(1000000, 500000) == 524288);
    KEXPECT(to_ratio(0, 500000) == 0);
    KEXPECT(to_ratio(1000000, ~0ULL) == BW_UNIT);
}
