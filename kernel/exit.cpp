// Ending a task. FIXME: the kernel-thread subset: the process subsystem
// adds releasing the address space, files and signal state, exit
// notification of the parent, zombies and waiting for children.
//
// Locking: task_list_lock (for writing, interrupts disabled) around
// unlinking the task from the task list and its parent.
#include <ovrel/rcupdate_trace.h>
#include <ovrel/sched/task.h>
#include <ovrel/bug.h>
#include <ovrel/completion.h>
#include <ovrel/panic.h>
#include <ovrel/pid.h>
#include <ovrel/preempt.h>
#include <ovrel/sched/signal.h>
#include <ovrel/printk.h>
#include <ovrel/rcupdate.h>
#include <ovrel/sched.h>

static void delayed_put_task_struct(rcu_head *rhp)
{
    task_struct *tsk = container_of(rhp, task_struct, rcu);
    put_task_struct(tsk);
}

void put_task_struct_rcu_user(task_struct *task)
{
    if (refcount_dec_and_test(&task->rcu_users))
        call_rcu(&task->rcu, delayed_put_task_struct);
}

void release_task(task_struct *p)
{
    write_lock_irq(&task_list_lock);
    list_del_init(&p->tasks);
    list_del_init(&p->sibling);
    detach_pid(p, PIDTYPE_PID);
    nr_tasks--;
    write_unlock_irq(&task_list_lock);
    put_task_struct_rcu_user(p);
}

// Hands the dying task's children to the initial task.
static void forget_original_parent(task_struct *father)
{
    task_struct *reaper = &init_task;
    task_struct *p, *n;
    list_for_each_entry_safe(p, n, &father->children, sibling) {
        p->real_parent = reaper;
        p->parent = reaper;
        list_move_tail(&p->sibling, &reaper->children);
    }
}

static void exit_notify(task_struct *tsk)
{
    write_lock_irq(&task_list_lock);
    forget_original_parent(tsk);
    // FIXME: with no waiting for children yet, every task is reaped as soon
    // as it exits, as a child whose parent ignores the exit signal would be.
    tsk->exit_state = EXIT_DEAD;
    write_unlock_irq(&task_list_lock);
    release_task(tsk);
}

void __noreturn do_exit(long code)
{
    task_struct *tsk = current;

    WARN_ON(irqs_disabled());
    if (unlikely(tsk->flags & PF_EXITING)) {
        pr_alert("Fixing recursive fault but reboot is needed!\n");
        do_task_dead();
    }
    if (unlikely(tsk->pid == 1))
        panic("Attempted to kill init! exitcode=0x%08x\n", (unsigned int)code);
    tsk->flags |= PF_EXITING;
    tsk->exit_code = (int)code;

    // the creator of a kernel thread waits for this
    if (tsk->vfork_done) {
        completion *vfork_done = tsk->vfork_done;
        tsk->vfork_done = nullptr;
        complete_all(vfork_done);
    }
    exit_tasks_rcu_finish();
    exit_notify(tsk);
    do_task_dead();
}

// The oopses so far, and the number after which the system panics (0: no limit).
static atomic_t oops_count;
static unsigned int oops_limit = 10000;

void __noreturn make_task_dead(int signr)
{
    task_struct *tsk = current;

    if (unlikely(in_interrupt()))
        panic("Aiee, killing interrupt handler!");
    if (unlikely(!tsk->pid))
        panic("Attempted to kill the idle task!");
    if (unlikely(irqs_disabled())) {
        pr_info("note: %s[%d] exited with irqs disabled\n", tsk->comm, tsk->pid);
        local_irq_enable();
    }
    if (unlikely(preempt_count())) {
        pr_info("note: %s[%d] exited with preempt_count %d\n", tsk->comm, tsk->pid, preempt_count());
        preempt_count_set(0);
    }
    unsigned int limit = READ_ONCE(oops_limit);
    if (atomic_inc_return(&oops_count) >= (int)limit && limit)
        panic("Oopsed too often (kernel.oops_limit is %d)", limit);
    if (unlikely(tsk->flags & PF_EXITING)) {
        // a fault inside do_exit: park the task for good, never freed
        pr_alert("Fixing recursive fault but reboot is needed!\n");
        tsk->exit_state = EXIT_DEAD;
        refcount_inc(&tsk->rcu_users);
        do_task_dead();
    }
    do_exit(signr);
}
