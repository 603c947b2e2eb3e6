// Firmware calls through the SMC Calling Convention: x0 = function id,
// x1-x7 = arguments; results come back in x0-x3.
#include <asm/assembler.h>

    .text
// unsigned long __arm_smccc_smc(a0..a7, struct arm_smccc_res *res)
SYM_FUNC_START(__arm_smccc_smc)
    smc #0
    ldr x4, [sp]
    cbz x4, 1f
    stp x0, x1, [x4]
    stp x2, x3, [x4, #16]
1:  ret
SYM_FUNC_END(__arm_smccc_smc)

SYM_FUNC_START(__arm_smccc_hvc)
    hvc #0
    ldr x4, [sp]
    cbz x4, 1f
    stp x0, x1, [x4]
    stp x2, x3, [x4, #16]
1:  ret
SYM_FUNC_END(__arm_smccc_hvc)
