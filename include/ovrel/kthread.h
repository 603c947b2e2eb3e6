#pragma once
// Kernel threads: tasks that run only in the kernel, all forked by the
// "kthreadd" daemon from one clean context. A new thread sleeps until its
// creator wakes, binds, parks or stops it.
#include <ovrel/sched.h>
#include <ovrel/err.h>

struct mm_struct;
struct cgroup_subsys_state;

// Bits of the kernel-thread record's flags.
#define KTHREAD_IS_PER_CPU 0
#define KTHREAD_SHOULD_STOP 1
#define KTHREAD_SHOULD_PARK 2

__printf(4, 5) task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data,
                                                   int node, const char namefmt[], ...);
#define kthread_create(threadfn, data, namefmt, ...) \
    kthread_create_on_node(threadfn, data, -1, namefmt, ##__VA_ARGS__)
task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
                                   const char *namefmt);

// Creates and wakes a thread; answers the task or an error pointer.
#define kthread_run(threadfn, data, namefmt, ...)                                    \
    ({                                                                               \
        task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__);   \
        if (!IS_ERR(__k))                                                            \
            wake_up_process(__k);                                                    \
        __k;                                                                         \
    })

void kthread_bind(task_struct *k, unsigned int cpu);
void kthread_bind_mask(task_struct *k, const cpumask *mask);
void kthread_set_per_cpu(task_struct *k, int cpu);
bool kthread_is_per_cpu(task_struct *k);
bool kthread_should_stop(void);
bool kthread_should_park(void);
bool __kthread_should_park(task_struct *k);
bool kthread_freezable_should_stop(bool *was_frozen);
void kthread_parkme(void);
[[nodiscard]] int kthread_park(task_struct *k);
void kthread_unpark(task_struct *k);
int kthread_stop(task_struct *k);
__noreturn void kthread_exit(long result);
struct completion;
__noreturn void kthread_complete_and_exit(completion *comp, long code);
void *kthread_data(task_struct *k);
void *kthread_probe_data(task_struct *k);
void *kthread_func(task_struct *k);
void get_kthread_comm(char *buf, size_t buf_size, task_struct *tsk);
[[nodiscard]] bool set_kthread_struct(task_struct *p);
void free_kthread_struct(task_struct *k);
int tsk_fork_get_node(task_struct *tsk);
void kthread_use_mm(mm_struct *mm);
void kthread_unuse_mm(mm_struct *mm);
void kthread_associate_blkcg(cgroup_subsys_state *css);
cgroup_subsys_state *kthread_blkcg(void);

// The daemon: started by rest_init, forks every kernel thread.
int kthreadd(void *unused);
extern task_struct *kthreadd_task;
