// Sleepable RCU in the image: reader counters, barriers, polled cookies,
// and (once worker and kernel threads run) grace periods that wait for a
// sleeping reader and callbacks that run.
#include <ovrel/err.h>
#include <ovrel/kthread.h>
#include <ovrel/ktest.h>
#include <ovrel/rcutree.h>
#include <ovrel/sched.h>
#include <ovrel/srcu.h>

DEFINE_STATIC_SRCU(ktest_static_srcu);

// Grace periods need the "rcu_gp" workers.
static bool srcu_gp_can_run(void) { return rcu_gp_wq != nullptr; }

KTEST(srcu_readers_count_per_slot)
{
    srcu_struct ss;
    KASSERT(init_srcu_struct(&ss) == 0);
    int idx = srcu_read_lock(&ss);
    KEXPECT(idx == 0);
    long locks = 0, unlocks = 0;
    int cpu;
    for_each_possible_cpu(cpu) {
        locks += atomic_long_read(&per_cpu_ptr(ss.sda, cpu)->srcu_lock_count[idx]);
        unlocks += atomic_long_read(&per_cpu_ptr(ss.sda, cpu)->srcu_unlock_count[idx]);
    }
    KEXPECT(locks - unlocks == 1);
    srcu_read_unlock(&ss, idx);
    // nothing queued: the barrier returns without a grace period
    srcu_barrier(&ss);
    KEXPECT(rcu_seq_state(ss.srcu_gp_seq) == SRCU_STATE_IDLE);
    cleanup_srcu_struct(&ss);
    KEXPECT(ss.sda == nullptr);
}

KTEST(srcu_static_domain_initialises_on_first_use)
{
    KEXPECT(rcu_seq_state(ktest_static_srcu.srcu_gp_seq_needed) != 0 || ktest_static_srcu.srcu_gp_seq_needed == 0);
    srcu_barrier(&ktest_static_srcu);
    KEXPECT(rcu_seq_state(ktest_static_srcu.srcu_gp_seq_needed) == 0);
    unsigned long cookie = get_state_synchronize_srcu(&ktest_static_srcu);
    KEXPECT(!poll_state_synchronize_srcu(&ktest_static_srcu, cookie));
}

struct srcu_sleeper {
    srcu_struct *ssp;
    volatile bool inside;
    volatile bool left;
};

static int srcu_sleeping_reader(void *arg)
{
    auto *s = (srcu_sleeper *)arg;
    int idx = srcu_read_lock(s->ssp);
    s->inside = true;
    (void)schedule_timeout_uninterruptible(HZ / 10);
    s->left = true;
    srcu_read_unlock(s->ssp, idx);
    return 0;
}

KTEST(srcu_grace_period_waits_for_sleeping_reader)
{
    if (!srcu_gp_can_run())
        KSKIP("no rcu_gp workqueue yet");
    srcu_struct ss;
    KASSERT(init_srcu_struct(&ss) == 0);
    srcu_sleeper s = {&ss, false, false};
    task_struct *t = kthread_run(srcu_sleeping_reader, &s, "ktest_srcu");
    if (IS_ERR(t)) {
        cleanup_srcu_struct(&ss);
        KSKIP("no kernel threads yet");
    }
    while (!s.inside)
        (void)schedule_timeout_uninterruptible(1);
    synchronize_srcu(&ss);
    KEXPECT(s.left);
    cleanup_srcu_struct(&ss);
}

struct srcu_cb_probe {
    rcu_head head;
    int runs;
};

static void srcu_cb_count(rcu_head *rhp) { container_of(rhp, srcu_cb_probe, head)->runs++; }

KTEST(srcu_callbacks_run_and_cookies_complete)
{
    if (!srcu_gp_can_run())
        KSKIP("no rcu_gp workqueue yet");
    srcu_struct ss;
    KASSERT(init_srcu_struct(&ss) == 0);
    srcu_cb_probe p[3] = {};
    for (auto &x : p)
        call_srcu(&ss, &x.head, srcu_cb_count);
    unsigned long cookie = start_poll_synchronize_srcu(&ss);
    srcu_barrier(&ss);
    for (auto &x : p)
        KEXPECT(x.runs == 1);
    synchronize_srcu_expedited(&ss);
    KEXPECT(poll_state_synchronize_srcu(&ss, cookie));
    cleanup_srcu_struct(&ss);
}
