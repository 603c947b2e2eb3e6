// The "ns" directory of a process: one link per kind of namespace,
// resolving to that namespace's own file, so a descriptor of it can be
// kept or handed to setns.
#include "pid_files.h"

#include <ovrel/dcache.h>
#include <ovrel/errno.h>
#include <ovrel/file.h>
#include <ovrel/libfs.h>
#include <ovrel/namei.h>
#include <ovrel/proc_ns.h>
#include <ovrel/ptrace.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/sched/task.h>
#include <ovrel/stat.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>

// The kinds are built by their own subsystems; a kind that is not built
// into this kernel has no operations and no link.
extern const proc_ns_operations netns_operations __attribute__((weak));
// For a weak symbol that nothing defines, the address is null. The matching slot of ns_entries is
// then null too, so code walking that table must test the pointer before reading the name.
extern const proc_ns_operations utsns_operations __attribute__((weak));
extern const proc_ns_operations ipcns_operations __attribute__((weak));
extern const proc_ns_operations pidns_operations __attribute__((weak));
extern const proc_ns_operations pidns_for_children_operations __attribute__((weak));
extern const proc_ns_operations userns_operations __attribute__((weak));
extern const proc_ns_operations mntns_operations __attribute__((weak));
extern const proc_ns_operations cgroupns_operations __attribute__((weak));
extern const proc_ns_operations timens_operations __attribute__((weak));
extern const proc_ns_operations timens_for_children_operations __attribute__((weak));

// In listing order; the link's name is the kind's name.
static const proc_ns_operations *const ns_entries[] = {
    &netns_operations,  &utsns_operations,   &ipcns_operations,        &pidns_operations,
    &pidns_for_children_operations, &userns_operations, &mntns_operations, &cgroupns_operations,
    &timens_operations, &timens_for_children_operations,
};

// Only looks up the task; despite the name it checks no permission, which the callers do with
// ptrace_may_access. On success the caller owns a task reference and must drop it with
// put_task_struct; on failure *out is left untouched.
static bool proc_ns_access(inode *inode, task_struct **out)
{
    task_struct *task = get_proc_task(inode);
    if (!task)
        return false;
    *out = task;
    return true;
}

// Follows the link by moving the path walk straight to the namespace's file. Success returns null,
// since there is no link text left to resolve.
static const char *proc_ns_get_link(dentry *dentry, inode *inode, delayed_call *done)
{
    // No dentry means the walk is in RCU mode, where sleeping is forbidden, and the lock below may
    // sleep. -ECHILD makes the VFS repeat the step in the mode that allows it.
    if (!dentry)
        return (const char *)ERR_PTR(-ECHILD);
    const proc_ns_operations *ns_ops = PROC_I(inode)->ns_ops;
    task_struct *task;
    if (!proc_ns_access(inode, &task))
        return (const char *)ERR_PTR(-EACCES);
    // Held across both the permission check and the use of its result; otherwise an exec could
    // change the task's credentials in between and the answer would be out of date. The killable
    // form lets a fatal signal end the wait, and then only the task reference has to be dropped.
    int error = down_read_killable(&task->signal->exec_update_lock);
    if (error) {
        put_task_struct(task);
        return (const char *)ERR_PTR(error);
    }
    error = -EACCES;
    if (ptrace_may_access(task, PROC_READ_ACCESS)) {
        path ns_path;
        error = ns_get_path(&ns_path, task, ns_ops);
        if (!error)
            error = nd_jump_link(&ns_path);
    }
    up_read(&task->signal->exec_update_lock);
    put_task_struct(task);
    return error ? (const char *)ERR_PTR(error) : nullptr;
}

