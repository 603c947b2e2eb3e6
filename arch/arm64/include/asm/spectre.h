#pragma once
// Speculative-execution mitigations: per-CPU decisions merged into one
// system-wide state per weakness, the mechanism switched on for each, and
// the texts of the vulnerability files.
#include <ovrel/types.h>
#include <asm/alternative.h>

struct cpu_capability;
struct device;
struct device_attribute;

// Mitigation state; system-wide states only move upward.
enum mitigation_state : u32 {
    SPECTRE_UNAFFECTED = 0,
    SPECTRE_MITIGATED = 1,
    SPECTRE_VULNERABLE = 2,
};

// "ssbd=" policy
enum spectre_v4_policy {
    SPECTRE_V4_POLICY_MITIGATION_DYNAMIC = 0,
    SPECTRE_V4_POLICY_MITIGATION_ENABLED = 1,
    SPECTRE_V4_POLICY_MITIGATION_DISABLED = 2,
};

// BHB mitigation methods (bits of the method set)
#define BHB_LOOP 0
#define BHB_FW 1
#define BHB_HW 2
#define BHB_INSN 3

// EL1 vector variants (2 KB each, consecutive)
enum arm64_bp_harden_el1_vectors {
    EL1_VECTOR_BHB_LOOP = 0,
    EL1_VECTOR_BHB_FW = 1,
    EL1_VECTOR_BHB_CLEAR_INSN = 2,
    EL1_VECTOR_KPTI = 3,
};
#define TRAMP_VALIAS 0xfffffbfffdbf6000UL
// The entry code's variant tables without KPTI: slots 0 to 2.
extern "C" char __bp_harden_el1_vectors[];
// The trampoline text (vector variants 0 to 3, the exit and SDEI routines)
// and the data page it reads kernel addresses from.
extern "C" char tramp_vectors[], __entry_tramp_text_start[], __entry_tramp_text_end[];
extern "C" char __entry_tramp_data_start[];
extern "C" char vectors[];

// SMCCC function ids of the mitigation workarounds
#define ARM_SMCCC_ARCH_FEATURES_FUNC_ID 0x80000001U
#define ARM_SMCCC_ARCH_WORKAROUND_1 0x80008000U
#define ARM_SMCCC_ARCH_WORKAROUND_2 0x80007fffU
#define ARM_SMCCC_ARCH_WORKAROUND_3 0x80003fffU
#define SMCCC_RET_SUCCESS 0
#define SMCCC_RET_NOT_SUPPORTED (-1)
#define SMCCC_RET_NOT_REQUIRED (-2)

// Branch-predictor hardening of one CPU.
typedef void (*bp_hardening_cb_t)(void);
struct bp_hardening_data {
    u32 hyp_vectors_slot;
    bp_hardening_cb_t fn;
};

enum mitigation_state arm64_get_spectre_v2_state(void);
enum mitigation_state arm64_get_spectre_v4_state(void);
enum mitigation_state arm64_get_spectre_bhb_state(void);
enum mitigation_state arm64_get_meltdown_state(void);
u8 get_spectre_bhb_loop_value(void);
bool is_spectre_bhb_fw_mitigated(void);
void this_cpu_set_vectors(enum arm64_bp_harden_el1_vectors slot);
// Enable callback of the KPTI capability: vectors, then the non-global
// kernel mappings.
void cpu_enable_kpti(const struct cpu_capability *cap);
// Runs this CPU's branch-predictor hardening routine, if it has one.
void arm64_apply_bp_hardening(void);
struct bp_hardening_data *this_cpu_bp_hardening(void);
// the EL1 vector base this CPU selected
unsigned long this_cpu_el1_vector_base(void);
bool this_cpu_ssb_fw_toggle(void);

// Early parameters "ssbd", "nospectre_v2", "nospectre_bhb".
int parse_spectre_v4_param(const char *str);
int parse_spectre_v2_param(const char *str);
int parse_spectre_bhb_param(const char *str);
enum spectre_v4_policy spectre_v4_policy_get(void);
bool spectre_v4_mitigations_off(void);

void unpriv_ebpf_notify(int new_state);

