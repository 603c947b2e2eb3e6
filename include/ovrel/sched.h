#pragma once
// The task record. Only what the boot road needs exists so far; the process
// and scheduler subsystems extend it.
#include <ovrel/types.h>
#include <ovrel/compiler.h>
#include <asm/fpsimd.h>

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
    int cpu;
    int preempt_count; // interrupt nesting: softirq, hard interrupt and NMI levels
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
#define PF_KTHREAD 0x00200000U // a kernel thread: never runs in user space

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

// --- scheduler services of the sleeping primitives (waits) -------------------
// declared ahead of its implementation
#ifndef TASK_RUNNING
#define TASK_RUNNING 0x0000
#define TASK_INTERRUPTIBLE 0x0001
#define TASK_UNINTERRUPTIBLE 0x0002
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)
#endif
#ifndef TASK_WAKEKILL
#define TASK_WAKEKILL 0x0100
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#endif
#ifndef TASK_NOLOAD
#define TASK_NOLOAD 0x0400
#define TASK_IDLE (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)
#endif
#ifndef set_current_state
// The state store; the barrier orders it before the sleeper's next test of
// its wake-up condition.
#define __set_current_state(state) WRITE_ONCE(current->__state, (state))
#define set_current_state(state)                                                  \
    do {                                                                          \
        WRITE_ONCE(current->__state, (state));                                    \
        __atomic_thread_fence(__ATOMIC_SEQ_CST);                                  \
    } while (0)
#endif
#define MAX_SCHEDULE_TIMEOUT 0x7fffffffffffffffL
void schedule(void);
void schedule_preempt_disabled(void);
int wake_up_process(task_struct *p);
int wake_up_state(task_struct *p, unsigned int state);
// Whether a signal pending for the task ends a sleep in `state`.
bool signal_pending_state(unsigned int state, task_struct *p);
// Whether the current task is due to reschedule.
bool need_resched(void);
// Whether the task runs on a CPU now.
bool task_curr(const task_struct *p);
int io_schedule_prepare(void);
void io_schedule_finish(int token);
void io_schedule(void);
// Sets the task's effective priority from the donor (none: its own).
void rt_mutex_setprio(task_struct *p, task_struct *pi_task);
// Wake queues: tasks collected under a lock and woken after it is released.
struct wake_q_node {
    wake_q_node *next;
};
struct wake_q_head {
    wake_q_node *first;
    wake_q_node **lastp;
};
#define WAKE_Q_TAIL ((wake_q_node *)0x01)
#define DEFINE_WAKE_Q(name) wake_q_head name = {WAKE_Q_TAIL, &name.first}
static inline bool wake_q_empty(wake_q_head *head) { return head->first == WAKE_Q_TAIL; }
void wake_q_add(wake_q_head *head, task_struct *task);
void wake_q_add_safe(wake_q_head *head, task_struct *task);
void wake_up_q(wake_q_head *head);
