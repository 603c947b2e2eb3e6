#pragma once
// The task record. Only what the boot road needs exists so far; the process
// and scheduler subsystems extend it.
#include <ovrel/types.h>
#include <ovrel/compiler.h>
#include <ovrel/cpumask.h>
#include <ovrel/hrtimer.h>
#include <ovrel/list.h>
#include <ovrel/mutex.h>
#include <ovrel/llist.h>
#include <ovrel/plist.h>
#include <ovrel/rbtree.h>
#include <ovrel/rcupdate.h>
#include <ovrel/refcount.h>
#include <ovrel/spinlock.h>
#include <asm/fpsimd.h>
#include <ovrel/sched/cputime.h>
#include <ovrel/posix-cpu-timers_types.h>
#include <ovrel/sched/entity.h>
#include <ovrel/signal.h>
#include <ovrel/restart_block.h>

#define THREAD_SIZE (16 * 1024)
// Stacks are aligned to twice their size, so that running off the bottom of
// one sets the address bit THREAD_SIZE (the entry code's overflow test).
#define THREAD_ALIGN (2 * THREAD_SIZE)
#define TASK_COMM_LEN 16
#define STACK_END_MAGIC 0x57AC6E9DUL

// The switch record: callee-saved registers, frame pointer, stack and
// return address, in the order the switch routine stores them.
struct cpu_context {
    unsigned long x19, x20, x21, x22, x23, x24, x25, x26, x27, x28;
    unsigned long fp, sp, pc;
};

struct thread_info {
    unsigned long flags; // first word of the task: return-to-user work bits
    union {
        // Both halves as one word: 0 exactly when the count is 0 and a
        // reschedule is pending.
        u64 preempt;
        struct {
            int preempt_count; // interrupt nesting: softirq, hard interrupt and NMI levels
            // The running CPU's reschedule-needed state, inverted: 0 means
            // a reschedule is needed.
            u32 need_resched_inv;
        };
    };
    int cpu;
};

// Architecture state of a thread: the fault record that trap and fault
// handlers fill and signal frames report.
// A 128-bit pointer-authentication key, as the key register pair holds it.
struct ptrauth_key {
    unsigned long lo, hi;
};
// A user task's five keys; APIA is installed on each return to user space.
struct ptrauth_keys_user {
    ptrauth_key apia, apib, apda, apdb, apga;
};
// The key the kernel signs its own return addresses with.
struct ptrauth_keys_kernel {
    ptrauth_key apia;
};

struct thread_struct {
    unsigned long tp_value;   // user TLS: TPIDR_EL0 (64-bit), TPIDRRO_EL0 (32-bit task)
    unsigned long tp2_value;  // TPIDR_EL0 of a 32-bit task
    unsigned long tpidr2_el0;
    unsigned long fault_address;
    unsigned long fault_code; // the (sanitised) syndrome
    // The task's user-controlled SCTLR_EL1 bits; EnIA (bit 31) of it is
    // applied by the entry and exit code.
    unsigned long sctlr_user;
    ptrauth_keys_user keys_user;
    ptrauth_keys_kernel keys_kernel;
    // The task's own FP/SIMD state while its registers are not live on a
    // CPU (see asm/fpsimd.h for the rule that decides when they are).
    struct fp_regs fp_regs;
    u32 fp_form;     // FP_STATE_FPSIMD or FP_STATE_SVE: where the state is
    u32 fp_last_cpu; // the CPU whose registers last held it; FPSIMD_NO_CPU: none
    void *sve_buffer;
    void *za_buffer;
    u32 vec_len[2];        // SVE, SME
    u32 vec_len_onexec[2]; // 0: none
    u64 sme_ctl;
};

