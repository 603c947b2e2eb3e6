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
