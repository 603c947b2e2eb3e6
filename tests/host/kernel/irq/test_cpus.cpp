// Services over sets of CPUs: IPI reservations, vector spreading, system
// suspend with a wake-up line, and moving lines off a CPU going down.
#include <gtest/gtest.h>
#include <host/support.h>
#include <ovrel/irqflags.h>
#include <ovrel/preempt.h>
#include <ovrel/slab.h>
#include "irq_fake.h"

// Drives the interrupt core's services that span several CPUs and checks what they leave in the
// interrupt data and the fake chip's log. The IPI test uses a small chip of its own that records
// each send, while the suspend and unplug tests use the shared fake controller. Those two add
// callbacks to the shared chip, and the unplug test also changes the online mask and current CPU.
// Each puts these back before it ends, so later tests start from the same state.
extern unsigned int pm_wakeup_irq;

// Pairs of hardware number and target CPU, in the order of sending.
static std::vector<std::pair<unsigned long, unsigned int>> sent;
static void send_single(irq_data *d, unsigned int cpu) { sent.push_back({d->hwirq, cpu}); }
static irq_chip ipi_chip = {.name = "ipi", .ipi_send_single = send_single};

// Consecutive interrupts get different hardware numbers, for up to 16 in a row, so a recorded send
// shows which interrupt was used. For example virq 37 becomes 100 + 37 % 16 = 105.
static int ipi_alloc(irq_domain *d, unsigned int virq, unsigned int n, void *arg)
{
    for (unsigned int i = 0; i < n; i++)
        irq_domain_set_info(d, virq + i, 100 + (virq + i) % 16, &ipi_chip, nullptr, handle_percpu_irq, nullptr,
                            nullptr);
    return 0;
}
static const irq_domain_ops ipi_ops = {.alloc = ipi_alloc, .free = irq_domain_free_irqs_top};

static cpumask cpus(std::initializer_list<int> l)
{
    cpumask m;
    cpumask_clear(&m);
    for (int c : l)
        cpumask_set_cpu(c, &m);
    return m;
}

TEST(IrqCpus, IpiReservation)
{
    early_irq_init();
    // The masks below name CPUs up to 6, so at least seven must exist.
    ASSERT_GE(nr_cpu_ids, 7u);
    fwnode_handle fw = {nullptr};
    irq_domain *d = irq_domain_create_hierarchy(nullptr, IRQ_DOMAIN_FLAG_IPI_PER_CPU, 0, &fw, &ipi_ops, nullptr);
    cpumask holes = cpus({0, 1, 3}), run = cpus({4, 5, 6});
    // Empties the log, so the message found below comes from the refused reservation.
    host_log_take();
    EXPECT_EQ(irq_reserve_ipi(d, &holes), -22);
    EXPECT_NE(host_log_take().find("genirq/ipi: Destination mask has holes"), std::string::npos);
    int virq = irq_reserve_ipi(d, &run);
    ASSERT_GT(virq, 0);
    // The offset is the first CPU of the reservation. A CPU's interrupt is virq + (cpu - offset),
    // so CPU 5 uses virq + 1.
    EXPECT_EQ(irq_get_irq_data(virq)->common->ipi_offset, 4u);
    EXPECT_EQ(ipi_get_hwirq(virq, 5), irq_get_irq_data(virq + 1)->hwirq);
    // CPU 3 lies below the offset, and ~0UL is the answer for having no hardware number.
    EXPECT_EQ(ipi_get_hwirq(virq, 3), ~0UL);
    sent.clear();
    EXPECT_EQ(ipi_send_mask(virq, &run), 0);
    ASSERT_EQ(sent.size(), 3u);
    // One send per CPU in ascending order: entry 1 belongs to CPU 5, the second of 4, 5 and 6.
    EXPECT_EQ(sent[1].first, irq_get_irq_data(virq + 1)->hwirq);
    EXPECT_EQ(sent[1].second, 5u);
    EXPECT_EQ(ipi_send_single(virq, 2), -22) << "CPU outside the reservation";
    EXPECT_EQ(irq_destroy_ipi(virq, &run), 0);
    irq_domain_remove(d);
    // a domain without the IPI flags refuses
    irq_domain *plain = irq_domain_create_hierarchy(nullptr, 0, 0, &fw, &ipi_ops, nullptr);
    EXPECT_EQ(irq_reserve_ipi(plain, &run), -22);
    irq_domain_remove(plain);
}