// Process flags (task_struct.flags).
#define PF_IDLE 0x00000002U       // an idle-loop task
#define PF_EXITING 0x00000004U    // the task is exiting
#define PF_WQ_WORKER 0x00000020U  // a workqueue worker
#define PF_FORKNOEXEC 0x00000040U // forked but not yet executed a program
#define PF_USED_SUPERPRIV 0x00000100U // used a capability
#define PF_DUMPCORE 0x00000200U
#define PF_SIGNALED 0x00000400U // killed by a signal
#define PF_POSTCOREDUMP 0x00000008U // past the point where a core dump waits for it
#define PF_NPROC_OVER 0x00001000U // over the process limit at the last set-user-id
#define PF_MEMALLOC 0x00000800U
#define PF_MEMALLOC_NOFS 0x00040000U
#define PF_MEMALLOC_PIN 0x10000000U
#define PF_NOFREEZE 0x00008000U
#define PF_KSWAPD 0x00020000U
#define PF_MEMALLOC_NOIO 0x00080000U
#define PF_IO_WORKER 0x00000010U
#define PF_NO_SETAFFINITY 0x04000000U // affinity may not be changed by user space
#define PF_KTHREAD 0x00200000U    // a kernel thread: never runs in user space
#define PF_RANDOMIZE 0x00400000U
#define PF_USER_WORKER 0x00004000U
// prctl: the thread's own memory-failure kill policy, and an I/O
// flusher exempt from writeback throttling
#define PF_MCE_PROCESS 0x00000008U
#define PF_MCE_EARLY 0x08000000U
#define PF_LOCAL_THROTTLE 0x00100000U

// Task run states (task_struct.__state; EXIT_* live in exit_state).
#define TASK_RUNNING 0x0000
#define TASK_INTERRUPTIBLE 0x0001
#define TASK_UNINTERRUPTIBLE 0x0002
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)
#define TASK_STOPPED 0x0004
#define TASK_TRACED 0x0008
#define EXIT_DEAD 0x0010
#define EXIT_ZOMBIE 0x0020
#define EXIT_TRACE (EXIT_ZOMBIE | EXIT_DEAD)
#define TASK_PARKED 0x0040
#define TASK_DEAD 0x0080
#define TASK_WAKEKILL 0x0100
#define TASK_WAKING 0x0200
#define TASK_NOLOAD 0x0400
#define TASK_NEW 0x0800
#define TASK_RTLOCK_WAIT 0x1000
#define TASK_FREEZABLE 0x2000
#define TASK_FROZEN 0x8000
#define TASK_KILLABLE (TASK_WAKEKILL | 0x0002)
#define TASK_IDLE (0x0002 | TASK_NOLOAD)
#define TASK_REPORT_MAX 0x100

// task_struct.on_rq
#define TASK_ON_RQ_QUEUED 1
#define TASK_ON_RQ_MIGRATING 2

// Scheduling policies and their user records (the policy code).
#include <uapi/ovrel/sched.h>

// Priorities: -1 deadline, 0-99 real time, 100-139 nice -20..19.
#define MAX_NICE 19
#define MIN_NICE -20
#define NICE_WIDTH (MAX_NICE - MIN_NICE + 1)
#define MAX_RT_PRIO 100
#define MAX_DL_PRIO 0
#define MAX_PRIO (MAX_RT_PRIO + NICE_WIDTH)
#define DEFAULT_PRIO (MAX_RT_PRIO + NICE_WIDTH / 2)
#define NICE_TO_PRIO(nice) ((nice) + DEFAULT_PRIO)
#define PRIO_TO_NICE(prio) ((prio) - DEFAULT_PRIO)

// Thread flags (thread_info.flags bits) of the scheduler and signals.
#define TIF_SIGPENDING 0   // a signal is pending
#define TIF_NEED_RESCHED 1 // a reschedule is requested
#define TIF_NOTIFY_RESUME 2
#define TIF_NOTIFY_SIGNAL 6
#define TIF_POLLING_NRFLAG 16

// The node of a wake queue (see wake_q_head).
struct wake_q_node {
    wake_q_node *next;
};

