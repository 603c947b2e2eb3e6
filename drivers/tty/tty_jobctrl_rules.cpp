// The job-control decision for a process touching a terminal from outside
// its foreground group. Kept free of kernel records for the host tests.
#include "tty_jobctrl_rules.h"

tty_bg_verdict tty_bg_decide(const tty_bg_facts &f, bool ttin)
{
    // Only the caller's own controlling terminal, and only from outside the
    // foreground group; without a foreground group nothing is enforced.
    if (!f.is_ctty || !f.has_fg || f.in_fg)
        return TTY_BG_PROCEED;
    // A read with SIGTTIN refused fails; a write whose SIGTTOU is refused
    // goes ahead.
    if (f.sig_blocked_or_ignored)
        return ttin ? TTY_BG_EIO : TTY_BG_PROCEED;
    // Nobody could continue an orphaned group after a stop.
    if (f.orphaned)
        return TTY_BG_EIO;
    return TTY_BG_SIGNAL;
}
