// debugfs: the super block shared by every mount, the mount options, and
// the creation and removal of entries. Every created entry holds one pin of
// the internal mount so that the tree outlives user mounts; removal drops it.
#include "internal.h"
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
#include <ovrel/mount.h>
#include <ovrel/namei.h>
#include <ovrel/path.h>
#include <ovrel/printk.h>
#include <ovrel/seq_file.h>
#include <ovrel/slab.h>
#include <ovrel/stat.h>
#include <ovrel/string.h>
#include <ovrel/sysfs.h>
#include <ovrel/user_namespace.h>

#define DEBUGFS_DEFAULT_MODE 0700

// The internal mount and its pin count, handed together to simple_pin_fs and simple_release_fs.
// The pointer may be used only while a pin is held.
static vfsmount *debugfs_mount;
static int debugfs_mount_count;
// Set only once registration in debugfs_init has succeeded; creators and debugfs_lookup refuse to
// work before that.
static bool debugfs_registered;
// Two independent permissions: the API bit gates debugfs_start_creating, the mount bit gates
// debugfs_init. debugfs_kernel may replace both from the boot command line.
static unsigned int debugfs_allow = DEBUGFS_ALLOW_API | DEBUGFS_ALLOW_MOUNT;

// FIXME: the lockdown test against debugfs joins these paths with the
// kernel lockdown policy; until then the kernel is never locked down.
static bool debugfs_locked_down(void) { return false; }

static int debugfs_setattr(user_namespace *mnt_userns, dentry *dentry, iattr *ia)
{
    if ((ia->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID)) && debugfs_locked_down())
        return -EPERM;
    return simple_setattr(mnt_userns, dentry, ia);
}

static const inode_operations debugfs_file_inode_operations = {.setattr = debugfs_setattr};
static const inode_operations debugfs_dir_inode_operations = {.lookup = simple_lookup, .setattr = debugfs_setattr};
static const inode_operations debugfs_symlink_inode_operations = {.get_link = simple_get_link,
                                                                  .setattr = debugfs_setattr};

// Callers must still set the mode and the operations before d_instantiate makes the inode
// reachable. Returns null when no inode can be allocated.
static inode *debugfs_get_inode(super_block *sb)
{
    inode *inode = new_inode(sb);
    if (inode) {
        inode->i_ino = get_next_ino();
        inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
    }
    return inode;
}

// Parses "uid=", "gid=" and "mode=" into opts; unknown options are ignored.
static int debugfs_parse_options(char *data, debugfs_mount_opts *opts)
{
    char *p;
    // strsep cuts data in place and sets it to null after the last token, which ends the loop. A
    // null data means no options and returns 0.
    while (data && (p = strsep(&data, ",")) != nullptr) {
        // Stray commas yield empty tokens: "uid=0,,mode=700" gives "uid=0", "" and "mode=700".
        if (!*p)
            continue;
        unsigned int v;
        if (!strncmp(p, "uid=", 4)) {
            if (kstrtouint(p + 4, 10, &v))
                return -EINVAL;
            // The number is read in the caller's user namespace and stored as a kernel id; an id
            // with no mapping there is rejected.
            kuid_t uid = make_kuid(current_user_ns(), v);
            if (!uid_valid(uid))
                return -EINVAL;
            opts->uid = __kuid_val(uid);
            opts->opts |= DEBUGFS_OPT_UID;
        } else if (!strncmp(p, "gid=", 4)) {
            if (kstrtouint(p + 4, 10, &v))
                return -EINVAL;
            kgid_t gid = make_kgid(current_user_ns(), v);
            if (!gid_valid(gid))
                return -EINVAL;
            opts->gid = __kgid_val(gid);
            opts->opts |= DEBUGFS_OPT_GID;
        } else if (!strncmp(p, "mode=", 5)) {
            if (kstrtouint(p + 5, 8, &v))
                return -EINVAL;
            // The value is octal and the mask drops any file type bits, so "mode=100755" stores
            // 0755.
            opts->mode = (u16)(v & S_IALLUGO);
            opts->opts |= DEBUGFS_OPT_MODE;
        } else {
            // The token is only recorded; parsing goes on and can still return 0.
            opts->opts |= DEBUGFS_OPT_UNKNOWN;
        }
    }
    return 0;
}

