// Generic chip: banks of one-bit-per-interrupt registers, their chip
// operations, set-up and removal, domain banks, and suspend over all banks.
#include "internals.h"
#include <ovrel/irqchip/generic-chip.h>
#include <ovrel/io.h>
#include <ovrel/slab.h>
#include <ovrel/bitops.h>
#include <ovrel/kernel.h>

// Drives interrupt controllers whose registers hold one bit per interrupt, with the mask state
// cached in memory. A bank is either set up directly over a range of interrupt numbers or belongs
// to an irq_domain, where lines are wired one by one as they are mapped. Both ways store the bank
// as the line's chip data and, unless IRQ_GC_NO_MASK is given, its bit in d->mask, which the
// register callbacks use under gc->lock. Banks join gc_list, which the suspend, resume and
// shutdown walks go over.
static LIST_HEAD(gc_list);
static spinlock gc_lock;

static inline void irq_reg_writel(irq_chip_generic *gc, u32 val, unsigned long off)
{
    void __iomem *a = (char __iomem *)gc->reg_base + off;
    if (gc->reg_writel)
        gc->reg_writel(val, a);
    else
        writel(val, a);
}

static inline u32 irq_reg_readl(irq_chip_generic *gc, unsigned long off)
{
    void __iomem *a = (char __iomem *)gc->reg_base + off;
    return gc->reg_readl ? gc->reg_readl(a) : readl(a);
}

static inline irq_chip_generic *gc_of(irq_data *d) { return (irq_chip_generic *)d->chip_data; }

void irq_gc_noop(irq_data *d) {}

// For hardware with separate enable and disable registers: only this line's bit is written, and
// the cache is updated to mirror it.
void irq_gc_mask_disable_reg(irq_data *d)
{
    irq_chip_generic *gc = gc_of(d);
    irq_chip_type *ct = irq_data_get_chip_type(d);
    spin_lock(&gc->lock);
    irq_reg_writel(gc, d->mask, ct->regs.disable);
    *ct->mask_cache &= ~d->mask;
    spin_unlock(&gc->lock);
}

// The register holds all lines of the bank, so the whole cached word is written: with cache 0x05
// and d->mask 0x02 it gets 0x07. The lock keeps two lines from overwriting each other's change.
void irq_gc_mask_set_bit(irq_data *d)
{
    irq_chip_generic *gc = gc_of(d);
    irq_chip_type *ct = irq_data_get_chip_type(d);
    spin_lock(&gc->lock);
    *ct->mask_cache |= d->mask;
    irq_reg_writel(gc, *ct->mask_cache, ct->regs.mask);
    spin_unlock(&gc->lock);
}

// The reverse of irq_gc_mask_set_bit: cache 0x07 and d->mask 0x02 write 0x05. Which of the two
// masks a line depends on the hardware's polarity.
void irq_gc_mask_clr_bit(irq_data *d)
{
    irq_chip_generic *gc = gc_of(d);
    irq_chip_type *ct = irq_data_get_chip_type(d);
    spin_lock(&gc->lock);
    *ct->mask_cache &= ~d->mask;
    irq_reg_writel(gc, *ct->mask_cache, ct->regs.mask);
    spin_unlock(&gc->lock);
}

void irq_gc_unmask_enable_reg(irq_data *d)
{
    irq_chip_generic *gc = gc_of(d);
    irq_chip_type *ct = irq_data_get_chip_type(d);
    spin_lock(&gc->lock);
    irq_reg_writel(gc, d->mask, ct->regs.enable);
    *ct->mask_cache |= d->mask;
    spin_unlock(&gc->lock);
}

void irq_gc_ack_set_bit(irq_data *d)
{
    irq_chip_generic *gc = gc_of(d);
    spin_lock(&gc->lock);
    irq_reg_writel(gc, d->mask, irq_data_get_chip_type(d)->regs.ack);
    spin_unlock(&gc->lock);
}

// For registers where a zero bit acknowledges: d->mask 0x04 writes 0xFFFFFFFB, leaving ones for
// the other lines.
void irq_gc_ack_clr_bit(irq_data *d)
{
    irq_chip_generic *gc = gc_of(d);
    spin_lock(&gc->lock);
    irq_reg_writel(gc, ~d->mask, irq_data_get_chip_type(d)->regs.ack);
    spin_unlock(&gc->lock);
}

// The line is disabled before it is acknowledged, both within one hold of the lock, so no other
// callback of the bank gets in between.
void irq_gc_mask_disable_and_ack_set(irq_data *d)
{
    irq_chip_generic *gc = gc_of(d);
    irq_chip_type *ct = irq_data_get_chip_type(d);
    spin_lock(&gc->lock);
    irq_reg_writel(gc, d->mask, ct->regs.disable);
    *ct->mask_cache &= ~d->mask;
    irq_reg_writel(gc, d->mask, ct->regs.ack);
    spin_unlock(&gc->lock);
}

