#pragma once
// The exec test tree (/exec_t) and running kernel_execve in a process of
// its own, shared by the exec test cases and the exec benchmark.
#include <ovrel/types.h>

// Makes /exec_t (programs of the test format, scripts, chains) and
// registers the test format once: false when it could not be built.
bool ktest_exec_tree(void);
// Runs kernel_execve(path, argv, envp) in a new user-mode process and waits
// for it: the wait status (-1 when no process could be made), with the exec
// error in *exec_err (0 when the exec succeeded).
int ktest_exec_run(const char *path, const char *const *argv, const char *const *envp, int *exec_err);
