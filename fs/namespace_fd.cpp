// The descriptor-based mount calls: open_tree (a path, or a detached copy
// of its tree), fsmount (a configured context made a detached mount),
// move_mount (attach, move, or copy a peer group), mount_setattr (mount
// attributes and propagation of a tree); and pivot_root.
#include "mount.h"
#include <ovrel/fs.h>
#include <ovrel/fs_super.h>
#include <ovrel/fs_context.h>
#include <ovrel/dcache.h>
#include <ovrel/namei.h>
#include <ovrel/path.h>
#include <ovrel/fs_struct.h>
#include <ovrel/file.h>
#include <ovrel/fdtable.h>
#include <ovrel/mnt_namespace.h>
#include <ovrel/nsproxy.h>
#include <ovrel/user_namespace.h>
#include <ovrel/capability.h>
#include <ovrel/cred.h>
#include <ovrel/sched.h>
#include <ovrel/mutex.h>
#include <ovrel/uaccess.h>
#include <ovrel/syscalls.h>
#include <ovrel/printk.h>
#include <ovrel/mm.h>
#include <uapi/ovrel/fcntl.h>

// FIXME: the security hooks (security_move_mount, security_sb_pivotroot)
// come with the security framework.

static mnt_namespace *current_mnt_ns(void) { return current->nsproxy->mnt_ns; }

unsigned int attr_flags_to_mnt_flags(u64 attr_flags)
{
    unsigned int mnt_flags = 0;

    if (attr_flags & MOUNT_ATTR_RDONLY)
        mnt_flags |= MNT_READONLY;
    if (attr_flags & MOUNT_ATTR_NOSUID)
        mnt_flags |= MNT_NOSUID;
    if (attr_flags & MOUNT_ATTR_NODEV)
        mnt_flags |= MNT_NODEV;
    if (attr_flags & MOUNT_ATTR_NOEXEC)
        mnt_flags |= MNT_NOEXEC;
    if (attr_flags & MOUNT_ATTR_NODIRATIME)
        mnt_flags |= MNT_NODIRATIME;
    if (attr_flags & MOUNT_ATTR_NOSYMFOLLOW)
        mnt_flags |= MNT_NOSYMFOLLOW;
    return mnt_flags;
}

static unsigned int at_flags_to_lookup_flags(unsigned int flags)
{
    unsigned int lookup_flags = LOOKUP_AUTOMOUNT | LOOKUP_FOLLOW;
    if (flags & AT_NO_AUTOMOUNT)
        lookup_flags &= ~LOOKUP_AUTOMOUNT;
    if (flags & AT_SYMLINK_NOFOLLOW)
        lookup_flags &= ~LOOKUP_FOLLOW;
    if (flags & AT_EMPTY_PATH)
        lookup_flags |= LOOKUP_EMPTY;
    return lookup_flags;
}

// ---- open_tree ----

// A detached copy of the path's tree in an anonymous namespace.
static file *open_detached_copy(path *path, bool recursive)
{
    user_namespace *user_ns = current_mnt_ns()->user_ns;
    mnt_namespace *ns = alloc_mnt_ns(user_ns, true);
    mount *mnt, *p;
    file *file;

    if (IS_ERR(ns))
        return (struct file *)ns;

    namespace_lock();
    mnt = __do_loopback(path, recursive);
    if (IS_ERR(mnt)) {
        namespace_unlock();
        free_mnt_ns(ns);
        return (struct file *)mnt;
    }

    lock_mount_hash();
    for (p = mnt; p; p = next_mnt(p, mnt)) {
        p->mnt_ns = ns;
        ns->mounts++;
    }
    ns->root = mnt;
    list_add_tail(&ns->list, &mnt->mnt_list);
    mntget(&mnt->mnt);
    unlock_mount_hash();
    namespace_unlock();

    mntput(path->mnt);
    path->mnt = &mnt->mnt;
    file = dentry_open(path, O_PATH, current_cred());
    if (IS_ERR(file))
        dissolve_on_fput(path->mnt);
    else
        file->f_mode |= FMODE_NEED_UNMOUNT;
    return file;
}

