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
    schedule_timeout_uninterruptible(10);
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
    task_struct *ta = kthread_run(busy_fn, &a, "ktest-busy-a");
    task_struct *tb = kthread_run(busy_fn, &b, "ktest-busy-b");
    KASSERT(!IS_ERR(ta) && !IS_ERR(tb));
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
    u64 ra0 = ta->se.sum_exec_runtime, rb0 = tb->se.sum_exec_runtime;
    schedule_timeout_uninterruptible(HZ);
    u64 ra = ta->se.sum_exec_runtime - ra0, rb = tb->se.sum_exec_runtime - rb0;
    KEXPECT(kthread_stop(ta) == 0);
    KEXPECT(kthread_stop(tb) == 0);
    // weights 1024 and 110: about 9.3 to 1
    pr_info("ktest: nice 0 ran %llu ns, nice 10 ran %llu ns\n", (unsigned long long)ra,
            (unsigned long long)rb);
    KASSERT(rb > 0);
    KEXPECT(ra > 5 * rb);
    KEXPECT(ra < 15 * rb);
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
    schedule_timeout_uninterruptible(5);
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
    schedule_timeout_uninterruptible(5);
    KEXPECT(READ_ONCE(w.fired));
    KEXPECT(t->nvcsw > csw);
    KEXPECT(kthread_stop(t) == 1);
}
