#pragma once
// Creating and ending tasks. FIXME: the kernel-thread subset; address
// spaces, files, signals, credentials and namespaces join with the
// process subsystem.
#include <ovrel/types.h>
#include <ovrel/spinlock.h>

struct task_struct;
struct pid;

// Clone flags used by kernel threads and the first process.
#define CSIGNAL 0x000000ff
#define CLONE_VM 0x00000100
#define CLONE_FS 0x00000200
#define CLONE_FILES 0x00000400
#define CLONE_SIGHAND 0x00000800
#define CLONE_PIDFD 0x00001000
#define CLONE_PTRACE 0x00002000
#define CLONE_VFORK 0x00004000
#define CLONE_PARENT 0x00008000
#define CLONE_THREAD 0x00010000
#define CLONE_UNTRACED 0x00800000
#define SIGCHLD_NR 17

// What a clone asks for.
struct kernel_clone_args {
    u64 flags;
    int exit_signal;
    u32 kthread : 1;     // a kernel thread
    u32 io_thread : 1;
    u32 user_worker : 1;
    u32 idle : 1;        // an idle task (fork_idle)
    int (*fn)(void *);   // the function a kernel thread (or the first process) runs
    void *fn_arg;
    const char *name;    // the new task's name, or null to keep the parent's
    unsigned long stack;
    unsigned long stack_size;
    unsigned long tls;
};

// Guards the task list and the parent/child links.
extern rwlock tasklist_lock;
extern int nr_threads;
extern int max_threads;

void fork_init(void);
void proc_caches_init(void);
pid_t kernel_clone(kernel_clone_args *args);
task_struct *copy_process(pid *pid, int trace, int node, kernel_clone_args *args);
pid_t user_mode_thread(int (*fn)(void *), void *arg, unsigned long flags);
pid_t kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags);
task_struct *fork_idle(int cpu);
void cpu_startup_entry(int state);

// declared ahead of their implementation (processes and signals)
// Sets the current task's handling of a signal: 0 default, 1 ignore.
void kernel_sigaction(int sig, unsigned long handler);
// Waits for the child to exit and stores its exit status; the pid or an error.
int kernel_wait(pid_t pid, int *stat);
void free_task(task_struct *tsk);
void put_task_stack(task_struct *tsk);
void put_task_struct_rcu_user(task_struct *task);
// The architecture's part of a new thread: registers and the first return.
int copy_thread(task_struct *p, const kernel_clone_args *args);
int arch_dup_task_struct(task_struct *dst, task_struct *src);
// The scheduler's fields of the initial task (its lists and locks).
void init_task_sched_fields(task_struct *p);

// Ending the current task.
__noreturn void do_exit(long code);
void release_task(task_struct *p);
