/*
 * Reads and writes system registers through inline MRS and MSR.
 */
#pragma once
#include <ovrel/types.h>

#define read_sysreg(r) ({ u64 __v; __asm__ __volatile__("mrs %0, " __stringify(r) : "=r"(__v)); __v; })
/* Constraint rZ lets a constant zero come from xzr. */
#define write_sysreg(v, r) do { u64 __v = (u64)(v); __asm__ __volatile__("msr " __stringify(r) ", %x0" :: "rZ"(__v)); } while (0)
/* Here name must be a string literal. */
#define read_sysreg_s(name) ({ u64 __v; __asm__ __volatile__("mrs %0, " name : "=r"(__v)); __v; })
