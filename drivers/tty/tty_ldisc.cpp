// Line disciplines: the registry, the instance each tty carries (guarded by
// the tty's ldisc semaphore), switching, hangup and release.
#include "tty_internal.h"
#include <ovrel/errno.h>
#include <ovrel/err.h>
#include <ovrel/slab.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/panic.h>
#include <ovrel/module.h>
#include <ovrel/capability.h>
#include <ovrel/sched.h>
#include <ovrel/uaccess.h>
#include <ovrel/jiffies.h>
#include <ovrel/poll.h>

// The registry: one table slot per discipline number.
static DEFINE_SPINLOCK(tty_ldiscs_lock);
// Slots hold borrowed pointers, so the ops must stay valid while registered. A null slot means no
// such discipline.
static tty_ldisc_ops *tty_ldiscs[NR_LDISCS] __guarded_by(tty_ldiscs_lock);

// Nonzero lets any caller trigger loading of a missing discipline module; zero leaves that to
// holders of CAP_SYS_MODULE.
int tty_ldisc_autoload = 1;

int tty_register_ldisc(tty_ldisc_ops *new_ldisc)
{
    // Valid numbers run from N_TTY to NR_LDISCS - 1. An occupied slot is overwritten without an
    // error.
    if (new_ldisc->line_count < N_TTY || new_ldisc->line_count >= NR_LDISCS)
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&tty_ldiscs_lock, flags);
    tty_ldiscs[new_ldisc->line_count] = new_ldisc;
    spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
    return 0;
}

void tty_unregister_ldisc(tty_ldisc_ops *ldisc)
{
    unsigned long flags;
    spin_lock_irqsave(&tty_ldiscs_lock, flags);
    // Stops new lookups only; existing instances keep their module reference until tty_ldisc_put.
    tty_ldiscs[ldisc->line_count] = nullptr;
    spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
}

// Does no range check, so the caller must validate disc. An empty slot gives -EINVAL, and a
// registered discipline whose module cannot be pinned gives -EAGAIN. The module is pinned under
// the lock, so the entry cannot be unregistered between lookup and pin.
static tty_ldisc_ops *get_ldops(int disc)
{
    unsigned long flags;
    spin_lock_irqsave(&tty_ldiscs_lock, flags);
    tty_ldisc_ops *ldops = tty_ldiscs[disc];
    tty_ldisc_ops *ret = (tty_ldisc_ops *)ERR_PTR(-EINVAL);
    if (ldops) {
        ret = (tty_ldisc_ops *)ERR_PTR(-EAGAIN);
        if (try_module_get(ldops->owner))
            ret = ldops;
    }
    spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
    return ret;
}

static void put_ldops(tty_ldisc_ops *ldops)
{
    module_put(ldops->owner);
}

// An instance of discipline `disc` for `tty`, or an error pointer.
static tty_ldisc *tty_ldisc_get(tty_struct *tty, int disc)
{
    if (disc < N_TTY || disc >= NR_LDISCS)
        return (tty_ldisc *)ERR_PTR(-EINVAL);
    tty_ldisc_ops *ldops = get_ldops(disc);
    if (IS_ERR(ldops)) {
        // Reached only when the first lookup failed. Without permission to load, the caller sees
        // -EPERM instead of the lookup's own error; otherwise the second lookup decides.
        if (!capable(CAP_SYS_MODULE) && !tty_ldisc_autoload)
            return (tty_ldisc *)ERR_PTR(-EPERM);
        (void)request_module("tty-ldisc-%d", disc); // the lookup below tells
        ldops = get_ldops(disc);
        if (IS_ERR(ldops))
            return (tty_ldisc *)ldops;
    }
    // 16 bytes that may not fail to come.
    tty_ldisc *ld = (tty_ldisc *)kmalloc(sizeof(*ld), GFP_KERNEL | __GFP_NOFAIL);
    ld->ops = ldops;
    ld->tty = tty;
    return ld;
}