void irq_gc_eoi(irq_data *d)
{
    irq_chip_generic *gc = gc_of(d);
    spin_lock(&gc->lock);
    irq_reg_writel(gc, d->mask, irq_data_get_chip_type(d)->regs.eoi);
    spin_unlock(&gc->lock);
}

// Touches no register; it only records the choice in wake_active. A line outside wake_enabled is
// refused with -EINVAL, for turning wake off as well as on.
int irq_gc_set_wake(irq_data *d, unsigned int on)
{
    irq_chip_generic *gc = gc_of(d);
    if (!(d->mask & gc->wake_enabled))
        return -EINVAL;
    spin_lock(&gc->lock);
    if (on)
        gc->wake_active |= d->mask;
    else
        gc->wake_active &= ~d->mask;
    spin_unlock(&gc->lock);
    return 0;
}

u32 irq_readl_be(void __iomem *addr) { return be32_to_cpu(readl(addr)); }
void irq_writel_be(u32 val, void __iomem *addr) { writel(cpu_to_be32(val), addr); }

void irq_init_generic_chip(irq_chip_generic *gc, const char *name, int num_ct, unsigned int irq_base,
                           void __iomem *reg_base, irq_flow_handler_t handler)
{
    spin_lock_init(&gc->lock);
    gc->num_ct = num_ct;
    gc->irq_base = irq_base;
    gc->reg_base = reg_base;
    // Only the first chip type gets a name and handler; with num_ct above 1 the others are for the
    // caller to fill in.
    gc->chip_types->chip.name = name;
    gc->chip_types->handler = handler;
}

irq_chip_generic *irq_alloc_generic_chip(const char *name, int num_ct, unsigned int irq_base, void __iomem *reg_base,
                                         irq_flow_handler_t handler)
{
    irq_chip_generic *gc =
        (irq_chip_generic *)kzalloc(sizeof(*gc) + num_ct * sizeof(irq_chip_type), GFP_KERNEL);
    if (gc)
        irq_init_generic_chip(gc, name, num_ct, irq_base, reg_base, handler);
    return gc;
}

// Points each chip type at its mask cache. Without IRQ_GC_MASK_CACHE_PER_TYPE the types share
// gc->mask_cache and the first type's mask register; with it, each has its own pair. The hardware
// value is read only if IRQ_GC_INIT_MASK_CACHE is given, otherwise the cached word is left as it
// was.
static void irq_gc_init_mask_cache(irq_chip_generic *gc, enum irq_gc_flags flags)
{
    irq_chip_type *ct = gc->chip_types;
    u32 *mskptr = &gc->mask_cache, mskreg = ct->regs.mask;
    for (unsigned int i = 0; i < gc->num_ct; i++) {
        if (flags & IRQ_GC_MASK_CACHE_PER_TYPE) {
            mskptr = &ct[i].mask_cache_priv;
            mskreg = ct[i].regs.mask;
        }
        ct[i].mask_cache = mskptr;
        if (flags & IRQ_GC_INIT_MASK_CACHE)
            *mskptr = irq_reg_readl(gc, mskreg);
    }
}

static void gc_list_add(irq_chip_generic *gc)
{
    unsigned long flags;
    spin_lock_irqsave(&gc_lock, flags);
    list_add_tail(&gc->list, &gc_list);
    spin_unlock_irqrestore(&gc_lock, flags);
}

void irq_setup_generic_chip(irq_chip_generic *gc, u32 msk, enum irq_gc_flags flags, unsigned int clr,
                            unsigned int set)
{
    irq_chip_type *ct = gc->chip_types;
    gc_list_add(gc);
    // Must come before the chips are installed, because the mask callbacks dereference the
    // ct->mask_cache pointer set by this call.
    irq_gc_init_mask_cache(gc, flags);
    unsigned int i, irq = gc->irq_base;
    for (i = irq; msk; msk >>= 1, i++) {
        if (!(msk & 0x01))
            continue;
        if (!(flags & IRQ_GC_NO_MASK)) {
            irq_data *d = irq_get_irq_data(i);
            if (ct->chip.irq_calc_mask)
                ct->chip.irq_calc_mask(d);
            else
                d->mask = 1u << (i - gc->irq_base);
        }
        irq_set_chip_and_handler(i, &ct->chip, ct->handler);
        irq_set_chip_data(i, gc);
        irq_modify_status(i, clr, set);
    }
    gc->irq_cnt = i - gc->irq_base;
}