// Bits of task_struct.atomic_flags, changed only with atomic bit operations.
#define PFA_NO_NEW_PRIVS 0           // exec may not grant privileges
#define PFA_SPEC_SSB_DISABLE 3       // speculative store bypass disabled
#define PFA_SPEC_SSB_FORCE_DISABLE 4 // ... and it may not be enabled again
#define PFA_SPEC_SSB_NOEXEC 7        // ... only until the next exec

struct task_struct {
    thread_info thread_info;
    unsigned int __state;
    void *stack;
    unsigned int flags;
    unsigned long atomic_flags;
    pid_t pid;
    pid_t tgid;
    char comm[TASK_COMM_LEN];
    unsigned long stack_canary;
    cpu_context cpu_context;
    thread_struct thread;
    // The task's user address space (none for kernel threads) and the one
    // whose tables are live while it runs (none: the kernel's).
    struct mm_struct *mm;
    struct mm_struct *active_mm;
    unsigned int personality; // execution personality (PER_* and flag bits)

    // ---- scheduler core ----
    int on_rq;           // 0, TASK_ON_RQ_QUEUED or TASK_ON_RQ_MIGRATING
    int on_cpu;          // 1 from being picked until the switch away completed
    int recent_used_cpu; // the CPU the task last ran on before its current one
    int wake_cpu;        // the CPU suggested to placement at the next wake-up
    int prio;            // effective priority (boosting included)
    int static_prio;     // from the nice value: 100 + 20 + nice
    int normal_prio;     // priority without boosting
    unsigned int rt_priority;
    unsigned int policy;
    const struct sched_class *sched_class;
    fair_entity se;
    sched_rt_entity rt;
    dl_entity dl;
    plist_node pushable_tasks; // in the run queue's real-time pushable list
    rb_node pushable_dl_tasks; // in the run queue's deadline pushable tree
    int nr_cpus_allowed;
    const cpumask *cpus_ptr; // the allowed CPUs in force (narrowed while migration is disabled)
    cpumask cpus_mask;       // the allowed CPUs the task asked for
    cpumask *user_cpus_ptr;  // the affinity user space requested, or none
    void *migration_pending;
    unsigned short migration_disabled;
    unsigned short migration_flags;
    // Serialises wake-ups, affinity and policy changes; before any run-queue lock.
    spinlock pi_lock;
    llist_node wake_entry;   // on a CPU's list of queued wake-ups
    unsigned int wake_entry_type;
    wake_q_node wake_q;
    u64 last_queued; // queue-delay stamp (run-queue clock), 0 when not waiting
    u64 run_delay;   // total time spent runnable but waiting, ns
    unsigned long pcount; // times the task ran on a CPU
    unsigned int psi_flags;
    unsigned in_iowait : 1;
    unsigned in_memstall : 1;
    unsigned sched_reset_on_fork : 1;
    unsigned sched_contributes_to_load : 1;
    unsigned sched_remote_wakeup : 1;
    unsigned sched_migrated : 1;
    unsigned in_execve : 1; // inside execve, between opening the program and the end
    refcount_t usage;       // references to the task record
    unsigned long nvcsw;    // voluntary context switches
    unsigned long nivcsw;   // involuntary context switches
    hlist_head preempt_notifiers;
    u64 utime, stime;       // CPU time, ns (accounting)
    u64 gtime;
    // ---- CPU-time timers of the thread clocks and their expiry work ----
    posix_cputimers posix_cputimers;
    posix_cputimers_work posix_cputimers_work;

