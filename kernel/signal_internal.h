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

static inline bool sig_thread_group_empty(const task_struct *p) { return p->signal->nr_threads <= 1; }
// do { ... } while_each_thread(g, t): every thread of g's process from t;
// while_each_thread_from(p, t): the other threads.
#define while_each_thread(g, t) while ((t = next_thread(t)) != (g))
#define while_each_thread_from(p, t) for (t = next_thread(p); t != (p); t = next_thread(t))

// The task was killed by a signal (exit reads it).
#ifndef PF_SIGNALED
#define PF_SIGNALED 0x00000400U
#endif

// Re-arms the POSIX timer whose record was just taken (timer code).
void posixtimer_rearm_siginfo(kernel_siginfo *info);

// Tracing state bits of task_struct.ptrace (set by ptrace attach).
#define PT_PTRACED 0x00000001U
#define PT_SEIZED 0x00010000U

// A record that carries a sender's pid and uid (kill, chld and rt layouts).
static inline bool has_si_pid_and_uid(const kernel_siginfo *info)
{
    switch (siginfo_layout((unsigned)info->si_signo, info->si_code)) {
    case SIL_KILL:
    case SIL_CHLD:
    case SIL_RT:
        return true;
    default:
        return false;
    }
}

// The real interval timer of a process (SIGALRM).
void signal_real_timer_init(signal_struct *sig);

// Generation with the force decision already made.
int __send_signal_locked(int sig, kernel_siginfo *info, task_struct *t, int type, bool force);
void complete_signal(int sig, task_struct *p, int type);
bool prepare_signal(int sig, task_struct *p, bool force);
void retarget_shared_pending(task_struct *tsk, sigset_t *which);
void __set_task_blocked(task_struct *tsk, const sigset_t *newset);
void collect_signal(int sig, sigpending *list, kernel_siginfo *info, bool *resched_timer);
