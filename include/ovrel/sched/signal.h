#pragma once
// The signal state of processes: the per-process record (signal_struct), the
// shared action table (sighand_struct), their locking and the thread walks.
#include <ovrel/signal.h>
#include <ovrel/atomic.h>
#include <ovrel/hrtimer.h>
#include <ovrel/mutex.h>
#include <ovrel/pid.h>
#include <ovrel/posix-cpu-timers_types.h>
#include <ovrel/refcount.h>
#include <ovrel/rwsem.h>
#include <ovrel/sched.h>
#include <ovrel/spinlock.h>
#include <ovrel/wait.h>
#include <uapi/ovrel/resource.h>

// The action table, shared by the threads created with CLONE_SIGHAND.
struct sighand_struct {
    // Protects the actions, both pending sets of every thread sharing the
    // table, blocked, jobctl and the stop and exit fields of signal_struct;
    // taken with interrupts off (senders run in interrupt context).
    spinlock siglock;
    refcount_t count;              // tasks sharing the table
    wait_queue_head signalfd_wqh;  // signalfd readers; every generated signal wakes it
    k_sigaction action[_NSIG];     // index n-1 for signal n
    rcu_head rcu;
};

// Signals that arrive for the process, its group or session while a fork
// runs (the fork restarts when one of them matters).
struct multiprocess_signals {
    sigset_t signal;
    hlist_node node;
};

// Flags of signal_struct.flags.
#define SIGNAL_STOP_STOPPED 0x00000001U   // the group stop is complete
#define SIGNAL_STOP_CONTINUED 0x00000002U // continued; waiters may report it
#define SIGNAL_GROUP_EXIT 0x00000004U     // a group exit is in progress
#define SIGNAL_CLD_STOPPED 0x00000010U    // the parent must still be told of a stop
#define SIGNAL_CLD_CONTINUED 0x00000020U  // ... or of a continue
#define SIGNAL_UNKILLABLE 0x00000040U     // an init process
#define SIGNAL_CLD_MASK (SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED)
#define SIGNAL_STOP_MASK (SIGNAL_CLD_MASK | SIGNAL_STOP_STOPPED | SIGNAL_STOP_CONTINUED)
static_assert(SIGNAL_STOP_MASK == 0x33);

struct core_state;
struct tty_struct;

// The signal and process-wide state of a process (shared by its threads).
struct signal_struct {
    refcount_t sigcnt;           // references (threads plus holders)
    atomic_t live;               // threads that have not exited yet
    int nr_threads;
    int quick_threads;           // threads that have not entered do_exit (under siglock)
    list_head thread_head;       // all threads (task_struct.thread_node)
    wait_queue_head wait_chldexit; // waiters in wait4 and waitid
    // Where the last search for a thread to take a process-wide signal
    // ended; the next one starts here.
    task_struct *curr_target;
    sigpending shared_pending;
    hlist_head multiprocess;     // multiprocess_signals of forks in progress
    int group_exit_code;         // exit code of a group exit, or the stop signal
    int notify_count;            // threads exec still waits for
    task_struct *group_exec_task; // the thread replacing the process image
    int group_stop_count;        // threads that still have to stop
    unsigned int flags;          // SIGNAL_*
    core_state *core_state;      // set while a core dump is written
    unsigned int is_child_subreaper : 1;
    unsigned int has_child_subreaper : 1;

    // The real-time interval timer and its period (SIGALRM).
    hrtimer real_timer;
    ktime_t it_real_incr;
    // ---- CPU-time timers (posix-cpu-timers): the process clocks' timers,
    // the CPU interval timers (indexed by CPUCLOCK_PROF, CPUCLOCK_VIRT) and
    // the CPU limit, under the action table's siglock ----
    posix_cputimers posix_cputimers;
    cpu_itimer it[2];
    // The process's POSIX timers (timer_create), under their own lock.
    posix_timers_group posix_timers;

    // The process's pids by type (thread-group, process-group, session).
    pid *pids[PIDTYPE_MAX];
    tty_struct *tty; // the controlling terminal (counted)
    // The foreground group of the terminal the session lost at hangup.
    pid *tty_old_pgrp;
    int leader; // the process leads its session (process groups and sessions)

    // Accounting of the process's dead threads and of waited-for children.
    spinlock stats_lock;
    u64 utime, stime, cutime, cstime;
    u64 gtime, cgtime;
    unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
    unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
    unsigned long inblock, oublock, cinblock, coublock;
    unsigned long maxrss, cmaxrss;
    u64 sum_sched_runtime;

