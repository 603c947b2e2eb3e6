// The sleeping primitives and locks in the running image, with kernel
// threads as contenders: a mutex-protected counter, a completion woken from
// an hrtimer, msleep's minimum length, reader sharing and writer exclusion,
// and the cost of an uncontended mutex pair.
#include <ovrel/completion.h>
#include <ovrel/delay.h>
#include <ovrel/err.h>
#include <ovrel/hrtimer.h>
#include <ovrel/jiffies.h>
#include <ovrel/ktest.h>
#include <ovrel/kthread.h>
#include <ovrel/mutex.h>
#include <ovrel/printk.h>
#include <ovrel/rtmutex.h>
#include <ovrel/percpu-rwsem.h>
#include <ovrel/rwsem.h>
#include <ovrel/sched.h>
#include <ovrel/timekeeping.h>
#include <ovrel/wait.h>

namespace {

constexpr int LOCK_THREADS = 4;

struct mutex_arg {
    mutex *lock;
    unsigned long *counter;
    int rounds;
    completion *done;
};

int mutex_counter_fn(void *data)
{
    auto *arg = (mutex_arg *)data;
    for (int i = 0; i < arg->rounds; i++) {
        mutex_lock(arg->lock);
        unsigned long v = READ_ONCE(*arg->counter);
        // sleep while holding it now and then, so that others queue up
        if (i % 50 == 0)
            schedule_timeout_uninterruptible(1);
        WRITE_ONCE(*arg->counter, v + 1);
        mutex_unlock(arg->lock);
        if (i % 7 == 0)
            cond_resched();
    }
    complete(arg->done);
    return 0;
}

struct rwsem_arg {
    rw_semaphore *sem;
    atomic_t *readers;
    atomic_t *max_readers;
    atomic_t *bad;
    unsigned long *value;
    bool writer;
    completion *done;
};

int rwsem_fn(void *data)
{
    auto *arg = (rwsem_arg *)data;
    for (int i = 0; i < 200; i++) {
        if (arg->writer) {
            down_write(arg->sem);
            if (atomic_read(arg->readers))
                atomic_inc(arg->bad);
            unsigned long v = READ_ONCE(*arg->value);
            if (i % 20 == 0)
                schedule_timeout_uninterruptible(1);
            WRITE_ONCE(*arg->value, v + 1);
            up_write(arg->sem);
        } else {
            down_read(arg->sem);
            int n = atomic_add_return(1, arg->readers);
            int m = atomic_read(arg->max_readers);
            while (n > m && !atomic_try_cmpxchg(arg->max_readers, &m, n))
                ;
            unsigned long v = READ_ONCE(*arg->value);
            if (i % 10 == 0)
                schedule_timeout_uninterruptible(1); // readers overlap while asleep
            if (READ_ONCE(*arg->value) != v)
                atomic_inc(arg->bad);
            atomic_sub(1, arg->readers);
            up_read(arg->sem);
        }
        cond_resched();
    }
    complete(arg->done);
    return 0;
}

struct hrtimer_completion {
    hrtimer timer;
    completion *done;
};

enum hrtimer_restart complete_from_timer(hrtimer *t)
{
    complete(container_of(t, hrtimer_completion, timer)->done);
    return HRTIMER_NORESTART;
}

struct rt_arg {
    rt_mutex *lock;
    completion *done;
};

// A real-time waiter: takes the lock the test task holds.
int rt_waiter_fn(void *data)
{
    auto *arg = (rt_arg *)data;
    sched_set_fifo(current);
    // FIXME: until the policy code makes the task real-time, its effective
    // priority is set by hand (what sched_set_fifo gives it).
    if (current->prio >= MAX_RT_PRIO) {
        current->normal_prio = MAX_RT_PRIO - 1 - MAX_RT_PRIO / 2;
        WRITE_ONCE(current->prio, current->normal_prio);
    }
    rt_mutex_lock(arg->lock);
    rt_mutex_unlock(arg->lock);
    complete(arg->done);
    return 0;
}

} // namespace

KTEST(lock_mutex_counter_contended_by_threads)
{
    static DEFINE_MUTEX(lock);
    static unsigned long counter;
    counter = 0;
    DECLARE_COMPLETION_ONSTACK(done);
    mutex_arg arg = {&lock, &counter, 500, &done};
    for (int i = 0; i < LOCK_THREADS; i++) {
        task_struct *t = kthread_run(mutex_counter_fn, &arg, "ktest-mutex/%d", i);
        KASSERT(!IS_ERR(t));
    }
    for (int i = 0; i < LOCK_THREADS; i++)
        KEXPECT(wait_for_completion_timeout(&done, 30 * HZ) != 0);
    KEXPECT(counter == (unsigned long)LOCK_THREADS * 500);
    KEXPECT(!mutex_is_locked(&lock));
    KEXPECT(atomic_long_read(&lock.owner) == 0);
}

