// In-kernel tests of the real-time and deadline classes, policy changes
// and affinity: kernel threads bound to one CPU show the class order, the
// round-robin rotation and the deadline budget; policy changes refuse bad
// values; an affinity change moves a thread.
#include <ovrel/ktest.h>
#include <ovrel/kthread.h>
#include <ovrel/sched.h>
#include <ovrel/sched/prio.h>
#include <ovrel/sched/rt.h>
#include <ovrel/atomic.h>
#include <ovrel/errno.h>
#include <ovrel/jiffies.h>
#include <ovrel/percpu.h>
#include <ovrel/time.h>
#include <ovrel/timekeeping.h>

namespace {

// A thread that records when it ran (a global sequence number) and, if
// asked, spins for a while with rescheduling points.
struct probe {
    atomic_t *seq;
    int order;             // sequence number at first run; 0 = not yet
    unsigned long spin;    // jiffies to spin
    int *log;              // who ran, at every change of runner
    atomic_t *log_len;
    int id;
    volatile bool done;
};

int last_runner_id;

int probe_fn(void *data)
{
    probe *pr = (probe *)data;
    pr->order = atomic_inc_return(pr->seq);
    unsigned long end = jiffies + pr->spin;
    while (time_before(jiffies, end)) {
        // a rotation test ends once both threads ran twice each
        if (pr->log && atomic_read(pr->log_len) >= 4)
            break;
        if (pr->log && READ_ONCE(last_runner_id) != pr->id) {
            WRITE_ONCE(last_runner_id, pr->id);
            int n = atomic_inc_return(pr->log_len);
            if (n <= 64)
                pr->log[n - 1] = pr->id;
        }
        cond_resched();
    }
    pr->done = true;
    return 0;
}

// Waits, letting the other tasks run, until cond holds or about `seconds`
// pass.
template <typename F> bool wait_for(F cond, unsigned long seconds = 2)
{
    unsigned long end = jiffies + seconds * HZ;
    while (!cond() && time_before(jiffies, end))
        yield();
    return cond();
}

task_struct *start_bound(probe *pr, const char *name, unsigned int cpu)
{
    task_struct *t = kthread_create(probe_fn, pr, "%s", name);
    if (IS_ERR(t))
        return nullptr;
    kthread_bind(t, cpu);
    return t;
}

} // namespace

KTEST(sched_rt_fifo_before_fair)
{
    atomic_t seq = ATOMIC_INIT(0);
    probe fair = {&seq, 0, 0, nullptr, nullptr, 1, false};
    probe fifo = {&seq, 0, 0, nullptr, nullptr, 2, false};
    unsigned int cpu = smp_processor_id();
    task_struct *tf = start_bound(&fair, "ktest-fair", cpu);
    task_struct *tr = start_bound(&fifo, "ktest-fifo", cpu);
    KASSERT(tf && tr);
    sched_set_fifo(tr);
    KEXPECT(tr->policy == SCHED_FIFO && tr->prio == MAX_RT_PRIO - 1 - MAX_RT_PRIO / 2);
    // the fair thread is woken first, yet the real-time one runs first;
    // this thread outranks both while it wakes them
    sched_param top = {.sched_priority = MAX_RT_PRIORITY};
    KASSERT(sched_setscheduler_nocheck(current, SCHED_FIFO, &top) == 0);
    wake_up_process(tf);
    wake_up_process(tr);
    sched_set_normal(current, 0);
    KASSERT(wait_for([&] { return fair.done && fifo.done; }));
    KEXPECT(fifo.order == 1);
    KEXPECT(fair.order == 2);
}

