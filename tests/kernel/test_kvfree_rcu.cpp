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
