#pragma once
// Creating threads.
#include <ovrel/types.h>

pid_t user_mode_thread(int (*fn)(void *), void *arg, unsigned long flags);
pid_t kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags);
void cpu_startup_entry(int state);

// declared ahead of their implementation (processes and signals)
#define CLONE_PARENT 0x00008000UL // the new task's parent is the creator's parent
// Sets the current task's handling of a signal: 0 default, 1 ignore.
void kernel_sigaction(int sig, unsigned long handler);
// Waits for the child to exit and stores its exit status; the pid or an error.
int kernel_wait(pid_t pid, int *stat);
[[noreturn]] void do_exit(long code);
