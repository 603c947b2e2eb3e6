// Job control on terminals: the controlling terminal of a session, the
// foreground process group, and the background checks that stop a process
// touching its terminal from outside that group.
#include "tty_internal.h"
#include <ovrel/errno.h>
#include <ovrel/printk.h>
#include <ovrel/capability.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/sched/task.h>
#include <ovrel/signal.h>
#include <ovrel/pid.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/uaccess.h>
#include <ovrel/rcupdate.h>

// Ties sessions to their controlling terminals and checks accesses made from background process
// groups. A session leader gains a terminal on open or through TIOCSCTTY, and both paths end in
// one locked helper that links tty and process in both directions. The tty's session and group are
// guarded by its job_lock, the process's terminal fields by siglock; where the locks nest here,
// task_list_lock comes first, then siglock, then job_lock. The access check gathers facts and
// leaves the verdict to tty_bg_decide. Hangup and disassociation undo the links and signal the
// affected processes.
static bool is_ignored(int sig)
{
    // The action table starts at zero, so signal 1 sits in slot 0. A blocked signal counts like an
    // ignored one because neither would stop the caller.
    return sigismember(&current->blocked, sig) ||
           current->sighand->action[sig - 1].sa_handler == SIG_IGN;
}

int __tty_check_change(tty_struct *tty, int sig)
{
    // Any tty other than the caller's controlling terminal passes with 0, which is why is_ctty
    // below can be a constant.
    if (current->signal->tty != tty)
        return 0;

    // pgrp is used without a reference of its own, so the RCU section has to last until kill_pgrp
    // is done with it.
    rcu_read_lock();
    pid *pgrp = task_pgrp(current);
    unsigned long flags;
    spin_lock_irqsave(&tty->job_lock, flags);
    pid *tty_pgrp = tty->pgrp;
    spin_unlock_irqrestore(&tty->job_lock, flags);

    // A missing foreground group is only reported: has_fg becomes false and the verdict is to
    // proceed.
    if (!tty_pgrp)
        printk(KERN_WARNING "%s %s: sig=%d, tty->pgrp == NULL!\n", tty_driver_name(tty),
               tty_name(tty), sig);

    tty_bg_facts facts = {
        .is_ctty = true,
        .has_fg = tty_pgrp != nullptr,
        .in_fg = pgrp == tty_pgrp,
        .sig_blocked_or_ignored = is_ignored(sig),
        .orphaned = false,
    };
    int ret = 0;
    // The orphan test runs only when its answer can matter; in the other cases tty_bg_decide
    // returns before it reads the field.
    if (facts.has_fg && !facts.in_fg && !facts.sig_blocked_or_ignored)
        facts.orphaned = is_current_pgrp_orphaned();
    // For a background caller that ignores the signal, SIGTTOU gives 0 and SIGTTIN gives -EIO.
    // With the signal deliverable and the group not orphaned, the result is -ERESTARTSYS.
    switch (tty_bg_decide(facts, sig == SIGTTIN)) {
    case TTY_BG_PROCEED:
        break;
    case TTY_BG_EIO:
        ret = -EIO;
        break;
    case TTY_BG_SIGNAL:
        (void)kill_pgrp(pgrp, sig, 1); // the restart below stands either way
        // The flag makes the caller handle signals before it returns to user space, where
        // -ERESTARTSYS is turned into a restart or an interruption.
        set_tsk_thread_flag(current, TIF_SIGPENDING);
        ret = -ERESTARTSYS;
        break;
    }
    rcu_read_unlock();
    return ret;
}

int tty_check_change(tty_struct *tty)
{
    return __tty_check_change(tty, SIGTTOU);
}

// Callers may hold the task list lock for writing with interrupts off.
void proc_clear_tty(task_struct *p)
{
    // The saved flags matter: a plain irq unlock would switch interrupts back on under a caller
    // that needs them off.
    unsigned long flags;
    spin_lock_irqsave(&p->sighand->siglock, flags);
    tty_struct *tty = p->signal->tty;
    p->signal->tty = nullptr;
    spin_unlock_irqrestore(&p->sighand->siglock, flags);
    // The pointer was detached under siglock, but its reference is dropped only after the unlock,
    // so any teardown this triggers runs outside the lock.
    tty_kref_put(tty);
}

