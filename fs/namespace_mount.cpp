// mount(2) and umount(2): one call that by its flag word makes a new mount,
// remounts, changes per-mount flags, binds, changes propagation or moves a
// mount; and unmounting with its force, lazy and expire modes.
#include "mount.h"
#include <ovrel/fs.h>
#include <ovrel/fs_super.h>
#include <ovrel/fs_context.h>
#include <ovrel/dcache.h>
#include <ovrel/namei.h>
#include <ovrel/path.h>
#include <ovrel/fs_struct.h>
#include <ovrel/mnt_namespace.h>
#include <ovrel/nsproxy.h>
#include <ovrel/user_namespace.h>
#include <ovrel/capability.h>
#include <ovrel/cred.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>
#include <ovrel/syscalls.h>
#include <ovrel/printk.h>
#include <ovrel/mm.h>
#include <ovrel/gfp.h>

// FIXME: the security hooks of mounting (security_sb_mount and friends)
// come with the security framework.

static mnt_namespace *current_mnt_ns(void) { return current->nsproxy->mnt_ns; }

// The capability is checked in the user namespace that owns the caller's mount namespace, not in
// the initial one, so an administrator of a private mount namespace passes here. Steps that reach
// into a superblock check its own s_user_ns separately.
bool may_mount(void) { return ns_capable(current_mnt_ns()->user_ns, CAP_SYS_ADMIN); }

static void warn_mandlock(void)
{
    pr_warn_once("=======================================================\n"
                 "WARNING: The mand mount option has been deprecated and\n"
                 "         and is ignored by this kernel. Remove the mand\n"
                 "         option from the mount to silence this warning.\n"
                 "=======================================================\n");
}

// Here mnt_flags is the complete flag word the mount would end up with, not a set of changes. A
// mount with MNT_LOCK_READONLY therefore refuses a word without MNT_READONLY even if the caller
// meant to change something else. Adding restrictions is not refused by the first four tests.
bool can_change_locked_flags(mount *mnt, unsigned int mnt_flags)
{
    unsigned int fl = mnt->mnt.mnt_flags;

    if ((fl & MNT_LOCK_READONLY) && !(mnt_flags & MNT_READONLY))
        return false;
    if ((fl & MNT_LOCK_NODEV) && !(mnt_flags & MNT_NODEV))
        return false;
    if ((fl & MNT_LOCK_NOSUID) && !(mnt_flags & MNT_NOSUID))
        return false;
    if ((fl & MNT_LOCK_NOEXEC) && !(mnt_flags & MNT_NOEXEC))
        return false;
    // The access-time modes have no stricter or looser order, so a locked mode must come back
    // exactly as it is, not merely stay set.
    if ((fl & MNT_LOCK_ATIME) && ((fl & MNT_ATIME_MASK) != (mnt_flags & MNT_ATIME_MASK)))
        return false;
    return true;
}

// ---- per-mount flags ----

static int mnt_make_readonly(mount *mnt) __requires(mount_lock.lock)
{
    int ret = 0;

    mnt->mnt.mnt_flags |= MNT_WRITE_HOLD;
    // after the hold is set a new writer sees it and waits; one that got in
    // before is counted in the sum
    smp_mb();
    // On -EBUSY the mount stays writable and only the hold is taken back. Both outcomes go through
    // the release below, since a hold left behind would keep new writers waiting.
    if (mnt_get_writers(mnt) > 0)
        ret = -EBUSY;
    else
        mnt->mnt.mnt_flags |= MNT_READONLY;
    // MNT_READONLY is visible before the hold goes away
    smp_wmb();
    mnt->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
    return ret;
}

// Only the change to read-only can fail, because it alone has to find no active writers. A request
// that matches the present state returns 0 without touching the hold.
static int change_mount_ro_state(mount *mnt, unsigned int mnt_flags) __requires(mount_lock.lock)
{
    bool readonly_request = (mnt_flags & MNT_READONLY) != 0;
    if (readonly_request == __mnt_is_readonly(&mnt->mnt))
        return 0;
    if (readonly_request)
        return mnt_make_readonly(mnt);
    mnt->mnt.mnt_flags &= ~MNT_READONLY;
    return 0;
}

