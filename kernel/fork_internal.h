#pragma once
// Shared between the files of process creation (fork*.cpp).
#include <ovrel/sched/task.h>

// Tracer events a creation can report (the event number; its option bit
// in the caller's ptrace word is 1 << (3 + event)).
#define PTRACE_EVENT_FORK_NR 1
#define PTRACE_EVENT_VFORK_NR 2
#define PTRACE_EVENT_CLONE_NR 3
#define PTRACE_EVENT_VFORK_DONE_NR 5

// What the flag checks of copy_process need to know of the caller.
struct clone_caller_state {
    bool may_create_userns; // user namespaces may be created (by policy or privilege)
    bool unkillable;        // the caller is the init of its pid namespace
    bool pid_ns_differs;    // its pid namespace is not the one its children get
    bool time_ns_differs;   // likewise for the time namespace
};

// The flag combinations copy_process refuses: 0, -EINVAL or -EPERM.
int clone_flags_check(u64 flags, const clone_caller_state *caller);
// The legacy clone call as a clone request.
void clone_legacy_args(kernel_clone_args *kargs, unsigned long clone_flags, unsigned long newsp,
                       int __user *parent_tidptr, unsigned long tls, int __user *child_tidptr);
// The tracer event a creation with these flags reports, before the check
// of the tracer's options (0: none).
int clone_trace_event(u64 flags, int exit_signal);

struct signal_struct;
struct rcu_head;

// The limits of max_threads: at least this many, at most the largest the
// "threads-max" setting accepts.
#define MIN_THREADS 20
#define MAX_THREADS_LIMIT 0x3fffffffU
// The thread limit of a machine with nr_pages pages of RAM: an eighth of the
// memory may go to kernel stacks.
unsigned int max_threads_for_pages(unsigned long nr_pages);

// A copy of orig's record with a fresh kernel stack on the node; null when
// memory is short.
task_struct *dup_task_struct(task_struct *orig, int node);
// Drops a reference on a signal record; the last one frees it.
void put_signal_struct(signal_struct *sig);
void free_signal_struct(signal_struct *sig);
// RCU-callback form of freeing a record whose creation failed.
void __delayed_free_task(rcu_head *rhp);
// "unprivileged_userns_clone": 0 reserves new user namespaces to CAP_SYS_ADMIN.
extern int unprivileged_userns_clone;
// One thread-group leader fewer on this CPU (release_task).
void process_count_dec(void);