// The first chip type sharing a bit with type wins. Chip and flow handler are switched together so
// they stay matched; without a match nothing is changed.
int irq_setup_alt_chip(irq_data *d, unsigned int type)
{
    irq_chip_generic *gc = gc_of(d);
    irq_chip_type *ct = gc->chip_types;
    for (unsigned int i = 0; i < gc->num_ct; i++, ct++) {
        if (ct->type & type) {
            d->chip = &ct->chip;
            irq_data_to_desc(d)->handle_irq = ct->handler;
            return 0;
        }
    }
    return -EINVAL;
}

void irq_remove_generic_chip(irq_chip_generic *gc, u32 msk, unsigned int clr, unsigned int set)
{
    unsigned long flags;
    spin_lock_irqsave(&gc_lock, flags);
    list_del(&gc->list);
    spin_unlock_irqrestore(&gc_lock, flags);
    for (unsigned int i = 0; msk; msk >>= 1, i++) {
        if (!(msk & 0x01))
            continue;
        // In a domain, irq_base counts hardware interrupts and must be translated; a result of 0
        // means the line is not mapped and there is nothing to undo.
        unsigned int virq = gc->domain ? irq_find_mapping(gc->domain, gc->irq_base + i) : gc->irq_base + i;
        if (!virq)
            continue;
        irq_set_handler(virq, nullptr);
        irq_set_chip(virq, &no_irq_chip);
        irq_set_chip_data(virq, nullptr);
        irq_modify_status(virq, clr, set);
    }
}

int __irq_alloc_domain_generic_chips(irq_domain *d, int irqs_per_chip, int num_ct, const char *name,
                                     irq_flow_handler_t handler, unsigned int clr, unsigned int set,
                                     enum irq_gc_flags gcflags)
{
    if (d->gc)
        return -EBUSY;
    // Rounds up so that a partly used last bank still gets a chip: revmap_size 70 at 32 per chip
    // gives 3. An empty revmap gives 0 and is refused.
    int numchips = DIV_ROUND_UP(d->revmap_size, irqs_per_chip);
    if (!numchips)
        return -EINVAL;
    size_t gc_sz = sizeof(irq_chip_generic) + num_ct * sizeof(irq_chip_type);
    size_t dgc_sz = sizeof(irq_domain_chip_generic) + numchips * sizeof(irq_chip_generic *);
    // One block holds the header, its table of numchips pointers, and then the chips, each
    // followed by its num_ct types; tmp steps through it in that order.
    char *tmp = (char *)kzalloc(dgc_sz + numchips * gc_sz, GFP_KERNEL);
    if (!tmp)
        return -ENOMEM;
    irq_domain_chip_generic *dgc = (irq_domain_chip_generic *)tmp;
    d->gc = dgc;
    dgc->irqs_per_chip = irqs_per_chip;
    dgc->num_chips = numchips;
    dgc->irq_flags_to_set = set;
    dgc->irq_flags_to_clear = clr;
    dgc->gc_flags = gcflags;
    tmp += dgc_sz;
    for (int i = 0; i < numchips; i++) {
        irq_chip_generic *gc = (irq_chip_generic *)tmp;
        dgc->gc[i] = gc;
        // irq_base is the bank's first hardware number here, 64 for the third bank of 32. The
        // register base starts out null, which is why the mask caches wait for
        // irq_map_generic_chip.
        irq_init_generic_chip(gc, name, num_ct, i * irqs_per_chip, nullptr, handler);
        gc->domain = d;
        if (gcflags & IRQ_GC_BE_IO) {
            gc->reg_readl = irq_readl_be;
            gc->reg_writel = irq_writel_be;
        }
        gc_list_add(gc);
        tmp += gc_sz;
    }
    return 0;
}

static irq_chip_generic *__irq_get_domain_generic_chip(irq_domain *d, unsigned int hw_irq, int *err)
{
    irq_domain_chip_generic *dgc = (irq_domain_chip_generic *)d->gc;
    if (!dgc) {
        *err = -ENODEV;
        return nullptr;
    }
    unsigned int idx = hw_irq / dgc->irqs_per_chip;
    if (idx >= dgc->num_chips) {
        *err = -EINVAL;
        return nullptr;
    }
    *err = 0;
    return dgc->gc[idx];
}

irq_chip_generic *irq_get_domain_generic_chip(irq_domain *d, unsigned int hw_irq)
{
    int err;
    return __irq_get_domain_generic_chip(d, hw_irq, &err);
}