static void tty_ldisc_put(tty_ldisc *ld)
{
    if (WARN_ON_ONCE(!ld))
        return;
    // The module reference is reached through ld, so it goes before the memory does.
    put_ldops(ld->ops);
    kfree(ld);
}

// ---- references ----

// The read side stays held by the caller until tty_ldisc_deref.
tty_ldisc *tty_ldisc_ref_wait(tty_struct *tty) __no_thread_safety_analysis
{
    (void)ldsem_down_read(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT); // no time limit: always held
    // Null means the tty carries no discipline, as after a release. The semaphore is then given
    // back at once, so a null result must not be passed to tty_ldisc_deref.
    tty_ldisc *ld = READ_ONCE(tty->ldisc);
    if (!ld)
        ldsem_up_read(&tty->ldisc_sem);
    return ld;
}

tty_ldisc *tty_ldisc_ref(tty_struct *tty) __no_thread_safety_analysis
{
    tty_ldisc *ld = nullptr;
    // Never waits. Null means either that a change holds the semaphore or that there is no
    // discipline, and in both cases nothing stays locked.
    if (ldsem_down_read_trylock(&tty->ldisc_sem)) {
        ld = tty->ldisc;
        if (!ld)
            ldsem_up_read(&tty->ldisc_sem);
    }
    return ld;
}

void tty_ldisc_deref(tty_ldisc *ld) __no_thread_safety_analysis
{
    // After this a writer may free ld, so the caller must not touch it again.
    ldsem_up_read(&ld->tty->ldisc_sem);
}

void tty_ldisc_flush(tty_struct *tty)
{
    tty_ldisc *ld = tty_ldisc_ref(tty);
    // The buffer is flushed even without a discipline; ld is then null.
    tty_buffer_flush(tty, ld);
    if (ld)
        tty_ldisc_deref(ld);
}

// ---- locking for changes ----

static int __tty_ldisc_lock(tty_struct *tty, unsigned long timeout)
{
    // Returns nonzero once the lock is held and zero on timeout, the reverse of the 0-or-error
    // results of the callers.
    return ldsem_down_write(&tty->ldisc_sem, (long)timeout);
}

static int __tty_ldisc_lock_nested(tty_struct *tty, unsigned long timeout)
{
    return ldsem_down_write(&tty->ldisc_sem, (long)timeout);
}

// The write side is taken by the lock helpers above.
static void __tty_ldisc_unlock(tty_struct *tty) __no_thread_safety_analysis
{
    ldsem_up_write(&tty->ldisc_sem);
}

int tty_ldisc_lock(tty_struct *tty, unsigned long timeout)
{
    // Non-blocking readers and writers see the change coming.
    set_bit(TTY_LDISC_SWITCHING, &tty->flags);
    // Sleepers are woken so that they can notice the switching bit and let go of the read side,
    // which would otherwise hold up the writer.
    wake_up_interruptible_all(&tty->read_wait);
    wake_up_interruptible_all(&tty->write_wait);
    if (!__tty_ldisc_lock(tty, timeout))
        return -EBUSY;
    set_bit(TTY_LDISC_STOPPED, &tty->flags);
    return 0;
}

void tty_ldisc_unlock(tty_struct *tty)
{
    clear_bit(TTY_LDISC_STOPPED, &tty->flags);
    // Order the stop bit before readers can take the semaphore again.
    clear_bit(TTY_LDISC_SWITCHING, &tty->flags);
    __tty_ldisc_unlock(tty);
}

