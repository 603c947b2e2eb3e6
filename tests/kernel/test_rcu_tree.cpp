// Tree RCU in the running kernel: the node tree of this machine, callbacks
// and rcu_barrier, a grace period driven through the engine, polled and
// full cookies, expedited grace periods and batched freeing.
#include <ovrel/ktest.h>
#include <ovrel/rcupdate.h>
#include <ovrel/rcutree.h>
#include <ovrel/slab.h>
#include <ovrel/kthread.h>
#include <ovrel/cpu.h>
#include <ovrel/string.h>
#include "../../kernel/rcu/tree.h"

namespace {
struct counted_cb {
    rcu_head head;
    int *counter;
    int order;
    int *last;
};
void counted_cb_fn(rcu_head *h)
{
    auto *c = container_of(h, counted_cb, head);
    (*c->counter)++;
    // callbacks of one CPU run in the order they were queued
    if (*c->last < c->order)
        *c->last = c->order;
    else
        *c->last = 1000;
}
// The engine can be driven from here only while the boot CPU is alone and
// no grace-period thread exists.
bool rcu_ktest_engine_usable(void)
{
    return !rcu_state.gp_kthread && rcu_scheduler_active == RCU_SCHEDULER_INACTIVE && num_online_cpus() == 1;
}
} // namespace

KTEST(rcu_tree_covers_every_cpu)
{
    rcu_node *root = rcu_get_root();
    KEXPECT(root->cpu_lo == 0);
    KEXPECT(root->cpu_hi == (int)nr_cpu_ids - 1);
    KEXPECT(root->parent == nullptr);
    int cpu;
    for_each_possible_cpu(cpu) {
        rcu_data *rdp = rcu_data_of(cpu);
        KEXPECT(rdp->leaf && rdp->leaf->cpu_lo <= cpu && cpu <= rdp->leaf->cpu_hi);
        KEXPECT(rdp->grp_mask == 1UL << (cpu - rdp->leaf->cpu_lo));
    }
    rcu_data *me = rcu_data_this();
    KEXPECT(me->leaf->qsmaskinitnext & me->grp_mask);
    KEXPECT(me->leaf->fully_online_mask & me->grp_mask);
    KEXPECT(rcu_cpu_beenfullyonline(smp_processor_id()));
    KEXPECT(rcu_state.n_online_cpus == (int)num_online_cpus());
    KEXPECT(rcu_state.ncpus >= rcu_state.n_online_cpus);
    for_each_online_cpu(cpu) {
        rcu_data *rdp = rcu_data_of(cpu);
        KEXPECT(rdp->leaf->qsmaskinitnext & rdp->grp_mask);
        KEXPECT(rdp->leaf->exp_mask_init_next & rdp->grp_mask);
        KEXPECT(rcu_cpu_beenfullyonline(cpu));
    }
    KEXPECT(rcu_is_watching());
}

KTEST(rcu_barrier_waits_for_callbacks)
{
    int ran = 0, last = -1;
    counted_cb cbs[3];
    for (int i = 0; i < 3; i++) {
        cbs[i].counter = &ran;
        cbs[i].order = i;
        cbs[i].last = &last;
        call_rcu(&cbs[i].head, counted_cb_fn);
    }
    rcu_barrier();
    KEXPECT(ran == 3);
    KEXPECT(last == 2);
    rcu_barrier(); // nothing queued: returns at once
    KEXPECT(ran == 3);
}

KTEST(rcu_engine_runs_a_grace_period)
{
    if (!rcu_ktest_engine_usable())
        KSKIP("the grace-period thread drives grace periods here");
    int ran = 0, last = -1;
    counted_cb cb{{}, &ran, 0, &last};
    call_rcu(&cb.head, counted_cb_fn);
    unsigned long cookie = start_poll_synchronize_rcu();
    rcu_gp_oldstate full;
    get_state_synchronize_rcu_full(&full);
    KEXPECT(!poll_state_synchronize_rcu(cookie));
    KEXPECT(!poll_state_synchronize_rcu_full(&full));
    KEXPECT(READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_INIT);
    unsigned long before = rcu_get_gp_seq();
    // the callback's grace period: start, report up the tree, clean up
    KASSERT(rcu_gp_run_inline());
    KEXPECT(rcu_get_gp_seq() == before + 4);
    KEXPECT(rcu_seq_state(rcu_get_gp_seq()) == 0);
    KEXPECT(rcu_get_root()->gp_seq == rcu_get_gp_seq());
    KEXPECT(rcu_get_root()->completedqs == before + 1);
    KEXPECT(rcu_state.gp_state == RCU_GP_CLEANED);
    KEXPECT(poll_state_synchronize_rcu(cookie));
    KEXPECT(poll_state_synchronize_rcu_full(&full));
    // the callback, not yet tied to a grace period when this one started,
    // gets the next one, which clean-up has already asked for
    rcu_core_inline();
    int extra = 0;
    while (!ran && extra < 3 && rcu_gp_run_inline()) {
        extra++;
        rcu_core_inline();
    }
    KEXPECT(ran == 1);
    KEXPECT(extra <= 1);
    KEXPECT(!(READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_INIT)); // nothing more needed
    KEXPECT(!rcu_gp_run_inline());
}

