#pragma once
// Process control: the prctl dispatcher and the address-space description
// editor it hands PR_SET_MM to.
#include <ovrel/types.h>
#include <uapi/ovrel/prctl.h>

struct task_struct;

// The auxiliary vector kept in the address space: 46 words, the last two
// always zero.
#define PRCTL_SAVED_AUXV_WORDS 46

// The option table of prctl after the security modules declined it.
long prctl_dispatch(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                    unsigned long arg5);
// PR_SET_MM: sub-option and its arguments.
[[nodiscard]] int prctl_set_mm(int opt, unsigned long addr, unsigned long arg4, unsigned long arg5);

// Rules that depend on nothing but their arguments.
// A PR_SET_PDEATHSIG number is acceptable.
static inline bool prctl_pdeathsig_valid(unsigned long sig) { return sig <= 64; }
// The eleven boundaries of an address-space description are consistent:
// each in [mmap_min, task_size), starts not above their ends, code start
// strictly below code end, and heap plus data within the data limit
// (~0UL: unlimited).
[[nodiscard]] bool prctl_mm_map_valid(const prctl_mm_map *m, unsigned long mmap_min, unsigned long task_size,
                                      unsigned long data_limit);

// Marks every descendant process of `tsk` as having a sub-reaper ancestor
// (task-list lock held).
void prctl_mark_subreaper_descendants(task_struct *tsk);
