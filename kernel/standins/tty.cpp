// Stand-ins of the terminal core (drivers, files, flow control, the
// discipline registry, flip buffers and ports) that the line disciplines and
// the serial core call.
// Weak: the terminal core's own definitions replace them; delete this file when it lands.
#include "standin.h"
#include <ovrel/tty.h>
#include <ovrel/tty_flip.h>

// --- tty ---
// Without the registry nothing can attach a discipline: registering is
// accepted and forgotten.
STANDIN int tty_register_ldisc(tty_ldisc_ops *) { return 0; }
STANDIN unsigned int tty_chars_in_buffer(tty_struct *tty)
{
    return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0;
}
STANDIN int n_tty_ioctl_helper(tty_struct *, unsigned int, unsigned long) { return -ENOIOCTLCMD; }
// No driver registry yet: no line has a name.
STANDIN int tty_dev_name_to_number(const char *, dev_t *) { return -ENODEV; }
// What N_TTY calls of the terminal core. Nothing can open a terminal until
// the core lands, so none of these is reached; they keep the image linking.
STANDIN int __tty_check_change(tty_struct *, int) { return 0; }
STANDIN int tty_check_change(tty_struct *) { return 0; }
STANDIN ssize_t redirected_tty_write(kiocb *, iov_iter *) { return -EIO; }
STANDIN void start_tty(tty_struct *) {}
STANDIN void stop_tty(tty_struct *) {}
STANDIN void tty_buffer_flush_work(tty_port *) {}
STANDIN bool tty_buffer_restart_work(tty_port *) { return false; }
STANDIN void tty_driver_flush_buffer(tty_struct *) {}
STANDIN const char *tty_driver_name(const tty_struct *) { return ""; }
STANDIN const char *tty_name(const tty_struct *tty) { return tty ? tty->name : "NULL tty"; }
STANDIN pid *tty_get_pgrp(tty_struct *) { return nullptr; }
STANDIN bool tty_hung_up_p(file *) { return false; }
STANDIN int tty_put_char(tty_struct *tty, u8 c) { return (int)tty->ops->write(tty, &c, 1); }
STANDIN bool tty_throttle_safe(tty_struct *) { return false; }
STANDIN void tty_unthrottle(tty_struct *) {}
STANDIN bool tty_unthrottle_safe(tty_struct *) { return false; }
STANDIN void tty_wakeup(tty_struct *) {}
STANDIN unsigned int tty_write_room(tty_struct *tty)
{
    return tty->ops->write_room ? tty->ops->write_room(tty) : TTY_DEFAULT_WRITE_ROOM;
}
