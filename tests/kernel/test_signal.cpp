// Signals in the kernel: queueing order and records, the pending-signal
// limit, the stop/continue rules of generation, actions, timer records,
// sigtimedwait, the alternate stack, group-stop counting, and kernel threads
// that accept signals and whose sleeps end with -ERESTARTSYS.
#include <ovrel/completion.h>
#include <ovrel/delay.h>
#include <ovrel/errno.h>
#include <ovrel/jiffies.h>
#include <ovrel/ktest.h>
#include <ovrel/kthread.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/signal.h>
#include <ovrel/slab.h>
#include <ovrel/time.h>
#include <ovrel/wait.h>
#include "ktest_user.h"

// The test runs in the first process; it saves what it changes of its own
// signal state and puts it back, queues emptied.
struct sig_state_guard {
    sigset_t blocked;
    k_sigaction action[_NSIG];
    struct rlimit sigpending_lim;
    sig_state_guard()
    {
        blocked = current->blocked;
        for (int i = 0; i < _NSIG; i++)
            action[i] = current->sighand->action[i];
        sigpending_lim = current->signal->rlim[RLIMIT_SIGPENDING];
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_SETMASK, &all, nullptr);
    }
    ~sig_state_guard()
    {
        flush_signals(current);
        spin_lock_irq(&current->sighand->siglock);
        for (int i = 0; i < _NSIG; i++)
            current->sighand->action[i] = action[i];
        spin_unlock_irq(&current->sighand->siglock);
        current->signal->rlim[RLIMIT_SIGPENDING] = sigpending_lim;
        __set_current_blocked(&blocked);
    }
};

static void set_handler(int sig, unsigned long handler, unsigned long flags = 0)
{
    spin_lock_irq(&current->sighand->siglock);
    current->sighand->action[sig - 1].sa_handler = handler;
    current->sighand->action[sig - 1].sa_flags = flags;
    sigemptyset(&current->sighand->action[sig - 1].sa_mask);
    spin_unlock_irq(&current->sighand->siglock);
}

// Takes the next signal of the current task (nothing blocked for the take).
static int take(kernel_siginfo *info)
{
    sigset_t none;
    sigemptyset(&none);
    int type;
    spin_lock_irq(&current->sighand->siglock);
    int sig = dequeue_signal(current, &none, info, &type);
    spin_unlock_irq(&current->sighand->siglock);
    return sig;
}

static void queue_record(kernel_siginfo *info, int sig, int code, int value)
{
    clear_siginfo(info);
    info->si_signo = sig;
    info->si_code = code;
    info->si_pid = current->tgid;
    info->si_value.sival_int = value;
}

KTEST(signal_queue_order_and_records)
{
    sig_state_guard g;
    kernel_siginfo info;
    const int rt = SIGRTMIN + 1;

    queue_record(&info, rt, SI_QUEUE, 1);
    KEXPECT(send_sig_info(rt, &info, current) == 0);
    queue_record(&info, rt, SI_QUEUE, 2);
    KEXPECT(send_sig_info(rt, &info, current) == 0);
    // a second standard signal while one is pending is dropped, quietly
    KEXPECT(send_sig(SIGUSR1, current, 0) == 0);
    KEXPECT(send_sig(SIGUSR1, current, 1) == 0);
    KEXPECT(send_sig_fault(SIGSEGV, SEGV_MAPERR, (void __user *)0x1234, current) == 0);
    KEXPECT(sigismember(&current->pending.signal, SIGSEGV));

    // the fault first, then by number, real-time instances in order
    KEXPECT(take(&info) == SIGSEGV);
    KEXPECT(info.si_code == SEGV_MAPERR && info.si_addr == (void __user *)0x1234);
    KEXPECT(take(&info) == SIGUSR1);
    KEXPECT(info.si_code == SI_USER && info.si_pid == current->tgid);
    KEXPECT(take(&info) == rt);
    KEXPECT(info.si_code == SI_QUEUE && info.si_value.sival_int == 1);
    // the bit stays while an instance is queued
    KEXPECT(sigismember(&current->pending.signal, rt));
    KEXPECT(take(&info) == rt);
    KEXPECT(info.si_value.sival_int == 2);
    KEXPECT(!sigismember(&current->pending.signal, rt));
    KEXPECT(take(&info) == 0);
    KEXPECT(list_empty(&current->pending.list));
}

