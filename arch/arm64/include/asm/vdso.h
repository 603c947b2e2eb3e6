#pragma once
// The vDSO and the time data pages in user address spaces.
#include <ovrel/types.h>

struct linux_binprm;
struct mm_struct;
struct task_struct;
struct time_namespace;
struct vdso_data_page;

// Maps "[vvar]" (two pages) and "[vdso]" above it into the current task's
// address space, anywhere the layout allows: 0 or a negative error (-EINTR
// when interrupted waiting for the address-space lock). Program execution
// calls it for every 64-bit program.
[[nodiscard]] int arch_setup_additional_pages(linux_binprm *bprm, int uses_interp);
// Where a 64-bit signal handler returns to in `mm`: the vDSO's
// __kernel_rt_sigreturn, or 0 when the address space has no vDSO.
unsigned long vdso_sigreturn_address(mm_struct *mm);
// After `task` entered `ns`: its data pages fault in anew. 0.
int vdso_join_timens(task_struct *task, time_namespace *ns);
vdso_data_page *arch_get_vdso_data(void *vvar_page);
