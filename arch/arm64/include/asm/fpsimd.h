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

// ---- SVE state and vector lengths -------------------------------------------

// Vector types: per-type lengths and per-task settings are indexed by these.
enum vec_type { ARM64_VEC_SVE = 0, ARM64_VEC_SME = 1, ARM64_VEC_MAX = 2 };

// Vector lengths are multiples of 16 bytes (one quantum, VQ) up to 8192.
#define SVE_VQ_MIN 1
#define SVE_VQ_MAX 512
#define SVE_VL_MIN 16
#define SVE_VL_MAX 8192
// The largest length the architecture lets ZCR_EL1 ask for.
#define SVE_VL_ARCH_MAX 256

// prctl(PR_SVE_SET_VL) flags and status bits
#define PR_SVE_VL_LEN_MASK 0xffff
#define PR_SVE_VL_INHERIT (1UL << 17)
#define PR_SVE_SET_VL_ONEXEC (1UL << 18)

// A length map: VQ q is bit SVE_VQ_MAX - q, so the lowest set bit is the
// largest length.
struct vq_map {
    unsigned long bits[SVE_VQ_MAX / (8 * sizeof(unsigned long))];
};

struct vec_type_info {
    enum vec_type type;
    const char *name;
    int min_len;
    int max_len;
    int max_virt_len;
    struct vq_map all_cpu_lengths;  // every CPU seen has these
    struct vq_map some_cpu_lengths; // at least one CPU has these
};
extern struct vec_type_info vec_info[ARM64_VEC_MAX];

// Bytes of a task's SVE buffer for vector quantum vq, and the offset of its
// FFR slot.
static inline constexpr unsigned long sve_buffer_size_vq(unsigned int vq) { return 546UL * vq; }
static inline constexpr unsigned long sve_ffr_offset_vq(unsigned int vq) { return 544UL * vq; }
static_assert(sve_buffer_size_vq(2) == 1092 && sve_ffr_offset_vq(2) == 1088);

static inline bool sve_vl_valid(unsigned long vl)
{
    return vl % SVE_VL_MIN == 0 && vl >= SVE_VL_MIN && vl <= SVE_VL_MAX;
}

extern "C" void sve_save_state(void *ffr, u32 *fpsr, int save_ffr);
extern "C" void sve_load_state(const void *ffr, const u32 *fpsr, int restore_ffr);
extern "C" unsigned int sve_get_vl(void);
extern "C" void sve_set_vq(unsigned long vq_minus_1);
extern "C" void sve_flush_live(bool flush_ffr, unsigned long vq_minus_1);

// Probing: the boot CPU fills the maps, each secondary CPU narrows and
// widens them until the capabilities are final, late CPUs are checked
// (0 or -EINVAL).
void vec_init_vq_map(enum vec_type type);
void vec_update_vq_map(enum vec_type type);
int vec_verify_vq_map(enum vec_type type);
// The largest supported length not above vl, after clamping into the
// type's [min_len, max_len].
int find_supported_vector_length(enum vec_type type, unsigned int vl);
// System start-up, once every boot-time CPU is known.
void sve_setup(void);
// The system's default and largest SVE lengths in bytes.
int sve_default_vl(void);
int sve_max_vl(void);
bool system_supports_sve(void);

unsigned int task_get_vl(const struct task_struct *t, enum vec_type type);
void task_set_vl(struct task_struct *t, enum vec_type type, unsigned long vl);
unsigned int task_get_vl_onexec(const struct task_struct *t, enum vec_type type);
void task_set_vl_onexec(struct task_struct *t, enum vec_type type, unsigned long vl);
static inline unsigned int task_get_sve_vl(const struct task_struct *t)
{
    return task_get_vl(t, ARM64_VEC_SVE);
}
// Sets a task's length (now or at its next exec): 0 or -EINVAL.
[[nodiscard]] int vec_set_vector_length(struct task_struct *t, enum vec_type type,
                                        unsigned long vl, unsigned long flags);
// The process-control calls: a status word or -EINVAL.
[[nodiscard]] int sve_set_current_vl(unsigned long arg);
[[nodiscard]] int sve_get_current_vl(void);

// The task's SVE buffer: its size, allocation (zeroed when flush), and the
// conversions between the FP/SIMD and SVE forms of the saved state.
size_t sve_state_size(const struct task_struct *t);
void sve_alloc(struct task_struct *t, bool flush);
void fpsimd_to_sve(struct task_struct *t);
void sve_to_fpsimd(struct task_struct *t);
void fpsimd_sync_to_sve(struct task_struct *t);
void sve_sync_to_fpsimd(struct task_struct *t);
void fpsimd_force_sync_to_sve(struct task_struct *t);
void sve_sync_from_fpsimd_zeropad(struct task_struct *t);
// The address of the FFR slot of a task's SVE buffer.
void *sve_pffr(struct thread_struct *thread);

// Map and length logic (portable, fpsimd_vl.cpp).
#define SVE_VQ_BYTES_K 16U
void vq_map_clear(struct vq_map *m);
void vq_map_set(struct vq_map *m, unsigned int vq);
bool vq_map_test(const struct vq_map *m, unsigned int vq);
// Merges one CPU's probed map: the first CPU's map becomes both maps.
void vq_map_merge(struct vq_map *all, struct vq_map *some, const struct vq_map *cpu, bool first);
// A late CPU's map against the system's: 0 or -EINVAL (with the message).
[[nodiscard]] int vec_check_cpu_map(enum vec_type type, const struct vq_map *cpu, int cpu_nr,
                                    bool entered_at_el2);
// Fixes max_len and max_virt_len from the sanitised ZCR LEN; returns the
// default length (the supported length nearest 64 bytes from below).
int vec_finalise_lengths(enum vec_type type, unsigned int zcr_len);
// The request checks of vec_set_vector_length: 0 or -EINVAL.
[[nodiscard]] int vec_check_request(unsigned long vl, unsigned long flags);
// The status word of the vector-length calls.
int vec_status_word(unsigned int vl, unsigned int vl_onexec, bool inherit, unsigned long flags);
// Gives a task a new vector length now: its live state is saved, brought
// into FP/SIMD form and its SVE buffer dropped.
void fpsimd_change_vl(struct task_struct *t, enum vec_type type, unsigned long vl);
// A late CPU's SVE lengths against the system's (false: refuse the CPU).
bool cpu_verify_sve_features(void);