// Applies the given options to the root inode (all of them at mount).
static void debugfs_apply_options(super_block *sb, bool remount)
{
    debugfs_mount_opts *opts = (debugfs_mount_opts *)sb->s_fs_info;
    inode *root = d_inode(sb->s_root);
    // A first mount applies every value, defaults included; a remount touches only what its option
    // bits name. The type bits survive: a root of 040755 with mode 0700 becomes 040700.
    if (!remount || (opts->opts & DEBUGFS_OPT_MODE))
        root->i_mode = (umode_t)((root->i_mode & ~S_IALLUGO) | opts->mode);
    if (!remount || (opts->opts & DEBUGFS_OPT_UID))
        root->i_uid = KUIDT_INIT(opts->uid);
    if (!remount || (opts->opts & DEBUGFS_OPT_GID))
        root->i_gid = KGIDT_INIT(opts->gid);
}

static int debugfs_remount(super_block *sb, int *flags, char *data)
{
    debugfs_mount_opts *opts = (debugfs_mount_opts *)sb->s_fs_info;
    opts->mode = DEBUGFS_DEFAULT_MODE;
    // Clearing the bits makes debugfs_apply_options see only the options named in this remount,
    // not those of an earlier one. The stored uid and gid are kept.
    opts->opts = 0;
    int err = debugfs_parse_options(data, opts);
    if (err)
        return err;
    debugfs_apply_options(sb, true);
    return 0;
}

static int debugfs_show_options(seq_file *m, dentry *root)
{
    debugfs_mount_opts *opts = (debugfs_mount_opts *)root->d_sb->s_fs_info;
    // Only values that differ from the defaults are shown: a uid or gid of 0 and a mode of 0700
    // print nothing.
    if (opts->uid)
        seq_printf(m, ",uid=%u", from_kuid_munged(&init_user_ns, KUIDT_INIT(opts->uid)));
    if (opts->gid)
        seq_printf(m, ",gid=%u", from_kgid_munged(&init_user_ns, KGIDT_INIT(opts->gid)));
    if (opts->mode != DEBUGFS_DEFAULT_MODE)
        seq_printf(m, ",mode=%o", opts->mode);
    return 0;
}

static void debugfs_free_inode(inode *inode)
{
    // Only symlinks own a separately allocated string, the copy made by debugfs_create_symlink. It
    // goes together with the inode because path walks may still read it until then.
    if (S_ISLNK(inode->i_mode))
        kfree(inode->i_link);
    free_inode_nonrcu(inode);
}

static const super_operations debugfs_super_operations = {
    .free_inode = debugfs_free_inode,
    .statfs = simple_statfs,
    .remount_fs = debugfs_remount,
    .show_options = debugfs_show_options,
};

// d_fsdata holds one of two things. With the tag bit set it is a pointer to the creator's
// file_operations, which debugfs does not own. Without it, it is an allocated debugfs_fsdata, or
// null for directories and symlinks, where kfree does nothing.
static void debugfs_release_dentry(dentry *dentry)
{
    uintptr_t fsd = (uintptr_t)dentry->d_fsdata;
    if (fsd & DEBUGFS_FSDATA_IS_REAL_FOPS_BIT)
        return;
    kfree((void *)fsd);
}

// Relies on d_fsdata being the untagged debugfs_fsdata that debugfs_create_automount stored; the
// callback receives the creator's data from i_private.
static vfsmount *debugfs_automount(path *path)
{
    debugfs_fsdata *fsd = (debugfs_fsdata *)path->dentry->d_fsdata;
    return fsd->automount(path->dentry, d_inode(path->dentry)->i_private);
}

// always_delete_dentry keeps unused names, such as failed lookups, out of the cache. Created
// entries stay because their creation reference is not dropped until removal.
static const dentry_operations debugfs_dops = {
    .d_delete = always_delete_dentry,
    .d_release = debugfs_release_dentry,
    .d_automount = debugfs_automount,
};