static void set_mount_attributes(mount *mnt, unsigned int mnt_flags) __requires(mount_lock.lock)
{
    // Bits outside the user-settable mask are carried over from the mount, so the caller's word
    // can neither set up a loss of the kernel's own bits nor needs to know them. The read and the
    // store below must stay under one hold of mount_lock, or a concurrent flag change would be
    // lost.
    mnt_flags |= mnt->mnt.mnt_flags & ~MNT_USER_SETTABLE_MASK;
    mnt->mnt.mnt_flags = (int)mnt_flags;
    touch_mnt_namespace(mnt->mnt_ns);
}

// Serves MS_REMOUNT together with MS_BIND: it changes this one mount and leaves the superblock's
// options alone, so other mounts of the same file system keep their behaviour.
static int do_reconfigure_mnt(path *path, unsigned int mnt_flags)
{
    super_block *sb = path->mnt->mnt_sb;
    mount *mnt = real_mount(path->mnt);
    int ret;

    if (!check_mnt(mnt))
        return -EINVAL;
    if (path->dentry != mnt->mnt.mnt_root)
        return -EINVAL;
    if (!can_change_locked_flags(mnt, mnt_flags))
        return -EPERM;

    // a read-only switch of the mount alone needs no exclusive s_umount
    down_read(&sb->s_umount);
    lock_mount_hash();
    ret = change_mount_ro_state(mnt, mnt_flags);
    // The read-only change goes first because it is the step that can fail. With -EBUSY none of
    // the other requested flags are applied either.
    if (ret == 0)
        set_mount_attributes(mnt, mnt_flags);
    unlock_mount_hash();
    up_read(&sb->s_umount);

    mnt_warn_timestamp_expiry(path, &mnt->mnt);
    return ret;
}

// Reconfigures the superblock, which every mount of it shares, and then sets the flags of this
// mount. The mount's flags change only after reconfigure_super succeeded, so a refused option
// leaves them as they were.
static int do_remount(path *path, int ms_flags, int sb_flags, int mnt_flags, void *data)
{
    int err;
    super_block *sb = path->mnt->mnt_sb;
    mount *mnt = real_mount(path->mnt);
    fs_context *fc;

    if (!check_mnt(mnt))
        return -EINVAL;
    if (path->dentry != path->mnt->mnt_root)
        return -EINVAL;
    if (!can_change_locked_flags(mnt, mnt_flags))
        return -EPERM;

    // The last argument is the mask of superblock flags that this remount may change; sb_flags
    // supplies their new values.
    fc = fs_context_for_reconfigure(path->dentry, sb_flags, MS_RMT_MASK);
    if (IS_ERR(fc))
        return (int)PTR_ERR(fc);

    fc->oldapi = true;
    err = parse_monolithic_mount_data(fc, data);
    if (!err) {
        down_write(&sb->s_umount);
        err = -EPERM;
        // This is a different question from may_mount: the superblock may belong to another user
        // namespace than the caller's mount namespace, and changing it needs the capability there.
        if (ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) {
            err = reconfigure_super(fc);
            if (!err) {
                lock_mount_hash();
                set_mount_attributes(mnt, mnt_flags);
                unlock_mount_hash();
            }
        }
        up_write(&sb->s_umount);
    }

    mnt_warn_timestamp_expiry(path, &mnt->mnt);

    put_fs_context(fc);
    return err;
}

// ---- bind, propagation, move ----