KTEST(sched_rt_rr_rotates)
{
    atomic_t seq = ATOMIC_INIT(0), log_len = ATOMIC_INIT(0);
    int log[64] = {};
    // each spins until both ran twice: equal priority shares the CPU slice
    // by slice. A slice counts tick interrupts, which a busy host may
    // deliver far more slowly than the clock runs, so the bound is generous.
    unsigned long spin = 4 * HZ;
    probe a = {&seq, 0, spin, log, &log_len, 1, false};
    probe b = {&seq, 0, spin, log, &log_len, 2, false};
    unsigned int cpu = smp_processor_id();
    task_struct *ta = start_bound(&a, "ktest-rr-a", cpu);
    task_struct *tb = start_bound(&b, "ktest-rr-b", cpu);
    KASSERT(ta && tb);
    sched_param sp = {.sched_priority = 10};
    KEXPECT(sched_setscheduler_nocheck(ta, SCHED_RR, &sp) == 0);
    KEXPECT(sched_setscheduler_nocheck(tb, SCHED_RR, &sp) == 0);
    // the slice as reported: 100 ms for round robin
    timespec64 ts = {};
    KEXPECT(sched_rr_get_interval(ta->pid, &ts) == 0 && ts.tv_sec == 0 && ts.tv_nsec == 100000000);
    KEXPECT(sched_rr_get_interval(0, &ts) == 0); // the caller: its class's slice
    KEXPECT(sched_rr_get_interval(-1, &ts) == -EINVAL);
    last_runner_id = 0;
    // both are queued before either runs: this thread outranks them meanwhile
    sched_param top = {.sched_priority = MAX_RT_PRIORITY};
    KASSERT(sched_setscheduler_nocheck(current, SCHED_FIFO, &top) == 0);
    wake_up_process(ta);
    wake_up_process(tb);
    sched_set_normal(current, 0);
    KASSERT(wait_for([&] { return a.done && b.done; }, 10));
    // a then b then a again at least: the slice end moved each to the tail
    KEXPECT(atomic_read(&log_len) >= 3);
}

KTEST(sched_rt_deadline_budget)
{
    atomic_t seq = ATOMIC_INIT(0);
    // 10 ms every 100 ms, spinning for 500 ms of wall time
    probe d = {&seq, 0, (unsigned long)HZ / 2, nullptr, nullptr, 1, false};
    unsigned int cpu = smp_processor_id();
    task_struct *td = start_bound(&d, "ktest-dl", cpu);
    KASSERT(td);
    sched_attr attr = {};
    attr.size = sizeof(attr);
    attr.sched_policy = SCHED_DEADLINE;
    attr.sched_runtime = 10 * 1000 * 1000;
    attr.sched_deadline = 100 * 1000 * 1000;
    attr.sched_period = 100 * 1000 * 1000;
    KASSERT(sched_setattr_nocheck(td, &attr) == 0);
    KEXPECT(td->prio == -1 && td->dl.task_bw == (10ULL << 20) / 100);
    get_task_struct(td);
    u64 start = ktime_get_mono_fast_ns();
    wake_up_process(td);
    KASSERT(wait_for([&] { return d.done; }));
    u64 elapsed = ktime_get_mono_fast_ns() - start;
    u64 ran = td->se.sum_exec_runtime;
    put_task_struct(td);
    // about a tenth of the time, not all of it; throttling happens at a
    // tick, so a late tick on a busy host lets a period overrun a little
    printk("ktest: deadline thread ran %llu us in %llu us\n", (unsigned long long)(ran / 1000),
           (unsigned long long)(elapsed / 1000));
    KEXPECT(ran * 100 >= elapsed * 3 && ran * 100 <= elapsed * 35);
}

KTEST(sched_rt_bad_attrs)
{
    atomic_t seq = ATOMIC_INIT(0);
    probe p = {&seq, 0, 0, nullptr, nullptr, 1, false};
    task_struct *t = start_bound(&p, "ktest-attr", smp_processor_id());
    KASSERT(t);
    sched_param zero = {.sched_priority = 0}, one = {.sched_priority = 1}, big = {.sched_priority = 100};
    KEXPECT(sched_setscheduler_nocheck(t, SCHED_FIFO, &zero) == -EINVAL);
    KEXPECT(sched_setscheduler_nocheck(t, SCHED_NORMAL, &one) == -EINVAL);
    KEXPECT(sched_setscheduler_nocheck(t, 4, &zero) == -EINVAL);
    KEXPECT(sched_setscheduler_nocheck(t, SCHED_RR, &big) == -EINVAL);
    sched_attr attr = {};
    attr.sched_policy = SCHED_DEADLINE; // no reservation
    KEXPECT(sched_setattr_nocheck(t, &attr) == -EINVAL);
    attr = {};
    attr.sched_policy = SCHED_NORMAL;
    attr.sched_flags = SCHED_FLAG_UTIL_CLAMP_MIN;
    KEXPECT(sched_setattr_nocheck(t, &attr) == -EOPNOTSUPP);
    attr.sched_flags = 0x80;
    KEXPECT(sched_setattr_nocheck(t, &attr) == -EINVAL);
    KEXPECT(t->policy == SCHED_NORMAL && t->prio == DEFAULT_PRIO); // unchanged

    // the good changes take effect, and nice follows the fair weight table
    set_user_nice(t, 19);
    KEXPECT(task_prio(t) == 39 && t->se.load.weight == 15UL << 10);
    KEXPECT(sched_setscheduler_nocheck(t, SCHED_FIFO, &one) == 0);
    KEXPECT(t->prio == 98 && task_prio(t) == -2 && t->timer_slack_ns == 0);
    // a real-time task keeps a nice change for later
    set_user_nice(t, 0);
    KEXPECT(t->prio == 98 && t->static_prio == DEFAULT_PRIO);
    sched_set_normal(t, 5);
    KEXPECT(t->policy == SCHED_NORMAL && t->prio == NICE_TO_PRIO(5));
    wake_up_process(t);
    KEXPECT(wait_for([&] { return p.done; }));
}

