// Records freed with kfree_rcu come back to the allocator after a grace period.
#include <ovrel/ktest.h>
#include <ovrel/jiffies.h>
#include <ovrel/sched.h>
#include <ovrel/mm.h>
#include <ovrel/rcupdate.h>
#include <ovrel/slab.h>
#include <ovrel/vmalloc.h>

struct ktest_rcu_rec {
    char pad[100]; // the head is not at the start: its offset must be undone
    rcu_head rcu;
};

KTEST(kvfree_rcu_frees_after_grace_period)
{
    auto *rec = (ktest_rcu_rec *)vzalloc(2 * PAGE_SIZE);
    KASSERT(rec);
    kfree_rcu(rec, rcu);
    // readers may still hold it until the grace period ends
    KEXPECT(find_vm_area(rec) != nullptr);
    rcu_barrier();
    // the barrier hands batched frees over until the scheduler runs fully;
    // from then on the monitor does, within its delay
    unsigned long deadline = jiffies + 10 * HZ;
    while (find_vm_area(rec) && time_before(jiffies, deadline))
        (void)schedule_timeout_uninterruptible(1);
    KEXPECT(find_vm_area(rec) == nullptr);
}

// A monitor armed for the long delay is brought forward once a CPU has a
// full block of objects waiting: the first object does not wait the whole
// delay (five seconds).
KTEST(kvfree_rcu_full_block_brings_the_monitor_forward)
{
    if (rcu_scheduler_active != RCU_SCHEDULER_RUNNING)
        KSKIP("the monitor is armed only once the scheduler runs");
    cpumask saved;
    cpumask_copy(&saved, &current->cpus_mask);
    KASSERT(set_cpus_allowed_ptr(current, cpumask_of(raw_smp_processor_id())) == 0);
    rcu_barrier();
    auto *first = (ktest_rcu_rec *)vzalloc(2 * PAGE_SIZE);
    KASSERT(first);
    kfree_rcu(first, rcu);
    unsigned long start = jiffies;
    for (int i = 0; i < 520; i++) {
        auto *rec = (ktest_rcu_rec *)kzalloc(sizeof(ktest_rcu_rec), GFP_KERNEL);
        KASSERT(rec);
        kfree_rcu(rec, rcu);
    }
    (void)set_cpus_allowed_ptr(current, &saved);
    unsigned long deadline = start + 3 * HZ;
    while (find_vm_area(first) && time_before(jiffies, deadline))
        (void)schedule_timeout_uninterruptible(1);
    KEXPECT(find_vm_area(first) == nullptr);
}
