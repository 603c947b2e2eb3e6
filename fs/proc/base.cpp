// Per-process directories: /proc/N for every thread group of the mount's
// pid namespace and /proc/N/task/T for each of its threads, built on demand
// from fixed tables and bound to the pid, so they go stale rather than
// dangling when the process exits.
#include "pid_files.h"

#include <ovrel/binfmts.h>
#include <ovrel/cred.h>
#include <ovrel/dcache.h>
#include <ovrel/errno.h>
#include <ovrel/file.h>
#include <ovrel/fs_struct.h>
#include <ovrel/gfp.h>
#include <ovrel/kernel.h>
#include <ovrel/libfs.h>
#include <ovrel/mm.h>
#include <ovrel/namei.h>
#include <ovrel/pid.h>
#include <ovrel/ptrace.h>
#include <ovrel/rcupdate.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/sched/task.h>
#include <ovrel/capability.h>
#include <ovrel/security.h>
#include <ovrel/seq_file.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/stat.h>
#include <ovrel/uaccess.h>
#include <ovrel/uidgid.h>
#include <ovrel/user_namespace.h>
#include <ovrel/wait.h>

// Directory positions from here on belong to proc_pid_readdir: 256 is "self", 257 "thread-self",
// and process N sits at 258 + N, so process 100 is at 358. Smaller positions are left to the
// caller.
#define FIRST_PROCESS_ENTRY 256
#define TGID_OFFSET (FIRST_PROCESS_ENTRY + 2)
#define PID_MAX_LIMIT 4194304

// ---- per-process inodes ----

task_struct *get_proc_task(const inode *inode) { return get_pid_task(proc_pid(inode), PIDTYPE_PID); }

// Refuses a mode change and lets other attributes through the usual checks. The mode comes from
// the entry tables, and task_dump_owner also uses it to choose the owner.
int proc_nochmod_setattr(user_namespace *mnt_userns, dentry *dentry, iattr *attr)
{
    if (attr->ia_valid & ATTR_MODE)
        return -EPERM;
    int error = setattr_prepare(&init_user_ns, dentry, attr);
    if (error)
        return error;
    setattr_copy(&init_user_ns, d_inode(dentry), attr);
    mark_inode_dirty(d_inode(dentry));
    return 0;
}

static const inode_operations proc_def_inode_operations = {
    .setattr = proc_nochmod_setattr,
};

// Computes the owner to show for an entry of the given mode. Kernel threads belong to root. Other
// tasks start from their effective ids, which the address space may then override, as for "fd"
// with its mode 0500; "task" and "fdinfo", both 0555, keep the effective ids.
void task_dump_owner(task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid)
{
    if (unlikely(task->flags & PF_KTHREAD)) {
        *ruid = GLOBAL_ROOT_UID;
        *rgid = GLOBAL_ROOT_GID;
        return;
    }
    // The ids are copied out because the credentials may go away once the read section ends.
    rcu_read_lock();
    const cred *cred = __task_cred(task);
    kuid_t uid = cred->euid;
    kgid_t gid = cred->egid;
    rcu_read_unlock();

    // The process and thread directories (and the other 0555 directories)
    // keep the effective owner, so a set-user-id program stays listable;
    // what is inside follows the address space's dumpability, so a
    // program that made itself non-dumpable is not readable by its user.
    if (mode != (S_IFDIR | S_IRUGO | S_IXUGO)) {
        // Keeps task->mm from being detached while its dumpability and user namespace are read. A
        // task with no mm left, such as a zombie, falls to global root.
        task_lock(task);
        mm_struct *mm = task->mm;
        if (!mm) {
            uid = GLOBAL_ROOT_UID;
            gid = GLOBAL_ROOT_GID;
        } else if (get_dumpable(mm) != SUID_DUMP_USER) {
            user_namespace *user_ns = mm->user_ns ? mm->user_ns : &init_user_ns;
            // Root of the address space's own user namespace, so a container's root keeps access
            // to its non-dumpable programs; where that id has no mapping, global root is used.
            kuid_t root_uid = make_kuid(user_ns, 0);
            kgid_t root_gid = make_kgid(user_ns, 0);
            uid = uid_valid(root_uid) ? root_uid : GLOBAL_ROOT_UID;
            gid = gid_valid(root_gid) ? root_gid : GLOBAL_ROOT_GID;
        }
        task_unlock(task);
    }
    *ruid = uid;
    *rgid = gid;
}

// Brings the inode's owner up to date with the task. It runs when an entry is created and again on
// revalidation, since the task can change ids or dumpability in between.
void pid_update_inode(task_struct *task, inode *inode)
{
    task_dump_owner(task, inode->i_mode, &inode->i_uid, &inode->i_gid);
    inode->i_mode &= ~(S_ISUID | S_ISGID);
}

