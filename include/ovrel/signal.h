#pragma once
// Signals inside the kernel: set operations, the classes of signals, queued
// records, actions and the operations of generation, delivery and the
// signal system calls.
#include <ovrel/types.h>
#include <ovrel/compiler.h>
#include <ovrel/list.h>
#include <uapi/ovrel/signal.h>

struct task_struct;
struct pt_regs;
struct pid;
struct ucounts;

// ---- signal sets --------------------------------------------------------------------

static inline unsigned long sigmask(int sig) { return 1UL << (sig - 1); }
static inline bool valid_signal(unsigned long sig) { return sig <= _NSIG; }

static inline void sigaddset(sigset_t *set, int sig) { set->sig[0] |= sigmask(sig); }
static inline void sigdelset(sigset_t *set, int sig) { set->sig[0] &= ~sigmask(sig); }
static inline bool sigismember(const sigset_t *set, int sig) { return (set->sig[0] & sigmask(sig)) != 0; }
static inline void sigaddsetmask(sigset_t *set, unsigned long mask) { set->sig[0] |= mask; }
static inline void sigdelsetmask(sigset_t *set, unsigned long mask) { set->sig[0] &= ~mask; }
static inline bool sigtestsetmask(const sigset_t *set, unsigned long mask) { return (set->sig[0] & mask) != 0; }
static inline void sigemptyset(sigset_t *set) { set->sig[0] = 0; }
static inline void sigfillset(sigset_t *set) { set->sig[0] = ~0UL; }
static inline bool sigisemptyset(const sigset_t *set) { return set->sig[0] == 0; }
static inline bool sigequalsets(const sigset_t *a, const sigset_t *b) { return a->sig[0] == b->sig[0]; }
static inline void siginitset(sigset_t *set, unsigned long mask) { set->sig[0] = mask; }
static inline void siginitsetinv(sigset_t *set, unsigned long mask) { set->sig[0] = ~mask; }
// r = a | b, a & b, a & ~b, ~a.
static inline void sigorsets(sigset_t *r, const sigset_t *a, const sigset_t *b) { r->sig[0] = a->sig[0] | b->sig[0]; }
static inline void sigandsets(sigset_t *r, const sigset_t *a, const sigset_t *b) { r->sig[0] = a->sig[0] & b->sig[0]; }
static inline void sigandnsets(sigset_t *r, const sigset_t *a, const sigset_t *b)
{
    r->sig[0] = a->sig[0] & ~b->sig[0];
}
static inline void signotset(sigset_t *set) { set->sig[0] = ~set->sig[0]; }
// A signal of `set` is not in `blocked`.
static inline bool has_pending_signals(const sigset_t *set, const sigset_t *blocked)
{
    return (set->sig[0] & ~blocked->sig[0]) != 0;
}

// ---- classes of signals ------------------------------------------------------------

#define SYNCHRONOUS_MASK 0x400004d8UL       // 4 5 7 8 11 31
#define SIG_KERNEL_STOP_MASK 0x003c0000UL   // 19 20 21 22
#define SIG_KERNEL_IGNORE_MASK 0x08430000UL // 17 18 23 28
#define SIG_KERNEL_COREDUMP_MASK 0x418004fcUL
#define SIG_KERNEL_ONLY_MASK 0x00040100UL   // 9 19
static_assert(SYNCHRONOUS_MASK == ((1UL << 3) | (1UL << 4) | (1UL << 6) | (1UL << 7) | (1UL << 10) | (1UL << 30)));
static_assert(SIG_KERNEL_ONLY_MASK == ((1UL << (SIGKILL - 1)) | (1UL << (SIGSTOP - 1))));

