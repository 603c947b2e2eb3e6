// Per-process directories: /proc/N for every thread group of the mount's
// pid namespace, built on demand from a fixed table and bound to the pid, so
// they go stale rather than dangling when the process exits.
#include "internal.h"

#include <ovrel/dcache.h>
#include <ovrel/errno.h>
#include <ovrel/file.h>
#include <ovrel/kernel.h>
#include <ovrel/pid.h>
#include <ovrel/rcupdate.h>
#include <ovrel/sched.h>
#include <ovrel/stat.h>
#include <ovrel/sprintf.h>
#include <ovrel/binfmts.h>
#include <ovrel/cred.h>
#include <ovrel/fs_struct.h>
#include <ovrel/gfp.h>
#include <ovrel/libfs.h>
#include <ovrel/mm.h>
#include <ovrel/namei.h>
#include <ovrel/sched/task.h>
#include <ovrel/seq_file.h>
#include <ovrel/uaccess.h>

#define FIRST_PROCESS_ENTRY 256
#define TGID_OFFSET (FIRST_PROCESS_ENTRY + 2)
#define PID_MAX_LIMIT 4194304

// ---- per-process inodes ----

task_struct *get_proc_task(const inode *inode) { return get_pid_task(proc_pid(inode), PIDTYPE_PID); }

static int proc_nochmod_setattr(user_namespace *mnt_userns, dentry *dentry, iattr *attr)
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

// FIXME: the dumpability rule of the owner comes with the process-tracing
// access checks; the owner is the task's effective ids.
void task_dump_owner(task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid)
{
    if (unlikely(task->flags & PF_KTHREAD)) {
        *ruid = GLOBAL_ROOT_UID;
        *rgid = GLOBAL_ROOT_GID;
        return;
    }
    rcu_read_lock();
    const cred *cred = __task_cred(task);
    *ruid = cred->euid;
    *rgid = cred->egid;
    rcu_read_unlock();
}

void pid_update_inode(task_struct *task, inode *inode)
{
    task_dump_owner(task, inode->i_mode, &inode->i_uid, &inode->i_gid);
    inode->i_mode &= ~(S_ISUID | S_ISGID);
}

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
    ei->pid = get_task_pid(task, PIDTYPE_PID);
    if (!ei->pid) {
        iput(inode);
        return nullptr;
    }
    task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
    return inode;
}

static int pid_revalidate(dentry *dentry, unsigned int flags)
{
    if (flags & LOOKUP_RCU)
        return -ECHILD;
    inode *inode = d_inode(dentry);
    task_struct *task = get_proc_task(inode);
    if (!task)
        return 0;
    pid_update_inode(task, inode);
    put_task_struct(task);
    return 1;
}

static int pid_delete_dentry(const dentry *dentry) { return !proc_pid(d_inode(dentry)) || !pid_task(proc_pid(d_inode(dentry)), PIDTYPE_PID); }

static const dentry_operations pid_dentry_operations = {
    .d_revalidate = pid_revalidate,
    .d_delete = pid_delete_dentry,
};

void proc_pid_evict_inode(proc_inode *ei)
{
    struct pid *pid = ei->pid;
    if (S_ISDIR(ei->vfs_inode.i_mode)) {
        spin_lock(&pid->lock);
        hlist_del_init_rcu(&ei->sibling_link);
        spin_unlock(&pid->lock);
    }
    put_pid(pid);
}

void proc_flush_pid(struct pid *pid) { proc_invalidate_siblings_dcache(&pid->inodes, &pid->lock); }

// ---- one-shot files ----

static int proc_single_show(seq_file *m, void *v)
{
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

static int proc_single_open(inode *inode, file *filp) { return single_open(filp, proc_single_show, inode); }

static const file_operations proc_single_file_operations = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .open = proc_single_open,
    .release = single_release,
};

// ---- "cmdline" ----

// FIXME: the argument area rewritten past its end (setproctitle) and the
// environment continuation come with the per-process attribute files.
static ssize_t proc_pid_cmdline_read(file *file, char __user *buf, size_t count, loff_t *pos)
{
    task_struct *tsk = get_proc_task(file_inode(file));
    if (!tsk)
        return -ESRCH;
    mm_struct *mm = get_task_mm(tsk);
    put_task_struct(tsk);
    if (!mm)
        return 0;
    unsigned long arg_start = mm->arg_start, arg_end = mm->arg_end;
    ssize_t len = 0;
    if (arg_start < arg_end && *pos >= 0 && (unsigned long)*pos < arg_end - arg_start) {
        char *page = (char *)__get_free_page(GFP_KERNEL);
        if (!page) {
            mmput(mm);
            return -ENOMEM;
        }
        unsigned long p = arg_start + (unsigned long)*pos;
        while (count > 0 && p < arg_end) {
            size_t size = min_t(size_t, PAGE_SIZE, count);
            size = min_t(size_t, size, arg_end - p);
            int got = access_remote_vm(mm, p, page, (int)size, 0);
            if (got <= 0)
                break;
            if (copy_to_user(buf, page, (size_t)got)) {
                len = -EFAULT;
                break;
            }
            p += (unsigned long)got;
            buf += got;
            count -= (size_t)got;
            len += got;
        }
        free_page((unsigned long)page);
        if (len > 0)
            *pos += len;
    }
    mmput(mm);
    return len;
}