// Per-task store-bypass control. The thread flag a task carries while its
// store-bypass mitigation is on.
#define TIF_SSBD 25
// Speculation-control requests of the process-control call.
#ifndef PR_SPEC_STORE_BYPASS
#define PR_SPEC_STORE_BYPASS 0
#define PR_SPEC_NOT_AFFECTED 0
#define PR_SPEC_PRCTL (1UL << 0)
#define PR_SPEC_ENABLE (1UL << 1)
#define PR_SPEC_DISABLE (1UL << 2)
#define PR_SPEC_FORCE_DISABLE (1UL << 3)
#define PR_SPEC_DISABLE_NOEXEC (1UL << 4)
#endif
struct task_struct;
// Sets or clears `task`'s saved PSTATE.SSBS from the policy and the task's
// own request; the task must not be running on another CPU.
void spectre_v4_enable_task_mitigation(struct task_struct *task);
// Changes (0, -19 unknown `which`, -1 not allowed, -34 unknown `ctrl`) or
// reads the task's store-bypass control.
int arch_prctl_spec_ctrl_set(struct task_struct *task, unsigned long which, unsigned long ctrl);
int arch_prctl_spec_ctrl_get(struct task_struct *task, unsigned long which);

// Vulnerability files ("meltdown", "spectre_v1", "spectre_v2", "spec_store_bypass").
ssize_t cpu_show_meltdown(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_spectre_v1(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_spectre_v2(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_spec_store_bypass(struct device *dev, struct device_attribute *attr, char *buf);

// Alternative callbacks of the entry code's patch sites (C names: the
// entry code names them).
extern "C" {
void spectre_v4_patch_fw_mitigation_enable(struct alt_instr *alt, __le32 *origptr, __le32 *updptr, int nr_inst);
void smccc_patch_fw_mitigation_conduit(struct alt_instr *alt, __le32 *origptr, __le32 *updptr, int nr_inst);
void spectre_bhb_patch_clearbhb(struct alt_instr *alt, __le32 *origptr, __le32 *updptr, int nr_inst);
void spectre_bhb_patch_loop_mitigation_enable(struct alt_instr *alt, __le32 *origptr, __le32 *updptr, int nr_inst);
void spectre_bhb_patch_fw_mitigation_enabled(struct alt_instr *alt, __le32 *origptr, __le32 *updptr, int nr_inst);
void spectre_bhb_patch_loop_iter(struct alt_instr *alt, __le32 *origptr, __le32 *updptr, int nr_inst);
void spectre_bhb_patch_wa3(struct alt_instr *alt, __le32 *origptr, __le32 *updptr, int nr_inst);
}

// Resets every decision (host tests only).
void spectre_reset_for_test(void);

// --- kernel-only layer (faked by the host tests) ---
// The firmware conduit usable for SMCCC 1.1 calls: 0 none, 1 SMC, 2 HVC.
int spectre_fw_conduit(void);
// A firmware call through the conduit; answers a0.
long spectre_fw_call(u32 func_id, unsigned long arg);
// Claims EL0 MSR SSBS encodings as undefined-instruction emulation; called
// once, by the first CPU found with SSBS.
void spectre_register_ssbs_hook(void);
// PSTATE.SSBS, SCTLR_EL1.DSSBS and the speculation barrier of this CPU.
void spectre_set_pstate_ssbs(bool allow_bypass);
void spectre_set_sctlr_dssbs(void);
void spectre_speculation_barrier(void);
// The branch-predictor hardening routines (firmware calls, link-stack refill).
bp_hardening_cb_t spectre_fw_hardening_cb(int conduit);
bp_hardening_cb_t spectre_qcom_hardening_cb(void);
// Installs the EL1 vectors at base on this CPU (VBAR_EL1).
void spectre_install_el1_vectors(unsigned long base);
// The kernel's own copy of the vector variants (2 KB each).
unsigned long spectre_vector_table_base(void);
// Whether the kernel uses KPTI (non-global mappings, trampoline vectors).
bool spectre_kpti_in_use(void);

struct pt_regs;
// The EL0 emulation of MSR SSBS, #imm: 0 when handled (AArch64 EL0 frames only).
int ssbs_emulation_handler(struct pt_regs *regs, u32 instr);
// Its undefined-instruction hook (registered once a CPU has SSBS).
struct undef_hook;
extern struct undef_hook ssbs_emulation_hook;
