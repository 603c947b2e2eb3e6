// Threaded interrupt handlers in the image: a line driven by software (a
// dummy chip whose interrupt an irq_work raises in hard-interrupt context)
// wakes its "irq/%d-%s" thread, the oneshot line stays masked until the
// thread is done, synchronize_irq waits for the thread, a wake-up during a
// run gives one more run, and free_irq stops the thread.
#include <ovrel/ktest.h>
#include <ovrel/interrupt.h>
#include <ovrel/irq.h>
#include <ovrel/irqdesc.h>
#include <ovrel/irq_work.h>
#include <ovrel/sched.h>
#include <ovrel/delay.h>
#include <ovrel/string.h>
#include <ovrel/printk.h>
#include <ovrel/sprintf.h>
#include <ovrel/preempt.h>
#include <ovrel/errno.h>
#include <asm/barrier.h>

static unsigned int thr_irq;
static int thr_cookie;
static volatile int thr_primary_hits;
static volatile bool thr_primary_hardirq;
static volatile int thr_runs;
static volatile bool thr_ctx_ok;
static task_struct *volatile thr_task;
static volatile bool thr_line_masked_in_thread;
static volatile bool thr_raise_again;

static void thr_trigger_fn(irq_work *w) { (void)generic_handle_irq(thr_irq); }
static irq_work thr_trigger = IRQ_WORK_INIT(thr_trigger_fn);

static bool thr_wait_for(volatile int *v, int want)
{
    for (int i = 0; i < 1000000 && *v < want; i++)
        cpu_relax();
    return *v >= want;
}

static void thr_fire(void)
{
    int before = thr_primary_hits;
    (void)irq_work_queue(&thr_trigger);
    (void)thr_wait_for(&thr_primary_hits, before + 1);
}

static irqreturn_t thr_primary(int irq, void *dev_id)
{
    thr_primary_hits = thr_primary_hits + 1;
    thr_primary_hardirq = in_hardirq() && irqs_disabled();
    return IRQ_WAKE_THREAD;
}

static irqreturn_t thr_fn(int irq, void *dev_id)
{
    thr_task = current;
    thr_ctx_ok = !in_interrupt() && !irqs_disabled() && dev_id == &thr_cookie;
    thr_line_masked_in_thread = irqd_irq_masked(irq_get_irq_data(irq));
    if (thr_raise_again) {
        // an interrupt while the thread runs: it runs once more afterwards
        thr_raise_again = false;
        thr_fire();
    }
    // long enough for the requester to be waiting in synchronize_irq
    msleep(20);
    thr_runs = thr_runs + 1;
    return IRQ_HANDLED;
}

KTEST(irq_thread_wake_sync_free)
{
    int virq = irq_alloc_descs(-1, 1, 1, 0);
    KASSERT(virq > 0);
    thr_irq = (unsigned int)virq;
    irq_set_chip_and_handler(thr_irq, &dummy_irq_chip, handle_level_irq);
    irq_clear_status_flags(thr_irq, IRQ_NOREQUEST | IRQ_NOAUTOEN);
    // a thread function without a primary handler needs a oneshot line
    KEXPECT(request_threaded_irq(thr_irq, nullptr, thr_fn, 0, "kt-thr", &thr_cookie) == -EINVAL);
    KASSERT(request_threaded_irq(thr_irq, thr_primary, thr_fn, REQ_ONESHOT, "kt-thr", &thr_cookie) == 0);

    irq_desc *desc = irq_to_desc(thr_irq);
    task_struct *t = desc->action->thread;
    KASSERT(t);
    char want[32];
    snprintf(want, sizeof(want), "irq/%u-kt-thr", thr_irq);
    KEXPECT(strcmp(t->comm, want) == 0);
    KEXPECT(t->policy == SCHED_FIFO && t->rt_priority == 50);
    KEXPECT(test_bit(IRQTF_READY, &desc->action->thread_flags));
    (void)get_task_struct(t);

    // one interrupt: primary in hard-interrupt context, the rest in the thread
    thr_fire();
    KEXPECT(thr_primary_hits == 1);
    KEXPECT(thr_primary_hardirq);
    synchronize_irq(thr_irq);
    KEXPECT(thr_runs == 1);
    KEXPECT(thr_task == t);
    KEXPECT(thr_ctx_ok);
    KEXPECT(thr_line_masked_in_thread);
    KEXPECT(!irqd_irq_masked(irq_get_irq_data(thr_irq)));
    KEXPECT(atomic_read(&desc->threads_handled) == 1);
    KEXPECT(atomic_read(&desc->threads_active) == 0);

    // an interrupt during the run: one more run, the line unmasked only after it
    thr_raise_again = true;
    thr_fire();
    synchronize_irq(thr_irq);
    KEXPECT(thr_primary_hits == 3);
    KEXPECT(thr_runs == 3);
    KEXPECT(desc->threads_oneshot == 0);
    KEXPECT(!irqd_irq_masked(irq_get_irq_data(thr_irq)));

    // free_irq stops the thread before it returns
    KEXPECT(free_irq(thr_irq, &thr_cookie) != nullptr);
    KEXPECT(t->exit_state != 0 || (t->flags & PF_EXITING));
    put_task_struct(t);
    KEXPECT(!irq_has_action(thr_irq));
    irq_free_desc(thr_irq);
}

// irq_wake_thread wakes a thread by cookie without any interrupt.
KTEST(irq_thread_wake_by_cookie)
{
    int virq = irq_alloc_descs(-1, 1, 1, 0);
    KASSERT(virq > 0);
    thr_irq = (unsigned int)virq;
    irq_set_chip_and_handler(thr_irq, &dummy_irq_chip, handle_level_irq);
    irq_clear_status_flags(thr_irq, IRQ_NOREQUEST | IRQ_NOAUTOEN);
    KASSERT(request_threaded_irq(thr_irq, nullptr, thr_fn, REQ_ONESHOT, "ktest-cookie", &thr_cookie) == 0);
    thr_runs = 0;
    irq_wake_thread(thr_irq, &thr_cookie);
    synchronize_irq(thr_irq);
    KEXPECT(thr_runs == 1);
    irq_wake_thread(thr_irq, (void *)&thr_runs); // no such cookie: nothing
    synchronize_irq(thr_irq);
    KEXPECT(thr_runs == 1);
    KEXPECT(free_irq(thr_irq, &thr_cookie) != nullptr);
    irq_free_desc(thr_irq);
}