// A class test is false for every real-time signal.
static inline bool siginmask(int sig, unsigned long mask) { return sig < SIGRTMIN && (sigmask(sig) & mask) != 0; }
static inline bool sig_kernel_only(int sig) { return siginmask(sig, SIG_KERNEL_ONLY_MASK); }
static inline bool sig_kernel_coredump(int sig) { return siginmask(sig, SIG_KERNEL_COREDUMP_MASK); }
static inline bool sig_kernel_ignore(int sig) { return siginmask(sig, SIG_KERNEL_IGNORE_MASK); }
static inline bool sig_kernel_stop(int sig) { return siginmask(sig, SIG_KERNEL_STOP_MASK); }
static inline bool sig_specific_sicodes(int sig) { return siginmask(sig, 0x500104d8UL); }

// ---- records -------------------------------------------------------------------------

// Special record values passed instead of a record: sent by a user process
// with kill semantics (the receiver builds the record), or by the kernel.
#define SEND_SIG_NOINFO ((kernel_siginfo *)0)
#define SEND_SIG_PRIV ((kernel_siginfo *)1)
static inline bool is_si_special(const kernel_siginfo *info) { return (unsigned long)info <= 1; }

// Layouts of a record, by (signal, code).
enum siginfo_layout {
    SIL_KILL,
    SIL_TIMER,
    SIL_POLL,
    SIL_FAULT,
    SIL_FAULT_TRAPNO,
    SIL_FAULT_MCEERR,
    SIL_FAULT_BNDERR,
    SIL_FAULT_PKUERR,
    SIL_FAULT_PERF_EVENT,
    SIL_CHLD,
    SIL_RT,
    SIL_SYS,
};
enum siginfo_layout siginfo_layout(unsigned sig, int si_code);
bool known_siginfo_layout(unsigned sig, int si_code);

static inline void clear_siginfo(kernel_siginfo *info) { __builtin_memset(info, 0, sizeof(*info)); }
static inline void copy_siginfo(kernel_siginfo *to, const kernel_siginfo *from)
{
    __builtin_memcpy(to, from, sizeof(*to));
}
// The record as user space sees it (128 bytes, the tail zeroed); 0 or -EFAULT.
[[nodiscard]] int copy_siginfo_to_user(siginfo_t __user *to, const kernel_siginfo *from);
// Reads a user record; -EFAULT, or -E2BIG for an unknown code with non-zero
// bytes past the first 48. The __ form also sets si_signo to `signo`.
[[nodiscard]] int copy_siginfo_from_user(kernel_siginfo *to, const siginfo_t __user *from);
[[nodiscard]] int __copy_siginfo_from_user(int signo, kernel_siginfo *to, const siginfo_t __user *from);

// A queued record.
#define SIGQUEUE_PREALLOC 1 // owned by a POSIX timer; the queue code never frees it
struct sigqueue {
    list_head list;
    int flags;
    kernel_siginfo info;
    ucounts *ucounts; // the per-user count charged for it, or none
};

// A pending set: records in queueing order and the signal word (a bit may be
// set without a record).
struct sigpending {
    list_head list;
    sigset_t signal;
};
static inline void init_sigpending(sigpending *sig)
{
    sigemptyset(&sig->signal);
    INIT_LIST_HEAD(&sig->list);
}

// The kernel's action record: the native user record.
#define SA_IMMUTABLE 0x00800000UL // the action can be changed neither by user space nor by a tracer
#define UAPI_SA_FLAGS 0xdc000807UL
static_assert(UAPI_SA_FLAGS == (SA_NOCLDSTOP | SA_NOCLDWAIT | SA_SIGINFO | SA_EXPOSE_TAGBITS | SA_RESTORER |
                                SA_ONSTACK | SA_RESTART | SA_NODEFER | SA_RESETHAND));
// Handler markers of kernel threads: accepts the signal from anyone / only
// from the kernel.
#define SIG_KTHREAD 2UL
#define SIG_KTHREAD_KERNEL 3UL
typedef struct sigaction k_sigaction;

// What get_signal hands the architecture: the action, the record and the
// signal (0: nothing to run).
struct ksignal {
    k_sigaction ka;
    kernel_siginfo info;
    int sig;
};

