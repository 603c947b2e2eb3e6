// Interrupt domains: flat mappings in the linear table and the tree,
// specifier mapping with trigger types, lookup by token, and stacked
// allocation with a level that leaves the hierarchy.
#include <gtest/gtest.h>
#include <host/support.h>
#include "irq_fake.h"

// Maps hardware numbers through flat and stacked domains and checks the reverse lookup as mappings
// come and go. The flat tests share node_a and flat_ops, so two domains on the same node differ
// only in their bus token. In the stacked test an allocation on the top domain descends through
// irq_domain_alloc_irqs_parent(), and the levels record their own hwirq on the way back up: i, 50
// + i and 100 + i. Mappings are released before their domain is removed, and child domains before
// their parents.
static fwnode_handle node_a = {nullptr};

// The chip and flow handler are set even for the hwirq that is then refused, so the core has to
// discard a partly set-up line.
static int flat_map(irq_domain *d, unsigned int virq, unsigned long hw)
{
    irq_set_chip_and_handler(virq, &fake_chip, handle_level_irq);
    return hw == 13 ? -1 : 0; // hwirq 13 is reserved by firmware (silent refusal)
}
static const irq_domain_ops flat_ops = {.map = flat_map, .xlate = irq_domain_xlate_twocell};

TEST(IrqDomain, LinearAndTreeMappings)
{
    early_irq_init();
    // Table size 32 and limit 1000: hwirqs 0 to 31 go to the linear table, 32 to 999 to the tree.
    // The mappings of 31 and 32 below sit on either side of that border.
    irq_domain *d = __irq_domain_add(&node_a, 32, 1000, 0, &flat_ops, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(strncmp(d->name, "unknown-", 8), 0) << "a node of no known kind gets a counter name";
    unsigned int in_table = irq_create_mapping(d, 31), in_tree = irq_create_mapping(d, 32);
    ASSERT_NE(in_table, 0u);
    ASSERT_NE(in_tree, 0u);
    EXPECT_EQ(d->revmap[31]->irq, in_table);
    EXPECT_EQ(radix_tree_lookup(&d->revmap_tree, 32), irq_get_irq_data(in_tree));
    EXPECT_EQ(irq_find_mapping(d, 32), in_tree);
    EXPECT_EQ(irq_create_mapping(d, 31), in_table) << "an existing mapping is reused";
    // One table entry and one tree entry; the repeated request for 31 added nothing.
    EXPECT_EQ(d->mapcount, 2u);
    // hwirq at the maximum is refused with a warning
    int warns = host_warnings();
    EXPECT_EQ(irq_create_mapping(d, 1000), 0u);
    EXPECT_EQ(host_warnings(), warns + 1);
    // a mapping the controller refuses leaves nothing behind
    EXPECT_EQ(irq_create_mapping(d, 13), 0u);
    EXPECT_EQ(irq_find_mapping(d, 13), 0u);
    // mapped lines are requestable
    EXPECT_FALSE(irq_check_status_bit(in_table, IRQ_NOREQUEST));

    irq_dispose_mapping(in_table);
    irq_dispose_mapping(in_tree);
    EXPECT_EQ(irq_find_mapping(d, 31), 0u);
    EXPECT_EQ(irq_find_mapping(d, 32), 0u);
    EXPECT_EQ(d->mapcount, 0u);
    // The domain is empty by now, so removing it must not raise the count.
    warns = host_warnings();
    irq_domain_remove(d);
    EXPECT_EQ(host_warnings(), warns);
}

TEST(IrqDomain, SpecifierTypesAndTokens)
{
    irq_domain *wired = __irq_domain_add(&node_a, 64, 64, 0, &flat_ops, nullptr);
    // Added last, which makes it the newest domain for node_a.
    irq_domain *nexus = __irq_domain_add(&node_a, 64, 64, 0, &flat_ops, nullptr);
    irq_domain_update_bus_token(wired, DOMAIN_BUS_WIRED);
    irq_domain_update_bus_token(nexus, DOMAIN_BUS_NEXUS);
    EXPECT_NE(strstr(nexus->name, "-5"), nullptr);
    irq_fwspec spec = {};
    spec.fwnode = &node_a;
    // any token: the newest domain; mapping prefers the wired one
    EXPECT_EQ(irq_find_matching_fwspec(&spec, DOMAIN_BUS_ANY), nexus);
    // Two cells, as irq_domain_xlate_twocell reads them: the hwirq, then the trigger type.
    spec.param_count = 2;
    spec.param[0] = 7;
    spec.param[1] = IRQ_TYPE_LEVEL_HIGH;
    unsigned int virq = irq_create_fwspec_mapping(&spec);
    ASSERT_NE(virq, 0u);
    EXPECT_EQ(irq_get_irq_data(virq)->domain, wired);
    EXPECT_EQ(irq_get_trigger_type(virq), (u32)IRQ_TYPE_LEVEL_HIGH);
    EXPECT_EQ(irq_create_fwspec_mapping(&spec), virq);
    spec.param[1] = 0;
    EXPECT_EQ(irq_create_fwspec_mapping(&spec), virq) << "type 0 keeps the recorded one";
    host_log_take();
    // Conflicts with the level-high type already recorded for hwirq 7, so the caller gets 0
    // instead of the existing number.
    spec.param[1] = IRQ_TYPE_EDGE_RISING;
    EXPECT_EQ(irq_create_fwspec_mapping(&spec), 0u);
    EXPECT_NE(host_log_take().find("irq: type mismatch, failed to map hwirq-7 for"), std::string::npos);
    // a specifier no domain serves
    fwnode_handle other = {nullptr};
    spec.fwnode = &other;
    EXPECT_EQ(irq_create_fwspec_mapping(&spec), 0u);
    EXPECT_NE(host_log_take().find("irq: no irq domain found for <no-node> !"), std::string::npos);
    irq_dispose_mapping(virq);
    irq_domain_remove(nexus);
    irq_domain_remove(wired);
}

// A three-level stack: the top level (this domain) over a middle level that
// may disconnect itself, over a root level.
static bool middle_disconnects;
// End of the descent: there is no parent to call. Of two lines, the second gets hwirq 100 + 1 =
// 101.
static int root_alloc(irq_domain *d, unsigned int virq, unsigned int n, void *arg)
{
    for (unsigned int i = 0; i < n; i++)
        irq_domain_set_hwirq_and_chip(d, virq + i, 100 + i, &fake_chip, nullptr);
    return 0;
}
// Normally the parent allocates first, and its error is returned before this level records
// anything. When disconnecting, the lines are only marked, with no hwirq or chip set, and the core
// cuts the chain afterwards.
static int middle_alloc(irq_domain *d, unsigned int virq, unsigned int n, void *arg)
{
    // a level that leaves the hierarchy does not allocate below itself
    int ret = middle_disconnects ? 0 : irq_domain_alloc_irqs_parent(d, virq, n, arg);
    if (ret)
        return ret;
    for (unsigned int i = 0; i < n; i++) {
        if (middle_disconnects)
            irq_domain_disconnect_hierarchy(d, virq + i);
        else
            irq_domain_set_hwirq_and_chip(d, virq + i, 50 + i, &fake_chip, nullptr);
    }
    return 0;
}
// A failure below returns before any line gets its flow handler, which only this level installs.
// The hwirq is plain i, so a second allocation would start at 0 again; the test frees the first
// one before making another.
static int top_alloc(irq_domain *d, unsigned int virq, unsigned int n, void *arg)
{
    int ret = irq_domain_alloc_irqs_parent(d, virq, n, arg);
    if (ret)
        return ret;
    for (unsigned int i = 0; i < n; i++)
        irq_domain_set_info(d, virq + i, i, &fake_chip, nullptr, handle_fasteoi_irq, nullptr, nullptr);
    return 0;
}
static const irq_domain_ops root_ops = {.alloc = root_alloc, .free = irq_domain_free_irqs_common};
static const irq_domain_ops middle_ops = {.alloc = middle_alloc, .free = irq_domain_free_irqs_common};
static const irq_domain_ops top_ops = {.alloc = top_alloc, .free = irq_domain_free_irqs_top};

TEST(IrqDomain, HierarchyAllocationAndTrimming)
{
    fwnode_handle nr = {nullptr}, nm = {nullptr}, nt = {nullptr};
    // Parents come first, since each child is created with a pointer to its parent. Size 0 gives
    // root and middle no linear table, so their hwirqs live in the tree.
    irq_domain *root = irq_domain_create_hierarchy(nullptr, 0, 0, &nr, &root_ops, nullptr);
    irq_domain *middle = irq_domain_create_hierarchy(root, 0, 0, &nm, &middle_ops, nullptr);
    irq_domain *top = irq_domain_create_hierarchy(middle, 0, 16, &nt, &top_ops, nullptr);
    ASSERT_TRUE(top && middle && root);
    EXPECT_TRUE(irq_domain_is_hierarchy(top));

    int virq = irq_domain_alloc_irqs(top, 2, 0, nullptr);
    ASSERT_GT(virq, 0);
    // The second line has i = 1, hence hwirq 51 in the middle and 101 at the root.
    irq_data *d = irq_get_irq_data(virq + 1);
    ASSERT_TRUE(d->parent_data && d->parent_data->parent_data);
    EXPECT_EQ(d->parent_data->hwirq, 51u);
    EXPECT_EQ(d->parent_data->parent_data->hwirq, 101u);
    EXPECT_EQ(irq_domain_get_irq_data(root, virq)->domain, root);
    EXPECT_EQ(irq_find_mapping(root, 100), (unsigned int)virq);
    // The root counts both lines although they were requested from the top.
    EXPECT_EQ(root->mapcount, 2u);
    // activation runs once and is recorded
    EXPECT_EQ(irq_domain_activate_irq(d, false), 0);
    EXPECT_TRUE(irqd_is_activated(d));
    irq_domain_deactivate_irq(d);
    EXPECT_FALSE(irqd_is_activated(d));
    irq_domain_free_irqs(virq, 2);
    EXPECT_EQ(root->mapcount, 0u);
    EXPECT_EQ(irq_find_mapping(root, 100), 0u);

    // the middle level disconnects: the chain is cut below the top
    middle_disconnects = true;
    host_log_take();
    virq = irq_domain_alloc_irqs(top, 1, 0, nullptr);
    ASSERT_GT(virq, 0);
    EXPECT_NE(host_log_take().find("irq: IRQ" + std::to_string(virq) + ": trimming hierarchy from " +
                                   std::string(middle->name)),
              std::string::npos);
    // Middle and root are both gone from the chain. Because middle_alloc() did not call its
    // parent, root_alloc() never ran and hwirq 100 has no mapping.
    EXPECT_EQ(irq_get_irq_data(virq)->parent_data, nullptr);
    EXPECT_EQ(irq_find_mapping(root, 100), 0u);
    irq_domain_free_irqs(virq, 1);
    // The switch is static, so left set it would make later allocations through middle_alloc()
    // disconnect too.
    middle_disconnects = false;

    // a parent-less allocation fails cleanly
    EXPECT_EQ(irq_domain_alloc_irqs_parent(root, 1, 1, nullptr), -38);
    irq_domain_remove(top);
    irq_domain_remove(middle);
    irq_domain_remove(root);
}
