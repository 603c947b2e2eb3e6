// The descriptor directories of a process: "fd" with one link per open
// descriptor resolving to the open file itself, and "fdinfo" with one small
// text file per descriptor (position, flags, mount, inode, type details).
// Both are read from the live descriptor table at each lookup.
#include "pid_files.h"
#include "../mount.h"

#include <ovrel/dcache.h>
#include <ovrel/errno.h>
#include <ovrel/fdtable.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/libfs.h>
#include <ovrel/namei.h>
#include <ovrel/ptrace.h>
#include <ovrel/rcupdate.h>
#include <ovrel/sched.h>
#include <ovrel/sched/task.h>
#include <ovrel/seq_file.h>
#include <ovrel/sprintf.h>
#include <ovrel/stat.h>
#include <uapi/ovrel/fcntl.h>

// ---- "fdinfo" contents ----

static int seq_show(seq_file *m, void *v)
{
    // The inode carries both the task and the descriptor number; single_open stored it as the
    // private pointer.
    inode *inode = (struct inode *)m->private_data;
    task_struct *task = get_proc_task(inode);
    if (!task)
        return -ENOENT;
    unsigned int fd = PROC_I(inode)->fd;
    file *f = nullptr;
    unsigned int f_flags = 0;
    // task_lock keeps task->files from being detached by an exiting task while the table is used.
    // The order is task_lock first, then file_lock.
    task_lock(task);
    files_struct *files = task->files;
    // An exiting task may already have dropped its table; f then stays null and the result is
    // -ENOENT.
    if (files) {
        spin_lock(&files->file_lock);
        f = files_lookup_fd_raw(files, fd);
        if (f) {
            fdtable *fdt = files_fdtable(files);
            f_flags = f->f_flags;
            // Close-on-exec belongs to the descriptor, not to the open file, so it is read from
            // the table's bitmap. Two descriptors sharing one file can differ in it.
            if (test_bit(fd, fdt->close_on_exec))
                f_flags |= O_CLOEXEC;
            // Taken before file_lock is released; afterwards the task could close the descriptor
            // and free the file during the printing below.
            get_file(f);
        }
        spin_unlock(&files->file_lock);
    }
    task_unlock(task);
    put_task_struct(task);
    if (!f)
        return -ENOENT;

    // The flags are in octal with a leading 0, matching how the O_ constants are written.
    seq_printf(m, "pos:\t%lli\nflags:\t0%o\nmnt_id:\t%i\nino:\t%lu\n", (long long)f->f_pos, f_flags,
               real_mount(f->f_path.mnt)->mnt_id, (unsigned long)file_inode(f)->i_ino);
    // FIXME: the lock lines of the file come with the file-lock listing.
    // a full buffer is retried larger: the type's details come once it fits
    if (!seq_has_overflowed(m) && f->f_op->show_fdinfo)
        f->f_op->show_fdinfo(m, f);
    // Drops the reference from get_file, which had kept f alive through show_fdinfo.
    fput(f);
    return 0;
}

static int seq_fdinfo_open(inode *inode, file *file) { return single_open(file, seq_show, inode); }

static const file_operations proc_fdinfo_file_operations = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .open = seq_fdinfo_open,
    .release = single_release,
};

// ---- inodes and dentries ----

struct fd_data {
    // Passed from lookup and readdir to the instantiate functions, which use it during the call;
    // it lives on the caller's stack.
    fmode_t mode;
    unsigned int fd;
};

// Brings the inode in line with the task and the descriptor, both at creation and at each
// revalidation. A link's mode bits show how the file was opened: a read-only one gets r-x for the
// owner, a read-write one rwx.
static void tid_fd_update_inode(task_struct *task, inode *inode, fmode_t f_mode)
{
    task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
    // "fdinfo" entries are regular files and keep their fixed mode, so their callers may pass any
    // f_mode; just the owner is refreshed.
    if (S_ISLNK(inode->i_mode)) {
        unsigned int i_mode = S_IFLNK;
        if (f_mode & FMODE_READ)
            i_mode |= S_IRUSR | S_IXUSR;
        if (f_mode & FMODE_WRITE)
            i_mode |= S_IWUSR | S_IXUSR;
        inode->i_mode = (umode_t)i_mode;
    }
}