    // ---- processes: creation, thread groups, exit and wait ----
    int exit_state;              // 0 while alive, EXIT_ZOMBIE, EXIT_DEAD or EXIT_TRACE
    int exit_code;               // the wait status of the thread
    int exit_signal;             // signal to the parent at exit; -1 for a non-leader thread
    int pdeath_signal;           // signal sent to this task when its parent dies
    task_struct *real_parent;    // creator (or adopter) notified at exit
    task_struct *parent;         // the tracer while traced, else real_parent
    list_head children;          // children of this task (group leaders only)
    list_head sibling;           // place in the parent's children list
    list_head tasks;             // on the list of all thread-group leaders
    task_struct *group_leader;
    list_head thread_group;      // ring of the threads of the group (through the leader)
    list_head thread_node;       // place in the signal record's thread list
    unsigned int ptrace;         // tracing state (0: not traced)
    list_head ptraced;           // tasks this task traces
    list_head ptrace_entry;      // in the tracer's list; at exit on a local release list
    void *worker_private;        // the kthread record of a kernel thread
    int pref_node_fork;          // kthreadd: the memory node of the next thread
    struct completion *vfork_done; // completed when the task releases its address space
    int __user *set_child_tid;   // CLONE_CHILD_SETTID: the child's id is stored here
    int __user *clear_child_tid; // CLONE_CHILD_CLEARTID: cleared and woken at exit
    struct pid *thread_pid;
    hlist_node pid_links[4];     // on its pids' task lists, by pid type
    u64 start_time;              // monotonic ns at creation
    u64 start_boottime;
    u64 parent_exec_id;          // the parent's exec generation at fork
    u64 self_exec_id;            // own exec generation
    unsigned long min_flt, maj_flt;
    // The task lock: guards mm, comm and the other resource pointers
    // that other tasks read (files, fs, nsproxy once they exist).
    spinlock alloc_lock;
    // ---- open files: the descriptor table, shared or copied at fork; the
    // pointer changes under alloc_lock (exit, close_range unsharing) ----
    struct files_struct *files;
    struct rcu_head *rcu_pending;

    refcount_t rcu_users;        // references that end with an RCU-delayed put
    refcount_t stack_refcount;
    rcu_head rcu;

    // ---- task work: pending callbacks, newest first (see task_work.h) ----
    rcu_head *task_work_list;

