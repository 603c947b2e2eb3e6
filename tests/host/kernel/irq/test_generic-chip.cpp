// Generic chips over a register bank in memory: domain banks, mapping
// rules, the mask-cache operations and suspend over all banks.
#include <gtest/gtest.h>
#include <ovrel/irqchip/generic-chip.h>
#include <ovrel/irqdomain.h>
#include <ovrel/irqdesc.h>
#include <ovrel/slab.h>
#include <vector>

static void calc_mask_shifted(irq_data *d) { d->mask = 1u << (d->hwirq % 32 + 1) % 32; }
static int suspends, bank_suspends;
static void chip_suspend(irq_data *d) { suspends++; }
static void bank_suspend(irq_chip_generic *gc) { bank_suspends++; }

TEST(GenericChip, DomainBanksAndRegisters)
{
    early_irq_init();
    fwnode_handle fw = {nullptr};
    irq_domain *d = irq_domain_create_linear(&fw, 70, &irq_generic_chip_ops, nullptr);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(__irq_alloc_domain_generic_chips(d, 32, 1, "gc", handle_level_irq, 0, 0, IRQ_GC_INIT_MASK_CACHE), 0);
    EXPECT_EQ(((irq_domain_chip_generic *)d->gc)->num_chips, 3u);
    EXPECT_EQ(__irq_alloc_domain_generic_chips(d, 32, 1, "gc", handle_level_irq, 0, 0, IRQ_GC_INIT_MASK_CACHE),
              -16);
    std::vector<u32> regs(16, 0);
    regs[2] = 0xf0; // the mask register's value at set-up
    irq_chip_generic *gc = irq_get_domain_generic_chip(d, 40);
    ASSERT_NE(gc, nullptr);
    EXPECT_EQ(gc->irq_base, 32u);
    EXPECT_EQ(irq_get_domain_generic_chip(d, 96), nullptr);
    gc->reg_base = regs.data();
    irq_chip_type *ct = gc->chip_types;
    ct->regs.enable = 0;
    ct->regs.disable = 4;
    ct->regs.mask = 8;
    ct->regs.ack = 12;
    ct->chip.irq_mask = irq_gc_mask_set_bit;
    ct->chip.irq_unmask = irq_gc_mask_clr_bit;
    ct->chip.irq_ack = irq_gc_ack_set_bit;
    ct->chip.irq_suspend = chip_suspend;
    gc->suspend = bank_suspend;
    __set_bit(3, &gc->unused);

    unsigned int irq = irq_create_mapping(d, 33);
    ASSERT_NE(irq, 0u);
    EXPECT_EQ(gc->mask_cache, 0xf0u) << "the first mapping reads the mask register";
    irq_data *data = irq_get_irq_data(irq);
    EXPECT_EQ(data->mask, 1u << 1);
    data->chip->irq_mask(data);
    EXPECT_EQ(regs[2], 0xf2u);
    data->chip->irq_unmask(data);
    EXPECT_EQ(regs[2], 0xf0u);
    data->chip->irq_ack(data);
    EXPECT_EQ(regs[3], 2u);
    // the same hwirq again, and one marked unused
    EXPECT_EQ(irq_map_generic_chip(d, irq, 33), -16);
    EXPECT_EQ(irq_create_mapping(d, 35), 0u);
    // a chip type with its own mask computation
    ct->chip.irq_calc_mask = calc_mask_shifted;
    unsigned int irq2 = irq_create_mapping(d, 34);
    EXPECT_EQ(irq_get_irq_data(irq2)->mask, 1u << 3);

    // suspend: the bank with interrupts gets the chip call, every bank its callback
    suspends = bank_suspends = 0;
    irq_gc_suspend_all();
    EXPECT_EQ(suspends, 1);
    EXPECT_EQ(bank_suspends, 1);
    irq_dispose_mapping(irq);
    irq_dispose_mapping(irq2);
    EXPECT_EQ(gc->installed, 0UL);
    irq_domain_chip_generic *dgc = (irq_domain_chip_generic *)d->gc;
    for (unsigned int i = 0; i < dgc->num_chips; i++)
        irq_remove_generic_chip(dgc->gc[i], 0, 0, 0);
    kfree(d->gc);
    irq_domain_remove(d);
}
