// Descriptor allocation: fixed and searched numbers, the bounds of the
// number space and the per-CPU counts.
#include <gtest/gtest.h>
#include <ovrel/irqdesc.h>
#include <ovrel/interrupt.h>

TEST(IrqDesc, AllocationErrors)
{
    early_irq_init();
    int base = irq_alloc_descs(-1, 100, 4, 0);
    ASSERT_GE(base, 100);
    // a fixed number that is taken, a number below from, and zero descriptors
    EXPECT_EQ(irq_alloc_descs(base, base, 1, 0), -17);
    EXPECT_EQ(irq_alloc_descs(5, 10, 1, 0), -22);
    EXPECT_EQ(irq_alloc_descs(-1, 0, 0, 0), -22);
    // past the end of the number space: -12, and nr_irqs does not move
    int before = nr_irqs;
    EXPECT_EQ(irq_alloc_descs(-1, IRQ_BITMAP_BITS - 2, 4, 0), -12);
    EXPECT_EQ(nr_irqs, before);
    // ending past nr_irqs but inside the space raises it
    int high = irq_alloc_descs(-1, 8000, 2, 0);
    ASSERT_EQ(high, 8000);
    EXPECT_EQ(nr_irqs, 8002);
    // an affinity array with an empty mask is refused before anything exists
    irq_affinity_desc aff[2] = {};
    cpumask_set_cpu(0, &aff[0].mask);
    EXPECT_EQ(__irq_alloc_descs(-1, 200, 2, 0, nullptr, aff), -22);
    EXPECT_EQ(irq_to_desc(200), nullptr);

    irq_desc *desc = irq_to_desc(base);
    ASSERT_NE(desc, nullptr);
    // a fresh descriptor starts disabled on the placeholder chip
    EXPECT_EQ(desc->depth, 1u);
    EXPECT_TRUE(desc->irq_common_data.state & IDS_DISABLED);
    EXPECT_EQ(desc->irq_data.chip, &no_irq_chip);
    EXPECT_EQ(desc->handle_irq, handle_bad_irq);
    EXPECT_EQ(irq_get_next_irq(base + 1), (unsigned int)base + 1);

    // freeing a range that ends past nr_irqs does nothing
    irq_free_descs(8001, 5);
    EXPECT_NE(irq_to_desc(8001), nullptr);
    irq_free_descs(8000, 2);
    irq_free_descs(base, 4);
    EXPECT_EQ(irq_to_desc(base), nullptr);
    // the number is free again
    EXPECT_EQ(irq_alloc_descs(base, base, 1, 0), base);
    irq_free_desc(base);
}

TEST(IrqDesc, ManagedAffinityAndCounts)
{
    irq_affinity_desc aff[1] = {};
    cpumask_set_cpu(0, &aff[0].mask);
    aff[0].is_managed = 1;
    int irq = __irq_alloc_descs(-1, 300, 1, 0, nullptr, aff);
    ASSERT_GE(irq, 300);
    irq_desc *desc = irq_to_desc(irq);
    EXPECT_TRUE(desc->irq_common_data.state & IDS_MANAGED);
    EXPECT_TRUE(desc->irq_common_data.state & IDS_MANAGED_SHUTDOWN);
    EXPECT_TRUE(desc->irq_common_data.state & IDS_AFFINITY_SET);
    EXPECT_EQ(kstat_irqs_usr(irq), 0u);
    kstat_incr_irq_this_cpu(irq);
    kstat_incr_irq_this_cpu(irq);
    EXPECT_EQ(kstat_irqs_usr(irq), 2u);
    EXPECT_EQ(kstat_irqs_cpu(irq, 0), 2u);
    // per-CPU-devid lines are summed over the CPUs
    EXPECT_EQ(irq_set_percpu_devid(irq), 0);
    EXPECT_EQ(irq_set_percpu_devid(irq), -22);
    EXPECT_TRUE(desc->settings & IRQ_PERCPU_DEVID);
    EXPECT_TRUE(desc->settings & IRQ_NOAUTOEN);
    EXPECT_EQ(kstat_irqs_usr(irq), 2u);
    cpumask m;
    EXPECT_EQ(irq_get_percpu_devid_partition(irq, &m), 0);
    EXPECT_TRUE(cpumask_equal(&m, cpu_possible_mask));
    irq_free_desc(irq);
}
