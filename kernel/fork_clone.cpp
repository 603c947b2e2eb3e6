// The ways into process creation: kernel_clone behind fork, vfork, clone and
// clone3, the kernel's own thread creation (kernel threads, user-mode helper
// threads, I/O workers, idle tasks), set_tid_address, and the walk over a
// process's descendants.
#include <ovrel/sched/task.h>
#include <ovrel/bug.h>
#include <ovrel/completion.h>
#include <ovrel/err.h>
#include <ovrel/kernel.h>
#include <ovrel/pid.h>
#include <ovrel/random.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/syscalls.h>
#include <ovrel/topology.h>
#include <ovrel/uaccess.h>

#include "fork_internal.h"

// The vfork parent sleeps until the child lets go of the address space or
// a fatal signal comes; then the child may no longer touch the completion.
static int wait_for_vfork_done(task_struct *child, completion *vfork)
{
    // FIXME: the freezer's count of running tasks is left and re-entered
    // around the sleep once cgroups exist.
    int killed = wait_for_completion_state(vfork, TASK_KILLABLE | TASK_FREEZABLE);
    if (killed) {
        task_lock(child);
        child->vfork_done = nullptr;
        task_unlock(child);
    }
    put_task_struct(child);
    return killed;
}

pid_t kernel_clone(kernel_clone_args *args)
{
    const u64 clone_flags = args->flags;
    completion vfork;
    int trace = 0;

    // a legacy clone passes one address for both
    if ((clone_flags & CLONE_RETURN_PIDFD) && (clone_flags & CLONE_STORE_PARENT_TID) &&
        args->parent_tid == args->pidfd)
        return -EINVAL;

    // FIXME: the event is kept only when the caller's tracer asked for it,
    // once ptrace exists.
    (void)clone_trace_event(clone_flags, args->exit_signal);

    task_struct *p = copy_process(nullptr, trace, -1, args);
    add_device_randomness(nullptr, 0);
    if (IS_ERR(p))
        return (pid_t)PTR_ERR(p);

    pid *child_pid = get_task_pid(p, PIDTYPE_PID);
    pid_t nr = pid_vnr(child_pid);

    if (clone_flags & CLONE_STORE_PARENT_TID) {
        // the child exists whatever happens to this write
        (void)put_user(nr, args->parent_tid);
    }
    if (clone_flags & CLONE_VFORK_WAIT) {
        p->vfork_done = &vfork;
        init_completion(&vfork);
        get_task_struct(p);
    }
    // FIXME: a child with a new address space joins the multi-generation
    // LRU's list with reclaim.
    wake_up_new_task(p);

    // FIXME: the tracer is told of the new child (and of vfork-done below)
    // once ptrace exists.
    if (clone_flags & CLONE_VFORK_WAIT)
        (void)wait_for_vfork_done(p, &vfork);

    put_pid(child_pid);
    return nr;
}

pid_t kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags)
{
    kernel_clone_args args = {};
    args.flags = (((u64)(u32)flags | CLONE_SHARE_VM | CLONE_NO_TRACE) & ~CLONE_EXIT_SIGNAL_MASK);
    args.exit_signal = (int)(flags & CLONE_EXIT_SIGNAL_MASK);
    args.kthread = 1;
    args.thread_fn = fn;
    args.thread_arg = arg;
    args.name = name;
    return kernel_clone(&args);
}

pid_t user_mode_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
    kernel_clone_args args = {};
    args.flags = (((u64)(u32)flags | CLONE_SHARE_VM | CLONE_NO_TRACE) & ~CLONE_EXIT_SIGNAL_MASK);
    args.exit_signal = (int)(flags & CLONE_EXIT_SIGNAL_MASK);
    args.thread_fn = fn;
    args.thread_arg = arg;
    return kernel_clone(&args);
}

