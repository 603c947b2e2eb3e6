// tracefs: the super block shared by every mount, its options (the group
// option reaches every inode of the tree), the creators used by the trace
// core, and the "instances" directory whose mkdir and rmdir go to the trace
// core's callbacks. Files are not wrapped in removal proxies: the trace core
// holds its own references.
#include <ovrel/tracefs.h>
#include <ovrel/bug.h>
#include <ovrel/cred.h>
#include <ovrel/dcache.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/fs_masks.h>
#include <ovrel/fs_super.h>
#include <ovrel/init.h>
#include <ovrel/kobject.h>
#include <ovrel/kstrtox.h>
#include <ovrel/libfs.h>
#include <ovrel/list.h>
#include <ovrel/mount.h>
#include <ovrel/namei.h>
#include <ovrel/printk.h>
#include <ovrel/seq_file.h>
#include <ovrel/slab.h>
#include <ovrel/spinlock.h>
#include <ovrel/stat.h>
#include <ovrel/string.h>
#include <ovrel/sysfs.h>
#include <ovrel/user_namespace.h>

// Keeps a tree of trace files in memory, with one mount and one pin count behind all in-kernel
// creators. Creating an entry runs tracefs_start_creating, which pins the file system, locks the
// parent and looks the name up; the new inode is then filled and tracefs_end_creating unlocks, or
// tracefs_failed_creating undoes the start. An entry keeps its pin until tracefs_remove takes it
// out. Mount options live in the super block's s_fs_info: parsing fills them in, applying copies
// them to the inodes.
#define TRACEFS_DEFAULT_MODE 0700

static vfsmount *tracefs_mount;
// Counts one pin for each created entry, plus short-lived ones during removal. The mount pointer
// above is valid only while this is above zero.
static int tracefs_mount_count;
static bool tracefs_registered;

// The trace core's instance callbacks, set once at boot.
static struct {
    int (*mkdir)(const char *name);
    int (*rmdir)(const char *name);
} tracefs_ops;

// FIXME: the lockdown test against tracefs joins these paths with the
// kernel lockdown policy; until then the kernel is never locked down.
static bool tracefs_locked_down(void) { return false; }

// Returning 0 reads as end of file, so a file created without operations looks empty.
static ssize_t default_read_file(file *file, char __user *buf, size_t count, loff_t *ppos) { return 0; }
static ssize_t default_write_file(file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    // Claims the whole write without touching buf; a smaller count would make writers try again
    // with the rest.
    return (ssize_t)count;
}
static loff_t noop_llseek_file(file *file, loff_t offset, int whence) { return file->f_pos; }

static const file_operations tracefs_file_operations = {
    .llseek = noop_llseek_file,
    .read = default_read_file,
    .write = default_write_file,
    .open = simple_open,
};

// A copy of the dentry's name that stays valid while its locks are dropped.
static char *tracefs_name_copy(dentry *dentry)
{
    return kstrndup((const char *)dentry->d_name.name, dentry->d_name.len, GFP_KERNEL);
}

// The requested mode and the user namespace are not used: the callback gets the name alone, and
// its result goes back to the caller. The VFS calls this with dir locked and expects it locked on
// return, whatever the callback answers.
static int tracefs_syscall_mkdir(user_namespace *mnt_userns, inode *dir, dentry *dentry, umode_t mode)
{
    char *name = tracefs_name_copy(dentry);
    if (!name)
        return -ENOMEM;
    // The callback creates the instance's tree inside this directory.
    inode_unlock(dir);
    int ret = tracefs_ops.mkdir(name);
    inode_lock(dir);
    kfree(name);
    return ret;
}

static int tracefs_syscall_rmdir(inode *dir, dentry *dentry)
{
    char *name = tracefs_name_copy(dentry);
    if (!name)
        return -ENOMEM;
    // The callback removes the whole instance tree, which takes these locks.
    inode_unlock(dir);
    inode_unlock(d_inode(dentry));
    int ret = tracefs_ops.rmdir(name);
    // Parent before child is the VFS lock order. The parent subclass tells the lock checker that
    // holding two inode locks of one class is intended here.
    inode_lock_nested(dir, I_MUTEX_PARENT);
    inode_lock(d_inode(dentry));
    kfree(name);
    return ret;
}

static const inode_operations tracefs_instance_dir_inode_operations = {
    .lookup = simple_lookup,
    .mkdir = tracefs_syscall_mkdir,
    .rmdir = tracefs_syscall_rmdir,
};

