#pragma once
// declared ahead of its implementation
// Kernel threads: created through the kthreadd daemon, sleeping until woken,
// bound, parked or stopped.
#include <ovrel/compiler.h>
#include <ovrel/cpumask.h>

struct task_struct;

__printf(4, 5) task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                                   const char namefmt[], ...);
void kthread_bind(task_struct *k, unsigned int cpu);
void kthread_bind_mask(task_struct *k, const cpumask *mask);
// Marks (cpu >= 0) or unmarks (-1) a thread as per-CPU for that CPU.
void kthread_set_per_cpu(task_struct *k, int cpu);
bool kthread_should_stop(void);
int kthread_stop(task_struct *k);
// The data pointer the thread was created with.
void *kthread_data(task_struct *k);
