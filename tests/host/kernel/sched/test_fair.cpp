// The fair class's arithmetic and ordering: weighted time by the nice
// table, tunable scaling with the CPU count, the virtual-runtime timeline of
// a run queue (wrap-around, first come first served), slices, placement and
// the wake-up preemption test.
#include <gtest/gtest.h>
#include "../../../../kernel/sched/sched.h"
#include "../../../../kernel/sched/fair.h"

// ---- what fair.cpp calls of the core and the other scheduler areas ----
DEFINE_PER_CPU(rq, runqueues);
unsigned int sysctl_sched_features = (1U << __SCHED_FEAT_GENTLE_FAIR_SLEEPERS) |
                                     (1U << __SCHED_FEAT_START_DEBIT) |
                                     (1U << __SCHED_FEAT_ALT_PERIOD) | (1U << __SCHED_FEAT_BASE_SLICE);
static int resched_requests;
void resched_curr(rq *rq) { resched_requests++; }
void add_nr_running(rq *rq, unsigned int count) { rq->nr_running += count; }
void sub_nr_running(rq *rq, unsigned int count) { rq->nr_running -= count; }
void update_rq_clock(rq *rq) {}
void assert_clock_updated(rq *rq) {}
void check_preempt_curr(rq *rq, task_struct *p, int flags) {}
void put_prev_task(rq *rq, task_struct *prev) {}
void rq_lock(rq *rq, rq_flags *rf) {}
void rq_unlock(rq *rq, rq_flags *rf) {}
void hrtick_start(rq *rq, u64 delay) {}
bool hrtick_enabled_fair(rq *rq) { return false; }
void set_cpus_allowed_common(task_struct *p, const cpumask *new_mask, u32 flags) {}
void cpuacct_charge(task_struct *tsk, u64 cputime) {}
void update_load_avg(cfs_rq *cfs_rq, fair_entity *se, int flags) {}
void attach_entity_cfs_rq(fair_entity *se) {}
void detach_entity_cfs_rq(fair_entity *se) {}
void remove_entity_load_avg(fair_entity *se) {}
void util_est_enqueue(cfs_rq *cfs_rq, task_struct *p) {}
void util_est_dequeue(cfs_rq *cfs_rq, task_struct *p) {}
void util_est_update(cfs_rq *cfs_rq, task_struct *p, bool task_sleep) {}
void update_idle_rq_clock_pelt(rq *rq) {}
int select_task_rq_fair(task_struct *p, int prev_cpu, int wake_flags) { return prev_cpu; }
int newidle_balance(rq *this_rq, rq_flags *rf) { return 0; }
void update_misfit_status(task_struct *p, rq *rq) {}
void update_overutilized_status(rq *rq) {}

namespace {

// The nice-to-weight table (nice -20 .. 19).
const unsigned long nice_weight[40] = {
    88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916,
    9548,  7620,  6100,  4904,  3906,  3121,  2501,  1991,  1586,  1277,
    1024,  820,   655,   526,   423,   335,   272,   215,   172,   137,
    110,   87,    70,    56,    45,    36,    29,    23,    18,    15,
};

// A run queue with task entities that are only entities (not tasks of a CPU).
struct FairQueue : ::testing::Test {
    rq q{};
    task_struct tasks[12]{};

    void SetUp() override
    {
        init_cfs_rq(&q.cfs);
        q.cfs.owner_rq = &q;
        INIT_LIST_HEAD(&q.cfs_tasks);
        q.clock_task = 1000000000ULL;
        sysctl_sched_latency = 6000000;
        sysctl_sched_min_granularity = 750000;
        sysctl_sched_wakeup_granularity = 1000000;
        sched_nr_latency = 8;
        for (auto &t : tasks) {
            t.se.load.weight = scale_load(1024);
            t.se.owner_queue = &q.cfs;
            INIT_LIST_HEAD(&t.se.group_link);
            t.policy = SCHED_NORMAL;
        }
    }
    // queued as a task that migrated here: its vruntime is taken as relative
    void queue(task_struct &t, u64 vruntime)
    {
        t.se.vruntime = vruntime - q.cfs.min_vruntime;
        enqueue_entity(&q.cfs, &t.se, ENQUEUE_MIGRATED);
        q.cfs.h_nr_running++;
    }
};

} // namespace