static int debugfs_fill_super(super_block *sb, void *data, int silent)
{
    static const tree_entry debug_files[] = {{""}};
    debugfs_mount_opts *opts = (debugfs_mount_opts *)kzalloc(sizeof(*opts), GFP_KERNEL);
    if (!opts)
        return -ENOMEM;
    opts->mode = DEBUGFS_DEFAULT_MODE;
    // Stored before anything can fail, so the super block owns opts from here on and
    // debugfs_kill_sb frees it on the error paths too.
    sb->s_fs_info = opts;
    int err = debugfs_parse_options((char *)data, opts);
    if (err)
        return err;
    err = simple_fill_super(sb, DEBUGFS_MAGIC, debug_files);
    if (err)
        return err;
    // Must follow simple_fill_super, which installs its own super operations and creates the root
    // that debugfs_apply_options changes.
    sb->s_op = &debugfs_super_operations;
    sb->s_d_op = &debugfs_dops;
    debugfs_apply_options(sb, false);
    return 0;
}

static dentry *debugfs_mount_fs(file_system_type *type, int flags, const char *dev_name, void *data)
{
    // mount_single keeps a single super block for the type, so user mounts and the internal mount
    // show the same tree.
    return mount_single(type, flags, data, debugfs_fill_super);
}

static void debugfs_kill_sb(super_block *sb)
{
    kfree(sb->s_fs_info);
    sb->s_fs_info = nullptr;
    kill_litter_super(sb);
}

static file_system_type debug_fs_type = {
    .name = "debugfs",
    .mount = debugfs_mount_fs,
    .kill_sb = debugfs_kill_sb,
};

// The common start of every creator: the negative dentry to fill with the
// parent's inode locked and a pin of the internal mount held, or an error.
static dentry *debugfs_start_creating(const char *name, dentry *parent)
{
    if (!(debugfs_allow & DEBUGFS_ALLOW_API))
        return (dentry *)ERR_PTR(-EPERM);
    if (!debugfs_initialized())
        return (dentry *)ERR_PTR(-ENOENT);
    pr_debug("debugfs: creating file '%s'\n", name);
    // An error from creating the parent is passed straight through, so callers may chain creations
    // without checking each one.
    if (IS_ERR(parent))
        return parent;
    // The pin comes before debugfs_mount is read below, since simple_pin_fs is what sets that
    // pointer on first use.
    int error = simple_pin_fs(&debug_fs_type, &debugfs_mount, &debugfs_mount_count);
    if (error) {
        pr_err("debugfs: Unable to pin filesystem for file '%s'\n", name);
        return (dentry *)ERR_PTR(error);
    }
    if (!parent)
        parent = debugfs_mount->mnt_root;
    inode_lock(d_inode(parent));
    dentry *dentry;
    // A directory removed before its lock was taken must not gain new children.
    if (IS_DEADDIR(d_inode(parent)))
        dentry = (struct dentry *)ERR_PTR(-ENOENT);
    else
        dentry = lookup_one_len(name, parent, (int)strlen(name));
    if (!IS_ERR(dentry) && d_really_is_positive(dentry)) {
        if (d_is_dir(dentry))
            pr_err("debugfs: Directory '%s' with parent '%s' already present!\n", name,
                   parent->d_name.name);
        else
            pr_err("debugfs: File '%s' in directory '%s' already present!\n", name, parent->d_name.name);
        // The lookup returned a reference to the existing entry; it is dropped because the caller
        // gets only the error.
        dput(dentry);
        dentry = (struct dentry *)ERR_PTR(-EEXIST);
    }
    // Every failure after the pin ends here with lock and pin undone, so callers that receive an
    // error have nothing to release.
    if (IS_ERR(dentry)) {
        inode_unlock(d_inode(parent));
        simple_release_fs(&debugfs_mount, &debugfs_mount_count);
    }
    return dentry;
}

