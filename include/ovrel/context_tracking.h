#pragma once
// Context tracking: each CPU records whether it runs kernel code, user code
// or the idle loop, and whether RCU watches it. RCU reads the state word of
// other CPUs to find those in an extended quiescent state (idle, user mode).
#include <ovrel/atomic.h>
#include <ovrel/percpu.h>

enum ctx_state : int {
    CT_STATE_KERNEL = 0,
    CT_STATE_IDLE = 1,
    CT_STATE_USER = 2,
    CT_STATE_GUEST = 3,
};
// Bits 1:0 of the state word hold the context; the rest counts in steps of 4.
#define CT_STATE_MASK 3
#define CT_RCU_WATCHING 4 // also the step of the counter
// Interrupt nesting value that marks watching because of a process-level entry.
#define NMI_NESTING_PROCESS 0x4000000000000000L

struct context_tracking {
    bool active;    // user/kernel transitions are tracked on this CPU
    int recursion;  // re-entry guard of the user transitions
    atomic_t state;
    long dynticks_nesting;     // process-level nesting (0: in an EQS)
    long dynticks_nmi_nesting; // interrupt/NMI nesting
};
extern context_tracking context_tracking_pcpu; // per CPU
static inline context_tracking *ct_of(int cpu) { return per_cpu_ptr(&context_tracking_pcpu, cpu); }
static inline context_tracking *ct_this(void) { return this_cpu_ptr(&context_tracking_pcpu); }
// The CPU's state word with the context bits cleared, ordered after a full barrier.
static inline int ct_rcu_watching_cpu_acquire(int cpu)
{
    smp_mb();
    return atomic_read_acquire(&ct_of(cpu)->state) & ~CT_STATE_MASK;
}

// Whether any CPU tracks user transitions (the entry code tests it).
extern int context_tracking_key;

void __ct_user_enter(enum ctx_state state);
void __ct_user_exit(enum ctx_state state);
void ct_idle_enter(void);
void ct_idle_exit(void);
void ct_irq_enter(void);
void ct_irq_exit(void);
void ct_nmi_enter(void);
void ct_nmi_exit(void);
void ct_cpu_track_user(int cpu);
[[nodiscard]] bool context_tracking_recursion_enter(void);
void context_tracking_recursion_exit(void);

// The per-CPU transitions on an explicit record, shared by the entry points
// above and testable on their own.
void ct_kernel_exit_on(context_tracking *ct, int offset);
void ct_kernel_enter_on(context_tracking *ct, int offset);
void ct_nmi_enter_on(context_tracking *ct);
void ct_nmi_exit_on(context_tracking *ct);
