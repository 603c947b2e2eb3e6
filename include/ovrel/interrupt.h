#pragma once
// Interrupt services used by library code: affinity-change notifiers and
// softirqs. The interrupt subsystem implements them.
#include <ovrel/cpumask.h>
#include <ovrel/kref.h>
#include <ovrel/workqueue.h>

// Told about every affinity change of one interrupt (from work context).
struct irq_affinity_notify {
    unsigned int irq;
    kref kref;
    work_struct work;
    void (*notify)(irq_affinity_notify *notify, const cpumask *mask);
    void (*release)(struct kref *ref);
};

// Registers (or, with null, removes) the interrupt's affinity notifier;
// the core drops its reference through `release` when it is replaced.
int irq_set_affinity_notifier(unsigned int irq, irq_affinity_notify *notify);

// Softirq numbers.
enum {
    HI_SOFTIRQ = 0,
    TIMER_SOFTIRQ,
    NET_TX_SOFTIRQ,
    NET_RX_SOFTIRQ,
    BLOCK_SOFTIRQ,
    IRQ_POLL_SOFTIRQ,
    TASKLET_SOFTIRQ,
    SCHED_SOFTIRQ,
    HRTIMER_SOFTIRQ,
    RCU_SOFTIRQ,
    NR_SOFTIRQS
};

struct softirq_action {
    void (*action)(struct softirq_action *);
};

void open_softirq(int nr, void (*action)(struct softirq_action *));
// Marks the softirq pending on this CPU; _irqoff with interrupts disabled.
void raise_softirq(unsigned int nr);
void raise_softirq_irqoff(unsigned int nr);

// Interrupt entry code: stack traces taken inside an interrupt are cut
// after its frame (filter_irq_stacks), so that one interrupt path over
// different interrupted code gives one trace.
#define __irq_entry __attribute__((section(".irqentry.text")))
#define __softirq_entry __attribute__((section(".softirqentry.text")))