TEST(IrqCpus, SpreadingVectors)
{
    irq_affinity affd = {};
    affd.pre_vectors = 1;
    affd.post_vectors = 1;
    // Of the 8 vectors, the first and last are set aside and keep the default affinity, which
    // leaves 1 to 6 to be spread and managed.
    irq_affinity_desc *masks = irq_create_affinity_masks(8, &affd);
    ASSERT_NE(masks, nullptr);
    EXPECT_TRUE(cpumask_equal(&masks[0].mask, &irq_default_affinity));
    EXPECT_TRUE(cpumask_equal(&masks[7].mask, &irq_default_affinity));
    EXPECT_FALSE(masks[0].is_managed);
    EXPECT_FALSE(masks[7].is_managed);
    cpumask all;
    cpumask_clear(&all);
    for (int i = 1; i < 7; i++) {
        EXPECT_TRUE(masks[i].is_managed);
        EXPECT_FALSE(cpumask_empty(&masks[i].mask));
        cpumask_or(&all, &all, &masks[i].mask);
    }
    EXPECT_TRUE(cpumask_equal(&all, cpu_possible_mask)) << "every CPU serves one of the spread vectors";
    kfree(masks);
    // the spreading installed the default set callback: all vectors are worth it
    EXPECT_EQ(irq_calc_affinity_vectors(2, 100, &affd), 100u);
    affd.calc_sets = nullptr;
    // With no callback, the count is the two reserved vectors plus one per possible CPU, capped by
    // the maximum. That is why a maximum of 3 gives 3 below.
    EXPECT_EQ(irq_calc_affinity_vectors(2, 100, &affd), 2 + num_possible_cpus());
    EXPECT_EQ(irq_calc_affinity_vectors(2, 3, &affd), 3u);
    affd.pre_vectors = 3;
    // Three vectors before and one after make 4 reserved, more than the minimum of 2, so the
    // answer is 0.
    EXPECT_EQ(irq_calc_affinity_vectors(2, 8, &affd), 0u);
}

static int handled;
static irqreturn_t h(int irq, void *dev) { handled++; return IRQ_HANDLED; }
static int wake_ok(irq_data *d, unsigned int on) { return 0; }

// Imitates entry to a hard interrupt: interrupts are off and the preempt count shows hardirq
// context while the handler runs. Both are undone in reverse order.
static void fire(unsigned int irq)
{
    unsigned long flags;
    local_irq_save(flags);
    __preempt_count_add(HARDIRQ_OFFSET);
    generic_handle_irq(irq);
    __preempt_count_sub(HARDIRQ_OFFSET);
    local_irq_restore(flags);
}