    // ---- priority inheritance (sleeping locks), guarded by pi_lock ----
    rb_root_cached pi_waiters;             // top waiters of the RT mutexes it owns
    struct rt_mutex_waiter *pi_blocked_on; // its own queued waiter, or none
    // ---- CPU time accounting and wake-up placement (fair load tracking) ----
    prev_cputime prev_cputime;           // the last adjusted user/system pair
    unsigned int wake_flip_count;        // decaying count of switches between wakees
    unsigned long wake_flip_decay_stamp; // jiffies of the last halving
    task_struct *last_woken_task;
    // ---- policies, priority inheritance and affinity (policy code) ----
    // The most important task blocked on a real-time mutex this task
    // holds, or none; set only by rt_mutex_setprio.
    task_struct *pi_top_task;
    u64 timer_slack_ns;         // 0 while real-time or deadline
    u64 default_timer_slack_ns; // restored when leaving those policies
    // ---- Tasks Trace RCU (readers' nesting and the grace period's marks) ----
    int trc_reader_nesting;  // INT_MIN + depth while an outermost unlock is under way
    int trc_ipi_to_cpu;      // CPU an inspection interrupt is in flight to, -1: none
    union {
        struct {
            u8 blocked; // on a CPU's blocked-reader list
            u8 need_qs; // TRC_NEED_QS / TRC_NEED_QS_CHECKED
            u8 pad[2];
        } b;
        u32 s; // tested as a whole by the unlock fast path
    } trc_reader_special;
    list_head trc_holdout_list; // on the grace period's holdout list
    list_head trc_blkd_node;    // on a CPU's blocked-reader list
    int trc_blkd_cpu;
    // ---- system-call entry ----
    u32 kstack_offset; // source of the next call's random kernel-stack offset
    // ---- credentials ----
    // FIXME: ptrace records the tracer's credentials here at attach.
    const struct cred *ptracer_cred;
    // Set at exit: the address space was dumpable by its user, for access
    // checks on the exited thread.
    bool user_dumpable;
    const struct cred *real_cred; // objective: what others see acting on the task
    const struct cred *cred;      // subjective: what the task acts with (differs under an override)
    // ---- file-system state ----
    struct fs_struct *fs; // root, working directory and umask; shared under CLONE_SHARE_FS
    struct nameidata *nameidata; // the innermost path walk the task is running, or null
    // The internal pipe of in-kernel file-to-file copies (sendfile,
    // copy_file_range); made on first use, freed at exit, always left empty.
    struct pipe_info *splice_pipe;
    // ---- namespaces ----
    // The task's set of namespaces (mount, UTS, pid for children, ...);
    // changed under the task lock, null once the task has left them at exit.
    struct nsproxy *nsproxy;
    // ---- signals ----
    struct signal_struct *signal;   // the process's signal state
    struct sighand_struct *sighand; // the action table; null once released
    sigset_t blocked;               // signals this thread does not take now
    sigset_t real_blocked;          // blocked, saved while rt_sigtimedwait waits
    sigset_t saved_sigmask;         // restored on return with TIF_RESTORE_SIGMASK
    sigpending pending;             // signals aimed at this thread
    unsigned long jobctl;           // JOBCTL_*
    unsigned long sas_ss_sp;        // alternate signal stack
    size_t sas_ss_size;
    unsigned int sas_ss_flags;
    struct restart_block restart_block; // what restart_syscall calls
    // ---- futexes (kernel/futex) ----
    struct robust_list_head __user *robust_list;               // native head, or null
    struct compat_robust_list_head __user *compat_robust_list; // 32-bit head, or null
    list_head pi_state_list;                // priority-inheritance states it owns (pi_lock)
    struct futex_pi_state *pi_state_cache;  // one spare state, so attaching never allocates
    mutex futex_exit_mutex;                 // held across the exit and exec clean-up
    unsigned int futex_state;               // FUTEX_STATE_OK, _EXITING or _DEAD (pi_lock)
    // User accesses of this task fail instead of faulting pages in while
    // non-zero (pagefault_disable), so they can run under spin locks.
    int pagefault_disabled;
    // ---- page faults (mm/memory.cpp) ----
    // Cached resident-set deltas for the task's own address space (by
    // MM_FILEPAGES .. MM_SHMEMPAGES) and the faults since they were folded.
    int rss_events;
    int rss_count[4];
    // The address space those deltas belong to: a copy of a task (fork)
    // carries its parent's, which the copy must not fold into its own.
    struct mm_struct *rss_mm;
    unsigned int in_user_fault : 1; // inside a fault taken from user mode
    unsigned int in_lru_fault : 1;  // the fault's pages feed reclaim's aging
};
static_assert(__builtin_offsetof(task_struct, thread_info) == 0);

extern task_struct init_task;
extern unsigned long init_stack[THREAD_SIZE / sizeof(unsigned long)];

#ifdef VMOVREL_HOST
extern thread_local task_struct *host_current;
#define current host_current
#else
// The running task is kept in SP_EL0 while in the kernel.
static __always_inline task_struct *get_current(void)
{
    unsigned long sp_el0;
    __asm__("mrs %0, sp_el0" : "=r"(sp_el0));
    return (task_struct *)sp_el0;
}
#define current get_current()
#endif

// The architecture part of a task switch (saving the outgoing task's
// FP/SIMD state among others) and the register switch itself; answers the
// task that ran before, in next's context.
task_struct *__switch_to(task_struct *prev, task_struct *next);

static inline unsigned long *end_of_stack(const task_struct *p) { return (unsigned long *)p->stack; }
void set_task_stack_end_magic(task_struct *tsk);

// Voluntary rescheduling point (the kernel is not preempted otherwise).
int __cond_resched(void);
// Sleeps for at most `timeout` jiffies, accounted as waiting for I/O; the
// caller has queued itself on a wait queue first. Answers the jiffies left.
long io_schedule_timeout(long timeout);

// ---- the scheduler's services ------------------------------------------------------

struct pid;

// Task states, read and written by the sleeping task itself.
#define __set_current_state(state_value) WRITE_ONCE(current->__state, (state_value))
#define set_current_state(state_value) \
    __atomic_store_n(&current->__state, (state_value), __ATOMIC_SEQ_CST)