KTEST(signal_pending_limit_zero)
{
    sig_state_guard g;
    kernel_siginfo info;
    const int rt = SIGRTMIN + 3;
    current->signal->rlim[RLIMIT_SIGPENDING].rlim_cur = 0;

    // a real-time signal with a user record cannot be queued without it
    queue_record(&info, rt, SI_QUEUE, 7);
    KEXPECT(send_sig_info(rt, &info, current) == -EAGAIN);
    KEXPECT(!sigismember(&current->pending.signal, rt));
    // with kill semantics it arrives, without its record
    KEXPECT(send_sig(rt, current, 0) == 0);
    KEXPECT(take(&info) == rt);
    KEXPECT(info.si_code == SI_USER && info.si_pid == 0 && info.si_uid == 0);
    // a standard signal from kill may exceed the limit: it keeps its record
    KEXPECT(send_sig(SIGUSR2, current, 0) == 0);
    KEXPECT(take(&info) == SIGUSR2);
    KEXPECT(info.si_code == SI_USER && info.si_pid == current->tgid);
}

KTEST(signal_stop_and_continue_cancel_each_other)
{
    sig_state_guard g;
    signal_struct *sig = current->signal;
    unsigned int saved_flags = sig->flags;

    KEXPECT(send_sig(SIGCONT, current, 1) == 0);
    KEXPECT(sigismember(&current->pending.signal, SIGCONT));
    // a stop signal removes the pending SIGCONT ...
    KEXPECT(send_sig(SIGTSTP, current, 1) == 0);
    KEXPECT(!sigismember(&current->pending.signal, SIGCONT));
    KEXPECT(sigismember(&current->pending.signal, SIGTSTP));
    // ... and SIGCONT every pending stop signal, ignored or blocked as it is
    set_handler(SIGCONT, SIG_IGN);
    KEXPECT(send_sig(SIGCONT, current, 1) == 0);
    KEXPECT(!sigismember(&current->pending.signal, SIGTSTP));

    // a completed stop is reported as continued; one still under way as a
    // stop, since the continue cannot queue behind it
    spin_lock_irq(&current->sighand->siglock);
    sig->flags = SIGNAL_STOP_STOPPED;
    spin_unlock_irq(&current->sighand->siglock);
    KEXPECT(send_sig(SIGCONT, current, 1) == 0);
    KEXPECT(sig->flags == (SIGNAL_CLD_CONTINUED | SIGNAL_STOP_CONTINUED));
    spin_lock_irq(&current->sighand->siglock);
    sig->flags = 0;
    sig->group_stop_count = 1;
    spin_unlock_irq(&current->sighand->siglock);
    KEXPECT(send_sig(SIGCONT, current, 1) == 0);
    KEXPECT(sig->flags == (SIGNAL_CLD_STOPPED | SIGNAL_STOP_CONTINUED));
    KEXPECT(sig->group_stop_count == 0 && sig->group_exit_code == 0);

    spin_lock_irq(&current->sighand->siglock);
    sig->flags = saved_flags;
    spin_unlock_irq(&current->sighand->siglock);
}