// Makes the inode shared by the directory and file entries and binds it to the task's pid, not to
// the task, so a cached inode does not keep an exited task alive. The caller then sets the
// operations it needs.
inode *proc_pid_make_inode(super_block *sb, task_struct *task, umode_t mode)
{
    inode *inode = new_inode(sb);
    if (!inode)
        return nullptr;
    proc_inode *ei = PROC_I(inode);
    inode->i_mode = mode;
    inode->i_ino = get_next_ino();
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
    inode->i_op = &proc_def_inode_operations;
    // This reference lasts as long as the inode; proc_pid_evict_inode puts it.
    ei->pid = get_task_pid(task, PIDTYPE_PID);
    if (!ei->pid) {
        iput(inode);
        return nullptr;
    }
    // Mode 0 cannot match the 0555 directory case, so the stricter dumpability rule applies until
    // the caller runs pid_update_inode with the real mode.
    task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
    return inode;
}

// ---- visibility and permissions ----

bool has_pid_permissions(proc_mount_info *fs_info, task_struct *task, int hide_pid_min)
{
    // At this level trace access alone decides: neither the threshold nor the exempt group helps.
    if (fs_info->hide_pid == HIDEPID_NOT_PTRACEABLE)
        return ptrace_may_access(task, PROC_READ_ACCESS);
    // hide_pid_min is the level at which the caller's operation starts to be restricted. On a
    // mount at HIDEPID_NO_ACCESS, listing passes HIDEPID_INVISIBLE and goes through here, while
    // entering passes HIDEPID_NO_ACCESS and must meet one of the tests below.
    if (fs_info->hide_pid < hide_pid_min)
        return true;
    if (in_group_p(fs_info->allowed_gid))
        return true;
    return ptrace_may_access(task, PROC_READ_ACCESS);
}

static int proc_pid_permission(user_namespace *mnt_userns, inode *inode, int mask)
{
    proc_mount_info *fs_info = proc_sb_info(inode->i_sb);
    task_struct *task = get_proc_task(inode);
    if (!task)
        return -ESRCH;
    // The hide level is judged before the ordinary mode bits, which are consulted at the end.
    bool has_perms = has_pid_permissions(fs_info, task, HIDEPID_NO_ACCESS);
    put_task_struct(task);
    if (!has_perms) {
        // at the invisible level the directory must look absent
        if (fs_info->hide_pid == HIDEPID_INVISIBLE)
            return -ENOENT;
        return -EPERM;
    }
    return generic_permission(&init_user_ns, inode, mask);
}

int pid_getattr(user_namespace *mnt_userns, const path *path, kstat *stat, u32 request_mask,
                unsigned int query_flags)
{
    inode *inode = d_inode(path->dentry);
    proc_mount_info *fs_info = proc_sb_info(inode->i_sb);
    generic_fillattr(&init_user_ns, inode, stat);
    // Root is the answer for a task that has exited; for a live one the owner is computed afresh
    // instead of relying on the inode's stored ids.
    stat->uid = GLOBAL_ROOT_UID;
    stat->gid = GLOBAL_ROOT_GID;
    task_struct *task = get_proc_task(inode);
    if (task) {
        // Returns the same error as a missing entry, so stat does not reveal a process the listing
        // hides.
        if (!has_pid_permissions(fs_info, task, HIDEPID_INVISIBLE)) {
            put_task_struct(task);
            return -ENOENT;
        }
        task_dump_owner(task, inode->i_mode, &stat->uid, &stat->gid);
        put_task_struct(task);
    }
    return 0;
}

// Judged by the opener's credentials, so a privileged reader cannot be
// tricked into reading on behalf of whoever holds the descriptor.
bool proc_opener_capable(const file *file, int cap)
{
    return security_capable(file->f_cred, &init_user_ns, cap, CAP_OPT_NONE) == 0;
}

// ---- dentries ----

static int pid_revalidate(dentry *dentry, unsigned int flags)
{
    // the owner refresh takes the task lock: not in an RCU walk
    if (flags & LOOKUP_RCU)
        return -ECHILD;
    // Returning 0 makes the path walk drop the dentry and look the name up again. That happens
    // once the pid has no task, which also stops a reused number from reaching the old directory.
    inode *inode = d_inode(dentry);
    if (!inode)
        return 0;
    task_struct *task = get_proc_task(inode);
    if (!task)
        return 0;
    pid_update_inode(task, inode);
    put_task_struct(task);
    return 1;
}

// Asked when the last user lets go of the dentry: nonzero discards it, 0 keeps it cached. Entries
// of live tasks stay, those of exited ones go.
int pid_delete_dentry(const dentry *dentry)
{
    inode *inode = d_inode(dentry);
    if (!inode || !proc_pid(inode))
        return 1;
    // The task is tested for existence and not used, so a read section is enough and no reference
    // is taken.
    rcu_read_lock();
    bool gone = !pid_task(proc_pid(inode), PIDTYPE_PID);
    rcu_read_unlock();
    return gone;
}

const dentry_operations pid_dentry_operations = {
    .d_revalidate = pid_revalidate,
    .d_delete = pid_delete_dentry,
};

// Undoes what creation set up: takes a directory off the pid's inode list, then drops the pid
// reference. The order matters, as the list and its lock are part of the pid.
void proc_pid_evict_inode(proc_inode *ei)
{
    struct pid *pid = ei->pid;
    // Directories such as "fd" were not put on the list by proc_pident_instantiate; for them the
    // init form of the removal does nothing.
    if (S_ISDIR(ei->vfs_inode.i_mode)) {
        spin_lock(&pid->lock);
        hlist_del_init_rcu(&ei->sibling_link);
        spin_unlock(&pid->lock);
    }
    put_pid(pid);
}

