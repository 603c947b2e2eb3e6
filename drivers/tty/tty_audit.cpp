// Auditing of terminal input. A process's switch word and collected record
// belong with the audit subsystem's per-process state.
//
// FIXME: the audit subsystem (its records, the global switch and the
// per-process audit settings in the signal state) is not built yet; until it
// is, auditing is off for every process, so nothing is collected and a push
// answers -1 as for any process with auditing off.
#include <ovrel/tty_audit.h>

// Auditing is off for the calling process.
static bool tty_audit_enabled_for_current(void) { return false; }

void tty_audit_add_data(const tty_struct *tty, const void *data, size_t size)
{
    if (!tty_audit_enabled_for_current() || !size)
        return;
}

int tty_audit_push(void)
{
    if (!tty_audit_enabled_for_current())
        return -1;
    return 0;
}

void tty_audit_tiocsti(const tty_struct *tty, u8 ch)
{
    if (!tty_audit_enabled_for_current())
        return;
}

void tty_audit_fork(signal_struct *sig) {}

void tty_audit_exit(void) {}
