// Stand-ins of threads, scheduling and wait queues (scheduler).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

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
// No task ever becomes a child that could be waited for.
STANDIN int kernel_wait(pid_t pid, int *stat) { return -ECHILD; }
STANDIN void do_exit(long code) { BUG(); }
STANDIN pid_t kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags)
{
    return -EAGAIN;
}
STANDIN void cpu_startup_entry(int state)
{
    if (first_thread_fn) {
        auto fn = first_thread_fn;
        first_thread_fn = nullptr;
        init_task.pid = 1;
        fn(first_thread_arg);
    }
    for (;;)
        wfi();
}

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

// --- rcuwait (processes) -----------------------------------------------------------
#include <ovrel/rcuwait.h>
// Only the running task exists: nothing else sleeps to be woken.
STANDIN int wake_up_process(task_struct *p) { return 0; }
STANDIN int rcuwait_wake_up(rcuwait *w)
{
    int ret = 0;
    smp_mb(); // the waker's condition before the slot
    rcu_read_lock();
    task_struct *task = rcu_dereference(w->task);
    if (task)
        ret = wake_up_process(task);
    rcu_read_unlock();
    return ret;
}

// --- kernel threads and task inspection (scheduler) --------------------------------
#include <ovrel/kthread.h>
// No thread can be created before the scheduler runs them.
STANDIN task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                            const char namefmt[], ...)
{
    return (task_struct *)ERR_PTR(-EAGAIN);
}
// One task per CPU: the one running here.
STANDIN task_struct *cpu_curr_snapshot(int cpu) { return cpu == smp_processor_id() ? current : nullptr; }
STANDIN bool task_curr(const task_struct *p) { return p == current; }
STANDIN int task_call_func(task_struct *p, task_call_f func, void *arg)
{
    unsigned long flags;
    local_irq_save(flags);
    int ret = func(p, arg);
    local_irq_restore(flags);
    return ret;
}
STANDIN void sched_show_task(task_struct *p) { pr_info("task:%-15.15s pid:%d\n", p->comm, p->pid); }
// Task records are never freed yet.
STANDIN void __put_task_struct(task_struct *t) {}
// Nothing else can run: a sleep ends at once with its time used up.
STANDIN long schedule_timeout(long timeout) { return 0; }
STANDIN long schedule_timeout_idle(long timeout) { return 0; }
