// Stand-ins of threads, scheduling and wait queues (scheduler).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"
#include <ovrel/kthread.h>
#include <ovrel/smp.h>
#include <ovrel/vmalloc.h>
#include <ovrel/err.h>
#include <asm/smp.h>

// --- threads (scheduler and processes) ---------------------------------------------
// The first user-mode thread is remembered and run when the boot CPU would
// become idle; other threads cannot run yet.
static int (*first_thread_fn)(void *);
static void *first_thread_arg;
STANDIN pid_t user_mode_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
    if (first_thread_fn)
        return -EAGAIN;
    first_thread_fn = fn;
    first_thread_arg = arg;
    return 1;
}
STANDIN pid_t kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags)
{
    return -EAGAIN;
}
STANDIN void cpu_startup_entry(int state)
{
    cpuhp_online_idle((enum cpuhp_state)state);
    if (smp_processor_id() == 0 && first_thread_fn) {
        auto fn = first_thread_fn;
        first_thread_fn = nullptr;
        init_task.pid = 1;
        fn(first_thread_arg);
    }
    // the idle loop: cross-CPU calls, and a CPU taken offline dies here
    for (;;) {
        local_irq_disable();
        if (!cpu_online(smp_processor_id())) {
            cpuhp_report_idle_dead();
            arch_cpu_idle_dead();
        }
        flush_smp_call_function_queue();
        wfi();
        local_irq_enable();
    }
}

// --- SMP bring-up (scheduler core) ------------------------------------------------------
// An idle task is a copy of the first task on a stack of its own; it only
// ever runs its CPU's idle loop.
STANDIN task_struct *fork_idle(int cpu)
{
    task_struct *tsk = (task_struct *)kzalloc(sizeof(*tsk), GFP_KERNEL);
    void *stack = __vmalloc_node(THREAD_SIZE, THREAD_ALIGN, GFP_KERNEL | __GFP_ZERO, NUMA_NO_NODE,
                                 __builtin_return_address(0));
    if (!tsk || !stack) {
        kfree(tsk);
        vfree(stack);
        return (task_struct *)ERR_PTR(-ENOMEM);
    }
    *tsk = init_task;
    tsk->stack = stack;
    tsk->thread_info.cpu = cpu;
    tsk->thread_info.preempt_count = 0;
    tsk->pid = 0;
    tsk->active_mm = &init_mm;
    scnprintf(tsk->comm, sizeof(tsk->comm), "swapper/%d", cpu);
    set_task_stack_end_magic(tsk);
    return tsk;
}
// No task waits on another CPU's queue without a scheduler: an interrupt always.
STANDIN void send_call_function_single_ipi(int cpu) { arch_send_call_function_single_ipi(cpu); }
STANDIN void sched_ttwu_pending(void *arg) {}
// An idle CPU wakes from WFI for any interrupt; it has nothing to reschedule.
STANDIN void wake_up_if_idle(int cpu) {}

// task ids, as dynamic debug's prefixes read them
STANDIN pid_t task_pid_vnr(task_struct *tsk) { return tsk->pid; }
// scheduler
extern "C" STANDIN void schedule_tail(task_struct *prev) {}
STANDIN bool in_sched_functions(unsigned long addr) { return false; }

// scheduler and task state: one task, never a victim, nothing to reschedule
STANDIN int __cond_resched(void) { return 0; }
STANDIN long schedule_timeout_uninterruptible(long timeout) { return 0; }
STANDIN bool tsk_is_oom_victim(task_struct *tsk) { return false; }
STANDIN bool fatal_signal_pending(task_struct *tsk) { return false; }

// --- wait queues (scheduler) -----------------------------------------------------
// One task and no scheduler: a task that would sleep could never be woken
// by anyone, so sleeping is reported as the deadlock it would be.

STANDIN void init_wait_entry(wait_queue_entry *wq_entry, int flags)
{
    wq_entry->flags = flags;
    wq_entry->private_ = current;
    wq_entry->func = autoremove_wake_function;
    INIT_LIST_HEAD(&wq_entry->entry);
}
STANDIN void schedule(void) { BUG(); }

