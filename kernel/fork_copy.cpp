// Building a new task as a copy of the caller: the clone request's checks,
// credentials, signal handlers and the signal record, the address space,
// the pid, and linking the task into the process tree. The new task is
// left unwoken for the caller.
//
// Locking: task_list_lock (write, interrupts off) and then the caller's
// siglock while the task is linked; the last checks (pid namespace still
// open, no fatal signal for the caller) run under both, so a dying
// namespace or a killed caller never gains a linked child.
#include <ovrel/pidfd.h>
#include <ovrel/fdtable.h>
#include <ovrel/fcntl.h>
#include <ovrel/tty.h>
#include <ovrel/futex.h>
#include <ovrel/fdtable.h>
#include <ovrel/fs_struct.h>
#include <ovrel/sched/task.h>
#include <ovrel/bug.h>
#include <ovrel/capability.h>
#include <ovrel/cred.h>
#include <ovrel/err.h>
#include <ovrel/kernel.h>
#include <ovrel/kthread.h>
#include <ovrel/mm.h>
#include <ovrel/percpu.h>
#include <ovrel/pid.h>
#include <ovrel/printk.h>
#include <ovrel/rculist.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/signal.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/timekeeping.h>
#include <ovrel/uaccess.h>
#include <ovrel/user_namespace.h>
#include <ovrel/nsproxy.h>
#include <ovrel/posix-cpu-timers.h>

#include "fork_internal.h"

DEFINE_RWLOCK(task_list_lock);
int nr_tasks __guarded_by(task_list_lock);
unsigned long total_forks __guarded_by(task_list_lock);
int unprivileged_userns_clone = 1;
// Thread-group leaders created on each CPU (less those that ended there).
static DEFINE_PER_CPU(unsigned long, process_counts);

int nr_processes(void)
{
    long total = 0;
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
        total += (long)per_cpu(process_counts, cpu);
    return (int)total;
}

// Both changes run under task_list_lock with interrupts off.
void process_count_dec(void) { (*this_cpu_ptr(&process_counts))--; }

// ---- resources: signal handlers, the signal record, the address space ----------------

static int copy_sighand(u64 clone_flags, task_struct *tsk)
{
    if (clone_flags & CLONE_SHARE_SIGHAND) {
        refcount_inc(&current->sighand->count);
        return 0;
    }
    // lock and wait queue come from the cache's constructor
    sighand_struct *sig = (sighand_struct *)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);
    RCU_INIT_POINTER(tsk->sighand, sig);
    if (!sig)
        return -ENOMEM;
    refcount_set(&sig->count, 1);
    spin_lock_irq(&current->sighand->siglock);
    memcpy(sig->action, current->sighand->action, sizeof(sig->action));
    spin_unlock_irq(&current->sighand->siglock);
    if (clone_flags & CLONE_RESET_SIGHAND)
        flush_signal_handlers(tsk, 0);
    return 0;
}

void __cleanup_sighand(sighand_struct *sighand)
{
    if (refcount_dec_and_test(&sighand->count)) {
        // FIXME: signalfd's clean-up of the table comes with signalfd.
        kmem_cache_free(sighand_cachep, sighand);
    }
}

static int copy_signal(u64 clone_flags, task_struct *tsk)
{
    if (clone_flags & CLONE_SAME_GROUP)
        return 0;
    signal_struct *sig = (signal_struct *)kmem_cache_alloc(signal_cachep, GFP_KERNEL);
    tsk->signal = sig;
    if (!sig)
        return -ENOMEM;
    // counts 1, empty queues and lists, the real-time interval timer
    signal_struct_init(sig);
    sig->quick_threads = 1;
    list_add_tail_rcu(&tsk->thread_node, &sig->thread_head);
    sig->curr_target = tsk;

    task_lock(current->group_leader);
    memcpy(sig->rlim, current->signal->rlim, sizeof(sig->rlim));
    task_unlock(current->group_leader);
    // CPU timers: none carry over, the CPU limit does.
    posix_cputimers_group_init(&sig->posix_cputimers, sig->rlim[RLIMIT_CPU].rlim_cur);
    // FIXME: the terminal audit state and the autogroup are inherited here
    // once they exist.
    sig->oom_score_adj = current->signal->oom_score_adj;
    sig->oom_score_adj_min = current->signal->oom_score_adj_min;
    return 0;
}

static int copy_mm(u64 clone_flags, task_struct *tsk)
{
    tsk->min_flt = tsk->maj_flt = 0;
    tsk->nvcsw = tsk->nivcsw = 0;
    tsk->mm = nullptr;
    tsk->active_mm = nullptr;

    // kernel threads borrow whatever address space is live
    mm_struct *oldmm = current->mm;
    if (!oldmm)
        return 0;
    mm_struct *mm;
    if (clone_flags & CLONE_SHARE_VM) {
        mmget(oldmm);
        mm = oldmm;
    } else {
        mm = dup_mm(tsk, oldmm);
        if (!mm)
            return -ENOMEM;
    }
    tsk->mm = mm;
    tsk->active_mm = mm;
    return 0;
}

