// Expedited grace periods on a tree with several leaves: the leaves other
// than the last select their CPUs on "rcu_par_gp" workers, and the grace
// period still waits for a reader on such a leaf; concurrent callers on
// every CPU all return after grace periods of their own.
#include <ovrel/ktest.h>
#include <ovrel/atomic.h>
#include <ovrel/completion.h>
#include <ovrel/delay.h>
#include <ovrel/kthread.h>
#include <ovrel/rcupdate.h>
#include <ovrel/rcutree.h>
#include <ovrel/sched.h>
#include "../../kernel/rcu/tree.h"

namespace {
int rcu_exp_leaf_count(void) { return (int)(&rcu_state.node[rcu_num_nodes] - rcu_state.level[rcu_num_lvls - 1]); }

// The grace periods are driven by workers that may select leaves in
// parallel only once the scheduler runs fully and the tree has two leaves.
bool rcu_exp_parallel_possible(void)
{
    return rcu_scheduler_active == RCU_SCHEDULER_RUNNING && rcu_par_gp_wq && rcu_exp_leaf_count() >= 2;
}

struct exp_reader {
    int in, left;
    completion entered;
};

int exp_reader_fn(void *arg)
{
    auto *r = (exp_reader *)arg;
    rcu_read_lock();
    WRITE_ONCE(r->in, 1);
    complete(&r->entered);
    mdelay(200);
    WRITE_ONCE(r->left, 1);
    rcu_read_unlock();
    return 0;
}

struct exp_caller {
    atomic_t done;
    atomic_t wrong;
};

int exp_caller_fn(void *arg)
{
    auto *c = (exp_caller *)arg;
    for (int i = 0; i < 20; i++) {
        unsigned long before = rcu_exp_batches_completed();
        synchronize_rcu_expedited();
        // each call ends after a grace period that started after it
        if (ULONG_CMP_LT(rcu_exp_batches_completed(), rcu_seq_snap(&before)))
            atomic_inc(&c->wrong);
    }
    atomic_inc(&c->done);
    return 0;
}
} // namespace

KTEST(rcu_exp_reader_on_a_parallel_leaf_holds_the_grace_period)
{
    if (!rcu_exp_parallel_possible())
        KSKIP("needs two leaves in the RCU tree and a running scheduler");
    rcu_node *first = rcu_state.level[rcu_num_lvls - 1];
    // a reader on a CPU of the first leaf (never the last one, which the
    // driving task handles itself), not this CPU
    int cpu = -1;
    for (int c = first->cpu_lo; c <= first->cpu_hi; c++) {
        if (cpu_online(c) && c != raw_smp_processor_id()) {
            cpu = c;
            break;
        }
    }
    if (cpu < 0)
        KSKIP("no other online CPU in the first leaf");
    static exp_reader r;
    r.in = r.left = 0;
    init_completion(&r.entered);
    task_struct *t = kthread_create_on_cpu(exp_reader_fn, &r, (unsigned)cpu, "rcu_exp_reader/%u");
    KASSERT(!IS_ERR(t));
    (void)wake_up_process(t);
    wait_for_completion(&r.entered);
    unsigned long before = rcu_exp_batches_completed();
    synchronize_rcu_expedited();
    KEXPECT(READ_ONCE(r.left) == 1);
    KEXPECT(rcu_exp_batches_completed() != before);
    // the first leaf's CPUs were selected by a worker of "rcu_par_gp"
    KEXPECT(READ_ONCE(first->exp_need_flush));
    KEXPECT(!READ_ONCE(first->exp_mask));
}

KTEST(rcu_exp_concurrent_callers_on_every_cpu)
{
    if (!rcu_exp_parallel_possible())
        KSKIP("needs two leaves in the RCU tree and a running scheduler");
    static exp_caller c;
    atomic_set(&c.done, 0);
    atomic_set(&c.wrong, 0);
    int cpu, started = 0;
    for_each_online_cpu(cpu) {
        task_struct *t = kthread_create_on_cpu(exp_caller_fn, &c, (unsigned)cpu, "rcu_exp_caller/%u");
        if (IS_ERR(t))
            continue;
        (void)wake_up_process(t);
        started++;
    }
    KASSERT(started >= 2);
    unsigned long deadline = jiffies + 60 * HZ;
    while (atomic_read(&c.done) < started && time_before(jiffies, deadline))
        msleep(10);
    KEXPECT(atomic_read(&c.done) == started);
    KEXPECT(atomic_read(&c.wrong) == 0);
    // nothing is left owing an expedited quiescent state
    rcu_node *rnp;
    rcu_for_each_node_breadth_first(rnp)
        KEXPECT(!READ_ONCE(rnp->exp_mask));
}
