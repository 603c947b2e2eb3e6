// Run-once blocks, error sequences, lock arrays, list checks, text-search
// registry, queue limits, reverse map, moderation, polling, region ids and
// proportions.
#include <ovrel/bucket_locks.h>
#include <ovrel/cpu_rmap.h>
#include <ovrel/debug_locks.h>
#include <ovrel/dim.h>
#include <ovrel/dynamic_queue_limits.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/errseq.h>
#include <ovrel/flex_proportions.h>
#include <ovrel/interrupt.h>
#include <ovrel/irq_poll.h>
#include <ovrel/jiffies.h>
#include <ovrel/memregion.h>
#include <ovrel/once.h>
#include <ovrel/slab.h>
#include <ovrel/textsearch.h>
#include <ovrel/topology.h>
#include <host/containers.h>
#include <host/libalgo.h>
#include <host/support.h>

namespace {

std::atomic<int> once_runs;
void once_body(int add) { once_runs += add; }
bool run_once_site() { return DO_ONCE(once_body, 1); }

TEST(Once, RunsExactlyOnceAcrossThreads)
{
    if (once_runs.load())
        GTEST_SKIP() << "the block already ran in this process";
    std::vector<std::thread> t;
    std::atomic<int> ran{ 0 };
    for (int i = 0; i < 8; i++)
        t.emplace_back([&] {
            if (run_once_site())
                ran++;
        });
    for (auto &th : t)
        th.join();
    host_flush_workqueue();
    EXPECT_EQ(once_runs.load(), 1);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_FALSE(run_once_site());
    EXPECT_EQ(once_runs.load(), 1);
}

TEST(Errseq, OpenersSeeEachErrorOnce)
{
    errseq_t eseq = 0;
    errseq_t a = errseq_sample(&eseq);
    EXPECT_EQ(a, 0u);
    errseq_set(&eseq, -5);
    EXPECT_EQ(errseq_check(&eseq, a), -5);
    EXPECT_EQ(errseq_check_and_advance(&eseq, &a), -5);
    EXPECT_EQ(errseq_check_and_advance(&eseq, &a), 0);
    // Sampled after the error was seen: not reported to this opener.
    errseq_t b = errseq_sample(&eseq);
    EXPECT_EQ(errseq_check(&eseq, b), 0);
    // The same error again after it was seen bumps the counter: both see it.
    errseq_t before = eseq;
    errseq_set(&eseq, -5);
    EXPECT_EQ(eseq - (before & ~0x1000u), 0x2000u);
    EXPECT_EQ(errseq_check_and_advance(&eseq, &a), -5);
    EXPECT_EQ(errseq_check_and_advance(&eseq, &b), -5);
    // Unseen errors do not move the counter.
    errseq_t c = eseq;
    errseq_set(&eseq, -12);
    EXPECT_EQ(eseq & ~0xfffu, (c & ~0x1fffu) + 0x2000u);
    errseq_t d = eseq;
    errseq_set(&eseq, -28);
    EXPECT_EQ(eseq & ~0xfffu, d & ~0xfffu);

    int w = host_warnings();
    errseq_t cur = eseq;
    EXPECT_EQ(errseq_set(&eseq, 0), cur);
    EXPECT_EQ(errseq_set(&eseq, -4096), cur);
    EXPECT_EQ(errseq_set(&eseq, INT_MIN), cur);
    EXPECT_EQ(eseq, cur);
    EXPECT_EQ(host_warnings(), w + 3);
    EXPECT_NE(host_log_take().find("err = -4096"), std::string::npos);
}

TEST(BucketLocks, SizeFromCpusAndLimit)
{
    spinlock_t *locks;
    unsigned int mask;
    ASSERT_EQ(nr_cpu_ids, 8u);
    ASSERT_EQ(__alloc_bucket_spinlocks(&locks, &mask, 16, 4, GFP_KERNEL, "t", nullptr), 0);
    EXPECT_EQ(mask, 15u);
    free_bucket_spinlocks(locks);
    ASSERT_EQ(__alloc_bucket_spinlocks(&locks, &mask, 1024, 2, GFP_KERNEL, "t", nullptr), 0);
    EXPECT_EQ(mask, 15u);
    free_bucket_spinlocks(locks);
    ASSERT_EQ(__alloc_bucket_spinlocks(&locks, &mask, 64, 0, GFP_KERNEL, "t", nullptr), 0);
    EXPECT_EQ(mask, 63u);
    spin_lock(&locks[63]);
    spin_unlock(&locks[63]);
    free_bucket_spinlocks(locks);
    host_fail_allocations_after(0);
    EXPECT_EQ(__alloc_bucket_spinlocks(&locks, &mask, 64, 0, GFP_KERNEL, "t", nullptr), -ENOMEM);
    host_stop_failing_allocations();
}

TEST(ListDebugDeathTest, CorruptionStops)
{
    LIST_HEAD(head);
    list_head a, b;
    list_add(&a, &head);
    EXPECT_TRUE(__list_add_valid(&b, &a, &head));
    EXPECT_TRUE(__list_del_entry_valid(&a));
    EXPECT_DEATH(__list_add_valid(&a, &a, &head), "");
    list_del(&a);
    // Deleting twice hits the poison check.
    EXPECT_DEATH(__list_del_entry_valid(&a), "");
    list_head c = { &head, nullptr };
    EXPECT_DEATH(__list_del_entry_valid(&c), "");
}

// The list operations themselves run the checks: each case below would
// corrupt the list silently (no fault) if the checks were not run.
TEST(ListDebugDeathTest, OperationsRunTheChecks)
{
    LIST_HEAD(head);
    list_head a, b;
    list_add(&a, &head);
    EXPECT_DEATH(list_add(&a, &head), "");
    list_add_tail(&b, &head);
    list_move(&b, &head);
    EXPECT_EQ(head.next, &b);
    // An entry that claims to sit between head and a, but is not linked in.
    list_head stray = { &a, &head };
    EXPECT_DEATH(list_del(&stray), "");
    EXPECT_DEATH(list_move_tail(&stray, &head), "");
    list_del(&a);
    list_del_init(&b);
    EXPECT_TRUE(list_empty(&head));
}

TEST(DebugLocks, OffOnce)
{
    ASSERT_EQ(debug_locks, 1);
    EXPECT_TRUE(debug_locks_off());
    EXPECT_EQ(debug_locks, 0);
    EXPECT_FALSE(debug_locks_off());
    debug_locks = 1;
}

// A naive search algorithm for the registry tests.
struct naive_priv {
    unsigned int len;
    u8 pattern[32];
};
text_search_config *naive_init(const void *pattern, unsigned int len, gfp_t gfp, int flags)
{
    if (len > 32)
        return (text_search_config *)ERR_PTR(-EINVAL);
    auto *conf = (text_search_config *)kzalloc(sizeof(text_search_config) + sizeof(naive_priv), gfp);
    if (!conf)
        return (text_search_config *)ERR_PTR(-ENOMEM);
    auto *p = (naive_priv *)text_search_config_priv(conf);
    p->len = len;
    memcpy(p->pattern, pattern, len);
    conf->flags = flags;
    return conf;
}
unsigned int naive_find(text_search_config *conf, text_search_state *state)
{
    auto *p = (naive_priv *)text_search_config_priv(conf);
    const u8 *data;
    unsigned int n = conf->get_next_block(0, &data, conf, state);
    for (unsigned int i = state->offset; i + p->len <= n; i++)
        if (!memcmp(data + i, p->pattern, p->len)) {
            state->offset = i + 1;
            return i;
        }
    return UINT_MAX;
}
void *naive_pattern(text_search_config *conf) { return ((naive_priv *)text_search_config_priv(conf))->pattern; }
unsigned int naive_len(text_search_config *conf) { return ((naive_priv *)text_search_config_priv(conf))->len; }
int naive_destroyed;
void naive_destroy(text_search_config *) { naive_destroyed++; }

TEST(Textsearch, RegistryAndContinuousSearch)
{
    naive_destroyed = 0;
    text_search_ops naive = {};
    naive.name = "naive";
    naive.init = naive_init;
    naive.find = naive_find;
    naive.destroy = naive_destroy;
    naive.get_pattern = naive_pattern;
    naive.get_pattern_len = naive_len;
    text_search_ops dup = naive, incomplete = naive;
    incomplete.name = "incomplete";
    incomplete.get_pattern_len = nullptr;

    EXPECT_EQ(textsearch_register(&incomplete), -EINVAL);
    ASSERT_EQ(textsearch_register(&naive), 0);
    EXPECT_EQ(textsearch_register(&dup), -EEXIST);

    EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", "x", 0, GFP_KERNEL, 0)), -EINVAL);
    host_module_requests_take();
    EXPECT_EQ(PTR_ERR(textsearch_prepare("kmp", "x", 1, GFP_KERNEL, 0)), -ENOENT);
    EXPECT_TRUE(host_module_requests_take().empty());
    EXPECT_EQ(PTR_ERR(textsearch_prepare("kmp", "x", 1, GFP_KERNEL, TS_AUTOLOAD)), -ENOENT);
    EXPECT_EQ(host_module_requests_take(), std::vector<std::string>{ "ts_kmp" });
    // The algorithm's own init error comes back.
    std::string big(40, 'a');
    EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", big.data(), 40, GFP_KERNEL, 0)), -EINVAL);

    // Matches agree with std::search over random texts.
    std::mt19937 rng(6);
    for (int i = 0; i < 300; i++) {
        std::string text, pat;
        for (int k = rng() % 60; k > 0; k--)
            text += "ab"[rng() % 2];
        for (int k = 1 + rng() % 4; k > 0; k--)
            pat += "ab"[rng() % 2];
        text_search_config *conf = textsearch_prepare("naive", pat.data(), pat.size(), GFP_KERNEL, 0);
        ASSERT_FALSE(IS_ERR(conf));
        EXPECT_EQ(textsearch_get_pattern_len(conf), pat.size());
        text_search_state st;
        unsigned int pos = textsearch_find_continuous(conf, &st, text.data(), text.size());
        auto it = std::search(text.begin(), text.end(), pat.begin(), pat.end());
        ASSERT_EQ(pos, it == text.end() ? UINT_MAX : (unsigned int)(it - text.begin()));
        // Every further match through textsearch_next.
        while (it != text.end()) {
            it = std::search(it + 1, text.end(), pat.begin(), pat.end());
            pos = textsearch_next(conf, &st);
            ASSERT_EQ(pos, it == text.end() ? UINT_MAX : (unsigned int)(it - text.begin()));
        }
        textsearch_destroy(conf);
    }
    EXPECT_EQ(naive_destroyed, 300);
    EXPECT_EQ(textsearch_unregister(&naive), 0);
    EXPECT_EQ(textsearch_unregister(&naive), -ENOENT);
    EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", "a", 1, GFP_KERNEL, 0)), -ENOENT);
}

TEST(Dql, StarvedQueueGrowsAndSlackShrinks)
{
    dql_state d;
    jiffies = 1000;
    dql_init(&d, HZ);
    EXPECT_EQ(d.limit_ceiling, 0x70000000u);
    EXPECT_EQ(d.current_limit, 0u);
    EXPECT_EQ(d.min_slack, UINT_MAX);

    // Queue 1000 with limit 0, complete all: the queue emptied over its
    // limit, which grows by the completed amount.
    dql_queued(&d, 1000);
    dql_completed(&d, 1000);
    EXPECT_EQ(d.current_limit, 1000u);
    EXPECT_EQ(d.adjusted_limit, 2000u);
    EXPECT_EQ(dql_avail(&d), 1000);

    // Over by 500 and the queue empties: grows by completed + previous over.
    dql_queued(&d, 1500);
    dql_completed(&d, 1500);
    EXPECT_EQ(d.current_limit, 2500u);
    EXPECT_EQ(d.prev_over_limit, 0u); // the limit changed

    // Keep far more in flight than completes per interval: slack is seen,
    // and once the hold time passes the limit shrinks by the least slack.
    dql_queued(&d, 2500);
    dql_completed(&d, 500);
    dql_queued(&d, 500);
    dql_completed(&d, 500);
    unsigned int slack = d.min_slack;
    EXPECT_NE(slack, UINT_MAX);
    jiffies = jiffies + HZ + 1;
    dql_queued(&d, 500);
    unsigned int before = d.current_limit;
    dql_completed(&d, 500);
    EXPECT_LT(d.current_limit, before);
    EXPECT_EQ(d.min_slack, UINT_MAX);

    // The floor holds.
    d.limit_floor = 5000;
    dql_queued(&d, 100);
    dql_completed(&d, 100);
    EXPECT_EQ(d.current_limit, 5000u);
    dql_reset(&d);
    EXPECT_EQ(d.current_limit, 5000u);
    EXPECT_EQ(d.queued_total, 0u);
}

TEST(CpuRmap, DistancesFromTopology)
{
    // 8 CPUs: 2 threads per core, 2 cores per package, packages 0-3 and 4-7
    // on nodes 0 and 1.
    host_set_topology(2, 2, { 0, 0, 0, 0, 1, 1, 1, 1 });
    EXPECT_EQ(alloc_cpu_rmap(0x10000, GFP_KERNEL), nullptr);
    cpu_rmap *rmap = alloc_cpu_rmap(2, GFP_KERNEL);
    ASSERT_NE(rmap, nullptr);
    EXPECT_EQ(rmap->near[5].nearest, 1);
    EXPECT_EQ(rmap->near[5].distance, CPU_RMAP_DIST_INF);
    int objs[2];
    EXPECT_EQ(cpu_rmap_add(rmap, &objs[0]), 0);
    EXPECT_EQ(cpu_rmap_add(rmap, &objs[1]), 1);

    cpumask m = {};
    cpumask_set_cpu(0, &m);
    ASSERT_EQ(cpu_rmap_update(rmap, 0, &m), 0);
    EXPECT_EQ(rmap->near[0].distance, 0);
    EXPECT_EQ(rmap->near[1].distance, 1); // thread sibling
    EXPECT_EQ(rmap->near[2].distance, 2); // same package, other core
    EXPECT_EQ(rmap->near[3].distance, 2);
    for (int cpu = 0; cpu < 4; cpu++)
        EXPECT_EQ(cpu_rmap_lookup_obj(rmap, cpu), &objs[0]);
    EXPECT_EQ(rmap->near[4].distance, CPU_RMAP_DIST_INF); // other node: untouched

    cpumask_clear(&m);
    cpumask_set_cpu(3, &m);
    cpumask_set_cpu(6, &m);
    ASSERT_EQ(cpu_rmap_update(rmap, 1, &m), 0);
    EXPECT_EQ(cpu_rmap_lookup_index(rmap, 2), 1); // sibling of 3 now
    EXPECT_EQ(rmap->near[2].distance, 1);
    EXPECT_EQ(cpu_rmap_lookup_index(rmap, 1), 0); // keeps its closer object
    EXPECT_EQ(rmap->near[1].distance, 1);
    EXPECT_EQ(cpu_rmap_lookup_index(rmap, 7), 1);
    EXPECT_EQ(rmap->near[7].distance, 1);
    EXPECT_EQ(rmap->near[4].distance, 2);
    EXPECT_EQ(cpu_rmap_put(rmap), 1);
    host_set_topology(1, 1, {});
}

TEST(CpuRmap, InterruptGlue)
{
    host_set_topology(1, 1, {});
    cpu_rmap *rmap = alloc_cpu_rmap(3, GFP_KERNEL);
    ASSERT_NE(rmap, nullptr);
    EXPECT_EQ(irq_cpu_rmap_add(rmap, 40), 0);
    EXPECT_EQ(irq_cpu_rmap_add(rmap, 41), 0);
    // A failed registration clears its slot and drops its reference.
    EXPECT_EQ(irq_cpu_rmap_add(rmap, 5000), -22);
    EXPECT_EQ(rmap->obj[2], nullptr);
    EXPECT_EQ(refcount_read(&rmap->refcount.refcount), 3u);

    cpumask m = {};
    cpumask_set_cpu(5, &m);
    host_irq_set_affinity(41, &m);
    EXPECT_EQ(cpu_rmap_lookup_index(rmap, 5), 1);
    EXPECT_EQ(rmap->near[5].distance, 0);
    // Freeing unregisters the notifiers, whose release drops the map.
    free_irq_cpu_rmap(rmap);
    free_irq_cpu_rmap(nullptr);
}

struct dim_test {
    dim_ctx d = {};
    dim_mark mark = {};
    int works = 0;
};

// Feeds one interval of 64 events over `us` microseconds with the given
// traffic and answers the profile index afterwards.
void dim_interval(dim_ctx *d, dim_mark *m, u32 us, u32 bytes, u32 pkts)
{
    m->events += 64;
    m->bytes += bytes;
    m->packets += pkts;
    host_ktime_now += (ktime_t)us * 1000;
    m->stamp = host_ktime_now;
    net_dim(d, *m);
}

// The driver's work item; the tests reset the phase themselves so that
// nothing races with their checks.
std::atomic<int> dim_works;
void dim_work_fn(work_struct *w) { dim_works++; }

TEST(Dim, Tables)
{
    dim_moderation m = net_dim_get_def_tx_moderation(1);
    EXPECT_EQ(m.usecs, 8);
    EXPECT_EQ(m.packets, 64);
    EXPECT_EQ(m.period_mode, 1);
    m = net_dim_get_rx_moderation(0, 4);
    EXPECT_EQ(m.usecs, 256);
    EXPECT_EQ(m.packets, 256);
    EXPECT_EQ(m.completions, 0);
    m = net_dim_get_def_rx_moderation(1);
    EXPECT_EQ(m.usecs, 8);
    EXPECT_EQ(m.packets, 128);
}

TEST(Dim, Rates)
{
    dim_mark a = {}, b = {};
    dim_rates r;
    EXPECT_FALSE(dim_calc_stats(&a, &b, &r));
    a.stamp = 0;
    b.stamp = 3000 * 1000; // 3 ms
    a.packets = 0xfffffff0u;
    b.packets = 0x10; // wrapped: 32 packets
    b.bytes = 10000;
    b.completions = 300;
    ASSERT_TRUE(dim_calc_stats(&a, &b, &r));
    EXPECT_EQ(r.pkts_per_ms, 11);   // ceil(32000 / 3000)
    EXPECT_EQ(r.bytes_per_ms, 3334);
    EXPECT_EQ(r.events_per_ms, 22); // ceil(64000 / 3000)
    EXPECT_EQ(r.comps_per_ms, 100);
    EXPECT_EQ(r.comps_per_event_pct, 454);
}

TEST(Dim, NetClimbsAndParks)
{
    dim_ctx d = {};
    dim_mark m = {};
    INIT_WORK(&d.work, dim_work_fn);
    d.tuning = DIM_GOING_RIGHT;
    host_ktime_now = 1000000;
    net_dim(&d, m); // start
    EXPECT_EQ(d.phase, DIM_MEASURE_IN_PROGRESS);
    // Fewer than 64 events never decide.
    m.events += 63;
    m.bytes += 100000;
    host_ktime_now += 1000000;
    m.stamp = host_ktime_now;
    net_dim(&d, m);
    EXPECT_EQ(d.profile_index, 0);
    EXPECT_EQ(d.phase, DIM_MEASURE_IN_PROGRESS);
    m.events -= 63;
    m.bytes -= 100000;
    d.start_mark = m;

    // Ever better byte rates walk right one profile per interval, up to
    // the edge, where the queue parks on top.
    u32 bytes = 1000;
    std::vector<int> seen;
    for (int i = 0; i < 5; i++) {
        dim_interval(&d, &m, 1000, bytes, bytes / 100);
        bytes *= 2;
        seen.push_back(d.profile_index);
        if (d.phase == DIM_APPLY_NEW_PROFILE) {
            // The driver applies the profile and restarts the measurement.
            host_flush_workqueue();
            d.phase = DIM_START_MEASURE;
            net_dim(&d, m);
        }
    }
    EXPECT_EQ(seen, (std::vector<int>{ 1, 2, 3, 4, 4 }));
    EXPECT_EQ(d.tuning, DIM_PARKING_ON_TOP);

    // Identical rates leave it parked on top.
    dim_rates before = d.prev_rates;
    for (int i = 0; i < 3; i++)
        dim_interval(&d, &m, 1000, before.bytes_per_ms, before.pkts_per_ms);
    EXPECT_EQ(d.tuning, DIM_PARKING_ON_TOP);
    EXPECT_EQ(d.profile_index, 4);
    // A significant change leaves parking, going left from a non-zero index.
    dim_interval(&d, &m, 1000, before.bytes_per_ms / 2, before.pkts_per_ms);
    EXPECT_EQ(d.tuning, DIM_GOING_LEFT);
    EXPECT_EQ(d.profile_index, 3);
    EXPECT_EQ(d.phase, DIM_APPLY_NEW_PROFILE);
    host_flush_workqueue();
}

TEST(Dim, NetStepFatigue)
{
    dim_ctx d = {};
    d.tuning = DIM_GOING_LEFT;
    d.profile_index = 2;
    EXPECT_EQ(net_dim_step(&d), DIM_STEPPED);
    EXPECT_EQ(d.profile_index, 1);
    EXPECT_EQ(d.left_steps, 1);
    d.fatigue = 10;
    EXPECT_EQ(net_dim_step(&d), DIM_TOO_TIRED);
    d.fatigue = 0;
    d.profile_index = 0;
    EXPECT_EQ(net_dim_step(&d), DIM_ON_EDGE);

    dim_rates prev = { 100, 1000, 50, 0, 0 }, cur = prev;
    EXPECT_EQ(net_dim_stats_compare(&cur, &prev), DIM_STATS_SAME);
    cur.bytes_per_ms = 1200;
    EXPECT_EQ(net_dim_stats_compare(&cur, &prev), DIM_STATS_BETTER);
    cur.bytes_per_ms = 1050;
    cur.events_per_ms = 40;
    EXPECT_EQ(net_dim_stats_compare(&cur, &prev), DIM_STATS_BETTER);
    cur.events_per_ms = 60;
    EXPECT_EQ(net_dim_stats_compare(&cur, &prev), DIM_STATS_WORSE);
    prev.bytes_per_ms = 0;
    EXPECT_EQ(net_dim_stats_compare(&cur, &prev), DIM_STATS_BETTER);
}

TEST(Dim, RdmaMovesWithCompletionRate)
{
    dim_ctx d = {};
    INIT_WORK(&d.work, dim_work_fn);
    d.tuning = DIM_GOING_RIGHT;
    host_ktime_now = 5000000;
    rdma_dim(&d, 1);
    EXPECT_EQ(d.phase, DIM_MEASURE_IN_PROGRESS);
    // First interval only records rates (previous is 0: same, index 0).
    for (int i = 0; i < 64; i++) {
        host_ktime_now += 10000;
        rdma_dim(&d, 10);
    }
    EXPECT_EQ(d.profile_index, 0);
    EXPECT_GT(d.prev_rates.comps_per_ms, 0);
    // A much better completion rate steps right.
    for (int i = 0; i < 64 && d.phase != DIM_APPLY_NEW_PROFILE; i++) {
        host_ktime_now += 10000;
        rdma_dim(&d, 40);
    }
    EXPECT_EQ(d.phase, DIM_APPLY_NEW_PROFILE);
    EXPECT_EQ(d.profile_index, 1);
    host_flush_workqueue();
}

int poll_calls[2];
int poll_full(struct irq_poll *iop, int budget)
{
    poll_calls[iop->quota == 64 ? 0 : 1]++;
    return budget; // always has more work
}
int poll_done(struct irq_poll *iop, int budget)
{
    poll_calls[1]++;
    irq_poll_complete(iop);
    return 1;
}

TEST(IrqPoll, RotatesRearmsAndDisables)
{
    host_set_cpu(0);
    ASSERT_EQ(irq_poll_setup(), 0);
    poll_calls[0] = poll_calls[1] = 0;
    struct irq_poll a, b;
    irq_poll_init(&a, 64, poll_full);
    irq_poll_init(&b, 8, poll_done);
    irq_poll_sched(&a);
    irq_poll_sched(&a); // already scheduled: nothing
    irq_poll_sched(&b);
    EXPECT_TRUE(host_softirq_pending(IRQ_POLL_SOFTIRQ));
    jiffies = 50;
    host_run_softirq(IRQ_POLL_SOFTIRQ);
    // a used its full quota each time: 64 x 4 = 256 units, then re-raised;
    // b ran once and completed itself.
    EXPECT_EQ(poll_calls[0], 4);
    EXPECT_EQ(poll_calls[1], 1);
    EXPECT_TRUE(host_softirq_pending(IRQ_POLL_SOFTIRQ));
    EXPECT_FALSE(test_bit(IRQ_POLL_F_SCHED, &b.poll_state));

    // Scheduling while a disable is pending does nothing.
    set_bit(IRQ_POLL_F_DISABLE, &b.poll_state);
    irq_poll_sched(&b);
    EXPECT_FALSE(test_bit(IRQ_POLL_F_SCHED, &b.poll_state));
    clear_bit(IRQ_POLL_F_DISABLE, &b.poll_state);

    // Disabling a busy instance waits until the softirq completes it.
    std::thread t([&] {
        host_set_cpu(1);
        irq_poll_disable(&a);
    });
    while (!test_bit(IRQ_POLL_F_DISABLE, &a.poll_state))
        std::this_thread::yield();
    host_run_softirq(IRQ_POLL_SOFTIRQ);
    t.join();
    EXPECT_TRUE(test_bit(IRQ_POLL_F_SCHED, &a.poll_state)); // owned by the disabler
    irq_poll_enable(&a);
    EXPECT_EQ(a.poll_state, 0u);
}

TEST(IrqPoll, DeadCpuInstancesMove)
{
    ASSERT_EQ(irq_poll_setup(), 0);
    poll_calls[0] = poll_calls[1] = 0;
    struct irq_poll a;
    irq_poll_init(&a, 8, poll_done);
    std::thread t([&] {
        host_set_cpu(3);
        irq_poll_sched(&a);
    });
    t.join();
    host_set_cpu(0);
    host_run_softirq(IRQ_POLL_SOFTIRQ); // CPU 0 has nothing yet
    EXPECT_EQ(poll_calls[1], 0);
    EXPECT_EQ(irq_poll_cpu_dead(3), 0);
    EXPECT_TRUE(host_softirq_pending(IRQ_POLL_SOFTIRQ));
    host_run_softirq(IRQ_POLL_SOFTIRQ);
    EXPECT_EQ(poll_calls[1], 1);
    EXPECT_EQ(a.poll_state, 0u);
}

TEST(Memregion, LowestFreeId)
{
    int a = memregion_alloc(GFP_KERNEL), b = memregion_alloc(GFP_KERNEL);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    memregion_free(a);
    EXPECT_EQ(memregion_alloc(GFP_KERNEL), 0);
    memregion_free(0);
    memregion_free(1);
}

TEST(Fprop, SingleParticipantDecay)
{
    fprop_global g;
    ASSERT_EQ(fprop_global_init(&g, GFP_KERNEL), 0);
    EXPECT_FALSE(fprop_new_period(&g, 1)); // fresh: nothing to age
    EXPECT_EQ(g.period, 0u);
    fprop_local_single pl;
    fprop_local_init_single(&pl);
    for (int i = 0; i < 10; i++)
        __fprop_inc_single(&g, &pl);
    EXPECT_TRUE(fprop_new_period(&g, 1));
    EXPECT_EQ(percpu_counter_sum(&g.events), 5);
    unsigned long num, den;
    fprop_fraction_single(&g, &pl, &num, &den);
    EXPECT_EQ(num, 5u);
    EXPECT_EQ(den, 5u);
    // Lagging 64 periods or more resets the participant.
    percpu_counter_add(&g.events, 100);
    EXPECT_TRUE(fprop_new_period(&g, 70));
    fprop_fraction_single(&g, &pl, &num, &den);
    EXPECT_EQ(num, 0u);
    EXPECT_EQ(den, 1u);
    fprop_global_destroy(&g);
}

TEST(Fprop, PercpuCap)
{
    fprop_global g;
    ASSERT_EQ(fprop_global_init(&g, GFP_KERNEL), 0);
    fprop_local_percpu a, b;
    ASSERT_EQ(fprop_local_init_percpu(&a, GFP_KERNEL), 0);
    ASSERT_EQ(fprop_local_init_percpu(&b, GFP_KERNEL), 0);
    __fprop_add_percpu(&g, &a, 600);
    __fprop_add_percpu(&g, &b, 399);
    percpu_counter_sync(&g.events);
    percpu_counter_sync(&a.events);
    unsigned long num, den;
    fprop_fraction_percpu(&g, &a, &num, &den);
    EXPECT_EQ(num, 600u);
    EXPECT_EQ(den, 1000u);
    // Already above half: nothing is added.
    __fprop_add_percpu_max(&g, &a, 512, 50);
    EXPECT_EQ(percpu_counter_sum(&a.events), 600);
    // b may grow only until it reaches its cap of 3/4 of the total.
    __fprop_add_percpu_max(&g, &b, 768, 5000);
    s64 bsum = percpu_counter_sum(&b.events), total = percpu_counter_sum(&g.events);
    EXPECT_GT(bsum, 399);
    EXPECT_LE(bsum * 1024, total * 768 + 1024);
    EXPECT_GE(bsum * 1024 + 1024, total * 768 - 1024);
    // f = 1024 always adds n.
    __fprop_add_percpu_max(&g, &a, 1024, 7);
    EXPECT_EQ(percpu_counter_sum(&a.events), 607);
    fprop_local_destroy_percpu(&a);
    fprop_local_destroy_percpu(&b);
    fprop_global_destroy(&g);
}

} // namespace
