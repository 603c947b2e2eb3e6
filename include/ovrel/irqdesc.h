#pragma once
// The per-interrupt descriptor and the entry points that deliver one
// interrupt to it.
#include <ovrel/irq.h>
#include <ovrel/atomic.h>
#include <ovrel/spinlock.h>
#include <ovrel/mutex.h>
#include <ovrel/wait.h>
#include <ovrel/rcupdate.h>

struct irqaction;
struct irq_affinity_notify;
struct module;
struct proc_dir_entry;

// One allocated interrupt number. Allocated zeroed on its node, never embedded.
struct irq_desc {
    irq_common_data irq_common_data;
    irq_data irq_data;
    u32 *kstat_irqs; // per-CPU counts
    irq_flow_handler_t handle_irq;
    irqaction *action;
    u32 settings;
    u32 internal_state;
    u32 depth;
    u32 wake_depth;
    u32 tot_count;
    u32 count;
    unsigned long last_unhandled;
    u32 unhandled;
    atomic_t threads_handled;
    u32 threads_handled_last;
    spinlock lock;
    cpumask *percpu_enabled;
    const cpumask *percpu_affinity;
    const cpumask *affinity_hint;
    irq_affinity_notify *affinity_notify;
    unsigned long threads_oneshot;
    atomic_t threads_active;
    wait_queue_head wait_for_threads;
    u32 nr_actions;
    u32 no_suspend_depth;
    u32 cond_suspend_depth;
    u32 force_resume_depth;
    proc_dir_entry *dir; // /proc/irq/<n>, none until the line is first requested
    rcu_head rcu;
    mutex request_mutex;
    int parent_irq;
    module *owner;
    const char *name;
};

// Core-private state bits (internal_state).
enum : u32 {
    IRQS_AUTODETECT = 1u << 0,
    IRQS_SPURIOUS_OFF = 1u << 1,
    IRQS_POLLING = 1u << 3,
    IRQS_ONESHOT = 1u << 5,
    IRQS_REPLAY = 1u << 6,
    IRQS_WAITING = 1u << 7,
    IRQS_PENDING = 1u << 9,
    IRQS_SUSPENDED = 1u << 11,
    IRQS_NMI = 1u << 13,
    IRQS_SYSFS = 1u << 14,
};

irq_desc *irq_to_desc(unsigned int irq);
static inline irq_data *irq_desc_get_irq_data(irq_desc *desc) { return &desc->irq_data; }
static inline irq_chip *irq_desc_get_chip(irq_desc *desc) { return desc->irq_data.chip; }
static inline void *irq_desc_get_chip_data(irq_desc *desc) { return desc->irq_data.chip_data; }
static inline void *irq_desc_get_handler_data(irq_desc *desc) { return desc->irq_common_data.handler_data; }
static inline unsigned int irq_desc_get_irq(irq_desc *desc) { return desc->irq_data.irq; }
static inline irq_desc *irq_data_to_desc(irq_data *data)
{
    return container_of(data->common, irq_desc, irq_common_data);
}


// Delivery (hard-interrupt context).
int handle_irq_desc(irq_desc *desc);
int generic_handle_irq(unsigned int irq);
int generic_handle_irq_safe(unsigned int irq);
int generic_handle_domain_irq(irq_domain *domain, unsigned long hwirq);
int generic_handle_domain_irq_safe(irq_domain *domain, unsigned long hwirq);
int generic_handle_domain_nmi(irq_domain *domain, unsigned long hwirq);

// Chained controllers bracket their demultiplexing with these.
static inline void chained_irq_enter(irq_chip *chip, irq_desc *desc)
{
    if (chip->irq_eoi)
        return;
    if (chip->irq_mask_ack) {
        chip->irq_mask_ack(&desc->irq_data);
    } else {
        chip->irq_mask(&desc->irq_data);
        if (chip->irq_ack)
            chip->irq_ack(&desc->irq_data);
    }
}
static inline void chained_irq_exit(irq_chip *chip, irq_desc *desc)
{
    if (chip->irq_eoi)
        chip->irq_eoi(&desc->irq_data);
    else
        chip->irq_unmask(&desc->irq_data);
}

// Finds and locks a descriptor in one step; check bit 0 asks for the
// per-CPU-devid setting to match check bit 1.
enum { IRQ_GET_DESC_CHECK_GLOBAL = 1, IRQ_GET_DESC_CHECK_PERCPU = 3 };
irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus, unsigned int check);
void __irq_put_desc_unlock(irq_desc *desc, unsigned long flags, bool bus);
