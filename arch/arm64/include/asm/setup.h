#pragma once
// Hand-over records of the primary entry and architecture set-up.
#include <ovrel/types.h>

extern "C" u64 saved_boot_regs[4];
extern "C" u64 boot_fdt_phys;
extern "C" u32 __boot_cpu_mode[2];
extern "C" u16 linear_map_seed;
void setup_arch(char **cmdline_p);
void dump_stack_set_arch_desc(const char *fmt, ...);
extern char dump_stack_arch_desc_str[128];
