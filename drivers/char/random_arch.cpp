// Seed words from outside the generator: the firmware's true-random service
// (through the SMC Calling Convention) and the processor's random registers
// RNDRRS (reseeded) and RNDR.
#include "random_internal.h"
#include <ovrel/arm-smccc.h>
#include <ovrel/bug.h>
#include <ovrel/init.h>
#include <asm/cpufeature.h>
#include <asm/sysreg.h>

#define ARM_SMCCC_TRNG_VERSION 0x84000050UL
#define ARM_SMCCC_TRNG_FEATURES 0x84000051UL
#define ARM_SMCCC_TRNG_RND64 0xC4000053UL

// FIXME: the firmware-interface code should announce the random service
// with the rest of its probe; until it does, start-up asks the firmware once.
static bool smccc_trng_available;
static bool smccc_trng_probed;

static arm_smccc_res smccc_call(unsigned long fn, unsigned long a1)
{
    arm_smccc_res res = {};
    switch (arm_smccc_1_1_get_conduit()) {
    case SMCCC_CONDUIT_SMC:
        (void)__arm_smccc_smc(fn, a1, 0, 0, 0, 0, 0, 0, &res); // the result is in res
        break;
    case SMCCC_CONDUIT_HVC:
        (void)__arm_smccc_hvc(fn, a1, 0, 0, 0, 0, 0, 0, &res);
        break;
    default:
        res.a0 = (unsigned long)-1L;
        break;
    }
    return res;
}

static void smccc_trng_probe(void)
{
    if (smccc_trng_probed)
        return;
    smccc_trng_probed = true;
    if (arm_smccc_1_1_get_conduit() == SMCCC_CONDUIT_NONE)
        return;
    arm_smccc_res res = smccc_call(ARM_SMCCC_TRNG_VERSION, 0);
    if ((long)res.a0 < 0x10000) // not supported, or below version 1.0
        return;
    res = smccc_call(ARM_SMCCC_TRNG_FEATURES, ARM_SMCCC_TRNG_RND64);
    smccc_trng_available = (int)res.a0 >= 0;
}

// Up to three words from the firmware; the words come in the last registers.
static size_t smccc_trng_words(unsigned long *out, size_t max)
{
    if (!smccc_trng_available || !max)
        return 0;
    size_t n = max < 3 ? max : 3;
    arm_smccc_res res = smccc_call(ARM_SMCCC_TRNG_RND64, n * 64);
    if ((int)res.a0 < 0)
        return 0;
    switch (n) {
    case 3:
        out[0] = res.a1;
        out[1] = res.a2;
        out[2] = res.a3;
        break;
    case 2:
        out[0] = res.a2;
        out[1] = res.a3;
        break;
    default:
        out[0] = res.a3;
        break;
    }
    return n;
}

// The registers report failure (no entropy now) through the Z flag.
static bool read_rndr(unsigned long *v)
{
    unsigned long ok;
    __asm__ __volatile__("mrs %0, s3_3_c2_c4_0\n\tcset %1, ne" : "=r"(*v), "=r"(ok) : : "cc");
    return ok;
}

static bool read_rndrrs(unsigned long *v)
{
    unsigned long ok;
    __asm__ __volatile__("mrs %0, s3_3_c2_c4_1\n\tcset %1, ne" : "=r"(*v), "=r"(ok) : : "cc");
    return ok;
}

size_t random_arch_seed_words(unsigned long *out, size_t max)
{
    size_t n = smccc_trng_words(out, max);
    if (n)
        return n;
    if (!max || !system_has_cap(ARM64_HAS_RNG))
        return 0;
    if (read_rndrrs(out) || read_rndr(out))
        return 1;
    return 0;
}

static bool cpu_announces_rndr(void)
{
    u64 isar0 = read_sysreg_s("s3_0_c0_c6_0"); // ID_AA64ISAR0_EL1
    return cpuid_feature_extract_unsigned_field(isar0, ID_AA64ISAR0_EL1_RNDR_SHIFT) >= 1;
}

size_t random_arch_boot_words(unsigned long *out, size_t max)
{
    // the boot CPU's own register answers before the capabilities are settled
    WARN_ON_ONCE(system_state != SYSTEM_BOOTING);
    smccc_trng_probe();
    size_t n = smccc_trng_words(out, max);
    if (n)
        return n;
    if (max && (cpu_announces_rndr() || system_has_cap(ARM64_HAS_RNG)) && read_rndr(out))
        return 1;
    return 0;
}
