// Threaded interrupt handlers: the handler threads ("irq/%d-%s" at FIFO
// priority 50) and their loop, the step a thread runs per wake-up, the
// oneshot completion that unmasks the line, forced threading and the wake-up
// of a thread by cookie.
// A thread that dies while installed (rather than through kthread_stop)
// runs an exit callback from task work, so the line is not left masked.
#define pr_fmt(fmt) fmt
#include "internals.h"
#include <ovrel/bitops.h>
#include <ovrel/slab.h>
#include <ovrel/init.h>
#include <ovrel/sched.h>
#include <ovrel/kthread.h>
#include <ovrel/task_work.h>
#include <ovrel/printk.h>
#include <ovrel/wait.h>
#include <ovrel/err.h>
#include <asm/barrier.h>

bool force_irqthreads;

static int __init setup_forced_irqthreads(char *arg)
{
    force_irqthreads = true;
    return 0;
}
early_param("threadirqs", setup_forced_irqthreads);

static irqreturn_t irq_forced_secondary_handler(int irq, void *dev_id)
{
    WARN(1, "Secondary action handler called for irq %d\n", irq);
    return IRQ_NONE;
}

void irq_finalize_oneshot(irq_desc *desc, irqaction *action)
{
    if (!(desc->internal_state & IRQS_ONESHOT) || action->handler == irq_forced_secondary_handler)
        return;
again:
    chip_bus_lock(desc);
    spin_lock_irq(&desc->lock);
    // a hard handler still runs elsewhere: its wake-up may be on the way
    if (unlikely(irqd_has(desc, IDS_INPROGRESS))) {
        spin_unlock_irq(&desc->lock);
        chip_bus_sync_unlock(desc);
        cpu_relax();
        goto again;
    }
    // woken again meanwhile: the line stays masked for the next run
    if (!test_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
        desc->threads_oneshot &= ~action->thread_mask;
        if (!desc->threads_oneshot && !irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data))
            unmask_threaded_irq(desc);
    }
    spin_unlock_irq(&desc->lock);
    chip_bus_sync_unlock(desc);
}

static irqreturn_t irq_thread_fn(irq_desc *desc, irqaction *action)
{
    irqreturn_t ret = action->thread_fn(action->irq, action->dev_id);
    if (ret == IRQ_HANDLED)
        atomic_inc(&desc->threads_handled);
    irq_finalize_oneshot(desc, action);
    return ret;
}

static irqreturn_t irq_forced_thread_fn(irq_desc *desc, irqaction *action)
{
    local_bh_disable();
    local_irq_disable();
    irqreturn_t ret = irq_thread_fn(desc, action);
    local_irq_enable();
    local_bh_enable();
    return ret;
}

static void wake_threads_waitq(irq_desc *desc)
{
    if (atomic_dec_and_test(&desc->threads_active))
        wake_up(&desc->wait_for_threads);
}

// One run of a handler thread after its wake-up was taken (RUNTHREAD cleared).
void irq_thread_step(irq_desc *desc, irqaction *action)
{
    irqreturn_t ret = (force_irqthreads && test_bit(IRQTF_FORCED_THREAD, &action->thread_flags))
                          ? irq_forced_thread_fn(desc, action)
                          : irq_thread_fn(desc, action);
    if (ret == IRQ_WAKE_THREAD) {
        if (WARN_ON_ONCE(!action->secondary)) {
        } else {
            spin_lock_irq(&desc->lock);
            __irq_wake_thread(desc, action->secondary);
            spin_unlock_irq(&desc->lock);
        }
    }
    wake_threads_waitq(desc);
}

// What a stopped (or dead) thread leaves behind: its pending wake-up is
// dropped and the line is not left masked.
void irq_thread_dtor(irq_desc *desc, irqaction *action)
{
    if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags))
        wake_threads_waitq(desc);
    irq_finalize_oneshot(desc, action);
}

int irq_setup_forced_threading(irqaction *action)
{
    if (!force_irqthreads)
        return 0;
    if (action->flags & (REQ_NO_THREAD | REQ_PERCPU | REQ_ONESHOT))
        return 0;
    if (action->handler == irq_default_primary_handler)
        return 0;
    action->flags |= REQ_ONESHOT;
    if (action->handler && action->thread_fn) {
        irqaction *s = (irqaction *)kzalloc(sizeof(*s), GFP_KERNEL);
        if (!s)
            return -ENOMEM;
        s->handler = irq_forced_secondary_handler;
        s->thread_fn = action->thread_fn;
        s->dev_id = action->dev_id;
        s->irq = action->irq;
        s->name = action->name;
        action->secondary = s;
    }
    set_bit(IRQTF_FORCED_THREAD, &action->thread_flags);
    action->thread_fn = action->handler;
    action->handler = irq_default_primary_handler;
    return 0;
}