// Writes the link text, such as "uts:[4026531838]", under the same lock and permission check as
// following the link. The result is the number of bytes copied, without a terminating null byte.
static int proc_ns_readlink(dentry *dentry, char __user *buffer, int buflen)
{
    inode *inode = d_inode(dentry);
    const proc_ns_operations *ns_ops = PROC_I(inode)->ns_ops;
    task_struct *task;
    if (!proc_ns_access(inode, &task))
        return -EACCES;
    int res = down_read_killable(&task->signal->exec_update_lock);
    if (res) {
        put_task_struct(task);
        return res;
    }
    res = -EACCES;
    if (ptrace_may_access(task, PROC_READ_ACCESS)) {
        char name[50];
        res = ns_get_name(name, sizeof(name), task, ns_ops);
        if (res >= 0) {
            // Cut to the caller's buffer without an error: the 16 characters of "uts:[4026531838]"
            // with a buflen of 10 yield "uts:[40265" and the result 10.
            size_t len = strnlen(name, sizeof(name));
            if (len > (size_t)buflen)
                len = (size_t)buflen;
            res = copy_to_user(buffer, name, len) ? -EFAULT : (int)len;
        }
    }
    up_read(&task->signal->exec_update_lock);
    put_task_struct(task);
    return res;
}

// Needs its own readlink because proc_ns_get_link jumps and never produces a text that could be
// copied.
static const inode_operations proc_ns_link_inode_operations = {
    .get_link = proc_ns_get_link,
    .readlink = proc_ns_readlink,
    .setattr = proc_nochmod_setattr,
};

// Shared by lookup and, as a callback of proc_fill_cache, by listing; ptr carries the kind's
// operations. The inode has to be complete before d_splice_alias, which makes it reachable for
// others.
static dentry *proc_ns_instantiate(dentry *dentry, task_struct *task, const void *ptr)
{
    const proc_ns_operations *ns_ops = (const proc_ns_operations *)ptr;
    inode *inode = proc_pid_make_inode(dentry->d_sb, task, S_IFLNK | S_IRWXUGO);
    if (!inode)
        return (struct dentry *)ERR_PTR(-ENOENT);
    inode->i_op = &proc_ns_link_inode_operations;
    PROC_I(inode)->ns_ops = ns_ops;
    pid_update_inode(task, inode);
    d_set_d_op(dentry, &pid_dentry_operations);
    return d_splice_alias(inode, dentry);
}

// Positions 0 and 1 are the dot entries, so position 5 is slot 3 of ns_entries. A full buffer
// still returns 0 and leaves ctx->pos on the entry that did not fit, so the next call begins with
// it.
static int proc_ns_dir_readdir(file *file, dir_context *ctx)
{
    task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ENOENT;
    if (!proc_dir_emit_dots(file, ctx))
        goto out;
    // positions count every kind, built or not, so a resumed listing
    // lands on the same kind
    for (loff_t i = ctx->pos - 2; i < (loff_t)ARRAY_SIZE(ns_entries); i++) {
        const proc_ns_operations *ops = ns_entries[i];
        // A null slot skips the fill but still advances the position.
        if (ops &&
            !proc_fill_cache(file, ctx, ops->name, (unsigned int)strlen(ops->name), proc_ns_instantiate, task, ops))
            break;
        ctx->pos++;
    }
out:
    put_task_struct(task);
    return 0;
}

// A task that is gone and a name that matches no kind both give -ENOENT.
static dentry *proc_ns_dir_lookup(inode *dir, dentry *dentry, unsigned int flags)
{
    task_struct *task = get_proc_task(dir);
    struct dentry *res = (struct dentry *)ERR_PTR(-ENOENT);
    if (!task)
        return res;
    for (const proc_ns_operations *ops : ns_entries) {
        if (!ops)
            continue;
        size_t len = strlen(ops->name);
        // Comparing the lengths first demands an exact match, so a name that is merely the
        // beginning of a kind's name is not accepted, and memcmp stays within both strings.
        if (len == dentry->d_name.len && !memcmp(dentry->d_name.name, ops->name, len)) {
            res = proc_ns_instantiate(dentry, task, ops);
            break;
        }
    }
    put_task_struct(task);
    return res;
}

const file_operations proc_ns_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_ns_dir_readdir,
};

const inode_operations proc_ns_dir_inode_operations = {
    .lookup = proc_ns_dir_lookup,
    .setattr = proc_nochmod_setattr,
    .getattr = pid_getattr,
};
