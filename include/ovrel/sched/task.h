#pragma once
// Creating threads.
#include <ovrel/types.h>

pid_t user_mode_thread(int (*fn)(void *), void *arg, unsigned long flags);
pid_t kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags);
void cpu_startup_entry(int state);
// declared ahead of its implementation (scheduler core)
// A CPU's idle task, not yet running anywhere.
struct task_struct;
task_struct *fork_idle(int cpu);