// Drops the cached directories linked on this pid, which proc_pid_dir_instantiate put there.
void proc_flush_pid(struct pid *pid) { proc_invalidate_siblings_dcache(&pid->inodes, &pid->lock); }

// Emits "." at position 0 and ".." at 1, leaving the position at 2 for the first real entry. On
// false the buffer is full and the position still names the entry to retry.
bool proc_dir_emit_dots(file *file, dir_context *ctx)
{
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, file_inode(file)->i_ino, DT_DIR))
            return false;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!dir_emit(ctx, "..", 2, d_inode(file->f_path.dentry->d_parent)->i_ino, DT_DIR))
            return false;
        ctx->pos = 2;
    }
    return true;
}

// Emits one name and, on the way, creates its dentry and inode if they are not cached, so that the
// listing can report the real inode number and type. If that fails, the name is still emitted,
// with inode 1 and an unknown type. False means the buffer is full.
bool proc_fill_cache(file *file, dir_context *ctx, const char *name, unsigned int len,
                     instantiate_t instantiate, task_struct *task, const void *ptr)
{
    dentry *dir = file->f_path.dentry;
    qstr qname = QSTR_INIT(name, len);
    ino_t ino = 1;
    unsigned int type = DT_UNKNOWN;

    dentry *child = d_hash_and_lookup(dir, &qname);
    if (!child) {
        wait_queue_head wq;
        init_waitqueue_head(&wq);
        // Another walker may be looking up the same name; in that case the call waits and returns
        // that walker's dentry. wq must stay in scope until d_lookup_done has woken the waiters.
        child = d_alloc_parallel(dir, &qname, &wq);
        if (IS_ERR(child))
            goto end_instantiate;
        // Set when this caller owns the new dentry and must fill it in; otherwise it is already
        // complete.
        if (d_in_lookup(child)) {
            dentry *res = instantiate(child, task, ptr);
            d_lookup_done(child);
            // A non-null result is either an error or an existing dentry to use in place of ours,
            // so ours is released.
            if (unlikely(res)) {
                dput(child);
                child = res;
                if (IS_ERR(child))
                    goto end_instantiate;
            }
        }
    }
    if (IS_ERR(child))
        goto end_instantiate;
    if (d_inode(child)) {
        ino = d_inode(child)->i_ino;
        // The file type bits shifted down equal the directory entry types: a directory, 0040000,
        // gives 4 and a symbolic link, 0120000, gives 10.
        type = d_inode(child)->i_mode >> 12;
    }
    dput(child);
end_instantiate:
    return dir_emit(ctx, name, (int)len, ino, type);
}

// ---- links "cwd", "root", "exe" (and those of "fd") ----

// Read access to the link's task, under its exec-update lock so an exec
// cannot swap the credentials between the check and the resolution.
static int proc_link_resolve(dentry *dentry, inode *inode, path *out)
{
    task_struct *task = get_proc_task(inode);
    if (!task)
        return -ENOENT;
    int error = down_read_killable(&task->signal->exec_update_lock);
    if (error) {
        put_task_struct(task);
        return error;
    }
    // The resolver stored in the inode runs under the same lock as the check. On success it leaves
    // a referenced path in out, which the caller must release or hand on.
    if (ptrace_may_access(task, PROC_READ_ACCESS))
        error = PROC_I(inode)->op.proc_get_link(dentry, out, task);
    else
        error = -EACCES;
    up_read(&task->signal->exec_update_lock);
    put_task_struct(task);
    return error;
}

static const char *proc_pid_get_link(dentry *dentry, inode *inode, delayed_call *done)
{
    // A null dentry means an RCU walk, in which the lock in proc_link_resolve could not be slept
    // on; -ECHILD makes the walk restart in normal mode.
    if (!dentry)
        return (const char *)ERR_PTR(-ECHILD);
    path p;
    int error = proc_link_resolve(dentry, inode, &p);
    if (error)
        return (const char *)ERR_PTR(error);
    // Moves the walk straight to the object instead of returning text to parse, so the link works
    // even if the target's name is gone or lies outside the caller's root. The path's references
    // go along with the call; null tells the walker that the jump is done.
    error = nd_jump_link(&p);
    return error ? (const char *)ERR_PTR(error) : nullptr;
}

static int proc_pid_readlink(dentry *dentry, char __user *buffer, int buflen)
{
    inode *inode = d_inode(dentry);
    path p;
    int error = proc_link_resolve(dentry, inode, &p);
    if (error)
        return error;
    char *tmp = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!tmp) {
        path_put(&p);
        return -ENOMEM;
    }
    // The text is built backwards from the end of the page, so pathname points somewhere inside
    // tmp and tmp is what gets freed.
    char *pathname = d_path(&p, tmp, PAGE_SIZE);
    int len;
    if (IS_ERR(pathname)) {
        len = (int)PTR_ERR(pathname);
    } else {
        // The last byte of the page is the terminator, which is not counted. With a 4096-byte
        // page, "/tmp" starts at offset 4091, and 4096 - 1 - 4091 = 4. A longer text is cut to
        // buflen without an error.
        len = (int)(tmp + PAGE_SIZE - 1 - pathname);
        if (len > buflen)
            len = buflen;
        if (copy_to_user(buffer, pathname, (size_t)len))
            len = -EFAULT;
    }
    kfree(tmp);
    path_put(&p);
    return len;
}

