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
    if (srcu_gp_can_run()) {
        synchronize_srcu(&ss);
    } else {
        // no "rcu_gp" workers: this task plays the grace-period work
        unsigned long cookie = start_poll_synchronize_srcu(&ss);
        while (!poll_state_synchronize_srcu(&ss, cookie)) {
            ss.work.work.func(&ss.work.work);
            if (!poll_state_synchronize_srcu(&ss, cookie))
                (void)schedule_timeout_uninterruptible(1);
        }
    }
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

// Without "rcu_gp" workers the test itself plays the grace-period work and
// the callback work, which shows each step: the slot flip, a reader of the
// old slot holding the grace period across any number of passes, and the
// callbacks invoked once it ends.
KTEST(srcu_reader_of_old_slot_holds_grace_period_until_unlock)
{
    if (srcu_gp_can_run())
        KSKIP("grace periods run on their own workers here");
    srcu_struct ss;
    KASSERT(init_srcu_struct(&ss) == 0);
    srcu_cb_probe p = {};
    int idx = srcu_read_lock(&ss);
    KEXPECT(idx == 0);
    unsigned long cookie = get_state_synchronize_srcu(&ss);
    call_srcu(&ss, &p.head, srcu_cb_count);
    KEXPECT(rcu_seq_state(ss.srcu_gp_seq) == SRCU_STATE_SCAN1);
    for (int pass = 0; pass < 10; pass++)
        ss.work.work.func(&ss.work.work);
    // flipped: new readers use slot 1, and slot 0 still has its reader
    KEXPECT(ss.srcu_idx == 1);
    KEXPECT(rcu_seq_state(ss.srcu_gp_seq) == SRCU_STATE_SCAN2);
    KEXPECT(!poll_state_synchronize_srcu(&ss, cookie));
    int idx2 = srcu_read_lock(&ss);
    KEXPECT(idx2 == 1);
    srcu_read_unlock(&ss, idx2);
    ss.work.work.func(&ss.work.work);
    KEXPECT(rcu_seq_state(ss.srcu_gp_seq) == SRCU_STATE_SCAN2);
    srcu_data *sdp = per_cpu_ptr(ss.sda, 0);
    sdp->work.func(&sdp->work);
    KEXPECT(p.runs == 0);

    srcu_read_unlock(&ss, idx);
    ss.work.work.func(&ss.work.work);
    KEXPECT(rcu_seq_state(ss.srcu_gp_seq) == SRCU_STATE_IDLE);
    KEXPECT(poll_state_synchronize_srcu(&ss, cookie));
    sdp->work.func(&sdp->work);
    KEXPECT(p.runs == 1);
    KEXPECT(srcu_batches_completed(&ss) == 1);
    cleanup_srcu_struct(&ss);
    KEXPECT(ss.sda == nullptr);
}

// A domain asked to grow (as contention does) builds its tree at the next
// grace-period end and then moves one size state per grace period up to
// big; callbacks keep running on the way.
KTEST(srcu_domain_grows_into_a_tree_over_grace_periods)
{
    if (srcu_gp_can_run())
        KSKIP("grace periods run on their own workers here");
    srcu_struct ss;
    KASSERT(init_srcu_struct(&ss) == 0);
    ss.srcu_size_state = SRCU_SIZE_ALLOC;
    srcu_cb_probe p[10] = {};
    int states[10];
    for (int gp = 0; gp < 10; gp++) {
        call_srcu(&ss, &p[gp].head, srcu_cb_count);
        for (int pass = 0; pass < 4 && rcu_seq_state(READ_ONCE(ss.srcu_gp_seq)); pass++)
            ss.work.work.func(&ss.work.work);
        KEXPECT(rcu_seq_state(ss.srcu_gp_seq) == SRCU_STATE_IDLE);
        int cpu;
        for_each_possible_cpu(cpu) {
            srcu_data *sdp = per_cpu_ptr(ss.sda, cpu);
            sdp->work.func(&sdp->work);
        }
        KEXPECT(p[gp].runs == 1);
        states[gp] = ss.srcu_size_state;
    }
    KEXPECT(ss.node != nullptr);
    KEXPECT(states[0] == SRCU_SIZE_WAIT_BARRIER);
    for (int gp = 1; gp < 7; gp++)
        KEXPECT(states[gp] == states[gp - 1] + 1);
    KEXPECT(states[9] == SRCU_SIZE_BIG);
    // every CPU has its leaf and its bit in it
    srcu_data *sdp0 = per_cpu_ptr(ss.sda, 0);
    KEXPECT(sdp0->mynode && sdp0->mynode->grplo == 0 && sdp0->grpmask == 1);
    srcu_barrier(&ss);
    cleanup_srcu_struct(&ss);
    KEXPECT(ss.node == nullptr && ss.srcu_size_state == SRCU_SIZE_SMALL);
}
