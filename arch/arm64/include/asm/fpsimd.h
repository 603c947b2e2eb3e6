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