TEST(FairWeights, WeightedTimeFollowsTheNiceTable)
{
    const u64 delta = 4000000; // one tick
    for (int nice = -20; nice <= 19; nice++) {
        load_weight lw = {scale_load(nice_weight[nice + 20]), 0};
        u64 v = __calc_delta(delta, NICE_0_LOAD, &lw);
        double want = (double)delta * 1024.0 / (double)nice_weight[nice + 20];
        EXPECT_NEAR((double)v, want, want * 1e-3 + 1) << "nice " << nice;
    }
    // a share of a period: a nice-10 task among a nice-0 one gets 110/1134
    load_weight sum = {scale_load(1024 + 110), 0};
    EXPECT_NEAR((double)__calc_delta(6000000, scale_load(110), &sum), 6000000.0 * 110 / 1134, 10);
    // a zero weight does not divide by zero
    load_weight zero = {0, 0};
    EXPECT_GT(__calc_delta(1000, NICE_0_LOAD, &zero), 1000u);
}

TEST(FairTunables, ScalingWithTheNumberOfCpus)
{
    struct {
        unsigned int mode, cpus, factor;
    } cases[] = {
        {SCHED_TUNABLESCALING_LOG, 1, 1},  {SCHED_TUNABLESCALING_LOG, 2, 2},
        {SCHED_TUNABLESCALING_LOG, 4, 3},  {SCHED_TUNABLESCALING_LOG, 8, 4},
        {SCHED_TUNABLESCALING_LOG, 64, 4}, {SCHED_TUNABLESCALING_LINEAR, 8, 8},
        {SCHED_TUNABLESCALING_LINEAR, 3, 3}, {SCHED_TUNABLESCALING_NONE, 8, 1},
    };
    for (auto &c : cases)
        EXPECT_EQ(sched_tunable_factor(c.mode, c.cpus), c.factor) << c.mode << "/" << c.cpus;

    // the scaled tunables follow the factor of the online CPUs
    update_sysctl();
    unsigned int f = get_update_sysctl_factor();
    EXPECT_EQ(sysctl_sched_latency, 6000000u * f);
    EXPECT_EQ(sysctl_sched_min_granularity, 750000u * f);
    EXPECT_EQ(sysctl_sched_wakeup_granularity, 1000000u * f);
    EXPECT_EQ(sysctl_sched_idle_min_granularity, 750000u);
    // a written tunable renormalises: 24 ms at factor f, period limit 8
    sysctl_sched_latency = 24000000;
    sysctl_sched_min_granularity = 3000000;
    sched_update_scaling();
    EXPECT_EQ(sched_nr_latency, 8u);
    update_sysctl();
    EXPECT_EQ(sysctl_sched_latency, 24000000u);
    // back to the defaults for the other cases
    sysctl_sched_latency = 6000000u * f;
    sysctl_sched_min_granularity = 750000u * f;
    sched_update_scaling();
}

TEST_F(FairQueue, TimelineOrdersBySignedDifferenceAcrossWrapAround)
{
    // the first min_vruntime lies 2^20 below the wrap
    EXPECT_EQ(q.cfs.min_vruntime, (u64)-(1LL << 20));
    u64 base = q.cfs.min_vruntime;
    queue(tasks[0], base + (2ULL << 20)); // past the wrap: a small number
    queue(tasks[1], base + 1000);
    queue(tasks[2], base + (1ULL << 20) + 5); // just past the wrap
    queue(tasks[3], base);
    EXPECT_EQ(__pick_first_entity(&q.cfs), &tasks[3].se);
    EXPECT_EQ(__pick_last_entity(&q.cfs), &tasks[0].se);
    __dequeue_entity(&q.cfs, &tasks[3].se);
    EXPECT_EQ(__pick_first_entity(&q.cfs), &tasks[1].se);
    __enqueue_entity(&q.cfs, &tasks[3].se);
    update_min_vruntime(&q.cfs);
    EXPECT_EQ(q.cfs.min_vruntime, base);
}

