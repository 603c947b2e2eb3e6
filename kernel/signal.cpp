// Signal state: the initial records, the record cache and its charging
// against the pending-signal limit, the pending flag, the signal wake-up,
// the locking of a task's action table and the maintenance of the queues.
#include <ovrel/sched/signal.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/jiffies.h>
#include <ovrel/kstrtox.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/ratelimit.h>
#include <ovrel/rcupdate.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include "signal_internal.h"
#include <ovrel/sysctl.h>

// ---- the initial process's records ------------------------------------------------

sighand_struct init_sighand = {
    .siglock = {{0}},
    .count = REFCOUNT_INIT(1),
    .signalfd_wqh = __WAIT_QUEUE_HEAD_INITIALIZER(init_sighand.signalfd_wqh),
    .action = {},
    .rcu = {},
};

signal_struct init_signals = {
    .sigcnt = REFCOUNT_INIT(1),
    .live = ATOMIC_INIT(1),
    .nr_threads = 1,
    .thread_head = {&init_task.thread_node, &init_task.thread_node},
    .wait_chldexit = __WAIT_QUEUE_HEAD_INITIALIZER(init_signals.wait_chldexit),
    .curr_target = &init_task,
    .shared_pending = {LIST_HEAD_INIT(init_signals.shared_pending.list), {{0}}},
    .multiprocess = {},
    .group_exit_code = 0,
    .notify_count = 0,
    .group_exec_task = nullptr,
    .group_stop_count = 0,
    .flags = 0,
    .core_state = nullptr,
    .is_child_subreaper = 0,
    .has_child_subreaper = 0,
    .real_timer = {},
    .it_real_incr = 0,
    .posix_timers = {__SPIN_LOCK_UNLOCKED(init_signals.posix_timers.siglock),
                     LIST_HEAD_INIT(init_signals.posix_timers.timers), 0},
    .pids = {&init_struct_pid, &init_struct_pid, &init_struct_pid, &init_struct_pid},
    .tty = nullptr,
    .stats_lock = {{0}},
    .cred_guard_mutex = __MUTEX_INITIALIZER(init_signals.cred_guard_mutex),
    .exec_update_lock = __RWSEM_INITIALIZER(init_signals.exec_update_lock),
};

static kmem_cache *sigqueue_cachep;
int print_fatal_signals;

void signal_struct_init(signal_struct *sig)
{
    memset(sig, 0, sizeof(*sig));
    refcount_set(&sig->sigcnt, 1);
    atomic_set(&sig->live, 1);
    sig->nr_threads = 1;
    INIT_LIST_HEAD(&sig->thread_head);
    init_waitqueue_head(&sig->wait_chldexit);
    init_sigpending(&sig->shared_pending);
    sig->multiprocess.first = nullptr;
    spin_lock_init(&sig->stats_lock);
    spin_lock_init(&sig->posix_timers.siglock);
    INIT_LIST_HEAD(&sig->posix_timers.timers);
    mutex_init(&sig->cred_guard_mutex);
    init_rwsem(&sig->exec_update_lock);
    signal_real_timer_init(sig);
}

void sighand_struct_init(sighand_struct *sh)
{
    spin_lock_init(&sh->siglock);
    refcount_set(&sh->count, 1);
    init_waitqueue_head(&sh->signalfd_wqh);
    memset(sh->action, 0, sizeof(sh->action));
}

static int __init setup_print_fatal_signals(char *str)
{
    long v = 0;
    if (str && kstrtol(str, 0, &v) == 0)
        print_fatal_signals = (int)v;
    return 1;
}
__setup("print-fatal-signals=", setup_print_fatal_signals);

void __init signals_init(void)
{
    sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(sigqueue), 0,
                                        SLAB_PANIC_ON_FAILURE | SLAB_MEMCG_ACCOUNT, nullptr);
    signal_real_timer_init(&init_signals);
}

// ---- records and their charge --------------------------------------------------------

sigqueue *__sigqueue_alloc(int sig, task_struct *t, gfp_t gfp_flags, int override_rlimit, int sigqueue_flags)
{
    // The count goes up first and the limit test uses the value after the
    // increment, so that concurrent senders cannot both slip under it.
    ucounts *uc = nullptr;
    long count = sig_ucounts_charge(t, override_rlimit != 0, &uc);
    if (count <= 0)
        return nullptr;
    sigqueue *q = nullptr;
    if (override_rlimit || (unsigned long)count <= task_rlimit(t, RLIMIT_SIGPENDING)) {
        q = (sigqueue *)kmem_cache_alloc(sigqueue_cachep, gfp_flags);
    } else if (print_fatal_signals) {
        static rate_limit_state rs = RATELIMIT_STATE_INIT(rs, 5 * HZ, 10);
        if (__ratelimit(&rs))
            printk("\0016%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", current->comm,
                   current->pid, sig);
    }
    if (!q) {
        sig_ucounts_uncharge(uc);
        return nullptr;
    }
    INIT_LIST_HEAD(&q->list);
    q->flags = sigqueue_flags;
    q->ucounts = uc;
    return q;
}

