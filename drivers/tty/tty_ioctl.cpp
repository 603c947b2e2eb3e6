// Terminal settings: setting them (with drain and flush), the locked bits,
// the mode ioctls, flushing, waiting for output and safe throttling.
#include "tty_internal.h"
#include <ovrel/errno.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/capability.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/uaccess.h>
#include <ovrel/user_namespace.h>

// The settings ioctls turn the caller's format into a ktermios, wait for output to drain if asked,
// and apply it through tty_set_termios, which keeps locked fields and informs the driver and the
// discipline. termios_rwsem guards the settings, and copies to and from user space are made
// outside it. n_tty_ioctl_helper handles flow control and flushing itself and passes other
// commands to tty_mode_ioctl, which sends a pty master's requests to its slave. The throttle
// functions keep a flag so that the driver is called only on a real change.
#define TERMIOS_FLUSH 0x1
#define TERMIOS_WAIT 0x2
#define TERMIOS_TERMIO 0x4
#define TERMIOS_OLD 0x8

// A driver without the hook counts as having nothing queued, so the drain waits in this file end
// at once for it.
unsigned int tty_chars_in_buffer(tty_struct *tty)
{
    return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0;
}

void tty_driver_flush_buffer(tty_struct *tty)
{
    if (tty->ops->flush_buffer)
        tty->ops->flush_buffer(tty);
}

// Unconditional, unlike tty_unthrottle_safe: it ignores the pending change and then resets it.
// Testing and clearing the flag in one step means the driver is called only if input really was
// throttled.
void tty_unthrottle(tty_struct *tty)
{
    down_write(&tty->termios_rwsem);
    if (test_and_clear_bit(TTY_INPUT_THROTTLED, &tty->flags) && tty->ops->unthrottle)
        tty->ops->unthrottle(tty);
    tty->pending_flow_change = TTY_FLOW_CHANGE_NONE;
    up_write(&tty->termios_rwsem);
}

// The flow-change value tells a racing caller its decision is stale: the
// answer is true (not done) when the pending change is another one.
bool tty_throttle_safe(tty_struct *tty)
{
    // False also covers a tty that was already throttled, where nothing needs doing. The mutex
    // keeps the flag and the driver call in step with tty_unthrottle_safe.
    bool ret = false;
    mutex_lock(&tty->throttle_mutex);
    if (!test_bit(TTY_INPUT_THROTTLED, &tty->flags)) {
        if (tty->pending_flow_change != TTY_FLOW_CHANGE_THROTTLE) {
            ret = true;
        } else {
            set_bit(TTY_INPUT_THROTTLED, &tty->flags);
            if (tty->ops->throttle)
                tty->ops->throttle(tty);
        }
    }
    mutex_unlock(&tty->throttle_mutex);
    return ret;
}

// The mirror of tty_throttle_safe: true means that the pending change is no longer an unthrottle
// and nothing was done.
bool tty_unthrottle_safe(tty_struct *tty)
{
    bool ret = false;
    mutex_lock(&tty->throttle_mutex);
    if (test_bit(TTY_INPUT_THROTTLED, &tty->flags)) {
        if (tty->pending_flow_change != TTY_FLOW_CHANGE_UNTHROTTLE) {
            ret = true;
        } else {
            clear_bit(TTY_INPUT_THROTTLED, &tty->flags);
            if (tty->ops->unthrottle)
                tty->ops->unthrottle(tty);
        }
    }
    mutex_unlock(&tty->throttle_mutex);
    return ret;
}

void tty_wait_until_sent(tty_struct *tty, long timeout)
{
    // Zero means no limit, for the caller and for the driver hook alike. With 500 ticks and a
    // buffer that empties after 200, the driver gets the remaining 300.
    if (!timeout)
        timeout = MAX_SCHEDULE_TIMEOUT;
    timeout = wait_event_interruptible_timeout(tty->write_wait, !tty_chars_in_buffer(tty), timeout);
    // The time ran out or a signal arrived, so the hardware is not waited for.
    if (timeout <= 0)
        return;
    // An unlimited wait is turned back into 0, because the hook takes an int and the maximum may
    // not fit.
    if (timeout == MAX_SCHEDULE_TIMEOUT)
        timeout = 0;
    if (tty->ops->wait_until_sent)
        tty->ops->wait_until_sent(tty, (int)timeout);
}

