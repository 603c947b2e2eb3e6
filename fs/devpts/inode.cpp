// devpts: the file system of pseudo-terminal secondary sides. Every mount is
// a separate instance with its own index space and its own "ptmx" node; the
// pseudo-terminal driver allocates indexes and creates and removes the
// numbered nodes through the calls below.
//
// Locking: devpts_mutex (taken by the driver) orders index allocation, node
// creation, lookup and removal; node creation and removal also take the
// root directory's inode lock here. pty_in_use is atomic and checked before
// the per-instance allocator, whose own lock guards the indexes.
#include <ovrel/devpts_fs.h>
#include <ovrel/atomic.h>
#include <ovrel/bug.h>
#include <ovrel/cred.h>
#include <ovrel/dcache.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/fs_super.h>
#include <ovrel/init.h>
#include <ovrel/libfs.h>
#include <ovrel/mount.h>
#include <ovrel/namei.h>
#include <ovrel/nsproxy.h>
#include <ovrel/path.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/sched/task.h>
#include <ovrel/seq_file.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/stat.h>
#include <ovrel/statfs.h>
#include <ovrel/user_namespace.h>

// Major of the secondary sides (the pty driver's slave major).
#define UNIX98_PTY_SLAVE_MAJOR 136

DEFINE_MUTEX(devpts_mutex);

int pty_total_limit = 4096;   // system-wide
int pty_reserved_count = 1024; // kept for instances of the initial mount namespace
static atomic_t pty_in_use = ATOMIC_INIT(0);
// FIXME: "kernel/pty/max", "reserve" and "nr" join /proc/sys with the sysctl tree.

int pty_in_use_count(void) { return atomic_read(&pty_in_use); }

static inline devpts_instance *DEVPTS_SB(super_block *sb) { return (devpts_instance *)sb->s_fs_info; }

static kuid_t devpts_make_uid(uid_t uid) { return make_kuid(current_user_ns(), uid); }
static kgid_t devpts_make_gid(gid_t gid) { return make_kgid(current_user_ns(), gid); }
static const devpts_id_map devpts_ids = {.make_uid = devpts_make_uid, .make_gid = devpts_make_gid};

// ---- finding the instance behind a ptmx file ----

// Steps from /dev/ptmx to the "pts" entry beside it, across mounts; the
// result must be the root of a mounted devpts instance.
static int devpts_ptmx_path(path *p)
{
    dentry *parent = dget_parent(p->dentry);
    dentry *child = lookup_one_len_unlocked("pts", parent, 3);
    dput(parent);
    if (IS_ERR(child))
        return (int)PTR_ERR(child);
    dput(p->dentry);
    p->dentry = child;
    if (d_really_is_negative(child))
        return -ENODEV;
    int err = follow_down(p);
    if (err < 0)
        return err;
    super_block *sb = p->mnt->mnt_sb;
    if (sb->s_magic != DEVPTS_MAGIC || p->mnt->mnt_root != sb->s_root)
        return -ENODEV;
    return 0;
}

devpts_instance *devpts_acquire(file *filp)
{
    path p = filp->f_path;
    path_get(&p);
    devpts_instance *result;
    if (p.mnt->mnt_sb->s_magic != DEVPTS_MAGIC) {
        int err = devpts_ptmx_path(&p);
        if (err) {
            result = (devpts_instance *)ERR_PTR(err);
            goto out;
        }
    }
    {
        super_block *sb = p.mnt->mnt_sb;
        atomic_inc(&sb->s_active); // the pair keeps the instance alive
        result = DEVPTS_SB(sb);
    }
out:
    path_put(&p);
    return result;
}

void devpts_release(devpts_instance *fsi) { deactivate_super(fsi->sb); }

vfsmount *devpts_mntget(file *filp, devpts_instance *fsi)
{
    path p = filp->f_path;
    path_get(&p);
    // A bind mount of the node itself: walk up to the mount that holds it.
    while (p.dentry == p.mnt->mnt_root)
        if (follow_up(&p) == 0)
            break;
    int err = 0;
    if (p.mnt->mnt_sb->s_magic != DEVPTS_MAGIC || DEVPTS_SB(p.mnt->mnt_sb) != fsi)
        err = devpts_ptmx_path(&p);
    dput(p.dentry);
    if (!err && DEVPTS_SB(p.mnt->mnt_sb) == fsi)
        return p.mnt;
    mntput(p.mnt);
    return (vfsmount *)ERR_PTR(err ? err : -ENODEV);
}