// Undoes debugfs_start_creating for a dentry that never got an inode. The unlock comes first
// because d_parent may not be read once dput could have freed the dentry.
static dentry *debugfs_failed_creating(dentry *dentry)
{
    inode_unlock(d_inode(dentry->d_parent));
    dput(dentry);
    simple_release_fs(&debugfs_mount, &debugfs_mount_count);
    return (struct dentry *)ERR_PTR(-ENOMEM);
}

// Publishes the filled dentry; its reference becomes the entry's own.
static dentry *debugfs_end_creating(dentry *dentry)
{
    inode_unlock(d_inode(dentry->d_parent));
    return dentry;
}

static dentry *debugfs_create_file_common(const char *name, umode_t mode, dentry *parent, void *data,
                                          const file_operations *proxy_fops, const file_operations *real_fops)
{
    // Callers may pass bare permissions: 0644 becomes 0100644. A mode carrying another type, such
    // as a directory, hits the BUG_ON.
    if (!(mode & S_IFMT))
        mode |= S_IFREG;
    BUG_ON(!S_ISREG(mode));
    dentry *dentry = debugfs_start_creating(name, parent);
    if (IS_ERR(dentry))
        return dentry;
    inode *inode = debugfs_get_inode(dentry->d_sb);
    if (!inode) {
        pr_err("debugfs: out of free dentries, can not create file '%s'\n", name);
        return debugfs_failed_creating(dentry);
    }
    inode->i_mode = mode;
    inode->i_private = data;
    inode->i_op = &debugfs_file_inode_operations;
    // Without operations from the creator there is nothing to proxy, so the file gets the no-op
    // operations.
    inode->i_fop = real_fops ? proxy_fops : &debugfs_noop_file_operations;
    // The tag marks a file with no debugfs_fsdata yet. With null real_fops the word is the tag
    // alone, so release still skips kfree.
    dentry->d_fsdata = (void *)((uintptr_t)real_fops | DEBUGFS_FSDATA_IS_REAL_FOPS_BIT);
    // The inode and d_fsdata must be complete by now, since this makes the entry visible to
    // lookups.
    d_instantiate(dentry, inode);
    // FIXME: the creation event goes to file-system notification watchers
    // once those exist.
    return debugfs_end_creating(dentry);
}

dentry *debugfs_create_file(const char *name, umode_t mode, dentry *parent, void *data,
                            const file_operations *fops)
{
    return debugfs_create_file_common(name, mode, parent, data, &debugfs_full_proxy_file_operations, fops);
}

dentry *debugfs_create_file_unsafe(const char *name, umode_t mode, dentry *parent, void *data,
                                   const file_operations *fops)
{
    return debugfs_create_file_common(name, mode, parent, data, &debugfs_open_proxy_file_operations, fops);
}

void debugfs_create_file_size(const char *name, umode_t mode, dentry *parent, void *data,
                              const file_operations *fops, loff_t file_size)
{
    // A failed creation is not reported to the caller; the size is simply not set.
    dentry *de = debugfs_create_file(name, mode, parent, data, fops);
    if (!IS_ERR(de))
        d_inode(de)->i_size = file_size;
}

dentry *debugfs_create_dir(const char *name, dentry *parent)
{
    dentry *dentry = debugfs_start_creating(name, parent);
    if (IS_ERR(dentry))
        return dentry;
    inode *inode = debugfs_get_inode(dentry->d_sb);
    if (!inode) {
        pr_err("debugfs: out of free dentries, can not create directory '%s'\n", name);
        return debugfs_failed_creating(dentry);
    }
    inode->i_mode = S_IFDIR | S_IRWXU | S_IRUGO | S_IXUGO;
    inode->i_op = &debugfs_dir_inode_operations;
    inode->i_fop = &simple_dir_operations;
    inc_nlink(inode); // "." as well
    d_instantiate(dentry, inode);
    // The child's ".." is a link to the parent, whose inode is still locked here.
    inc_nlink(d_inode(dentry->d_parent));
    return debugfs_end_creating(dentry);
}