KTEST(rcu_cookies_and_synchronous_waits)
{
    KEXPECT(poll_state_synchronize_rcu(RCU_GET_STATE_COMPLETED));
    rcu_gp_oldstate done;
    get_completed_synchronize_rcu_full(&done);
    KEXPECT(poll_state_synchronize_rcu_full(&done));
    unsigned long cookie = get_state_synchronize_rcu();
    KEXPECT((cookie & RCU_SEQ_STATE_MASK) == 0);
    KEXPECT(!poll_state_synchronize_rcu(cookie));
    synchronize_rcu();
    KEXPECT(poll_state_synchronize_rcu(cookie));
    cond_synchronize_rcu(cookie); // already done: returns at once

    // an expedited grace period satisfies both kinds of cookie
    rcu_gp_oldstate full;
    get_state_synchronize_rcu_full(&full);
    unsigned long single = get_state_synchronize_rcu();
    unsigned long exp_before = rcu_exp_batches_completed();
    synchronize_rcu_expedited();
    KEXPECT(rcu_exp_batches_completed() != exp_before);
    KEXPECT(rcu_seq_state(rcu_exp_batches_completed()) == 0);
    KEXPECT(poll_state_synchronize_rcu_full(&full));
    KEXPECT(poll_state_synchronize_rcu(single));
}

KTEST(rcu_kvfree_object_comes_back_to_its_cache)
{
    kmem_cache *cache = kmem_cache_create("rcu_ktest", 96, 8, 0, nullptr);
    KASSERT(cache);
    struct rec {
        char pad[40];
        rcu_head rcu;
    };
    auto *r = (rec *)kmem_cache_alloc(cache, GFP_KERNEL);
    KASSERT(r);
    kfree_rcu(r, rcu);
    rcu_barrier();
    // once the scheduler runs fully, the monitor hands the batch over
    // within its delay; the barrier does it before
    unsigned long deadline = jiffies + 10 * HZ;
    while (!kvfree_rcu_idle() && time_before(jiffies, deadline))
        (void)schedule_timeout_uninterruptible(1);
    KEXPECT(kvfree_rcu_idle());
    auto *again = (rec *)kmem_cache_alloc(cache, GFP_KERNEL);
    KEXPECT(again == r);
    kmem_cache_free(cache, again);
    kmem_cache_destroy(cache);
}

namespace {
// Spins in the kernel, passing only voluntary scheduling points.
int rcu_ktest_busy(void *)
{
    while (!kthread_should_stop())
        (void)__cond_resched();
    return 0;
}
task_struct *rcu_ktest_busy_tasks[NR_CPUS];
} // namespace

KTEST(rcu_grace_period_with_every_cpu_busy)
{
    if (!READ_ONCE(rcu_state.gp_kthread))
        KSKIP("no grace-period thread: the scheduler does not run RCU's threads yet");
    if (num_online_cpus() < 2)
        KSKIP("one CPU online");
    int cpu, started = 0;
    for_each_online_cpu(cpu) {
        rcu_ktest_busy_tasks[cpu] = nullptr;
        if (cpu == smp_processor_id())
            continue;
        task_struct *t = kthread_create_on_cpu(rcu_ktest_busy, nullptr, (unsigned)cpu, "rcu_busy/%u");
        if (IS_ERR(t))
            continue;
        rcu_ktest_busy_tasks[cpu] = t;
        (void)wake_up_process(t);
        started++;
    }
    KEXPECT(started == (int)num_online_cpus() - 1);
    // the busy CPUs are asked for quiescent states and give them at their
    // next cond_resched; a bounded wait, so that a fault fails the case
    unsigned long cookie = start_poll_synchronize_rcu();
    unsigned long deadline = jiffies + 30 * HZ;
    while (!poll_state_synchronize_rcu(cookie) && time_before(jiffies, deadline))
        (void)schedule_timeout_uninterruptible(1);
    KEXPECT(poll_state_synchronize_rcu(cookie));
    synchronize_rcu();
    // the busy CPUs are interrupted and report at their next scheduling point
    unsigned long exp_before = rcu_exp_batches_completed();
    synchronize_rcu_expedited();
    KEXPECT(rcu_exp_batches_completed() != exp_before);
    for_each_online_cpu(cpu) {
        if (rcu_ktest_busy_tasks[cpu])
            (void)kthread_stop(rcu_ktest_busy_tasks[cpu]);
    }
}