SYSCALL_DEFINE3(open_tree, int, dfd, const char __user *, filename, unsigned, flags)
{
    file *file;
    path path;
    int lookup_flags;
    bool detached = flags & OPEN_TREE_CLONE;
    int error;
    int fd;

    static_assert(OPEN_TREE_CLOEXEC == O_CLOEXEC);

    if (flags & ~(AT_EMPTY_PATH | AT_NO_AUTOMOUNT | AT_RECURSIVE | AT_SYMLINK_NOFOLLOW |
                  OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC))
        return -EINVAL;
    if ((flags & (AT_RECURSIVE | OPEN_TREE_CLONE)) == AT_RECURSIVE)
        return -EINVAL;

    lookup_flags = (int)at_flags_to_lookup_flags(flags);

    if (detached && !may_mount())
        return -EPERM;

    fd = get_unused_fd_flags(flags & O_CLOEXEC);
    if (fd < 0)
        return fd;

    error = user_path_at(dfd, filename, lookup_flags, &path);
    if (unlikely(error)) {
        file = (struct file *)ERR_PTR(error);
    } else {
        if (detached)
            file = open_detached_copy(&path, flags & AT_RECURSIVE);
        else
            file = dentry_open(&path, O_PATH, current_cred());
        path_put(&path);
    }
    if (IS_ERR(file)) {
        put_unused_fd(fd);
        return PTR_ERR(file);
    }
    fd_install(fd, file);
    return fd;
}

// ---- fsmount ----

// The interface mutex is taken with a try-style interruptible lock
static long do_fsmount(int fs_fd, unsigned int flags, unsigned int attr_flags)
    __no_thread_safety_analysis
{
    mnt_namespace *ns;
    fs_context *fc;
    file *file;
    path newmount;
    mount *mnt;
    fd f;
    unsigned int mnt_flags = 0;
    long ret;

    if (!may_mount())
        return -EPERM;
    if ((flags & ~(FSMOUNT_CLOEXEC)) != 0)
        return -EINVAL;
    if (attr_flags & ~(MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV |
                       MOUNT_ATTR_NOEXEC | MOUNT_ATTR__ATIME | MOUNT_ATTR_NODIRATIME |
                       MOUNT_ATTR_NOSYMFOLLOW))
        return -EINVAL;

    mnt_flags = attr_flags_to_mnt_flags(attr_flags);

    switch (attr_flags & MOUNT_ATTR__ATIME) {
    case MOUNT_ATTR_STRICTATIME:
        break;
    case MOUNT_ATTR_NOATIME:
        mnt_flags |= MNT_NOATIME;
        break;
    case MOUNT_ATTR_RELATIME:
        mnt_flags |= MNT_RELATIME;
        break;
    default:
        return -EINVAL;
    }

    f = fdget(fs_fd);
    if (!fd_file(f))
        return -EBADF;

    ret = -EINVAL;
    if (fd_file(f)->f_op != &fscontext_fops)
        goto err_fsfd;

    fc = (fs_context *)fd_file(f)->private_data;

    ret = mutex_lock_interruptible(&fc->uapi_mutex);
    if (ret < 0)
        goto err_fsfd;

    // there must be a valid superblock or we can't mount it
    ret = -EINVAL;
    if (!fc->root)
        goto err_unlock;

    ret = -EPERM;
    if (mount_too_revealing(fc->root->d_sb, (int *)&mnt_flags)) {
        pr_warn("VFS: Mount too revealing\n");
        goto err_unlock;
    }

    ret = -EBUSY;
    if (fc->phase != FS_CONTEXT_AWAITING_MOUNT)
        goto err_unlock;

    if (fc->sb_flags & SB_MANDLOCK)
        pr_warn_once("=======================================================\n"
                     "WARNING: The mand mount option has been deprecated and\n"
                     "         and is ignored by this kernel. Remove the mand\n"
                     "         option from the mount to silence this warning.\n"
                     "=======================================================\n");

    newmount.mnt = vfs_create_mount(fc);
    if (IS_ERR(newmount.mnt)) {
        ret = PTR_ERR(newmount.mnt);
        goto err_unlock;
    }
    if (newmount.mnt->mnt_sb->s_flags & SB_NOUSER) {
        mntput(newmount.mnt);
        ret = -EINVAL;
        goto err_unlock;
    }
    newmount.dentry = dget(fc->root);
    newmount.mnt->mnt_flags = (int)mnt_flags;

    // the context goes back to its state after fspick
    vfs_clean_context(fc);

    ns = alloc_mnt_ns(current_mnt_ns()->user_ns, true);
    if (IS_ERR(ns)) {
        ret = PTR_ERR(ns);
        goto err_path;
    }
    mnt = real_mount(newmount.mnt);
    mnt->mnt_ns = ns;
    ns->root = mnt;
    ns->mounts = 1;
    list_add(&mnt->mnt_list, &ns->list);
    mntget(newmount.mnt);

    // attach to an apparent O_PATH fd with a note that we need to unmount it
    file = dentry_open(&newmount, O_PATH, fc->cred);
    if (IS_ERR(file)) {
        dissolve_on_fput(newmount.mnt);
        ret = PTR_ERR(file);
        goto err_path;
    }
    file->f_mode |= FMODE_NEED_UNMOUNT;

    ret = get_unused_fd_flags((flags & FSMOUNT_CLOEXEC) ? O_CLOEXEC : 0);
    if (ret >= 0)
        fd_install((unsigned int)ret, file);
    else
        fput(file);

err_path:
    path_put(&newmount);
err_unlock:
    mutex_unlock(&fc->uapi_mutex);
err_fsfd:
    fdput(f);
    return ret;
}