    struct rlimit rlim[RLIM_NLIMITS];

    short oom_score_adj;
    short oom_score_adj_min;
    // Held by exec while it replaces the credentials and by ptrace attach.
    mutex cred_guard_mutex;
    // Held for writing by exec while it switches address space and
    // credentials; readers see old or new, matching.
    rw_semaphore exec_update_lock;
    rcu_head rcu;
};

extern sighand_struct init_sighand;
extern signal_struct init_signals;
// Caches of the records (process creation allocates from them).
extern struct kmem_cache *sighand_cachep;
extern struct kmem_cache *signal_cachep;

// Sets a fresh signal_struct / sighand_struct to its empty state (process
// creation fills in what it copies).
void signal_struct_init(signal_struct *sig);
void sighand_struct_init(sighand_struct *sh);

// Replaces the stop bits of flags; a group exit keeps them (warning).
void signal_set_stop_flags(signal_struct *sig, unsigned int flags);
static inline bool signal_group_exit(const signal_struct *sig)
{
    return (sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exec_task != nullptr;
}

// The action table of the task locked (interrupts off, saved in *flags), or
// null when the task has released it.
sighand_struct *__lock_task_sighand(task_struct *task, unsigned long *flags) __no_thread_safety_analysis;
static inline sighand_struct *lock_task_sighand(task_struct *task, unsigned long *flags)
    __no_thread_safety_analysis // the lock is the table's, known only after the call
{
    return __lock_task_sighand(task, flags);
}
static inline void unlock_task_sighand(task_struct *task, unsigned long *flags)
    __no_thread_safety_analysis // pairs with lock_task_sighand
{
    spin_unlock_irqrestore(&task->sighand->siglock, *flags);
}

// Thread flag: restore saved_sigmask on the way back to user mode.
#define TIF_RESTORE_SIGMASK 20

// Thread walks of a process.
#define __for_each_thread(signal, t) list_for_each_entry_rcu(t, &(signal)->thread_head, thread_node)
#define for_each_thread(p, t) __for_each_thread((p)->signal, t)

static inline int signal_pending(task_struct *p)
{
    unsigned long f = __atomic_load_n(&p->thread_info.flags, __ATOMIC_RELAXED);
    return (f & ((1UL << TIF_SIGPENDING) | (1UL << TIF_NOTIFY_SIGNAL))) != 0;
}
bool fatal_signal_pending(task_struct *p);
static inline void set_tsk_thread_flag(task_struct *t, int bit)
{
    __atomic_fetch_or(&t->thread_info.flags, 1UL << bit, __ATOMIC_RELAXED);
}
// Sets the flag and answers whether it was set before.
static inline bool test_and_set_tsk_thread_flag(task_struct *t, int bit)
{
    return (__atomic_fetch_or(&t->thread_info.flags, 1UL << bit, __ATOMIC_SEQ_CST) >> bit) & 1;
}
static inline void clear_tsk_thread_flag(task_struct *t, int bit)
{
    __atomic_fetch_and(&t->thread_info.flags, ~(1UL << bit), __ATOMIC_RELAXED);
}
static inline bool test_tsk_thread_flag(const task_struct *t, int bit)
{
    return (__atomic_load_n(&t->thread_info.flags, __ATOMIC_RELAXED) >> bit) & 1;
}
// The saved mask is restored on the way back to user mode.
static inline void set_restore_sigmask(void) { set_tsk_thread_flag(current, TIF_RESTORE_SIGMASK); }
static inline void clear_restore_sigmask(void) { clear_tsk_thread_flag(current, TIF_RESTORE_SIGMASK); }
static inline bool test_restore_sigmask(void) { return test_tsk_thread_flag(current, TIF_RESTORE_SIGMASK); }
static inline bool test_and_clear_restore_sigmask(void)
{
    if (!test_restore_sigmask())
        return false;
    clear_restore_sigmask();
    return true;
}
static inline sigset_t *sigmask_to_save(void)
{
    return test_restore_sigmask() ? &current->saved_sigmask : &current->blocked;
}

// Resource limits of a task's process.
static inline unsigned long task_rlimit(const task_struct *t, unsigned int limit)
{
    return READ_ONCE(t->signal->rlim[limit].rlim_cur);
}
static inline unsigned long rlimit(unsigned int limit) { return task_rlimit(current, limit); }

// Ends the current task after an oops.
__noreturn void make_task_dead(int signr);
