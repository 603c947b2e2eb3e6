#pragma once
// Program execution from kernel code.
int kernel_execve(const char *filename, const char *const *argv, const char *const *envp);