static int do_loopback(path *path, const char *old_name, int recurse)
{
    struct path old_path;
    mount *mnt = nullptr, *parent;
    mountpoint *mp;
    int err;
    if (!old_name || !*old_name)
        return -EINVAL;
    err = kern_path(old_name, LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, &old_path);
    if (err)
        return err;

    // FIXME: a namespace file of a namespace not younger than the caller's
    // is refused here once namespace files exist.

    mp = lock_mount(path);
    if (IS_ERR(mp)) {
        err = (int)PTR_ERR(mp);
        goto out;
    }

    parent = real_mount(path->mnt);
    err = -EINVAL;
    if (!check_mnt(parent))
        goto out2;

    // The copy is built before it is attached anywhere. With recurse set it takes in the mounts
    // below old_path as well, otherwise just the one mount.
    mnt = __do_loopback(&old_path, recurse);
    if (IS_ERR(mnt)) {
        err = (int)PTR_ERR(mnt);
        goto out2;
    }

    // If the graft fails, the copied tree still belongs to this function and must be taken apart
    // here under mount_lock; on success it belongs to the mount tree.
    err = graft_tree(mnt, parent, mp);
    if (err) {
        lock_mount_hash();
        umount_tree(mnt, UMOUNT_SYNC);
        unlock_mount_hash();
    }
// The labels undo the steps in reverse. A failed lock_mount jumps past this one, because there is
// then no mountpoint to unlock.
out2:
    unlock_mount(mp);
out:
    path_put(&old_path);
    return err;
}