static const file_operations proc_pid_cmdline_ops = {
    .llseek = generic_file_llseek,
    .read = proc_pid_cmdline_read,
};

// ---- "comm" ----

static ssize_t comm_write(file *file, const char __user *buf, size_t count, loff_t *offset)
{
    char buffer[TASK_COMM_LEN] = {};
    const size_t maxlen = sizeof(buffer) - 1;
    if (copy_from_user(buffer, buf, count > maxlen ? maxlen : count))
        return -EFAULT;
    task_struct *p = get_proc_task(file_inode(file));
    if (!p)
        return -ESRCH;
    // FIXME: the process-event notification of the change comes with the
    // process connector.
    if (same_thread_group(current, p))
        set_task_comm(p, buffer);
    else
        count = (size_t)-EINVAL;
    put_task_struct(p);
    return (ssize_t)count;
}

static int comm_show(seq_file *m, void *v)
{
    inode *inode = (struct inode *)m->private_data;
    task_struct *p = get_proc_task(inode);
    if (!p)
        return -ESRCH;
    char tcomm[TASK_COMM_LEN];
    __get_task_comm(tcomm, sizeof(tcomm), p);
    seq_puts(m, tcomm);
    seq_putc(m, '\n');
    put_task_struct(p);
    return 0;
}

static int comm_open(inode *inode, file *filp) { return single_open(filp, comm_show, inode); }

static const file_operations proc_pid_set_comm_operations = {
    .llseek = seq_lseek,
    .write = comm_write,
    .read_iter = seq_read_iter,
    .open = comm_open,
    .release = single_release,
};

// ---- the process-directory table ----

struct pid_entry {
    const char *name;
    unsigned int len;
    umode_t mode;
    const inode_operations *iops;
    const file_operations *fops;
    union {
        proc_get_link_t proc_get_link;
        int (*proc_show)(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
    } op;
};

#define NOD(NAME, MODE, IOP, FOP, OP) {NAME, sizeof(NAME) - 1, (umode_t)(MODE), IOP, FOP, OP}
#define REG(NAME, MODE, fops) NOD(NAME, (S_IFREG | (MODE)), nullptr, &fops, {})
#define ONE(NAME, MODE, show)                                                                      \
    {NAME, sizeof(NAME) - 1, (umode_t)(S_IFREG | (MODE)), nullptr, &proc_single_file_operations, \
     {.proc_show = show}}

// FIXME: the other entries of the process directory ("task", "fd", "fdinfo",
// "ns", "status", "maps", "environ", "auxv", links "cwd", "root", "exe" and
// the rest) come with the per-process file Parts still to be built.
static const pid_entry tgid_base_stuff[] = {
    REG("comm", 0644, proc_pid_set_comm_operations),
    REG("cmdline", 0444, proc_pid_cmdline_ops),
    ONE("status", 0444, proc_pid_status),
    ONE("stat", 0444, proc_tgid_stat),
    REG("mounts", 0444, proc_mounts_operations),
    REG("mountinfo", 0444, proc_mountinfo_operations),
    REG("mountstats", 0400, proc_mountstats_operations),
};

static unsigned int pid_entry_nlink(const pid_entry *entries, unsigned int n)
{
    unsigned int count = 2;
    for (unsigned int i = 0; i < n; i++)
        if (S_ISDIR(entries[i].mode))
            ++count;
    return count;
}

static unsigned int nlink_tgid;

void set_proc_pid_nlink(void) { nlink_tgid = pid_entry_nlink(tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff)); }

static dentry *proc_pident_instantiate(dentry *dentry, task_struct *task, const void *ptr)
{
    const pid_entry *p = (const pid_entry *)ptr;
    inode *inode = proc_pid_make_inode(dentry->d_sb, task, p->mode);
    if (!inode)
        return (struct dentry *)ERR_PTR(-ENOENT);
    proc_inode *ei = PROC_I(inode);
    if (S_ISDIR(inode->i_mode))
        set_nlink(inode, 2);
    if (p->iops)
        inode->i_op = p->iops;
    if (p->fops)
        inode->i_fop = p->fops;
    ei->op.proc_show = p->op.proc_show;
    pid_update_inode(task, inode);
    d_set_d_op(dentry, &pid_dentry_operations);
    return d_splice_alias(inode, dentry);
}

