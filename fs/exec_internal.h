#pragma once
// Shared between the parts of the exec core (fs/exec*.cpp).
#include <ovrel/binfmts.h>

// Charges `pages` provisional stack pages to the caller's old address space.
void acct_arg_size(linux_binprm *bprm, unsigned long pages);
// Sets str_floor from the counts and the stack limit: 0 or -E2BIG.
[[nodiscard]] int bprm_stack_limits(linux_binprm *bprm);
// Releases everything the record holds, then the record.
void free_bprm(linux_binprm *bprm);
