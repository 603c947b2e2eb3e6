// Waiting for children: one engine (do_wait) behind wait4, waitid and the
// kernel's kernel_wait. It scans the caller's children (and, once ptrace
// exists, tracees) for the first with something to report, and otherwise
// sleeps on the process's wait_chldexit until an exit, stop or continue
// wakes it. Reaping a zombie adds its usage to the parent's totals and
// releases it.
//
// Locking: the scan runs under task_list_lock (read); every report path
// drops it before touching user memory, holding a task reference instead.
// A zombie is claimed by compare-and-exchange of exit_state, stop codes and
// the continued flag are consumed under the child's siglock.
#include <ovrel/pidfd.h>
#include <ovrel/err.h>
#include <ovrel/fcntl.h>
#include <ovrel/sched/task.h>
#include <ovrel/bug.h>
#include <ovrel/cred.h>
#include <ovrel/kernel.h>
#include <ovrel/pid.h>
#include <ovrel/resource.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/signal.h>
#include <ovrel/syscalls.h>
#include <ovrel/uaccess.h>
#include <ovrel/uidgid.h>
#include <ovrel/wait.h>

#include "exit_internal.h"

// One wait request.
struct wait_opts {
    int wo_type;          // PIDTYPE_PID, PIDTYPE_PGID or PIDTYPE_ANY_CHILD
    int wo_flags;         // the options
    pid *wo_pid;          // the pid to match (counted), or none
    waitid_info *wo_info; // the event for waitid, or none
    int wo_stat;          // the wait status for wait4
    rusage *wo_rusage;    // where the usage goes, or none
    wait_queue_entry child_wait;
    int notask_error;     // -ECHILD until some candidate was seen, then 0
};

static pid *task_pid_of_type(task_struct *task, int type)
{
    return type == PIDTYPE_PID ? task_pid(task) : task->signal->pids[type];
}

static bool eligible_pid(wait_opts *wo, task_struct *p)
{
    return wo->wo_type == PIDTYPE_ANY_CHILD || task_pid_of_type(p, wo->wo_type) == wo->wo_pid;
}

static int eligible_child(wait_opts *wo, bool ptrace, task_struct *p)
{
    if (!eligible_pid(wo, p))
        return 0;
    // __WCLONE asks for children whose exit signal is not SIGCHLD only;
    // tracers and __WALL take every kind
    if (ptrace || (wo->wo_flags & __WALL))
        return 1;
    if ((p->exit_signal != SIGCHLD) ^ !!(wo->wo_flags & __WCLONE))
        return 0;
    return 1;
}

// Where the task's stop code lives, or none.
static int *task_stopped_code(task_struct *p, bool ptrace)
{
    if (ptrace) {
        if (task_is_traced(p) && !(p->jobctl & JOBCTL_LISTENING))
            return &p->exit_code;
    } else {
        if (p->signal->flags & SIGNAL_STOP_STOPPED)
            return &p->signal->group_exit_code;
    }
    return nullptr;
}

static void wait_fill_rusage(wait_opts *wo, task_struct *p)
{
    // FIXME: the usage of the child and its children (getrusage with
    // RUSAGE_BOTH) once resource usage is collected; zeros until then.
    if (wo->wo_rusage)
        memset(wo->wo_rusage, 0, sizeof(*wo->wo_rusage));
    (void)p;
}

static uid_t wait_child_uid(task_struct *p)
{
    return from_kuid_munged(current_user_ns(), task_uid(p));
}

// Adds a dead process's totals to the reaping parent's children totals.
static void wait_account_child(task_struct *p)
{
    signal_struct *psig = current->signal;
    signal_struct *sig = p->signal;

    spin_lock_irq(&current->sighand->siglock);
    spin_lock(&psig->stats_lock);
    psig->cutime += p->utime + sig->utime + sig->cutime;
    psig->cstime += p->stime + sig->stime + sig->cstime;
    psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
    psig->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
    psig->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
    psig->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
    psig->cnivcsw += p->nivcsw + sig->nivcsw + sig->cnivcsw;
    psig->cinblock += sig->inblock + sig->cinblock;
    psig->coublock += sig->oublock + sig->coublock;
    unsigned long maxrss = max(sig->maxrss, sig->cmaxrss);
    if (psig->cmaxrss < maxrss)
        psig->cmaxrss = maxrss;
    spin_unlock(&psig->stats_lock);
    spin_unlock_irq(&current->sighand->siglock);
}