void __sigqueue_free(sigqueue *q)
{
    if (q->flags & SIGQUEUE_PREALLOC)
        return;
    sig_ucounts_uncharge(q->ucounts);
    q->ucounts = nullptr;
    kmem_cache_free(sigqueue_cachep, q);
}

sigqueue *sigqueue_alloc(void)
{
    return __sigqueue_alloc(-1, current, GFP_KERNEL, 0, SIGQUEUE_PREALLOC);
}

void sigqueue_free(sigqueue *q)
{
    BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
    // Under siglock, so that a concurrent dequeue sees either a timer
    // record (kept) or an ordinary one (freed by it).
    spinlock *lock = &current->sighand->siglock;
    unsigned long flags;
    spin_lock_irqsave(lock, flags);
    q->flags &= ~SIGQUEUE_PREALLOC;
    bool queued = !list_empty(&q->list);
    spin_unlock_irqrestore(lock, flags);
    if (!queued)
        __sigqueue_free(q);
}

// ---- the pending flag and the wake-up -------------------------------------------------

bool recalc_sigpending_tsk(task_struct *t)
{
    if ((t->jobctl & (JOBCTL_PENDING_MASK | JOBCTL_TRAP_FREEZE)) ||
        has_pending_signals(&t->pending.signal, &t->blocked) ||
        has_pending_signals(&t->signal->shared_pending.signal, &t->blocked)) {
        set_tsk_thread_flag(t, TIF_SIGPENDING);
        return true;
    }
    // FIXME: a task frozen by the control-group freezer also answers true.
    return false;
}

void recalc_sigpending(void)
{
    // FIXME: a system freeze in progress keeps the flag (the freezer).
    if (!recalc_sigpending_tsk(current))
        clear_tsk_thread_flag(current, TIF_SIGPENDING);
}

void recalc_sigpending_and_wake(task_struct *t)
{
    if (recalc_sigpending_tsk(t))
        signal_wake_up(t, false);
}

void calculate_sigpending(void)
{
    // Signals that arrived while the fork ran were not seen by the new
    // task: set the flag and let the recomputation clear it.
    spinlock *lock = &current->sighand->siglock;
    spin_lock_irq(lock);
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    recalc_sigpending();
    spin_unlock_irq(lock);
}

void signal_wake_up_state(task_struct *t, unsigned int state)
{
    set_tsk_thread_flag(t, TIF_SIGPENDING);
    // A running task notices the flag on its next return to user mode; the
    // kick makes that return happen soon.
    if (!wake_up_state(t, state | TASK_INTERRUPTIBLE))
        kick_process(t);
}

void signal_wake_up(task_struct *t, bool fatal)
{
    unsigned int state = 0;
    if (fatal && !(t->jobctl & JOBCTL_PTRACE_FROZEN)) {
        t->jobctl &= ~(JOBCTL_STOPPED | JOBCTL_TRACED);
        state = TASK_WAKEKILL | TASK_TRACED;
    }
    signal_wake_up_state(t, state);
}

// ---- locking the action table -----------------------------------------------------------

sighand_struct *__lock_task_sighand(task_struct *tsk, unsigned long *flags)
{
    sighand_struct *sighand;
    rcu_read_lock();
    for (;;) {
        sighand = READ_ONCE(tsk->sighand);
        if (unlikely(!sighand))
            break;
        spin_lock_irqsave(&sighand->siglock, *flags);
        // The task may have switched tables (exec) or released it between
        // the read and the lock.
        if (likely(sighand == READ_ONCE(tsk->sighand)))
            break;
        spin_unlock_irqrestore(&sighand->siglock, *flags);
    }
    rcu_read_unlock();
    return sighand;
}

// ---- queue maintenance -------------------------------------------------------------------

void flush_sigqueue(sigpending *queue)
{
    sigemptyset(&queue->signal);
    while (!list_empty(&queue->list)) {
        sigqueue *q = list_first_entry(&queue->list, sigqueue, list);
        list_del_init(&q->list);
        __sigqueue_free(q);
    }
}

void flush_sigqueue_mask(const sigset_t *mask, sigpending *s)
{
    sigset_t m;
    sigandsets(&m, mask, &s->signal);
    if (sigisemptyset(&m))
        return;
    sigandnsets(&s->signal, &s->signal, mask);
    sigqueue *q, *n;
    list_for_each_entry_safe(q, n, &s->list, list) {
        if (sigismember(mask, q->info.si_signo)) {
            list_del_init(&q->list);
            __sigqueue_free(q);
        }
    }
}

