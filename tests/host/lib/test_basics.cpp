// The host service layer itself: per-CPU copies, allocation failure injection.
#include <ovrel/percpu.h>
#include <ovrel/slab.h>
#include <ovrel/spinlock.h>
#include <host/support.h>

// Checks that a per-CPU write reaches only the CPU selected at the time, and that injected
// allocation failures begin after the given number of successes.
static DEFINE_PER_CPU(long, test_counter);

TEST(HostSupport, PerCpuCopiesAreDistinct)
{
    host_set_cpu(3);
    this_cpu_write(test_counter, 42);
    host_set_cpu(0);
    EXPECT_EQ(this_cpu_read(test_counter), 0);
    EXPECT_EQ(per_cpu(test_counter, 3), 42);
    EXPECT_EQ(per_cpu(cpu_number, 5), 5);
}

TEST(HostSupport, AllocationFailureInjection)
{
    // With a budget of one, the first kmalloc succeeds and the second returns null.
    host_fail_allocations_after(1);
    void *a = kmalloc(8, GFP_KERNEL);
    void *b = kmalloc(8, GFP_KERNEL);
    host_stop_failing_allocations();
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    kfree(a);
}
