// Exit notification, reparenting and release: an exiting thread hands its
// children to a new parent (another thread, a subreaper ancestor or the pid
// namespace's reaper), becomes a zombie or is released at once, and tells
// its parent; release_task removes a dead task from every table, and the
// record is freed after an RCU grace period.
//
// Locking: task_list_lock (write, interrupts off) around reparenting,
// zombie creation and notification and around release; a process's
// siglock nests inside it. Dead tasks collected under the lock are released
// after it is dropped.
#include <ovrel/posix-cpu-timers.h>
#include <ovrel/pid_namespace.h>
#include <ovrel/proc_fs.h>
#include <ovrel/tty.h>
#include <ovrel/sched/task.h>
#include <ovrel/bug.h>
#include <ovrel/cred.h>
#include <ovrel/kernel.h>
#include <ovrel/mm.h>
#include <ovrel/pid.h>
#include <ovrel/random.h>
#include <ovrel/rculist.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/signal.h>
#include <ovrel/user_namespace.h>

#include "exit_internal.h"
#include "fork_internal.h"

// A traced task whose tracer is not of its real parent's process.
static bool ptrace_reparented(task_struct *child) { return !same_thread_group(child->real_parent, child->parent); }

// ---- release ---------------------------------------------------------------------------

static void delayed_put_task_struct(rcu_head *rhp)
{
    task_struct *tsk = container_of(rhp, task_struct, rcu);
    // FIXME: probe instances and deferred performance events are flushed
    // here once they exist.
    put_task_struct(tsk);
}

void put_task_struct_rcu_user(task_struct *task)
{
    if (refcount_dec_and_test(&task->rcu_users))
        call_rcu(&task->rcu, delayed_put_task_struct);
}

void release_thread(task_struct *dead_task) {}

// Takes a dead thread out of the pid tables and the process lists.
static void __unhash_process(task_struct *p, bool group_dead) __requires(task_list_lock)
{
    nr_tasks--;
    detach_pid(p, PIDTYPE_PID);
    if (group_dead) {
        detach_pid(p, PIDTYPE_TGID);
        detach_pid(p, PIDTYPE_PGID);
        detach_pid(p, PIDTYPE_SID);
        list_del_rcu(&p->tasks);
        list_del_init(&p->sibling);
        process_count_dec();
    }
    list_del_rcu(&p->thread_group);
    list_del_rcu(&p->thread_node);
}

// The signal side of release: the thread's times go to its process, it
// leaves the thread lists and drops its share of the action table.
static void __exit_signal(task_struct *tsk) __requires(task_list_lock)
{
    signal_struct *sig = tsk->signal;
    bool group_dead = thread_group_leader(tsk);
    sighand_struct *sighand = tsk->sighand;
    tty_struct *tty = nullptr;

    spin_lock(&sighand->siglock);
    // CPU timers: the thread's, and with the last one the process's
    posix_cpu_timers_exit(tsk);
    if (group_dead)
        posix_cpu_timers_exit_group(tsk);
    if (group_dead) {
        tty = sig->tty;
        sig->tty = nullptr;
    } else {
        // an exec waiting for the other threads to go
        if (sig->notify_count > 0 && !--sig->notify_count)
            wake_up_process(sig->group_exec_task);
        if (tsk == sig->curr_target)
            sig->curr_target = next_thread(tsk);
    }
    add_device_randomness(&tsk->se.sum_exec_runtime, sizeof(tsk->se.sum_exec_runtime));

    spin_lock(&sig->stats_lock);
    sig->utime += tsk->utime;
    sig->stime += tsk->stime;
    sig->gtime += tsk->gtime;
    sig->min_flt += tsk->min_flt;
    sig->maj_flt += tsk->maj_flt;
    sig->nvcsw += tsk->nvcsw;
    sig->nivcsw += tsk->nivcsw;
    // FIXME: blocks read and written with I/O accounting.
    sig->sum_sched_runtime += tsk->se.sum_exec_runtime;
    sig->nr_threads--;
    __unhash_process(tsk, group_dead);
    spin_unlock(&sig->stats_lock);

    flush_sigqueue(&tsk->pending);
    tsk->sighand = nullptr;
    spin_unlock(&sighand->siglock);

    __cleanup_sighand(sighand);
    clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
    if (group_dead)
        flush_sigqueue(&sig->shared_pending);
    tty_kref_put(tty);
}