// Makes tty the controlling terminal of the current process (siglock held).
static void __proc_set_tty_locked(tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->job_lock, flags);
    // When a terminal is taken from another session, these still hold that session's pids, and
    // overwriting them without a put would leak both.
    put_pid(tty->session);
    put_pid(tty->pgrp);
    tty->pgrp = get_pid(task_pgrp(current));
    tty->session = get_pid(task_session(current));
    spin_unlock_irqrestore(&tty->job_lock, flags);
    if (current->signal->tty) {
        pr_debug("%s %s: current tty %s not NULL!!\n", tty_driver_name(tty), tty_name(tty),
                 current->signal->tty->name);
        tty_kref_put(current->signal->tty);
    }
    put_pid(current->signal->tty_old_pgrp);
    // The process holds its own tty reference from here on; proc_clear_tty returns it, or a hangup
    // counts it for its caller.
    current->signal->tty = tty_kref_get(tty);
    current->signal->tty_old_pgrp = nullptr;
}

void __proc_set_tty(tty_struct *tty)
{
    spin_lock_irq(&current->sighand->siglock);
    __proc_set_tty_locked(tty);
    spin_unlock_irq(&current->sighand->siglock);
}

void tty_open_proc_set_tty(file *filp, tty_struct *tty)
{
    read_lock(&task_list_lock);
    // Test and assignment share one hold of siglock, so no other thread can change the terminal in
    // between. __proc_set_tty would deadlock here, as it takes the same lock.
    spin_lock_irq(&current->sighand->siglock);
    // Only a session leader without a terminal takes a free one, and only
    // with a file open for reading.
    if (current->signal->leader && !current->signal->tty && tty->session == nullptr &&
        (filp->f_mode & FMODE_READ))
        __proc_set_tty_locked(tty);
    spin_unlock_irq(&current->sighand->siglock);
    read_unlock(&task_list_lock);
}

tty_struct *get_current_tty(void)
{
    unsigned long flags;
    spin_lock_irqsave(&current->sighand->siglock, flags);
    // The reference is taken under the lock, before another thread can clear the pointer and drop
    // the last one. The caller must put it, and has to expect null.
    tty_struct *tty = tty_kref_get(current->signal->tty);
    spin_unlock_irqrestore(&current->sighand->siglock, flags);
    return tty;
}

void session_clear_tty(pid *session)
{
    task_struct *p;
    // The walk needs task_list_lock held by the caller, so that the session's task list stays
    // stable.
    do_each_pid_task(session, PIDTYPE_SID, p) {
        proc_clear_tty(p);
    } while_each_pid_task(session, PIDTYPE_SID, p);
}

int tty_signal_session_leader(tty_struct *tty, int exit_session)
{
    // Counts the tty references taken away from processes. If three processes of the session
    // pointed at this tty, the result is 3 and the caller owes three puts.
    int refs = 0;
    pid *tty_pgrp = nullptr;

    read_lock(&task_list_lock);
    if (tty->session) {
        task_struct *p;
        do_each_pid_task(tty->session, PIDTYPE_SID, p) {
            spin_lock_irq(&p->sighand->siglock);
            if (p->signal->tty == tty) {
                p->signal->tty = nullptr;
                // The reference goes back through the caller.
                refs++;
            }
            // Other members only lose their terminal pointer; the signals below go to the leader.
            if (!p->signal->leader) {
                spin_unlock_irq(&p->sighand->siglock);
                continue;
            }
            // siglock is held: the locked form
            (void)send_signal_locked(SIGHUP, SEND_SIG_PRIV, p, PIDTYPE_TGID);  // a live task takes it
            (void)send_signal_locked(SIGCONT, SEND_SIG_PRIV, p, PIDTYPE_TGID); // likewise
            put_pid(p->signal->tty_old_pgrp);
            spin_lock(&tty->job_lock);
            // Two references are taken: one for the group signal after the locks are gone, one
            // kept in the leader so that disassociate_ctty can still find the group when it exits.
            tty_pgrp = get_pid(tty->pgrp);
            if (tty->pgrp)
                p->signal->tty_old_pgrp = get_pid(tty->pgrp);
            spin_unlock(&tty->job_lock);
            spin_unlock_irq(&p->sighand->siglock);
        } while_each_pid_task(tty->session, PIDTYPE_SID, p);
    }
    read_unlock(&task_list_lock);

    if (tty_pgrp) {
        if (exit_session)
            (void)kill_pgrp(tty_pgrp, SIGHUP, exit_session); // nobody left is fine
        put_pid(tty_pgrp);
    }
    return refs;
}