namespace {
struct rcu_ktest_on_cpu {
    counted_cb cbs[4];
};
// Queues the callbacks on the CPU this runs on.
void rcu_ktest_queue_here(void *arg)
{
    auto *q = (rcu_ktest_on_cpu *)arg;
    for (auto &c : q->cbs)
        call_rcu(&c.head, counted_cb_fn);
}
} // namespace

KTEST(rcu_hotplug_migrates_callbacks)
{
    if (!READ_ONCE(rcu_state.gp_kthread))
        KSKIP("no grace-period thread: the scheduler does not run RCU's threads yet");
    if (num_online_cpus() < 2)
        KSKIP("one CPU online");
    int cpu = (int)num_online_cpus() - 1;
    KASSERT(cpu != smp_processor_id());
    rcu_data *rdp = rcu_data_of(cpu);
    int ran = 0, last = -1;
    static rcu_ktest_on_cpu q;
    for (int i = 0; i < 4; i++)
        q.cbs[i] = {{}, &ran, i, &last};
    KASSERT(smp_call_function_single(cpu, rcu_ktest_queue_here, &q, 1) == 0);
    KASSERT(remove_cpu((unsigned)cpu) == 0);
    // the dead CPU left RCU's view and its callbacks moved to a survivor
    KEXPECT(!(READ_ONCE(rdp->leaf->qsmaskinitnext) & rdp->grp_mask));
    KEXPECT(!(READ_ONCE(rdp->leaf->fully_online_mask) & rdp->grp_mask));
    // (the callbacks may also have run before the CPU went down); an
    // offloaded CPU's callbacks stay with its threads, which run anywhere
    if (!rcu_rdp_is_offloaded(rdp))
        KEXPECT(rcu_segcblist_n_cbs(&rdp->cblist) == 0);
    KEXPECT(rcu_state.n_online_cpus == (int)num_online_cpus());
    rcu_barrier();
    KEXPECT(ran == 4);
    synchronize_rcu(); // grace periods no longer wait for the dead CPU
    synchronize_rcu_expedited();
    KASSERT(add_cpu((unsigned)cpu) == 0);
    KEXPECT(READ_ONCE(rdp->leaf->qsmaskinitnext) & rdp->grp_mask);
    KEXPECT(rcu_segcblist_is_enabled(&rdp->cblist));
    KEXPECT(rcu_state.n_online_cpus == (int)num_online_cpus());
    synchronize_rcu();
    synchronize_rcu_expedited();
}

namespace {
bool rcu_ktest_spin_done;
// Holds its CPU without any scheduling point for longer than the stall
// timeout, the tick running.
int rcu_ktest_stall_spinner(void *)
{
    // twice the stall timeout the test sets: a loaded host delivers ticks late
    unsigned long end = jiffies + 6 * HZ;
    while (time_before(jiffies, end))
        barrier();
    WRITE_ONCE(rcu_ktest_spin_done, true);
    while (!kthread_should_stop())
        (void)schedule_timeout_uninterruptible(1);
    return 0;
}
} // namespace

// A CPU that holds a grace period up past the stall timeout is reported.
// It stalls a CPU on purpose: it runs only when named exactly
// ("ktest=rcu_stall_reported").
KTEST(rcu_stall_reported)
{
    if (strcmp(ktest_filter(), "rcu_stall_reported"))
        return;
    if (!READ_ONCE(rcu_state.gp_kthread) || num_online_cpus() < 2)
        KSKIP("needs the grace-period thread and a second CPU");
    int saved = rcu_cpu_stall_timeout;
    rcu_cpu_stall_timeout = 3;
    // a grace period already under way keeps the timeout it started with
    synchronize_rcu();
    int stalls = rcu_stall_count;
    int cpu = (int)num_online_cpus() - 1;
    KASSERT(cpu != smp_processor_id());
    WRITE_ONCE(rcu_ktest_spin_done, false);
    task_struct *t = kthread_create_on_cpu(rcu_ktest_stall_spinner, nullptr, (unsigned)cpu, "rcu_stall/%u");
    KASSERT(!IS_ERR(t));
    (void)wake_up_process(t);
    unsigned long cookie = start_poll_synchronize_rcu();
    while (!READ_ONCE(rcu_ktest_spin_done))
        (void)schedule_timeout_uninterruptible(1);
    KEXPECT(rcu_stall_count > stalls);
    rcu_cpu_stall_timeout = saved;
    unsigned long deadline = jiffies + 10 * HZ;
    while (!poll_state_synchronize_rcu(cookie) && time_before(jiffies, deadline))
        (void)schedule_timeout_uninterruptible(1);
    KEXPECT(poll_state_synchronize_rcu(cookie));
    (void)kthread_stop(t);
}