SYSCALL_DEFINE3(fsmount, int, fs_fd, unsigned int, flags, unsigned int, attr_flags)
{
    return do_fsmount(fs_fd, flags, attr_flags);
}

// ---- move_mount ----

static int do_set_group(path *from_path, path *to_path)
{
    mount *from, *to;
    int err;

    from = real_mount(from_path->mnt);
    to = real_mount(to_path->mnt);

    namespace_lock();

    err = -EINVAL;
    // to and from should be mounted
    if (!is_mounted(&from->mnt))
        goto out;
    if (!is_mounted(&to->mnt))
        goto out;

    err = -EPERM;
    // we should be allowed to modify mount namespaces of both mounts
    if (!ns_capable(from->mnt_ns->user_ns, CAP_SYS_ADMIN))
        goto out;
    if (!ns_capable(to->mnt_ns->user_ns, CAP_SYS_ADMIN))
        goto out;

    err = -EINVAL;
    // to and from paths should be mount roots
    if (from_path->dentry != from_path->mnt->mnt_root)
        goto out;
    if (to_path->dentry != to_path->mnt->mnt_root)
        goto out;
    // setting sharing groups is only allowed across the same superblock
    if (from->mnt.mnt_sb != to->mnt.mnt_sb)
        goto out;
    // from mount root should be wider than to mount root
    if (!is_subdir(to->mnt.mnt_root, from->mnt.mnt_root))
        goto out;
    // from mount should not have locked children in place of to's root
    if (has_locked_children(from, to->mnt.mnt_root))
        goto out;
    // setting sharing groups is only allowed on private mounts
    if (IS_MNT_SHARED(to) || IS_MNT_SLAVE(to))
        goto out;
    // from should not be private
    if (!IS_MNT_SHARED(from) && !IS_MNT_SLAVE(from))
        goto out;

    if (IS_MNT_SLAVE(from)) {
        mount *m = from->mnt_master;
        list_add(&to->mnt_slave, &from->mnt_slave);
        to->mnt_master = m;
    }
    if (IS_MNT_SHARED(from)) {
        to->mnt_group_id = from->mnt_group_id;
        list_add(&to->mnt_share, &from->mnt_share);
        lock_mount_hash();
        set_mnt_shared(to);
        unlock_mount_hash();
    }
    err = 0;
out:
    namespace_unlock();
    return err;
}