// The caller's facts the flag checks need.
static void clone_caller_facts(clone_caller_state *st)
{
    st->may_create_userns = unprivileged_userns_clone || capable(CAP_SYS_ADMIN);
    st->unkillable = (current->signal->flags & SIGNAL_UNKILLABLE) != 0;
    // a thread must live in its process's pid namespace
    st->pid_ns_differs = current->nsproxy &&
                         current->nsproxy->pid_ns_for_children != task_active_pid_ns(current);
    // FIXME: the time namespace for children differs from the caller's own
    // once time namespaces exist.
    st->time_ns_differs = false;
}

// The process-count limit of step 5: over the soft RLIMIT_NPROC unless the
// child's user is root or the caller is privileged.
static bool nproc_over_limit(task_struct *p)
{
    if (!is_rlimit_overlimit(task_ucounts(p), UCOUNT_RLIMIT_NPROC, READ_ONCE(current->signal->rlim[RLIMIT_NPROC].rlim_cur)))
        return false;
    if (task_cred_xxx(p, user) == INIT_USER)
        return false;
    return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN);
}

// ---- copy_process ------------------------------------------------------------------------

task_struct *copy_process(pid *pid, int trace, int node, kernel_clone_args *args)
{
    int pidfd = -1, retval;
    file *pidfile = nullptr;
    task_struct *p;
    multiprocess_signals delayed;
    const u64 clone_flags = args->flags;

    {
        clone_caller_state st;
        clone_caller_facts(&st);
        retval = clone_flags_check(clone_flags, &st);
        if (retval)
            return (task_struct *)ERR_PTR(retval);
    }

    // Signals to the process, its group or session that arrive while the
    // copy runs are collected in `delayed` and given to the child too.
    sigemptyset(&delayed.signal);
    INIT_HLIST_NODE(&delayed.node);
    spin_lock_irq(&current->sighand->siglock);
    if (!(clone_flags & CLONE_SAME_GROUP))
        hlist_add_head(&delayed.node, &current->signal->multiprocess);
    recalc_sigpending();
    spin_unlock_irq(&current->sighand->siglock);
    retval = -ERESTARTNOINTR;
    if (task_sigpending(current))
        goto fork_out;

    retval = -ENOMEM;
    if (node == -1)
        node = tsk_fork_get_node(current);
    p = dup_task_struct(current, node);
    if (!p)
        goto fork_out;
    p->flags &= ~PF_KTHREAD;
    if (args->kthread)
        p->flags |= PF_KTHREAD;
    if (args->io_thread) {
        p->flags |= PF_IO_WORKER;
        // an I/O worker takes only the kill and stop signals
        siginitsetinv(&p->blocked, sigmask(SIGKILL) | sigmask(SIGSTOP));
    }
    if (args->name)
        strscpy(p->comm, args->name, sizeof(p->comm));
    p->set_child_tid = (clone_flags & CLONE_STORE_CHILD_TID) ? args->child_tid : nullptr;
    p->clear_child_tid = (clone_flags & CLONE_CLEAR_CHILD_TID) ? args->child_tid : nullptr;
    p->pi_waiters = RB_ROOT_CACHED;
    p->pi_blocked_on = nullptr;
    p->task_work_list = nullptr; // work queued on the parent stays the parent's
    // CPU timers: the thread's own start empty
    posix_cputimers_init(&p->posix_cputimers);
    clear_posix_cputimers_work(p);
    p->pi_top_task = nullptr;
    // nothing linked from the parent's lists survives in the copy; the
    // signal record and handler table stay the parent's until copied
    INIT_LIST_HEAD(&p->thread_node);
    INIT_LIST_HEAD(&p->thread_group);

    retval = copy_creds(p, clone_flags);
    if (retval < 0)
        goto bad_fork_free;

    retval = -EAGAIN;
    if (nproc_over_limit(p))
        goto bad_fork_cleanup_count;
    current->flags &= ~PF_NPROC_OVER;
    // unlocked: concurrent creations may pass the test together
    if (READ_ONCE(nr_tasks) >= max_threads)
        goto bad_fork_cleanup_count;

    p->flags &= ~(PF_IDLE | PF_WQ_WORKER | PF_USED_SUPERPRIV | PF_NO_SETAFFINITY);
    p->flags |= PF_FORKNOEXEC;
    if (args->idle)
        p->flags |= PF_IDLE;
    INIT_LIST_HEAD(&p->children);
    INIT_LIST_HEAD(&p->sibling);
    p->vfork_done = nullptr;
    // the copy may have caught the parent's lock held by a waker
    spin_lock_init(&p->pi_lock);
    spin_lock_init(&p->alloc_lock);
    // the copy took the parent's lock word as it was, held or not
    spin_lock_init(&p->pi_lock);
    init_sigpending(&p->pending);
    p->utime = p->stime = p->gtime = 0;
    p->prev_cputime = {};
    p->timer_slack_ns = current->timer_slack_ns;
    p->default_timer_slack_ns = current->timer_slack_ns;
    p->trc_ipi_to_cpu = -1;
    INIT_LIST_HEAD(&p->trc_holdout_list);
    INIT_LIST_HEAD(&p->trc_blkd_node);
    p->exit_state = 0;
    p->exit_code = 0;
    p->worker_private = nullptr;
    if (args->kthread && !set_kthread_struct(p)) {
        retval = -EAGAIN;
        goto bad_fork_cleanup_count;
    }
    // FIXME: delay accounting, I/O accounting, CPU-timer bases, the audit
    // context, cgroups and the NUMA memory policy are reset or copied here
    // once those subsystems exist.

    retval = sched_fork(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_kthread;
    // FIXME: performance events, the audit record, System V semaphore undo
    // lists and the security blob are set up here once they exist.
    retval = copy_sighand(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_sighand;
    retval = copy_signal(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_signal;
    retval = copy_fs(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_signal;
    retval = copy_files(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_fs;
    retval = copy_mm(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_files;
    retval = copy_namespaces(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_mm;
    // FIXME: the I/O context comes with its subsystem.
    retval = copy_thread(p, args);
    if (retval)
        goto bad_fork_cleanup_namespaces;

    if (pid != &init_struct_pid) {
        // in the namespace the set names for children
        pid = alloc_pid(p->nsproxy->pid_ns_for_children, args->set_tid, args->set_tid_size);
        if (IS_ERR(pid)) {
            retval = (int)PTR_ERR(pid);
            goto bad_fork_cleanup_namespaces;
        }
    }
    if (clone_flags & CLONE_RETURN_PIDFD) {
        // the pidfd: reserved and made now, installed once the
        // child exists
        retval = __pidfd_prepare(pid, O_RDWR | O_CLOEXEC, &pidfile);
        if (retval < 0)
            goto bad_fork_put_pid;
        pidfd = retval;
        retval = put_user(pidfd, args->pidfd);
        if (retval)
            goto bad_fork_put_pid;
    }

    // a process created with a shared address space but not as a thread or
    // for vfork starts without the parent's alternate signal stack
    if ((clone_flags & (CLONE_SHARE_VM | CLONE_VFORK_WAIT)) == CLONE_SHARE_VM) {
        p->sas_ss_sp = 0;
        p->sas_ss_size = 0;
        p->sas_ss_flags = SS_DISABLE;
    }
    futex_init_task(p);
    // FIXME: single-stepping and the tracing bits with ptrace.
    p->pid = pid_nr(pid);
    if (clone_flags & CLONE_SAME_GROUP) {
        p->group_leader = current->group_leader;
        p->tgid = current->tgid;
    } else {
        p->group_leader = p;
        p->tgid = p->pid;
    }
    p->pdeath_signal = 0;
    p->exit_signal = -1;

    p->start_time = ktime_get_ns();
    p->start_boottime = ktime_get_boottime_ns();

    // From here on nothing waits on user space.
    write_lock_irq(&task_list_lock);
    if (clone_flags & (CLONE_SIBLING | CLONE_SAME_GROUP)) {
        p->real_parent = current->real_parent;
        p->parent_exec_id = current->parent_exec_id;
        p->exit_signal = (clone_flags & CLONE_SAME_GROUP) ? -1 : current->group_leader->exit_signal;
    } else {
        p->real_parent = current;
        p->parent_exec_id = current->self_exec_id;
        p->exit_signal = args->exit_signal;
    }
    spin_lock(&current->sighand->siglock);

    // the namespace may have stopped taking tasks, the caller may be dying
    if (pid != &init_struct_pid && !(pid->numbers[pid->level].ns->pid_allocated & PIDNS_ADDING)) {
        retval = -ENOMEM;
        goto bad_fork_unlock;
    }
    if (fatal_signal_pending(current)) {
        retval = -EINTR;
        goto bad_fork_unlock;
    }
    // nothing fails after this point

    // FIXME: the secure-computing filter and mode are copied here with
    // seccomp; the no-new-privileges bit rides in atomic_flags already.
    for (int i = 0; i < PIDTYPE_MAX; i++)
        INIT_HLIST_NODE(&p->pid_links[i]);
    if (likely(p->pid)) {
        // FIXME: CLONE_KEEP_TRACED and tracer events link the child to the
        // caller's tracer once ptrace exists.
        INIT_LIST_HEAD(&p->ptraced);
        INIT_LIST_HEAD(&p->ptrace_entry);
        p->jobctl = 0;
        p->ptrace = 0;
        p->parent = p->real_parent;
        p->ptracer_cred = nullptr;
        (void)trace;

        p->thread_pid = pid;
        if (thread_group_leader(p)) {
            signal_struct *sig = p->signal;
            sig->pids[PIDTYPE_TGID] = pid;
            sig->pids[PIDTYPE_PGID] = task_pgrp(current);
            sig->pids[PIDTYPE_SID] = task_session(current);
            pid_namespace *ns = pid->numbers[pid->level].ns;
            if (pid->numbers[pid->level].nr == 1) {
                ns->child_reaper = p;
                sig->flags |= SIGNAL_UNKILLABLE;
            }
            sig->shared_pending.signal = delayed.signal;
            sig->tty = tty_kref_get(current->signal->tty);
            sig->has_child_subreaper = p->real_parent->signal->has_child_subreaper ||
                                       p->real_parent->signal->is_child_subreaper;
            list_add_tail(&p->sibling, &p->real_parent->children);
            list_add_tail_rcu(&p->tasks, &init_task.tasks);
            attach_pid(p, PIDTYPE_TGID);
            attach_pid(p, PIDTYPE_PGID);
            attach_pid(p, PIDTYPE_SID);
            (*this_cpu_ptr(&process_counts))++;
        } else {
            signal_struct *sig = current->signal;
            sig->nr_threads++;
            sig->quick_threads++;
            atomic_inc(&sig->live);
            refcount_inc(&sig->sigcnt);
            task_join_group_stop(p);
            list_add_tail_rcu(&p->thread_group, &p->group_leader->thread_group);
            list_add_tail_rcu(&p->thread_node, &sig->thread_head);
        }
        attach_pid(p, PIDTYPE_PID);
        nr_tasks++;
    }
    total_forks++;
    hlist_del_init(&delayed.node);
    spin_unlock(&current->sighand->siglock);
    write_unlock_irq(&task_list_lock);

    sched_post_fork(p);
    // FIXME: the process-event connector, cgroups, performance events, the
    // task_newtask trace event and uprobes are told here once they exist.

    if (p->mm && (clone_flags & (CLONE_SHARE_VM | CLONE_SAME_GROUP | CLONE_VFORK_WAIT)) == CLONE_SHARE_VM) {
        // FIXME: under the lock that serialises "oom_score_adj" writes, once
        // that file exists.
        __atomic_fetch_or(&p->mm->flags, 1UL << MMF_MULTIPROCESS, __ATOMIC_RELAXED);
        p->signal->oom_score_adj = current->signal->oom_score_adj;
        p->signal->oom_score_adj_min = current->signal->oom_score_adj_min;
    }
    if (pidfile)
        fd_install((unsigned int)pidfd, pidfile);
    return p;

bad_fork_unlock:
    spin_unlock(&current->sighand->siglock);
    write_unlock_irq(&task_list_lock);
bad_fork_put_pid:
    if (pidfile) {
        fput(pidfile);
        put_unused_fd((unsigned int)pidfd);
    }
    if (pid != &init_struct_pid)
        free_pid(pid);
bad_fork_cleanup_namespaces:
    exit_task_namespaces(p);
bad_fork_cleanup_mm:
    if (p->mm) {
        mm_struct *mm = p->mm;
        p->mm = nullptr;
        // FIXME: clear the address space's owner when it is this task
        mmput(mm);
    }
bad_fork_cleanup_files:
    exit_files(p); // drops the table copied or shared above
bad_fork_cleanup_fs:
    exit_fs(p); // drops the record copied or shared above
bad_fork_cleanup_signal:
    if (!(clone_flags & CLONE_SAME_GROUP) && p->signal)
        free_signal_struct(p->signal);
bad_fork_cleanup_sighand:
    if (p->sighand)
        __cleanup_sighand(p->sighand);
    sched_cancel_fork(p);
bad_fork_cleanup_kthread:
    if (p->flags & PF_KTHREAD)
        free_kthread_struct(p);
bad_fork_cleanup_count:
    (void)dec_rlimit_ucounts(task_ucounts(p), UCOUNT_RLIMIT_NPROC, 1);
    exit_creds(p);
bad_fork_free:
    WRITE_ONCE(p->__state, TASK_DEAD);
    p->flags &= ~PF_KTHREAD;
    put_task_stack(p);
    call_rcu(&p->rcu, __delayed_free_task);
fork_out:
    spin_lock_irq(&current->sighand->siglock);
    hlist_del_init(&delayed.node);
    spin_unlock_irq(&current->sighand->siglock);
    return (task_struct *)ERR_PTR(retval);
}
