// The signal system calls and their in-kernel helpers: actions, the blocked
// set, pending signals, waiting for signals, sending to processes and
// threads, the alternate signal stack and restart_syscall.
#include <ovrel/pidfd.h>
#include <ovrel/pid_namespace.h>
#include <ovrel/fdtable.h>
#include <ovrel/err.h>
#include <ovrel/cred.h>
#include <ovrel/errno.h>
#include <ovrel/hrtimer.h>
#include <ovrel/kernel.h>
#include <ovrel/rcupdate.h>
#include <ovrel/sched/task.h>
#include <ovrel/syscalls.h>
#include <ovrel/time.h>
#include <ovrel/uaccess.h>
#include <asm/ptrace.h>
#include "signal_internal.h"

// The saved user registers of the current task and their stack pointer.
static inline pt_regs *current_user_regs(void) { return task_pt_regs(current); }

// ---- user copies of records -------------------------------------------------------------

int copy_siginfo_to_user(siginfo_t __user *to, const kernel_siginfo *from)
{
    // The kernel keeps 48 bytes; the rest of the user record reads as zero.
    char __user *expansion = (char __user *)to + sizeof(kernel_siginfo);
    // Both copies must succeed. A fault in either gives -EFAULT, and by then part of the user
    // record may already be written.
    if (copy_to_user(to, from, sizeof(kernel_siginfo)))
        return -EFAULT;
    if (clear_user(expansion, SI_MAX_SIZE - sizeof(kernel_siginfo)))
        return -EFAULT;
    return 0;
}

// An unknown code with something in the tail is a record from a newer
// program that this kernel cannot interpret.
static int post_copy_siginfo_from_user(kernel_siginfo *info, const siginfo_t __user *from)
{
    // The tail is read only for a (signal, code) pair the layout tables do not know. SIGSEGV has
    // the limit 9, so code 9 is accepted without a look at the tail, while code 10 is accepted
    // only if each tail byte is zero.
    if (unlikely(!known_siginfo_layout((unsigned)info->si_signo, info->si_code))) {
        const char __user *expansion = (const char __user *)from + sizeof(kernel_siginfo);
        for (size_t i = 0; i < SI_MAX_SIZE - sizeof(kernel_siginfo); i++) {
            char buf;
            if (get_user(buf, expansion + i))
                return -EFAULT;
            if (buf)
                return -E2BIG;
        }
    }
    return 0;
}

// For callers that pass the signal number separately: signo replaces the number in the user's
// record. That happens before the layout check, because the check looks the code up in the table
// of si_signo.
int __copy_siginfo_from_user(int signo, kernel_siginfo *to, const siginfo_t __user *from)
{
    if (copy_from_user(to, from, sizeof(kernel_siginfo)))
        return -EFAULT;
    to->si_signo = signo;
    return post_copy_siginfo_from_user(to, from);
}

// Keeps the si_signo the user wrote. The caller has to compare it with the signal it is about to
// send, as pidfd_send_signal does.
int copy_siginfo_from_user(kernel_siginfo *to, const siginfo_t __user *from)
{
    if (copy_from_user(to, from, sizeof(kernel_siginfo)))
        return -EFAULT;
    return post_copy_siginfo_from_user(to, from);
}

// ---- the blocked set ---------------------------------------------------------------------

void __set_task_blocked(task_struct *tsk, const sigset_t *newset)
{
    // Retargeting matters only if this thread was flagged for a signal and another thread exists
    // to take it over. The caller holds siglock, and this must run before tsk->blocked is
    // overwritten, since the old set is needed for the difference.
    if (task_sigpending(tsk) && !sig_thread_group_empty(tsk)) {
        // Signals it blocks from now on go to a thread that takes them.
        sigset_t newblocked;
        // The signals in newset that are not blocked yet: with {10} blocked and a newset of {10,
        // 12} this gives {12}.
        sigandnsets(&newblocked, newset, &current->blocked);
        retarget_shared_pending(tsk, &newblocked);
    }
    tsk->blocked = *newset;
    // The pending flag depends on the blocked set. Without this a newly unblocked signal could go
    // unnoticed, or a newly blocked one could keep the flag set.
    recalc_sigpending();
}