SYSCALL_DEFINE5(move_mount, int, from_dfd, const char __user *, from_pathname, int, to_dfd,
                const char __user *, to_pathname, unsigned int, flags)
{
    path from_path, to_path;
    unsigned int lflags;
    int ret = 0;

    if (!may_mount())
        return -EPERM;
    if (flags & ~MOVE_MOUNT__MASK)
        return -EINVAL;

    lflags = 0;
    if (flags & MOVE_MOUNT_F_SYMLINKS)
        lflags |= LOOKUP_FOLLOW;
    if (flags & MOVE_MOUNT_F_AUTOMOUNTS)
        lflags |= LOOKUP_AUTOMOUNT;
    if (flags & MOVE_MOUNT_F_EMPTY_PATH)
        lflags |= LOOKUP_EMPTY;

    ret = user_path_at(from_dfd, from_pathname, lflags, &from_path);
    if (ret < 0)
        return ret;

    lflags = 0;
    if (flags & MOVE_MOUNT_T_SYMLINKS)
        lflags |= LOOKUP_FOLLOW;
    if (flags & MOVE_MOUNT_T_AUTOMOUNTS)
        lflags |= LOOKUP_AUTOMOUNT;
    if (flags & MOVE_MOUNT_T_EMPTY_PATH)
        lflags |= LOOKUP_EMPTY;

    ret = user_path_at(to_dfd, to_pathname, lflags, &to_path);
    if (ret < 0)
        goto out_from;

    if (flags & MOVE_MOUNT_SET_GROUP)
        ret = do_set_group(&from_path, &to_path);
    else
        ret = do_move_mount(&from_path, &to_path);

    path_put(&to_path);
out_from:
    path_put(&from_path);
    return ret;
}

// ---- mount_setattr ----

struct mount_kattr {
    unsigned int attr_set;
    unsigned int attr_clr;
    unsigned int propagation;
    unsigned int lookup_flags;
    bool recurse;
    user_namespace *mnt_userns;
};

static unsigned int recalc_flags(const mount_kattr *kattr, const mount *mnt)
{
    unsigned int flags = mnt->mnt.mnt_flags;
    // flags to clear
    flags &= ~kattr->attr_clr;
    // flags to raise
    flags |= kattr->attr_set;
    return flags;
}

static int can_idmap_mount(const mount_kattr *kattr, mount *mnt)
{
    vfsmount *m = &mnt->mnt;
    user_namespace *fs_userns = m->mnt_sb->s_user_ns;

    if (!kattr->mnt_userns)
        return 0;
    // creating an idmapped mount with the filesystem wide idmapping
    // doesn't make sense so block that
    if (kattr->mnt_userns == fs_userns)
        return -EINVAL;
    // once a mount has been idmapped it cannot be changed
    if (mnt_user_ns(m) != fs_userns)
        return -EPERM;
    // the file system must allow id-mapped mounts
    if (!(m->mnt_sb->s_type->fs_flags & FS_ALLOW_IDMAP))
        return -EINVAL;
    // we're not controlling the superblock
    if (!ns_capable(fs_userns, CAP_SYS_ADMIN))
        return -EPERM;
    // mount has already been visible in the filesystem hierarchy
    if (!is_anon_ns(mnt->mnt_ns))
        return -EINVAL;
    return 0;
}