int irq_map_generic_chip(irq_domain *d, unsigned int virq, unsigned long hw_irq)
{
    irq_domain_chip_generic *dgc = (irq_domain_chip_generic *)d->gc;
    int err;
    irq_chip_generic *gc = __irq_get_domain_generic_chip(d, hw_irq, &err);
    if (!gc)
        return err;
    unsigned int idx = hw_irq % dgc->irqs_per_chip;
    if (test_bit(idx, &gc->unused))
        return -ENOTSUPP;
    if (test_bit(idx, &gc->installed))
        return -EBUSY;
    irq_chip_type *ct = gc->chip_types;
    // the first interrupt of a bank sets its mask caches up
    if (!gc->installed) {
        unsigned long flags;
        spin_lock_irqsave(&gc->lock, flags);
        irq_gc_init_mask_cache(gc, dgc->gc_flags);
        spin_unlock_irqrestore(&gc->lock, flags);
    }
    // Set only after the caches are ready, since a nonzero installed makes later mappings skip
    // that step.
    set_bit(idx, &gc->installed);
    irq_data *data = irq_domain_get_irq_data(d, virq);
    if (!(dgc->gc_flags & IRQ_GC_NO_MASK)) {
        if (ct->chip.irq_calc_mask)
            ct->chip.irq_calc_mask(data);
        else
            data->mask = 1u << idx;
    }
    irq_domain_set_info(d, virq, hw_irq, &ct->chip, gc, ct->handler, nullptr, nullptr);
    irq_modify_status(virq, dgc->irq_flags_to_clear, dgc->irq_flags_to_set);
    return 0;
}

static void irq_unmap_generic_chip(irq_domain *d, unsigned int virq)
{
    irq_data *data = irq_domain_get_irq_data(d, virq);
    irq_domain_chip_generic *dgc = (irq_domain_chip_generic *)d->gc;
    unsigned int hw_irq = data->hwirq;
    int err;
    irq_chip_generic *gc = __irq_get_domain_generic_chip(d, hw_irq, &err);
    if (!gc)
        return;
    // Once the last bit is gone, the next mapping sets up the bank's mask caches afresh.
    clear_bit(hw_irq % dgc->irqs_per_chip, &gc->installed);
    irq_domain_set_info(d, virq, hw_irq, &no_irq_chip, nullptr, nullptr, nullptr, nullptr);
}

const irq_domain_ops irq_generic_chip_ops = {
    .map = irq_map_generic_chip,
    .unmap = irq_unmap_generic_chip,
    .xlate = irq_domain_xlate_onetwocell,
};

// The data of a bank's representative interrupt, or none.
static irq_data *irq_gc_get_irq_data(irq_chip_generic *gc)
{
    if (!gc->domain)
        return irq_get_irq_data(gc->irq_base);
    if (!gc->installed)
        return nullptr;
    // __ffs is undefined for 0, hence the check above. With installed 0x0C and irq_base 32, the
    // line chosen is hardware interrupt 34.
    unsigned int virq = irq_find_mapping(gc->domain, gc->irq_base + __ffs(gc->installed));
    return virq ? irq_get_irq_data(virq) : nullptr;
}

// Calls the first chip type's irq_suspend once per bank, not per line. It is skipped while a
// domain bank has nothing mapped, but gc->suspend runs regardless. The list is walked without
// gc_lock, so banks must not come or go meanwhile.
void irq_gc_suspend_all(void)
{
    irq_chip_generic *gc;
    list_for_each_entry(gc, &gc_list, list) {
        irq_chip_type *ct = gc->chip_types;
        if (ct->chip.irq_suspend) {
            irq_data *data = irq_gc_get_irq_data(gc);
            if (data)
                ct->chip.irq_suspend(data);
        }
        if (gc->suspend)
            gc->suspend(gc);
    }
}

// Mirrors the suspend order: gc->resume brings the bank back before irq_resume runs on it.
void irq_gc_resume_all(void)
{
    irq_chip_generic *gc;
    list_for_each_entry(gc, &gc_list, list) {
        irq_chip_type *ct = gc->chip_types;
        if (gc->resume)
            gc->resume(gc);
        if (ct->chip.irq_resume) {
            irq_data *data = irq_gc_get_irq_data(gc);
            if (data)
                ct->chip.irq_resume(data);
        }
    }
}

void irq_gc_shutdown_all(void)
{
    irq_chip_generic *gc;
    list_for_each_entry(gc, &gc_list, list) {
        irq_chip_type *ct = gc->chip_types;
        if (!ct->chip.irq_pm_shutdown)
            continue;
        irq_data *data = irq_gc_get_irq_data(gc);
        if (data)
            ct->chip.irq_pm_shutdown(data);
    }
}