// ---- indexes ----

int devpts_new_index(devpts_instance *fsi)
{
    int limit = pty_total_limit - (fsi->mount_opts.reserve ? 0 : pty_reserved_count);
    if (atomic_inc_return(&pty_in_use) >= limit) {
        atomic_dec(&pty_in_use);
        return -ENOSPC;
    }
    // An instance limited to 0 terminals gets none (the allocator would read
    // an upper bound of -1 as no bound at all).
    if (fsi->mount_opts.max <= 0) {
        atomic_dec(&pty_in_use);
        return -ENOSPC;
    }
    int index = ida_alloc_max(&fsi->allocated_ptys, (unsigned int)fsi->mount_opts.max - 1, GFP_KERNEL);
    if (index < 0) {
        atomic_dec(&pty_in_use);
        return index;
    }
    return index;
}

void devpts_kill_index(devpts_instance *fsi, int idx)
{
    ida_free(&fsi->allocated_ptys, (unsigned int)idx);
    atomic_dec(&pty_in_use);
}

// ---- nodes ----

static void devpts_set_times(inode *inode)
{
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
}

dentry *devpts_pty_new(devpts_instance *fsi, int idx, void *priv)
{
    super_block *sb = fsi->sb;
    dentry *root = sb->s_root;
    devpts_mount_opts *opts = &fsi->mount_opts;

    inode *inode = new_inode(sb);
    if (!inode)
        return (dentry *)ERR_PTR(-ENOMEM);
    inode->i_ino = (unsigned long)idx + DEVPTS_FIRST_PTY_INO;
    inode->i_uid = opts->setuid ? opts->uid : current_fsuid();
    inode->i_gid = opts->setgid ? opts->gid : current_fsgid();
    devpts_set_times(inode);
    init_special_inode(inode, S_IFCHR | opts->mode, MKDEV(UNIX98_PTY_SLAVE_MAJOR, (unsigned)idx));

    char name[16];
    snprintf(name, sizeof(name), "%d", idx);
    inode_lock(d_inode(root));
    dentry *node = d_alloc_name(root, name);
    if (node) {
        node->d_fsdata = priv;
        d_add(node, inode); // the allocation's reference is the node's
    } else {
        iput(inode);
        node = (dentry *)ERR_PTR(-ENOMEM);
    }
    inode_unlock(d_inode(root));
    // FIXME: audit and file-system notification of the new node come with
    // those subsystems.
    return node;
}

void *devpts_get_priv(dentry *dentry)
{
    if (dentry->d_sb->s_magic != DEVPTS_MAGIC)
        return nullptr;
    return dentry->d_fsdata;
}

void devpts_pty_kill(dentry *dentry)
{
    WARN_ON_ONCE(dentry->d_sb->s_magic != DEVPTS_MAGIC);
    inode *dir = d_inode(dentry->d_parent);
    inode_lock(dir);
    dentry->d_fsdata = nullptr;
    drop_nlink(d_inode(dentry));
    d_drop(dentry);
    inode_unlock(dir);
    dput(dentry); // the reference taken at creation
}

// ---- super block ----

// Creates the instance's "ptmx" node (root's inode lock held).
static int mknod_ptmx(super_block *sb)
{
    devpts_instance *fsi = DEVPTS_SB(sb);
    dentry *root = sb->s_root;
    if (fsi->ptmx_dentry)
        return 0;
    dentry *dentry = d_alloc_name(root, "ptmx");
    if (!dentry) {
        pr_err("devpts: Unable to alloc dentry for ptmx node\n");
        return -ENOMEM;
    }
    inode *inode = new_inode(sb);
    if (!inode) {
        pr_err("devpts: Unable to alloc inode for ptmx node\n");
        dput(dentry);
        return -ENOMEM;
    }
    inode->i_ino = DEVPTS_PTMX_INO;
    devpts_set_times(inode);
    inode->i_uid = current_fsuid();
    inode->i_gid = current_fsgid();
    init_special_inode(inode, S_IFCHR | fsi->mount_opts.ptmxmode, MKDEV(5, 2));
    d_add(dentry, inode);
    fsi->ptmx_dentry = dentry;
    return 0;
}

