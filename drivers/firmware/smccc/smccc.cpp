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