void disassociate_ctty(int on_exit)
{
    if (!current->signal->leader)
        return;

    tty_struct *tty = get_current_tty();
    if (tty) {
        // An exiting leader on a real terminal hangs up the whole session. A pty, or a voluntary
        // detach, only signals the foreground group, and the detach adds SIGCONT so that stopped
        // members can act on the SIGHUP.
        if (on_exit && tty->driver->type != TTY_DRIVER_TYPE_PTY) {
            tty_vhangup_session(tty);
        } else {
            pid *tty_pgrp = tty_get_pgrp(tty);
            if (tty_pgrp) {
                (void)kill_pgrp(tty_pgrp, SIGHUP, on_exit); // an empty group is fine
                if (!on_exit)
                    (void)kill_pgrp(tty_pgrp, SIGCONT, on_exit);
                put_pid(tty_pgrp);
            }
        }
        tty_kref_put(tty);
    } else if (on_exit) {
        spin_lock_irq(&current->sighand->siglock);
        // The terminal is already gone, so the group remembered by a hangup is used. Moving it to
        // a local under siglock gives its reference a single owner.
        pid *old_pgrp = current->signal->tty_old_pgrp;
        current->signal->tty_old_pgrp = nullptr;
        spin_unlock_irq(&current->sighand->siglock);
        if (old_pgrp) {
            (void)kill_pgrp(old_pgrp, SIGHUP, on_exit);
            (void)kill_pgrp(old_pgrp, SIGCONT, on_exit);
            put_pid(old_pgrp);
        }
        return;
    }

    spin_lock_irq(&current->sighand->siglock);
    put_pid(current->signal->tty_old_pgrp);
    current->signal->tty_old_pgrp = nullptr;
    // Looked up again because the hangup above may have cleared the pointer; null means there is
    // no tty side left to clear.
    tty = tty_kref_get(current->signal->tty);
    spin_unlock_irq(&current->sighand->siglock);

    if (tty) {
        unsigned long flags;
        // tty_lock can sleep, so it is taken with no spinlock held and before job_lock.
        tty_lock(tty);
        spin_lock_irqsave(&tty->job_lock, flags);
        put_pid(tty->session);
        put_pid(tty->pgrp);
        tty->session = nullptr;
        tty->pgrp = nullptr;
        spin_unlock_irqrestore(&tty->job_lock, flags);
        tty_unlock(tty);
        tty_kref_put(tty);
    }

    // Once more: a hangup may have remembered a group meanwhile.
    spin_lock_irq(&current->sighand->siglock);
    put_pid(current->signal->tty_old_pgrp);
    current->signal->tty_old_pgrp = nullptr;
    spin_unlock_irq(&current->sighand->siglock);

    read_lock(&task_list_lock);
    session_clear_tty(task_session(current));
    read_unlock(&task_list_lock);
}

void no_tty(void)
{
    // This does nothing for a process that is not a leader, so the caller's own link is cleared
    // separately.
    disassociate_ctty(0);
    proc_clear_tty(current);
}

static int tiocsctty(tty_struct *tty, file *file, int arg)
{
    int ret = 0;
    // Keeps two TIOCSCTTY callers from both finding the tty free and both claiming it.
    tty_lock(tty);
    read_lock(&task_list_lock);

    if (current->signal->leader && task_session(current) == tty->session)
        goto unlock; // already ours

    // Only a session leader without a terminal.
    if (!current->signal->leader || current->signal->tty) {
        ret = -EPERM;
        goto unlock;
    }
    if (tty->session) {
        // Another session's terminal: only the administrator, asking with
        // 1, takes it away.
        if (arg == 1 && capable(CAP_SYS_ADMIN)) {
            // Clears only the processes' pointers; the old session and group stored in the tty are
            // replaced in __proc_set_tty_locked.
            session_clear_tty(tty->session);
        } else {
            ret = -EPERM;
            goto unlock;
        }
    }
    // A file not open for reading cannot make a terminal ours.
    if (!(file->f_mode & FMODE_READ) && !capable(CAP_SYS_ADMIN)) {
        ret = -EPERM;
        goto unlock;
    }
    __proc_set_tty(tty);
unlock:
    read_unlock(&task_list_lock);
    tty_unlock(tty);
    return ret;
}