TEST(IrqCpus, SuspendWithWakeupLine)
{
    irq_domain *dom = fake_domain_create(handle_edge_irq);
    // Hardware numbers below 32 map to fake_chip, so the wake callback set below applies to these
    // lines. That chip has irq_disable, so disabling is not lazy.
    unsigned int plain = irq_create_mapping(dom, 21), wake = irq_create_mapping(dom, 22),
                 early = irq_create_mapping(dom, 23);
    int a, b, c;
    ASSERT_EQ(request_irq(plain, h, IRQ_TYPE_EDGE_RISING, "plain", &a), 0);
    ASSERT_EQ(request_irq(wake, h, IRQ_TYPE_EDGE_RISING, "wake", &b), 0);
    ASSERT_EQ(request_irq(early, h, IRQ_TYPE_EDGE_RISING | REQ_EARLY_RESUME, "early", &c), 0);
    fake_chip.irq_set_wake = wake_ok;
    ASSERT_EQ(enable_irq_wake(wake), 0);
    handled = 0;
    pm_wakeup_irq = 0;
    suspend_device_irqs();
    EXPECT_TRUE(irqd_irq_disabled(irq_get_irq_data(plain)));
    // A line armed for wake-up stays enabled through the suspend, otherwise it could not fire
    // below.
    EXPECT_FALSE(irqd_irq_disabled(irq_get_irq_data(wake)));
    // the wake-up line fires: not handled, left pending and reported
    fire(wake);
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(pm_wakeup_irq, wake);
    EXPECT_TRUE(irq_to_desc(wake)->internal_state & IRQS_PENDING);
    // the early pass enables only the early line
    irq_pm_syscore_resume();
    EXPECT_FALSE(irqd_irq_disabled(irq_get_irq_data(early)));
    EXPECT_TRUE(irqd_irq_disabled(irq_get_irq_data(plain)));
    // Cleared here so that the count below covers only what the resume does.
    fake_log.clear();
    resume_device_irqs();
    EXPECT_FALSE(irqd_irq_disabled(irq_get_irq_data(plain)));
    EXPECT_FALSE(irqd_irq_disabled(irq_get_irq_data(wake)));
    EXPECT_EQ(fake_log.count("retrigger"), 1) << "the wake-up interrupt is replayed";
    disable_irq_wake(wake);
    fake_chip.irq_set_wake = nullptr;
    free_irq(plain, &a);
    free_irq(wake, &b);
    free_irq(early, &c);
    for (unsigned int i : {plain, wake, early})
        irq_dispose_mapping(i);
    irq_domain_remove(dom);
}

// Picks the first CPU of the mask and records it as the effective target. With CPUs 2 and 3 that
// is 2, so the ordinary line really has to move when CPU 2 goes.
static int route(irq_data *d, const cpumask *m, bool force)
{
    cpumask one = cpus({(int)cpumask_first(m)});
    irq_data_update_effective_affinity(d, &one);
    return IRQ_SET_MASK_OK;
}

TEST(IrqCpus, HotUnplugMigration)
{
    irq_domain *dom = fake_domain_create(handle_level_irq);
    fake_chip.irq_set_affinity = route;
    // a managed line that only CPU 2 serves and an ordinary one on CPUs 2-3
    irq_affinity_desc managed[1] = {};
    cpumask_set_cpu(2, &managed[0].mask);
    managed[0].is_managed = 1;
    unsigned int m = irq_create_mapping_affinity(dom, 24, managed);
    unsigned int o = irq_create_mapping(dom, 25);
    int a, b;
    ASSERT_EQ(request_irq(m, h, 0, "managed", &a), 0);
    ASSERT_EQ(request_irq(o, h, 0, "ordinary", &b), 0);
    cpumask two_three = cpus({2, 3});
    ASSERT_EQ(irq_set_affinity(o, &two_three), 0);
    EXPECT_TRUE(cpumask_test_cpu(2, irq_data_get_effective_affinity_mask(irq_get_irq_data(o))));
    EXPECT_TRUE(irqd_is_started(irq_get_irq_data(m)));
    // CPU 2 goes down
    host_set_cpu(2);
    // The mask is const to its users; the cast lets the test play the part of CPU hotplug.
    cpumask_clear_cpu(2, (cpumask *)cpu_online_mask);
    irq_migrate_all_off_this_cpu();
    EXPECT_TRUE(cpumask_test_cpu(3, irq_data_get_effective_affinity_mask(irq_get_irq_data(o))));
    // CPU 2 was the managed line's only CPU, so it is shut down instead of moved. The state flag
    // checked next records that the shutdown was for this reason.
    EXPECT_FALSE(irqd_is_started(irq_get_irq_data(m)));
    EXPECT_TRUE(irq_get_irq_data(m)->common->state & IDS_MANAGED_SHUTDOWN);
    // and comes back: the managed line starts again
    cpumask_set_cpu(2, (cpumask *)cpu_online_mask);
    host_set_cpu(0);
    irq_affinity_online_cpu(2);
    EXPECT_TRUE(irqd_is_started(irq_get_irq_data(m)));
    // Handlers go first, then the mappings, then the domain that holds them.
    free_irq(m, &a);
    free_irq(o, &b);
    fake_chip.irq_set_affinity = nullptr;
    irq_dispose_mapping(m);
    irq_dispose_mapping(o);
    irq_domain_remove(dom);
}