void tty_encode_baud_rate(tty_struct *tty, unsigned int ibaud, unsigned int obaud)
{
    tty_termios_encode_baud_rate(&tty->termios, ibaud, obaud);
}

// Every locked bit, the line (when locked) and each locked character keep
// their old values.
static void unset_locked_termios(tty_struct *tty, const ktermios *old)
{
    ktermios *t = &tty->termios;
    const ktermios *locked = &tty->locked_termios;
// Takes the bits in z from y and the rest from x. With new 1100, old 1010 and locked 0110, the
// result is 1010: the two middle bits are the old ones.
#define NOSET_MASK(x, y, z) (x = ((x) & ~(z)) | ((y) & (z)))
    NOSET_MASK(t->c_iflag, old->c_iflag, locked->c_iflag);
    NOSET_MASK(t->c_oflag, old->c_oflag, locked->c_oflag);
    NOSET_MASK(t->c_cflag, old->c_cflag, locked->c_cflag);
    NOSET_MASK(t->c_lflag, old->c_lflag, locked->c_lflag);
#undef NOSET_MASK
    // The line and the characters are locked as a whole: any nonzero value in the locked copy
    // keeps the old one.
    t->c_line = locked->c_line ? old->c_line : t->c_line;
    for (int i = 0; i < NCCS; i++)
        t->c_cc[i] = locked->c_cc[i] ? old->c_cc[i] : t->c_cc[i];
}

int tty_set_termios(tty_struct *tty, ktermios *new_termios)
{
    // A pty master takes its settings from the slave.
    WARN_ON(tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER);

    // Held for writing over the whole change, so readers see the old or the finished settings. The
    // old copy lets the driver and the discipline work out what changed.
    down_write(&tty->termios_rwsem);
    ktermios old_termios = tty->termios;
    tty->termios = *new_termios;
    unset_locked_termios(tty, &old_termios);
    // The address bit changes only through the driver's RS-485 set-up.
    tty->termios.c_cflag = (tty->termios.c_cflag & ~ADDRB) | (old_termios.c_cflag & ADDRB);

    // Without a driver hook no hardware can follow the request, so the hardware settings go back
    // to their old values.
    if (tty->ops->set_termios)
        tty->ops->set_termios(tty, &old_termios);
    else
        tty_termios_copy_hw(&tty->termios, &old_termios);

    // Does not wait: a tty without a discipline, as after a hangup, just skips this step.
    tty_ldisc *ld = tty_ldisc_ref(tty);
    if (ld) {
        if (ld->ops->set_termios)
            ld->ops->set_termios(tty, &old_termios);
        tty_ldisc_deref(ld);
    }
    up_write(&tty->termios_rwsem);
    return 0;
}

static int set_termios(tty_struct *tty, void __user *arg, int opt)
{
    // A background process is stopped or refused here, before anything is read or changed.
    int retval = tty_check_change(tty);
    if (retval)
        return retval;

    down_read(&tty->termios_rwsem);
    // The shorter formats lack some fields, so the conversion starts from the current settings and
    // those fields keep their values.
    ktermios tmp_termios = tty->termios;
    up_read(&tty->termios_rwsem);

    if (opt & TERMIOS_TERMIO) {
        termio tio;
        if (copy_from_user(&tio, arg, sizeof(tio)))
            return -EFAULT;
        termio_to_termios(&tmp_termios, &tio);
    } else if (opt & TERMIOS_OLD) {
        termios t;
        if (copy_from_user(&t, arg, sizeof(t)))
            return -EFAULT;
        user_form_to_termios(&tmp_termios, &t);
    } else {
        if (copy_from_user(&tmp_termios, arg, sizeof(ktermios)))
            return -EFAULT;
    }
    // The speed fields always hold the real rates.
    tty_termios_update_speeds(&tmp_termios);

    if (opt & (TERMIOS_FLUSH | TERMIOS_WAIT)) {
        // Leaves the loop only with the write lock held and the buffer empty. The wait happens
        // without the lock, so writers are not blocked by it.
        while (true) {
            if (wait_event_interruptible(tty->write_wait, !tty_chars_in_buffer(tty)))
                return -ERESTARTSYS;
            if (tty_write_lock(tty, false) < 0)
                continue;
            // Output that arrived while waiting for the lock: wait again.
            if (tty_chars_in_buffer(tty)) {
                tty_write_unlock(tty);
                continue;
            }
            break;
        }
        // Discards input held by the discipline. Output has already drained above and is not
        // thrown away.
        if (opt & TERMIOS_FLUSH) {
            tty_ldisc *ld = tty_ldisc_ref(tty);
            if (ld) {
                if (ld->ops->flush_buffer)
                    ld->ops->flush_buffer(tty);
                tty_ldisc_deref(ld);
            }
        }
        // An empty buffer does not mean the last characters have left the hardware, so the driver
        // waits for those. A signal during that wait leaves the settings unchanged, and the write
        // lock must be released first.
        if ((opt & TERMIOS_WAIT) && tty->ops->wait_until_sent) {
            tty->ops->wait_until_sent(tty, 0);
            if (signal_pending(current)) {
                tty_write_unlock(tty);
                return -ERESTARTSYS;
            }
        }
        (void)tty_set_termios(tty, &tmp_termios); // always 0
        // Held until the new settings apply, so no writer can slip output in between the drain and
        // the change.
        tty_write_unlock(tty);
    } else {
        (void)tty_set_termios(tty, &tmp_termios); // always 0
    }
    return 0;
}