dentry *debugfs_create_automount(const char *name, dentry *parent, debugfs_automount_t f, void *data)
{
    dentry *dentry = debugfs_start_creating(name, parent);
    if (IS_ERR(dentry))
        return dentry;
    debugfs_fsdata *fsd = (debugfs_fsdata *)kzalloc(sizeof(*fsd), GFP_KERNEL);
    if (!fsd) {
        debugfs_failed_creating(dentry);
        return (struct dentry *)ERR_PTR(-ENOMEM);
    }
    fsd->automount = f;
    inode *inode = debugfs_get_inode(dentry->d_sb);
    if (!inode) {
        pr_err("debugfs: out of free dentries, can not create automount '%s'\n", name);
        kfree(fsd);
        return debugfs_failed_creating(dentry);
    }
    make_empty_dir_inode(inode);
    inode->i_flags |= S_AUTOMOUNT;
    inode->i_private = data;
    // Stored without the tag bit, which is how debugfs_release_dentry knows to free it.
    dentry->d_fsdata = fsd; // freed with the dentry
    d_instantiate(dentry, inode);
    inc_nlink(d_inode(dentry->d_parent));
    return debugfs_end_creating(dentry);
}

dentry *debugfs_create_symlink(const char *name, dentry *parent, const char *target)
{
    // Copied before the parent is locked and the mount pinned, so running out of memory here needs
    // no unwinding. Until i_link is set, each error path must free the copy itself.
    char *link = kstrdup(target, GFP_KERNEL);
    if (!link)
        return (dentry *)ERR_PTR(-ENOMEM);
    dentry *dentry = debugfs_start_creating(name, parent);
    if (IS_ERR(dentry)) {
        kfree(link);
        return dentry;
    }
    inode *inode = debugfs_get_inode(dentry->d_sb);
    if (!inode) {
        pr_err("debugfs: out of free dentries, can not create symlink '%s'\n", name);
        kfree(link);
        return debugfs_failed_creating(dentry);
    }
    inode->i_mode = S_IFLNK | S_IRWXUGO;
    inode->i_op = &debugfs_symlink_inode_operations;
    inode->i_link = link; // freed with the inode
    d_instantiate(dentry, inode);
    return debugfs_end_creating(dentry);
}

bool debugfs_initialized(void) { return debugfs_registered; }

// Returns a referenced dentry that the caller must dput, or null for a missing name and for every
// error alike.
dentry *debugfs_lookup(const char *name, dentry *parent)
{
    if (IS_ERR_OR_NULL(name) || IS_ERR(parent) || !debugfs_initialized() || !debugfs_mount)
        return nullptr;
    if (!parent)
        parent = debugfs_mount->mnt_root;
    // The unlocked variant takes the parent's inode lock itself when needed, so the caller must
    // not hold it.
    dentry *dentry = lookup_one_len_unlocked(name, parent, (int)strlen(name));
    if (IS_ERR(dentry))
        return nullptr;
    if (!d_really_is_positive(dentry)) {
        dput(dentry);
        return nullptr;
    }
    return dentry;
}

// Waits until no operation runs on a removed regular file any more.
static void debugfs_remove_wait(dentry *dentry)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST); // see the unlink before the private word
    uintptr_t fsd = (uintptr_t)__atomic_load_n(&dentry->d_fsdata, __ATOMIC_ACQUIRE);
    if (fsd & DEBUGFS_FSDATA_IS_REAL_FOPS_BIT)
        return; // never opened: nobody to wait for
    debugfs_fsdata *fsdata = (debugfs_fsdata *)fsd;
    // Drops the initial reference. If operations are still running, the last one to finish
    // completes active_users_drained; only then may the creator free its data.
    if (!refcount_dec_and_test(&fsdata->active_users))
        wait_for_completion(&fsdata->active_users_drained);
}

static void debugfs_remove_one(dentry *victim)
{
    if (d_is_reg(victim))
        debugfs_remove_wait(victim);
    // Returns the pin taken when this entry was created, once per removed entry.
    simple_release_fs(&debugfs_mount, &debugfs_mount_count);
}

void debugfs_remove(dentry *dentry)
{
    if (IS_ERR_OR_NULL(dentry))
        return;
    // This temporary pin keeps the mount alive while the callbacks drop the entries' own pins,
    // perhaps the last ones.
    if (simple_pin_fs(&debug_fs_type, &debugfs_mount, &debugfs_mount_count))
        return; // the entry's own pin keeps the mount: this cannot fail
    simple_recursive_removal(dentry, debugfs_remove_one);
    simple_release_fs(&debugfs_mount, &debugfs_mount_count);
}