const inode_operations proc_pid_link_inode_operations = {
    .get_link = proc_pid_get_link,
    .readlink = proc_pid_readlink,
    .setattr = proc_nochmod_setattr,
};

int proc_cwd_link(dentry *dentry, path *out, task_struct *task)
{
    int result = -ENOENT;
    task_lock(task);
    // An exiting task loses its fs under the task lock, so the test and the taking of the path
    // must happen in one locked stretch.
    if (task->fs) {
        get_fs_pwd(task->fs, out);
        result = 0;
    }
    task_unlock(task);
    return result;
}

int proc_root_link(dentry *dentry, path *out, task_struct *task)
{
    int result = -ENOENT;
    task_lock(task);
    if (task->fs) {
        get_fs_root(task->fs, out);
        result = 0;
    }
    task_unlock(task);
    return result;
}

int proc_exe_link(dentry *dentry, path *out, task_struct *task)
{
    file *exe_file = get_task_exe_file(task);
    if (!exe_file)
        return -ENOENT;
    *out = exe_file->f_path;
    // The copied path borrows the file's references; it needs its own before the file is released,
    // or its mount and dentry could be freed.
    path_get(out);
    fput(exe_file);
    return 0;
}

// ---- one-shot files ----

static int proc_single_show(seq_file *m, void *v)
{
    // Runs when the file is read, not when it is opened, so the task is looked up again for the
    // read and an exited one yields -ESRCH. The reference keeps it in place while the entry's own
    // show function writes the text.
    inode *inode = (struct inode *)m->private_data;
    pid_namespace *ns = proc_sb_info(inode->i_sb)->pid_ns;
    struct pid *pid = proc_pid(inode);
    task_struct *task = get_pid_task(pid, PIDTYPE_PID);
    if (!task)
        return -ESRCH;
    int ret = PROC_I(inode)->op.proc_show(m, ns, pid, task);
    put_task_struct(task);
    return ret;
}

// Passes the inode as the private data that proc_single_show reads back.
static int proc_single_open(inode *inode, file *filp) { return single_open(filp, proc_single_show, inode); }

const file_operations proc_single_file_operations = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .open = proc_single_open,
    .release = single_release,
};

// ---- entry tables ----

struct pid_entry {
    const char *name;
    // Length without the terminator, compared before the bytes in proc_pident_lookup.
    unsigned int len;
    umode_t mode;
    // Null leaves the default proc_def_inode_operations in place.
    const inode_operations *iops;
    const file_operations *fops;
    // Which member is valid depends on the kind of entry: LNK sets proc_get_link, ONE sets
    // proc_show, and DIR and REG leave it empty.
    union {
        proc_get_link_t proc_get_link;
        int (*proc_show)(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
        const char *lsm;
    } op;
};

// NAME must be a string literal: sizeof on a pointer would give the pointer's size, not the length
// of the name.
#define NOD(NAME, MODE, IOP, FOP, OP) {NAME, sizeof(NAME) - 1, (umode_t)(MODE), IOP, FOP, OP}
#define DIR(NAME, MODE, iops, fops) NOD(NAME, (S_IFDIR | (MODE)), &iops, &fops, {})
#define LNK(NAME, get_link)                                                                        \
    NOD(NAME, (S_IFLNK | S_IRWXUGO), &proc_pid_link_inode_operations, nullptr, {.proc_get_link = get_link})
#define REG(NAME, MODE, fops) NOD(NAME, (S_IFREG | (MODE)), nullptr, &fops, {})
// Pairs the show function with proc_single_file_operations, whose open and show steps find it
// again through the inode.
#define ONE(NAME, MODE, show) NOD(NAME, (S_IFREG | (MODE)), nullptr, &proc_single_file_operations, {.proc_show = show})

// Turns one table row into an inode attached to the dentry. Lookup and readdir both come through
// here, so an entry is the same whichever of them creates it. The result is null on plain success,
// another dentry to use instead, or an error.
static dentry *proc_pident_instantiate(dentry *dentry, task_struct *task, const void *ptr)
{
    const pid_entry *p = (const pid_entry *)ptr;
    inode *inode = proc_pid_make_inode(dentry->d_sb, task, p->mode);
    if (!inode)
        return (struct dentry *)ERR_PTR(-ENOENT);
    proc_inode *ei = PROC_I(inode);
    // A directory starts with two links; proc_task_getattr adds the threads of "task" on top.
    if (S_ISDIR(inode->i_mode))
        set_nlink(inode, 2);
    if (p->iops)
        inode->i_op = p->iops;
    if (p->fops)
        inode->i_fop = p->fops;
    // The union travels through this one member. For a LNK row the same storage holds
    // proc_get_link, which proc_link_resolve later calls.
    ei->op.proc_show = p->op.proc_show;
    // Needs the final mode in place, since the owner depends on it.
    pid_update_inode(task, inode);
    d_set_d_op(dentry, &pid_dentry_operations);
    return d_splice_alias(inode, dentry);
}

// Finds a name by scanning the rows from p up to, but not including, end. An exited task or an
// unknown name gives -ENOENT.
static dentry *proc_pident_lookup(inode *dir, dentry *dentry, const pid_entry *p, const pid_entry *end)
{
    task_struct *task = get_proc_task(dir);
    struct dentry *res = (struct dentry *)ERR_PTR(-ENOENT);
    if (!task)
        return res;
    for (; p < end; p++) {
        // With equal lengths assured, memcmp neither reads past a name nor accepts a mere prefix
        // such as "stat" for "status".
        if (p->len != dentry->d_name.len)
            continue;
        if (!memcmp(dentry->d_name.name, p->name, p->len)) {
            res = proc_pident_instantiate(dentry, task, p);
            break;
        }
    }
    put_task_struct(task);
    return res;
}

// Lists a table by position: after the two dots, position 2 is row 0, so a later call resumes at
// row pos - 2. In the process table, 2 is "task" and 3 is "fd".
static int proc_pident_readdir(file *file, dir_context *ctx, const pid_entry *ents, unsigned int nents)
{
    task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ENOENT;
    if (!proc_dir_emit_dots(file, ctx))
        goto out;
    for (loff_t i = ctx->pos - 2; i < (loff_t)nents; i++) {
        const pid_entry *p = ents + i;
        // When the buffer is full the position is not advanced, so the next call offers the same
        // row again.
        if (!proc_fill_cache(file, ctx, p->name, p->len, proc_pident_instantiate, task, p))
            break;
        ctx->pos++;
    }
out:
    put_task_struct(task);
    return 0;
}

// ---- "task": the threads of a process ----

static dentry *proc_task_lookup(inode *dir, dentry *dentry, unsigned int flags);
static int proc_task_readdir(file *file, dir_context *ctx);
static int proc_task_getattr(user_namespace *mnt_userns, const path *path, kstat *stat, u32 request_mask,
                             unsigned int query_flags);

static const inode_operations proc_task_inode_operations = {
    .lookup = proc_task_lookup,
    .permission = proc_pid_permission,
    .setattr = proc_nochmod_setattr,
    .getattr = proc_task_getattr,
};

static const file_operations proc_task_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_task_readdir,
};