task_struct *create_io_thread(int (*fn)(void *), void *arg, int node)
{
    kernel_clone_args args = {};
    args.flags = CLONE_SHARE_FS | CLONE_SHARE_FILES | CLONE_SHARE_SIGHAND | CLONE_SHARE_VM |
                 CLONE_SAME_GROUP | CLONE_NO_TRACE | CLONE_SHARE_IO;
    static_assert((CLONE_SHARE_FS | CLONE_SHARE_FILES | CLONE_SHARE_SIGHAND | CLONE_SHARE_VM |
                   CLONE_SAME_GROUP | CLONE_NO_TRACE | CLONE_SHARE_IO) == 0x80810f00ULL);
    args.exit_signal = 0;
    args.io_thread = 1;
    args.thread_fn = fn;
    args.thread_arg = arg;
    return copy_process(nullptr, 0, node, &args);
}

static int idle_dummy(void *dummy) { return 0; }

task_struct *fork_idle(int cpu)
{
    kernel_clone_args args = {};
    args.flags = CLONE_SHARE_VM;
    args.kthread = 1;
    args.idle = 1;
    args.thread_fn = &idle_dummy;
    task_struct *task = copy_process(&init_struct_pid, 0, cpu_to_node(cpu), &args);
    if (!IS_ERR(task)) {
        for (int type = 0; type < PIDTYPE_MAX; type++)
            INIT_HLIST_NODE(&task->pid_links[type]);
        task->thread_pid = &init_struct_pid;
        task->signal->pids[PIDTYPE_TGID] = &init_struct_pid;
        task->signal->pids[PIDTYPE_PGID] = &init_struct_pid;
        task->signal->pids[PIDTYPE_SID] = &init_struct_pid;
        init_idle(task, cpu);
    }
    return task;
}

void walk_process_tree(task_struct *top, int (*visitor)(task_struct *, void *), void *data)
{
    task_struct *leader, *parent, *child;
    int res;

    read_lock(&task_list_lock);
    leader = top = top->group_leader;
down:
    for (parent = leader;;) {
        list_for_each_entry(child, &parent->children, sibling) {
            res = visitor(child, data);
            if (res) {
                if (res < 0)
                    goto out;
                leader = child;
                goto down;
            }
        up:;
        }
        parent = next_thread(parent);
        if (parent == leader)
            break;
    }
    if (leader != top) {
        // back to the next child of the group leader of our real parent
        child = leader;
        parent = child->real_parent;
        leader = parent->group_leader;
        goto up;
    }
out:
    read_unlock(&task_list_lock);
}

// ---- system calls ----------------------------------------------------------------------

long ksys_clone(unsigned long clone_flags, unsigned long newsp, int __user *parent_tidptr, unsigned long tls,
                int __user *child_tidptr)
{
    kernel_clone_args args;
    clone_legacy_args(&args, clone_flags, newsp, parent_tidptr, tls, child_tidptr);
    return kernel_clone(&args);
}

SYSCALL_DEFINE5(clone, unsigned long, clone_flags, unsigned long, newsp, int __user *, parent_tidptr,
                unsigned long, tls, int __user *, child_tidptr)
{
    return ksys_clone(clone_flags, newsp, parent_tidptr, tls, child_tidptr);
}

long ksys_clone3(clone_args __user *uargs, size_t size)
{
    pid_t set_tid[MAX_PID_NS_LEVEL];
    kernel_clone_args kargs = {};
    kargs.set_tid = set_tid;
    int err = copy_clone_args_from_user(&kargs, uargs, size);
    if (err)
        return err;
    if (!clone3_args_valid(&kargs))
        return -EINVAL;
    return kernel_clone(&kargs);
}

SYSCALL_DEFINE2(clone3, clone_args __user *, uargs, size_t, size) { return ksys_clone3(uargs, size); }

// The 32-bit table's fork and vfork (the native one has neither).
long ksys_fork(void)
{
    kernel_clone_args args = {};
    args.exit_signal = SIGCHLD;
    return kernel_clone(&args);
}

long ksys_vfork(void)
{
    kernel_clone_args args = {};
    args.flags = CLONE_VFORK_WAIT | CLONE_SHARE_VM;
    args.exit_signal = SIGCHLD;
    return kernel_clone(&args);
}

long ksys_set_tid_address(int __user *tidptr)
{
    current->clear_child_tid = tidptr;
    return task_pid_vnr(current);
}

SYSCALL_DEFINE1(set_tid_address, int __user *, tidptr) { return ksys_set_tid_address(tidptr); }