static int tty_ldisc_lock_pair_timeout(tty_struct *tty, tty_struct *tty2, unsigned long timeout)
{
    int ret;
    // Locking in address order keeps two tasks that name the same pair in opposite order from
    // deadlocking: with ttys at 0x1000 and 0x2000, both take 0x1000 first. A null tty2 falls to
    // the other branch, where only tty is locked.
    if (tty < tty2) {
        ret = __tty_ldisc_lock(tty, timeout);
        if (ret) {
            // If the second lock fails, the first is released, so -EBUSY means neither is held.
            ret = __tty_ldisc_lock_nested(tty2, timeout);
            if (!ret)
                __tty_ldisc_unlock(tty);
        }
    } else {
        // the lower address goes first
        WARN_ON_ONCE(tty == tty2);
        if (tty2 && tty != tty2) {
            ret = __tty_ldisc_lock(tty2, timeout);
            if (ret) {
                ret = __tty_ldisc_lock_nested(tty, timeout);
                if (!ret)
                    __tty_ldisc_unlock(tty2);
            }
        } else {
            ret = __tty_ldisc_lock(tty, timeout);
        }
    }
    if (!ret)
        return -EBUSY;
    set_bit(TTY_LDISC_STOPPED, &tty->flags);
    if (tty2)
        set_bit(TTY_LDISC_STOPPED, &tty2->flags);
    return 0;
}

static void tty_ldisc_lock_pair(tty_struct *tty, tty_struct *tty2)
{
    (void)tty_ldisc_lock_pair_timeout(tty, tty2, MAX_SCHEDULE_TIMEOUT); // cannot time out
}

static void tty_ldisc_unlock_pair(tty_struct *tty, tty_struct *tty2)
{
    // Unlike tty_ldisc_unlock, this leaves TTY_LDISC_STOPPED set. Its user is tty_ldisc_release,
    // which has removed both disciplines by then.
    __tty_ldisc_unlock(tty);
    if (tty2)
        __tty_ldisc_unlock(tty2);
}

// ---- open and close of an instance ----

static void tty_set_termios_ldisc(tty_struct *tty, int disc)
{
    down_write(&tty->termios_rwsem);
    tty->termios.c_line = (u8)disc;
    up_write(&tty->termios_rwsem);
    // The private pointer belongs to the previous discipline, whose close must have run before it
    // is lost here. The new one starts with no input room until it sets its own.
    tty->ldisc_private = nullptr;
    tty->input_room = 0;
}

static int tty_ldisc_open(tty_struct *tty, tty_ldisc *ld)
{
    // The bit pairs each open with one close, and a second open without a close warns. A failed
    // open clears it again, so no close is due.
    WARN_ON(test_and_set_bit(TTY_LDISC_OPENED, &tty->flags));
    if (ld->ops->open) {
        int ret = ld->ops->open(tty);
        if (ret)
            clear_bit(TTY_LDISC_OPENED, &tty->flags);
        return ret;
    }
    return 0;
}

static void tty_ldisc_close(tty_struct *tty, tty_ldisc *ld)
{
    WARN_ON(!test_bit(TTY_LDISC_OPENED, &tty->flags));
    clear_bit(TTY_LDISC_OPENED, &tty->flags);
    if (ld->ops->close)
        ld->ops->close(tty);
}

// Installs and opens discipline `disc` in place of the current one
// (semaphore held for writing); 0 or the error.
static int tty_ldisc_failto(tty_struct *tty, int disc)
{
    tty_ldisc *disc_ld = tty_ldisc_get(tty, disc);
    if (IS_ERR(disc_ld))
        return (int)PTR_ERR(disc_ld);
    // The previous pointer is overwritten without being freed, so the caller must still hold it.
    // If the open fails, tty->ldisc is left naming a released instance, and the caller must
    // install another or stop, as tty_ldisc_restore does.
    tty->ldisc = disc_ld;
    tty_set_termios_ldisc(tty, disc);
    int r = tty_ldisc_open(tty, disc_ld);
    if (r < 0)
        tty_ldisc_put(disc_ld);
    return r;
}

// After a failed change: the old discipline, else N_TTY, else N_NULL.
static void tty_ldisc_restore(tty_struct *tty, tty_ldisc *old)
{
    // The old instance is already closed, so a fresh one of the same number is opened. The old one
    // stays allocated for tty_set_ldisc to put.
    if (tty_ldisc_failto(tty, old->ops->line_count) < 0) {
        printk(KERN_WARNING "Falling back ldisc for %s.\n", tty_name(tty));
        // N_NULL is tried only after N_TTY fails, and the panic comes only when both do.
        if (tty_ldisc_failto(tty, N_TTY) < 0 && tty_ldisc_failto(tty, N_NULL) < 0)
            panic("Couldn't open N_NULL ldisc for %s.", tty_name(tty));
    }
}