void flush_signals(task_struct *t)
{
    unsigned long flags;
    spin_lock_irqsave(&t->sighand->siglock, flags);
    clear_tsk_thread_flag(t, TIF_SIGPENDING);
    flush_sigqueue(&t->pending);
    flush_sigqueue(&t->signal->shared_pending);
    spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

// Drops the POSIX-timer records of one pending set; a bit stays when another
// record of that signal stays, or when the bit had no timer record at all.
static void __flush_itimer_signals(sigpending *pending)
{
    sigset_t signal, retain;
    signal = pending->signal;
    sigemptyset(&retain);
    sigqueue *q, *n;
    list_for_each_entry_safe(q, n, &pending->list, list) {
        int sig = q->info.si_signo;
        if (likely(q->info.si_code != SI_TIMER)) {
            sigaddset(&retain, sig);
        } else {
            sigdelset(&signal, sig);
            list_del_init(&q->list);
            __sigqueue_free(q);
        }
    }
    sigorsets(&pending->signal, &signal, &retain);
}

void flush_itimer_signals(void)
{
    task_struct *tsk = current;
    unsigned long flags;
    spin_lock_irqsave(&tsk->sighand->siglock, flags);
    __flush_itimer_signals(&tsk->pending);
    __flush_itimer_signals(&tsk->signal->shared_pending);
    spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
}

void ignore_signals(task_struct *t)
{
    for (int i = 0; i < _NSIG; ++i)
        t->sighand->action[i].sa_handler = SIG_IGN;
    flush_signals(t);
}

void flush_signal_handlers(task_struct *t, int force_default)
{
    k_sigaction *ka = &t->sighand->action[0];
    for (int i = _NSIG; i != 0; i--, ka++) {
        if (force_default || ka->sa_handler != SIG_IGN)
            ka->sa_handler = SIG_DFL;
        ka->sa_flags = 0;
        ka->sa_restorer = 0;
        sigemptyset(&ka->sa_mask);
    }
}

void kernel_sigaction(int sig, unsigned long handler)
{
    spinlock *lock = &current->sighand->siglock;
    spin_lock_irq(lock);
    current->sighand->action[sig - 1].sa_handler = handler;
    if (handler == SIG_IGN) {
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, sig);
        flush_sigqueue_mask(&mask, &current->signal->shared_pending);
        flush_sigqueue_mask(&mask, &current->pending);
        recalc_sigpending();
    }
    spin_unlock_irq(lock);
}

bool unhandled_signal(task_struct *tsk, int sig)
{
    unsigned long handler = tsk->sighand->action[sig - 1].sa_handler;
    if (is_global_init(tsk))
        return true;
    if (handler != SIG_IGN && handler != SIG_DFL)
        return false;
    if (fatal_signal_pending(tsk))
        return false;
    // A tracer may still want to see the signal.
    return !tsk->ptrace;
}

// ---- the pending checks of sleepers -------------------------------------------------------

bool __fatal_signal_pending(task_struct *p)
{
    return sigismember(&p->pending.signal, SIGKILL);
}

bool fatal_signal_pending(task_struct *p)
{
    return task_sigpending(p) && __fatal_signal_pending(p);
}

void signal_set_stop_flags(signal_struct *sig, unsigned int flags)
{
    WARN_ON(sig->flags & SIGNAL_GROUP_EXIT);
    sig->flags = (sig->flags & ~SIGNAL_STOP_MASK) | flags;
}

// ---- the real interval timer ------------------------------------------------------------

// ITIMER_REAL expired: SIGALRM to the process; a periodic timer is re-armed
// when the signal is taken (dequeue_signal), not here.
static enum hrtimer_restart it_real_fn(hrtimer *timer)
{
    signal_struct *sig = container_of(timer, signal_struct, real_timer);
    (void)kill_pid_info(SIGALRM, SEND_SIG_PRIV, sig->pids[PIDTYPE_TGID]);
    return HRTIMER_NORESTART;
}

void signal_real_timer_init(signal_struct *sig)
{
    hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    sig->real_timer.function = it_real_fn;
}

long do_no_restart_syscall(restart_block *parm) { return -EINTR; }

// ---- sysctl: kernel.print-fatal-signals ----
static ctl_table signal_debug_table[] = {
    {.procname = "print-fatal-signals", .data = &print_fatal_signals, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {},
};

static int __init init_signal_sysctls(void)
{
    register_sysctl_init("kernel", signal_debug_table);
    return 0;
}
late_initcall(init_signal_sysctls);
// ---- end sysctl ----