// A zombie: report it and, unless WNOWAIT, reap it. Called with
// task_list_lock (read) held; drops it when it reports.
static int wait_task_zombie(wait_opts *wo, task_struct *p) __no_thread_safety_analysis
{
    int state, status;
    pid_t pid = task_pid_vnr(p);
    uid_t uid = wait_child_uid(p);

    if (!(wo->wo_flags & WEXITED))
        return 0;

    if (unlikely(wo->wo_flags & WNOWAIT)) {
        status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
        get_task_struct(p);
        read_unlock(&task_list_lock);
        wait_fill_rusage(wo, p);
        put_task_struct(p);
        goto out_info;
    }
    // only one waiter claims the zombie
    state = (p->ptrace && thread_group_leader(p) && p->real_parent != p->parent) ? EXIT_TRACE : EXIT_DEAD;
    {
        int expected = EXIT_ZOMBIE;
        if (!__atomic_compare_exchange_n(&p->exit_state, &expected, state, false, __ATOMIC_SEQ_CST,
                                         __ATOMIC_RELAXED))
            return 0;
    }
    read_unlock(&task_list_lock);

    if (state == EXIT_DEAD && thread_group_leader(p))
        wait_account_child(p);
    wait_fill_rusage(wo, p);
    status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
    wo->wo_stat = status;

    if (state == EXIT_TRACE) {
        // FIXME: with ptrace the tracer unlinks the task here and its real
        // parent is notified; until then nothing is ever in EXIT_TRACE.
        write_lock_irq(&task_list_lock);
        p->exit_state = EXIT_ZOMBIE;
        write_unlock_irq(&task_list_lock);
    }
    if (state == EXIT_DEAD)
        release_task(p);

out_info:
    if (wo->wo_info) {
        wait_info_from_exit_status(status, &wo->wo_info->cause, &wo->wo_info->status);
        wo->wo_info->pid = pid;
        wo->wo_info->uid = uid;
    }
    return pid;
}

// A stopped child, once per stop (unless WNOWAIT). Drops task_list_lock
// when it reports.
static int wait_task_stopped(wait_opts *wo, bool ptrace, task_struct *p) __no_thread_safety_analysis
{
    int *p_code, exit_code = 0;
    pid_t pid;
    uid_t uid = 0;

    // a natural parent needs WUNTRACED; a tracer always sees stops
    if (!ptrace && !(wo->wo_flags & WUNTRACED))
        return 0;
    if (!task_stopped_code(p, ptrace))
        return 0;

    spin_lock_irq(&p->sighand->siglock);
    p_code = task_stopped_code(p, ptrace);
    if (unlikely(!p_code))
        goto unlock_sig;
    exit_code = *p_code;
    if (!exit_code)
        goto unlock_sig;
    if (!(wo->wo_flags & WNOWAIT))
        *p_code = 0;
    uid = wait_child_uid(p);
unlock_sig:
    spin_unlock_irq(&p->sighand->siglock);
    if (!exit_code)
        return 0;

    get_task_struct(p);
    pid = task_pid_vnr(p);
    read_unlock(&task_list_lock);
    wait_fill_rusage(wo, p);
    put_task_struct(p);

    if (likely(!(wo->wo_flags & WNOWAIT)))
        wo->wo_stat = wait_stopped_status(exit_code);
    if (wo->wo_info) {
        wo->wo_info->cause = ptrace ? CLD_TRAPPED : CLD_STOPPED;
        wo->wo_info->status = exit_code;
        wo->wo_info->pid = pid;
        wo->wo_info->uid = uid;
    }
    return pid;
}

// A continued child, once (unless WNOWAIT). Drops task_list_lock when it
// reports.
static int wait_task_continued(wait_opts *wo, task_struct *p) __no_thread_safety_analysis
{
    pid_t pid;
    uid_t uid;

    if (!(wo->wo_flags & WCONTINUED))
        return 0;
    if (!(p->signal->flags & SIGNAL_STOP_CONTINUED))
        return 0;

    spin_lock_irq(&p->sighand->siglock);
    if (!(p->signal->flags & SIGNAL_STOP_CONTINUED)) {
        spin_unlock_irq(&p->sighand->siglock);
        return 0;
    }
    if (!(wo->wo_flags & WNOWAIT))
        p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
    uid = wait_child_uid(p);
    spin_unlock_irq(&p->sighand->siglock);

    pid = task_pid_vnr(p);
    get_task_struct(p);
    read_unlock(&task_list_lock);
    wait_fill_rusage(wo, p);
    put_task_struct(p);

    if (wo->wo_info) {
        wo->wo_info->cause = CLD_CONTINUED;
        wo->wo_info->status = SIGCONT;
        wo->wo_info->pid = pid;
        wo->wo_info->uid = uid;
    } else {
        wo->wo_stat = WAIT_CONTINUED_STATUS;
    }
    return pid;
}