// The open mode of task's file at fd, or false when there is none.
static bool tid_fd_mode(task_struct *task, unsigned int fd, fmode_t *mode)
{
    // No reference is taken on the file: the mode is copied inside the RCU section, and f is
    // afterwards only compared with null. On false, *mode is left unset.
    rcu_read_lock();
    file *f = task_lookup_fd_rcu(task, fd);
    if (f)
        *mode = f->f_mode;
    rcu_read_unlock();
    return f != nullptr;
}

// Shared by the entries of "fd" and "fdinfo". An entry stays valid as long as some file is open at
// its number, and is dropped when the descriptor is closed or the task is gone.
static int tid_fd_revalidate(dentry *dentry, unsigned int flags)
{
    // Updating the inode and taking a task reference are left to the sleeping walk, which -ECHILD
    // asks for.
    if (flags & LOOKUP_RCU)
        return -ECHILD;
    inode *inode = d_inode(dentry);
    if (!inode)
        return 0;
    task_struct *task = get_proc_task(inode);
    if (!task)
        return 0;
    fmode_t f_mode;
    // a descriptor reused for another file shows the new file's mode
    bool ok = tid_fd_mode(task, PROC_I(inode)->fd, &f_mode);
    if (ok)
        tid_fd_update_inode(task, inode, f_mode);
    put_task_struct(task);
    return ok;
}

static const dentry_operations tid_fd_dentry_operations = {
    .d_revalidate = tid_fd_revalidate,
    .d_delete = pid_delete_dentry,
};

// Looks the descriptor up at the time of following, so the link leads to whatever is open there
// now. The caller receives a reference on the path.
static int proc_fd_link(dentry *dentry, path *out, task_struct *task)
{
    unsigned int fd = PROC_I(d_inode(dentry))->fd;
    file *f = fget_task(task, fd);
    if (!f)
        return -ENOENT;
    *out = f->f_path;
    // Must come before fput: f may be the last holder of the mount and dentry that out points to.
    path_get(out);
    fput(f);
    return 0;
}

// Makes the link inode for one descriptor. The number is stored in the inode, where revalidation
// and link following read it back instead of parsing the name again.
static dentry *proc_fd_instantiate(dentry *dentry, task_struct *task, const void *ptr)
{
    const fd_data *data = (const fd_data *)ptr;
    inode *inode = proc_pid_make_inode(dentry->d_sb, task, S_IFLNK);
    if (!inode)
        return (struct dentry *)ERR_PTR(-ENOENT);
    proc_inode *ei = PROC_I(inode);
    ei->fd = data->fd;
    inode->i_op = &proc_pid_link_inode_operations;
    inode->i_size = 64;
    ei->op.proc_get_link = proc_fd_link;
    // Needs the inode's type already set to a link, or the mode bits would be skipped.
    tid_fd_update_inode(task, inode, data->mode);
    d_set_d_op(dentry, &tid_fd_dentry_operations);
    return d_splice_alias(inode, dentry);
}

static int proc_fdinfo_permission(user_namespace *mnt_userns, inode *inode, int mask);

static const inode_operations proc_fdinfo_file_inode_operations = {
    .permission = proc_fdinfo_permission,
    .setattr = proc_nochmod_setattr,
};

// The counterpart for "fdinfo": a regular file readable by all by mode bits, with
// proc_fdinfo_permission adding the ptrace check.
static dentry *proc_fdinfo_instantiate(dentry *dentry, task_struct *task, const void *ptr)
{
    const fd_data *data = (const fd_data *)ptr;
    inode *inode = proc_pid_make_inode(dentry->d_sb, task, S_IFREG | S_IRUGO);
    if (!inode)
        return (struct dentry *)ERR_PTR(-ENOENT);
    proc_inode *ei = PROC_I(inode);
    ei->fd = data->fd;
    inode->i_op = &proc_fdinfo_file_inode_operations;
    inode->i_fop = &proc_fdinfo_file_operations;
    // The 0 has no effect on the mode, as this inode is not a link.
    tid_fd_update_inode(task, inode, 0);
    d_set_d_op(dentry, &tid_fd_dentry_operations);
    return d_splice_alias(inode, dentry);
}

// ---- lookup and listing ----

static dentry *proc_lookupfd_common(inode *dir, dentry *dentry, instantiate_t instantiate)
{
    task_struct *task = get_proc_task(dir);
    struct dentry *result = (struct dentry *)ERR_PTR(-ENOENT);
    if (!task)
        return result;
    fd_data data;
    data.fd = name_to_int((const char *)dentry->d_name.name, dentry->d_name.len);
    // ~0U marks a name that is not a plain number. The mode is read first, so data is complete
    // before instantiate sees it.
    if (data.fd != ~0U && tid_fd_mode(task, data.fd, &data.mode))
        result = instantiate(dentry, task, &data);
    put_task_struct(task);
    return result;
}