pid *tty_get_pgrp(tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->job_lock, flags);
    // The counted pid stays valid after the unlock. It may be null, and the caller puts it.
    pid *pgrp = get_pid(tty->pgrp);
    spin_unlock_irqrestore(&tty->job_lock, flags);
    return pgrp;
}

// A pid of the session that owns `tty`'s terminal or of pgrp's session.
static pid *session_of_pgrp(pid *pgrp)
{
    // Looks for a group member first, then for a process with that number. With neither the result
    // is null, which tiocspgrp answers with -EPERM.
    task_struct *p = pid_task(pgrp, PIDTYPE_PGID);
    if (!p)
        p = pid_task(pgrp, PIDTYPE_PID);
    return p ? task_session(p) : nullptr;
}

static bool is_pty_master(tty_struct *tty)
{
    return tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER;
}

static int tiocgpgrp(tty_struct *tty, tty_struct *real_tty, pid_t __user *p)
{
    // A non-master may only ask about the caller's own terminal.
    if (tty == real_tty && current->signal->tty != real_tty)
        return -ENOTTY;
    pid *pid = tty_get_pgrp(real_tty);
    int ret = put_user(pid_vnr(pid), p);
    put_pid(pid);
    return ret;
}

static int tiocspgrp(tty_struct *tty, tty_struct *real_tty, pid_t __user *p)
{
    // Stops a background caller from seizing the foreground, unless it blocks or ignores SIGTTOU.
    // The -EIO of an orphaned group is reported as -ENOTTY.
    int retval = tty_check_change(real_tty);
    if (retval == -EIO)
        return -ENOTTY;
    if (retval)
        return retval;

    pid_t pgrp_nr;
    // User memory is read before job_lock is taken, since the access may fault and sleep.
    if (get_user(pgrp_nr, p))
        return -EFAULT;
    if (pgrp_nr < 0)
        return -EINVAL;

    spin_lock_irq(&real_tty->job_lock);
    // The check above returns 0 for a foreign terminal, so this test is what rejects one.
    if (!current->signal->tty || current->signal->tty != real_tty ||
        real_tty->session != task_session(current)) {
        retval = -ENOTTY;
        goto out_unlock_ctrl;
    }
    // find_vpid returns an uncounted pid, so RCU must cover it until get_pid.
    rcu_read_lock();
    {
        pid *pgrp = find_vpid(pgrp_nr);
        retval = -ESRCH;
        if (!pgrp)
            goto out_unlock;
        retval = -EPERM;
        if (session_of_pgrp(pgrp) != task_session(current))
            goto out_unlock;
        retval = 0;
        put_pid(real_tty->pgrp);
        real_tty->pgrp = get_pid(pgrp);
    }
out_unlock:
    rcu_read_unlock();
out_unlock_ctrl:
    spin_unlock_irq(&real_tty->job_lock);
    return retval;
}

static int tiocgsid(tty_struct *tty, tty_struct *real_tty, pid_t __user *p)
{
    if (tty == real_tty && current->signal->tty != real_tty)
        return -ENOTTY;
    unsigned long flags;
    spin_lock_irqsave(&real_tty->job_lock, flags);
    pid_t sid = real_tty->session ? pid_vnr(real_tty->session) : 0;
    bool none = !real_tty->session;
    spin_unlock_irqrestore(&real_tty->job_lock, flags);
    if (none)
        return -ENOTTY;
    return put_user(sid, p);
}

long tty_jobctrl_ioctl(tty_struct *tty, tty_struct *real_tty, file *file, unsigned int cmd,
                       unsigned long arg)
{
    void __user *p = (void __user *)arg;
    switch (cmd) {
    case TIOCNOTTY:
        // no_tty acts on the caller's own terminal whatever tty was passed, so the two must match
        // first.
        if (current->signal->tty != tty)
            return -ENOTTY;
        no_tty();
        return 0;
    case TIOCSCTTY:
        return tiocsctty(real_tty, file, (int)arg);
    case TIOCGPGRP:
        return tiocgpgrp(tty, real_tty, (pid_t __user *)p);
    case TIOCSPGRP:
        return tiocspgrp(tty, real_tty, (pid_t __user *)p);
    case TIOCGSID:
        return tiocgsid(tty, real_tty, (pid_t __user *)p);
    }
    (void)is_pty_master;
    return -ENOIOCTLCMD;
}