// 0: go on scanning; otherwise the answer, with task_list_lock dropped.
static int wait_consider_task(wait_opts *wo, bool ptrace, task_struct *p) __no_thread_safety_analysis
{
    int exit_state = READ_ONCE(p->exit_state);
    int ret;

    if (unlikely(exit_state == EXIT_DEAD))
        return 0;
    ret = eligible_child(wo, ptrace, p);
    if (!ret)
        return ret;
    if (unlikely(exit_state == EXIT_TRACE)) {
        // the tracer hands it over later
        if (likely(!ptrace))
            wo->notask_error = 0;
        return 0;
    }
    // FIXME: a natural child traced by a thread of our own process is
    // treated as a tracee, with ptrace.

    if (exit_state == EXIT_ZOMBIE) {
        // a leader whose threads still run is reported once they are gone
        if (!(p->ptrace && !ptrace) && !(thread_group_leader(p) && !thread_group_empty(p)))
            return wait_task_zombie(wo, p);
        if (likely(!ptrace) || (wo->wo_flags & (WCONTINUED | WEXITED)))
            wo->notask_error = 0;
    } else {
        wo->notask_error = 0;
    }

    ret = wait_task_stopped(wo, ptrace, p);
    if (ret)
        return ret;
    return wait_task_continued(wo, p);
}

static int do_wait_thread(wait_opts *wo, task_struct *tsk) __no_thread_safety_analysis
{
    task_struct *p;
    list_for_each_entry(p, &tsk->children, sibling) {
        int ret = wait_consider_task(wo, false, p);
        if (ret)
            return ret;
    }
    return 0;
}

static int ptrace_do_wait(wait_opts *wo, task_struct *tsk) __no_thread_safety_analysis
{
    task_struct *p;
    list_for_each_entry(p, &tsk->ptraced, ptrace_entry) {
        int ret = wait_consider_task(wo, true, p);
        if (ret)
            return ret;
    }
    return 0;
}

static bool is_effectively_child(wait_opts *wo, bool ptrace, task_struct *target)
{
    task_struct *parent = !ptrace ? target->real_parent : target->parent;
    return current == parent || (!(wo->wo_flags & __WNOTHREAD) && same_thread_group(current, parent));
}

// A single pid: its process as a child, its thread as a tracee.
static int do_wait_pid(wait_opts *wo) __no_thread_safety_analysis
{
    task_struct *target = pid_task(wo->wo_pid, PIDTYPE_TGID);
    int retval;
    if (target && is_effectively_child(wo, false, target)) {
        retval = wait_consider_task(wo, false, target);
        if (retval)
            return retval;
    }
    target = pid_task(wo->wo_pid, PIDTYPE_PID);
    if (target && target->ptrace && is_effectively_child(wo, true, target)) {
        retval = wait_consider_task(wo, true, target);
        if (retval)
            return retval;
    }
    return 0;
}

static int child_wait_callback(wait_queue_entry *wait, unsigned mode, int sync, void *key)
{
    wait_opts *wo = container_of(wait, wait_opts, child_wait);
    task_struct *p = (task_struct *)key;

    if (!eligible_pid(wo, p))
        return 0;
    if ((wo->wo_flags & __WNOTHREAD) && wait->private_ != p->parent)
        return 0;
    return default_wake_function(wait, mode, sync, key);
}

void __wake_up_parent(task_struct *p, task_struct *parent)
{
    __wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, p);
}

// The report paths drop task_list_lock themselves when they answer.
static long do_wait(wait_opts *wo) __no_thread_safety_analysis
{
    long retval;

    // FIXME: the sched_process_wait trace event is emitted here.
    init_waitqueue_func_entry(&wo->child_wait, child_wait_callback);
    wo->child_wait.private_ = current;
    add_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);

repeat:
    wo->notask_error = -ECHILD;
    if ((wo->wo_type < PIDTYPE_ANY_CHILD) &&
        (!wo->wo_pid || !pid_has_task(wo->wo_pid, (pid_type)wo->wo_type)))
        goto notask;

    set_current_state(TASK_INTERRUPTIBLE);
    read_lock(&task_list_lock);
    if (wo->wo_type == PIDTYPE_PID) {
        retval = do_wait_pid(wo);
        if (retval)
            goto end;
    } else {
        task_struct *tsk = current;
        do {
            retval = do_wait_thread(wo, tsk);
            if (retval)
                goto end;
            retval = ptrace_do_wait(wo, tsk);
            if (retval)
                goto end;
            if (wo->wo_flags & __WNOTHREAD)
                break;
            tsk = next_thread(tsk);
        } while (tsk != current);
    }
    read_unlock(&task_list_lock);