static int copy_termios_out(tty_struct *tty, void __user *arg, bool locked, bool full)
{
    // The settings are copied under the semaphore and handed out after it is released, since the
    // user copy may sleep on a page fault. The full flag selects the whole ktermios instead of the
    // older user form.
    down_read(&tty->termios_rwsem);
    ktermios k = locked ? tty->locked_termios : tty->termios;
    up_read(&tty->termios_rwsem);
    if (full)
        return copy_to_user(arg, &k, sizeof(k)) ? -EFAULT : 0;
    termios u;
    termios_to_user_form(&k, &u);
    return copy_to_user(arg, &u, sizeof(u)) ? -EFAULT : 0;
}

static int get_termio(tty_struct *tty, void __user *arg)
{
    // Converted under the semaphore, so the short form comes from one consistent set of settings.
    down_read(&tty->termios_rwsem);
    termio tio;
    termios_to_termio(&tty->termios, &tio);
    up_read(&tty->termios_rwsem);
    return copy_to_user(arg, &tio, sizeof(tio)) ? -EFAULT : 0;
}

static int tty_change_softcar(tty_struct *tty, bool on)
{
    int ret = 0;
    // Changes the one bit directly, without tty_set_termios, so locked bits are not consulted and
    // the discipline is not told. The driver may alter the bit in its hook, which is why it is
    // read back afterwards.
    down_write(&tty->termios_rwsem);
    ktermios old = tty->termios;
    tty->termios.c_cflag &= ~CLOCAL;
    tty->termios.c_cflag |= on ? CLOCAL : 0;
    if (tty->ops->set_termios)
        tty->ops->set_termios(tty, &old);
    // The driver did not keep what was asked.
    if (!!(tty->termios.c_cflag & CLOCAL) != on)
        ret = -EINVAL;
    up_write(&tty->termios_rwsem);
    return ret;
}

