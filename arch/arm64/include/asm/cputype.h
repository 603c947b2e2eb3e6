/*
 * Splits a CPU's identification word into fields and matches it against models limited to a span
 * of variants and revisions. The MIDR_RANGE macros build the entries, is_midr_in_range_list walks
 * a list of them, and midr_is_cpu_model_range makes the test itself: equal model bits, then
 * variant and revision compared as one number. The matching functions judge only the word passed
 * in, so the caller chooses which CPU is meant.
 */
#pragma once
// Processor identification: the fields of MIDR_EL1 and the model ranges that
// errata and feature checks match against.
#include <ovrel/types.h>

#define MIDR_REVISION_MASK 0xfU
#define MIDR_REVISION(midr) ((midr) & MIDR_REVISION_MASK)
#define MIDR_PARTNUM_SHIFT 4
#define MIDR_PARTNUM_MASK (0xfffU << MIDR_PARTNUM_SHIFT)
#define MIDR_PARTNUM(midr) (((midr) & MIDR_PARTNUM_MASK) >> MIDR_PARTNUM_SHIFT)
#define MIDR_ARCHITECTURE_SHIFT 16
#define MIDR_ARCHITECTURE_MASK (0xfU << MIDR_ARCHITECTURE_SHIFT)
#define MIDR_VARIANT_SHIFT 20
#define MIDR_VARIANT_MASK (0xfU << MIDR_VARIANT_SHIFT)
#define MIDR_VARIANT(midr) (((midr) & MIDR_VARIANT_MASK) >> MIDR_VARIANT_SHIFT)
#define MIDR_IMPLEMENTOR_SHIFT 24
#define MIDR_IMPLEMENTOR_MASK (0xffU << MIDR_IMPLEMENTOR_SHIFT)
#define MIDR_IMPLEMENTOR(midr) (((midr) & MIDR_IMPLEMENTOR_MASK) >> MIDR_IMPLEMENTOR_SHIFT)

// A model: MIDR with variant and revision cleared.
#define MIDR_CPU_MODEL_MASK (MIDR_IMPLEMENTOR_MASK | MIDR_PARTNUM_MASK | MIDR_ARCHITECTURE_MASK)
// The architecture field is fixed at 0xf, as in the ready-made constants below:
// MIDR_CPU_MODEL(0x41, 0xd03) gives 0x410fd030, which is MIDR_CORTEX_A53.
#define MIDR_CPU_MODEL(imp, partnum) \
    (((u32)(imp) << MIDR_IMPLEMENTOR_SHIFT) | (0xfU << MIDR_ARCHITECTURE_SHIFT) | \
     ((u32)(partnum) << MIDR_PARTNUM_SHIFT))
// Variant and revision as one comparable number: variant << 20 | revision.
#define MIDR_CPU_VAR_REV(var, rev) (((u32)(var) << MIDR_VARIANT_SHIFT) | (u32)(rev))

#define ARM_CPU_IMP_ARM 0x41
#define ARM_CPU_IMP_BRCM 0x42
#define ARM_CPU_IMP_CAVIUM 0x43
#define ARM_CPU_IMP_NVIDIA 0x4E
#define ARM_CPU_IMP_QCOM 0x51
#define ARM_CPU_IMP_AMPERE 0xC0

// Model constants must keep the variant and revision bits zero. Matching clears those bits in the
// CPU's word first, so a constant with either set would never compare equal.
#define MIDR_CORTEX_A53 0x410fd030U
#define MIDR_CORTEX_A35 0x410fd040U
#define MIDR_CORTEX_A55 0x410fd050U
#define MIDR_CORTEX_A57 0x410fd070U
#define MIDR_CORTEX_A72 0x410fd080U
#define MIDR_CORTEX_A73 0x410fd090U
#define MIDR_CORTEX_A75 0x410fd0a0U
#define MIDR_CORTEX_A76 0x410fd0b0U
#define MIDR_NEOVERSE_N1 0x410fd0c0U
#define MIDR_CORTEX_A77 0x410fd0d0U
#define MIDR_NEOVERSE_V1 0x410fd400U
#define MIDR_CORTEX_A78 0x410fd410U
#define MIDR_CORTEX_X1 0x410fd440U
#define MIDR_CORTEX_A510 0x410fd460U
#define MIDR_CORTEX_A710 0x410fd470U
#define MIDR_CORTEX_X2 0x410fd480U
#define MIDR_NEOVERSE_N2 0x410fd490U
#define MIDR_CORTEX_A78C 0x410fd4b0U
#define MIDR_CAVIUM_THUNDERX 0x430f0a10U
#define MIDR_THUNDERX_81XX 0x430f0a20U
#define MIDR_THUNDERX_83XX 0x430f0a30U
#define MIDR_CAVIUM_THUNDERX2 0x430f0af0U
#define MIDR_BRCM_VULCAN 0x420f5160U
#define MIDR_BRAHMA_B53 0x420f1000U
#define MIDR_QCOM_FALKOR_V1 0x510f8000U
#define MIDR_QCOM_KRYO 0x510f2000U
#define MIDR_NVIDIA_CARMEL 0x4e0f0040U
#define MIDR_AMPERE1 0xc00fac30U

// An inclusive range of variant/revision values of one model.
struct midr_range {
    u32 model;
    u32 rv_min;
    u32 rv_max;
};

// The span is numeric and runs across variants: MIDR_RANGE(m, 0, 2, 1, 1) stores 0x2 and 0x100001,
// which takes in variant 0 from revision 2 up and variant 1 revisions 0 and 1.
#define MIDR_RANGE(m, v_min, r_min, v_max, r_max) \
    { (m), MIDR_CPU_VAR_REV(v_min, r_min), MIDR_CPU_VAR_REV(v_max, r_max) }
#define MIDR_REV_RANGE(m, v, r_min, r_max) MIDR_RANGE(m, v, r_min, v, r_max)
#define MIDR_REV(m, v, r) MIDR_RANGE(m, v, r, v, r)
#define MIDR_ALL_VERSIONS(m) MIDR_RANGE(m, 0, 0, 0xf, 0xf)

static inline bool midr_is_cpu_model_range(u32 midr, u32 model, u32 rv_min, u32 rv_max)
{
    u32 rv = midr & (MIDR_REVISION_MASK | MIDR_VARIANT_MASK);

    if ((midr & MIDR_CPU_MODEL_MASK) != model)
        return false;
    return rv >= rv_min && rv <= rv_max;
}

static inline bool is_midr_in_range(u32 midr, const struct midr_range *range)
{
    return midr_is_cpu_model_range(midr, range->model, range->rv_min, range->rv_max);
}

// A list ends with a zero model.
static inline bool is_midr_in_range_list(u32 midr, const struct midr_range *ranges)
{
    // The zero-model entry is never tested itself, so a list holding only that entry answers
    // false. Without it the walk would run past the array.
    for (; ranges->model; ranges++)
        if (is_midr_in_range(midr, ranges))
            return true;
    return false;
}

// MIDR_EL1 and REVIDR_EL1 of the calling CPU (read by the kernel-only register layer).
u32 read_cpuid_id(void);
u64 read_cpuid_revidr(void);
