// The calling-convention version and conduit found by the firmware probe.
#include <ovrel/arm-smccc.h>

static u32 smccc_version = 0x10000;
static enum arm_smccc_conduit smccc_conduit = SMCCC_CONDUIT_NONE;

void arm_smccc_version_init(u32 version, enum arm_smccc_conduit conduit)
{
    smccc_version = version;
    smccc_conduit = conduit;
}

u32 arm_smccc_get_version(void) { return smccc_version; }

// Callers issue SMCCC 1.1 calls through this conduit, so firmware that only
// speaks 1.0 offers none.
enum arm_smccc_conduit arm_smccc_1_1_get_conduit(void)
{
    if (smccc_version < 0x10001)
        return SMCCC_CONDUIT_NONE;
    return smccc_conduit;
}
