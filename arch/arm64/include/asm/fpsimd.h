#pragma once
// FP/SIMD register state: the saved form of V0-V31, FPSR and FPCR, the
// per-CPU record of whose registers the CPU holds, and the low-level save
// and load routines.
#include <ovrel/types.h>

// The FP/SIMD register file as saved (user_fpsimd_state layout).
struct fp_regs {
    __uint128_t vregs[32];
    u32 fpsr;
    u32 fpcr;
    u32 __reserved[2];
};
static_assert(sizeof(struct fp_regs) == 528);
static_assert(__builtin_offsetof(struct fp_regs, fpsr) == 512);
static_assert(__builtin_offsetof(struct fp_regs, fpcr) == 516);

// Form of a saved state.
#define FP_STATE_FPSIMD 1
#define FP_STATE_SVE 2

// fp_last_cpu of a task whose state no CPU's registers hold.
#define FPSIMD_NO_CPU 256

// Thread flags of the FP/SIMD state.
#define TIF_FOREIGN_FPSTATE 3 // the CPU does not hold this task's registers
#define TIF_SVE 23
#define TIF_SVE_VL_INHERIT 24

// Binding of a CPU's live registers to their owner.
struct cpu_fp_state {
    struct fp_regs *st;  // null: the registers belong to nobody
    void *sve_state;
    void *sme_state;
    u64 *svcr;
    unsigned int sve_vl;
    unsigned int sme_vl;
    u32 *fp_type;
    u32 to_save; // 0 as the owner's flags say, FP_STATE_SVE: force SVE form
};

extern "C" void fpsimd_save_state(struct fp_regs *st);
extern "C" void fpsimd_load_state(struct fp_regs *st);

struct task_struct;
struct pt_regs;

// The lazy rule: a task's registers are live on CPU c exactly when c's
// binding points at the task's fp_regs and the task's fp_last_cpu is c.
// Otherwise TIF_FOREIGN_FPSTATE is set and the state is loaded on the way
// back to user space.

// Context switch, before the register switch: saves the outgoing task's
// live state and decides whether `next` must reload its own.
void fpsimd_thread_switch(struct task_struct *next);
// Return to user space with TIF_FOREIGN_FPSTATE set: loads the current
// task's state and binds it to this CPU.
void fpsimd_restore_current_state(void);
// Writes the live registers back into the current task.
void fpsimd_preserve_current_state(void);
// The same, for a signal frame: the saved V registers are made current.
void fpsimd_signal_preserve_current_state(void);
// Replaces the current task's FP/SIMD state (signal return) and loads it.
void fpsimd_update_current_state(const struct fp_regs *state);
// No CPU holds the task's registers any more: it reloads before user space.
void fpsimd_flush_task_state(struct task_struct *t);
// Exec: the current task starts again with zeroed registers.
void fpsimd_flush_thread(void);
// Task exit: frees the task's SVE buffer.
void fpsimd_release_task(struct task_struct *t);
// Makes a state that is not a task's (a guest's) this CPU's live state;
// called with softirqs or interrupts disabled.
void fpsimd_bind_state_to_cpu(struct fp_regs *st, void *sve_state, unsigned int sve_vl,
                              void *sme_state, unsigned int sme_vl, u64 *svcr, u32 *fp_type,
                              u32 to_save);
// CPU power management: saves and forgets the CPU's state on power-down
// entry (event 0) and answers NOTIFY_OK for entry and exit.
struct notifier_block;
int fpsimd_cpu_pm_notifier(struct notifier_block *self, unsigned long cmd, void *v);

// Saves the current task's live registers and forgets the CPU's binding
// (before power-down); interrupts are masked inside.
void fpsimd_save_and_flush_cpu_state(void);
// Kernel use of the registers from firmware calls: works in interrupt
// context too (the live registers go to a per-CPU area).
void __efi_fpsimd_begin(void);
void __efi_fpsimd_end(void);
// The si_code of a floating-point exception syndrome (FPE_FLT*).
int fpsimd_exc_si_code(unsigned long esr);
// Whether this CPU's FP/SIMD context is taken right now.
bool fpsimd_context_busy(void);