// The one propagation type of a flag word, or 0 when not exactly one.
static int flags_to_propagation_type(int ms_flags)
{
    // MS_SHARED | MS_REC becomes MS_SHARED. MS_SHARED | MS_PRIVATE is 0x140000, and 0x140000 &
    // 0x13FFFF leaves 0x100000, so it is refused. MS_REC alone leaves 0, which the caller also
    // takes as a refusal.
    int type = ms_flags & ~(MS_REC | MS_SILENT);

    // fail if any non-propagation flags are set
    if (type & ~(MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
        return 0;
    // only one propagation flag should be set
    if (type & (type - 1))
        return 0;
    return type;
}

static int do_change_type(path *path, int ms_flags)
{
    mount *m;
    mount *mnt = real_mount(path->mnt);
    int recurse = ms_flags & MS_REC;
    int type;
    int err = 0;

    if (path->dentry != path->mnt->mnt_root)
        return -EINVAL;

    type = flags_to_propagation_type(ms_flags);
    if (!type)
        return -EINVAL;

    namespace_lock();
    if (!is_mounted(&mnt->mnt)) {
        err = -EINVAL;
        goto out_unlock;
    }
    // The mount may sit in another namespace than the caller's, so the capability is checked
    // against the owner of the mount's own namespace. The is_mounted test has to come first, as
    // mnt_ns is followed here.
    if (!ns_capable(mnt->mnt_ns->user_ns, CAP_SYS_ADMIN)) {
        err = -EPERM;
        goto out_unlock;
    }
    if (type == MS_SHARED) {
        // Making mounts shared needs group ids, and getting them can fail. Doing it for the whole
        // range before the loop means that an error returns with no propagation type changed.
        err = invent_group_ids(mnt, recurse);
        if (err)
            goto out_unlock;
    }

    lock_mount_hash();
    // Without MS_REC the step yields null and the loop ends after the first mount; with it
    // next_mnt walks the tree under mnt.
    for (m = mnt; m; m = (recurse ? next_mnt(m, mnt) : nullptr))
        change_mnt_propagation(m, type);
    touch_mnt_namespace(mnt->mnt_ns);
    unlock_mount_hash();

out_unlock:
    namespace_unlock();
    return err;
}

static int do_move_mount_old(path *path, const char *old_name)
{
    struct path old_path;
    int err;

    if (!old_name || !*old_name)
        return -EINVAL;

    err = kern_path(old_name, LOOKUP_FOLLOW, &old_path);
    if (err)
        return err;

    // The source comes first and the target second, the reverse of this function's own parameters.
    // The target path remains the caller's to release.
    err = do_move_mount(&old_path, path);
    path_put(&old_path);
    return err;
}

// ---- new mounts ----

static int do_new_mount_fc(fs_context *fc, path *mntpath, unsigned int mnt_flags)
    __no_thread_safety_analysis // get_tree returns holding s_umount, dropped on both paths
{
    vfsmount *mnt;
    mountpoint *mp;
    // The root is set because do_new_mount calls this only after vfs_get_tree succeeded, which
    // also leaves s_umount held for writing.
    super_block *sb = fc->root->d_sb;
    int error;

    if (mount_too_revealing(sb, (int *)&mnt_flags)) {
        // The lock is still held at this point, so the context has to be dropped by the variant
        // that expects it locked.
        fc_drop_locked(fc);
        return -EPERM;
    }

    // s_umount is let go before the mount is created and before lock_mount takes the locks of the
    // mount tree.
    up_write(&sb->s_umount);

    mnt = vfs_create_mount(fc);
    if (IS_ERR(mnt))
        return (int)PTR_ERR(mnt);

    mnt_warn_timestamp_expiry(mntpath, mnt);

    mp = lock_mount(mntpath);
    if (IS_ERR(mp)) {
        mntput(mnt);
        return (int)PTR_ERR(mp);
    }
    error = do_add_mount(real_mount(mnt), mp, mntpath, (int)mnt_flags);
    unlock_mount(mp);
    // After a failed add the new mount is still held only here and is put; after a successful one
    // the tree has taken over that reference.
    if (error < 0)
        mntput(mnt);
    return error;
}

static int do_new_mount(path *path, const char *fstype, int sb_flags, int mnt_flags,
                        const char *name, void *data)
{
    file_system_type *type;
    fs_context *fc;
    const char *subtype = nullptr;
    int err = 0;

    if (!fstype)
        return -EINVAL;

    type = get_fs_type(fstype);
    if (!type)
        return -ENODEV;

    if (type->fs_flags & FS_HAS_SUBTYPE) {
        // For a type with subtypes, "fuse.sshfs" gives the subtype "sshfs" and "fuse" gives none,
        // while "fuse." with nothing after the dot is refused.
        subtype = strchr(fstype, '.');
        if (subtype) {
            subtype++;
            if (!*subtype) {
                put_filesystem(type);
                return -EINVAL;
            }
        }
    }

    fc = fs_context_for_mount(type, sb_flags);
    put_filesystem(type);
    if (IS_ERR(fc))
        return (int)PTR_ERR(fc);

    fc->oldapi = true;

    // From here on each step runs only while err is 0, so the first failure is the one returned
    // and the context is put once at the end for all outcomes.
    if (subtype)
        err = vfs_parse_fs_string(fc, "subtype", subtype, strlen(subtype));
    if (!err && name)
        err = vfs_parse_fs_string(fc, "source", name, strlen(name));
    if (!err)
        err = parse_monolithic_mount_data(fc, data);
    // The permission test stands before vfs_get_tree so that a caller without the right never gets
    // as far as obtaining a superblock.
    if (!err && !mount_capable(fc))
        err = -EPERM;
    if (!err)
        err = vfs_get_tree(fc);
    if (!err)
        err = do_new_mount_fc(fc, path, mnt_flags);

    put_fs_context(fc);
    return err;
}

// Splits the flag word into per-mount and superblock flags and then runs exactly one operation. A
// non-null data_page must be a writable buffer of a full PAGE_SIZE, since its last byte is
// overwritten with a terminator.
int path_mount(const char *dev_name, path *path, const char *type_page, unsigned long flags,
               void *data_page)
{
    unsigned int mnt_flags = 0, sb_flags;

    // discard the magic
    if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
        flags &= ~MS_MGC_MSK;

    // basic sanity checks
    if (data_page)
        ((char *)data_page)[PAGE_SIZE - 1] = 0;

    if (flags & MS_NOUSER)
        return -EINVAL;

    if (!may_mount())
        return -EPERM;
    if (flags & MS_MANDLOCK)
        warn_mandlock();

    // default to relatime unless overridden
    if (!(flags & MS_NOATIME))
        mnt_flags |= MNT_RELATIME;

    // separate the per-mountpoint flags
    if (flags & MS_NOSUID)
        mnt_flags |= MNT_NOSUID;
    if (flags & MS_NODEV)
        mnt_flags |= MNT_NODEV;
    if (flags & MS_NOEXEC)
        mnt_flags |= MNT_NOEXEC;
    if (flags & MS_NOATIME)
        mnt_flags |= MNT_NOATIME;
    if (flags & MS_NODIRATIME)
        mnt_flags |= MNT_NODIRATIME;
    // This has to follow the relatime and noatime steps, because strict mode is the absence of
    // both bits. MS_NOATIME | MS_STRICTATIME thus ends up strict.
    if (flags & MS_STRICTATIME)
        mnt_flags &= ~(MNT_RELATIME | MNT_NOATIME);
    if (flags & MS_RDONLY)
        mnt_flags |= MNT_READONLY;
    if (flags & MS_NOSYMFOLLOW)
        mnt_flags |= MNT_NOSYMFOLLOW;

    // a remount without access-time flags keeps the mount's behaviour
    if ((flags & MS_REMOUNT) &&
        ((flags & (MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME)) == 0)) {
        // The relatime default set above would otherwise slip in: a plain read-only remount of a
        // noatime mount would turn it into a relatime one.
        mnt_flags &= ~MNT_ATIME_MASK;
        mnt_flags |= path->mnt->mnt_flags & MNT_ATIME_MASK;
    }

    // MS_RDONLY counts twice: it made the mount read-only above and is passed on for the
    // superblock here.
    sb_flags = flags & (MS_RDONLY | MS_SYNCHRONOUS | MS_MANDLOCK | MS_DIRSYNC | MS_SILENT |
                        MS_POSIXACL | MS_LAZYTIME | MS_I_VERSION);
    static_assert((MS_RDONLY | MS_SYNCHRONOUS | MS_MANDLOCK | MS_DIRSYNC | MS_SILENT | MS_POSIXACL |
                   MS_LAZYTIME | MS_I_VERSION) == 0x28180D1);

    // The order of these tests decides when several operation flags are given. The pair must be
    // tested before MS_REMOUNT alone, or it would reconfigure the whole superblock; MS_BIND |
    // MS_PRIVATE only binds, and the propagation flag has no effect.
    if ((flags & (MS_REMOUNT | MS_BIND)) == (MS_REMOUNT | MS_BIND))
        return do_reconfigure_mnt(path, mnt_flags);
    if (flags & MS_REMOUNT)
        return do_remount(path, (int)flags, (int)sb_flags, (int)mnt_flags, data_page);
    if (flags & MS_BIND)
        return do_loopback(path, dev_name, flags & MS_REC);
    if (flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
        return do_change_type(path, (int)flags);
    if (flags & MS_MOVE)
        return do_move_mount_old(path, dev_name);

    return do_new_mount(path, type_page, (int)sb_flags, (int)mnt_flags, dev_name, data_page);
}

static long do_mount(const char *dev_name, const char __user *dir_name, const char *type_page,
                     unsigned long flags, void *data_page)
{
    path path;
    int ret = user_path_at(AT_FDCWD, dir_name, LOOKUP_FOLLOW, &path);
    if (ret)
        return ret;
    ret = path_mount(dev_name, &path, type_page, flags, data_page);
    path_put(&path);
    return ret;
}

// A copy of a user string of at most one page (terminator included), or an
// error pointer; null stays null.
static char *copy_mount_string(const char __user *data)
{
    if (!data)
        return nullptr;
    // The length includes the terminator, so "ext4" gives 5. A result of 0 means the string could
    // not be read, and one above the limit means no terminator was found within a page.
    long len = strnlen_user(data, PAGE_SIZE);
    if (!len)
        return (char *)ERR_PTR(-EFAULT);
    if (len > (long)PAGE_SIZE)
        return (char *)ERR_PTR(-EINVAL);
    char *p = (char *)kmalloc((size_t)len, GFP_KERNEL);
    if (!p)
        return (char *)ERR_PTR(-ENOMEM);
    long n = strncpy_from_user(p, data, len);
    if (n < 0) {
        kfree(p);
        return (char *)ERR_PTR(n);
    }
    // the string may have changed under us: end it where the length said
    p[len - 1] = 0;
    return p;
}

// The mount data: one page, as much of it as can be read; the rest zeroed.
static void *copy_mount_options(const void __user *data)
{
    if (!data)
        return nullptr;
    char *copy = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!copy)
        return ERR_PTR(-ENOMEM);

    // The result is the number of bytes not copied. From here on offset + left stays equal to
    // PAGE_SIZE, which the loop keeps by moving both by one.
    unsigned long left = copy_from_user(copy, data, PAGE_SIZE);
    // the data may end before a page boundary that cannot be read: copy
    // byte by byte up to the first fault
    size_t offset = PAGE_SIZE - left;
    while (left) {
        char c;
        if (copy_from_user(&c, (const char __user *)data + offset, 1))
            break;
        copy[offset] = c;
        left--;
        offset++;
    }
    // Not one byte was readable, so the pointer itself was bad; a partly readable page is
    // accepted.
    if (left == PAGE_SIZE) {
        kfree(copy);
        return ERR_PTR(-EFAULT);
    }
    // With 4096-byte pages and 100 readable bytes, offset is 100 and left 3996, so this fills
    // exactly the rest. Without it, old heap contents would be parsed as options.
    memset(copy + offset, 0, left);
    return copy;
}

SYSCALL_DEFINE5(mount, char __user *, dev_name, char __user *, dir_name, char __user *, type,
                unsigned long, flags, void __user *, data)
{
    int ret;
    char *kernel_type;
    char *kernel_dev;
    void *options;

    kernel_type = copy_mount_string(type);
    // The value is meaningful only if the test below takes the jump; otherwise it is overwritten
    // later. A null string is no error here, as binds and moves need no type.
    ret = (int)PTR_ERR(kernel_type);
    if (IS_ERR(kernel_type))
        goto out_type;

    kernel_dev = copy_mount_string(dev_name);
    ret = (int)PTR_ERR(kernel_dev);
    if (IS_ERR(kernel_dev))
        goto out_dev;

    options = copy_mount_options(data);
    ret = (int)PTR_ERR(options);
    if (IS_ERR(options))
        goto out_data;

    ret = (int)do_mount(kernel_dev, dir_name, kernel_type, flags, options);

    kfree(options);
out_data:
    kfree(kernel_dev);
out_dev:
    kfree(kernel_type);
out_type:
    return ret;
}

// ---- unmounting ----

static int do_umount_root(super_block *sb)
{
    int ret = 0;

    down_write(&sb->s_umount);
    if (!sb_rdonly(sb)) {
        // Flag and mask are both SB_RDONLY, so this request changes nothing else of the
        // superblock. One that is already read-only returns 0 without a context.
        fs_context *fc = fs_context_for_reconfigure(sb->s_root, SB_RDONLY, SB_RDONLY);
        if (IS_ERR(fc)) {
            ret = (int)PTR_ERR(fc);
        } else {
            ret = parse_monolithic_mount_data(fc, nullptr);
            if (!ret)
                ret = reconfigure_super(fc);
            put_fs_context(fc);
        }
    }
    up_write(&sb->s_umount);
    return ret;
}

static bool is_callers_root(mount *mnt)
{
    fs_struct *fs = current->fs;
    // The lock keeps fs->root from being changed by another task sharing this fs_struct while it
    // is compared.
    spin_lock(&fs->lock);
    bool ret = fs->root.mnt == &mnt->mnt;
    spin_unlock(&fs->lock);
    return ret;
}

static int do_umount(mount *mnt, int flags)
{
    super_block *sb = mnt->mnt.mnt_sb;
    int retval;

    if (flags & MNT_EXPIRE) {
        // a mount may be expired only when nobody but its parent and this
        // call hold it
        if (is_callers_root(mnt) || (flags & (MNT_FORCE | MNT_DETACH)))
            return -EINVAL;

        lock_mount_hash();
        if (mnt_get_count(mnt) != 2) {
            unlock_mount_hash();
            return -EBUSY;
        }
        unlock_mount_hash();

        // Expiry takes two calls. The first finds the mark 0, sets it and returns -EAGAIN; a
        // second finds it still 1 and goes on to the unmount. The exchange is atomic, so of two
        // racing calls only one sees 0.
        if (!__atomic_exchange_n(&mnt->mnt_expiry_mark, 1, __ATOMIC_SEQ_CST))
            return -EAGAIN;
    }

    // let the file system abort pending operations first
    if (flags & MNT_FORCE && sb->s_op->umount_begin)
        sb->s_op->umount_begin(sb);

    // unmounting the caller's root remounts it read-only instead; the
    // root is also the one mount the caller always keeps busy
    if (is_callers_root(mnt) && !(flags & MNT_DETACH)) {
        if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN))
            return -EPERM;
        return do_umount_root(sb);
    }

    namespace_lock();
    lock_mount_hash();

    // recheck MNT_LOCKED with the locks held
    retval = -EINVAL;
    if (mnt->mnt.mnt_flags & MNT_LOCKED)
        goto out;

    mount_event++;
    if (flags & MNT_DETACH) {
        // The mount may have been taken out of its namespace before the locks were obtained. An
        // empty list shows that, and the call then succeeds with nothing left to do.
        if (!list_empty(&mnt->mnt_list))
            umount_tree(mnt, UMOUNT_PROPAGATE);
        retval = 0;
    } else {
        // Submounts that can expire are cleared away first, so that they alone do not make the
        // mount count as busy.
        shrink_submounts(mnt);
        retval = -EBUSY;
        // The 2 is the same count as in the expiry check: the mount tree's reference and the one
        // this call holds through its path. Anything beyond it gives -EBUSY, which the lazy branch
        // never returns.
        if (!propagate_mount_busy(mnt, 2)) {
            if (!list_empty(&mnt->mnt_list))
                umount_tree(mnt, UMOUNT_PROPAGATE | UMOUNT_SYNC);
            retval = 0;
        }
    }
out:
    unlock_mount_hash();
    namespace_unlock();
    return retval;
}

