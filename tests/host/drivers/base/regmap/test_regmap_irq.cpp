// The register-map interrupt chip over a map of plain registers: the masks
// written at creation and at each bus sync-unlock, status handling in the
// threaded handler (masked bits, acknowledgement forms, dispatch), types and
// wake propagation.
#include "regmap_fixture.h"
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/irq.h>
#include <ovrel/irqdomain.h>
#include <gtest/gtest.h>

namespace {

// Status at 0x10, mask at 0x20, ack at 0x30, two registers; interrupts
// 0 and 1 in register 0 (bits 0 and 1), 2 in register 1 (bit 4), 3 is a hole.
const regmap_irq irqs[] = {
    {.reg_offset = 0, .mask = 0x01},
    {.reg_offset = 0, .mask = 0x02, .type = {.type_reg_offset = 0, .type_reg_mask = 0x0c,
                                             .type_rising_val = 0x04, .type_falling_val = 0x08,
                                             .types_supported = IRQ_TYPE_EDGE_BOTH}},
    {.reg_offset = 1, .mask = 0x10},
    {.reg_offset = 0, .mask = 0},
};

struct irq_fixture : testing::Test {
    fake_regs r;
    regmap *map = nullptr;
    regmap_irq_chip chip{};
    regmap_irq_chip_data *data = nullptr;

    void SetUp() override
    {
        regmap_config cfg{};
        cfg.reg_bits = 8;
        cfg.val_bits = 8;
        cfg.reg_read = fake_regs_read;
        cfg.reg_write = fake_regs_write;
        map = regmap_init(nullptr, nullptr, &r, &cfg);
        ASSERT_FALSE(IS_ERR(map));
        chip.name = "fake-irq";
        chip.status_base = 0x10;
        chip.mask_base = 0x20;
        chip.ack_base = 0x30;
        chip.num_regs = 2;
        chip.irqs = irqs;
        chip.num_irqs = 4;
        irq_core = fake_irq_core();
    }
    void TearDown() override
    {
        if (data)
            regmap_del_irq_chip(7, data);
        regmap_exit(map);
    }
    int add() { return regmap_add_irq_chip(map, 7, 0, 0, &chip, &data); }

