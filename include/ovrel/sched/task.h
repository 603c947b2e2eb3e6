#pragma once
// Creating and ending tasks: the clone request, process creation, exit,
// waiting for children and the process tree's lock and counts.
#include <ovrel/types.h>
#include <ovrel/compiler.h>
#include <ovrel/spinlock.h>

struct task_struct;
struct pid;
struct rusage;
struct completion;

// Clone flags: one 64-bit set shared by clone, clone3, unshare and setns.
// The values are user ABI.
#define CLONE_EXIT_SIGNAL_MASK 0x000000ffULL  // legacy calls: the exit signal in the low byte
#define CLONE_NEW_TIME 0x00000080ULL          // new time namespace (clone3, unshare)
#define CLONE_SHARE_VM 0x00000100ULL          // share the address space
#define CLONE_SHARE_FS 0x00000200ULL          // share root, working directory and umask
#define CLONE_SHARE_FILES 0x00000400ULL       // share the descriptor table
#define CLONE_SHARE_SIGHAND 0x00000800ULL     // share the signal-handler table
#define CLONE_RETURN_PIDFD 0x00001000ULL      // return a pidfd for the child
#define CLONE_KEEP_TRACED 0x00002000ULL       // a tracer of the parent also traces the child
#define CLONE_VFORK_WAIT 0x00004000ULL        // the parent sleeps until the child lets go of the memory
#define CLONE_SIBLING 0x00008000ULL           // the child's parent is the caller's parent
#define CLONE_SAME_GROUP 0x00010000ULL        // a thread of the caller's thread group
#define CLONE_NEW_MOUNT 0x00020000ULL
#define CLONE_SHARE_SEMUNDO 0x00040000ULL
#define CLONE_SET_TLS 0x00080000ULL           // install `tls` as the thread pointer
#define CLONE_STORE_PARENT_TID 0x00100000ULL  // store the new id at parent_tid
#define CLONE_CLEAR_CHILD_TID 0x00200000ULL   // clear and wake child_tid when the memory is released
#define CLONE_RESERVED_DETACHED 0x00400000ULL // ignored by clone; refused with a pidfd and by clone3
#define CLONE_NO_TRACE 0x00800000ULL          // no tracer report and no tracer inheritance
#define CLONE_STORE_CHILD_TID 0x01000000ULL   // store the child's id at child_tid, in the child
#define CLONE_NEW_CGROUP 0x02000000ULL
#define CLONE_NEW_UTS 0x04000000ULL
#define CLONE_NEW_IPC 0x08000000ULL
#define CLONE_NEW_USER 0x10000000ULL
#define CLONE_NEW_PID 0x20000000ULL
#define CLONE_NEW_NET 0x40000000ULL
#define CLONE_SHARE_IO 0x80000000ULL
#define CLONE_RESET_SIGHAND 0x100000000ULL    // clone3: handled signals back to default in the child
#define CLONE_IN_CGROUP 0x200000000ULL        // clone3: start in the cgroup of `cgroup`

#define SIGCHLD_NR 17

// What a clone asks for (built by the caller, read-only in copy_process).
struct kernel_clone_args {
    u64 flags;
    int __user *pidfd;       // CLONE_RETURN_PIDFD: where the pidfd number goes
    int __user *child_tid;   // the child's thread-id word
    int __user *parent_tid;  // CLONE_STORE_PARENT_TID: where the new id goes
    int exit_signal;         // signal to the parent at exit (group leaders only)
    unsigned long stack;     // the child's user stack pointer; 0 keeps the parent's
    unsigned long stack_size;
    unsigned long tls;       // CLONE_SET_TLS: the thread pointer
    pid_t *set_tid;          // kernel copy of the requested numbers, innermost first
    size_t set_tid_size;     // entries in set_tid, 0 to MAX_PID_NS_LEVEL
    int cgroup;              // CLONE_IN_CGROUP: descriptor of the cgroup directory
    u32 io_thread : 1;       // an I/O worker
    u32 kthread : 1;         // a kernel thread
    u32 idle : 1;            // an idle task (fork_idle)
    u32 user_worker : 1;
    int (*thread_fn)(void *); // what a kernel thread, helper thread or I/O worker runs first
    void *thread_arg;
    const char *name;        // the new task's name, or null to keep the parent's
    struct cgroup *cgrp;     // pinned by the cgroup fork hooks (none yet)
    struct css_set *cset;
    u32 kill_seq;
};

// Deepest pid-namespace nesting a clone3 set_tid may name.
#define MAX_PID_NS_LEVEL 32

// The clone3 argument record in user memory.
struct clone_args {
    u64 flags;
    u64 pidfd;
    u64 child_tid;
    u64 parent_tid;
    u64 exit_signal;
    u64 stack;
    u64 stack_size;
    u64 tls;
    u64 set_tid;
    u64 set_tid_size;
    u64 cgroup;
};
#define CLONE_ARGS_SIZE_VER0 64
#define CLONE_ARGS_SIZE_VER1 80
#define CLONE_ARGS_SIZE_VER2 88
static_assert(sizeof(clone_args) == CLONE_ARGS_SIZE_VER2);
static_assert(__builtin_offsetof(clone_args, set_tid) == CLONE_ARGS_SIZE_VER0);
static_assert(__builtin_offsetof(clone_args, cgroup) == CLONE_ARGS_SIZE_VER1);

