#pragma once
// Running a page of code at EL0 from an in-kernel test case.
#include <ovrel/types.h>
#include <asm/ptrace.h>

// Where the page is mapped for the user program.
#define KTEST_USER_VA 0x400000UL

// Runs a user program of one page at KTEST_USER_VA in user mode `pstate`
// until it reaches its undefined instruction `udf`; answers whether it got
// there, with its registers in el0_seen.
bool ktest_run_user(const char *prog, size_t len, unsigned long pstate, u32 udf);
extern pt_regs el0_seen;
