// Namespace files: every namespace can be held open as a file of the
// internal "nsfs" file system, where it has at most one inode and one
// dentry at a time, made on demand and forgotten when the last user goes.
#include <ovrel/fs.h>
#include <ovrel/proc_ns.h>
#include <ovrel/ns_common.h>
#include <ovrel/libfs.h>
#include <ovrel/fs_context.h>
#include <ovrel/cred.h>
#include <ovrel/dcache.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/fdtable.h>
#include <ovrel/file.h>
#include <ovrel/init.h>
#include <ovrel/module.h>
#include <ovrel/mount.h>
#include <ovrel/panic.h>
#include <ovrel/rcupdate.h>
#include <ovrel/sched.h>
#include <ovrel/sched/task.h>
#include <ovrel/seq_file.h>
#include <ovrel/sprintf.h>
#include <ovrel/stat.h>
#include <ovrel/statfs.h>
#include <ovrel/uaccess.h>
#include <ovrel/uidgid.h>
#include <ovrel/user_namespace.h>
#include <uapi/ovrel/fcntl.h>
#include <uapi/ovrel/nsfs.h>

#define NSFS_MAGIC 0x6e736673

vfsmount *nsfs_mnt;

static long ns_ioctl_op(file *filp, unsigned int ioctl, unsigned long arg) { return ns_ioctl(filp, ioctl, arg); }

static const file_operations ns_file_operations = {
    .ioctl = ns_ioctl_op,
};

// "mnt:[4026531841]": what d_path shows for a namespace file.
static char *ns_dname(dentry *dentry, char *buffer, int buflen)
{
    inode *inode = d_inode(dentry);
    const proc_ns_operations *ns_ops = (const proc_ns_operations *)dentry->d_fsdata;
    return dynamic_dname(buffer, buflen, "%s:[%lu]", ns_ops->name, inode->i_ino);
}

// The dentry cache lets go of the dentry: the next path makes a new one.
// Only the stashed dentry clears the word, so the dentry of a task that
// lost the stashing race cannot make the winner's be forgotten.
static void ns_prune_dentry(dentry *dentry)
{
    inode *inode = d_inode(dentry);
    if (inode) {
        ns_common *ns = (ns_common *)inode->i_private;
        void *expected = dentry;
        (void)__atomic_compare_exchange_n(&ns->stashed, &expected, nullptr, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_ACQUIRE); // another dentry stashed: leave it
    }
}

static const dentry_operations ns_dentry_operations = {
    .d_delete = always_delete_dentry,
    .d_prune = ns_prune_dentry,
    .d_dname = ns_dname,
};

// The inode holds the namespace reference it was filled with.
static void nsfs_evict(inode *inode)
{
    ns_common *ns = (ns_common *)inode->i_private;
    clear_inode(inode);
    ns->ops->put(ns);
}

static int nsfs_show_path(seq_file *seq, dentry *dentry)
{
    inode *inode = d_inode(dentry);
    const proc_ns_operations *ns_ops = (const proc_ns_operations *)dentry->d_fsdata;
    seq_printf(seq, "%s:[%lu]", ns_ops->name, inode->i_ino);
    return 0;
}

static const super_operations nsfs_ops = {
    .evict_inode = nsfs_evict,
    .statfs = simple_statfs,
    .show_path = nsfs_show_path,
};

static int nsfs_init_fs_context(fs_context *fc)
{
    pseudo_fs_params *ctx = init_pseudo(fc, NSFS_MAGIC);
    if (!ctx)
        return -ENOMEM;
    ctx->ops = &nsfs_ops;
    ctx->dops = &ns_dentry_operations;
    return 0;
}

static file_system_type nsfs = {
    .name = "nsfs",
    .init_fs_context = nsfs_init_fs_context,
    .kill_sb = kill_anon_super,
};

