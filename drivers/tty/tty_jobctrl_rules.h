#pragma once
// The background-access decision of job control, from the facts about the
// caller: proceed, refuse with -EIO, or signal the caller's group and
// restart the call.
enum tty_bg_verdict { TTY_BG_PROCEED, TTY_BG_EIO, TTY_BG_SIGNAL };
struct tty_bg_facts {
    bool is_ctty;       // the tty is the caller's controlling terminal
    bool has_fg;        // the tty has a foreground group
    bool in_fg;         // the caller's group is that foreground group
    bool sig_blocked_or_ignored;
    bool orphaned;      // the caller's group is orphaned
};
// `ttin`: the check of a read (SIGTTIN) rather than a write (SIGTTOU).
tty_bg_verdict tty_bg_decide(const tty_bg_facts &f, bool ttin);

