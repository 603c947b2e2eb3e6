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
