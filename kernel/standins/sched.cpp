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
STANDIN bool tsk_is_oom_victim(task_struct *tsk) { return false; }
STANDIN bool fatal_signal_pending(task_struct *tsk) { return false; }

// --- sleeping and waking (scheduler) ---------------------------------------------
// One task: a task that sleeps waits for interrupts until an interrupt
// handler (a timer, a completion) sets it running again. A sleep nothing
// can end is the deadlock it would be and hangs in the same way.
STANDIN void schedule(void)
{
    while (READ_ONCE(current->__state) != TASK_RUNNING) {
        local_irq_enable();
        wfi();
    }
}
STANDIN void schedule_preempt_disabled(void) { schedule(); }
STANDIN int wake_up_state(task_struct *p, unsigned int state)
{
    if (!(READ_ONCE(p->__state) & state))
        return 0;
    WRITE_ONCE(p->__state, TASK_RUNNING);
    return 1;
}
STANDIN int wake_up_process(task_struct *p) { return wake_up_state(p, ~0U); }
STANDIN int default_wake_function(wait_queue_entry *curr, unsigned mode, int wake_flags, void *key)
{
    return wake_up_state((task_struct *)curr->private_, mode);
}
STANDIN bool signal_pending_state(unsigned int state, task_struct *p) { return false; }
STANDIN bool task_curr(const task_struct *p) { return p == current; }
STANDIN int io_schedule_prepare(void) { return 0; }
STANDIN void io_schedule_finish(int token) {}
STANDIN void io_schedule(void) { schedule(); }
STANDIN void rt_mutex_setprio(task_struct *p, task_struct *pi_task) {}
// With one task every queued wake-up is of the running task: nothing to do.
STANDIN void wake_q_add(wake_q_head *head, task_struct *task) {}
STANDIN void wake_q_add_safe(wake_q_head *head, task_struct *task) {}
STANDIN void wake_up_q(wake_q_head *head) {}

// --- kernel threads and task services used by the workqueues (scheduler) --------------
// No other thread can run yet: thread creation fails.
STANDIN task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                            const char namefmt[], ...)
{
    return (task_struct *)ERR_PTR(-ENOMEM);
}
STANDIN void kthread_bind(task_struct *k, unsigned int cpu) {}
STANDIN void kthread_bind_mask(task_struct *k, const cpumask *mask) {}
STANDIN void kthread_set_per_cpu(task_struct *k, int cpu) {}
STANDIN bool kthread_should_stop(void) { return false; }
STANDIN int kthread_stop(task_struct *k) { return -EINTR; }
STANDIN void *kthread_data(task_struct *k) { return nullptr; }
STANDIN void set_user_nice(task_struct *p, long nice) {}
STANDIN int set_cpus_allowed_ptr(task_struct *p, const cpumask *new_mask) { return 0; }
STANDIN void __set_task_comm(task_struct *tsk, const char *from, bool exec)
{
    strscpy(tsk->comm, from, sizeof(tsk->comm));
}
// no CPU isolation
STANDIN const cpumask *housekeeping_cpumask(enum hk_type type) { return cpu_possible_mask; }