static bool change_mount_ro_state_needed(const mount_kattr *kattr, mount *mnt)
{
    return (kattr->attr_set & MNT_READONLY) && !(mnt->mnt.mnt_flags & MNT_READONLY);
}

// Checks every mount of the change and holds writers off the ones that
// become read-only or id-mapped: 0, or the first refusal with the holds
// taken so far released.
static int mount_setattr_prepare(mount_kattr *kattr, mount *mnt) __requires(mount_lock.lock)
{
    mount *m;
    int err = 0;

    for (m = mnt; m; m = kattr->recurse ? next_mnt(m, mnt) : nullptr) {
        if (!can_change_locked_flags(m, recalc_flags(kattr, m))) {
            err = -EPERM;
            break;
        }
        err = can_idmap_mount(kattr, m);
        if (err)
            break;
        if (change_mount_ro_state_needed(kattr, m) || kattr->mnt_userns) {
            m->mnt.mnt_flags |= MNT_WRITE_HOLD;
            // pairs with the barrier of __mnt_want_write
            smp_mb();
            if (mnt_get_writers(m) > 0) {
                err = -EBUSY;
                break;
            }
        }
    }

    if (err) {
        for (mount *p = mnt; p; p = kattr->recurse ? next_mnt(p, mnt) : nullptr) {
            p->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
            if (p == m)
                break;
        }
    }
    return err;
}

static void do_idmap_mount(const mount_kattr *kattr, mount *mnt)
{
    user_namespace *mnt_userns, *old_mnt_userns;

    if (!kattr->mnt_userns)
        return;
    // the mount keeps a reference of its own to the new namespace
    mnt_userns = get_user_ns(kattr->mnt_userns);
    old_mnt_userns = mnt->mnt.mnt_userns;
    __atomic_store_n(&mnt->mnt.mnt_userns, mnt_userns, __ATOMIC_RELEASE);
    if (old_mnt_userns != &init_user_ns)
        put_user_ns(old_mnt_userns);
}

static void mount_setattr_commit(mount_kattr *kattr, mount *mnt) __requires(mount_lock.lock)
{
    for (mount *m = mnt; m; m = kattr->recurse ? next_mnt(m, mnt) : nullptr) {
        do_idmap_mount(kattr, m);
        unsigned int flags = recalc_flags(kattr, m) & ~MNT_WRITE_HOLD;
        // the new flags, MNT_READONLY above all, are settled before the
        // hold goes
        smp_rmb();
        WRITE_ONCE(m->mnt.mnt_flags, (int)flags);
        if (kattr->propagation)
            change_mnt_propagation(m, (int)kattr->propagation);
    }
    touch_mnt_namespace(mnt->mnt_ns);
}

// namespace_sem is taken only for propagation changes
static int do_mount_setattr(path *path, mount_kattr *kattr) __no_thread_safety_analysis
{
    mount *mnt = real_mount(path->mnt);
    int err = 0;

    if (path->dentry != mnt->mnt.mnt_root)
        return -EINVAL;

    if (kattr->propagation) {
        // only take namespace_lock() if we're actually changing propagation
        namespace_lock();
        if (kattr->propagation == MS_SHARED) {
            err = invent_group_ids(mnt, kattr->recurse);
            if (err) {
                namespace_unlock();
                return err;
            }
        }
    }

    err = -EINVAL;
    lock_mount_hash();

    // ensure that this isn't anything purely vfs internal
    if (!is_mounted(&mnt->mnt))
        goto out;

    // a detached tree, or the root of the caller's own namespace, may be
    // changed; anything else attached must be in the caller's namespace
    if ((mnt_has_parent(mnt) || !is_anon_ns(mnt->mnt_ns)) && !check_mnt(mnt))
        goto out;

    err = mount_setattr_prepare(kattr, mnt);
    if (!err)
        mount_setattr_commit(kattr, mnt);

out:
    unlock_mount_hash();

    if (kattr->propagation) {
        if (err)
            cleanup_group_ids(mnt, nullptr);
        namespace_unlock();
    }
    return err;
}