void release_task(task_struct *p)
{
    task_struct *leader;
    bool zap_leader;
repeat:
    // the process count of the task's user
    (void)dec_rlimit_ucounts(task_ucounts(p), UCOUNT_RLIMIT_NPROC, 1);
    // FIXME: cgroup references are released here.

    write_lock_irq(&task_list_lock);
    BUG_ON(!list_empty(&p->ptraced));
    // FIXME: a traced task is unlinked from its tracer here with ptrace.
    BUG_ON(!list_empty(&p->ptrace_entry));
    pid *thread_pid = get_pid(p->thread_pid);
    __exit_signal(p);

    // A thread that ends after its leader: the leader's parent may now be
    // told, and when it does not want zombies, the leader is released too.
    zap_leader = false;
    leader = p->group_leader;
    if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
        zap_leader = do_notify_parent(leader, leader->exit_signal);
        if (zap_leader)
            leader->exit_state = EXIT_DEAD;
    }
    write_unlock_irq(&task_list_lock);
    // FIXME: the secure-computing filters are released here once they exist.
    // The reaped thread's /proc directories go stale: drop their dentries.
    proc_flush_pid(thread_pid);
    put_pid(thread_pid);
    release_thread(p);
    put_task_struct_rcu_user(p);

    p = leader;
    if (unlikely(zap_leader))
        goto repeat;
}

bool thread_group_exited(pid *pid)
{
    rcu_read_lock();
    task_struct *task = pid_task(pid, PIDTYPE_PID);
    bool exited = !task || (READ_ONCE(task->exit_state) && thread_group_empty(task));
    rcu_read_unlock();
    return exited;
}

int get_nr_threads(task_struct *p) { return READ_ONCE(p->signal->nr_threads); }

bool thread_group_empty(task_struct *p) { return list_empty(&p->thread_group); }

bool current_is_single_threaded(void)
{
    task_struct *task = current, *g, *p;
    mm_struct *mm = task->mm;
    bool ret;

    if (atomic_read(&task->signal->live) != 1)
        return false;
    if (!mm || atomic_read(&mm->mm_users) == 1)
        return true;
    ret = false;
    rcu_read_lock();
    for_each_process(g) {
        if (g->flags & PF_KTHREAD)
            continue;
        for (p = g;;) {
            if (unlikely(p->mm == mm)) {
                if (p != task)
                    goto done;
            }
            if (likely(p->mm))
                break; // the other threads share it
            p = next_thread(p);
            if (p == g)
                break;
        }
    }
    ret = true;
done:
    rcu_read_unlock();
    return ret;
}

// ---- orphaned process groups -------------------------------------------------------------

// 0 as soon as one task of the group has a real parent in another group of
// the same session (skipping `ignored`, lone zombies and children of init).
int will_become_orphaned_pgrp(pid *pgrp, task_struct *ignored)
{
    task_struct *p;
    do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
        if ((p == ignored) || (p->exit_state && thread_group_empty(p)) || is_global_init(p->real_parent))
            continue;
        if (task_pgrp(p->real_parent) != pgrp && task_session(p->real_parent) == task_session(p))
            return 0;
    }
    while_each_pid_task(pgrp, PIDTYPE_PGID, p);
    return 1;
}

static bool has_stopped_jobs(pid *pgrp)
{
    task_struct *p;
    do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
        if (p->signal->flags & SIGNAL_STOP_STOPPED)
            return true;
    }
    while_each_pid_task(pgrp, PIDTYPE_PGID, p);
    return false;
}

// A stopped job that loses its last link to its session's other groups gets
// a hang-up and a continue. parent null: tsk's process exits.
static void kill_orphaned_pgrp(task_struct *tsk, task_struct *parent) __requires(task_list_lock)
{
    pid *pgrp = task_pgrp(tsk);
    task_struct *ignored_task = tsk;

    if (!parent)
        parent = tsk->real_parent;
    else
        ignored_task = nullptr; // a child is reparented: nothing is ignored
    if (task_pgrp(parent) != pgrp && task_session(parent) == task_session(tsk) &&
        will_become_orphaned_pgrp(pgrp, ignored_task) && has_stopped_jobs(pgrp)) {
        (void)__kill_pgrp_info(SIGHUP, SEND_SIG_PRIV, pgrp);
        (void)__kill_pgrp_info(SIGCONT, SEND_SIG_PRIV, pgrp);
    }
}

// ---- reparenting ---------------------------------------------------------------------------

static task_struct *find_alive_thread(task_struct *p)
{
    task_struct *t;
    for_each_thread(p, t) {
        if (!(t->flags & PF_EXITING))
            return t;
    }
    return nullptr;
}