// Ways of forcing a signal.
enum sig_handler {
    HANDLER_CURRENT, // the thread's handler if it can be reached, else the default
    HANDLER_SIG_DFL, // always the default action
    HANDLER_EXIT,    // the default, and immutable: seen only as the exit status
};

// The job-control word (task_struct.jobctl).
#define JOBCTL_STOP_SIGMASK 0xffffUL
#define JOBCTL_STOP_DEQUEUED (1UL << 16)
#define JOBCTL_STOP_PENDING (1UL << 17)
#define JOBCTL_STOP_CONSUME (1UL << 18)
#define JOBCTL_TRAP_STOP (1UL << 19)
#define JOBCTL_TRAP_NOTIFY (1UL << 20)
#define JOBCTL_TRAPPING (1UL << 21)
#define JOBCTL_LISTENING (1UL << 22)
#define JOBCTL_TRAP_FREEZE (1UL << 23)
#define JOBCTL_PTRACE_FROZEN (1UL << 24)
#define JOBCTL_STOPPED (1UL << 26)
#define JOBCTL_TRACED (1UL << 27)
#define JOBCTL_TRAPPING_BIT 21
#define JOBCTL_TRAP_MASK (JOBCTL_TRAP_STOP | JOBCTL_TRAP_NOTIFY)
#define JOBCTL_PENDING_MASK (JOBCTL_STOP_PENDING | JOBCTL_TRAP_MASK)
static_assert(JOBCTL_TRAP_MASK == 0x180000UL && JOBCTL_PENDING_MASK == 0x1a0000UL);

// Restart errors of interrupted system calls.
#define ERESTARTSYS 512
#define ERESTARTNOINTR 513
#define ERESTARTNOHAND 514
#define ERESTART_RESTARTBLOCK 516

// ---- state and queueing ----------------------------------------------------------------

void signals_init(void);
// The record cache: allocation charged to the target's user (override: the
// limit does not apply) and freeing.
sigqueue *__sigqueue_alloc(int sig, task_struct *t, gfp_t gfp_flags, int override_rlimit, int sigqueue_flags);
void __sigqueue_free(sigqueue *q);
// A POSIX timer's own record (preallocated) and its release.
sigqueue *sigqueue_alloc(void);
void sigqueue_free(sigqueue *q);

bool recalc_sigpending_tsk(task_struct *t);
void recalc_sigpending(void);
void recalc_sigpending_and_wake(task_struct *t);
void calculate_sigpending(void);
void signal_wake_up_state(task_struct *t, unsigned int state);
void signal_wake_up(task_struct *t, bool fatal);

void flush_sigqueue(sigpending *queue);
void flush_sigqueue_mask(const sigset_t *mask, sigpending *s);
void flush_signals(task_struct *t);
void flush_itimer_signals(void);
void ignore_signals(task_struct *t);
void flush_signal_handlers(task_struct *t, int force_default);
void kernel_sigaction(int sig, unsigned long handler);
// A kernel thread accepts `sig` (also from user space) / only from the kernel / never.
static inline void allow_signal(int sig) { kernel_sigaction(sig, SIG_KTHREAD); }
static inline void allow_kernel_signal(int sig) { kernel_sigaction(sig, SIG_KTHREAD_KERNEL); }
static inline void disallow_signal(int sig) { kernel_sigaction(sig, SIG_IGN); }
bool unhandled_signal(task_struct *tsk, int sig);

// ---- generation -------------------------------------------------------------------------

[[nodiscard]] int send_signal_locked(int sig, kernel_siginfo *info, task_struct *p, int type);
int do_send_sig_info(int sig, kernel_siginfo *info, task_struct *p, int type);
int group_send_sig_info(int sig, kernel_siginfo *info, task_struct *p, int type);
int send_sig_info(int sig, kernel_siginfo *info, task_struct *p);
int send_sig(int sig, task_struct *p, int priv);
int kill_pid_info(int sig, kernel_siginfo *info, pid *pid);
int kill_pid(pid *pid, int sig, int priv);
int __kill_pgrp_info(int sig, kernel_siginfo *info, pid *pgrp);
int kill_pgrp(pid *pgrp, int sig, int priv);
int check_kill_permission(int sig, kernel_siginfo *info, task_struct *t);
int zap_other_threads(task_struct *p);
int send_sigqueue(sigqueue *q, pid *pid, int type);
// Tells the parent of a thread's exit (task-list lock held for writing);
// true when the thread may be released at once.
bool do_notify_parent(task_struct *tsk, int sig);
void do_notify_parent_cldstop(task_struct *tsk, bool for_ptracer, int why);

