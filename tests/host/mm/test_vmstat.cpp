// The periodic folding of the statistics differentials (per-CPU work, the
// shepherd, the tick-stop fold) and the "stat_refresh" and "numa_stat"
// settings, on a simulated machine of 8 CPUs.
#include <ovrel/jiffies.h>
#include "pagealloc_fixture.h"
#include <gtest/gtest.h>
#include <host/support.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <string>

namespace {

// Runs the statistics folding by hand on a simulated one-node, 64 MB machine. The tests leave
// small differentials in the per-CPU counters, switching the simulated CPU to do so, then call the
// shepherd, the per-CPU update, the tick-stop fold or a setting directly. They check the results
// in the zone and global counters, the pending bits of the work items and the log. Work items and
// global counters outlive a single test, so set-up cancels the per-CPU work and tests undo the
// global changes that matter.
struct VmstatWork : ::testing::Test {
    void SetUp() override
    {
        pa_setup(pa_one_node(64));
        // the boot set-up once per program: it registers hot-plug states
        static bool initialised;
        // The flag is static because gtest builds a new fixture object for each test, while the
        // machine itself is rebuilt every time.
        if (!initialised) {
            init_mm_internals();
            initialised = true;
            // the shepherd is on its way
            EXPECT_TRUE(delayed_work_pending(&shepherd_work));
            EXPECT_NE(mm_percpu_wq, nullptr);
        }
        // Some tests end with per-CPU work still pending, such as CPUs 3 and 5 after the shepherd
        // test. Left alone, it would break later checks that expect an idle CPU.
        for (int cpu = 0; cpu < 8; cpu++)
            cancel_delayed_work_sync(per_cpu_ptr(&vmstat_work, cpu));
        z = pa_zone(0, ZONE_NORMAL);
        host_set_cpu(0);
    }
    void TearDown() override
    {
        // A test may end on another CPU, as the update test does on CPU 3.
        host_set_cpu(0);
        pa_teardown();
    }
    // What the worker does before it runs an item.
    static void start(delayed_work *dw) { atomic_long_and(~(long)WORK_PENDING, &dw->work.data); }
    // A differential of `delta` (below the threshold) on `cpu`.
    void diff_on(int cpu, long delta)
    {
        // The change is booked on the current CPU, hence the switch. The helper ends on CPU 0, so
        // a test that needs another CPU must select it afterwards.
        host_set_cpu(cpu);
        mod_zone_page_state(z, NR_ZONE_ACTIVE_ANON, delta);
        host_set_cpu(0);
    }
    zone *z;
};

TEST_F(VmstatWork, ShepherdStartsTheWorkOfCpusWithDifferentials)
{
    // Folds whatever set-up left on CPU 0, since the loop below expects no work to be started
    // there.
    refresh_vm_stats(nullptr);
    diff_on(3, 2);
    host_set_cpu(5);
    mod_node_page_state(NODE_DATA(0), NR_FILE_PAGES, 1); // a node differential alone
    host_set_cpu(0);
    EXPECT_TRUE(need_update(3));
    EXPECT_TRUE(need_update(5));
    EXPECT_FALSE(need_update(2));

    // Clears the pending bit as a worker would. With the bit still set, the shepherd could not
    // queue itself again.
    start(&shepherd_work);
    vmstat_shepherd(&shepherd_work.work);
    for (int cpu = 0; cpu < 8; cpu++) {
        delayed_work *dw = per_cpu_ptr(&vmstat_work, cpu);
        EXPECT_EQ(delayed_work_pending(dw), cpu == 3 || cpu == 5) << cpu;
        if (delayed_work_pending(dw)) {
            EXPECT_EQ(dw->cpu, cpu);
            EXPECT_EQ(dw->timer.expires, 0UL);
        }
    }
    // the shepherd comes back after the interval, on no particular CPU
    EXPECT_TRUE(delayed_work_pending(&shepherd_work));
    EXPECT_EQ(shepherd_work.timer.expires, (unsigned long)sysctl_stat_interval);
    EXPECT_EQ(shepherd_work.cpu, WORK_CPU_UNBOUND);
    EXPECT_EQ(sysctl_stat_interval, 250);

    // already pending work is not queued again
    diff_on(3, 1);
    start(&shepherd_work);
    // The work of CPU 3 is still pending from the shepherd's pass, so this request with a delay of
    // 7 is refused.
    EXPECT_FALSE(queue_delayed_work_on(3, mm_percpu_wq, per_cpu_ptr(&vmstat_work, 3), 7));
}

TEST_F(VmstatWork, UpdateRequeuesOnlyWhileThereIsSomethingToFold)
{
    long before = atomic_long_read(&z->vm_stat[NR_ZONE_ACTIVE_ANON]);
    diff_on(3, 2);
    delayed_work *dw = per_cpu_ptr(&vmstat_work, 3);
    // The update folds the differentials of the CPU it runs on, so it must run on CPU 3.
    host_set_cpu(3);
    vmstat_update(&dw->work);
    EXPECT_EQ(atomic_long_read(&z->vm_stat[NR_ZONE_ACTIVE_ANON]), before + 2);
    EXPECT_TRUE(delayed_work_pending(dw));
    EXPECT_EQ(dw->cpu, 3);
    // the interval rounded to a whole second as seen from this CPU
    EXPECT_EQ(dw->timer.expires, round_jiffies_relative((unsigned long)sysctl_stat_interval));
    // The first update left the work pending; unless the bit is cleared, the last check could not
    // tell whether the second, empty-handed update queued it again.
    start(dw);
    vmstat_update(&dw->work);
    EXPECT_FALSE(delayed_work_pending(dw));
}

TEST_F(VmstatWork, QuietFoldsOnlyWithPendingWork)
{
    long before = atomic_long_read(&z->vm_stat[NR_ZONE_ACTIVE_ANON]);
    diff_on(2, 3);
    host_set_cpu(2);
    quiet_vmstat(); // no work pending: nothing
    EXPECT_EQ(atomic_long_read(&z->vm_stat[NR_ZONE_ACTIVE_ANON]), before);
    // Queued only to set the pending bit, which the fold requires; the work function itself does
    // not run here.
    EXPECT_TRUE(queue_delayed_work_on(2, mm_percpu_wq, per_cpu_ptr(&vmstat_work, 2), 0));
    // Even with work pending, nothing is folded while the system is booting. The state is global
    // and must go back to running before the last call.
    system_state = SYSTEM_BOOTING;
    quiet_vmstat();
    EXPECT_EQ(atomic_long_read(&z->vm_stat[NR_ZONE_ACTIVE_ANON]), before);
    system_state = SYSTEM_RUNNING;
    quiet_vmstat();
    EXPECT_EQ(atomic_long_read(&z->vm_stat[NR_ZONE_ACTIVE_ANON]), before + 3);
    // the work stays for when the CPU is busy again
    EXPECT_TRUE(delayed_work_pending(per_cpu_ptr(&vmstat_work, 2)));
}

TEST_F(VmstatWork, StatRefreshFoldsEveryCpuAndReportsNegativeTotals)
{
    long before = atomic_long_read(&vm_zone_stat[NR_ZONE_ACTIVE_ANON]);
    diff_on(1, 2);
    diff_on(6, 5);
    // These go straight to the global counters, past the differentials. All three totals are
    // lowered, but only nr_anon_pages may be reported; the two write-back counters must stay out
    // of the log.
    atomic_long_add(-7, &vm_node_stat[NR_ANON_MAPPED]);
    atomic_long_add(-7, &vm_node_stat[NR_WRITEBACK]);
    atomic_long_add(-7, &vm_zone_stat[NR_ZONE_WRITE_PENDING]);
    long anon = atomic_long_read(&vm_node_stat[NR_ANON_MAPPED]);
    host_log_take();
    size_t len = 5;
    long long pos = 10;
    EXPECT_EQ(vmstat_refresh(true, &len, &pos), 0);
    // A write consumes its whole input and moves the position by its length: 10 + 5 = 15. The read
    // further down yields length 0 instead.
    EXPECT_EQ(pos, 15);
    EXPECT_EQ(atomic_long_read(&vm_zone_stat[NR_ZONE_ACTIVE_ANON]), before + 7);
    EXPECT_FALSE(need_update(1) || need_update(6));
    std::string log = host_log_take();
    ASSERT_LT(anon, 0);
    EXPECT_NE(log.find("vmstat_refresh: nr_anon_pages " + std::to_string(anon) + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("nr_writeback "), std::string::npos) << log;
    EXPECT_EQ(log.find("nr_zone_write_pending"), std::string::npos) << log;
    EXPECT_EQ(vmstat_refresh(false, &len, &pos), 0);
    EXPECT_EQ(len, 0u);
    // Takes the -7 back out, as these counters are global.
    atomic_long_add(7, &vm_node_stat[NR_ANON_MAPPED]);
    atomic_long_add(7, &vm_node_stat[NR_WRITEBACK]);
    atomic_long_add(7, &vm_zone_stat[NR_ZONE_WRITE_PENDING]);
}

TEST_F(VmstatWork, NumaStatSwitch)
{
    page *p = alloc_page(GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    __free_page(p);
    host_set_cpu(4);
    __count_numa_event(z, NUMA_LOCAL);
    host_set_cpu(0);
    // Folding here puts NUMA_LOCAL into the zone and global counters, while the NUMA_HIT counted
    // next stays on CPU 4. Switching off must therefore clear all three levels.
    fold_vm_zone_numa_events(z);
    host_set_cpu(4);
    __count_numa_event(z, NUMA_HIT);
    host_set_cpu(0);
    EXPECT_GT(atomic_long_read(&vm_numa_event[NUMA_LOCAL]), 0);

    host_log_take();
    EXPECT_EQ(numa_stat_set(1), 0); // unchanged: nothing happens
    EXPECT_EQ(host_log_take(), "");
    EXPECT_EQ(numa_stat_set(2), -EINVAL);
    EXPECT_EQ(numa_stat_set(0), 0);
    EXPECT_NE(host_log_take().find("disable numa statistics, and clear numa counters\n"), std::string::npos);
    EXPECT_EQ(numa_stat_get(), 0);
    EXPECT_EQ(atomic_long_read(&vm_numa_event[NUMA_LOCAL]), 0);
    EXPECT_EQ(atomic_long_read(&z->vm_numa_event[NUMA_LOCAL]), 0);
    EXPECT_EQ(per_cpu_ptr(z->cpu_stats, 4)->numa_events[NUMA_HIT], 0UL);
    // no counting while off
    p = alloc_page(GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    __free_page(p);
    // Folds first, so that an event wrongly counted while off would show up in the global counter.
    fold_vm_numa_events();
    EXPECT_EQ(atomic_long_read(&vm_numa_event[NUMA_HIT]), 0);
    EXPECT_EQ(numa_stat_set(1), 0);
    EXPECT_NE(host_log_take().find("enable numa statistics\n"), std::string::npos);
    EXPECT_EQ(numa_stat_get(), 1);
}

TEST_F(VmstatWork, HotplugCallbacks)
{
    delayed_work *dw = per_cpu_ptr(&vmstat_work, 6);
    // Gives the down callback something to cancel.
    EXPECT_TRUE(queue_delayed_work_on(6, mm_percpu_wq, dw, 0));
    EXPECT_EQ(vmstat_cpu_down_prep(6), 0);
    EXPECT_FALSE(delayed_work_pending(dw));
    EXPECT_EQ(vmstat_cpu_online(6), 0);
    EXPECT_TRUE(node_isset(0, node_cpu_map));
}

} // namespace
