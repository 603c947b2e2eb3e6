// SVE state and vector lengths: probing the lengths each CPU implements,
// the system's limits and default, each task's length (now or at its next
// exec) and its SVE buffer, and the conversions between the FP/SIMD and SVE
// forms of a saved state.
#define pr_fmt(fmt) fmt

#include <asm/fpsimd.h>
#include <asm/cpufeature.h>
#include <asm/sysreg.h>
#include <asm/barrier.h>
#include <ovrel/panic.h>
#include <ovrel/bitops.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/interrupt.h>
#include <ovrel/kernel.h>
#include <ovrel/percpu.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/smp.h>
#include <ovrel/string.h>
#include <ovrel/sysctl.h>

#define CPACR_EL1_ZEN_EL1EN (1UL << 16) // EL1 SVE not trapped
#define SYS_ZCR_EL1_LEN_MASK 0xfUL
#define TIF_32BIT_TASK 22

// What the tasks get when they do not choose (per type; -1: not set yet).
static int vec_default_len[ARM64_VEC_MAX] = {-1, -1};
// Where the registers go around a firmware call made in interrupt context.
void *fw_sve_buffer_percpu;

bool system_supports_sve(void) { return system_has_cap(ARM64_SVE); }

int sve_default_vl(void) { return vec_default_len[ARM64_VEC_SVE]; }
int sve_max_vl(void) { return vec_info[ARM64_VEC_SVE].max_len; }

void sve_kernel_enable(const struct cpu_capability *)
{
    write_sysreg(read_sysreg(cpacr_el1) | CPACR_EL1_ZEN_EL1EN, cpacr_el1);
    isb();
}

u64 read_zcr_features(void)
{
    // the probe itself executes SVE instructions: they must not trap
    sve_kernel_enable(nullptr);
    write_sysreg(SYS_ZCR_EL1_LEN_MASK, S3_0_C1_C2_0); // ask for the largest length
    isb();
    return sve_get_vl() / SVE_VQ_BYTES_K - 1;
}

// The lengths this CPU implements: ask for each length from the largest
// down; the CPU answers with the largest it has not above the request.
static void vec_probe_vqs(enum vec_type type, struct vq_map *map)
{
    vq_map_clear(map);
    if (type != ARM64_VEC_SVE) {
        WARN_ON_ONCE(1);
        return;
    }
    u64 zcr = read_sysreg_s("S3_0_C1_C2_0") & ~SYS_ZCR_EL1_LEN_MASK;
    for (unsigned int req = SVE_VQ_MAX; req >= SVE_VQ_MIN;) {
        write_sysreg(zcr | ((req - 1) & SYS_ZCR_EL1_LEN_MASK), S3_0_C1_C2_0);
        isb();
        unsigned int vq = sve_get_vl() / SVE_VQ_BYTES_K;
        if (vq > req)
            break;
        vq_map_set(map, vq);
        req = vq - 1;
    }
}

void vec_init_vq_map(enum vec_type type)
{
    struct vq_map cpu;
    vec_probe_vqs(type, &cpu);
    vq_map_merge(&vec_info[type].all_cpu_lengths, &vec_info[type].some_cpu_lengths, &cpu, true);
}

void vec_update_vq_map(enum vec_type type)
{
    struct vq_map cpu;
    vec_probe_vqs(type, &cpu);
    vq_map_merge(&vec_info[type].all_cpu_lengths, &vec_info[type].some_cpu_lengths, &cpu, false);
}

int vec_verify_vq_map(enum vec_type type)
{
    struct vq_map cpu;
    vec_probe_vqs(type, &cpu);
    return vec_check_cpu_map(type, &cpu, smp_processor_id(), cpu_entered_at_el2());
}

// A late CPU must offer every length the system uses and at least the
// sanitised maximum.
bool cpu_verify_sve_features(void)
{
    if (!system_supports_sve())
        return true;
    u64 zcr = read_zcr_features();
    u64 safe = read_sanitised_ftr_reg(SYS_ZCR_EL1) & SYS_ZCR_EL1_LEN_MASK;
    if ((zcr & SYS_ZCR_EL1_LEN_MASK) < safe || vec_verify_vq_map(ARM64_VEC_SVE)) {
        pr_crit("CPU features: CPU%d: SVE: vector length support mismatch\n", smp_processor_id());
        return false;
    }
    return true;
}