static int can_umount(const path *path, int flags)
{
    mount *mnt = real_mount(path->mnt);

    if (!may_mount())
        return -EPERM;
    if (path->dentry != path->mnt->mnt_root)
        return -EINVAL;
    if (!check_mnt(mnt))
        return -EINVAL;
    // This spares the common refusal the locks; do_umount repeats the test under them, and that
    // one decides.
    if (mnt->mnt.mnt_flags & MNT_LOCKED) // check optimistically
        return -EINVAL;
    // Forcing acts on the superblock through umount_begin and so can disturb its other mounts,
    // which is why it needs the capability over the superblock too.
    if (flags & MNT_FORCE && !ns_capable(path->mnt->mnt_sb->s_user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    return 0;
}

// Consumes the references in path whether or not the unmount succeeds, so a caller must not put
// the path afterwards.
int path_umount(path *path, int flags)
{
    mount *mnt = real_mount(path->mnt);
    int ret;

    ret = can_umount(path, flags);
    if (!ret)
        ret = do_umount(mnt, flags);

    // not mntput: the expiry mark just set must survive
    dput(path->dentry);
    mntput_no_expire(mnt);
    return ret;
}

static int ksys_umount(const char __user *name, int flags)
{
    int lookup_flags = LOOKUP_MOUNTPOINT;
    path path;
    int ret;

    if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
        return -EINVAL;

    // The final symlink is followed unless the caller asked otherwise, so by default a link to a
    // mount point unmounts what it points to.
    if (!(flags & UMOUNT_NOFOLLOW))
        lookup_flags |= LOOKUP_FOLLOW;
    ret = user_path_at(AT_FDCWD, name, lookup_flags, &path);
    if (ret)
        return ret;
    return path_umount(&path, flags);
}

SYSCALL_DEFINE2(umount, char __user *, name, int, flags) { return ksys_umount(name, flags); }
