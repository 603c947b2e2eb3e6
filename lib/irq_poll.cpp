// Interrupt polling.
//
// Locking: interrupt handlers only append to their own CPU's list with
// interrupts disabled; only the softirq and the poll functions remove
// entries. The scheduled bit is the ownership flag: whoever sets it owns
// the instance until it is cleared with release ordering.
#include <ovrel/irq_poll.h>
#include <ovrel/bitops.h>
#include <ovrel/bug.h>
#include <ovrel/cpuhotplug.h>
#include <ovrel/delay.h>
#include <ovrel/init.h>
#include <ovrel/interrupt.h>
#include <ovrel/irqflags.h>
#include <ovrel/jiffies.h>
#include <ovrel/percpu.h>
#include <ovrel/string.h>

// Units of work per softirq run.
static unsigned int poll_budget __read_mostly = 256;

static DEFINE_PER_CPU(list_head, irq_poll_list);

void irq_poll_sched(struct irq_poll *iop)
{
    unsigned long flags;

    if (test_bit(IRQ_POLL_F_DISABLE, &iop->poll_state))
        return;
    if (test_and_set_bit(IRQ_POLL_F_SCHED, &iop->poll_state))
        return;

    local_irq_save(flags);
    list_add_tail(&iop->list, this_cpu_ptr(&irq_poll_list));
    raise_softirq_irqoff(IRQ_POLL_SOFTIRQ);
    local_irq_restore(flags);
}

void __irq_poll_complete(struct irq_poll *iop)
{
    list_del(&iop->list);
    smp_mb__before_atomic();
    clear_bit_unlock(IRQ_POLL_F_SCHED, &iop->poll_state);
}

void irq_poll_complete(struct irq_poll *iop)
{
    unsigned long flags;

    local_irq_save(flags);
    __irq_poll_complete(iop);
    local_irq_restore(flags);
}

void irq_poll_softirq(struct softirq_action *h)
{
    list_head *list = this_cpu_ptr(&irq_poll_list);
    int rearm = 0, budget = poll_budget;
    unsigned long start_time = jiffies;

    local_irq_disable();

    while (!list_empty(list)) {
        struct irq_poll *iop;
        int work, quota;

        // Stop after the budget or a jiffy, and come back later.
        if (budget <= 0 || time_after(jiffies, start_time)) {
            rearm = 1;
            break;
        }

        local_irq_enable();

        // Interrupt handlers only add to the tail, so the head can be read
        // with interrupts enabled.
        iop = list_entry(list->next, struct irq_poll, list);

        quota = iop->quota;
        work = 0;
        if (test_bit(IRQ_POLL_F_SCHED, &iop->poll_state))
            work = iop->poll_fn(iop, quota);

        budget -= work;

        local_irq_disable();

        // The driver did not complete the instance: it still has work.
        // Complete it here when a disable is pending, else rotate it.
        if (work >= quota) {
            if (test_bit(IRQ_POLL_F_DISABLE, &iop->poll_state))
                __irq_poll_complete(iop);
            else
                list_move_tail(&iop->list, list);
        }
    }

    if (rearm)
        raise_softirq_irqoff(IRQ_POLL_SOFTIRQ);

    local_irq_enable();
}

void irq_poll_disable(struct irq_poll *iop)
{
    set_bit(IRQ_POLL_F_DISABLE, &iop->poll_state);
    while (test_and_set_bit(IRQ_POLL_F_SCHED, &iop->poll_state))
        msleep(1);
    clear_bit(IRQ_POLL_F_DISABLE, &iop->poll_state);
}

void irq_poll_enable(struct irq_poll *iop)
{
    BUG_ON(!test_bit(IRQ_POLL_F_SCHED, &iop->poll_state));
    smp_mb__before_atomic();
    clear_bit_unlock(IRQ_POLL_F_SCHED, &iop->poll_state);
}

void irq_poll_init(struct irq_poll *iop, int weight, irq_poll_fn *poll_fn)
{
    memset(iop, 0, sizeof(*iop));
    INIT_LIST_HEAD(&iop->list);
    iop->quota = weight;
    iop->poll_fn = poll_fn;
}

// A dead CPU's instances move to the CPU that runs the teardown.
int irq_poll_cpu_dead(unsigned int cpu)
{
    local_bh_disable();
    local_irq_disable();
    list_head *from = &per_cpu(irq_poll_list, cpu), *to = this_cpu_ptr(&irq_poll_list);
    if (!list_empty(from)) {
        list_head *first = from->next, *last = from->prev;
        first->prev = to->prev;
        to->prev->next = first;
        last->next = to;
        to->prev = last;
        INIT_LIST_HEAD(from);
    }
    raise_softirq_irqoff(IRQ_POLL_SOFTIRQ);
    local_irq_enable();
    local_bh_enable();
    return 0;
}

int __init irq_poll_setup(void)
{
    int i;

    for_each_possible_cpu(i)
        INIT_LIST_HEAD(&per_cpu(irq_poll_list, i));

    open_softirq(IRQ_POLL_SOFTIRQ, irq_poll_softirq);
    int ret = cpuhp_setup_state_nocalls(CPUHP_IRQ_POLL_DEAD, "irq_poll:dead", nullptr,
                                        irq_poll_cpu_dead);
    WARN_ON(ret < 0);
    return 0;
}