KTEST(signal_action_rules)
{
    sig_state_guard g;
    k_sigaction act = {}, old = {};
    act.sa_handler = 0x1000;
    // refused: SIGKILL and SIGSTOP handlers, numbers out of range
    KEXPECT(do_sigaction(SIGKILL, &act, nullptr) == -EINVAL);
    KEXPECT(do_sigaction(SIGSTOP, &act, nullptr) == -EINVAL);
    KEXPECT(do_sigaction(0, &act, nullptr) == -EINVAL);
    KEXPECT(do_sigaction(_NSIG + 1, &act, nullptr) == -EINVAL);
    KEXPECT(do_sigaction(SIGKILL, nullptr, &old) == 0); // reading is fine

    // the mask never holds SIGKILL/SIGSTOP; unknown flags read back clear
    sigfillset(&act.sa_mask);
    act.sa_flags = SA_SIGINFO | SA_RESTART | 0x100;
    KEXPECT(do_sigaction(SIGUSR1, &act, nullptr) == 0);
    KEXPECT(do_sigaction(SIGUSR1, nullptr, &old) == 0);
    KEXPECT(old.sa_handler == 0x1000);
    KEXPECT(old.sa_flags == (SA_SIGINFO | SA_RESTART));
    KEXPECT(!sigismember(&old.sa_mask, SIGKILL) && !sigismember(&old.sa_mask, SIGSTOP));
    KEXPECT(sigismember(&old.sa_mask, SIGUSR2));

    // SIG_DFL discards a pending SIGCHLD (ignored by default), not SIGUSR1
    set_handler(SIGCHLD, 0x2000);
    KEXPECT(send_sig(SIGCHLD, current, 1) == 0);
    KEXPECT(send_sig(SIGUSR1, current, 1) == 0);
    k_sigaction dfl = {};
    KEXPECT(do_sigaction(SIGCHLD, &dfl, nullptr) == 0);
    KEXPECT(do_sigaction(SIGUSR1, &dfl, nullptr) == 0);
    KEXPECT(!sigismember(&current->pending.signal, SIGCHLD));
    KEXPECT(sigismember(&current->pending.signal, SIGUSR1));

    // an immutable action can be neither changed nor read
    spin_lock_irq(&current->sighand->siglock);
    current->sighand->action[SIGUSR2 - 1].sa_flags = SA_IMMUTABLE;
    spin_unlock_irq(&current->sighand->siglock);
    KEXPECT(do_sigaction(SIGUSR2, &act, nullptr) == -EINVAL);
    KEXPECT(do_sigaction(SIGUSR2, nullptr, &old) == -EINVAL);

    // the blocked set never holds SIGKILL or SIGSTOP
    sigset_t all;
    sigfillset(&all);
    set_current_blocked(&all);
    KEXPECT(!sigismember(&current->blocked, SIGKILL) && !sigismember(&current->blocked, SIGSTOP));
    KEXPECT(sigprocmask(7, &all, nullptr) == -EINVAL);
}