// Gives an inode with number and times only, or null when allocation fails. The creators set mode,
// owner and operations before d_instantiate makes it visible.
static inode *tracefs_get_inode(super_block *sb)
{
    inode *inode = new_inode(sb);
    if (inode) {
        inode->i_ino = get_next_ino();
        inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
    }
    return inode;
}

// Cuts data apart in place at the commas, so the string is used up by the call. Null data sets
// nothing, and empty pieces are skipped: "gid=7,,mode=750" stores gid 7 and mode 0750 and sets the
// GID and MODE bits. Numbers are decimal for the ids and octal for the mode; ids are translated
// from the caller's user namespace.
static int tracefs_parse_options(char *data, tracefs_mount_opts *opts)
{
    char *p;
    while (data && (p = strsep(&data, ",")) != nullptr) {
        if (!*p)
            continue;
        unsigned int v;
        if (!strncmp(p, "uid=", 4)) {
            if (kstrtouint(p + 4, 10, &v))
                return -EINVAL;
            kuid_t uid = make_kuid(current_user_ns(), v);
            if (!uid_valid(uid))
                return -EINVAL;
            opts->uid = __kuid_val(uid);
            opts->opts |= TRACEFS_OPT_UID;
        } else if (!strncmp(p, "gid=", 4)) {
            if (kstrtouint(p + 4, 10, &v))
                return -EINVAL;
            kgid_t gid = make_kgid(current_user_ns(), v);
            if (!gid_valid(gid))
                return -EINVAL;
            opts->gid = __kgid_val(gid);
            opts->opts |= TRACEFS_OPT_GID;
        } else if (!strncmp(p, "mode=", 5)) {
            if (kstrtouint(p + 5, 8, &v))
                return -EINVAL;
            // The mask drops file-type bits: "mode=100750" is stored as 0750.
            opts->mode = (u16)(v & S_IALLUGO);
            opts->opts |= TRACEFS_OPT_MODE;
        } else {
            // An unknown option is only recorded; parsing goes on and can still succeed.
            opts->opts |= TRACEFS_OPT_UNKNOWN;
        }
    }
    return 0;
}

// Gives the group to every inode below (and with) dir. Entries hold their
// own references, so the walk only needs each directory's child list
// steady while it looks at it.
static void tracefs_set_gid(dentry *dir, kgid_t gid)
    __no_thread_safety_analysis // d_lock is dropped and retaken around each sub-directory
{
    if (d_inode(dir))
        d_inode(dir)->i_gid = gid;
    dentry *pending = nullptr; // the reference to drop once dir's lock is let go
    spin_lock(&dir->d_lock);
    dentry *child;
    list_for_each_entry(child, &dir->d_subdirs, d_child)
    {
        // Cursors are placeholders that open directory readers put in the child list, not entries
        // of the tree.
        if (child->d_flags & DCACHE_DENTRY_CURSOR)
            continue;
        inode *inode = child->d_inode;
        if (!inode)
            continue;
        if (!d_is_dir(child)) {
            inode->i_gid = gid;
            continue;
        }
        // Our reference keeps child linked, so the walk goes on after it.
        dentry *held = dget(child);
        // The recursion takes other dentry locks and dput may sleep, so neither can run under this
        // spinlock.
        spin_unlock(&dir->d_lock);
        if (pending)
            dput(pending);
        tracefs_set_gid(held, gid);
        // This child is still the walk's position in the list. Its reference may go only after the
        // loop has stepped past it, which is why it is dropped at the next sub-directory or after
        // the loop.
        pending = held;
        spin_lock(&dir->d_lock);
    }
    spin_unlock(&dir->d_lock);
    if (pending)
        dput(pending);
}

// The first mount applies all three values, defaults included; a remount applies only those named
// in its option string, so "mode=755" leaves the owner and group alone. Mode and uid reach just
// the root inode, while the gid goes through the whole tree.
static void tracefs_apply_options(super_block *sb, bool remount)
{
    tracefs_mount_opts *opts = (tracefs_mount_opts *)sb->s_fs_info;
    inode *root = d_inode(sb->s_root);
    // Only the permission bits are replaced: a root of 040755 with mode 0700 becomes 040700 and
    // stays a directory.
    if (!remount || (opts->opts & TRACEFS_OPT_MODE))
        root->i_mode = (umode_t)((root->i_mode & ~S_IALLUGO) | opts->mode);
    if (!remount || (opts->opts & TRACEFS_OPT_UID))
        root->i_uid = KUIDT_INIT(opts->uid);
    if (!remount || (opts->opts & TRACEFS_OPT_GID))
        tracefs_set_gid(sb->s_root, KGIDT_INIT(opts->gid));
}