// Installs the set exactly as given, without taking out SIGKILL and SIGSTOP. Callers pass a set
// that is already stripped or was copied from blocked; others go through set_current_blocked.
void __set_current_blocked(const sigset_t *newset)
{
    task_struct *tsk = current;
    // Only this thread writes its blocked set: reading it needs no lock.
    if (sigequalsets(&tsk->blocked, newset))
        return;
    // The write does need the lock: senders read the blocked set of other threads under siglock
    // when they choose whom to wake.
    spin_lock_irq(&tsk->sighand->siglock);
    __set_task_blocked(tsk, newset);
    spin_unlock_irq(&tsk->sighand->siglock);
}

// Changes the caller's set in place: SIGKILL and SIGSTOP are removed from it before it is
// installed.
void set_current_blocked(sigset_t *newset)
{
    sigdelsetmask(newset, sigmask(SIGKILL) | sigmask(SIGSTOP));
    __set_current_blocked(newset);
}

// Computes the whole new set first and installs it in one step. With {1, 2} blocked and a set of
// {2, 3}, SIG_BLOCK gives {1, 2, 3}, SIG_UNBLOCK gives {1} and SIG_SETMASK gives {2, 3}. SIGKILL
// and SIGSTOP are not filtered here, so the system call strips them beforehand. oldset is filled
// in even when how turns out to be invalid.
int sigprocmask(int how, sigset_t *set, sigset_t *oldset)
{
    task_struct *tsk = current;
    sigset_t newset;
    if (oldset)
        *oldset = tsk->blocked;
    switch (how) {
    case SIG_BLOCK:
        sigorsets(&newset, &tsk->blocked, set);
        break;
    case SIG_UNBLOCK:
        sigandnsets(&newset, &tsk->blocked, set);
        break;
    case SIG_SETMASK:
        newset = *set;
        break;
    default:
        return -EINVAL;
    }
    __set_current_blocked(&newset);
    return 0;
}

// Installs a temporary mask for the length of one system call; restore_saved_sigmask undoes it. A
// null umask means no change and succeeds before the size is looked at.
int set_user_sigmask(const sigset_t __user *umask, size_t sigsetsize)
{
    sigset_t kmask;
    if (!umask)
        return 0;
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    if (copy_from_user(&kmask, umask, sizeof(sigset_t)))
        return -EFAULT;
    // The old mask has to be saved before set_current_blocked replaces it. Nothing is changed
    // until the user's mask has been copied in, so a failing call leaves no restore pending.
    set_restore_sigmask();
    current->saved_sigmask = current->blocked;
    set_current_blocked(&kmask);
    return 0;
}

void restore_saved_sigmask(void)
{
    // Testing also clears the flag, so a second call does nothing and a stale saved mask is not
    // installed again.
    if (test_and_clear_restore_sigmask())
        __set_current_blocked(&current->saved_sigmask);
}

SYSCALL_DEFINE4(rt_sigprocmask, int, how, sigset_t __user *, nset, sigset_t __user *, oset, size_t, sigsetsize)
{
    sigset_t old_set, new_set;
    int error;
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    // Taken before the change and copied out after it, so nset and oset may point to the same
    // memory. If that last copy faults, the new mask stays in force.
    old_set = current->blocked;
    // Without nset the call only reads the mask, and how is not checked.
    if (nset) {
        if (copy_from_user(&new_set, nset, sizeof(sigset_t)))
            return -EFAULT;
        sigdelsetmask(&new_set, sigmask(SIGKILL) | sigmask(SIGSTOP));
        error = sigprocmask(how, &new_set, nullptr);
        if (error)
            return error;
    }
    if (oset) {
        if (copy_to_user(oset, &old_set, sizeof(sigset_t)))
            return -EFAULT;
    }
    return 0;
}

// ---- pending signals ---------------------------------------------------------------------

void do_sigpending(sigset_t *set)
{
    // Both pending sets are read under one hold of the lock, so that the union is a single
    // snapshot of the thread's own and the process-wide signals.
    spin_lock_irq(&current->sighand->siglock);
    sigorsets(set, &current->pending.signal, &current->signal->shared_pending.signal);
    spin_unlock_irq(&current->sighand->siglock);
    // Outside the lock: blocked belongs to this thread.
    sigandsets(set, &current->blocked, set);
}