void sve_setup(void)
{
    struct vec_type_info *info = &vec_info[ARM64_VEC_SVE];

    if (!system_supports_sve())
        return;
    unsigned int zcr_len = (unsigned int)(read_sanitised_ftr_reg(SYS_ZCR_EL1) & SYS_ZCR_EL1_LEN_MASK);
    vec_default_len[ARM64_VEC_SVE] = vec_finalise_lengths(ARM64_VEC_SVE, zcr_len);

    pr_info("%s: maximum available vector length %u bytes per vector\n", info->name, info->max_len);
    pr_info("%s: default vector length %u bytes per vector\n", info->name,
            vec_default_len[ARM64_VEC_SVE]);
    if (info->max_len > info->max_virt_len)
        pr_warn("%s: unvirtualisable vector lengths present\n", info->name);

    // the firmware save area holds the largest state any CPU can have
    int max = info->max_len > vec_info[ARM64_VEC_SME].max_len ? info->max_len : vec_info[ARM64_VEC_SME].max_len;
    if (max < 0)
        max = 0;
    if (!sve_vl_valid((unsigned long)max))
        panic("Cannot allocate percpu memory for EFI SVE save/restore");
    fw_sve_buffer_percpu = __alloc_percpu(sve_buffer_size_vq((unsigned int)max / SVE_VQ_BYTES_K), 16);
    if (!fw_sve_buffer_percpu)
        panic("Cannot allocate percpu memory for EFI SVE save/restore");
}

// ---- per-task lengths and buffers ------------------------------------------------------

unsigned int task_get_vl(const struct task_struct *t, enum vec_type type) { return t->thread.vec_len[type]; }
void task_set_vl(struct task_struct *t, enum vec_type type, unsigned long vl) { t->thread.vec_len[type] = (u32)vl; }
unsigned int task_get_vl_onexec(const struct task_struct *t, enum vec_type type)
{
    return t->thread.vec_len_onexec[type];
}
void task_set_vl_onexec(struct task_struct *t, enum vec_type type, unsigned long vl)
{
    t->thread.vec_len_onexec[type] = (u32)vl;
}

static unsigned int vec_vl_inherit_flag(enum vec_type type)
{
    if (type == ARM64_VEC_SVE)
        return TIF_SVE_VL_INHERIT;
    if (type == ARM64_VEC_SME)
        return 28;
    WARN_ON_ONCE(1);
    return TIF_SVE_VL_INHERIT;
}

size_t sve_state_size(const struct task_struct *t)
{
    unsigned int vl = task_get_sve_vl(t);
    return system_supports_sve() ? sve_buffer_size_vq(vl / SVE_VQ_BYTES_K) : 0;
}

void sve_alloc(struct task_struct *t, bool flush)
{
    if (t->thread.sve_buffer) {
        if (flush)
            memset(t->thread.sve_buffer, 0, sve_state_size(t));
        return;
    }
    t->thread.sve_buffer = kzalloc(sve_state_size(t), GFP_KERNEL);
}

void *sve_pffr(struct thread_struct *thread)
{
    unsigned int vq = thread->vec_len[ARM64_VEC_SVE] / SVE_VQ_BYTES_K;
    return (char *)thread->sve_buffer + sve_ffr_offset_vq(vq);
}

// The V registers are the low 128 bits of the Z registers.
static __uint128_t *sve_zreg(struct task_struct *t, unsigned int n)
{
    return (__uint128_t *)((char *)t->thread.sve_buffer + n * task_get_sve_vl(t));
}

void fpsimd_to_sve(struct task_struct *t)
{
    if (!system_supports_sve() || !t->thread.sve_buffer)
        return;
    for (unsigned int n = 0; n < 32; n++)
        memcpy(sve_zreg(t, n), &t->thread.fp_regs.vregs[n], sizeof(__uint128_t));
}

void sve_to_fpsimd(struct task_struct *t)
{
    if (!system_supports_sve() || !t->thread.sve_buffer)
        return;
    for (unsigned int n = 0; n < 32; n++)
        memcpy(&t->thread.fp_regs.vregs[n], sve_zreg(t, n), sizeof(__uint128_t));
}