static int tracefs_remount(super_block *sb, int *flags, char *data)
{
    tracefs_mount_opts *opts = (tracefs_mount_opts *)sb->s_fs_info;
    // Clears the record of named options but not the stored values, so what earlier mounts set is
    // still shown by tracefs_show_options.
    opts->opts = 0;
    int err = tracefs_parse_options(data, opts);
    if (err)
        return err;
    tracefs_apply_options(sb, true);
    return 0;
}

// Prints only what differs from the defaults: uid 0, gid 0 and the default mode produce no text.
static int tracefs_show_options(seq_file *m, dentry *root)
{
    tracefs_mount_opts *opts = (tracefs_mount_opts *)root->d_sb->s_fs_info;
    if (opts->uid)
        seq_printf(m, ",uid=%u", from_kuid_munged(&init_user_ns, KUIDT_INIT(opts->uid)));
    if (opts->gid)
        seq_printf(m, ",gid=%u", from_kgid_munged(&init_user_ns, KGIDT_INIT(opts->gid)));
    if (opts->mode != TRACEFS_DEFAULT_MODE)
        seq_printf(m, ",mode=%o", opts->mode);
    return 0;
}

static const super_operations tracefs_super_operations = {
    .statfs = simple_statfs,
    .remount_fs = tracefs_remount,
    .show_options = tracefs_show_options,
};

static int tracefs_fill_super(super_block *sb, void *data, int silent)
{
    static const tree_entry trace_files[] = {{""}};
    tracefs_mount_opts *opts = (tracefs_mount_opts *)kzalloc(sizeof(*opts), GFP_KERNEL);
    if (!opts)
        return -ENOMEM;
    opts->mode = TRACEFS_DEFAULT_MODE;
    // From here the super block owns opts. The error returns below do not free it, because
    // tracefs_kill_sb does.
    sb->s_fs_info = opts;
    int err = tracefs_parse_options((char *)data, opts);
    if (err)
        return err;
    err = simple_fill_super(sb, TRACEFS_MAGIC, trace_files);
    if (err)
        return err;
    // Must follow simple_fill_super, which installs its own operations and would overwrite these.
    // It also creates s_root, which applying the options needs.
    sb->s_op = &tracefs_super_operations;
    tracefs_apply_options(sb, false);
    return 0;
}

static dentry *tracefs_mount_fs(file_system_type *type, int flags, const char *dev_name, void *data)
{
    // mount_single hands the same super block to every mount, so the fill function runs only when
    // that block is new.
    return mount_single(type, flags, data, tracefs_fill_super);
}

static void tracefs_kill_sb(super_block *sb)
{
    kfree(sb->s_fs_info);
    sb->s_fs_info = nullptr;
    // Also drops the references that keep the created dentries in memory although no disk backs
    // them.
    kill_litter_super(sb);
}

static file_system_type trace_fs_type = {
    .name = "tracefs",
    .mount = tracefs_mount_fs,
    .kill_sb = tracefs_kill_sb,
};

// The negative dentry to fill, the parent locked and a pin held; or null.
static dentry *tracefs_start_creating(const char *name, dentry *parent)
{
    pr_debug("tracefs: creating file '%s'\n", name);
    if (simple_pin_fs(&trace_fs_type, &tracefs_mount, &tracefs_mount_count))
        return nullptr;
    // The mount's root can be read only after the pin above, which may have just created the
    // mount.
    if (!parent)
        parent = tracefs_mount->mnt_root;
    inode_lock(d_inode(parent));
    dentry *dentry;
    // A parent already removed by rmdir can still be held by a caller; nothing may be added under
    // it.
    if (IS_DEADDIR(d_inode(parent)))
        dentry = (struct dentry *)ERR_PTR(-ENOENT);
    else
        dentry = lookup_one_len(name, parent, (int)strlen(name));
    // A dentry with an inode means the name is taken. The lookup's reference is given back before
    // the error replaces the pointer.
    if (!IS_ERR(dentry) && d_inode(dentry)) {
        dput(dentry);
        dentry = (struct dentry *)ERR_PTR(-EEXIST);
    }
    if (IS_ERR(dentry)) {
        inode_unlock(d_inode(parent));
        simple_release_fs(&tracefs_mount, &tracefs_mount_count);
        return nullptr;
    }
    return dentry;
}

static dentry *tracefs_failed_creating(dentry *dentry)
{
    inode_unlock(d_inode(dentry->d_parent));
    dput(dentry);
    simple_release_fs(&tracefs_mount, &tracefs_mount_count);
    return nullptr;
}

