#pragma once
// Interrupt polling: an interrupt handler schedules its poll instance; the
// interrupt-polling softirq then calls the poll functions of the CPU's
// scheduled instances round robin, within a budget and a time limit, until
// each completes itself.
#include <ovrel/list.h>

struct irq_poll;
typedef int(irq_poll_fn)(struct irq_poll *, int);

struct irq_poll {
    list_head list;
    unsigned long poll_state; // IRQ_POLL_F_* bits
    int quota;                // the most work one call may do
    irq_poll_fn *poll_fn;
};

enum {
    IRQ_POLL_F_SCHED = 0,   // scheduled; the owner of the bit owns the instance
    IRQ_POLL_F_DISABLE = 1, // a disable is pending
};

void irq_poll_sched(struct irq_poll *iop);
void irq_poll_init(struct irq_poll *iop, int weight, irq_poll_fn *poll_fn);
void irq_poll_complete(struct irq_poll *iop);
void __irq_poll_complete(struct irq_poll *iop);
void irq_poll_enable(struct irq_poll *iop);
void irq_poll_disable(struct irq_poll *iop);
struct softirq_action;
// The softirq handler, and the hotplug teardown that hands a dead CPU's
// instances to the running CPU.
void irq_poll_softirq(struct softirq_action *h);
int irq_poll_cpu_dead(unsigned int cpu);
// Start-up: the per-CPU lists, the softirq handler and the hotplug state.
int irq_poll_setup(void);
