#pragma once
// Feature overrides taken from the command line before the kernel's own
// parameter parser exists; the register records live with the CPU features.
#include <asm/cpufeature.h>

extern struct ftr_override kaslr_feature_override;
extern "C" void init_feature_override(u64 boot_status);
extern u64 module_alloc_base;
