#pragma once
// Whether one task may inspect or control another: the check every
// inspector (proc files, cross-process memory access, descriptor copies)
// asks before touching a task that is not its own.
#include <ovrel/types.h>

struct task_struct;

// Access modes of ptrace_may_access: one of READ or ATTACH, optionally
// NOAUDIT, and exactly one of FSCREDS and REALCREDS naming which of the
// caller's ids are compared with the target's.
#define PTRACE_MODE_READ 0x01U
#define PTRACE_MODE_ATTACH 0x02U
#define PTRACE_MODE_NOAUDIT 0x04U
#define PTRACE_MODE_FSCREDS 0x08U
#define PTRACE_MODE_REALCREDS 0x10U

#define PTRACE_MODE_READ_FSCREDS (PTRACE_MODE_READ | PTRACE_MODE_FSCREDS)
#define PTRACE_MODE_READ_REALCREDS (PTRACE_MODE_READ | PTRACE_MODE_REALCREDS)
#define PTRACE_MODE_ATTACH_FSCREDS (PTRACE_MODE_ATTACH | PTRACE_MODE_FSCREDS)
#define PTRACE_MODE_ATTACH_REALCREDS (PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS)

// The check itself, with the target's task lock held: 0 or -EPERM.
[[nodiscard]] int __ptrace_may_access(task_struct *task, unsigned int mode);
// The check under the target's task lock: true when allowed.
[[nodiscard]] bool ptrace_may_access(task_struct *task, unsigned int mode);