void fpsimd_sync_to_sve(struct task_struct *t)
{
    if (!test_bit(TIF_SVE, &t->thread_info.flags))
        fpsimd_to_sve(t);
}

void sve_sync_to_fpsimd(struct task_struct *t)
{
    if (test_bit(TIF_SVE, &t->thread_info.flags))
        sve_to_fpsimd(t);
}

void fpsimd_force_sync_to_sve(struct task_struct *t) { fpsimd_to_sve(t); }

void sve_sync_from_fpsimd_zeropad(struct task_struct *t)
{
    if (!test_bit(TIF_SVE, &t->thread_info.flags))
        return;
    memset(t->thread.sve_buffer, 0, sve_state_size(t));
    fpsimd_to_sve(t);
}

int vec_set_vector_length(struct task_struct *t, enum vec_type type, unsigned long vl,
                          unsigned long flags)
{
    if (vec_check_request(vl, flags))
        return -EINVAL;
    if (vl > SVE_VL_ARCH_MAX)
        vl = SVE_VL_ARCH_MAX;
    vl = (unsigned long)find_supported_vector_length(type, (unsigned int)vl);

    if (flags & (PR_SVE_VL_INHERIT | PR_SVE_SET_VL_ONEXEC))
        task_set_vl_onexec(t, type, vl);
    else
        task_set_vl_onexec(t, type, 0);

    if (!(flags & PR_SVE_SET_VL_ONEXEC) && vl != task_get_vl(t, type))
        fpsimd_change_vl(t, type, vl);

    if (flags & PR_SVE_VL_INHERIT)
        set_bit(vec_vl_inherit_flag(type), &t->thread_info.flags);
    else
        clear_bit(vec_vl_inherit_flag(type), &t->thread_info.flags);
    return 0;
}

static int vec_prctl_status(enum vec_type type, unsigned long flags)
{
    return vec_status_word(task_get_vl(current, type), task_get_vl_onexec(current, type),
                           test_bit(vec_vl_inherit_flag(type), &current->thread_info.flags), flags);
}

static bool sve_unusable_here(void)
{
    return !system_supports_sve() || test_bit(TIF_32BIT_TASK, &current->thread_info.flags);
}

int sve_set_current_vl(unsigned long arg)
{
    unsigned long vl = arg & PR_SVE_VL_LEN_MASK, flags = arg & ~vl;
    if (sve_unusable_here())
        return -EINVAL;
    int ret = vec_set_vector_length(current, ARM64_VEC_SVE, vl, flags);
    if (ret)
        return ret;
    return vec_prctl_status(ARM64_VEC_SVE, flags);
}

int sve_get_current_vl(void)
{
    if (sve_unusable_here())
        return -EINVAL;
    return vec_prctl_status(ARM64_VEC_SVE, 0);
}

// ---- sysctl: abi.sve_default_vector_length ----

// An integer copy of the default; -1 asks for the largest length, any other
// value is rounded down to a length every CPU supports.
static int vec_proc_do_default_vl(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    enum vec_type type = (enum vec_type)(unsigned long)table->extra1;
    int vl = vec_default_len[type];
    ctl_table t = *table;
    t.data = &vl;
    t.extra1 = nullptr;
    int ret = proc_dointvec(&t, write, buffer, lenp, ppos);
    if (ret || !write)
        return ret;
    if (vl == -1)
        vl = vec_info[type].max_len;
    if (!sve_vl_valid((unsigned long)vl))
        return -EINVAL;
    WRITE_ONCE(vec_default_len[type], find_supported_vector_length(type, (unsigned int)vl));
    return 0;
}

static ctl_table sve_default_vl_table[] = {
    {.procname = "sve_default_vector_length", .maxlen = sizeof(int), .mode = 0644, .proc_handler = vec_proc_do_default_vl,
     .extra1 = (void *)(unsigned long)ARM64_VEC_SVE},
    {},
};

static int __init sve_sysctl_init(void)
{
    if (system_supports_sve())
        register_sysctl_init("abi", sve_default_vl_table);
    return 0;
}
core_initcall(sve_sysctl_init);
// ---- end sysctl ----
