#pragma once
// Creating threads.
#include <ovrel/types.h>

pid_t user_mode_thread(int (*fn)(void *), void *arg, unsigned long flags);
pid_t kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags);
void cpu_startup_entry(int state);