    // The interrupt core's view of one interrupt.
    irq_data irqd(unsigned long hwirq)
    {
        irq_data d{};
        d.hwirq = hwirq;
        d.chip_data = data;
        return d;
    }
};

TEST_F(irq_fixture, CreationMasksEverythingAndRefusesBadDescriptions)
{
    ASSERT_EQ(add(), 0);
    EXPECT_EQ(r.regs[0x20], 0x03u);
    EXPECT_EQ(r.regs[0x21], 0x10u);
    ASSERT_NE(irq_core.thread_fn, nullptr);
    EXPECT_EQ(regmap_irq_get_virq(data, 3), -EINVAL); // a hole in the table
    EXPECT_EQ(regmap_irq_get_virq(data, 2), 102);

    regmap_irq_chip_data *other = nullptr;
    regmap_irq_chip bad = chip;
    bad.clear_on_unmask = true;
    bad.use_ack = true;
    EXPECT_EQ(regmap_add_irq_chip(map, 8, 0, 0, &bad, &other), -EINVAL);
    bad = chip;
    bad.num_regs = 0;
    EXPECT_EQ(regmap_add_irq_chip(map, 8, 0, 0, &bad, &other), -EINVAL);
    bad = chip;
    bad.num_regs = 1; // interrupt 2 lies in register 1
    EXPECT_EQ(regmap_add_irq_chip(map, 8, 0, 0, &bad, &other), -EINVAL);
}

TEST_F(irq_fixture, InvertedMaskRegistersAreSwapped)
{
    // Both bases without mask_unmask_non_inverted: the register named
    // unmask_base takes the masks.
    chip.unmask_base = 0x40;
    ASSERT_EQ(add(), 0);
    EXPECT_EQ(r.regs[0x40], 0x03u); // masked: bits set
    EXPECT_EQ(r.regs[0x20], 0x00u); // the other one gets the complement
}

TEST_F(irq_fixture, ThreadAcksAndDispatchesOnlyUnmaskedInterrupts)
{
    ASSERT_EQ(add(), 0);
    // Unmask interrupt 1 through the interrupt core's bus lock sequence.
    irq_data d1 = irqd(1);
    ASSERT_NE(regmap_irq_get_domain(data), nullptr);
    const irq_chip *chip_ops = regmap_irq_test_ops(data);
    chip_ops->irq_bus_lock(&d1);
    chip_ops->irq_enable(&d1);
    chip_ops->irq_bus_sync_unlock(&d1);
    EXPECT_EQ(r.regs[0x20], 0x01u);

    r.regs[0x10] = 0x03; // interrupts 0 (masked) and 1 pending
    r.regs[0x11] = 0x10; // interrupt 2 pending but masked
    r.writes.clear();
    EXPECT_EQ(irq_core.thread_fn(7, irq_core.thread_data), IRQ_HANDLED);
    EXPECT_EQ(irq_core.nested, (std::vector<unsigned int>{1}));
    EXPECT_EQ(r.writes, (std::vector<std::pair<unsigned, unsigned>>{{0x30, 0x02}}));

    // Nothing unmasked pending: not handled, nothing acknowledged.
    r.regs[0x10] = 0x01;
    r.writes.clear();
    irq_core.nested.clear();
    EXPECT_EQ(irq_core.thread_fn(7, irq_core.thread_data), IRQ_NONE);
    EXPECT_TRUE(r.writes.empty());
    EXPECT_TRUE(irq_core.nested.empty());
}

TEST_F(irq_fixture, ClearAckWithInvertWritesComplementThenOnes)
{
    chip.clear_ack = true;
    chip.ack_invert = true;
    ASSERT_EQ(add(), 0);
    const irq_chip *chip_ops = regmap_irq_test_ops(data);
    irq_data d0 = irqd(0);
    chip_ops->irq_bus_lock(&d0);
    chip_ops->irq_enable(&d0);
    chip_ops->irq_bus_sync_unlock(&d0);
    r.regs[0x10] = 0x01;
    r.writes.clear();
    EXPECT_EQ(irq_core.thread_fn(7, irq_core.thread_data), IRQ_HANDLED);
    EXPECT_EQ(r.writes, (std::vector<std::pair<unsigned, unsigned>>{{0x30, ~0x01u}, {0x30, ~0u}}));
}

TEST_F(irq_fixture, TypesAndWakes)
{
    chip.wake_base = 0x50;
    chip.type_in_mask = true;
    ASSERT_EQ(add(), 0);
    EXPECT_EQ(r.regs[0x50], 0x03u); // wake off for every interrupt
    const irq_chip *chip_ops = regmap_irq_test_ops(data);
    irq_data d1 = irqd(1);

    chip_ops->irq_bus_lock(&d1);
    EXPECT_EQ(chip_ops->irq_set_type(&d1, IRQ_TYPE_LEVEL_HIGH), 0); // unsupported: no change
    EXPECT_EQ(chip_ops->irq_set_type(&d1, IRQ_TYPE_EDGE_RISING), 0);
    // With types in the mask register only the chosen type's bits unmask.
    chip_ops->irq_enable(&d1);
    EXPECT_EQ(chip_ops->irq_set_wake(&d1, 1), 0);
    chip_ops->irq_bus_sync_unlock(&d1);
    EXPECT_EQ(r.regs[0x20], 0x03u); // type value 0x04 shares no bit with the mask 0x02
    EXPECT_EQ(r.regs[0x50], 0x01u);
    EXPECT_EQ(irq_core.wake, (std::vector<std::pair<int, int>>{{7, 1}}));

    irq_core.wake.clear();
    chip_ops->irq_bus_lock(&d1);
    EXPECT_EQ(chip_ops->irq_set_wake(&d1, 0), 0);
    chip_ops->irq_bus_sync_unlock(&d1);
    EXPECT_EQ(irq_core.wake, (std::vector<std::pair<int, int>>{{7, 0}}));
    EXPECT_EQ(r.regs[0x50], 0x03u);
}

} // namespace