// Walks the live table without holding a lock across entries, so descriptors opened or closed
// meanwhile may or may not appear. Position 2 stands for descriptor 0, after the two dot entries.
static int proc_readfd_common(file *file, dir_context *ctx, instantiate_t instantiate)
{
    task_struct *p = get_proc_task(file_inode(file));
    if (!p)
        return -ENOENT;
    if (!proc_dir_emit_dots(file, ctx))
        goto out;
    for (unsigned int fd = (unsigned int)(ctx->pos - 2);; fd++) {
        rcu_read_lock();
        // Moves fd forward to the next open descriptor. With 0, 1 and 5 open, the step after 1
        // starts at 2, comes back with 5, and the position becomes 7.
        struct file *f = task_lookup_next_fd_rcu(p, &fd);
        fd_data data;
        if (f)
            data.mode = f->f_mode;
        rcu_read_unlock();
        // past the last descriptor: a later call must not list it again
        ctx->pos = (loff_t)fd + 2;
        if (!f)
            break;
        data.fd = fd;
        // The largest unsigned int, 4294967295, has ten digits; the eleventh byte is the
        // terminator.
        char name[11];
        int len = snprintf(name, sizeof(name), "%u", fd);
        // The position already names this descriptor, so if the caller's buffer is full the next
        // call tries it again.
        if (!proc_fill_cache(file, ctx, name, (unsigned int)len, instantiate, p, &data))
            goto out;
        // A table can hold very many descriptors; this point is outside the RCU section, where
        // giving up the CPU is allowed.
        cond_resched();
    }
out:
    put_task_struct(p);
    return 0;
}

static int proc_readfd(file *file, dir_context *ctx) { return proc_readfd_common(file, ctx, proc_fd_instantiate); }

static dentry *proc_lookupfd(inode *dir, dentry *dentry, unsigned int flags)
{
    return proc_lookupfd_common(dir, dentry, proc_fd_instantiate);
}

// The owner's mode bits decide, and the task's own threads are always let
// in, even when a non-dumpable process's directory belongs to root.
int proc_fd_permission(user_namespace *mnt_userns, inode *inode, int mask)
{
    // Tried first because it settles the usual case; its error is also the result if the thread
    // check does not apply.
    int rv = generic_permission(&init_user_ns, inode, mask);
    if (rv == 0)
        return 0;
    rcu_read_lock();
    // No reference is taken, so p is valid just until rcu_read_unlock, and the comparison has to
    // stay inside.
    task_struct *p = pid_task(proc_pid(inode), PIDTYPE_PID);
    if (p && same_thread_group(p, current))
        rv = 0;
    rcu_read_unlock();
    return rv;
}

const inode_operations proc_fd_inode_operations = {
    .lookup = proc_lookupfd,
    .permission = proc_fd_permission,
    .setattr = proc_nochmod_setattr,
};

const file_operations proc_fd_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_readfd,
};

// Both the directory and its files use this. The ptrace check comes first and cannot be replaced
// by mode bits, which still have to agree afterwards.
static int proc_fdinfo_permission(user_namespace *mnt_userns, inode *inode, int mask)
{
    task_struct *task = get_proc_task(inode);
    if (!task)
        return -ESRCH;
    bool allowed = ptrace_may_access(task, PROC_READ_ACCESS);
    // The answer is kept in allowed so that the task can be released once, before either return.
    put_task_struct(task);
    if (!allowed)
        return -EACCES;
    return generic_permission(&init_user_ns, inode, mask);
}

static dentry *proc_lookupfdinfo(inode *dir, dentry *dentry, unsigned int flags)
{
    return proc_lookupfd_common(dir, dentry, proc_fdinfo_instantiate);
}

// Same walk as the "fd" listing; the instantiate function alone decides whether entries become
// links or text files.
static int proc_readfdinfo(file *file, dir_context *ctx)
{
    return proc_readfd_common(file, ctx, proc_fdinfo_instantiate);
}

const inode_operations proc_fdinfo_inode_operations = {
    .lookup = proc_lookupfdinfo,
    .permission = proc_fdinfo_permission,
    .setattr = proc_nochmod_setattr,
};

const file_operations proc_fdinfo_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_readfdinfo,
};