int tty_set_ldisc(tty_struct *tty, int disc)
{
    if (disc < N_TTY || disc >= NR_LDISCS)
        return -EINVAL;
    // Obtained before any lock, since loading a module can take long. A failure here leaves the
    // tty untouched.
    tty_ldisc *new_ldisc = tty_ldisc_get(tty, disc);
    if (IS_ERR(new_ldisc))
        return (int)PTR_ERR(new_ldisc);

    tty_lock(tty);
    // Waits up to five seconds for readers to leave. On timeout the jump to err skips the
    // semaphore unlock but still frees the unused instance and drops tty_lock.
    int retval = tty_ldisc_lock(tty, 5 * HZ);
    if (retval)
        goto err;

    if (!tty->ldisc) {
        retval = -EIO;
        goto out;
    }
    // Setting the current discipline again changes nothing.
    if (tty->ldisc->ops->line_count == disc)
        goto out;
    if (test_bit(TTY_HUNG_UP, &tty->flags)) {
        retval = -EIO;
        goto out;
    }
    if (tty->ops->ldisc_check) {
        retval = tty->ops->ldisc_check(tty, disc);
        if (retval)
            goto out;
    }

    {
        tty_ldisc *old_ldisc = tty->ldisc;
        tty_ldisc_close(tty, old_ldisc);
        tty->ldisc = new_ldisc;
        tty_set_termios_ldisc(tty, disc);
        retval = tty_ldisc_open(tty, new_ldisc);
        if (retval < 0) {
            tty_ldisc_put(new_ldisc);
            tty_ldisc_restore(tty, old_ldisc);
        }
        // Numbers are compared, not instances: a restore to the old discipline tells the driver
        // nothing, while a fallback to a different one does.
        if (tty->ldisc->ops->line_count != old_ldisc->ops->line_count && tty->ops->set_ldisc) {
            down_read(&tty->termios_rwsem);
            tty->ops->set_ldisc(tty);
            up_read(&tty->termios_rwsem);
        }
        // Exactly one reference goes: the old instance's, or the spare
        // after a restore.
        new_ldisc = old_ldisc;
    }
out:
    tty_ldisc_unlock(tty);
    // Input queued during the change may now be processed.
    (void)tty_buffer_restart_work(tty->port); // already queued is fine
err:
    tty_ldisc_put(new_ldisc);
    tty_unlock(tty);
    return retval;
}

static void tty_ldisc_kill(tty_struct *tty)
{
    // A tty without a discipline is accepted, so the call can be repeated.
    if (!tty->ldisc)
        return;
    tty_ldisc_close(tty, tty->ldisc);
    tty_ldisc_put(tty->ldisc);
    tty->ldisc = nullptr;
}

static void tty_reset_termios(tty_struct *tty)
{
    down_write(&tty->termios_rwsem);
    // This resets c_line too, so a hangup that reinitialises afterwards starts from the driver's
    // initial discipline.
    tty->termios = tty->driver->initial_termios;
    tty_termios_update_speeds(&tty->termios);
    up_write(&tty->termios_rwsem);
}

int tty_ldisc_reinit(tty_struct *tty, int disc)
{
    // The new instance is obtained before the old one is closed, so a failed lookup leaves the old
    // one working. A failed open leaves the tty with none. Needs the semaphore held for writing.
    tty_ldisc *ld = tty_ldisc_get(tty, disc);
    if (IS_ERR(ld))
        return (int)PTR_ERR(ld);
    if (tty->ldisc) {
        tty_ldisc_close(tty, tty->ldisc);
        tty_ldisc_put(tty->ldisc);
    }
    tty->ldisc = ld;
    tty_set_termios_ldisc(tty, disc);
    int retval = tty_ldisc_open(tty, tty->ldisc);
    if (retval) {
        tty_ldisc_put(tty->ldisc);
        tty->ldisc = nullptr;
    }
    return retval;
}