KTEST(lock_completion_woken_from_hrtimer)
{
    DECLARE_COMPLETION_ONSTACK(done);
    hrtimer_completion hc;
    hc.done = &done;
    hrtimer_init(&hc.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    hc.timer.function = complete_from_timer;
    ktime_t start = ktime_get();
    hrtimer_start(&hc.timer, 5 * NSEC_PER_MSEC, HRTIMER_MODE_REL);
    KEXPECT(wait_for_completion_timeout(&done, 5 * HZ) != 0);
    KEXPECT(ktime_get() - start >= 5 * NSEC_PER_MSEC);
    KEXPECT(!try_wait_for_completion(&done)); // the unit was consumed
    (void)hrtimer_cancel(&hc.timer); // already expired: nothing to cancel
}

KTEST(lock_msleep_lasts_at_least_asked)
{
    static const unsigned int cases[] = {1, 10, 25};
    for (unsigned int ms : cases) {
        ktime_t start = ktime_get();
        msleep(ms);
        KEXPECT(ktime_get() - start >= (ktime_t)ms * NSEC_PER_MSEC);
    }
    // a schedule_timeout that nobody ends returns 0, a negative one at once
    __set_current_state(TASK_UNINTERRUPTIBLE);
    KEXPECT(schedule_timeout(2) == 0);
    KEXPECT(schedule_timeout(-1) == 0);
    KEXPECT(task_is_running(current));
}

KTEST(lock_rwsem_readers_share_writers_exclude)
{
    static DECLARE_RWSEM(sem);
    static unsigned long value;
    static atomic_t readers, max_readers, bad;
    value = 0;
    atomic_set(&readers, 0);
    atomic_set(&max_readers, 0);
    atomic_set(&bad, 0);
    DECLARE_COMPLETION_ONSTACK(done);
    rwsem_arg rarg = {&sem, &readers, &max_readers, &bad, &value, false, &done};
    rwsem_arg warg = rarg;
    warg.writer = true;
    for (int i = 0; i < 3; i++)
        KASSERT(!IS_ERR(kthread_run(rwsem_fn, &rarg, "ktest-rd/%d", i)));
    for (int i = 0; i < 2; i++)
        KASSERT(!IS_ERR(kthread_run(rwsem_fn, &warg, "ktest-wr/%d", i)));
    for (int i = 0; i < 5; i++)
        KEXPECT(wait_for_completion_timeout(&done, 30 * HZ) != 0);
    KEXPECT(value == 400);
    KEXPECT(atomic_read(&bad) == 0);
    KEXPECT(atomic_read(&max_readers) >= 2);
    KEXPECT(atomic_long_read(&sem.count) == 0);
}

// The body holds the lock while another thread's life decides the paths,
// which the lock analysis cannot follow through the test macros.
static void rt_boost_case(ktest_state *__kt) __no_thread_safety_analysis
{
    static DEFINE_RT_MUTEX(lock);
    DECLARE_COMPLETION_ONSTACK(done);
    rt_arg arg = {&lock, &done};
    int prio = current->prio;
    KASSERT(prio >= MAX_RT_PRIO); // the test task runs at a normal priority
    rt_mutex_lock(&lock);
    task_struct *t = kthread_run(rt_waiter_fn, &arg, "ktest-rtwaiter");
    if (IS_ERR(t)) {
        rt_mutex_unlock(&lock);
        KASSERT(!IS_ERR(t));
    }
    // wait (sleeping) until the waiter is queued on the lock and has
    // passed its priority on (the chain walk follows the queueing)
    for (int i = 0; i < 1000 && (!READ_ONCE(t->pi_blocked_on) || READ_ONCE(current->prio) >= MAX_RT_PRIO); i++)
        schedule_timeout_uninterruptible(1);
    KEXPECT(READ_ONCE(t->pi_blocked_on) != nullptr);
    KEXPECT(current->prio < MAX_RT_PRIO);
    KEXPECT(current->prio == t->prio);
    rt_mutex_unlock(&lock);
    KEXPECT(current->prio == prio);
    KEXPECT(wait_for_completion_timeout(&done, 10 * HZ) != 0);
    KEXPECT(!rt_mutex_is_locked(&lock));
}

KTEST(lock_rtmutex_boosts_low_priority_owner) { rt_boost_case(__kt); }

struct pcpu_arg {
    percpu_rw_semaphore *sem;
    unsigned long *value;
    atomic_t *bad;
    bool writer;
    completion *done;
};

int pcpu_rwsem_fn(void *data)
{
    auto *arg = (pcpu_arg *)data;
    // every write section may wait out a grace period: writers take fewer
    for (int i = 0; i < (arg->writer ? 20 : 100); i++) {
        if (arg->writer) {
            percpu_down_write(arg->sem);
            unsigned long v = READ_ONCE(*arg->value);
            schedule_timeout_uninterruptible(1); // readers queue meanwhile
            WRITE_ONCE(*arg->value, v + 1);
            percpu_up_write(arg->sem);
        } else {
            percpu_down_read(arg->sem);
            unsigned long v = READ_ONCE(*arg->value);
            cond_resched();
            if (READ_ONCE(*arg->value) != v)
                atomic_inc(arg->bad);
            percpu_up_read(arg->sem);
        }
        cond_resched();
    }
    complete(arg->done);
    return 0;
}

KTEST(lock_percpu_rwsem_writer_excludes_readers)
{
    static percpu_rw_semaphore sem;
    static unsigned long value;
    static atomic_t bad;
    KASSERT(percpu_init_rwsem(&sem) == 0);
    value = 0;
    atomic_set(&bad, 0);
    percpu_down_read(&sem);
    KEXPECT(percpu_is_read_locked(&sem));
    percpu_up_read(&sem);
    KEXPECT(!percpu_is_read_locked(&sem));

    DECLARE_COMPLETION_ONSTACK(done);
    pcpu_arg rarg = {&sem, &value, &bad, false, &done};
    pcpu_arg warg = rarg;
    warg.writer = true;
    KASSERT(!IS_ERR(kthread_run(pcpu_rwsem_fn, &warg, "ktest-pcw/0")));
    KASSERT(!IS_ERR(kthread_run(pcpu_rwsem_fn, &warg, "ktest-pcw/1")));
    for (int i = 0; i < 3; i++)
        KASSERT(!IS_ERR(kthread_run(pcpu_rwsem_fn, &rarg, "ktest-pcr/%d", i)));
    for (int i = 0; i < 5; i++)
        KEXPECT(wait_for_completion_timeout(&done, 30 * HZ) != 0);
    KEXPECT(value == 40);
    KEXPECT(atomic_read(&bad) == 0);
    KEXPECT(!percpu_is_read_locked(&sem));
    percpu_free_rwsem(&sem);
    percpu_free_rwsem(&sem); // a second free does nothing
}

// Retired instructions from PMU event counter 0, when the CPU has a PMU.
static bool insn_counter_start(void)
{
    unsigned long dfr0;
    __asm__ volatile("mrs %0, id_aa64dfr0_el1" : "=r"(dfr0));
    unsigned long pmuver = (dfr0 >> 8) & 0xf;
    if (pmuver == 0 || pmuver == 0xf)
        return false;
    __asm__ volatile("msr pmevtyper0_el0, %0" ::"r"(0x08UL)); // INST_RETIRED at EL0 and EL1
    __asm__ volatile("msr pmcntenset_el0, %0" ::"r"(1UL));
    unsigned long pmcr;
    __asm__ volatile("mrs %0, pmcr_el0" : "=r"(pmcr));
    __asm__ volatile("msr pmcr_el0, %0; isb" ::"r"(pmcr | 1UL)); // enable
    return true;
}
static inline u64 insn_counter_read(void)
{
    u64 v;
    __asm__ volatile("isb; mrs %0, pmevcntr0_el0" : "=r"(v));
    return v;
}

// Figures, not a test: the uncontended lock/unlock pair, in guest
// instructions where the CPU counts them, and in time.
KTEST(lock_bench_uncontended_mutex_pair)
{
    static DEFINE_MUTEX(lock);
    constexpr int N = 100000;
    bool counting = insn_counter_start();
    u64 i0 = counting ? insn_counter_read() : 0;
    u64 t0 = ktime_get_ns();
    for (int i = 0; i < N; i++) {
        mutex_lock(&lock);
        mutex_unlock(&lock);
    }
    u64 t1 = ktime_get_ns();
    u64 i1 = counting ? insn_counter_read() : 0;
    // (the count stays 0 where the emulator does not count instructions)
    if (counting && i1 != i0)
        pr_info("bench: uncontended mutex lock+unlock: %llu guest instructions per pair (loop included)\n",
                (unsigned long long)((u32)(i1 - i0) / N));
    pr_info("bench: uncontended mutex lock+unlock: %llu ns per pair over %d pairs\n",
            (unsigned long long)((t1 - t0) / N), N);
    KEXPECT(!mutex_is_locked(&lock));
}