static void update_ptmx_mode(devpts_instance *fsi)
{
    if (fsi->ptmx_dentry) {
        inode *inode = d_inode(fsi->ptmx_dentry);
        inode->i_mode = S_IFCHR | fsi->mount_opts.ptmxmode;
    }
}

static bool in_initial_mount_ns(void)
{
    return current->nsproxy && current->nsproxy->mnt_ns == init_task.nsproxy->mnt_ns;
}

static int devpts_remount(super_block *sb, int *flags, char *data)
{
    devpts_instance *fsi = DEVPTS_SB(sb);
    int err = devpts_parse_options(data, true, false, &fsi->mount_opts, &devpts_ids);
    // The reset to defaults may have changed the node's mode even on failure.
    update_ptmx_mode(fsi);
    return err;
}

static int devpts_show_options(seq_file *seq, dentry *root)
{
    devpts_instance *fsi = DEVPTS_SB(root->d_sb);
    devpts_mount_opts *opts = &fsi->mount_opts;
    char buf[96];
    (void)devpts_format_options(buf, sizeof(buf), opts, from_kuid_munged(&init_user_ns, opts->uid),
                                from_kgid_munged(&init_user_ns, opts->gid)); // buf holds the text
    seq_puts(seq, buf);
    return 0;
}

static const super_operations devpts_sops = {
    .statfs = simple_statfs,
    .remount_fs = devpts_remount,
    .show_options = devpts_show_options,
};

static int devpts_fill_super(super_block *s, void *data, int silent)
{
    s->s_iflags &= ~SB_I_NODEV; // its device nodes open even in a user-namespace mount
    s->s_blocksize = 1024;
    s->s_blocksize_bits = 10;
    s->s_magic = DEVPTS_MAGIC;
    s->s_op = &devpts_sops;
    s->s_d_op = &simple_dentry_operations;
    s->s_time_gran = 1;

    devpts_instance *fsi = (devpts_instance *)kzalloc(sizeof(*fsi), GFP_KERNEL);
    if (!fsi)
        return -ENOMEM;
    ida_init(&fsi->allocated_ptys);
    fsi->sb = s;
    s->s_fs_info = fsi;

    int error = devpts_parse_options((char *)data, false, in_initial_mount_ns(), &fsi->mount_opts,
                                     &devpts_ids);
    if (error)
        return error;

    inode *inode = new_inode(s);
    if (!inode)
        return -ENOMEM;
    inode->i_ino = DEVPTS_ROOT_INO;
    devpts_set_times(inode);
    inode->i_mode = S_IFDIR | S_IRUSR | S_IWUSR | S_IXUGO | S_IRUGO;
    inode->i_op = &simple_dir_inode_operations;
    inode->i_fop = &simple_dir_operations;
    set_nlink(inode, 2);

    s->s_root = d_make_root(inode);
    if (!s->s_root) {
        pr_err("devpts: get root dentry failed\n");
        return -ENOMEM;
    }

    inode_lock(d_inode(s->s_root));
    error = mknod_ptmx(s);
    inode_unlock(d_inode(s->s_root));
    if (error) {
        dput(s->s_root);
        s->s_root = nullptr;
        return -ENOMEM;
    }
    return 0;
}

static dentry *devpts_mount(file_system_type *fs_type, int flags, const char *dev_name, void *data)
{
    return mount_nodev(fs_type, flags, data, devpts_fill_super);
}

static void devpts_kill_sb(super_block *sb)
{
    devpts_instance *fsi = DEVPTS_SB(sb);
    if (fsi)
        ida_destroy(&fsi->allocated_ptys);
    kfree(fsi);
    sb->s_fs_info = nullptr;
    kill_litter_super(sb);
}

static file_system_type devpts_fs_type = {
    .name = "devpts",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = devpts_mount,
    .kill_sb = devpts_kill_sb,
};

static int init_devpts_fs(void)
{
    int err = register_filesystem(&devpts_fs_type);
    // FIXME: the kernel/pty sysctl table is registered here once the sysctl
    // tree exists.
    return err;
}
fs_initcall(init_devpts_fs);