void debugfs_lookup_and_remove(const char *name, dentry *parent)
{
    dentry *dentry = debugfs_lookup(name, parent);
    if (!dentry)
        return;
    debugfs_remove(dentry);
    // Returns the reference from debugfs_lookup; debugfs_remove does not consume it.
    dput(dentry);
}

// A missing or empty value enables everything; an unrecognised word leaves the current setting as
// it is.
static int __init debugfs_kernel(char *str)
{
    if (str && !strcmp(str, "on"))
        debugfs_allow = DEBUGFS_ALLOW_API | DEBUGFS_ALLOW_MOUNT;
    else if (str && !strcmp(str, "no-mount"))
        debugfs_allow = DEBUGFS_ALLOW_API;
    else if (str && !strcmp(str, "off"))
        debugfs_allow = 0;
    else if (!str || !*str)
        debugfs_allow = DEBUGFS_ALLOW_API | DEBUGFS_ALLOW_MOUNT;
    return 0;
}
early_param("debugfs", debugfs_kernel);

static int __init debugfs_init(void)
{
    // Returning here leaves debugfs_registered false, so creators then fail and lookups return
    // null.
    if (!(debugfs_allow & DEBUGFS_ALLOW_MOUNT))
        return -EPERM;
    int retval = sysfs_create_mount_point(kernel_kobj, "debug");
    if (retval)
        return retval;
    retval = register_filesystem(&debug_fs_type);
    if (retval)
        sysfs_remove_mount_point(kernel_kobj, "debug");
    else
        debugfs_registered = true;
    return retval;
}
postcore_initcall(debugfs_init); // after /sys/kernel exists

dentry *debugfs_rename(dentry *old_dir, dentry *old_dentry, dentry *new_dir, const char *new_name)
{
    if (IS_ERR(old_dir))
        return old_dir;
    if (IS_ERR(new_dir))
        return new_dir;
    if (IS_ERR_OR_NULL(old_dentry))
        return old_dentry;
    // Locks both directories; trap is the child of one through which the other is reached, if they
    // are nested. Moving it, or replacing it, would create a loop.
    dentry *trap = lock_rename(new_dir, old_dir);
    dentry *dentry = nullptr;
    int error = -EINVAL;
    // Source and target must be real, the source may not be the trap or a
    // mount point, and the new name must be free.
    if (d_really_is_negative(old_dir) || d_really_is_negative(new_dir) || d_really_is_negative(old_dentry) ||
        old_dentry == trap || d_mountpoint(old_dentry))
        goto exit;
    dentry = lookup_one_len(new_name, new_dir, (int)strlen(new_name));
    if (IS_ERR(dentry)) {
        error = (int)PTR_ERR(dentry);
        // Cleared so that the exit path does not call dput on an error pointer.
        dentry = nullptr;
        goto exit;
    }
    if (dentry == trap || d_really_is_positive(dentry))
        goto exit;
    {
        name_snapshot old_name;
        take_dentry_name_snapshot(&old_name, old_dentry);
        error = simple_rename(&init_user_ns, d_inode(old_dir), old_dentry, d_inode(new_dir), dentry, 0);
        if (error) {
            release_dentry_name_snapshot(&old_name);
            goto exit;
        }
        // old_dentry takes over the new name and parent, so the caller's pointer stays valid and
        // is what gets returned.
        d_move(old_dentry, dentry);
        // FIXME: the move events go to file-system notification watchers
        // (with old_name) once those exist.
        release_dentry_name_snapshot(&old_name);
    }
    unlock_rename(new_dir, old_dir);
    // Drops the lookup's reference to the negative dentry that held the new name.
    dput(dentry);
    return old_dentry;
exit:
    if (dentry)
        dput(dentry);
    unlock_rename(new_dir, old_dir);
    return (struct dentry *)ERR_PTR(error);
}