int tty_mode_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    void __user *p = (void __user *)arg;
    tty_struct *real_tty = tty;
    // The settings of a pair live in the slave, so requests on the master are redirected there.
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
        real_tty = tty->peer;

    switch (cmd) {
    case TCGETS:
        return copy_termios_out(real_tty, p, false, false);
    case TCGETS2:
        return copy_termios_out(real_tty, p, false, true);
    // Each format comes in three variants: apply at once, after output has drained, or after
    // draining and discarding input. The option bits select the variant and how the argument is
    // read.
    case TCSETSF:
        return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
    case TCSETSW:
        return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_OLD);
    case TCSETS:
        return set_termios(real_tty, p, TERMIOS_OLD);
    case TCSETSF2:
        return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT);
    case TCSETSW2:
        return set_termios(real_tty, p, TERMIOS_WAIT);
    case TCSETS2:
        return set_termios(real_tty, p, 0);
    case TCGETA:
        return get_termio(real_tty, p);
    case TCSETAF:
        return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETAW:
        return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETA:
        return set_termios(real_tty, p, TERMIOS_TERMIO);
    case TIOCGLCKTRMIOS:
        return copy_termios_out(real_tty, p, true, false);
    case TIOCSLCKTRMIOS: {
        // Locked settings bind other users of the terminal, so changing them takes a privilege.
        if (!capable(CAP_CHECKPOINT_RESTORE) && !capable(CAP_SYS_ADMIN))
            return -EPERM;
        down_read(&real_tty->termios_rwsem);
        // Starts from the present locks, so fields missing from the user form stay as they are.
        ktermios kterm = real_tty->locked_termios;
        up_read(&real_tty->termios_rwsem);
        termios u;
        if (copy_from_user(&u, p, sizeof(u)))
            return -EFAULT;
        user_form_to_termios(&kterm, &u);
        down_write(&real_tty->termios_rwsem);
        real_tty->locked_termios = kterm;
        up_write(&real_tty->termios_rwsem);
        return 0;
    }
    // These are known but not supported, so they get a final answer. The default below instead
    // tells the caller that the command was not recognised here.
    case TCGETX:
    case TCSETX:
    case TCSETXW:
    case TCSETXF:
        return -ENOTTY;
    case TIOCGSOFTCAR: {
        int on;
        down_read(&real_tty->termios_rwsem);
        on = C_CLOCAL(real_tty) ? 1 : 0;
        up_read(&real_tty->termios_rwsem);
        return put_user(on, (int __user *)p);
    }
    case TIOCSSOFTCAR: {
        int on;
        if (get_user(on, (int __user *)p))
            return -EFAULT;
        return tty_change_softcar(real_tty, on != 0);
    }
    default:
        return -ENOIOCTLCMD;
    }
}

static int __tty_perform_flush(tty_struct *tty, unsigned long arg)
{
    // Reads the discipline without taking a reference, so the caller must make sure that it stays
    // attached.
    tty_ldisc *ld = tty->ldisc;
    switch (arg) {
    case TCIFLUSH:
        if (ld && ld->ops->flush_buffer) {
            ld->ops->flush_buffer(tty);
            // Flushing makes room again. Without this a sender throttled by a full buffer could
            // stay stopped, with no input left to be read.
            tty_unthrottle(tty);
        }
        break;
    case TCIOFLUSH:
        if (ld && ld->ops->flush_buffer) {
            ld->ops->flush_buffer(tty);
            tty_unthrottle(tty);
        }
        tty_driver_flush_buffer(tty);
        break;
    case TCOFLUSH:
        tty_driver_flush_buffer(tty);
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

int tty_perform_flush(tty_struct *tty, unsigned long arg)
{
    int retval = tty_check_change(tty);
    if (retval)
        return retval;
    // Waits out a discipline change and keeps the result attached during the flush. With none
    // attached, the output side can still be flushed.
    tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return __tty_perform_flush(tty, arg);
    retval = __tty_perform_flush(tty, arg);
    tty_ldisc_deref(ld);
    return retval;
}

int n_tty_ioctl_helper(tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    int retval;
    switch (cmd) {
    case TCXONC:
        retval = tty_check_change(tty);
        if (retval)
            return retval;
        switch (arg) {
        case TCOOFF:
            // Only the first TCOOFF stops the output; repeats do nothing. TCOON likewise restarts
            // only what TCOOFF suspended, so output stopped in another way is not released by it.
            spin_lock_irq(&tty->flow_lock);
            if (!tty->output_suspended) {
                tty->output_suspended = true;
                __stop_tty(tty);
            }
            spin_unlock_irq(&tty->flow_lock);
            break;
        case TCOON:
            spin_lock_irq(&tty->flow_lock);
            if (tty->output_suspended) {
                tty->output_suspended = false;
                __start_tty(tty);
            }
            spin_unlock_irq(&tty->flow_lock);
            break;
        case TCIOFF:
            // A zero character means it is disabled: nothing is sent, and the result stays 0 from
            // the check above.
            if (STOP_CHAR(tty) != 0)
                retval = tty_send_xchar(tty, STOP_CHAR(tty));
            break;
        case TCION:
            if (START_CHAR(tty) != 0)
                retval = tty_send_xchar(tty, START_CHAR(tty));
            break;
        default:
            return -EINVAL;
        }
        return retval;
    case TCFLSH:
        retval = tty_check_change(tty);
        if (retval)
            return retval;
        // The inner form is enough, as the job control check has just been made.
        return __tty_perform_flush(tty, arg);
    default:
        return tty_mode_ioctl(tty, cmd, arg);
    }
}
