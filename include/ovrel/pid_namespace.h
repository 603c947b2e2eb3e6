#pragma once
// PID namespaces: creation for clone and unshare, the child reaper, and the
// teardown when the namespace's init exits.
#include <ovrel/pid.h>

struct user_namespace;
struct task_struct;

// The deepest nesting a namespace may have (the initial one is level 0).
#define MAX_PID_NS_LEVEL 32

// A new namespace below `old` for CLONE_NEW_PID, or `old` counted again.
[[nodiscard]] pid_namespace *copy_pid_ns(unsigned long flags, user_namespace *user_ns, pid_namespace *old);
// Kills every process left in the namespace and waits for them, run by
// its init as it exits.
void zap_pid_ns_processes(pid_namespace *pid_ns);
// The reboot call inside a non-initial namespace ends its init instead.
[[nodiscard]] int reboot_pid_ns(pid_namespace *pid_ns, int cmd);
// Whether `ancestor` is `ns` or one of its parents.
bool pidns_is_ancestor(pid_namespace *ns, pid_namespace *ancestor);
