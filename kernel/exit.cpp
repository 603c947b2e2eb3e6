// Ending a thread and a process: do_exit tears down what the thread owns
// in a fixed order and hands over to exit_notify (exit_notify.cpp), which
// tells the parent; do_group_exit ends every thread of a process; the exit
// system calls; the exit after an oops.
//
// Locking: quick_threads and the group-exit decision change under the
// process's siglock; live is atomic, so exactly one thread sees the
// process die.
#include <ovrel/tty.h>
#include <ovrel/futex.h>
#include <ovrel/fdtable.h>
#include <ovrel/fs_struct.h>
#include <ovrel/splice.h>
#include <ovrel/coredump.h>
#include <ovrel/task_work.h>
#include <ovrel/rcupdate_trace.h>
#include <ovrel/sched/task.h>
#include <ovrel/binfmts.h>
#include <ovrel/bug.h>
#include <ovrel/completion.h>
#include <ovrel/cred.h>
#include <ovrel/mm.h>
#include <ovrel/binfmts.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/panic.h>
#include <ovrel/pid.h>
#include <ovrel/preempt.h>
#include <ovrel/printk.h>
#include <ovrel/rcupdate.h>
#include <ovrel/sched.h>
#include <ovrel/nsproxy.h>
#include <ovrel/posix-timers.h>
#include <ovrel/sched/signal.h>
#include <ovrel/signal.h>
#include <ovrel/syscalls.h>

#include "exit_internal.h"

// The thread gives up its address space: the vfork parent and the thread-id
// word are told, then the thread stops using it and drops its reference.
static void exit_mm(void)
{
    mm_struct *mm = current->mm;

    exit_mm_release(current, mm);
    if (!mm)
        return;
    // the deltas this thread cached for mm: the address space outlives it
    // when other threads share it, and their unmaps would count below zero
    sync_mm_rss(mm);
    mmap_read_lock(mm);
    mmgrab(mm);
    BUG_ON(mm != current->active_mm);
    task_lock(current);
    // a full barrier: the membarrier code reads ->mm without the lock
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    local_irq_disable();
    current->mm = nullptr;
    // access checks on the exited thread still need to know
    current->user_dumpable = get_dumpable(mm) == SUID_DUMP_USER;
    membarrier_update_current_mm(nullptr);
    local_irq_enable();
    task_unlock(current);
    mmap_read_unlock(mm);
    // FIXME: the memory-controller owner moves on (mm_update_next_owner)
    // with memory cgroups.
    mmput(mm);
}

void __noreturn do_exit(long code)
{
    task_struct *tsk = current;
    signal_struct *sig = tsk->signal;

    WARN_ON(irqs_disabled());

    spin_lock_irq(&tsk->sighand->siglock);
    // the last thread to enter starts a group exit with its own code,
    // so that its code becomes the process's
    if (--sig->quick_threads == 0 && !(sig->flags & SIGNAL_GROUP_EXIT)) {
        sig->flags = SIGNAL_GROUP_EXIT;
        sig->group_exit_code = (int)code;
        sig->group_stop_count = 0;
    }
    spin_unlock_irq(&tsk->sighand->siglock);

    // a core dump in progress keeps this thread parked until it is written
    coredump_task_exit(tsk);
    // FIXME: the ptrace exit event (ptrace) and cancelling asynchronous I/O
    // requests come here once those subsystems exist.

    exit_signals(tsk); // sets PF_EXITING

    bool group_dead = atomic_dec_and_test(&sig->live);
    if (group_dead) {
        // the global init may never exit
        if (unlikely(is_global_init(tsk)))
            panic("Attempted to kill init! exitcode=0x%08x\n", sig->group_exit_code ?: (int)code);
        hrtimer_cancel(&sig->real_timer);
        exit_itimers(&sig->posix_timers);
        // FIXME: maxrss takes the address space's high water mark with
        // resident-set counters.
        if (tsk->mm)
            sig->maxrss = max(sig->maxrss, tsk->mm->hiwater_rss);
    }
    // FIXME: process accounting, terminal auditing, the audit context and
    // task statistics are collected here once they exist.
    tsk->exit_code = (int)code;
    // FIXME: performance events are detached here.

    exit_mm();
    exit_files(tsk);
    exit_splice_pipe(tsk);
    exit_fs(tsk);
    exit_task_namespaces(tsk);

    // A session leader's death hangs up its terminal.
    if (group_dead)
        disassociate_ctty(1);
    // FIXME: System V semaphores and shared memory are released with
    // their subsystems; so are the autogroup, cgroups and hardware
    // breakpoints.
    exit_task_work(tsk);
    exit_tasks_rcu_start();
    exit_notify(tsk, group_dead);
    // FIXME: the process connector, the memory policy, cached
    // priority-inheritance state and the I/O context are dropped here.
    exit_tasks_rcu_finish();
    do_task_dead();
}

void __noreturn do_group_exit(int exit_code)
{
    signal_struct *sig = current->signal;

    if (sig->flags & SIGNAL_GROUP_EXIT) {
        exit_code = sig->group_exit_code;
    } else if (sig->group_exec_task) {
        exit_code = 0;
    } else {
        sighand_struct *const sighand = current->sighand;
        spin_lock_irq(&sighand->siglock);
        if (sig->flags & SIGNAL_GROUP_EXIT) {
            // another thread got here first
            exit_code = sig->group_exit_code;
        } else if (sig->group_exec_task) {
            exit_code = 0;
        } else {
            sig->group_exit_code = exit_code;
            sig->flags = SIGNAL_GROUP_EXIT;
            (void)zap_other_threads(current);
        }
        spin_unlock_irq(&sighand->siglock);
    }
    do_exit(exit_code);
}

long ksys_exit(int error_code) { do_exit(exit_status_from_code(error_code)); }

SYSCALL_DEFINE1(exit, int, error_code) { do_exit(exit_status_from_code(error_code)); }

long ksys_exit_group(int error_code) { do_group_exit(exit_status_from_code(error_code)); }

SYSCALL_DEFINE1(exit_group, int, error_code) { do_group_exit(exit_status_from_code(error_code)); }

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
        futex_exit_recursive(tsk);
        tsk->exit_state = EXIT_DEAD;
        refcount_inc(&tsk->rcu_users);
        do_task_dead();
    }
    do_exit(signr);
}
