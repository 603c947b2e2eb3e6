#pragma once
// Work that any context, NMI included, hands to hard-interrupt context on a
// CPU: queued lock-free, run from a self-interrupt (or the next tick when lazy).
#include <ovrel/llist.h>
#include <ovrel/atomic.h>

enum {
    IRQ_WORK_PENDING = 1,
    IRQ_WORK_BUSY = 2,
    IRQ_WORK_LAZY = 4,
    IRQ_WORK_HARD_IRQ = 8,
    IRQ_WORK_CLAIMED = IRQ_WORK_PENDING | IRQ_WORK_BUSY,
    // the cross-CPU call type of an irq_work node
    CSD_TYPE_IRQ_WORK = 0x20,
};

struct irq_work {
    llist_node llnode;
    atomic_t flags;
    void (*func)(irq_work *);
};

#define IRQ_WORK_INIT_FLAGS(_func, _flags) {.llnode = {nullptr}, .flags = ATOMIC_INIT(_flags), .func = (_func)}
#define IRQ_WORK_INIT(_func) IRQ_WORK_INIT_FLAGS(_func, 0)
#define IRQ_WORK_INIT_LAZY(_func) IRQ_WORK_INIT_FLAGS(_func, IRQ_WORK_LAZY)
#define IRQ_WORK_INIT_HARD(_func) IRQ_WORK_INIT_FLAGS(_func, IRQ_WORK_HARD_IRQ)

static inline void init_irq_work(irq_work *work, void (*func)(irq_work *))
{
    work->llnode.next = nullptr;
    atomic_set(&work->flags, 0);
    work->func = func;
}
static inline bool irq_work_is_pending(irq_work *work) { return atomic_read(&work->flags) & IRQ_WORK_PENDING; }
static inline bool irq_work_is_busy(irq_work *work) { return atomic_read(&work->flags) & IRQ_WORK_BUSY; }

bool irq_work_queue(irq_work *work);
bool irq_work_queue_on(irq_work *work, int cpu);
void irq_work_run(void);
void irq_work_tick(void);
bool irq_work_needs_cpu(void);
void irq_work_sync(irq_work *work);
// Runs one item taken off a queue (the cross-CPU call queue among them).
void irq_work_single(void *arg);

// The architecture's self-interrupt.
void arch_irq_work_raise(void);
bool arch_irq_work_has_interrupt(void);