TEST_F(FairQueue, EqualVirtualRuntimesKeepArrivalOrder)
{
    u64 v = q.cfs.min_vruntime + 500;
    for (int i = 0; i < 4; i++)
        queue(tasks[i], v);
    for (int i = 0; i < 4; i++) {
        fair_entity *first = __pick_first_entity(&q.cfs);
        EXPECT_EQ(first, &tasks[i].se);
        __dequeue_entity(&q.cfs, first);
    }
}

TEST_F(FairQueue, SlicesSplitThePeriodByWeight)
{
    queue(tasks[0], q.cfs.min_vruntime);
    queue(tasks[1], q.cfs.min_vruntime);
    // two nice-0 tasks: half of the 6 ms period each
    EXPECT_NEAR((double)sched_slice(&q.cfs, &tasks[0].se), 3000000.0, 2);
    // up to 8 entities the period is the latency, then it grows
    for (int i = 2; i < 8; i++)
        queue(tasks[i], q.cfs.min_vruntime);
    EXPECT_NEAR((double)sched_slice(&q.cfs, &tasks[0].se), 750000.0, 2);
    queue(tasks[8], q.cfs.min_vruntime);
    EXPECT_NEAR((double)sched_slice(&q.cfs, &tasks[0].se), 750000.0, 2); // 9 x 0.75 ms / 9
    // no slice is shorter than the minimum granularity
    tasks[9].se.load.weight = scale_load(15);
    queue(tasks[9], q.cfs.min_vruntime);
    EXPECT_GE(sched_slice(&q.cfs, &tasks[9].se), 750000u);
}

TEST_F(FairQueue, WakingPlacementAndLongSleepers)
{
    q.cfs.min_vruntime = 100000000;
    fair_entity &se = tasks[0].se;
    // slept briefly: keeps a vruntime above the placement
    se.vruntime = q.cfs.min_vruntime - 1000000;
    se.exec_start = q.clock_task - 1000000000;
    place_entity(&q.cfs, &se, 0);
    EXPECT_EQ(se.vruntime, q.cfs.min_vruntime - 1000000);
    // far behind: brought up to half a latency below min_vruntime
    se.vruntime = 5;
    place_entity(&q.cfs, &se, 0);
    EXPECT_EQ(se.vruntime, q.cfs.min_vruntime - 3000000);
    // asleep for more than 2^53 ns: placed outright even when ahead
    se.vruntime = q.cfs.min_vruntime + 50000000;
    q.clock_task = (1ULL << 53) + 10;
    se.exec_start = 5;
    place_entity(&q.cfs, &se, 0);
    EXPECT_EQ(se.vruntime, q.cfs.min_vruntime - 3000000);
    // a new entity starts one virtual slice after min_vruntime
    fair_entity &fresh = tasks[1].se;
    fresh.vruntime = 0;
    fresh.exec_start = 0;
    place_entity(&q.cfs, &fresh, 1);
    EXPECT_NEAR((double)(fresh.vruntime - q.cfs.min_vruntime), 6000000.0, 4);
}

TEST_F(FairQueue, WakeupPreemptionNeedsMoreThanTheGranularity)
{
    fair_entity &curr = tasks[0].se, &waker = tasks[1].se;
    waker.vruntime = 1000000000;
    curr.vruntime = waker.vruntime + 1000000;
    EXPECT_EQ(wakeup_preempt_entity(&curr, &waker), 0);
    curr.vruntime += 1;
    EXPECT_EQ(wakeup_preempt_entity(&curr, &waker), 1);
    curr.vruntime = waker.vruntime;
    EXPECT_EQ(wakeup_preempt_entity(&curr, &waker), -1);
    // a light waker's granularity is longer in its own virtual time
    waker.load.weight = scale_load(110);
    curr.vruntime = waker.vruntime + 2000000;
    EXPECT_EQ(wakeup_preempt_entity(&curr, &waker), 0);
}