KTEST(signal_timer_record_counts_overruns)
{
    sig_state_guard g;
    sigqueue *q = sigqueue_alloc();
    KASSERT(q);
    clear_siginfo(&q->info);
    q->info.si_signo = SIGALRM;
    q->info.si_code = SI_TIMER;
    q->info.si_tid = 5;
    KEXPECT(send_sigqueue(q, task_pid(current), PIDTYPE_PID) == 0);
    // the previous expiry has not been taken: only the overrun grows
    KEXPECT(send_sigqueue(q, task_pid(current), PIDTYPE_PID) == 0);
    KEXPECT(send_sigqueue(q, task_pid(current), PIDTYPE_PID) == 0);
    kernel_siginfo info;
    KEXPECT(take(&info) == SIGALRM);
    KEXPECT(info.si_code == SI_TIMER && info.si_tid == 5 && info.si_overrun == 2);
    KEXPECT(take(&info) == 0);
    // the record belongs to its timer: taking it did not free it
    KEXPECT(list_empty(&q->list) && (q->flags & SIGQUEUE_PREALLOC));
    // an ignored timer signal is not queued
    set_handler(SIGALRM, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    __set_current_blocked(&none);
    KEXPECT(send_sigqueue(q, task_pid(current), PIDTYPE_PID) == 1);
    sigqueue_free(q);
}

KTEST(signal_sigtimedwait)
{
    sig_state_guard g;
    kernel_siginfo info;
    sigset_t which;
    siginitset(&which, sigmask(SIGUSR1));
    timespec64 zero = {0, 0}, bad = {0, 1000000000};
    // nothing pending, no time: -EAGAIN at once
    KEXPECT(do_sigtimedwait(&which, &info, &zero) == -EAGAIN);
    KEXPECT(do_sigtimedwait(&which, &info, &bad) == -EINVAL);
    // a blocked signal of the set is taken all the same
    KEXPECT(send_sig(SIGUSR1, current, 0) == 0);
    KEXPECT(do_sigtimedwait(&which, &info, &zero) == SIGUSR1);
    KEXPECT(info.si_code == SI_USER);
    // a short wait runs out
    timespec64 ms = {0, 2000000};
    KEXPECT(do_sigtimedwait(&which, &info, &ms) == -EAGAIN);
    KEXPECT(sigisemptyset(&current->real_blocked));
}

KTEST(signal_altstack_rules)
{
    unsigned long sp_saved = current->sas_ss_sp;
    size_t size_saved = current->sas_ss_size;
    unsigned int flags_saved = current->sas_ss_flags;
    stack_t ss = {}, old = {};
    const unsigned long base = 0x100000;

    ss.ss_sp = (void __user *)base;
    ss.ss_size = MINSIGSTKSZ - 1;
    KEXPECT(do_sigaltstack(&ss, nullptr, 0, MINSIGSTKSZ) == -ENOMEM);
    ss.ss_flags = 3;
    ss.ss_size = MINSIGSTKSZ;
    KEXPECT(do_sigaltstack(&ss, nullptr, 0, MINSIGSTKSZ) == -EINVAL);
    // SS_ONSTACK is stored as given and reads back as 0 off the stack
    ss.ss_flags = SS_ONSTACK;
    KEXPECT(do_sigaltstack(&ss, nullptr, 0, MINSIGSTKSZ) == 0);
    KEXPECT(current->sas_ss_flags == SS_ONSTACK);
    KEXPECT(do_sigaltstack(nullptr, &old, 0, MINSIGSTKSZ) == 0);
    KEXPECT(old.ss_flags == 0 && old.ss_size == MINSIGSTKSZ && old.ss_sp == (void __user *)base);
    // while running on it: reported, and it cannot be changed
    KEXPECT(do_sigaltstack(nullptr, &old, base + 64, MINSIGSTKSZ) == 0);
    KEXPECT(old.ss_flags == SS_ONSTACK);
    KEXPECT(do_sigaltstack(&ss, nullptr, base + 64, MINSIGSTKSZ) == -EPERM);
    // disabled: size 0
    ss.ss_flags = SS_DISABLE;
    KEXPECT(do_sigaltstack(&ss, &old, 0, MINSIGSTKSZ) == 0);
    KEXPECT(current->sas_ss_size == 0 && current->sas_ss_sp == 0);
    KEXPECT(do_sigaltstack(nullptr, &old, 0, MINSIGSTKSZ) == 0);
    KEXPECT(old.ss_flags == SS_DISABLE);

    current->sas_ss_sp = sp_saved;
    current->sas_ss_size = size_saved;
    current->sas_ss_flags = flags_saved;
}

KTEST(signal_group_stop_counting)
{
    // Two threads of a fake process take part in a group stop: the second
    // completes it, once; a thread that did not consume does not count.
    signal_struct *sig = (signal_struct *)kzalloc(sizeof(*sig), GFP_KERNEL);
    task_struct *a = (task_struct *)kzalloc(sizeof(*a), GFP_KERNEL);
    task_struct *b = (task_struct *)kzalloc(sizeof(*b), GFP_KERNEL);
    KASSERT(sig && a && b);
    a->signal = b->signal = sig;
    sig->group_stop_count = 2;
    a->jobctl = b->jobctl = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME | SIGSTOP;
    KEXPECT(!task_participate_group_stop(a));
    KEXPECT(sig->group_stop_count == 1 && !(a->jobctl & JOBCTL_STOP_PENDING));
    KEXPECT(!(a->jobctl & (JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED)));
    KEXPECT(task_participate_group_stop(b));
    KEXPECT(sig->group_stop_count == 0 && sig->flags == SIGNAL_STOP_STOPPED);
    b->jobctl = JOBCTL_STOP_PENDING;
    KEXPECT(!task_participate_group_stop(b));
    KEXPECT(sig->group_stop_count == 0);
    kfree(a);
    kfree(b);
    kfree(sig);
}

// ---- kernel threads ------------------------------------------------------------------------

struct kthread_probe {
    int sig;                  // the signal the thread accepts
    bool kernel_only;         // only from the kernel
    long result;              // what its sleep ended with
    bool pending;             // a signal was pending after the sleep
    completion done;
    wait_queue_head wq;
};

static int sleeper_fn(void *arg)
{
    kthread_probe *p = (kthread_probe *)arg;
    if (p->kernel_only)
        allow_kernel_signal(p->sig);
    else
        allow_signal(p->sig);
    p->result = wait_event_interruptible(p->wq, false);
    p->pending = signal_pending(current);
    flush_signals(current);
    disallow_signal(p->sig);
    complete(&p->done);
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

static bool wait_sleeping(task_struct *t)
{
    for (int i = 0; i < 1000; i++) {
        if (READ_ONCE(t->__state) == TASK_INTERRUPTIBLE)
            return true;
        msleep(1);
    }
    return false;
}

KTEST(signal_kthread_sleep_ends_with_erestartsys)
{
    static kthread_probe p;
    p.sig = SIGUSR1;
    p.kernel_only = false;
    init_completion(&p.done);
    init_waitqueue_head(&p.wq);
    task_struct *t = kthread_run(sleeper_fn, &p, "sigsleeper");
    KASSERT(!IS_ERR(t));
    KEXPECT(wait_sleeping(t));
    // a signal it did not allow is ignored and does not wake it
    KEXPECT(send_sig(SIGUSR2, t, 0) == 0);
    KEXPECT(!sigismember(&t->pending.signal, SIGUSR2));
    KEXPECT(READ_ONCE(t->__state) == TASK_INTERRUPTIBLE);
    // the allowed one ends the sleep
    KEXPECT(send_sig(SIGUSR1, t, 0) == 0);
    KEXPECT(wait_for_completion_timeout(&p.done, HZ) != 0);
    KEXPECT(p.result == -ERESTARTSYS);
    KEXPECT(p.pending);
    kthread_stop(t);
}

KTEST(signal_kthread_kernel_only)
{
    static kthread_probe p;
    p.sig = SIGUSR1;
    p.kernel_only = true;
    init_completion(&p.done);
    init_waitqueue_head(&p.wq);
    task_struct *t = kthread_run(sleeper_fn, &p, "sigkonly");
    KASSERT(!IS_ERR(t));
    KEXPECT(wait_sleeping(t));
    // a user-space sender is refused; the kernel gets through
    KEXPECT(send_sig(SIGUSR1, t, 0) == 0);
    KEXPECT(!sigismember(&t->pending.signal, SIGUSR1));
    KEXPECT(send_sig(SIGUSR1, t, 1) == 0);
    KEXPECT(wait_for_completion_timeout(&p.done, HZ) != 0);
    KEXPECT(p.result == -ERESTARTSYS);
    kthread_stop(t);
}

// ---- user programs ---------------------------------------------------------------------------

KTEST(signal_user_handlers_masks_and_faults)
{
    // 0: kernel_wait leaves a zero status unwritten
    int status = 0;
    int ret = ktest_user_run_named_arg("signal_basic", 0, &status);
    if (ret == -ENOENT)
        KSKIP("no signal_basic program in this image");
    KASSERT(ret == 0);
    // exit code N: check N of the program failed
    KEXPECT(ktest_wifexited(status));
    KEXPECT(ktest_wexitstatus(status) == 0);
    if (!ktest_wifexited(status) || ktest_wexitstatus(status))
        printk("signal_basic: status %#x\n", status);
    // SIGKILL through a full mask still ends it
    KASSERT(ktest_user_run_named_arg("signal_basic", 1, &status) == 0);
    KEXPECT(!ktest_wifexited(status) && ktest_wtermsig(status) == SIGKILL);
}
