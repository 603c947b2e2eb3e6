#pragma once
// Shared between the signal files: what they need of credentials, per-user
// counts and pids, and the steps they call in one another.
#include <ovrel/sched/signal.h>
#include <ovrel/pid.h>

// ---- per-user pending-signal counts ----
// Raises the pending-signal count of the target's real user by one and
// returns the new count (0: a namespace maximum was hit; nothing charged);
// *uc receives what must be passed back to uncharge.
long sig_ucounts_charge(task_struct *t, bool override_rlimit, ucounts **uc);
void sig_ucounts_uncharge(ucounts *uc);

// ---- identities as a receiver sees them ----
// The sender's (current's) process id in the target's pid namespace; 0 when
// the sender has none there (it is in an ancestor namespace).
pid_t sig_sender_tgid_in(task_struct *target);
// current's real user id mapped into the target's user namespace.
uid_t sig_sender_uid_in(task_struct *target);
// A task's user id as seen from the receiver's user namespace.
uid_t sig_task_uid_in(task_struct *task, task_struct *receiver);
// Maps a user id of the sender's namespace into the target's.
uid_t sig_map_uid(uid_t uid, task_struct *target);
// The sender may signal the target by user ids or the kill capability.
bool sig_kill_ok_by_cred(task_struct *t);

static inline pid_t task_pid_nr(const task_struct *t) { return t->pid; }
static inline bool sig_thread_group_empty(const task_struct *p) { return p->signal->nr_threads <= 1; }
static inline bool sig_is_leader(const task_struct *p) { return p->group_leader == p; }
// The next thread of p's process after p, wrapping at the list head.
task_struct *sig_next_thread(task_struct *p);

// The real interval timer of a process (SIGALRM).
void signal_real_timer_init(signal_struct *sig);

// Generation with the force decision already made.
int __send_signal_locked(int sig, kernel_siginfo *info, task_struct *t, int type, bool force);
void complete_signal(int sig, task_struct *p, int type);
bool prepare_signal(int sig, task_struct *p, bool force);
void retarget_shared_pending(task_struct *tsk, sigset_t *which);
void __set_task_blocked(task_struct *tsk, const sigset_t *newset);
void collect_signal(int sig, sigpending *list, kernel_siginfo *info, bool *resched_timer);