// ---- delivery and job control ---------------------------------------------------------

bool get_signal(ksignal *ksig);
void signal_setup_done(int failed, ksignal *ksig, int stepping);
int dequeue_signal(task_struct *task, sigset_t *mask, kernel_siginfo *info, int *type);
int next_signal(sigpending *pending, sigset_t *mask);
bool task_set_jobctl_pending(task_struct *task, unsigned long mask);
void task_clear_jobctl_trapping(task_struct *task);
void task_clear_jobctl_pending(task_struct *task, unsigned long mask);
bool task_participate_group_stop(task_struct *task);
void task_join_group_stop(task_struct *task);
void exit_signals(task_struct *tsk);
extern int print_fatal_signals;

// ---- system-call helpers ----------------------------------------------------------------

int do_sigaction(int sig, k_sigaction *act, k_sigaction *oact);
int sigprocmask(int how, sigset_t *set, sigset_t *oldset);
void set_current_blocked(sigset_t *newset);
void __set_current_blocked(const sigset_t *newset);
[[nodiscard]] int set_user_sigmask(const sigset_t __user *umask, size_t sigsetsize);
void restore_saved_sigmask(void);
void do_sigpending(sigset_t *set);
int sigsuspend(sigset_t *set);
int do_sigaltstack(const stack_t *ss, stack_t *oss, unsigned long sp, size_t min_ss_size);
// The alternate stack in a signal frame.
[[nodiscard]] int __save_altstack(stack_t __user *uss, unsigned long sp);
[[nodiscard]] int restore_altstack(const stack_t __user *uss);
bool on_sig_stack(unsigned long sp);
int sas_ss_flags(unsigned long sp);
// Where a handler frame starts: the alternate stack when asked for and usable.
unsigned long sigsp(unsigned long sp, ksignal *ksig);

// ---- forced and fault signals -----------------------------------------------------------

int force_sig_info_to_task(kernel_siginfo *info, task_struct *t, enum sig_handler handler);
int force_sig_info(kernel_siginfo *info);
int force_sig(int sig);
void force_fatal_sig(int sig);
void force_exit_sig(int sig);
void force_sigsegv(int sig);
int force_sig_fault_to_task(int sig, int code, void __user *addr, task_struct *t);
int force_sig_fault(int sig, int code, void __user *addr);
int force_sig_fault_trapno(int sig, int code, void __user *addr, int trapno);
int force_sig_mceerr(int code, void __user *addr, short lsb);
int force_sig_bnderr(void __user *addr, void __user *lower, void __user *upper);
int force_sig_pkuerr(void __user *addr, u32 pkey);
int force_sig_ptrace_errno_trap(int errno_val, void __user *addr);
int force_sig_seccomp(int syscall, int reason, bool force_coredump);
int send_sig_fault(int sig, int code, void __user *addr, task_struct *t);
int send_sig_fault_trapno(int sig, int code, void __user *addr, int trapno, task_struct *t);
int send_sig_mceerr(int code, void __user *addr, short lsb, task_struct *t);
int send_sig_perf(void __user *addr, u32 type, u64 sig_data);

// ---- the architecture --------------------------------------------------------------------

// The signal step of the return to user mode: restart decisions, get_signal
// and the handler frame. Called by do_notify_resume with interrupts on.
void arch_do_signal_or_restart(pt_regs *regs);
// The minimum alternate-stack size the frame needs (the AT_MINSIGSTKSZ value).
extern unsigned long signal_minsigstksz;
void minsigstksz_setup(void);