// Consumes the caller's reference on ns. -EAGAIN: another task stashed its
// dentry first; the caller retries with a fresh reference.
static int __ns_get_path(path *path, ns_common *ns)
{
    vfsmount *mnt = nsfs_mnt;
    dentry *dentry;

    rcu_read_lock();
    dentry = (struct dentry *)__atomic_load_n(&ns->stashed, __ATOMIC_ACQUIRE);
    if (dentry && lockref_get_not_dead(&dentry->d_lockref)) {
        rcu_read_unlock();
        // the dentry's inode already holds a reference
        ns->ops->put(ns);
        path->mnt = mntget(mnt);
        path->dentry = dentry;
        return 0;
    }
    rcu_read_unlock();

    inode *inode = new_inode_pseudo(mnt->mnt_sb);
    if (!inode) {
        ns->ops->put(ns);
        return -ENOMEM;
    }
    inode->i_ino = ns->inum;
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
    inode->i_flags |= S_IMMUTABLE;
    inode->i_mode = S_IFREG | S_IRUGO;
    inode->i_fop = &ns_file_operations;
    inode->i_private = ns;

    dentry = d_alloc_anon(mnt->mnt_sb);
    if (!dentry) {
        iput(inode); // its eviction drops the namespace reference
        return -ENOMEM;
    }
    d_instantiate(dentry, inode);
    dentry->d_fsdata = (void *)ns->ops;
    void *expected = nullptr;
    if (!__atomic_compare_exchange_n(&ns->stashed, &expected, (void *)dentry, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        // lost the race: this dentry was never published
        d_delete(dentry);
        dput(dentry);
        cpu_relax();
        return -EAGAIN;
    }
    path->mnt = mntget(mnt);
    path->dentry = dentry;
    return 0;
}

int ns_get_path_cb(path *path, ns_get_path_helper_t *ns_get_cb, void *private_data)
{
    int ret;
    do {
        ns_common *ns = ns_get_cb(private_data);
        if (!ns)
            return -ENOENT;
        ret = __ns_get_path(path, ns);
    } while (ret == -EAGAIN);
    return ret;
}

struct ns_get_path_task_args {
    const proc_ns_operations *ns_ops;
    task_struct *task;
};

static ns_common *ns_get_path_task(void *private_data)
{
    ns_get_path_task_args *args = (ns_get_path_task_args *)private_data;
    return args->ns_ops->get(args->task);
}

int ns_get_path(path *path, task_struct *task, const proc_ns_operations *ns_ops)
{
    ns_get_path_task_args args = {
        .ns_ops = ns_ops,
        .task = task,
    };
    return ns_get_path_cb(path, ns_get_path_task, &args);
}

// FIXME: exported to loadable modules once module loading exists.
int open_related_ns(ns_common *ns, ns_common *(*get_ns)(ns_common *ns))
{
    path path = {};
    int fd = get_unused_fd_flags(O_CLOEXEC);
    if (fd < 0)
        return fd;

    int err;
    do {
        ns_common *relative = get_ns(ns);
        if (IS_ERR(relative)) {
            put_unused_fd(fd);
            return (int)PTR_ERR(relative);
        }
        err = __ns_get_path(&path, relative);
    } while (err == -EAGAIN);
    if (err) {
        put_unused_fd(fd);
        return err;
    }

    file *f = dentry_open(&path, O_RDONLY, current_cred());
    path_put(&path);
    if (IS_ERR(f)) {
        put_unused_fd(fd);
        return (int)PTR_ERR(f);
    }
    fd_install(fd, f);
    return fd;
}

// The owning user namespace, counted, when the caller's user namespace is
// that owner or one of its ancestors.
static ns_common *ns_get_owner(ns_common *ns)
{
    user_namespace *owner = ns->ops->owner(ns);
    if (!owner || !current_in_userns(owner))
        return (ns_common *)ERR_PTR(-EPERM);
    return &get_user_ns(owner)->ns;
}

long ns_ioctl(file *filp, unsigned int ioctl, unsigned long arg)
{
    ns_common *ns = (ns_common *)file_inode(filp)->i_private;
    switch (ioctl) {
    case NS_GET_USERNS:
        return open_related_ns(ns, ns_get_owner);
    case NS_GET_PARENT:
        if (!ns->ops->get_parent)
            return -EINVAL;
        return open_related_ns(ns, ns->ops->get_parent);
    case NS_GET_NSTYPE:
        return ns->ops->type;
    case NS_GET_OWNER_UID: {
        if ((unsigned long)ns->ops->type != CLONE_NEW_USER)
            return -EINVAL;
        user_namespace *user_ns = container_of(ns, user_namespace, ns);
        u32 uid = from_kuid_munged(current_user_ns(), user_ns->owner);
        u32 __user *argp = (u32 __user *)arg;
        if (put_user(uid, argp))
            return -EFAULT;
        return 0;
    }
    default:
        return -ENOTTY;
    }
}

int ns_get_name(char *buf, size_t size, task_struct *task, const proc_ns_operations *ns_ops)
{
    ns_common *ns = ns_ops->get(task);
    if (!ns)
        return -ENOENT;
    const char *name = ns_ops->real_ns_name ? ns_ops->real_ns_name : ns_ops->name;
    int res = snprintf(buf, size, "%s:[%u]", name, ns->inum);
    ns_ops->put(ns);
    return res;
}

bool proc_ns_file(const file *file) { return file->f_op == &ns_file_operations; }

file *proc_ns_fget(int fd)
{
    file *file = fget(fd);
    if (!file)
        return (struct file *)ERR_PTR(-EBADF);
    if (!proc_ns_file(file)) {
        fput(file);
        return (struct file *)ERR_PTR(-EINVAL);
    }
    return file;
}

bool ns_match(const ns_common *ns, dev_t dev, ino_t ino)
{
    return ns->inum == ino && nsfs_mnt->mnt_sb->s_dev == dev;
}

void __init nsfs_init(void)
{
    nsfs_mnt = kern_mount(&nsfs);
    if (IS_ERR(nsfs_mnt))
        panic("can't set nsfs up\n");
    // nsfs files may be bind-mounted
    nsfs_mnt->mnt_sb->s_flags &= ~SB_NOUSER;
}
