/*
 * Drives simple controllers from a description instead of per-device callbacks. An
 * irq_chip_generic holds a bank's register base, lock and cached register values, and its chip
 * types supply the callbacks and offsets. The irq_gc_ callbacks receive an irq_data and can get
 * from its chip pointer to the enclosing type. For a whole domain, irq_domain_chip_generic keeps
 * the table of banks.
 */
#pragma once
// Generic chip: a bank of 32-bit registers with one bit per interrupt.
#include <ovrel/irq.h>
#include <ovrel/spinlock.h>
#include <ovrel/list.h>

struct irq_domain;
struct irq_domain_ops;

// Register offsets of one chip type, from the bank's base.
struct irq_chip_regs {
    unsigned long enable;
    unsigned long disable;
    unsigned long mask;
    unsigned long ack;
    unsigned long eoi;
    unsigned long type;
    unsigned long polarity;
};

struct irq_chip_type {
    irq_chip chip;
    irq_chip_regs regs;
    irq_flow_handler_t handler;
    u32 type;
    u32 mask_cache_priv;
    // A pointer, so that a type can work on its own word above or on the bank's shared mask_cache.
    u32 *mask_cache;
};

struct irq_chip_generic {
    spinlock lock;
    void __iomem *reg_base;
    u32 (*reg_readl)(void __iomem *addr);
    void (*reg_writel)(u32 val, void __iomem *addr);
    void (*suspend)(irq_chip_generic *gc);
    void (*resume)(irq_chip_generic *gc);
    unsigned int irq_base;
    unsigned int irq_cnt;
    u32 mask_cache;
    u32 type_cache;
    u32 polarity_cache;
    u32 wake_enabled;
    u32 wake_active;
    unsigned int num_ct;
    void *private_data;
    unsigned long installed;
    unsigned long unused;
    irq_domain *domain;
    list_head list;
    // Storage follows the structure, so an allocation must add room for num_ct types.
    irq_chip_type chip_types[];
};

enum irq_gc_flags {
    // Combining two of these gives an int in C++, so the result needs a cast back to irq_gc_flags.
    IRQ_GC_INIT_MASK_CACHE = 1 << 0,
    IRQ_GC_INIT_NESTED_LOCK = 1 << 1,
    IRQ_GC_MASK_CACHE_PER_TYPE = 1 << 2,
    IRQ_GC_NO_MASK = 1 << 3,
    IRQ_GC_BE_IO = 1 << 4,
};

// The banks of a whole domain.
struct irq_domain_chip_generic {
    unsigned int irqs_per_chip;
    unsigned int num_chips;
    unsigned int irq_flags_to_clear;
    unsigned int irq_flags_to_set;
    enum irq_gc_flags gc_flags;
    // With 32 interrupts per chip, hardware interrupt 37 falls in gc[1] at bit 5.
    irq_chip_generic *gc[];
};

void irq_gc_noop(irq_data *d);
void irq_gc_mask_disable_reg(irq_data *d);
void irq_gc_mask_set_bit(irq_data *d);
void irq_gc_mask_clr_bit(irq_data *d);
void irq_gc_unmask_enable_reg(irq_data *d);
void irq_gc_ack_set_bit(irq_data *d);
void irq_gc_ack_clr_bit(irq_data *d);
void irq_gc_mask_disable_and_ack_set(irq_data *d);
void irq_gc_eoi(irq_data *d);
int irq_gc_set_wake(irq_data *d, unsigned int on);

irq_chip_generic *irq_alloc_generic_chip(const char *name, int nr_ct, unsigned int irq_base, void __iomem *reg_base,
                                         irq_flow_handler_t handler);
void irq_init_generic_chip(irq_chip_generic *gc, const char *name, int num_ct, unsigned int irq_base,
                           void __iomem *reg_base, irq_flow_handler_t handler);
void irq_setup_generic_chip(irq_chip_generic *gc, u32 msk, enum irq_gc_flags flags, unsigned int clr,
                            unsigned int set);
int irq_setup_alt_chip(irq_data *d, unsigned int type);
void irq_remove_generic_chip(irq_chip_generic *gc, u32 msk, unsigned int clr, unsigned int set);
int __irq_alloc_domain_generic_chips(irq_domain *d, int irqs_per_chip, int num_ct, const char *name,
                                     irq_flow_handler_t handler, unsigned int clr, unsigned int set,
                                     enum irq_gc_flags flags);
irq_chip_generic *irq_get_domain_generic_chip(irq_domain *d, unsigned int hw_irq);
int irq_map_generic_chip(irq_domain *d, unsigned int virq, unsigned long hw_irq);
extern const irq_domain_ops irq_generic_chip_ops;
void irq_gc_suspend_all(void);
void irq_gc_resume_all(void);
void irq_gc_shutdown_all(void);
u32 irq_readl_be(void __iomem *addr);
void irq_writel_be(u32 val, void __iomem *addr);

// Steps back from the embedded chip to its irq_chip_type. The result is meaningless if d->chip is
// not the chip member of such a structure.
static inline irq_chip_type *irq_data_get_chip_type(irq_data *d) { return container_of(d->chip, irq_chip_type, chip); }