void irq_wake_thread(unsigned int irq, void *dev_id)
{
    irq_desc *desc = irq_to_desc(irq);
    if (!desc || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
        return;
    unsigned long flags;
    spin_lock_irqsave(&desc->lock, flags);
    for (irqaction *action = desc->action; action; action = action->next) {
        if (action->dev_id == dev_id) {
            if (action->thread_fn)
                __irq_wake_thread(desc, action);
            break;
        }
    }
    spin_unlock_irqrestore(&desc->lock, flags);
}

// Moves the thread onto the line's effective CPUs after an affinity change.
static void irq_thread_check_affinity(irq_desc *desc, irqaction *action)
{
    if (!test_and_clear_bit(IRQTF_AFFINITY, &action->thread_flags))
        return;
    cpumask mask;
    spin_lock_irq(&desc->lock);
    cpumask_copy(&mask, irq_data_get_effective_affinity_mask(&desc->irq_data));
    spin_unlock_irq(&desc->lock);
    // an empty mask (line not started yet) keeps the thread where it is
    if (!cpumask_empty(&mask))
        (void)set_cpus_allowed_ptr(current, &mask); // a refused mask keeps the old one
}

// Sleeps until woken for work (0) or asked to stop with nothing pending (-1).
static int irq_wait_for_interrupt(irqaction *action)
{
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop()) {
            // a wake-up taken before the stop request still runs once
            bool pending = test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags);
            __set_current_state(TASK_RUNNING);
            return pending ? 0 : -1;
        }
        if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
            __set_current_state(TASK_RUNNING);
            return 0;
        }
        schedule();
    }
}

// Runs from the exit path of a handler thread that dies while installed.
static void irq_thread_dtor_work(callback_head *unused)
{
    task_struct *tsk = current;
    if (WARN_ON_ONCE(!(tsk->flags & PF_EXITING)))
        return;
    irqaction *action = (irqaction *)kthread_data(tsk);
    irq_desc *desc = irq_to_desc(action->irq);
    pr_err("genirq: exiting task \"%s\" (%d) is an active IRQ thread (irq %d)\n", tsk->comm, tsk->pid,
           action->irq);
    if (desc)
        irq_thread_dtor(desc, action);
}

static int irq_thread(void *data)
{
    irqaction *action = (irqaction *)data;
    irq_desc *desc = irq_to_desc(action->irq);
    callback_head on_exit_work;
    // its priority is in place before the requester sees it ready
    sched_set_fifo(current);
    set_bit(IRQTF_READY, &action->thread_flags);
    wake_up(&desc->wait_for_threads);
    init_task_work(&on_exit_work, irq_thread_dtor_work);
    // a kernel thread that has not started exiting always accepts work
    (void)task_work_add(current, &on_exit_work, TWA_NONE);
    irq_thread_check_affinity(desc, action);
    while (!irq_wait_for_interrupt(action)) {
        irq_thread_check_affinity(desc, action);
        irq_thread_step(desc, action);
    }
    // stopped in order: the callback is not needed
    (void)task_work_cancel_func(current, irq_thread_dtor_work);
    return 0;
}

int irq_thread_create(irqaction *action, unsigned int irq, bool secondary)
{
    task_struct *t = secondary ? kthread_create(irq_thread, action, "irq/%d-s-%s", irq, action->name)
                               : kthread_create(irq_thread, action, "irq/%d-%s", irq, action->name);
    if (IS_ERR(t))
        return (int)PTR_ERR(t);
    action->thread = get_task_struct(t);
    set_bit(IRQTF_AFFINITY, &action->thread_flags);
    return 0;
}

void irq_thread_start(irq_desc *desc, irqaction *action)
{
    if (!action || !action->thread)
        return;
    wake_up_process(action->thread);
    wait_event(desc->wait_for_threads, test_bit(IRQTF_READY, &action->thread_flags));
}

void irq_thread_stop(irq_desc *desc, irqaction *action)
{
    if (!action || !action->thread)
        return;
    task_struct *t = action->thread;
    // an unstarted thread never runs its loop: kthread_stop ends it before
    (void)kthread_stop(t); // the loop's own result is always 0
    put_task_struct(t);
    action->thread = nullptr;
    // whatever the thread was woken for and did not run is dropped
    irq_thread_dtor(desc, action);
}