void tty_ldisc_hangup(tty_struct *tty, bool reinit)
{
    // The try form skips these callbacks, rather than waiting, while a change holds the semaphore.
    tty_ldisc *ld = tty_ldisc_ref(tty);
    if (ld) {
        if (ld->ops->flush_buffer)
            ld->ops->flush_buffer(tty);
        tty_driver_flush_buffer(tty);
        if (test_bit(TTY_WANT_WRITE_WAKEUP, &tty->flags) && ld->ops->write_wakeup)
            ld->ops->write_wakeup(tty);
        if (ld->ops->hangup)
            ld->ops->hangup(tty);
        tty_ldisc_deref(ld);
    }
    wake_up_interruptible_poll(&tty->write_wait, EPOLLOUT);
    wake_up_interruptible_poll(&tty->read_wait, EPOLLIN);

    // No time limit: the hangup must get through.
    (void)tty_ldisc_lock(tty, MAX_SCHEDULE_TIMEOUT);
    if (tty->driver->flags & TTY_DRIVER_FRESH_TERMIOS)
        tty_reset_termios(tty);
    if (tty->ldisc) {
        if (reinit) {
            // Tries the discipline in the termios, then N_TTY, then N_NULL. Failure of the last
            // only warns, where tty_ldisc_restore would panic.
            if (tty_ldisc_reinit(tty, tty->termios.c_line) < 0 && tty_ldisc_reinit(tty, N_TTY) < 0)
                WARN_ON(tty_ldisc_reinit(tty, N_NULL) < 0);
        } else {
            tty_ldisc_kill(tty);
        }
    }
    tty_ldisc_unlock(tty);
}

int tty_ldisc_setup(tty_struct *tty, tty_struct *o_tty)
{
    // Expects instances already installed by tty_ldisc_init, which does not open them.
    int retval = tty_ldisc_open(tty, tty->ldisc);
    if (retval)
        return retval;
    if (o_tty) {
        retval = tty_ldisc_open(o_tty, o_tty->ldisc);
        if (retval) {
            // Undoes the first open, so that a pair ends up with both sides open or neither.
            tty_ldisc_close(tty, tty->ldisc);
            return retval;
        }
    }
    return 0;
}

void tty_ldisc_release(tty_struct *tty)
{
    tty_struct *o_tty = tty->peer;
    // Both ends are locked together so that no reader holds either discipline while they are torn
    // down. The peer may be null.
    tty_ldisc_lock_pair(tty, o_tty);
    tty_ldisc_kill(tty);
    if (o_tty)
        tty_ldisc_kill(o_tty);
    tty_ldisc_unlock_pair(tty, o_tty);
}

int tty_ldisc_init(tty_struct *tty)
{
    tty_ldisc *ld = tty_ldisc_get(tty, N_TTY);
    if (IS_ERR(ld))
        return (int)PTR_ERR(ld);
    tty->ldisc = ld;
    return 0;
}

void tty_ldisc_deinit(tty_struct *tty)
{
    // Drops the instance without calling its close hook, so it suits a tty whose discipline was
    // never opened.
    if (tty->ldisc)
        tty_ldisc_put(tty->ldisc);
    tty->ldisc = nullptr;
}

bool tty_ldisc_registered(int disc)
{
    unsigned long flags;
    spin_lock_irqsave(&tty_ldiscs_lock, flags);
    // The range test comes first, so a bad number never indexes the table. No module is pinned, so
    // the answer can be outdated once the lock is released.
    bool ret = disc >= 0 && disc < NR_LDISCS && tty_ldiscs[disc];
    spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
    return ret;
}

long tty_ldisc_get_ioctl_number(tty_struct *tty)
{
    tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    // Copied before the deref, as ld may be freed right after it.
    long n = ld->ops->line_count;
    tty_ldisc_deref(ld);
    return n;
}

// FIXME: /proc/tty/ldiscs and /proc/sys/dev/tty/ldisc_autoload come with
// the process file system.