SYSCALL_DEFINE2(rt_sigpending, sigset_t __user *, uset, size_t, sigsetsize)
{
    sigset_t set;
    // A shorter size is allowed here, unlike in the other calls: only the first sigsetsize bytes
    // of the set are copied out.
    if (sigsetsize > sizeof(set))
        return -EINVAL;
    do_sigpending(&set);
    if (copy_to_user(uset, &set, sigsetsize))
        return -EFAULT;
    return 0;
}

// ---- actions --------------------------------------------------------------------------------

int do_sigaction(int sig, k_sigaction *act, k_sigaction *oact)
{
    task_struct *p = current, *t;
    k_sigaction *k;
    sigset_t mask;

    // SIGKILL and SIGSTOP may be queried but not changed, hence the test of act. The lower bound
    // also keeps the index sig - 1 from going negative.
    if (!valid_signal((unsigned long)sig) || sig < 1 || (act && sig_kernel_only(sig)))
        return -EINVAL;
    k = &p->sighand->action[sig - 1];

    spin_lock_irq(&p->sighand->siglock);
    // An immutable action refuses even a plain query, because this test comes before oact is
    // filled in.
    if (k->sa_flags & SA_IMMUTABLE) {
        spin_unlock_irq(&p->sighand->siglock);
        return -EINVAL;
    }
    if (oact)
        *oact = *k;
    // Flags this kernel does not know read back as clear, so that user
    // space can detect them.
    if (act)
        act->sa_flags &= UAPI_SA_FLAGS;
    if (oact)
        oact->sa_flags &= UAPI_SA_FLAGS;

    // The old action has been copied out by now. Replacing the action and flushing happen under
    // the same hold of siglock, so no sender can queue the signal between the two.
    if (act) {
        sigdelsetmask(&act->sa_mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
        *k = *act;
        // An action that ignores the signal discards what is pending of
        // it, also where it is blocked.
        if (k->sa_handler == SIG_IGN || (k->sa_handler == SIG_DFL && sig_kernel_ignore(sig))) {
            sigemptyset(&mask);
            sigaddset(&mask, sig);
            flush_sigqueue_mask(&mask, &p->signal->shared_pending);
            // The signal may be queued for the process or for a single thread, so the shared queue
            // and the queue of each thread are flushed.
            for_each_thread(p, t)
                flush_sigqueue_mask(&mask, &t->pending);
        }
    }
    spin_unlock_irq(&p->sighand->siglock);
    return 0;
}

SYSCALL_DEFINE4(rt_sigaction, int, sig, const struct sigaction __user *, act, struct sigaction __user *, oact,
                size_t, sigsetsize)
{
    k_sigaction new_sa, old_sa;
    int ret;
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    if (act && copy_from_user(&new_sa, act, sizeof(new_sa)))
        return -EFAULT;
    // do_sigaction works on kernel copies, since it edits act and holds a spinlock, under which
    // user memory must not be touched. This also lets act and oact be the same address.
    ret = do_sigaction(sig, act ? &new_sa : nullptr, oact ? &old_sa : nullptr);
    if (ret)
        return ret;
    // The new action is already installed at this point; a fault here reports -EFAULT without
    // undoing it.
    if (oact && copy_to_user(oact, &old_sa, sizeof(old_sa)))
        return -EFAULT;
    return 0;
}

// ---- waiting for signals -----------------------------------------------------------------

int sigsuspend(sigset_t *set)
{
    // Must come before the next line, which overwrites blocked. The loop below goes back to sleep
    // after a wake-up that brought no signal.
    current->saved_sigmask = current->blocked;
    set_current_blocked(set);
    while (!signal_pending(current)) {
        __set_current_state(TASK_INTERRUPTIBLE);
        schedule();
    }
    // The handler runs with the temporary mask; sigreturn restores the
    // saved one. Without a handler the call fails with -EINTR.
    set_restore_sigmask();
    return -ERESTARTNOHAND;
}

SYSCALL_DEFINE2(rt_sigsuspend, sigset_t __user *, unewset, size_t, sigsetsize)
{
    sigset_t newset;
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    if (copy_from_user(&newset, unewset, sizeof(newset)))
        return -EFAULT;
    return sigsuspend(&newset);
}

// Takes one signal out of which and returns its number, with its record in info. A null ts waits
// without limit and a zero ts only polls. The failures are -EINVAL for a malformed time, -EAGAIN
// when the time ran out and -EINTR when something else ended the wait.
int do_sigtimedwait(const sigset_t *which, kernel_siginfo *info, const timespec64 *ts)
{
    ktime_t *to = nullptr, timeout = KTIME_MAX;
    task_struct *tsk = current;
    sigset_t mask = *which;
    int sig, ret = 0;
    int type;

    if (ts) {
        if (!timespec64_valid(ts))
            return -EINVAL;
        timeout = timespec64_to_ktime(*ts);
        to = &timeout;
    }
    // SIGKILL and SIGSTOP cannot be waited for.
    sigdelsetmask(&mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
    // From here on mask holds the signals to leave alone, which is the form dequeue_signal takes.
    // For a which of {10} it is everything but 10.
    signotset(&mask);

    spin_lock_irq(&tsk->sighand->siglock);
    // A signal that is already pending is taken without sleeping. A zero timeout then skips the
    // wait, while the default of KTIME_MAX counts as non-zero.
    sig = dequeue_signal(tsk, &mask, info, &type);
    if (!sig && timeout) {
        // Unblock the awaited signals for the wait, so that their arrival
        // wakes the thread and is not taken as ignored.
        tsk->real_blocked = tsk->blocked;
        // As mask is inverted, this removes the awaited signals: with {10, 12} blocked and 10
        // awaited, {12} stays blocked. real_blocked keeps the full set, which sig_ignored and
        // complete_signal consult as well.
        sigandsets(&tsk->blocked, &tsk->blocked, &mask);
        recalc_sigpending();
        spin_unlock_irq(&tsk->sighand->siglock);

        __set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
        // Returns zero if the time ran out and non-zero if the thread was woken earlier; the last
        // line turns this into -EAGAIN or -EINTR.
        ret = schedule_hrtimeout_range(to, tsk->timer_slack_ns, HRTIMER_MODE_REL);
        spin_lock_irq(&tsk->sighand->siglock);
        // Puts the old mask back, handing shared signals that become blocked again to other
        // threads. real_blocked is emptied after that, since it is the source of the copy and must
        // not affect senders outside the wait.
        __set_task_blocked(tsk, &tsk->real_blocked);
        sigemptyset(&tsk->real_blocked);
        // Tried whatever ended the sleep, so a signal that arrived just as the time ran out is
        // still returned.
        sig = dequeue_signal(tsk, &mask, info, &type);
    }
    spin_unlock_irq(&tsk->sighand->siglock);

    if (sig)
        return sig;
    return ret ? -EINTR : -EAGAIN;
}

SYSCALL_DEFINE4(rt_sigtimedwait, const sigset_t __user *, uthese, siginfo_t __user *, uinfo,
                const __kernel_timespec __user *, uts, size_t, sigsetsize)
{
    sigset_t these;
    timespec64 ts;
    kernel_siginfo info;
    int ret;

    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    if (copy_from_user(&these, uthese, sizeof(these)))
        return -EFAULT;
    if (uts) {
        if (get_timespec64(&ts, uts))
            return -EFAULT;
    }
    ret = do_sigtimedwait(&these, &info, uts ? &ts : nullptr);
    // info is filled in only when a signal was taken, so it is copied out only for a positive
    // result. The signal has left the queue by then, even if the copy faults.
    if (ret > 0 && uinfo) {
        if (copy_siginfo_to_user(uinfo, &info))
            ret = -EFAULT;
    }
    return ret;
}

// ---- sending -------------------------------------------------------------------------------

static void prepare_kill_siginfo(int sig, kernel_siginfo *info, int code)
{
    // Clearing first matters because the record is a stack variable of the caller and may end up
    // in another process.
    clear_siginfo(info);
    info->si_signo = sig;
    info->si_errno = 0;
    info->si_code = code;
    // The ids are those of the caller's own namespaces. send_signal_locked adapts them to the
    // receiver: it maps the uid, and sets the pid to 0 if the sender has none there.
    info->si_pid = task_tgid_vnr(current);
    info->si_uid = from_kuid_munged(current_user_ns(), current_uid());
}

// kill(-1): every process but init and the caller's own.
static int kill_every_process(int sig, kernel_siginfo *info)
{
    // The caller holds task_list_lock, which keeps the process list stable during the walk.
    int retval = 0, count = 0;
    task_struct *p;
    for_each_process(p) {
        if (task_pid_vnr(p) > 1 && !same_thread_group(p, current)) {
            // PIDTYPE_MAX lies above PIDTYPE_TGID, so the signal goes to the shared queue and is
            // also recorded for forks in progress, as with a process group.
            int err = group_send_sig_info(sig, info, p, PIDTYPE_MAX);
            ++count;
            // A refused process counts as found but does not change the result. If all refuse with
            // -EPERM the call returns 0; otherwise the last other result wins, so -EAGAIN followed
            // by 0 gives 0.
            if (err != -EPERM)
                retval = err;
        }
    }
    return count ? retval : -ESRCH;
}

static int kill_something_info(int sig, kernel_siginfo *info, pid_t pid)
{
    int ret;
    if (pid > 0)
        return kill_pid_info(sig, info, find_vpid(pid));
    // -INT_MIN is undefined: refuse it rather than signal everyone.
    if (pid == INT_MIN)
        return -ESRCH;
    read_lock(&task_list_lock);
    // A pid of 0 means the caller's own process group and -5 means group 5. Both walks need the
    // task_list_lock taken above.
    if (pid != -1)
        ret = __kill_pgrp_info(sig, info, pid ? find_vpid(-pid) : task_pgrp(current));
    else
        ret = kill_every_process(sig, info);
    read_unlock(&task_list_lock);
    return ret;
}

// With sig 0 nothing is sent: group_send_sig_info stops after the permission check, so the call
// merely tests whether the target exists and may be signalled.
SYSCALL_DEFINE2(kill, pid_t, pid, int, sig)
{
    kernel_siginfo info;
    prepare_kill_siginfo(sig, &info, SI_USER);
    return kill_something_info(sig, &info, pid);
}

static int do_send_specific(pid_t tgid, pid_t pid, int sig, kernel_siginfo *info)
{
    task_struct *p;
    int error = -ESRCH;
    rcu_read_lock();
    p = find_task_by_vpid(pid);
    // A tgid of 0 or less accepts a thread of whatever process. A positive one must match, so that
    // a thread id that has been reused in another process is not hit by mistake.
    if (p && (tgid <= 0 || task_tgid_vnr(p) == tgid)) {
        error = check_kill_permission(sig, info, p);
        // The thread may be on its way out: that is not an error.
        if (!error && sig) {
            // PIDTYPE_PID puts the signal on the thread's own queue, where no other thread can
            // take it.
            error = do_send_sig_info(sig, info, p, PIDTYPE_PID);
            if (unlikely(error == -ESRCH))
                error = 0;
        }
    }
    rcu_read_unlock();
    return error;
}

static int do_tkill(pid_t tgid, pid_t pid, int sig)
{
    kernel_siginfo info;
    // SI_TKILL lets the receiver tell a signal aimed at a thread from one sent by kill.
    prepare_kill_siginfo(sig, &info, SI_TKILL);
    return do_send_specific(tgid, pid, sig, &info);
}

SYSCALL_DEFINE3(tgkill, pid_t, tgid, pid_t, pid, int, sig)
{
    if (pid <= 0 || tgid <= 0)
        return -EINVAL;
    return do_tkill(tgid, pid, sig);
}

SYSCALL_DEFINE2(tkill, pid_t, pid, int, sig)
{
    if (pid <= 0)
        return -EINVAL;
    // The tgid of 0 switches off the process check in do_send_specific.
    return do_tkill(0, pid, sig);
}

// A record claiming to come from kill or the kernel may only be sent to
// oneself: it would let a process forge the kernel's signals to another.
static bool forged_record(pid_t pid, const kernel_siginfo *info)
{
    // SI_USER is 0 and the kernel's codes are positive, so the first test covers both; SI_TKILL is
    // negative and needs its own. A record with SI_QUEUE, which is -1, may go to others, subject
    // to the usual permission check.
    return (info->si_code >= 0 || info->si_code == SI_TKILL) && task_pid_vnr(current) != pid;
}

static int do_rt_sigqueueinfo(pid_t pid, int sig, kernel_siginfo *info)
{
    if (forged_record(pid, info))
        return -EPERM;
    // No process groups: a pid of 0 or less finds no process.
    return kill_pid_info(sig, info, pid > 0 ? find_vpid(pid) : nullptr);
}

SYSCALL_DEFINE3(rt_sigqueueinfo, pid_t, pid, int, sig, siginfo_t __user *, uinfo)
{
    kernel_siginfo info;
    // The sig argument overrides the number in the record, so the two cannot disagree further
    // down.
    int ret = __copy_siginfo_from_user(sig, &info, uinfo);
    if (unlikely(ret))
        return ret;
    return do_rt_sigqueueinfo(pid, sig, &info);
}

static int do_rt_tgsigqueueinfo(pid_t tgid, pid_t pid, int sig, kernel_siginfo *info)
{
    if (pid <= 0 || tgid <= 0)
        return -EINVAL;
    if (forged_record(pid, info))
        return -EPERM;
    return do_send_specific(tgid, pid, sig, info);
}

SYSCALL_DEFINE4(rt_tgsigqueueinfo, pid_t, tgid, pid_t, pid, int, sig, siginfo_t __user *, uinfo)
{
    kernel_siginfo info;
    int ret = __copy_siginfo_from_user(sig, &info, uinfo);
    if (unlikely(ret))
        return ret;
    return do_rt_tgsigqueueinfo(tgid, pid, sig, &info);
}

SYSCALL_DEFINE4(pidfd_send_signal, int, pidfd, int, sig, siginfo_t __user *, info, unsigned int, flags)
{
    if (flags)
        return -EINVAL;
    // pidfds. FIXME: a /proc process directory names a process too
    // once proc exposes its pid.
    fd f = fdget((unsigned int)pidfd);
    if (fd_empty(f))
        return -EBADF;
    int ret;
    kernel_siginfo kinfo;
    // p is used only while f is held: each path from here on leaves through out, where the file is
    // released.
    pid *p = pidfd_pid(fd_file(f));
    if (IS_ERR(p)) {
        ret = (int)PTR_ERR(p);
        goto out;
    }
    // the process must be visible from the caller's namespace
    ret = -EINVAL;
    if (!pidns_is_ancestor(ns_of_pid(p), task_active_pid_ns(current)))
        goto out;
    if (info) {
        ret = copy_siginfo_from_user(&kinfo, info);
        if (unlikely(ret))
            goto out;
        // copy_siginfo_from_user kept the user's si_signo, so a record made for another signal is
        // refused here.
        ret = -EINVAL;
        if (unlikely(sig != kinfo.si_signo))
            goto out;
        // only the signalled thread itself may forge a kernel or tkill record
        ret = -EPERM;
        // The same rule as in forged_record, but it compares the pid objects, as the target is
        // named by a descriptor and not by a number.
        if (task_pid(current) != p && (kinfo.si_code >= 0 || kinfo.si_code == SI_TKILL))
            goto out;
    } else {
        prepare_kill_siginfo(sig, &kinfo, SI_USER);
    }
    // Sends with PIDTYPE_TGID, so the signal goes to the process as a whole and not to one thread.
    ret = kill_pid_info(sig, &kinfo, p);
out:
    fdput(f);
    return ret;
}

// ---- the alternate signal stack ----------------------------------------------------------

bool on_sig_stack(unsigned long sp)
{
    task_struct *t = current;
    // An auto-disarmed stack is never "in use": its handler may nest.
    if (t->sas_ss_flags & SS_AUTODISARM)
        return false;
    // The stack grows down, so its top counts as inside and its base does not. With a base of
    // 0x1000 and a size of 0x2000, an sp of 0x3000 is on the stack and 0x1000 is not. The first
    // comparison also keeps the unsigned subtraction from wrapping.
    return sp > t->sas_ss_sp && sp - t->sas_ss_sp <= t->sas_ss_size;
}

int sas_ss_flags(unsigned long sp)
{
    // A size of zero is what marks the stack as disabled; do_sigaltstack stores it for SS_DISABLE.
    if (!current->sas_ss_size)
        return SS_DISABLE;
    return on_sig_stack(sp) ? SS_ONSTACK : 0;
}

unsigned long sigsp(unsigned long sp, ksignal *ksig)
{
    // Switches only if the stack is enabled and not in use, starting at its top. A handler that
    // interrupts another one there carries on below sp, so the frames in use are not overwritten.
    if (unlikely((ksig->ka.sa_flags & SA_ONSTACK)) && !sas_ss_flags(sp))
        return current->sas_ss_sp + current->sas_ss_size;
    return sp;
}

int do_sigaltstack(const stack_t *ss, stack_t *oss, unsigned long sp, size_t min_ss_size)
{
    task_struct *t = current;
    // Filled in before changes are made, so it describes the old stack. It is written even if the
    // new setting is then refused.
    if (oss) {
        memset(oss, 0, sizeof(stack_t));
        oss->ss_sp = (void __user *)t->sas_ss_sp;
        oss->ss_size = t->sas_ss_size;
        oss->ss_flags = sas_ss_flags(sp) | (int)(t->sas_ss_flags & SS_FLAG_BITS);
    }
    if (ss) {
        unsigned long ss_sp = (unsigned long)ss->ss_sp;
        size_t ss_size = ss->ss_size;
        unsigned ss_flags = (unsigned)ss->ss_flags;
        unsigned ss_mode;

        // Moving or disabling the stack that sp is on would let a later signal start again at its
        // top, over live frames.
        if (unlikely(on_sig_stack(sp)))
            return -EPERM;
        // SS_FLAG_BITS are options that are stored along with the mode. A mode of 0 enables the
        // stack just as SS_ONSTACK does.
        ss_mode = ss_flags & ~SS_FLAG_BITS;
        if (unlikely(ss_mode != SS_DISABLE && ss_mode != SS_ONSTACK && ss_mode != 0))
            return -EINVAL;
        // An unchanged setting succeeds here, before the size is compared with the minimum.
        if (t->sas_ss_sp == ss_sp && t->sas_ss_size == ss_size && t->sas_ss_flags == ss_flags)
            return 0;
        if (ss_mode == SS_DISABLE) {
            ss_size = 0;
            ss_sp = 0;
        } else if (unlikely(ss_size < min_ss_size)) {
            return -ENOMEM;
        }
        t->sas_ss_sp = ss_sp;
        t->sas_ss_size = ss_size;
        t->sas_ss_flags = ss_flags;
    }
    return 0;
}

SYSCALL_DEFINE2(sigaltstack, const stack_t __user *, uss, stack_t __user *, uoss)
{
    stack_t new_ss, old_ss;
    if (uss && copy_from_user(&new_ss, uss, sizeof(stack_t)))
        return -EFAULT;
    int err = do_sigaltstack(uss ? &new_ss : nullptr, uoss ? &old_ss : nullptr,
                             current_user_regs()->sp, MINSIGSTKSZ);
    // The old setting is copied out only on success. A fault at this point leaves the new stack in
    // place.
    if (!err && uoss && copy_to_user(uoss, &old_ss, sizeof(stack_t)))
        err = -EFAULT;
    return err;
}

int restore_altstack(const stack_t __user *uss)
{
    stack_t new_ss;
    if (copy_from_user(&new_ss, uss, sizeof(stack_t)))
        return -EFAULT;
    // Everything but an unreadable record is ignored.
    (void)do_sigaltstack(&new_ss, nullptr, current_user_regs()->sp, MINSIGSTKSZ);
    return 0;
}

int __save_altstack(stack_t __user *uss, unsigned long sp)
{
    task_struct *t = current;
    // Saves the raw settings and not the SS_ONSTACK state, which suits restore_altstack reading
    // them back later. The errors are or-ed together, so the result is zero only if all three
    // stores succeed.
    int err = put_user((void __user *)t->sas_ss_sp, &uss->ss_sp);
    err |= put_user(t->sas_ss_flags, &uss->ss_flags);
    err |= put_user(t->sas_ss_size, &uss->ss_size);
    return err;
}

// ---- restart_syscall ---------------------------------------------------------------------

SYSCALL_DEFINE0(restart_syscall)
{
    // The block belongs to the thread. The call that was interrupted left in it the function to
    // resume with, which receives the block itself as its saved state.
    restart_block *restart = &current->restart_block;
    return restart->fn(restart);
}
