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

// --- RCU's needs of the scheduler (declared ahead of their implementation) ---
// Makes a sleeping task runnable; answers whether it was asleep.
int wake_up_process(task_struct *p);
// Asks `cpu` to reschedule soon (sets its current task's need-resched flag).
void resched_cpu(int cpu);
// Sleeps in the state the caller has set for at most `timeout` jiffies.
long schedule_timeout(long timeout);
long schedule_timeout_uninterruptible(long timeout);
// Creates a stopped kernel thread running fn(data), named from the format.
task_struct *kthread_create_on_node(int (*fn)(void *data), void *data, int node, const char *namefmt, ...);
// Whether the running task should give up the CPU soon.
bool need_resched(void);
// The task is a CPU's idle task (a task_struct.flags bit).
#define PF_IDLE 0x00000002