// A state only a special waker may change (parked, dead): set under
// pi_lock so that a concurrent wake-up cannot overwrite it.
#define set_special_state(state_value)                                            \
    do {                                                                          \
        unsigned long __flags;                                                    \
        spin_lock_irqsave(&current->pi_lock, __flags);                            \
        WRITE_ONCE(current->__state, (state_value));                              \
        spin_unlock_irqrestore(&current->pi_lock, __flags);                       \
    } while (0)
#define task_is_running(task) (READ_ONCE((task)->__state) == 0)
#define task_is_stopped(task) ((READ_ONCE((task)->__state) & TASK_STOPPED) != 0)
#define task_is_traced(task) ((READ_ONCE((task)->__state) & TASK_TRACED) != 0)

static inline unsigned int task_cpu(const task_struct *p) { return READ_ONCE(p->thread_info.cpu); }
static inline bool is_idle_task(const task_struct *p) { return !!(p->flags & PF_IDLE); }
static inline int task_nice(const task_struct *p) { return PRIO_TO_NICE(p->static_prio); }

static inline bool task_sigpending(const task_struct *p)
{
    return (__atomic_load_n(&p->thread_info.flags, __ATOMIC_RELAXED) >>
            TIF_SIGPENDING) & 1;
}
// SIGKILL is pending for p (the signal code).
bool __fatal_signal_pending(task_struct *p);
// Whether a signal pending for the task ends a sleep in `state`.
bool signal_pending_state(unsigned int state, task_struct *p);

// The list of all thread-group leaders, starting at init_task.
#define next_task(p) list_entry((p)->tasks.next, task_struct, tasks)
#define for_each_process(p) for (p = &init_task; (p = next_task(p)) != &init_task;)
// The threads of a group form a ring through thread_group; the caller holds
// task_list_lock or RCU.
static inline task_struct *next_thread(const task_struct *p)
{
    return list_entry(READ_ONCE(p->thread_group.next), task_struct, thread_group);
}
static inline bool thread_group_leader(const task_struct *p) { return p->exit_signal >= 0; }
// The init process of the initial pid namespace.
static inline bool is_global_init(const task_struct *tsk) { return tsk->tgid == 1; }
static inline bool same_thread_group(const task_struct *p1, const task_struct *p2)
{
    return p1->group_leader == p2->group_leader;
}
// Every thread of every process: g walks the leaders, t each one's threads.
#define for_each_process_thread(g, t)                                             \
    for (g = &init_task; (g = next_task(g)) != &init_task;)                       \
        for (bool __more = (t = g, true); __more; __more = ((t = next_thread(t)) != g))
// The task lock (alloc_lock).
static inline void task_lock(task_struct *p) __acquires(p->alloc_lock) { spin_lock(&p->alloc_lock); }
static inline void task_unlock(task_struct *p) __releases(p->alloc_lock) { spin_unlock(&p->alloc_lock); }

// Reschedule requests on the current task.
static inline bool test_tsk_need_resched(const task_struct *tsk)
{
    return (__atomic_load_n(&tsk->thread_info.flags, __ATOMIC_RELAXED) >> TIF_NEED_RESCHED) & 1;
}
static inline void set_tsk_need_resched(task_struct *tsk)
{
    __atomic_fetch_or(&tsk->thread_info.flags, 1UL << TIF_NEED_RESCHED, __ATOMIC_RELAXED);
}
static inline void clear_tsk_need_resched(task_struct *tsk)
{
    __atomic_fetch_and(&tsk->thread_info.flags, ~(1UL << TIF_NEED_RESCHED), __ATOMIC_RELAXED);
}
static __always_inline bool need_resched(void) { return test_tsk_need_resched(current); }

