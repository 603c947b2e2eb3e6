#pragma once
// Auditing of what processes read from their terminals.
#include <ovrel/types.h>

struct tty_struct;
struct signal_struct;

// Records `size` bytes a reader took from tty (N_TTY calls it per piece).
void tty_audit_add_data(const tty_struct *tty, const void *data, size_t size);
// Emits the caller's collected record; -1 when auditing is off for it.
[[nodiscard]] int tty_audit_push(void);
// Records a character injected with the TIOCSTI command.
void tty_audit_tiocsti(const tty_struct *tty, u8 ch);
// The child inherits the parent's audit switch.
void tty_audit_fork(signal_struct *sig);
// Flushes and frees the caller's record at exit.
void tty_audit_exit(void);
