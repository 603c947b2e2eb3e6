// Switching the kernel's translation table. Runs from the identity map:
// while TTBR1 points at the empty table no kernel address is reachable,
// and this code touches neither the stack nor kernel data.
#include <asm/assembler.h>

    .section ".idmap.text", "ax"

// x0 = the new TTBR1_EL1 value. Interrupts are masked by the caller.
SYM_FUNC_START(idmap_cpu_replace_ttbr1)
    adrp x1, reserved_pg_dir
    msr ttbr1_el1, x1
    isb
    tlbi vmalle1
    dsb nsh
    isb
    msr ttbr1_el1, x0
    isb
    ret
SYM_FUNC_END(idmap_cpu_replace_ttbr1)
