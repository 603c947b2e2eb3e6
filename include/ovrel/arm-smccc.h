/*
 * Declares two firmware entry points with the same signature, one for SMC and one for HVC, so a
 * caller can choose by the conduit and read the answer from the same four-word result.
 */
#pragma once
// SMC Calling Convention stubs: every firmware call passes through these.
#include <ovrel/types.h>

struct arm_smccc_res {
    unsigned long a0, a1, a2, a3;
};
extern "C" unsigned long __arm_smccc_smc(unsigned long a0, unsigned long a1, unsigned long a2,
                                         unsigned long a3, unsigned long a4, unsigned long a5,
                                         unsigned long a6, unsigned long a7, arm_smccc_res *res);
extern "C" unsigned long __arm_smccc_hvc(unsigned long a0, unsigned long a1, unsigned long a2,
                                         unsigned long a3, unsigned long a4, unsigned long a5,
                                         unsigned long a6, unsigned long a7, arm_smccc_res *res);

enum arm_smccc_conduit { SMCCC_CONDUIT_NONE = 0, SMCCC_CONDUIT_SMC = 1, SMCCC_CONDUIT_HVC = 2 };
enum arm_smccc_conduit arm_smccc_1_1_get_conduit(void);
// Versions carry the major number from bit 16 up and the minor below, so 1.1 is 0x10001 and
// integer comparison orders them.
void arm_smccc_version_init(u32 version, enum arm_smccc_conduit conduit);
// The calling-convention version found by the firmware probe (0x10000 = 1.0).
u32 arm_smccc_get_version(void);