// Guards the process tree: parent and child links, thread lists, the
// list of processes, pid attachment. Writers disable interrupts.
extern rwlock task_list_lock;
extern int nr_tasks;             // live tasks that have a pid (under task_list_lock)
extern int max_threads;          // the limit of nr_tasks ("threads-max")
extern unsigned long total_forks; // successful creations (under task_list_lock)

void fork_init(void);
void proc_caches_init(void);
// Builds a new task as a copy of the caller; the caller wakes it. pid is
// null (allocate one) or &init_struct_pid (idle tasks); trace the tracer
// event to report (0: none); node -1 chooses. Answers the task or an
// error pointer.
task_struct *copy_process(pid *pid, int trace, int node, kernel_clone_args *args);
// The body of fork, vfork, clone and clone3: the new id in the caller's
// pid namespace, or a negative error.
pid_t kernel_clone(kernel_clone_args *args);
pid_t user_mode_thread(int (*fn)(void *), void *arg, unsigned long flags);
pid_t kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags);
task_struct *create_io_thread(int (*fn)(void *), void *arg, int node);
task_struct *fork_idle(int cpu);
int nr_processes(void);
// Walks the descendants of top's thread group under task_list_lock: the
// visitor answers < 0 to stop, > 0 to descend into the child, 0 to skip it.
// Drops a reference on a signal-handler table; the last one frees it.
void __cleanup_sighand(struct sighand_struct *sighand);
void walk_process_tree(task_struct *top, int (*visitor)(task_struct *, void *), void *data);
void cpu_startup_entry(int state);

// The legacy clone record built from the clone arguments; the clone3 checks.
[[nodiscard]] int copy_clone_args_from_user(kernel_clone_args *kargs, const clone_args __user *uargs,
                                            size_t size);
// The clone3 flag and stack rules; moves stack to the top of the range.
bool clone3_args_valid(kernel_clone_args *kargs);
long ksys_clone(unsigned long clone_flags, unsigned long newsp, int __user *parent_tidptr,
                unsigned long tls, int __user *child_tidptr);
long ksys_clone3(clone_args __user *uargs, size_t size);
long ksys_fork(void);
long ksys_vfork(void);
long ksys_set_tid_address(int __user *tidptr);

// Waiting for children: wait4/waitid options, waitid selectors.
#define WNOHANG 0x00000001
#define WUNTRACED 0x00000002
#define WSTOPPED WUNTRACED
#define WEXITED 0x00000004
#define WCONTINUED 0x00000008
#define WNOWAIT 0x01000000
#define __WNOTHREAD 0x20000000
#define __WALL 0x40000000
#define __WCLONE 0x80000000
#define P_ALL 0
#define P_PID 1
#define P_PGID 2
#define P_PIDFD 3

// The event a waitid reports.
struct waitid_info {
    pid_t pid;
    uid_t uid;
    int status;
    int cause; // a CLD_ code
};

// Waits for that one child to exit and stores its status (when non-zero);
// the pid or a negative error.
int kernel_wait(pid_t pid, int *stat);
long kernel_wait4(pid_t upid, int __user *stat_addr, int options, rusage *ru);
long kernel_waitid(int which, pid_t upid, waitid_info *infop, int options, rusage *ru);
long ksys_wait4(pid_t upid, int __user *stat_addr, int options, rusage __user *ru);
// Wakes the waiters of parent's wait_chldexit that wait for child.
void __wake_up_parent(task_struct *p, task_struct *parent);

// Task records.
void free_task(task_struct *tsk);
void put_task_stack(task_struct *tsk);
void put_task_struct_rcu_user(task_struct *task);
// The architecture's part of a new thread: registers and the first return.
int copy_thread(task_struct *p, const kernel_clone_args *args);
int arch_dup_task_struct(task_struct *dst, task_struct *src);
// The scheduler's fields of the initial task (its lists and locks).
void init_task_sched_fields(task_struct *p);
// The process fields of the initial task (thread lists, task lock).
void init_task_process_fields(task_struct *p);

// Ending the current task, its process, and releasing dead tasks.
__noreturn void do_exit(long code);
__noreturn void do_group_exit(int exit_code);
__noreturn long ksys_exit(int error_code);
__noreturn long ksys_exit_group(int error_code);
void release_task(task_struct *p);
// Whether the process group would be orphaned without `ignored`.
int will_become_orphaned_pgrp(pid *pgrp, task_struct *ignored);
// The pid has no task left, or its task exited and has no other threads.
bool thread_group_exited(pid *pid);
// The number of threads of p's process; 1 for a lone task.
int get_nr_threads(task_struct *p);
bool thread_group_empty(task_struct *p);
// The current task is the only user of its address space.
bool current_is_single_threaded(void);