// Blocks the current task until it is woken; the state set before the call
// decides whether it sleeps.
void schedule(void);
void schedule_preempt_disabled(void);
void schedule_idle(void);
// Sleeps at most `timeout` jiffies in the state set before; answers the
// jiffies left (0 when the time ran out). MAX_SCHEDULE_TIMEOUT: no limit.
#define MAX_SCHEDULE_TIMEOUT __LONG_MAX__
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_idle(long timeout);
void io_schedule(void);
[[nodiscard]] int io_schedule_prepare(void);
void io_schedule_finish(int token);
// Drop the lock, reschedule if due, take it again; 1 when the lock was dropped.
int __cond_resched_lock(spinlock *lock) __no_thread_safety_analysis;
int __cond_resched_rwlock_read(rwlock *lock) __no_thread_safety_analysis;
int __cond_resched_rwlock_write(rwlock *lock) __no_thread_safety_analysis;
#define cond_resched() __cond_resched()
#define cond_resched_lock(lock) __cond_resched_lock(lock)
void yield(void);
int yield_to(task_struct *p, bool preempt);
void do_sched_yield(void);

// Wakes p if its state shares a bit with `state`; 1 when woken.
int try_to_wake_up(task_struct *p, unsigned int state, int wake_flags);
int wake_up_process(task_struct *p);
int wake_up_state(task_struct *p, unsigned int state);
void wake_up_new_task(task_struct *p);
struct wait_queue_entry;
int default_wake_function(wait_queue_entry *curr, unsigned mode, int wake_flags, void *key);

// Wake queues: tasks collected under a lock and woken after it is dropped.
#define WAKE_Q_TAIL ((wake_q_node *)0x01)
struct wake_q_head {
    wake_q_node *first;
    wake_q_node **lastp;
};
#define DEFINE_WAKE_Q(name) wake_q_head name = {WAKE_Q_TAIL, &name.first}
static inline void wake_q_init(wake_q_head *head)
{
    head->first = WAKE_Q_TAIL;
    head->lastp = &head->first;
}
static inline bool wake_q_empty(wake_q_head *head) { return head->first == WAKE_Q_TAIL; }
void wake_q_add(wake_q_head *head, task_struct *task);
void wake_q_add_safe(wake_q_head *head, task_struct *task);
void wake_up_q(wake_q_head *head);

// Run-queue queries.
bool task_curr(const task_struct *p);
task_struct *cpu_curr_snapshot(int cpu);
int idle_cpu(int cpu);
int available_idle_cpu(int cpu);
task_struct *idle_task(int cpu);
unsigned long long nr_context_switches(void);
unsigned long long nr_context_switches_cpu(int cpu);
unsigned int nr_running(void);
bool single_task_running(void);
unsigned int nr_iowait(void);
unsigned int nr_iowait_cpu(int cpu);
unsigned long long task_sched_runtime(task_struct *p);
int get_nohz_timer_target(void);
typedef int (*task_call_f)(task_struct *p, void *arg);
int task_call_func(task_struct *p, task_call_f func, void *arg);
unsigned long wait_task_inactive(task_struct *p, unsigned int match_state);
void kick_process(task_struct *p);
void wake_up_if_idle(int cpu);
void wake_up_nohz_cpu(int cpu);
void sched_ttwu_pending(void *arg);
void scheduler_ipi(void);
void send_call_function_single_ipi(int cpu);
bool cpus_share_cache(int this_cpu, int that_cpu);
unsigned long get_wchan(task_struct *p);