// FIXME: "net" comes with the network namespaces' proc files; "numa_maps"
// with memory policies; "io" with I/O accounting; "sched", "autogroup"
// and "timens_offsets" with the scheduler's and time namespaces' reports;
// "cpuset" and "cgroup" with control groups; "attr", "loginuid" and
// "sessionid" with the security modules and audit; "uid_map", "gid_map",
// "projid_map" and "setgroups" with the id-map files; "timers" with the
// timer list's proc view; "map_files" with the memory-map links;
// "syscall" with the system-call information of a stopped task;
// "oom_score" with the out-of-memory killer's badness; "timerslack_ns"
// with the scheduler's security checks.
static const pid_entry tgid_base_stuff[] = {
    DIR("task", S_IRUGO | S_IXUGO, proc_task_inode_operations, proc_task_operations),
    DIR("fd", S_IRUSR | S_IXUSR, proc_fd_inode_operations, proc_fd_operations),
    DIR("fdinfo", S_IRUGO | S_IXUGO, proc_fdinfo_inode_operations, proc_fdinfo_operations),
    DIR("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
    REG("environ", S_IRUSR, proc_environ_operations),
    REG("auxv", S_IRUSR, proc_auxv_operations),
    ONE("status", S_IRUGO, proc_pid_status),
    ONE("personality", S_IRUSR, proc_pid_personality),
    ONE("limits", S_IRUGO, proc_pid_limits),
    REG("comm", S_IRUGO | S_IWUSR, proc_pid_set_comm_operations),
    REG("cmdline", S_IRUGO, proc_pid_cmdline_ops),
    ONE("stat", S_IRUGO, proc_tgid_stat),
    ONE("statm", S_IRUGO, proc_pid_statm),
    REG("maps", S_IRUGO, proc_pid_maps_operations),
    REG("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
    LNK("cwd", proc_cwd_link),
    LNK("root", proc_root_link),
    LNK("exe", proc_exe_link),
    REG("mounts", S_IRUGO, proc_mounts_operations),
    REG("mountinfo", S_IRUGO, proc_mountinfo_operations),
    REG("mountstats", S_IRUSR, proc_mountstats_operations),
    REG("clear_refs", S_IWUSR, proc_clear_refs_operations),
    REG("smaps", S_IRUGO, proc_pid_smaps_operations),
    REG("smaps_rollup", S_IRUGO, proc_pid_smaps_rollup_operations),
    REG("pagemap", S_IRUSR, proc_pagemap_operations),
    ONE("wchan", S_IRUGO, proc_pid_wchan),
    ONE("stack", S_IRUSR, proc_pid_stack),
    ONE("schedstat", S_IRUGO, proc_pid_schedstat),
    REG("oom_adj", S_IRUGO | S_IWUSR, proc_oom_adj_operations),
    REG("oom_score_adj", S_IRUGO | S_IWUSR, proc_oom_score_adj_operations),
    REG("coredump_filter", S_IRUGO | S_IWUSR, proc_coredump_filter_operations),
    ONE("ksm_merging_pages", S_IRUSR, proc_pid_ksm_merging_pages),
    ONE("ksm_stat", S_IRUSR, proc_pid_ksm_stat),
};

// The rows of a thread directory. Against the process table it lacks "task", "mountstats" and
// "coredump_filter", adds "children", uses the per-thread "stat", and gives "comm" inode
// operations of its own. An entry meant for both levels must be added to both tables.
static const pid_entry tid_base_stuff[] = {
    DIR("fd", S_IRUSR | S_IXUSR, proc_fd_inode_operations, proc_fd_operations),
    DIR("fdinfo", S_IRUGO | S_IXUGO, proc_fdinfo_inode_operations, proc_fdinfo_operations),
    DIR("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
    REG("environ", S_IRUSR, proc_environ_operations),
    REG("auxv", S_IRUSR, proc_auxv_operations),
    ONE("status", S_IRUGO, proc_pid_status),
    ONE("personality", S_IRUSR, proc_pid_personality),
    ONE("limits", S_IRUGO, proc_pid_limits),
    NOD("comm", S_IFREG | S_IRUGO | S_IWUSR, &proc_tid_comm_inode_operations, &proc_pid_set_comm_operations, {}),
    REG("cmdline", S_IRUGO, proc_pid_cmdline_ops),
    ONE("stat", S_IRUGO, proc_tid_stat),
    ONE("statm", S_IRUGO, proc_pid_statm),
    REG("maps", S_IRUGO, proc_pid_maps_operations),
    REG("children", S_IRUGO, proc_tid_children_operations),
    REG("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
    LNK("cwd", proc_cwd_link),
    LNK("root", proc_root_link),
    LNK("exe", proc_exe_link),
    REG("mounts", S_IRUGO, proc_mounts_operations),
    REG("mountinfo", S_IRUGO, proc_mountinfo_operations),
    REG("clear_refs", S_IWUSR, proc_clear_refs_operations),
    REG("smaps", S_IRUGO, proc_pid_smaps_operations),
    REG("smaps_rollup", S_IRUGO, proc_pid_smaps_rollup_operations),
    REG("pagemap", S_IRUSR, proc_pagemap_operations),
    ONE("wchan", S_IRUGO, proc_pid_wchan),
    ONE("stack", S_IRUSR, proc_pid_stack),
    ONE("schedstat", S_IRUGO, proc_pid_schedstat),
    REG("oom_adj", S_IRUGO | S_IWUSR, proc_oom_adj_operations),
    REG("oom_score_adj", S_IRUGO | S_IWUSR, proc_oom_score_adj_operations),
    ONE("ksm_merging_pages", S_IRUSR, proc_pid_ksm_merging_pages),
    ONE("ksm_stat", S_IRUSR, proc_pid_ksm_stat),
};

// Link count of a directory built from a table: two for itself plus one for each subdirectory row.
// The process table has four such rows and gives 6, the thread table three and gives 5.
static unsigned int pid_entry_nlink(const pid_entry *entries, unsigned int n)
{
    unsigned int count = 2;
    for (unsigned int i = 0; i < n; i++)
        if (S_ISDIR(entries[i].mode))
            ++count;
    return count;
}

// Filled in by set_proc_pid_nlink and read when process directories are created; it is 0 until
// then.
static unsigned int nlink_tgid;
static unsigned int nlink_tid;

// Must run before the first process or thread directory is created, as the counts are copied into
// the inodes at that moment.
void set_proc_pid_nlink(void)
{
    nlink_tgid = pid_entry_nlink(tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
    nlink_tid = pid_entry_nlink(tid_base_stuff, ARRAY_SIZE(tid_base_stuff));
}

// ---- the process directory ----

static int proc_tgid_base_readdir(file *file, dir_context *ctx)
{
    return proc_pident_readdir(file, ctx, tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
}

static dentry *proc_tgid_base_lookup(inode *dir, dentry *dentry, unsigned int flags)
{
    return proc_pident_lookup(dir, dentry, tgid_base_stuff, tgid_base_stuff + ARRAY_SIZE(tgid_base_stuff));
}

static const file_operations proc_tgid_base_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_tgid_base_readdir,
};

static const inode_operations proc_tgid_base_inode_operations = {
    .lookup = proc_tgid_base_lookup,
    .permission = proc_pid_permission,
    .setattr = proc_nochmod_setattr,
    .getattr = pid_getattr,
};

// A process or thread directory: linked on its pid's sibling list so the
// reaping of the process can invalidate it.
static dentry *proc_pid_dir_instantiate(dentry *dentry, task_struct *task, const inode_operations *iops,
                                        const file_operations *fops, unsigned int nlink)
{
    inode *inode = proc_pid_make_inode(dentry->d_sb, task, S_IFDIR | S_IRUGO | S_IXUGO);
    if (!inode)
        return (struct dentry *)ERR_PTR(-ENOENT);
    // The inode's own reference keeps the pid, and with it the list and lock used here, in place.
    struct pid *pid = PROC_I(inode)->pid;
    spin_lock(&pid->lock);
    hlist_add_head_rcu(&PROC_I(inode)->sibling_link, &pid->inodes);
    spin_unlock(&pid->lock);
    // The contents come from the tables, so nothing may be created, removed or renamed here.
    inode->i_flags |= S_IMMUTABLE;
    inode->i_op = iops;
    inode->i_fop = fops;
    set_nlink(inode, nlink);
    pid_update_inode(task, inode);
    d_set_d_op(dentry, &pid_dentry_operations);
    return d_splice_alias(inode, dentry);
}

static dentry *proc_pid_instantiate(dentry *dentry, task_struct *task, const void *ptr)
{
    return proc_pid_dir_instantiate(dentry, task, &proc_tgid_base_inode_operations, &proc_tgid_base_operations,
                                    nlink_tgid);
}

dentry *proc_pid_lookup(dentry *dentry, unsigned int flags)
{
    unsigned int tgid = name_to_int((const char *)dentry->d_name.name, dentry->d_name.len);
    // The name is not a plain decimal number, so it cannot be a process.
    if (tgid == ~0U)
        return (struct dentry *)ERR_PTR(-ENOENT);
    proc_mount_info *fs_info = proc_sb_info(dentry->d_sb);
    pid_namespace *ns = fs_info->pid_ns;
    rcu_read_lock();
    // The number is taken in the mount's namespace. It may belong to any thread, not just a group
    // leader, so a thread's directory can be opened by number although the listing shows leaders
    // alone. The reference is taken inside the read section, before the task could be freed.
    task_struct *task = find_task_by_pid_ns((pid_t)tgid, ns);
    if (task)
        get_task_struct(task);
    rcu_read_unlock();
    if (!task)
        return (struct dentry *)ERR_PTR(-ENOENT);
    struct dentry *result = (struct dentry *)ERR_PTR(-ENOENT);
    // at the "not traceable" level, processes the caller may not read do not exist
    if (fs_info->hide_pid != HIDEPID_NOT_PTRACEABLE || has_pid_permissions(fs_info, task, HIDEPID_INVISIBLE))
        result = proc_pid_instantiate(dentry, task, nullptr);
    put_task_struct(task);
    return result;
}

// The next thread group numbered at least tgid in ns, with a reference, or
// null; *found is its number.
static task_struct *next_tgid(pid_namespace *ns, int tgid, int *found)
{
    task_struct *result = nullptr;
    rcu_read_lock();
    for (;;) {
        // Gives the smallest pid in use that is not below tgid, so gaps in the numbering are
        // skipped in one step.
        struct pid *pid = find_ge_pid(tgid, ns);
        if (!pid)
            break;
        // Null when the number belongs to a plain thread or serves just as a group or session id;
        // the search then moves on to the next number.
        task_struct *task = pid_task(pid, PIDTYPE_TGID);
        if (task) {
            *found = pid_nr_ns(pid, ns);
            get_task_struct(task);
            result = task;
            break;
        }
        tgid = pid_nr_ns(pid, ns) + 1;
    }
    rcu_read_unlock();
    return result;
}

// Lists "self", "thread-self" and then the visible processes in rising order of number. The
// position encodes the number itself and not a count, so processes that start or exit between two
// calls do not shift the rest. The caller must enter with a position of at least
// FIRST_PROCESS_ENTRY.
int proc_pid_readdir(file *file, dir_context *ctx)
{
    proc_mount_info *fs_info = proc_sb_info(file_inode(file)->i_sb);
    pid_namespace *ns = fs_info->pid_ns;
    loff_t pos = ctx->pos;

    // The mark left by a finished listing; a further call adds nothing.
    if (pos >= PID_MAX_LIMIT + TGID_OFFSET)
        return 0;
    if (pos == TGID_OFFSET - 2) {
        if (!dir_emit(ctx, "self", 4, self_inum, DT_LNK))
            return 0;
        ctx->pos = pos = pos + 1;
    }
    if (pos == TGID_OFFSET - 1) {
        if (!dir_emit(ctx, "thread-self", 11, thread_self_inum, DT_LNK))
            return 0;
        ctx->pos = pos = pos + 1;
    }
    int tgid = (int)(pos - TGID_OFFSET);
    int nr = 0;
    task_struct *task;
    while ((task = next_tgid(ns, tgid, &nr)) != nullptr) {
        // Advanced before the permission test, so the continue below cannot find the same process
        // again.
        tgid = nr + 1;
        if (!has_pid_permissions(fs_info, task, HIDEPID_INVISIBLE)) {
            put_task_struct(task);
            continue;
        }
        // Room for the ten digits of the largest 32-bit number and the terminator.
        char name[11];
        int len = snprintf(name, sizeof(name), "%u", (unsigned int)nr);
        // Set before the entry is emitted: if the buffer is full, the next call begins with this
        // same process. If it has exited by then, the search goes on to the next higher number.
        ctx->pos = nr + TGID_OFFSET;
        bool more = proc_fill_cache(file, ctx, name, (unsigned int)len, proc_pid_instantiate, task, nullptr);
        put_task_struct(task);
        if (!more)
            return 0;
        // A long list of processes would otherwise hold the processor for the whole loop.
        cond_resched();
    }
    ctx->pos = PID_MAX_LIMIT + TGID_OFFSET;
    return 0;
}

// ---- the thread directory ----

static int proc_tid_base_readdir(file *file, dir_context *ctx)
{
    return proc_pident_readdir(file, ctx, tid_base_stuff, ARRAY_SIZE(tid_base_stuff));
}

static dentry *proc_tid_base_lookup(inode *dir, dentry *dentry, unsigned int flags)
{
    return proc_pident_lookup(dir, dentry, tid_base_stuff, tid_base_stuff + ARRAY_SIZE(tid_base_stuff));
}

static const file_operations proc_tid_base_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_tid_base_readdir,
};

// There is no permission hook at this level: a path to a thread directory leads through "task",
// whose hook applies the hide level.
static const inode_operations proc_tid_base_inode_operations = {
    .lookup = proc_tid_base_lookup,
    .setattr = proc_nochmod_setattr,
    .getattr = pid_getattr,
};

static dentry *proc_task_instantiate(dentry *dentry, task_struct *task, const void *ptr)
{
    return proc_pid_dir_instantiate(dentry, task, &proc_tid_base_inode_operations, &proc_tid_base_operations,
                                    nlink_tid);
}

static dentry *proc_task_lookup(inode *dir, dentry *dentry, unsigned int flags)
{
    struct dentry *result = (struct dentry *)ERR_PTR(-ENOENT);
    task_struct *leader = get_proc_task(dir);
    if (!leader)
        return result;
    unsigned int tid = name_to_int((const char *)dentry->d_name.name, dentry->d_name.len);
    if (tid != ~0U) {
        pid_namespace *ns = proc_sb_info(dentry->d_sb)->pid_ns;
        rcu_read_lock();
        task_struct *task = find_task_by_pid_ns((pid_t)tid, ns);
        if (task)
            get_task_struct(task);
        rcu_read_unlock();
        if (task) {
            // Threads of one group share the signal structure. Without this test any thread in the
            // namespace could be reached under any process's "task" directory.
            if (task->signal == leader->signal)
                result = proc_task_instantiate(dentry, task, nullptr);
            put_task_struct(task);
        }
    }
    put_task_struct(leader);
    return result;
}

// The thread at index nr of the group of the directory's task, counted
// from the leader, with a reference; null past the last thread.
static task_struct *first_tid(struct pid *pid, loff_t nr)
{
    task_struct *result = nullptr;
    rcu_read_lock();
    task_struct *task = pid_task(pid, PIDTYPE_PID);
    // An index at or past the thread count ends the listing without a walk.
    if (task && nr < get_nr_threads(task)) {
        task_struct *leader = task->group_leader;
        task_struct *pos = leader;
        for (loff_t i = 0; i < nr; i++) {
            pos = next_thread(pos);
            // The ring has come back to the leader before nr steps, because threads left after the
            // count was read.
            if (pos == leader) {
                pos = nullptr;
                break;
            }
        }
        if (pos) {
            get_task_struct(pos);
            result = pos;
        }
    }
    rcu_read_unlock();
    return result;
}

static int proc_task_readdir(file *file, dir_context *ctx)
{
    inode *inode = file_inode(file);
    // The task is tested and not used, so no reference is taken; first_tid looks it up again for
    // each thread.
    if (!pid_task(proc_pid(inode), PIDTYPE_PID))
        return -ENOENT;
    if (!proc_dir_emit_dots(file, ctx))
        return 0;
    pid_namespace *ns = proc_sb_info(inode->i_sb)->pid_ns;
    for (;;) {
        // Positions 0 and 1 are the dots, so position 2 is index 0, the leader.
        task_struct *task = first_tid(proc_pid(inode), ctx->pos - 2);
        if (!task)
            break;
        int tid = task_pid_nr_ns(task, ns);
        // A number of 0 means the thread has none in this namespace any more. It is passed over,
        // but the position still advances.
        if (tid) {
            char name[11];
            int len = snprintf(name, sizeof(name), "%u", (unsigned int)tid);
            bool more = proc_fill_cache(file, ctx, name, (unsigned int)len, proc_task_instantiate, task, nullptr);
            // The position stays on this thread, so the next call begins with it.
            if (!more) {
                put_task_struct(task);
                break;
            }
        }
        put_task_struct(task);
        ctx->pos++;
    }
    return 0;
}

static int proc_task_getattr(user_namespace *mnt_userns, const path *path, kstat *stat, u32 request_mask,
                             unsigned int query_flags)
{
    inode *inode = d_inode(path->dentry);
    generic_fillattr(&init_user_ns, inode, stat);
    task_struct *p = get_proc_task(inode);
    if (p) {
        // Adds one link per live thread directory to the stored 2, so a process with three threads
        // shows 5. The sum goes into the reply alone and the inode keeps its count.
        stat->nlink += (unsigned int)get_nr_threads(p);
        put_task_struct(p);
    }
    return 0;
}