// Keeps both the lookup's reference and the pin: the first holds the entry in the dentry cache,
// the second holds the mount.
static dentry *tracefs_end_creating(dentry *dentry)
{
    inode_unlock(d_inode(dentry->d_parent));
    return dentry;
}

dentry *tracefs_create_file(const char *name, umode_t mode, dentry *parent, void *data,
                            const file_operations *fops)
{
    if (tracefs_locked_down())
        return nullptr;
    // A bare permission value means a regular file: 0640 becomes 0100640. Another file type stops
    // the kernel at the check below.
    if (!(mode & S_IFMT))
        mode |= S_IFREG;
    BUG_ON(!S_ISREG(mode));
    dentry *dentry = tracefs_start_creating(name, parent);
    if (!dentry)
        return nullptr;
    inode *inode = tracefs_get_inode(dentry->d_sb);
    if (!inode)
        return tracefs_failed_creating(dentry);
    struct inode *dir = d_inode(dentry->d_parent);
    inode->i_mode = mode;
    inode->i_fop = fops ? fops : &tracefs_file_operations;
    inode->i_private = data;
    // Taking owner and group from the parent lets entries made after a mount with a gid option
    // carry that group too.
    inode->i_uid = dir->i_uid;
    inode->i_gid = dir->i_gid;
    d_instantiate(dentry, inode);
    // FIXME: the creation event goes to file-system notification watchers
    // once those exist.
    return tracefs_end_creating(dentry);
}

static dentry *__create_dir(const char *name, dentry *parent, const inode_operations *ops)
{
    if (tracefs_locked_down())
        return nullptr;
    dentry *dentry = tracefs_start_creating(name, parent);
    if (!dentry)
        return nullptr;
    inode *inode = tracefs_get_inode(dentry->d_sb);
    if (!inode)
        return tracefs_failed_creating(dentry);
    struct inode *dir = d_inode(dentry->d_parent);
    inode->i_mode = S_IFDIR | S_IRWXU | S_IRGRP | S_IXGRP; // 0750
    inode->i_op = ops;
    inode->i_fop = &simple_dir_operations;
    inode->i_uid = dir->i_uid;
    inode->i_gid = dir->i_gid;
    // A new inode starts with one link; the directory's own "." makes it 2. The parent gains one
    // further down for the new "..".
    inc_nlink(inode);
    d_instantiate(dentry, inode);
    inc_nlink(dir);
    return tracefs_end_creating(dentry);
}

dentry *tracefs_create_dir(const char *name, dentry *parent)
{
    return __create_dir(name, parent, &simple_dir_inode_operations);
}

dentry *tracefs_create_instance_dir(const char *name, dentry *parent, int (*mkdir)(const char *name),
                                    int (*rmdir)(const char *name))
{
    // There is one pair of callbacks for the whole file system, so a second instance directory is
    // refused with a warning.
    if (WARN_ON(tracefs_ops.mkdir || tracefs_ops.rmdir))
        return nullptr;
    dentry *dentry = __create_dir(name, parent, &tracefs_instance_dir_inode_operations);
    if (!dentry)
        return nullptr;
    // Stored only once the directory exists, so a failed creation leaves the pair empty for
    // another try.
    tracefs_ops.mkdir = mkdir;
    tracefs_ops.rmdir = rmdir;
    return dentry;
}

// Called back for each entry taken out of the tree; gives back the pin that entry took when it was
// created.
static void tracefs_remove_one(dentry *victim)
{
    simple_release_fs(&tracefs_mount, &tracefs_mount_count);
}

void tracefs_remove(dentry *dentry)
{
    if (IS_ERR_OR_NULL(dentry))
        return;
    if (simple_pin_fs(&trace_fs_type, &tracefs_mount, &tracefs_mount_count))
        return; // the entry's own pin keeps the mount: this cannot fail
    // Each removed entry drops its pin during this call. The extra pin taken above keeps the mount
    // from going away in the middle of the walk.
    simple_recursive_removal(dentry, tracefs_remove_one);
    simple_release_fs(&tracefs_mount, &tracefs_mount_count);
}

bool tracefs_initialized(void) { return tracefs_registered; }

static int __init tracefs_init(void)
{
    // The directory to mount on comes first; without it the type is not registered and
    // tracefs_initialized stays false.
    if (sysfs_create_mount_point(kernel_kobj, "tracing"))
        return -EINVAL;
    int retval = register_filesystem(&trace_fs_type);
    if (!retval)
        tracefs_registered = true;
    return retval;
}
postcore_initcall(tracefs_init); // after /sys/kernel exists
