// The argument rules of process creation: the clone3 record (its sizes,
// fields and flags), the legacy clone request, and the flag combinations
// that copy_process refuses. Nothing here touches a task; the callers hand
// in what they know of the caller.
#include <ovrel/sched/task.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>

#include "fork_internal.h"

// The user-address limit the clone3 addresses are checked against.
#define CLONE_USER_ADDR_LIMIT (1ULL << 48)
// The largest clone3 record a caller may pass (its tail must be zero).
#define CLONE_ARGS_MAX_SIZE 4096

static bool clone_user_addr_ok(u64 addr) { return __uaccess_check_addr(addr) <= CLONE_USER_ADDR_LIMIT; }

int copy_clone_args_from_user(kernel_clone_args *kargs, const clone_args __user *uargs, size_t usize)
{
    clone_args args;
    pid_t __user *uset_tid;

    if (usize > CLONE_ARGS_MAX_SIZE)
        return -E2BIG;
    if (usize < CLONE_ARGS_SIZE_VER0)
        return -EINVAL;

    // A shorter (older) record reads as if its missing fields were 0; a
    // longer (newer) one is accepted only if everything we do not know is 0.
    memset(&args, 0, sizeof(args));
    size_t known = min(usize, sizeof(args));
    if (usize > sizeof(args)) {
        int ret = check_zeroed_user((const char __user *)uargs + sizeof(args), usize - sizeof(args));
        if (ret < 0)
            return ret;
        if (!ret)
            return -E2BIG;
    }
    if (copy_from_user(&args, uargs, known))
        return -EFAULT;

    if (args.set_tid_size > MAX_PID_NS_LEVEL)
        return -EINVAL;
    if (!args.set_tid && args.set_tid_size > 0)
        return -EINVAL;
    if (args.set_tid && args.set_tid_size == 0)
        return -EINVAL;
    // the exit signal must be a valid signal number (or 0)
    if (args.exit_signal & ~CLONE_EXIT_SIGNAL_MASK || args.exit_signal > 64)
        return -EINVAL;
    if ((args.flags & CLONE_IN_CGROUP) && (args.cgroup > 2147483647ULL || usize < CLONE_ARGS_SIZE_VER2))
        return -EINVAL;
    if (!clone_user_addr_ok(args.pidfd) || !clone_user_addr_ok(args.child_tid) ||
        !clone_user_addr_ok(args.parent_tid) || !clone_user_addr_ok(args.set_tid))
        return -EFAULT;

    kargs->flags = args.flags;
    kargs->pidfd = (int __user *)(unsigned long)args.pidfd;
    kargs->child_tid = (int __user *)(unsigned long)args.child_tid;
    kargs->parent_tid = (int __user *)(unsigned long)args.parent_tid;
    kargs->exit_signal = (int)args.exit_signal;
    kargs->stack = args.stack;
    kargs->stack_size = args.stack_size;
    kargs->tls = args.tls;
    kargs->set_tid_size = args.set_tid_size;
    kargs->cgroup = (int)args.cgroup;

    uset_tid = (pid_t __user *)(unsigned long)args.set_tid;
    if (args.set_tid_size && copy_from_user(kargs->set_tid, uset_tid, args.set_tid_size * sizeof(pid_t)))
        return -EFAULT;
    return 0;
}

// The stack range lies within user space.
static bool clone3_stack_valid(kernel_clone_args *kargs)
{
    if (kargs->stack == 0) {
        if (kargs->stack_size > 0)
            return false;
    } else {
        if (kargs->stack_size == 0)
            return false;
        if (kargs->stack_size > CLONE_USER_ADDR_LIMIT)
            return false;
        if (__uaccess_check_addr(kargs->stack) > CLONE_USER_ADDR_LIMIT - kargs->stack_size)
            return false;
        // stacks grow down: the child starts at the top
        kargs->stack += kargs->stack_size;
    }
    return true;
}

bool clone3_args_valid(kernel_clone_args *kargs)
{
    // flags above the low 32 bits other than the two clone3-only ones, the
    // ignored detached flag, and the exit-signal byte (except the time
    // namespace flag that lives there)
    if (kargs->flags & ~(0xffffffffULL | CLONE_RESET_SIGHAND | CLONE_IN_CGROUP))
        return false;
    if (kargs->flags & CLONE_RESERVED_DETACHED)
        return false;
    if (kargs->flags & CLONE_EXIT_SIGNAL_MASK & ~CLONE_NEW_TIME)
        return false;
    if ((kargs->flags & (CLONE_SHARE_SIGHAND | CLONE_RESET_SIGHAND)) ==
        (CLONE_SHARE_SIGHAND | CLONE_RESET_SIGHAND))
        return false;
    if ((kargs->flags & (CLONE_SAME_GROUP | CLONE_SIBLING)) && kargs->exit_signal)
        return false;
    return clone3_stack_valid(kargs);
}

void clone_legacy_args(kernel_clone_args *kargs, unsigned long clone_flags, unsigned long newsp,
                       int __user *parent_tidptr, unsigned long tls, int __user *child_tidptr)
{
    *kargs = kernel_clone_args{};
    kargs->flags = (u64)(u32)clone_flags & ~CLONE_EXIT_SIGNAL_MASK;
    // not checked here: values above 64 pass through
    kargs->exit_signal = (int)((u32)clone_flags & CLONE_EXIT_SIGNAL_MASK);
    kargs->pidfd = parent_tidptr;
    kargs->parent_tid = parent_tidptr;
    kargs->child_tid = child_tidptr;
    kargs->stack = newsp;
    kargs->tls = tls;
}

int clone_flags_check(u64 flags, const clone_caller_state *caller)
{
    if ((flags & (CLONE_NEW_MOUNT | CLONE_SHARE_FS)) == (CLONE_NEW_MOUNT | CLONE_SHARE_FS))
        return -EINVAL;
    if ((flags & (CLONE_NEW_USER | CLONE_SHARE_FS)) == (CLONE_NEW_USER | CLONE_SHARE_FS))
        return -EINVAL;
    if ((flags & CLONE_NEW_USER) && !caller->may_create_userns)
        return -EPERM;
    // threads share signal handlers, handlers need a shared address space
    if ((flags & CLONE_SAME_GROUP) && !(flags & CLONE_SHARE_SIGHAND))
        return -EINVAL;
    if ((flags & CLONE_SHARE_SIGHAND) && !(flags & CLONE_SHARE_VM))
        return -EINVAL;
    // the init of a pid namespace has no siblings there
    if ((flags & CLONE_SIBLING) && caller->unkillable)
        return -EINVAL;
    if (flags & CLONE_SAME_GROUP) {
        if (flags & (CLONE_NEW_USER | CLONE_NEW_PID))
            return -EINVAL;
        if (caller->pid_ns_differs)
            return -EINVAL;
    }
    if ((flags & (CLONE_SAME_GROUP | CLONE_SHARE_VM)) && caller->time_ns_differs)
        return -EINVAL;
    if ((flags & CLONE_RETURN_PIDFD) && (flags & (CLONE_RESERVED_DETACHED | CLONE_SAME_GROUP)))
        return -EINVAL;
    return 0;
}

int clone_trace_event(u64 flags, int exit_signal)
{
    if (flags & CLONE_NO_TRACE)
        return 0;
    if (flags & CLONE_VFORK_WAIT)
        return PTRACE_EVENT_VFORK_NR;
    if (exit_signal == SIGCHLD_NR)
        return PTRACE_EVENT_FORK_NR;
    return PTRACE_EVENT_CLONE_NR;
}
