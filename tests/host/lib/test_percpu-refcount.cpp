// Per-CPU counters and per-CPU reference counts.
#include <ovrel/percpu_counter.h>
#include <ovrel/percpu-refcount.h>
#include <ovrel/cpumask.h>
#include <host/support.h>
#include <host/containers.h>

namespace {

// Per-CPU counters and reference counts are driven from chosen CPUs, with host_set_cpu picking
// whose slot an operation touches. Counter changes gather in a slot and move to the shared count
// once they reach the batch, so a plain read may lag behind the exact sum. A reference count also
// runs on slots until a kill or switch moves it to one atomic count, where zero can be noticed and
// the release callback run. That move completes through RCU, so the tests call settle before they
// check for a release. The callbacks share the globals released and confirmed, which a test resets
// before relying on them.
TEST(PercpuCounter, BatchFoldsAndCompare)
{
    compute_batch_value(0);
    EXPECT_EQ(percpu_counter_batch, 32); // 8 online CPUs: max(32, 16)
    percpu_counter c;
    ASSERT_EQ(percpu_counter_init(&c, 100, GFP_KERNEL), 0);
    host_set_cpu(2);
    percpu_counter_add_batch(&c, 31, 32);
    EXPECT_EQ(percpu_counter_read(&c), 100);
    EXPECT_EQ(*per_cpu_ptr(c.counters, 2), 31);
    percpu_counter_add_batch(&c, 1, 32); // reaches the batch: folds 32
    EXPECT_EQ(percpu_counter_read(&c), 132);
    EXPECT_EQ(*per_cpu_ptr(c.counters, 2), 0);
    // The count goes from 132 back to 100 and nothing is left waiting in the slot.
    percpu_counter_add_batch(&c, -32, 32); // |v| >= batch folds at once
    EXPECT_EQ(percpu_counter_read(&c), 100);

    host_set_cpu(3);
    percpu_counter_add_batch(&c, 5, 32);
    // The sum adds the 5 still waiting in CPU 3's slot to the count of 100, without folding it.
    EXPECT_EQ(__percpu_counter_sum(&c), 105);
    // far from the value: answered from count alone
    EXPECT_EQ(__percpu_counter_compare(&c, 100000, 32), -1);
    // Close to the value the slots must be added up: the count alone is 100 and would answer -1
    // both here and for 104, while the exact 105 gives 0 and 1.
    EXPECT_EQ(__percpu_counter_compare(&c, 105, 32), 0);
    EXPECT_EQ(__percpu_counter_compare(&c, 104, 32), 1);
    EXPECT_EQ(__percpu_counter_compare(&c, 106, 32), -1);
    percpu_counter_sync(&c);
    EXPECT_EQ(percpu_counter_read(&c), 105);
    percpu_counter_add_batch(&c, 7, 32);
    // Setting also discards what waits in the slots. Otherwise the 7 just added would make the sum
    // 3 instead of -4.
    percpu_counter_set(&c, -4);
    EXPECT_EQ(__percpu_counter_sum(&c), -4);
    host_set_cpu(0);
    percpu_counter_destroy(&c);
    EXPECT_EQ(c.counters, nullptr);

    percpu_counter zeroed = {};
    percpu_counter_destroy(&zeroed); // never initialised: nothing to do

    host_fail_allocations_after(0);
    EXPECT_EQ(percpu_counter_init(&c, 0, GFP_KERNEL), -ENOMEM);
    host_stop_failing_allocations();
}

TEST(PercpuCounter, DeadCpuDeltaFoldsIntoCount)
{
    // Registers the CPU hotplug handling, without which nothing would fold CPU 5's slot when it
    // goes down.
    percpu_counter_startup();
    percpu_counter c;
    ASSERT_EQ(percpu_counter_init(&c, 0, GFP_KERNEL), 0);
    host_set_cpu(5);
    percpu_counter_add(&c, 9);
    // The thread leaves CPU 5 before that CPU goes down. The 9 is below the batch, so until then
    // it exists only in that slot.
    host_set_cpu(0);
    host_cpu_down(5);
    EXPECT_EQ(percpu_counter_read(&c), 9);
    EXPECT_EQ(*per_cpu_ptr(c.counters, 5), 0);
    EXPECT_EQ(__percpu_counter_sum(&c), 9);
    host_cpu_up(5);
    EXPECT_EQ(percpu_counter_batch, 32);
    percpu_counter_destroy(&c);
}

TEST(PercpuCounter, ConcurrentAddersSumExactly)
{
    percpu_counter c;
    ASSERT_EQ(percpu_counter_init(&c, 0, GFP_KERNEL), 0);
    std::vector<std::thread> ts;
    for (int t = 0; t < 6; t++)
        ts.emplace_back([&, t] {
            // Each thread takes a CPU of its own, 1 to 6, so no two threads update the same slot.
            host_set_cpu(t + 1);
            for (int i = 0; i < 20000; i++) {
                // The added values cycle through -1, 0 and 1. Of 20000 rounds, 6666 full cycles
                // cancel out and the last two give -1 and 0, so with the 20000 ones a thread adds
                // 19999.
                percpu_counter_add(&c, (i % 3) - 1);
                percpu_counter_add(&c, 1);
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(__percpu_counter_sum(&c), 6 * (20000 - 1));
    percpu_counter_destroy(&c);
}

// --- percpu_ref --------------------------------------------------------------------

std::atomic<int> released, confirmed;
void on_release(percpu_ref *) { released++; }
void on_confirm(percpu_ref *) { confirmed++; }

// Waits until the RCU callbacks queued so far have run, including those that finish a switch to
// atomic mode.
void settle() { rcu_barrier(); }

TEST(PercpuRef, KillReleasesAfterConfirm)
{
    released = confirmed = 0;
    percpu_ref r;
    ASSERT_EQ(percpu_ref_init(&r, on_release, 0, GFP_KERNEL), 0);
    EXPECT_FALSE(percpu_ref_is_zero(&r));
    // Single slots need not balance: this get and the put on CPU 4 leave +1 and -1 in different
    // slots, and the switch to atomic adds them all together.
    percpu_ref_get(&r);
    host_set_cpu(4);
    percpu_ref_put(&r); // gets and puts on different CPUs
    host_set_cpu(0);
    percpu_ref_kill_and_confirm(&r, on_confirm);
    settle();
    EXPECT_EQ(confirmed.load(), 1);
    EXPECT_EQ(released.load(), 1);
    EXPECT_TRUE(percpu_ref_is_zero(&r));
    // without flag 4 the per-CPU counter is gone: the word reads 3
    EXPECT_EQ(r.counter_word, 3UL);
    percpu_ref_exit(&r);
    // The zero test still answers after exit, when data is null, so it must not depend on data.
    EXPECT_TRUE(percpu_ref_is_zero(&r));
    EXPECT_EQ(r.data, nullptr);
}

TEST(PercpuRef, StartsDeadAndKillTwiceWarns)
{
    percpu_ref r;
    ASSERT_EQ(percpu_ref_init(&r, on_release, PERCPU_REF_INIT_DEAD, GFP_KERNEL), 0);
    EXPECT_TRUE(percpu_ref_is_zero(&r));
    EXPECT_TRUE(percpu_ref_is_dying(&r));
    percpu_ref_reinit(&r); // back to live, per-CPU
    EXPECT_FALSE(percpu_ref_is_zero(&r));
    EXPECT_NE(__ref_is_percpu(&r), nullptr);

    released = 0;
    host_log_take();
    int warnings = host_warnings();
    // The initial reference and these two make 3. The two kills take one each, so the last one
    // remains and release waits for the put below.
    percpu_ref_get(&r);
    percpu_ref_get(&r);
    percpu_ref_kill(&r);
    percpu_ref_kill(&r); // warns, and drops one more reference
    settle();
    // the warning is given once per boot (repeated test runs see none)
    static bool warned_before;
    if (!warned_before) {
        EXPECT_EQ(host_warnings(), warnings + 1);
        EXPECT_NE(host_log_take().find("percpu_ref_kill_and_confirm called more than once"),
                  std::string::npos);
        warned_before = true;
    }
    EXPECT_EQ(released.load(), 0);
    percpu_ref_put(&r);
    EXPECT_EQ(released.load(), 1);
    percpu_ref_exit(&r);
}

TEST(PercpuRef, SwitchBothWaysKeepsTheCount)
{
    released = 0;
    percpu_ref r;
    ASSERT_EQ(percpu_ref_init(&r, on_release, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL), 0);
    for (int cpu = 0; cpu < 4; cpu++) {
        host_set_cpu(cpu);
        // CPUs 0 to 3 take 1, 2, 3 and 4 references, which makes 11 with the initial one.
        percpu_ref_get_many(&r, cpu + 1);
    }
    host_set_cpu(0);
    percpu_ref_switch_to_atomic_sync(&r);
    settle(); // the switch's own reference goes right after the confirmation
    EXPECT_EQ(atomic_long_read(&r.data->count), 1 + 1 + 2 + 3 + 4);
    EXPECT_EQ(__ref_is_percpu(&r), nullptr);
    // Gives back the ten taken above, so only the initial reference is left for the kill to drop.
    percpu_ref_put_many(&r, 10);
    percpu_ref_switch_to_percpu(&r);
    EXPECT_NE(__ref_is_percpu(&r), nullptr);
    percpu_ref_kill(&r);
    settle();
    EXPECT_EQ(released.load(), 1);
    // the per-CPU counter was kept: the reference can be revived
    percpu_ref_resurrect(&r);
    EXPECT_NE(__ref_is_percpu(&r), nullptr);
    // Resurrecting gave the count a new initial reference. This kill drops it, which runs the
    // release callback a second time.
    percpu_ref_kill(&r);
    settle();
    EXPECT_EQ(released.load(), 2);
    percpu_ref_exit(&r);
}

TEST(PercpuRef, ConcurrentGetPutAcrossKill)
{
    released = 0;
    percpu_ref r;
    ASSERT_EQ(percpu_ref_init(&r, on_release, 0, GFP_KERNEL), 0);
    std::atomic<bool> stop{false};
    std::atomic<long> live_gets{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&, t] {
            host_set_cpu(t + 1);
            while (!stop) {
                // This fails once the reference is dying, so threads that keep looping after the
                // kill cannot hold the count above zero.
                if (percpu_ref_tryget_live(&r)) {
                    live_gets++;
                    percpu_ref_put(&r);
                }
            }
        });
    // Gives the threads time to take live references before the kill; the check on live_gets
    // relies on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    percpu_ref_kill(&r);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (auto &t : ts)
        t.join();
    // Settling comes after the joins, so every put has been made and the switch has finished
    // before the count is judged.
    settle();
    EXPECT_GT(live_gets.load(), 0);
    EXPECT_EQ(released.load(), 1);
    EXPECT_TRUE(percpu_ref_is_zero(&r));
    percpu_ref_exit(&r);
}

TEST(PercpuRef, SecondSwitchWaitsForTheFirst)
{
    percpu_ref r;
    ASSERT_EQ(percpu_ref_init(&r, on_release, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL), 0);
    percpu_ref_switch_to_atomic(&r, nullptr);
    percpu_ref_switch_to_percpu(&r); // sleeps while the first switch is in flight
    EXPECT_EQ(r.data->switch_done_fn, nullptr);
    EXPECT_NE(__ref_is_percpu(&r), nullptr);
    percpu_ref_kill(&r);
    settle();
    percpu_ref_exit(&r);
}

TEST(PercpuRef, AllocationFailureLeavesNothing)
{
    percpu_ref r;
    // Init allocates at least twice: 0 fails the first allocation, 1 lets it pass and fails the
    // second. Either way the word must be zero, so that no stale pointer stays behind.
    for (long n : {0L, 1L}) {
        host_fail_allocations_after(n);
        EXPECT_EQ(percpu_ref_init(&r, on_release, 0, GFP_KERNEL), -ENOMEM);
        host_stop_failing_allocations();
        EXPECT_EQ(r.counter_word, 0UL);
    }
}

} // namespace