// The pid namespace's reaper; when the father is it, another live thread
// of its process takes over.
static task_struct *find_child_reaper(task_struct *father, list_head *dead) __requires(task_list_lock)
{
    pid_namespace *pid_ns = task_active_pid_ns(father);
    task_struct *reaper = pid_ns->child_reaper;

    if (likely(reaper != father))
        return reaper;
    reaper = find_alive_thread(father);
    if (reaper) {
        pid_ns->child_reaper = reaper;
        return reaper;
    }
    // The init of a child pid namespace ends: every process of the
    // namespace is killed and waited for. The initial namespace's init
    // never gets here: its exit panics first.
    write_unlock_irq(&task_list_lock);
    task_struct *p, *n;
    list_for_each_entry_safe(p, n, dead, ptrace_entry) {
        list_del_init(&p->ptrace_entry);
        release_task(p);
    }
    zap_pid_ns_processes(pid_ns);
    write_lock_irq(&task_list_lock);
    return father;
}

// Another live thread of the father, else the nearest subreaper ancestor in
// the same pid namespace, else the reaper.
static task_struct *find_new_reaper(task_struct *father, task_struct *child_reaper)
{
    task_struct *thread = find_alive_thread(father);
    if (thread)
        return thread;

    if (father->signal->has_child_subreaper) {
        unsigned int ns_level = task_pid(father)->level;
        // only ancestors in the father's own namespace count; the reaper
        // stops the walk
        for (task_struct *reaper = father->real_parent;
             task_pid(reaper)->level == ns_level; reaper = reaper->real_parent) {
            if (reaper == &init_task)
                break;
            if (!reaper->signal->is_child_subreaper)
                continue;
            thread = find_alive_thread(reaper);
            if (thread)
                return thread;
        }
    }
    return child_reaper;
}

// A child moving to a parent in another process: its exit signal becomes
// SIGCHLD, a lone untraced zombie is reported to the new parent at once,
// and its process group may be orphaned.
static void reparent_leader(task_struct *father, task_struct *p, list_head *dead) __requires(task_list_lock)
{
    if (unlikely(p->exit_state == EXIT_DEAD))
        return;
    p->exit_signal = SIGCHLD;
    if (!p->ptrace && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
        if (do_notify_parent(p, p->exit_signal)) {
            p->exit_state = EXIT_DEAD;
            list_add(&p->ptrace_entry, dead);
        }
    }
    kill_orphaned_pgrp(p, father);
}

static void forget_original_parent(task_struct *father, list_head *dead) __requires(task_list_lock)
{
    task_struct *p, *t, *reaper;

    // FIXME: the father's tracees are detached here (exit_ptrace) with ptrace.
    reaper = find_child_reaper(father, dead);
    if (list_empty(&father->children))
        return;

    reaper = find_new_reaper(father, reaper);
    list_for_each_entry(p, &father->children, sibling) {
        for_each_thread(p, t) {
            RCU_INIT_POINTER(t->real_parent, reaper);
            BUG_ON((!t->ptrace) != (rcu_access_pointer(t->parent) == father));
            if (likely(!t->ptrace))
                t->parent = t->real_parent;
            if (t->pdeath_signal)
                (void)group_send_sig_info(t->pdeath_signal, SEND_SIG_NOINFO, t, PIDTYPE_TGID);
        }
        // a new parent in the same process keeps everything as it was
        if (!same_thread_group(reaper, father))
            reparent_leader(father, p, dead);
    }
    list_splice_tail_init(&father->children, &reaper->children);
}

void exit_notify(task_struct *tsk, bool group_dead)
{
    bool autoreap;
    task_struct *p, *n;
    LIST_HEAD(dead);

    write_lock_irq(&task_list_lock);
    forget_original_parent(tsk, &dead);

    if (group_dead)
        kill_orphaned_pgrp(tsk->group_leader, nullptr);

    tsk->exit_state = EXIT_ZOMBIE;
    if (unlikely(tsk->ptrace)) {
        int sig = thread_group_leader(tsk) && thread_group_empty(tsk) &&
                          !ptrace_reparented(tsk)
                      ? tsk->exit_signal
                      : SIGCHLD;
        autoreap = do_notify_parent(tsk, sig);
    } else if (thread_group_leader(tsk)) {
        // a leader with live threads stays a zombie until the last one goes
        autoreap = thread_group_empty(tsk) && do_notify_parent(tsk, tsk->exit_signal);
    } else {
        autoreap = true;
    }
    if (autoreap) {
        tsk->exit_state = EXIT_DEAD;
        list_add(&tsk->ptrace_entry, &dead);
    }
    // an exec waits for the old leader
    if (unlikely(tsk->signal->notify_count < 0))
        wake_up_process(tsk->signal->group_exec_task);
    write_unlock_irq(&task_list_lock);

    list_for_each_entry_safe(p, n, &dead, ptrace_entry) {
        list_del_init(&p->ptrace_entry);
        release_task(p);
    }
}