// wait queues (scheduler): one task never sleeps, but queues and wake-ups
// keep their bookkeeping
STANDIN void init_waitqueue_head(wait_queue_head *wq)
{
    spin_lock_init(&wq->lock);
    INIT_LIST_HEAD(&wq->head);
}
STANDIN void prepare_to_wait(wait_queue_head *wq, wait_queue_entry *e, int state)
{
    unsigned long flags;
    e->flags &= ~WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave(&wq->lock, flags);
    if (list_empty(&e->entry))
        list_add(&e->entry, &wq->head);
    spin_unlock_irqrestore(&wq->lock, flags);
}
STANDIN void finish_wait(wait_queue_head *wq, wait_queue_entry *e)
{
    unsigned long flags;
    if (list_empty(&e->entry))
        return;
    spin_lock_irqsave(&wq->lock, flags);
    list_del_init(&e->entry);
    spin_unlock_irqrestore(&wq->lock, flags);
}
STANDIN int autoremove_wake_function(wait_queue_entry *e, unsigned mode, int sync, void *key)
{
    list_del_init(&e->entry);
    return 1;
}
STANDIN int __wake_up(wait_queue_head *wq, unsigned int mode, int nr_exclusive, void *key)
{
    unsigned long flags;
    int woken = 0;
    list_head *pos, *n;
    spin_lock_irqsave(&wq->lock, flags);
    list_for_each_safe(pos, n, &wq->head) {
        wait_queue_entry *e = list_entry(pos, wait_queue_entry, entry);
        unsigned int eflags = e->flags;
        int ret = e->func(e, mode, 0, key);
        woken += ret != 0;
        if (ret && (eflags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
            break;
    }
    spin_unlock_irqrestore(&wq->lock, flags);
    return woken;
}
STANDIN long io_schedule_timeout(long timeout) { return 0; }

// --- CPU hot-plug callbacks and kernel threads (scheduler core) ----------------------------
// No run queues: a CPU is active from its last bring-up state to its first
// take-down state, and there is nothing to migrate.
STANDIN int sched_cpu_starting(unsigned int cpu) { return 0; }
STANDIN int sched_cpu_dying(unsigned int cpu) { return 0; }
STANDIN int sched_cpu_wait_empty(unsigned int cpu) { return 0; }
STANDIN int sched_cpu_activate(unsigned int cpu)
{
    set_cpu_active(cpu, true);
    return 0;
}
STANDIN int sched_cpu_deactivate(unsigned int cpu)
{
    set_cpu_active(cpu, false);
    return 0;
}
STANDIN void scheduler_ipi(void) {}
STANDIN void sched_set_stop_task(int cpu, task_struct *stop) {}
// No kernel threads: kthreadd does not exist, and nothing can be created,
// parked or woken.
STANDIN task_struct *kthreadd_task;
STANDIN int wake_up_process(task_struct *p) { return 0; }
STANDIN task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
                                           const char *namefmt)
{
    return (task_struct *)ERR_PTR(-EAGAIN);
}
STANDIN void kthread_set_per_cpu(task_struct *k, int cpu) {}
STANDIN int kthread_park(task_struct *k) { return -ENOSYS; }
STANDIN void kthread_unpark(task_struct *k) {}
STANDIN int kthread_stop(task_struct *k) { return 0; }
STANDIN bool kthread_should_stop(void) { return false; }
STANDIN bool kthread_should_park(void) { return false; }
STANDIN void kthread_parkme(void) {}
STANDIN unsigned long wait_task_inactive(task_struct *p, unsigned int match_state) { return 0; }
STANDIN void __put_task_struct(task_struct *t) {}

// --- RCU's needs of the scheduler (scheduler) ----------------------------------------
// No task sleeps and no thread can be created yet.
STANDIN void resched_cpu(int cpu) {}
STANDIN long schedule_timeout(long timeout) { return 0; }
STANDIN task_struct *kthread_create_on_node(int (*fn)(void *data), void *data, int node, const char *namefmt, ...)
{
    return (task_struct *)ERR_PTR(-ENOMEM);
}
STANDIN bool prepare_to_wait_exclusive(wait_queue_head *wq, wait_queue_entry *e, int state)
{
    unsigned long flags;
    bool was_empty = false;
    e->flags |= WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave(&wq->lock, flags);
    if (list_empty(&e->entry)) {
        was_empty = list_empty(&wq->head);
        list_add_tail(&e->entry, &wq->head);
    }
    spin_unlock_irqrestore(&wq->lock, flags);
    return was_empty;
}
// Task dumps and placement for RCU's stall reports: nothing runs elsewhere.
STANDIN bool task_curr(const task_struct *p) { return p == current; }
STANDIN void sched_show_task(task_struct *p) {}
STANDIN void dump_cpu_task(int cpu) {}
STANDIN long schedule_timeout_idle(long timeout) { return 0; }
STANDIN int sched_setscheduler_nocheck(task_struct *p, int policy, const sched_param *param) { return 0; }
