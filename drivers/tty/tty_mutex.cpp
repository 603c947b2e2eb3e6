// The tty lock: a plain mutex per tty, held together with a tty reference
// so that the tty cannot be freed under its holder.
#include <ovrel/tty.h>
#include <ovrel/errno.h>

void tty_lock(tty_struct *tty)
{
    tty_kref_get(tty);
    mutex_lock(&tty->legacy_mutex);
}

int tty_lock_interruptible(tty_struct *tty)
{
    tty_kref_get(tty);
    int ret = mutex_lock_interruptible(&tty->legacy_mutex);
    if (ret)
        tty_kref_put(tty);
    return ret;
}

void tty_unlock(tty_struct *tty)
{
    mutex_unlock(&tty->legacy_mutex);
    tty_kref_put(tty);
}

// The slave forms lock only a pty slave (a tty whose peer is not itself).
void tty_lock_slave(tty_struct *tty)
{
    if (tty && tty != tty->peer)
        tty_lock(tty);
}

void tty_unlock_slave(tty_struct *tty)
{
    if (tty && tty != tty->peer)
        tty_unlock(tty);
}