notask:
    retval = wo->notask_error;
    if (!retval && !(wo->wo_flags & WNOHANG)) {
        retval = -ERESTARTSYS;
        if (!signal_pending(current)) {
            schedule();
            goto repeat;
        }
    }
end:
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
    return retval;
}

// The pid a request names: the caller's own process group for a 0 group.
static pid *wait_lookup_pid(int type, pid_t nr)
{
    if (type == PIDTYPE_ANY_CHILD)
        return nullptr;
    if (type == PIDTYPE_PGID && nr == 0)
        return get_task_pid(current, PIDTYPE_PGID);
    return find_get_pid(nr);
}

long kernel_waitid(int which, pid_t upid, waitid_info *infop, int options, rusage *ru)
{
    wait_opts wo = {};
    int type;
    pid_t nr;
    long ret = waitid_options_check(options);
    if (ret)
        return ret;
    ret = waitid_selector(which, upid, &type, &nr);
    if (ret)
        return ret;
    wo.wo_flags = options;
    if (which == P_PIDFD) {
        // the pidfd's process; a non-blocking pidfd does not wait
        unsigned int f_flags = 0;
        pid *p = pidfd_get_pid((unsigned int)upid, &f_flags);
        if (IS_ERR(p))
            return PTR_ERR(p);
        wo.wo_pid = p;
        if (f_flags & O_NONBLOCK)
            wo.wo_flags |= WNOHANG;
    } else {
        wo.wo_pid = wait_lookup_pid(type, nr);
    }
    wo.wo_type = type;
    wo.wo_info = infop;
    wo.wo_rusage = ru;
    ret = do_wait(&wo);
    put_pid(wo.wo_pid);
    return ret;
}

long kernel_wait4(pid_t upid, int __user *stat_addr, int options, rusage *ru)
{
    wait_opts wo = {};
    int type;
    pid_t nr;
    long ret = wait4_options_check(options);
    if (ret)
        return ret;
    ret = wait4_selector(upid, &type, &nr);
    if (ret)
        return ret;
    wo.wo_type = type;
    wo.wo_pid = wait_lookup_pid(type, nr);
    wo.wo_flags = options | WEXITED;
    wo.wo_rusage = ru;
    ret = do_wait(&wo);
    put_pid(wo.wo_pid);
    if (ret > 0 && stat_addr && put_user(wo.wo_stat, stat_addr))
        ret = -EFAULT;
    return ret;
}

int kernel_wait(pid_t pid, int *stat)
{
    wait_opts wo = {};
    wo.wo_type = PIDTYPE_PID;
    wo.wo_pid = find_get_pid(pid);
    wo.wo_flags = WEXITED;
    int ret = (int)do_wait(&wo);
    if (ret > 0 && wo.wo_stat && stat)
        *stat = wo.wo_stat;
    put_pid(wo.wo_pid);
    return ret;
}

long ksys_wait4(pid_t upid, int __user *stat_addr, int options, rusage __user *ru)
{
    rusage r;
    long err = kernel_wait4(upid, stat_addr, options, ru ? &r : nullptr);
    if (err > 0 && ru && copy_to_user(ru, &r, sizeof(r)))
        return -EFAULT;
    return err;
}

SYSCALL_DEFINE4(wait4, pid_t, upid, int __user *, stat_addr, int, options, rusage __user *, ru)
{
    return ksys_wait4(upid, stat_addr, options, ru);
}

SYSCALL_DEFINE5(waitid, int, which, pid_t, upid, siginfo_t __user *, infop, int, options, rusage __user *, ru)
{
    rusage r;
    waitid_info info = {};
    long err = kernel_waitid(which, upid, &info, options, ru ? &r : nullptr);
    int signo = 0;

    if (err > 0) {
        signo = SIGCHLD;
        err = 0;
        if (ru && copy_to_user(ru, &r, sizeof(r)))
            return -EFAULT;
    }
    if (!infop)
        return err;
    // the six fields waitid reports; zeros when nothing was reported
    struct {
        int signo, errno_val, code, pad, pid;
        uid_t uid;
        int status;
    } rec = {signo, 0, info.cause, 0, info.pid, info.uid, info.status};
    static_assert(__builtin_offsetof(decltype(rec), pid) == 16 && __builtin_offsetof(decltype(rec), status) == 24);
    if (copy_to_user(infop, &rec, sizeof(rec)))
        return -EFAULT;
    return err;
}