// Priorities, policies and affinity (the policy code).
void set_user_nice(task_struct *p, long nice);
bool can_nice(const task_struct *p, const int nice);
int task_prio(const task_struct *p);
int sched_setscheduler(task_struct *p, int policy, const sched_param *param);
int sched_setscheduler_nocheck(task_struct *p, int policy, const sched_param *param);
int sched_setattr(task_struct *p, const sched_attr *attr);
// User affinity: the mask of the task a pid names (0 = the caller), with the
// ownership and capability checks; sched_getaffinity answers the allowed
// CPUs that are active.
long sched_setaffinity(pid_t pid, const cpumask *in_mask);
long sched_getaffinity(pid_t pid, cpumask *mask);
int sched_setattr_nocheck(task_struct *p, const sched_attr *attr);
void normalize_rt_tasks(void);
// The SCHED_RR slice of a task (0 for other policies); pid 0: the caller.
int sched_rr_get_interval(pid_t pid, struct timespec64 *t);
void sched_set_fifo(task_struct *p);
void sched_set_fifo_low(task_struct *p);
void sched_set_normal(task_struct *p, int nice);
void rt_mutex_setprio(task_struct *p, task_struct *pi_task);
int set_cpus_allowed_ptr(task_struct *p, const cpumask *new_mask);
void do_set_cpus_allowed(task_struct *p, const cpumask *new_mask);
long sched_setaffinity(pid_t pid, const cpumask *new_mask);
void set_cpus_allowed_common(task_struct *p, const cpumask *new_mask, u32 flags);
void migrate_disable(void);
void migrate_enable(void);
void sched_set_stop_task(int cpu, task_struct *stop);

// The tick, fork and exit hooks.
void scheduler_tick(void);
int sched_fork(unsigned long clone_flags, task_struct *p);
void sched_cancel_fork(task_struct *p);
void sched_post_fork(task_struct *p);
void __sched_fork(unsigned long clone_flags, task_struct *p);
void sched_exec(void);
void sched_dead(task_struct *p);
extern "C" void schedule_tail(task_struct *prev);
void __noreturn do_task_dead(void);
void __schedule_bug(task_struct *prev);

// Idle: forced polling, idle injection.
void cpu_idle_poll_ctrl(bool enable);
void play_idle_precise(u64 duration_ns, u64 latency_ns);
bool cpu_in_idle(unsigned long pc);

// Start-up.
void sched_init(void);
void sched_init_smp(void);
void init_idle(task_struct *idle, int cpu);
void sched_clock_init(void);

// The scheduler's CPU-hotplug callbacks (the hotplug code).
int sched_cpu_starting(unsigned int cpu);
int sched_cpu_dying(unsigned int cpu);
int sched_cpu_wait_empty(unsigned int cpu);
int sched_cpu_activate(unsigned int cpu);
int sched_cpu_deactivate(unsigned int cpu);

// Diagnostics.
void sched_show_task(task_struct *p);
void show_state_filter(unsigned int state_filter);
void dump_cpu_task(int cpu);
bool in_sched_functions(unsigned long addr);
void membarrier_update_current_mm(struct mm_struct *next_mm);

// Task references.
void __put_task_struct(task_struct *t);
static inline task_struct *get_task_struct(task_struct *t)
{
    refcount_inc(&t->usage);
    return t;
}
static inline void put_task_struct(task_struct *t)
{
    if (refcount_dec_and_test(&t->usage))
        __put_task_struct(t);
}

// Preemption notifiers: called when the registering task is switched in and out.
struct preempt_notifier;
struct preempt_ops {
    void (*sched_in)(preempt_notifier *notifier, int cpu);
    void (*sched_out)(preempt_notifier *notifier, task_struct *next);
};
struct preempt_notifier {
    hlist_node link;
    preempt_ops *ops;
};
void preempt_notifier_register(preempt_notifier *notifier);
void preempt_notifier_unregister(preempt_notifier *notifier);
void preempt_notifier_inc(void);
void preempt_notifier_dec(void);
static inline void preempt_notifier_init(preempt_notifier *notifier, preempt_ops *ops)
{
    notifier->link.next = nullptr;
    notifier->link.pprev = nullptr;
    notifier->ops = ops;
}

// The scheduler's text section bounds.
extern char __sched_text_start[], __sched_text_end[];
#define __sched __section(".sched.text")

// declared ahead of its implementation (used by the workqueues)
void __set_task_comm(task_struct *tsk, const char *from, bool exec);
static inline void set_task_comm(task_struct *tsk, const char *from) { __set_task_comm(tsk, from, false); }

// --- RCU's needs of the scheduler (declared ahead of their implementation) ---
// Asks `cpu` to reschedule soon (sets its current task's need-resched flag).
void resched_cpu(int cpu);
