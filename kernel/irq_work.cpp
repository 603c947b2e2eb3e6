// irq_work: per-CPU lock-free lists of work run in hard-interrupt context.
#include <ovrel/irq_work.h>
#include <ovrel/percpu.h>
#include <ovrel/irqflags.h>
#include <ovrel/bug.h>
#include <ovrel/cpumask.h>
#include <ovrel/smp.h>
#include <ovrel/tick.h>
#include <asm/barrier.h>

static DEFINE_PER_CPU(llist_head, raised_list);
static DEFINE_PER_CPU(llist_head, lazy_list);


// Of several concurrent callers only the one that finds pending clear gets the item; the others
// need no queueing, as the run still to come serves them too.
static bool irq_work_claim(irq_work *work)
{
    int oflags = atomic_fetch_or(IRQ_WORK_CLAIMED | CSD_TYPE_IRQ_WORK, &work->flags);
    return !(oflags & IRQ_WORK_PENDING);
}

static void __irq_work_queue_local(irq_work *work)
{
    bool lazy = atomic_read(&work->flags) & IRQ_WORK_LAZY;
    if (lazy) {
        // llist_add is true only for the first item on an empty list, so one interrupt serves a
        // batch. Lazy work waits for the tick and raises an interrupt only when the tick is
        // stopped.
        if (llist_add(&work->llnode, this_cpu_ptr(&lazy_list)) && tick_nohz_tick_stopped())
            arch_irq_work_raise();
    } else {
        if (llist_add(&work->llnode, this_cpu_ptr(&raised_list)))
            arch_irq_work_raise();
    }
}

bool irq_work_queue(irq_work *work)
{
    if (!irq_work_claim(work))
        return false;
    unsigned long flags;
    // Keeps the caller on one CPU from the list add to the raise.
    local_irq_save(flags);
    __irq_work_queue_local(work);
    local_irq_restore(flags);
    return true;
}

// Work for another CPU travels on that CPU's cross-CPU call queue.
bool irq_work_queue_on(irq_work *work, int cpu)
{
    WARN_ON_ONCE(!cpu_online(cpu));
    if (!irq_work_claim(work))
        return false;
    unsigned long flags;
    local_irq_save(flags);
    if (cpu != (int)smp_processor_id())
        __smp_call_single_queue(cpu, &work->llnode);
    else
        __irq_work_queue_local(work);
    local_irq_restore(flags);
    return true;
}

bool irq_work_needs_cpu(void)
{
    llist_head *raised = this_cpu_ptr(&raised_list);
    llist_head *lazy = this_cpu_ptr(&lazy_list);
    // Raised work counts only where it has no interrupt of its own, since irq_work_tick must then
    // run it.
    if (llist_empty(raised) || arch_irq_work_has_interrupt())
        if (llist_empty(lazy))
            return false;
    WARN_ON_ONCE(!cpu_online(smp_processor_id()));
    return true;
}

// Pending is cleared before func, so func may queue the item again, but it must not free it: the
// flags are touched afterwards.
void irq_work_single(void *arg)
{
    irq_work *work = (irq_work *)arg;
    // The runner owns the item: a plain store drops pending, and the barrier
    // pairs with the claim so the queuer's writes are seen by func.
    int flags = atomic_read(&work->flags) & ~IRQ_WORK_PENDING;
    atomic_set(&work->flags, flags);
    smp_mb();
    work->func(work);
    int expected = flags;
    // If the item was queued again meanwhile, pending is set, the exchange fails and busy stays on
    // for irq_work_sync.
    __atomic_compare_exchange_n(&work->flags.counter, &expected, flags & ~IRQ_WORK_BUSY, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
}

static void irq_work_run_list(llist_head *list)
{
    BUG_ON(!irqs_disabled());
    if (llist_empty(list))
        return;
    llist_node *llnode = llist_del_all(list);
    irq_work *work, *tmp;
    for (llist_node *n = llnode; n;) {
        // Read before the run, because queueing the item again overwrites its link.
        llist_node *next = n->next;
        work = container_of(n, irq_work, llnode);
        irq_work_single(work);
        n = next;
    }
    (void)tmp;
}

void irq_work_run(void)
{
    irq_work_run_list(this_cpu_ptr(&raised_list));
    irq_work_run_list(this_cpu_ptr(&lazy_list));
}

void irq_work_tick(void)
{
    llist_head *raised = this_cpu_ptr(&raised_list);
    if (!llist_empty(raised) && !arch_irq_work_has_interrupt())
        irq_work_run_list(raised);
    irq_work_run_list(this_cpu_ptr(&lazy_list));
}

// Must not be called from the item's own func, as busy is dropped only after func returns.
void irq_work_sync(irq_work *work)
{
    while (irq_work_is_busy(work))
        cpu_relax();
}