static int build_mount_idmapped(const mount_attr *attr, size_t usize, mount_kattr *kattr,
                                unsigned int flags)
{
    if (!((attr->attr_set | attr->attr_clr) & MOUNT_ATTR_IDMAP))
        return 0;
    // we currently do not support clearing an idmapped mount
    if (attr->attr_clr & MOUNT_ATTR_IDMAP)
        return -EINVAL;
    if (attr->userns_fd > INT_MAX)
        return -EINVAL;
    // FIXME: user-namespace files come with namespace files; until then no
    // descriptor names a user namespace.
    fd f = fdget((unsigned int)attr->userns_fd);
    if (!fd_file(f))
        return -EBADF;
    fdput(f);
    return -EINVAL;
}

static int build_mount_kattr(const mount_attr *attr, size_t usize, mount_kattr *kattr,
                             unsigned int flags)
{
    unsigned int lookup_flags = at_flags_to_lookup_flags(flags);

    *kattr = mount_kattr{};
    kattr->lookup_flags = lookup_flags;
    kattr->recurse = !!(flags & AT_RECURSIVE);

    switch (attr->propagation) {
    case 0:
        kattr->propagation = 0;
        break;
    case MS_UNBINDABLE:
    case MS_PRIVATE:
    case MS_SLAVE:
    case MS_SHARED:
        kattr->propagation = (unsigned int)attr->propagation;
        break;
    default:
        return -EINVAL;
    }

    if ((attr->attr_set | attr->attr_clr) & ~0x3000FFULL)
        return -EINVAL;

    kattr->attr_set = attr_flags_to_mnt_flags(attr->attr_set);
    kattr->attr_clr = attr_flags_to_mnt_flags(attr->attr_clr);

    // the access-time field is one value, set as a whole
    if ((attr->attr_clr & MOUNT_ATTR__ATIME) == MOUNT_ATTR__ATIME) {
        kattr->attr_clr |= MNT_RELATIME | MNT_NOATIME;
        switch (attr->attr_set & MOUNT_ATTR__ATIME) {
        case MOUNT_ATTR_RELATIME:
            kattr->attr_set |= MNT_RELATIME;
            break;
        case MOUNT_ATTR_NOATIME:
            kattr->attr_set |= MNT_NOATIME;
            break;
        case MOUNT_ATTR_STRICTATIME:
            break;
        default:
            return -EINVAL;
        }
    } else if (attr->attr_clr & MOUNT_ATTR__ATIME) {
        return -EINVAL;
    } else if (attr->attr_set & MOUNT_ATTR__ATIME) {
        return -EINVAL;
    }

    return build_mount_idmapped(attr, usize, kattr, flags);
}

SYSCALL_DEFINE5(mount_setattr, int, dfd, const char __user *, path, unsigned int, flags,
                mount_attr __user *, uattr, size_t, usize)
{
    int err;
    struct path target;
    mount_attr attr;
    mount_kattr kattr;

    if (flags & ~(AT_EMPTY_PATH | AT_RECURSIVE | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT))
        return -EINVAL;

    if (unlikely(usize > PAGE_SIZE))
        return -E2BIG;
    if (unlikely(usize < MOUNT_ATTR_SIZE_VER0))
        return -EINVAL;

    if (!may_mount())
        return -EPERM;

    // the bytes past the known record must be zero
    if (usize > sizeof(attr)) {
        int ret = check_zeroed_user((const char __user *)uattr + sizeof(attr),
                                    usize - sizeof(attr));
        if (ret < 0)
            return ret;
        if (!ret)
            return -E2BIG;
    }
    if (copy_from_user(&attr, uattr, sizeof(attr)))
        return -EFAULT;

    // don't bother walking through the mounts if this is a nop
    if (attr.attr_set == 0 && attr.attr_clr == 0 && attr.propagation == 0)
        return 0;

    err = build_mount_kattr(&attr, usize, &kattr, flags);
    if (err)
        return err;

    err = user_path_at(dfd, path, (int)kattr.lookup_flags, &target);
    if (!err) {
        err = do_mount_setattr(&target, &kattr);
        path_put(&target);
    }
    return err;
}

