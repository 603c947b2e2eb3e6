#pragma once
// Declarations shared by the files of the terminal core only.
#include <ovrel/tty.h>

#include "tty_jobctrl_rules.h"

// The file operations of terminal nodes, of the console node and of files
// of a hung-up terminal.
extern const file_operations tty_fops;
extern const file_operations console_fops;
extern const file_operations hung_up_tty_fops;

void tty_add_file(tty_struct *tty, file *file);
void tty_free_file(file *file);
int tty_alloc_file(file *file);
// The job-control part of an open (tty lock held).
void tty_open_proc_set_tty(file *filp, tty_struct *tty);
// Clears a hangup-freed session: drops controlling-terminal references.
void __proc_set_tty(tty_struct *tty);
void __tty_hangup(tty_struct *tty, int exit_session);
int tty_check_change_sig(tty_struct *tty, int sig);
// Waits, restarts and pushes a break of `duration` ms.
int send_break(tty_struct *tty, unsigned int duration);
void tty_ldisc_begin(void);
long tty_ldisc_get_ioctl_number(tty_struct *tty);
// Whether a discipline of that number is registered.
bool tty_ldisc_registered(int disc);
// Opens the secondary side of a pseudo-terminal master (TIOCGPTPEER): a new
// descriptor, or an error.
[[nodiscard]] int ptm_open_peer(file *master, tty_struct *tty, int flags);
// The start-up of the pseudo-terminal drivers and /dev/ptmx.
int pty_init(void);
// A fresh tty of a line (not installed) and its free; the pty pair's
// install builds the second end with them.
[[nodiscard]] tty_struct *alloc_tty_struct(tty_driver *driver, int idx);
void free_tty_struct(tty_struct *tty);