KTEST(sched_rt_affinity_moves)
{
    if (num_online_cpus() < 2)
        KSKIP("one CPU");
    atomic_t seq = ATOMIC_INIT(0);
    probe p = {&seq, 0, (unsigned long)HZ / 5, nullptr, nullptr, 1, false};
    task_struct *t = kthread_create(probe_fn, &p, "ktest-affine");
    KASSERT(!IS_ERR(t));
    get_task_struct(t);
    unsigned int target = num_online_cpus() - 1;
    // a sleeping thread: its mask changes and its wake-up lands there
    KEXPECT(set_cpus_allowed_ptr(t, cpumask_of(target)) == 0);
    KEXPECT(t->nr_cpus_allowed == 1);
    wake_up_process(t);
    KEXPECT(wait_for([&] { return p.order != 0; }));
    KEXPECT(task_cpu(t) == target);
    // a mask with no active CPU is refused
    cpumask none;
    cpumask_clear(&none);
    KEXPECT(set_cpus_allowed_ptr(t, &none) == -EINVAL);
    // a running thread is moved by its CPU's stopper before the call returns
    bool was_running = !p.done;
    KEXPECT(set_cpus_allowed_ptr(t, cpumask_of(0)) == 0);
    if (was_running && !p.done)
        KEXPECT(task_cpu(t) == 0);
    KEXPECT(wait_for([&] { return p.done; }));
    put_task_struct(t);
}

KTEST(sched_rt_priority_inheritance)
{
    atomic_t seq = ATOMIC_INIT(0);
    probe pt = {&seq, 0, 0, nullptr, nullptr, 1, false};
    probe pd = {&seq, 0, 0, nullptr, nullptr, 2, false};
    unsigned int cpu = smp_processor_id();
    task_struct *t = start_bound(&pt, "ktest-pi-owner", cpu);
    task_struct *d = start_bound(&pd, "ktest-pi-donor", cpu);
    KASSERT(t && d);
    sched_set_fifo_low(d);
    KEXPECT(d->prio == 98);

    // the donor's priority is lent, and the task becomes a real-time task
    unsigned long flags;
    spin_lock_irqsave(&t->pi_lock, flags);
    rt_mutex_setprio(t, d);
    spin_unlock_irqrestore(&t->pi_lock, flags);
    KEXPECT(t->prio == 98 && rt_task(t) && t->normal_prio == DEFAULT_PRIO);
    // a change of its own priority keeps the boost
    sched_set_normal(t, 5);
    KEXPECT(t->prio == 98 && t->normal_prio == NICE_TO_PRIO(5));
    // the same settings again change only the reset-on-fork bit
    sched_param zero = {.sched_priority = 0};
    KEXPECT(sched_setscheduler_nocheck(t, SCHED_NORMAL | SCHED_RESET_ON_FORK, &zero) == 0);
    KEXPECT(t->sched_reset_on_fork && t->prio == 98);
    // the boost ends: back to its own priority
    spin_lock_irqsave(&t->pi_lock, flags);
    rt_mutex_setprio(t, nullptr);
    spin_unlock_irqrestore(&t->pi_lock, flags);
    KEXPECT(t->prio == NICE_TO_PRIO(5) && !rt_task(t));
    wake_up_process(t);
    wake_up_process(d);
    KEXPECT(wait_for([&] { return pt.done && pd.done; }));
}