// ---- pivot_root ----

SYSCALL_DEFINE2(pivot_root, const char __user *, new_root, const char __user *, put_old)
{
    path new_path, old, root;
    mount *new_mnt, *root_mnt, *old_mnt, *root_parent, *ex_parent;
    mountpoint *old_mp, *root_mp;
    int error;

    if (!may_mount())
        return -EPERM;

    error = user_path_at(AT_FDCWD, new_root, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &new_path);
    if (error)
        goto out0;

    error = user_path_at(AT_FDCWD, put_old, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &old);
    if (error)
        goto out1;

    get_fs_root(current->fs, &root);
    old_mp = lock_mount(&old);
    error = (int)PTR_ERR(old_mp);
    if (IS_ERR(old_mp))
        goto out2;

    new_mnt = real_mount(new_path.mnt);
    root_mnt = real_mount(root.mnt);
    old_mnt = real_mount(old.mnt);
    ex_parent = new_mnt->mnt_parent;
    root_parent = root_mnt->mnt_parent;
    error = -EINVAL;
    if (IS_MNT_SHARED(old_mnt) || IS_MNT_SHARED(ex_parent) || IS_MNT_SHARED(root_parent))
        goto out4;
    if (!check_mnt(root_mnt) || !check_mnt(new_mnt))
        goto out4;
    if (new_mnt->mnt.mnt_flags & MNT_LOCKED)
        goto out4;
    error = -ENOENT;
    if (d_unlinked(new_path.dentry))
        goto out4;
    error = -EBUSY;
    if (new_mnt == root_mnt || old_mnt == root_mnt)
        goto out4; // loop, on the same file system
    error = -EINVAL;
    if (root.mnt->mnt_root != root.dentry)
        goto out4; // not a mountpoint
    if (!mnt_has_parent(root_mnt))
        goto out4; // not attached
    if (new_path.mnt->mnt_root != new_path.dentry)
        goto out4; // not a mountpoint
    if (!mnt_has_parent(new_mnt))
        goto out4; // not attached
    // make sure we can reach put_old from new_root
    lock_mount_hash();
    if (!is_path_reachable(old_mnt, old.dentry, &new_path)) {
        unlock_mount_hash();
        goto out4;
    }
    // make certain new is below the root
    if (!is_path_reachable(new_mnt, new_path.dentry, &root)) {
        unlock_mount_hash();
        goto out4;
    }
    umount_mnt(new_mnt);
    root_mp = unhash_mnt(root_mnt); // we'll need its mountpoint
    if (root_mnt->mnt.mnt_flags & MNT_LOCKED) {
        new_mnt->mnt.mnt_flags |= MNT_LOCKED;
        root_mnt->mnt.mnt_flags &= ~MNT_LOCKED;
    }
    // mount the old root on put_old
    attach_mnt(root_mnt, old_mnt, old_mp);
    // mount the new root on the old root's place
    attach_mnt(new_mnt, root_parent, root_mp);
    mnt_add_count(root_parent, -1);
    touch_mnt_namespace(current_mnt_ns());
    // a moved mount should not expire automatically
    list_del_init(&new_mnt->mnt_expire);
    put_mountpoint(root_mp);
    unlock_mount_hash();
    chroot_fs_refs(&root, &new_path);
    error = 0;
out4:
    unlock_mount(old_mp);
    if (!error)
        mntput_no_expire(ex_parent);
out2:
    path_put(&root);
    path_put(&old);
out1:
    path_put(&new_path);
out0:
    return error;
}