static dentry *proc_pident_lookup(inode *dir, dentry *dentry, const pid_entry *p, const pid_entry *end)
{
    task_struct *task = get_proc_task(dir);
    struct dentry *res = (struct dentry *)ERR_PTR(-ENOENT);
    if (!task)
        return res;
    for (; p < end; p++) {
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

static int proc_pident_readdir(file *file, dir_context *ctx, const pid_entry *ents, unsigned int nents)
{
    task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ENOENT;
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, file_inode(file)->i_ino, DT_DIR))
            goto out;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!dir_emit(ctx, "..", 2, d_inode(file->f_path.dentry->d_parent)->i_ino, DT_DIR))
            goto out;
        ctx->pos = 2;
    }
    for (loff_t i = ctx->pos - 2; i < (loff_t)nents; i++) {
        const pid_entry *p = ents + i;
        // FIXME: inode numbers of the listed names come with the listing's
        // dentry cache fill; 1 stands in (getdents callers use the names).
        if (!dir_emit(ctx, p->name, (int)p->len, 1, fs_umode_to_dtype(p->mode)))
            break;
        ctx->pos++;
    }
out:
    put_task_struct(task);
    return 0;
}

static int proc_tgid_base_readdir(file *file, dir_context *ctx)
{
    return proc_pident_readdir(file, ctx, tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
}

static dentry *proc_tgid_base_lookup(inode *dir, dentry *dentry, unsigned int flags)
{
    return proc_pident_lookup(dir, dentry, tgid_base_stuff, tgid_base_stuff + ARRAY_SIZE(tgid_base_stuff));
}

static int pid_getattr(user_namespace *mnt_userns, const path *path, kstat *stat, u32 request_mask,
                       unsigned int query_flags)
{
    inode *inode = d_inode(path->dentry);
    generic_fillattr(&init_user_ns, inode, stat);
    stat->uid = GLOBAL_ROOT_UID;
    stat->gid = GLOBAL_ROOT_GID;
    rcu_read_lock();
    task_struct *task = pid_task(proc_pid(inode), PIDTYPE_PID);
    if (task)
        task_dump_owner(task, inode->i_mode, &stat->uid, &stat->gid);
    rcu_read_unlock();
    return 0;
}

static const file_operations proc_tgid_base_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_tgid_base_readdir,
};

// FIXME: "hidepid" visibility (proc_pid_permission) comes with the
// process-tracing access checks.
static const inode_operations proc_tgid_base_inode_operations = {
    .lookup = proc_tgid_base_lookup,
    .setattr = proc_nochmod_setattr,
    .getattr = pid_getattr,
};

static dentry *proc_pid_instantiate(dentry *dentry, task_struct *task)
{
    inode *inode = proc_pid_make_inode(dentry->d_sb, task, S_IFDIR | S_IRUGO | S_IXUGO);
    if (!inode)
        return (struct dentry *)ERR_PTR(-ENOENT);
    struct pid *pid = PROC_I(inode)->pid;
    spin_lock(&pid->lock);
    hlist_add_head_rcu(&PROC_I(inode)->sibling_link, &pid->inodes);
    spin_unlock(&pid->lock);
    inode->i_flags |= S_IMMUTABLE;
    inode->i_op = &proc_tgid_base_inode_operations;
    inode->i_fop = &proc_tgid_base_operations;
    set_nlink(inode, nlink_tgid);
    pid_update_inode(task, inode);
    d_set_d_op(dentry, &pid_dentry_operations);
    return d_splice_alias(inode, dentry);
}

dentry *proc_pid_lookup(dentry *dentry, unsigned int flags)
{
    unsigned int tgid = name_to_int((const char *)dentry->d_name.name, dentry->d_name.len);
    if (tgid == ~0U)
        return (struct dentry *)ERR_PTR(-ENOENT);
    pid_namespace *ns = proc_sb_info(dentry->d_sb)->pid_ns;
    rcu_read_lock();
    task_struct *task = find_task_by_pid_ns((pid_t)tgid, ns);
    if (task)
        get_task_struct(task);
    rcu_read_unlock();
    if (!task)
        return (struct dentry *)ERR_PTR(-ENOENT);
    dentry = proc_pid_instantiate(dentry, task);
    put_task_struct(task);
    return dentry;
}

// The next thread group numbered at least tgid in ns, or 0.
static int next_tgid(pid_namespace *ns, int tgid)
{
    int found = 0;
    rcu_read_lock();
    for (;;) {
        pid *pid = find_ge_pid(tgid, ns);
        if (!pid)
            break;
        task_struct *task = pid_task(pid, PIDTYPE_TGID);
        if (task) {
            found = pid_nr_ns(pid, ns);
            break;
        }
        tgid = pid_nr_ns(pid, ns) + 1;
    }
    rcu_read_unlock();
    return found;
}

int proc_pid_readdir(file *file, dir_context *ctx)
{
    proc_mount_info *fs_info = proc_sb_info(file_inode(file)->i_sb);
    pid_namespace *ns = fs_info->pid_ns;
    loff_t pos = ctx->pos;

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
    while ((tgid = next_tgid(ns, tgid)) > 0) {
        char name[11];
        int len = snprintf(name, sizeof(name), "%u", (unsigned int)tgid);
        ctx->pos = tgid + TGID_OFFSET;
        // FIXME: inode numbers of the listed names come with the listing's
        // dentry cache fill; 1 stands in.
        if (!dir_emit(ctx, name, len, 1, DT_DIR))
            return 0;
        tgid++;
    }
    ctx->pos = PID_MAX_LIMIT + TGID_OFFSET;
    return 0;
}
