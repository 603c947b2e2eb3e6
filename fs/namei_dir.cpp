// Directory-modifying operations: making device nodes, FIFOs, sockets,
// files, directories, symbolic and hard links, removing names, renaming,
// and the locking of two directories that renames need.
//
// Locking: a super block's s_vfs_rename_mutex, then directory i_rwsem locks
// (an ancestor before its descendant; unrelated directories target side
// first), then the children's i_rwsem locks (directories before
// non-directories, two non-directories in address order). Mount write
// access is taken before the directory locks and released after them.
#include "namei_internal.h"
#include "mount.h"
#include <ovrel/bug.h>
#include <ovrel/capability.h>
#include <ovrel/fs_struct.h>
#include <ovrel/mutex.h>
#include <ovrel/sched.h>
#include <ovrel/syscalls.h>
#include <ovrel/uaccess.h>

// The file system moves the dentries itself on rename.
#ifndef FS_RENAME_DOES_D_MOVE
#define FS_RENAME_DOES_D_MOVE 0x8000
#endif

// Creates, links, removes and renames directory entries in two layers. The do_ functions take
// names from the system calls, resolve the parent directories, obtain write access and directory
// locks, and release it all again, names included. The vfs_ functions run with those held: they
// check permission and file type, then call the directory's i_op method. An error that
// retry_estale accepts sends a do_ function back to its retry label with LOOKUP_REVAL added, after
// everything but the names has been released.
umode_t vfs_prepare_mode(user_namespace *mnt_userns, const inode *dir, umode_t mode,
                         umode_t mask_perms, umode_t type)
{
    mode = mode_strip_sgid(mnt_userns, dir, mode);
    // file systems with ACLs apply the directory's default list instead
    if (!IS_POSIXACL(dir))
        mode &= (umode_t)~current_umask();
    mode &= (mask_perms & ~S_IFMT);
    mode |= (type & S_IFMT);
    return mode;
}

int try_break_deleg(struct inode *inode, struct inode **delegated_inode)
{
    // FIXME: write delegations are broken here (and waited for through
    // delegated_inode) once file leases exist; until then none is ever held.
    (void)inode;
    (void)delegated_inode;
    return 0;
}

int break_deleg_wait(struct inode **delegated_inode)
{
    // FIXME: waits for the delegation to be returned once file leases exist.
    iput(*delegated_inode);
    *delegated_inode = nullptr;
    return 0;
}

// Nothing may be mounted on a name that is gone.
static void namei_dont_mount(struct dentry *dentry)
{
    // Setting the bit is a read-modify-write of the whole flag word, so it happens under d_lock;
    // otherwise a concurrent change of another bit could be lost.
    spin_lock(&dentry->d_lock);
    dentry->d_flags |= DCACHE_CANT_MOUNT;
    spin_unlock(&dentry->d_lock);
}

// Callers have already refused a local mount point with -EBUSY, so this reaches mounts that are
// not local ones. They call namei_dont_mount first, so that no new mount can slip in after the
// detach.
static void namei_detach_mounts(struct dentry *dentry)
{
    if (d_mountpoint(dentry))
        __detach_mounts(dentry);
}

static bool is_local_mountpoint(struct dentry *dentry)
{
    return d_mountpoint(dentry) && __is_local_mountpoint(dentry);
}

// The creation check every creating operation shares.
static int may_create(user_namespace *mnt_userns, inode *dir, struct dentry *child)
{
    // FIXME: the child is recorded for audit as being created once audit exists.
    if (child->d_inode)
        return -EEXIST;
    // vfs_rmdir and vfs_rename set S_DEAD under the victim's own lock, the same lock a creator
    // holds on dir. Whoever was waiting for that lock therefore sees the mark here and cannot add
    // a name to a removed directory.
    if (IS_DEADDIR(dir))
        return -ENOENT;
    // The new inode will belong to the caller's file-system ids, so those must be expressible both
    // through the mount and in the super block.
    if (!fsuidgid_has_mapping(dir->i_sb, mnt_userns))
        return -EOVERFLOW;
    // Adding an entry needs write permission, and reaching it by name needs search permission.
    return inode_permission(mnt_userns, dir, MAY_WRITE | MAY_EXEC);
}

// ---- file-system-level operations (directory locked, write access held) ----

int vfs_create(user_namespace *mnt_userns, inode *dir, struct dentry *dentry, umode_t mode,
               bool want_excl)
{
    int error = may_create(mnt_userns, dir, dentry);
    if (error)
        return error;
    // A missing create method answers -EACCES; the other operations here answer -EPERM for a
    // missing method.
    if (!dir->i_op->create)
        return -EACCES;
    // For example, mode 0666 with umask 022 and no ACL support on the directory becomes 0644, the
    // mask S_IALLUGO keeps all of that, and the type makes it 0100644.
    mode = vfs_prepare_mode(mnt_userns, dir, mode, S_IALLUGO, S_IFREG);
    // FIXME: security inode-create hook and the create notification come
    // with the security framework and the notification subsystem.
    return dir->i_op->create(mnt_userns, dir, dentry, mode, want_excl);
}

// Makes a regular file through the callback f instead of the directory's create method; arg is
// handed to f as it is. Permission is checked against init_user_ns, and neither the umask nor the
// set-group-id rule is applied, so the caller passes the permission bits it finally wants.
int vfs_mkobj(struct dentry *dentry, umode_t mode, int (*f)(struct dentry *, umode_t, void *),
              void *arg)
{
    inode *dir = dentry->d_parent->d_inode;
    int error = may_create(&init_user_ns, dir, dentry);
    if (error)
        return error;
    mode &= S_IALLUGO;
    mode |= S_IFREG;
    return f(dentry, mode, arg);
}

int vfs_mkdir(user_namespace *mnt_userns, inode *dir, struct dentry *dentry, umode_t mode)
{
    int error = may_create(mnt_userns, dir, dentry);
    if (error)
        return error;
    if (!dir->i_op->mkdir)
        return -EPERM;
    // The mask leaves out the set-user-id and set-group-id bits: 02777 with umask 022 and no ACL
    // support gives 02755, then 0755. Type 0 means no type bits are added, so the mkdir method has
    // to supply S_IFDIR.
    mode = vfs_prepare_mode(mnt_userns, dir, mode, S_IRWXUGO | S_ISVTX, 0);
    // The ".." of a new subdirectory counts as a link to dir, so it is the parent's count that is
    // held against the limit. A limit of 0 means none is set.
    unsigned int max_links = dir->i_sb->s_max_links;
    if (max_links && dir->i_nlink >= max_links)
        return -EMLINK;
    return dir->i_op->mkdir(mnt_userns, dir, dentry, mode);
}

int vfs_mknod(user_namespace *mnt_userns, inode *dir, struct dentry *dentry, umode_t mode,
              dev_t dev)
{
    // A character device numbered 0 is a whiteout, a marker and not a real device, so making one
    // needs no CAP_MKNOD.
    bool is_whiteout = S_ISCHR(mode) && dev == 0;
    int error = may_create(mnt_userns, dir, dentry);
    if (error)
        return error;
    if ((S_ISCHR(mode) || S_ISBLK(mode)) && !is_whiteout && !capable(CAP_MKNOD))
        return -EPERM;
    if (!dir->i_op->mknod)
        return -EPERM;
    // The mode acts as its own mask and type, so the requested type survives and the permission
    // bits lose only what the umask or the set-group-id rule removes.
    mode = vfs_prepare_mode(mnt_userns, dir, mode, mode, mode);
    // FIXME: the device cgroup is asked about device nodes once it exists.
    return dir->i_op->mknod(mnt_userns, dir, dentry, mode, dev);
}

int vfs_symlink(user_namespace *mnt_userns, inode *dir, struct dentry *dentry, const char *oldname)
{
    int error = may_create(mnt_userns, dir, dentry);
    if (error)
        return error;
    if (!dir->i_op->symlink)
        return -EPERM;
    return dir->i_op->symlink(mnt_userns, dir, dentry, oldname);
}

int vfs_link(struct dentry *old_dentry, user_namespace *mnt_userns, inode *dir,
             struct dentry *new_dentry, inode **delegated_inode)
{
    inode *inode = old_dentry->d_inode;
    unsigned int max_links = dir->i_sb->s_max_links;
    int error;

    // The name was resolved without a lock on it, so its dentry may have become negative by now.
    if (!inode)
        return -ENOENT;
    error = may_create(mnt_userns, dir, new_dentry);
    if (error)
        return error;
    // A directory entry refers to an inode of its own file system, so a hard link cannot cross
    // super blocks.
    if (dir->i_sb != inode->i_sb)
        return -EXDEV;
    // A new link changes the inode's link count, which neither an immutable nor an append-only
    // file permits.
    if (IS_APPEND(inode) || IS_IMMUTABLE(inode))
        return -EPERM;
    // a link would store ids the mount cannot represent
    if (!uid_valid(i_uid_into_mnt(mnt_userns, inode)) || !gid_valid(i_gid_into_mnt(mnt_userns, inode)))
        return -EPERM;
    if (!dir->i_op->link)
        return -EPERM;
    // A second name for a directory would give it two parents and could close a loop in the tree.
    if (S_ISDIR(inode->i_mode))
        return -EPERM;

    // vfs_unlink takes this same lock, so the link count cannot fall to zero, and other links made
    // here cannot push it past the limit, between the tests below and the link method.
    inode_lock(inode);
    // an unlinked file cannot get a name back, unless made for that (tmpfile)
    if (inode->i_nlink == 0 && !(inode->i_state & I_RELINKABLE))
        error = -ENOENT;
    else if (max_links && inode->i_nlink >= max_links)
        error = -EMLINK;
    else {
        error = try_break_deleg(inode, delegated_inode);
        if (!error)
            error = dir->i_op->link(old_dentry, dir, new_dentry);
    }
    // The inode has a name now. With the bit cleared, a later fall of the count to zero is final
    // and the test above refuses to revive the file.
    if (!error && (inode->i_state & I_RELINKABLE)) {
        spin_lock(&inode->i_lock);
        inode->i_state &= ~I_RELINKABLE;
        spin_unlock(&inode->i_lock);
    }
    inode_unlock(inode);
    return error;
}

// Removes a directory whose parent the caller has locked. The victim's own lock is held from the
// mount-point test until the directory is marked dead, and an extra reference keeps the dentry
// usable meanwhile. Only after both are given up, and only on success, does d_delete drop the name
// from the cache.
int vfs_rmdir(user_namespace *mnt_userns, inode *dir, struct dentry *dentry)
{
    int error = may_delete(mnt_userns, dir, dentry, true);
    if (error)
        return error;
    if (!dir->i_op->rmdir)
        return -EPERM;

    dget(dentry);
    inode_lock(dentry->d_inode);
    error = -EBUSY;
    // Both conditions answer -EBUSY and are tested before the file system is asked, so a refused
    // directory is left unchanged.
    if (is_local_mountpoint(dentry) || (dentry->d_inode->i_flags & S_KERNEL_FILE))
        goto out;
    error = dir->i_op->rmdir(dir, dentry);
    if (error)
        goto out;
    // The file system has accepted the removal, so cached children are of no more use. S_DEAD must
    // be set before the lock is released, as may_create relies on it, and new mounts are barred
    // before the existing ones are detached.
    shrink_dcache_parent(dentry);
    dentry->d_inode->i_flags |= S_DEAD;
    namei_dont_mount(dentry);
    namei_detach_mounts(dentry);
out:
    inode_unlock(dentry->d_inode);
    dput(dentry);
    if (!error)
        d_delete(dentry); // FIXME: with the delete notification once it exists
    return error;
}

// Removes a name that is not a directory; the parent is locked by the caller. The target's lock
// spans the checks and the unlink method, which keeps vfs_link from adding a link halfway. The
// dentry is dropped from the cache after that lock is released.
int vfs_unlink(user_namespace *mnt_userns, inode *dir, struct dentry *dentry,
               inode **delegated_inode)
{
    inode *target = dentry->d_inode;
    int error = may_delete(mnt_userns, dir, dentry, false);
    if (error)
        return error;
    if (!dir->i_op->unlink)
        return -EPERM;

    inode_lock(target);
    // Refusals come first, so the file system is asked only about a file that is neither active
    // swap space nor a local mount point.
    if (IS_SWAPFILE(target))
        error = -EPERM;
    else if (is_local_mountpoint(dentry))
        error = -EBUSY;
    else {
        error = try_break_deleg(target, delegated_inode);
        if (!error) {
            error = dir->i_op->unlink(dir, dentry);
            if (!error) {
                namei_dont_mount(dentry);
                namei_detach_mounts(dentry);
            }
        }
    }
    inode_unlock(target);

    if (!error) {
        // hold the inode so its final release does not happen under the
        // dentry cache's locks
        ihold(target);
        d_delete(dentry); // FIXME: with the link-count and delete notifications
        iput(target);
    }
    return error;
}

// ---- rename ----

struct dentry *lock_rename(struct dentry *p1, struct dentry *p2)
    __no_thread_safety_analysis // which locks are taken depends on the two directories
{
    // Within one directory the tree keeps its shape, so a single lock is enough. The null result
    // matches no dentry when the caller compares it with its children.
    if (p1 == p2) {
        inode_lock_nested(p1->d_inode, I_MUTEX_PARENT);
        return nullptr;
    }
    // Renames between directories are what changes ancestry. Holding this mutex keeps the answer
    // of d_ancestor true while the two locks are taken and until unlock_rename.
    mutex_lock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
    struct dentry *p = d_ancestor(p2, p1);
    // p2 is above p1. With p2 = /a and p1 = /a/b/c, p is /a/b: /a gets locked first, and /a/b is
    // returned as the child that the rename must neither move nor replace.
    if (p) {
        inode_lock_nested(p2->d_inode, I_MUTEX_PARENT);
        inode_lock_nested(p1->d_inode, I_MUTEX_CHILD);
        return p;
    }
    p = d_ancestor(p1, p2);
    // One order serves both remaining cases, p1 above p2 and the two unrelated. In the second p is
    // null, so no child is off limits.
    inode_lock_nested(p1->d_inode, I_MUTEX_PARENT);
    inode_lock_nested(p2->d_inode, I_MUTEX_PARENT2);
    return p;
}

// Takes the same two dentries as lock_rename, since comparing them tells whether the mutex and a
// second lock are held. The mutex goes last, so the next rename between directories starts with
// both locks free.
void unlock_rename(struct dentry *p1, struct dentry *p2) __no_thread_safety_analysis // pairs with lock_rename
{
    inode_unlock(p1->d_inode);
    if (p1 != p2) {
        inode_unlock(p2->d_inode);
        mutex_unlock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
    }
}

// Does the work of lock_rename for the parent of c1 and p2 when the caller holds nothing that
// keeps c1 in its place. The result has the same meaning, and the locks taken match what
// unlock_rename expects for c1's parent and p2.
struct dentry *lock_rename_child(struct dentry *c1, struct dentry *p2)
    __no_thread_safety_analysis // which locks are taken depends on where c1 is
{
    // The first look is unlocked and only a guess. Once p2 is locked no child can leave it, so the
    // second look is final. If c1 had already moved, the lock is given back because the mutex must
    // be taken before directory locks.
    if (READ_ONCE(c1->d_parent) == p2) {
        inode_lock_nested(p2->d_inode, I_MUTEX_PARENT);
        if (c1->d_parent == p2)
            return nullptr;
        inode_unlock(p2->d_inode);
    }
    mutex_lock(&c1->d_sb->s_vfs_rename_mutex);
    if (c1->d_parent != p2) {
        // the parent cannot change now: renames that move it hold the mutex
        struct dentry *p1 = c1->d_parent;
        struct dentry *p = d_ancestor(p2, p1);
        if (p) {
            // The same ancestor-first order and the same returned child as in lock_rename.
            inode_lock_nested(p2->d_inode, I_MUTEX_PARENT);
            inode_lock_nested(p1->d_inode, I_MUTEX_CHILD);
            return p;
        }
        p = d_ancestor(p1, p2);
        inode_lock_nested(p1->d_inode, I_MUTEX_PARENT);
        inode_lock_nested(p2->d_inode, I_MUTEX_PARENT2);
        return p;
    }
    // c1 moved into p2 meanwhile
    inode_lock_nested(p2->d_inode, I_MUTEX_PARENT);
    // This has become the one-directory case, in which unlock_rename releases a single lock, so
    // the mutex has to be dropped here.
    mutex_unlock(&c1->d_sb->s_vfs_rename_mutex);
    return nullptr;
}

// Renames or exchanges two looked-up entries. The caller holds the directory locks from
// lock_rename and has ruled out moving a directory below itself, as do_renameat2 does. Permissions
// are checked first, then the children are locked, tested and passed to the file system; the
// dentry cache follows only after the file system has succeeded.
int vfs_rename(rename_request *rd)
{
    inode *old_dir = rd->old_dir, *new_dir = rd->new_dir;
    struct dentry *old_dentry = rd->old_dentry, *new_dentry = rd->new_dentry;
    inode **delegated_inode = rd->delegated_inode;
    unsigned int flags = rd->flags;
    inode *source = old_dentry->d_inode;
    inode *target = new_dentry->d_inode;
    bool is_dir = d_is_dir(old_dentry);
    bool new_is_dir = false;
    unsigned int max_links = new_dir->i_sb->s_max_links;
    bool lock_old_subdir, lock_new_subdir;
    name_snapshot old_name;
    int error;

    // Both names are links to one inode, or the very same name: nothing is done, and both names
    // stay.
    if (source == target)
        return 0;

    error = may_delete(rd->old_mnt_userns, old_dir, old_dentry, is_dir);
    if (error)
        return error;
    if (!target) {
        error = may_create(rd->new_mnt_userns, new_dir, new_dentry);
    } else {
        new_is_dir = d_is_dir(new_dentry);
        // A plain rename replaces the target, so the target must be of the source's kind, hence
        // is_dir. An exchange may pair a file with a directory, so there the target is checked as
        // what it is.
        if (!(flags & RENAME_EXCHANGE))
            error = may_delete(rd->new_mnt_userns, new_dir, new_dentry, is_dir);
        else
            error = may_delete(rd->new_mnt_userns, new_dir, new_dentry, new_is_dir);
    }
    if (error)
        return error;
    if (!old_dir->i_op->rename)
        return -EPERM;

    // a directory moving elsewhere changes its ".."
    if (new_dir != old_dir) {
        if (is_dir) {
            error = inode_permission(rd->old_mnt_userns, source, MAY_WRITE);
            if (error)
                return error;
        }
        // In an exchange the target moves as well, so a target directory gets a new ".." too and
        // needs the same write permission.
        if ((flags & RENAME_EXCHANGE) && new_is_dir) {
            error = inode_permission(rd->new_mnt_userns, target, MAY_WRITE);
            if (error)
                return error;
        }
    }
    // FIXME: the security modules' inode-rename hook is asked here once it exists.

    take_dentry_name_snapshot(&old_name, old_dentry);
    // Keeps the target's dentry alive until the end, past the unlocking of its inode; the dput at
    // the end pairs with it.
    dget(new_dentry);

    // the children: directories before non-directories, two non-directories
    // in address order
    lock_old_subdir = new_dir != old_dir;
    // Subdirectories are locked only where needed. Swapping two directories within one parent
    // locks neither; replacing a directory within one parent locks just the target, which is about
    // to die; between two parents both are locked. Non-directories are locked in every case.
    lock_new_subdir = new_dir != old_dir || !(flags & RENAME_EXCHANGE);
    if (is_dir) {
        if (lock_old_subdir)
            inode_lock_nested(source, I_MUTEX_CHILD);
        if (target && (!new_is_dir || lock_new_subdir))
            inode_lock_nested(target, I_MUTEX_CHILD);
    } else if (new_is_dir) {
        if (lock_new_subdir)
            inode_lock_nested(target, I_MUTEX_CHILD);
        inode_lock_nested(source, I_MUTEX_CHILD);
    } else {
        // Also serves a missing target, where target is null and only the source is there to lock.
        lock_two_nondirectories(source, target);
    }

    error = -EPERM;
    if (IS_SWAPFILE(source) || (target && IS_SWAPFILE(target)))
        goto out;
    error = -EBUSY;
    // new_dentry may be negative here; is_local_mountpoint looks only at the dentry, so no test of
    // target is needed.
    if (is_local_mountpoint(old_dentry) || is_local_mountpoint(new_dentry))
        goto out;

    // A parent gains a link only when it ends up with one more subdirectory. That is new_dir when
    // a directory arrives without replacing one, and old_dir when an exchange sends it a directory
    // for a file. Replacing a directory with a directory adds none, and neither does a move within
    // one parent.
    if (max_links && new_dir != old_dir) {
        error = -EMLINK;
        if (is_dir && !new_is_dir && new_dir->i_nlink >= max_links)
            goto out;
        if ((flags & RENAME_EXCHANGE) && !is_dir && new_is_dir && old_dir->i_nlink >= max_links)
            goto out;
    }
    if (!is_dir) {
        error = try_break_deleg(source, delegated_inode);
        if (error)
            goto out;
    }
    if (target && !new_is_dir) {
        error = try_break_deleg(target, delegated_inode);
        if (error)
            goto out;
    }
    error = old_dir->i_op->rename(rd->new_mnt_userns, old_dir, old_dentry, new_dir, new_dentry,
                                  flags);
    if (error)
        goto out;

    // The replaced target has lost this name and gets the treatment of vfs_rmdir or vfs_unlink.
    // After an exchange both objects still have names, so the step is skipped.
    if (!(flags & RENAME_EXCHANGE) && target) {
        if (is_dir) {
            shrink_dcache_parent(new_dentry);
            target->i_flags |= S_DEAD;
        }
        namei_dont_mount(new_dentry);
        namei_detach_mounts(new_dentry);
    }
    // Brings the cache in line with the new names. A file system that sets the flag has done so in
    // its rename method, and a second d_exchange would swap the names back.
    if (!(old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE)) {
        if (!(flags & RENAME_EXCHANGE))
            d_move(old_dentry, new_dentry);
        else
            d_exchange(old_dentry, new_dentry);
    }
out:
    // The conditions repeat those of the locking above, so a change to one side needs the same
    // change here.
    if (!is_dir || lock_old_subdir)
        inode_unlock(source);
    if (target && (!new_is_dir || lock_new_subdir))
        inode_unlock(target);
    dput(new_dentry);
    // FIXME: the move notifications are sent here once notification exists.
    release_dentry_name_snapshot(&old_name);
    return error;
}

// ---- system calls ----

static unsigned int decode_user_dev(unsigned int dev)
{
    // The user's number splits the minor around the major: bits 8 to 19 are the major, bits 0 to 7
    // and 20 to 31 the minor. For 0x100802 the major is 8 and the minor is 0x02 | 0x100 = 0x102,
    // which gives 0x800102.
    unsigned int major = (dev & 0xfff00) >> 8;
    unsigned int minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
    return (major << 20) | minor;
}

// Judges only the type bits, before any lookup, so a bad type fails whatever the name is.
// Directories have mkdir and answer -EPERM; other types, such as S_IFLNK, answer -EINVAL.
static int may_mknod(umode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
    case 0: // a regular file
        return 0;
    case S_IFDIR:
        return -EPERM;
    default:
        return -EINVAL;
    }
}

// Uses up the caller's name: putname runs on every way out, even when may_mknod refuses the mode.
int do_mknodat(int dfd, filename *name, umode_t mode, unsigned int dev)
{
    struct dentry *dentry;
    struct path path;
    unsigned int lookup_flags = 0;
    int error = may_mknod(mode);
    if (error)
        goto out;
retry:
    dentry = filename_create(dfd, name, &path, lookup_flags);
    error = (int)PTR_ERR_OR_ZERO(dentry);
    if (IS_ERR(dentry))
        goto out;
    {
        user_namespace *mnt_userns = mnt_user_ns(path.mnt);
        // FIXME: the security modules' path-mknod hook is asked here once it exists.
        switch (mode & S_IFMT) {
        case 0:
        case S_IFREG:
            // Type 0 needs no special care, since vfs_create puts S_IFREG in. The final true asks
            // for exclusive creation, as mknod has to make a new file.
            error = vfs_create(mnt_userns, path.dentry->d_inode, dentry, mode, true);
            break;
        case S_IFCHR:
        case S_IFBLK:
            error = vfs_mknod(mnt_userns, path.dentry->d_inode, dentry, mode, decode_user_dev(dev));
            break;
        case S_IFIFO:
        case S_IFSOCK:
            // FIFOs and sockets have no device number, so the caller's dev is ignored and 0 is
            // passed.
            error = vfs_mknod(mnt_userns, path.dentry->d_inode, dentry, mode, 0);
            break;
        }
    }
    done_path_create(&path, dentry);
    // done_path_create has already ended this attempt, so another pass resolves the parent afresh;
    // only name is kept for it.
    if (retry_estale(error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
out:
    putname(name);
    return error;
}

SYSCALL_DEFINE4(mknodat, int, dfd, const char __user *, filename, umode_t, mode, unsigned int, dev)
{
    return do_mknodat(dfd, getname(filename), mode, dev);
}

// Has the shape of do_mknodat: filename_create and done_path_create frame the operation, and name
// is released once, after the last attempt.
int do_mkdirat(int dfd, filename *name, umode_t mode)
{
    struct dentry *dentry;
    struct path path;
    int error;
    unsigned int lookup_flags = LOOKUP_DIRECTORY;
retry:
    dentry = filename_create(dfd, name, &path, lookup_flags);
    error = (int)PTR_ERR_OR_ZERO(dentry);
    if (IS_ERR(dentry))
        goto out;
    // FIXME: the security modules' path-mkdir hook is asked here once it exists.
    error = vfs_mkdir(mnt_user_ns(path.mnt), path.dentry->d_inode, dentry, mode);
    done_path_create(&path, dentry);
    if (retry_estale(error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
out:
    putname(name);
    return error;
}

SYSCALL_DEFINE3(mkdirat, int, dfd, const char __user *, pathname, umode_t, mode)
{
    return do_mkdirat(dfd, getname(pathname), mode);
}

// Resolves only the parent and then looks up the last component under the parent's lock, so the
// entry checked is the entry removed. Uses up the name.
int do_rmdir(int dfd, filename *name)
{
    int error;
    struct dentry *dentry;
    struct path path;
    qstr last;
    int type;
    unsigned int lookup_flags = 0;
retry:
    error = __filename_parentat(dfd, name, lookup_flags, &path, &last, &type, nullptr);
    if (error)
        goto exit1;
    // A last component that is no ordinary name cannot be removed: "a/.." gives -ENOTEMPTY, "a/."
    // gives -EINVAL and "/" gives -EBUSY.
    switch (type) {
    case COMP_DOTDOT:
        error = -ENOTEMPTY;
        goto exit2;
    case COMP_DOT:
        error = -EINVAL;
        goto exit2;
    case COMP_ROOT:
        error = -EBUSY;
        goto exit2;
    }
    // Write access comes before the directory lock. When it is refused, the jump to exit2 passes
    // over both the unlock and mnt_drop_write.
    error = mnt_want_write(path.mnt);
    if (error)
        goto exit2;
    inode_lock_nested(path.dentry->d_inode, I_MUTEX_PARENT);
    dentry = lookup_one_qstr_excl(&last, path.dentry, lookup_flags);
    error = (int)PTR_ERR_OR_ZERO(dentry);
    if (IS_ERR(dentry))
        goto exit3;
    if (!dentry->d_inode) {
        error = -ENOENT;
        goto exit4;
    }
    // FIXME: the security modules' path-rmdir hook is asked here once it exists.
    error = vfs_rmdir(mnt_user_ns(path.mnt), path.dentry->d_inode, dentry);
// The labels undo the steps in reverse, so each jump above must go to the label that releases
// exactly what is held at that point.
exit4:
    dput(dentry);
exit3:
    inode_unlock(path.dentry->d_inode);
    mnt_drop_write(path.mnt);
exit2:
    path_put(&path);
    if (retry_estale(error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
exit1:
    // last points into the text of name, so the name may be released only when no further attempt
    // will use it.
    putname(name);
    return error;
}

int do_unlinkat(int dfd, filename *name)
{
    int error;
    struct dentry *dentry;
    struct path path;
    qstr last;
    int type;
    struct inode *inode = nullptr;
    struct inode *delegated_inode = nullptr;
    unsigned int lookup_flags = 0;
retry:
    error = __filename_parentat(dfd, name, lookup_flags, &path, &last, &type, nullptr);
    if (error)
        goto exit1;
    error = -EISDIR;
    // A path that ends in "/", "." or ".." denotes a directory, hence -EISDIR, and no lock is
    // needed to tell.
    if (type != COMP_NORMAL)
        goto exit2;
    error = mnt_want_write(path.mnt);
    if (error)
        goto exit2;
retry_deleg:
    inode_lock_nested(path.dentry->d_inode, I_MUTEX_PARENT);
    dentry = lookup_one_qstr_excl(&last, path.dentry, lookup_flags);
    error = (int)PTR_ERR_OR_ZERO(dentry);
    if (!IS_ERR(dentry)) {
        // a trailing slash, or nothing there
        if (last.name[last.len] || d_is_negative(dentry)) {
            // With a trailing slash, a missing name gives -ENOENT, a directory -EISDIR and any
            // other file -ENOTDIR. A missing name without a slash also gives -ENOENT.
            error = d_is_negative(dentry) ? -ENOENT : d_is_dir(dentry) ? -EISDIR : -ENOTDIR;
        } else {
            // The reference is taken while the dentry is known to be positive, because after a
            // successful vfs_unlink the dentry may no longer lead to the inode.
            inode = dentry->d_inode;
            ihold(inode);
            // FIXME: the security modules' path-unlink hook is asked here once it exists.
            error = vfs_unlink(mnt_user_ns(path.mnt), path.dentry->d_inode, dentry, &delegated_inode);
        }
        dput(dentry);
    }
    inode_unlock(path.dentry->d_inode);
    // the final release (and truncation) of the file runs without the directory lock
    if (inode)
        iput(inode);
    // Cleared so that another pass whose lookup fails does not put the same inode a second time.
    inode = nullptr;
    if (delegated_inode) {
        error = break_deleg_wait(&delegated_inode);
        if (!error)
            goto retry_deleg;
    }
    mnt_drop_write(path.mnt);
exit2:
    path_put(&path);
    if (retry_estale(error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
exit1:
    putname(name);
    return error;
}

SYSCALL_DEFINE3(unlinkat, int, dfd, const char __user *, pathname, int, flag)
{
    // Unknown flags are refused before getname, so there is no name to release yet.
    if (flag & ~AT_REMOVEDIR)
        return -EINVAL;
    if (flag & AT_REMOVEDIR)
        return do_rmdir(dfd, getname(pathname));
    return do_unlinkat(dfd, getname(pathname));
}

// Only the new name is resolved. The text of from is stored as it is and not looked up, so a link
// to something that does not exist can be made. Both names are used up.
int do_symlinkat(filename *from, int newdfd, filename *to)
{
    int error;
    struct dentry *dentry;
    struct path path;
    unsigned int lookup_flags = 0;

    // from->name is read directly below, so an error from getname must be caught here; an error in
    // to is left to filename_create.
    if (IS_ERR(from)) {
        error = (int)PTR_ERR(from);
        goto out_putnames;
    }
retry:
    dentry = filename_create(newdfd, to, &path, lookup_flags);
    error = (int)PTR_ERR_OR_ZERO(dentry);
    if (IS_ERR(dentry))
        goto out_putnames;
    // FIXME: the security modules' path-symlink hook is asked here once it exists.
    error = vfs_symlink(mnt_user_ns(path.mnt), path.dentry->d_inode, dentry, from->name);
    done_path_create(&path, dentry);
    if (retry_estale(error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
out_putnames:
    putname(to);
    putname(from);
    return error;
}

SYSCALL_DEFINE3(symlinkat, const char __user *, oldname, int, newdfd, const char __user *, newname)
{
    return do_symlinkat(getname(oldname), newdfd, getname(newname));
}

// Resolves the existing file completely, but of the new name only the parent and a fresh entry.
// Each retry starts again with the old name, so both lookups are repeated. Both names are used up.
int do_linkat(int olddfd, filename *old, int newdfd, filename *new_name, int flags)
{
    user_namespace *mnt_userns;
    struct dentry *new_dentry;
    struct path old_path, new_path;
    struct inode *delegated_inode = nullptr;
    unsigned int how = 0;
    int error;

    if ((flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) != 0) {
        error = -EINVAL;
        goto out_putnames;
    }
    // turning a descriptor into a name is for the privileged only
    if ((flags & AT_EMPTY_PATH) && !capable(CAP_DAC_READ_SEARCH)) {
        error = -ENOENT;
        goto out_putnames;
    }
    // Without this flag a final symbolic link is not followed, and the new name becomes a link to
    // the symbolic link itself.
    if (flags & AT_SYMLINK_FOLLOW)
        how |= LOOKUP_FOLLOW;
retry:
    error = filename_lookup(olddfd, old, how, &old_path, nullptr);
    if (error)
        goto out_putnames;
    // Only LOOKUP_REVAL is passed on; following a final link concerns the old name, not the one
    // being made.
    new_dentry = filename_create(newdfd, new_name, &new_path, how & LOOKUP_REVAL);
    error = (int)PTR_ERR_OR_ZERO(new_dentry);
    if (IS_ERR(new_dentry))
        goto out_putpath;
    error = -EXDEV;
    // The mounts are compared, not the super blocks: two mounts of one file system are refused
    // here, although the test in vfs_link would let them pass.
    if (old_path.mnt != new_path.mnt)
        goto out_dput;
    mnt_userns = mnt_user_ns(new_path.mnt);
    error = may_linkat(mnt_userns, &old_path);
    if (error)
        goto out_dput;
    // FIXME: the security modules' path-link hook is asked here once it exists.
    error = vfs_link(old_path.dentry, mnt_userns, new_path.dentry->d_inode, new_dentry,
                     &delegated_inode);
out_dput:
    done_path_create(&new_path, new_dentry);
    if (delegated_inode) {
        error = break_deleg_wait(&delegated_inode);
        if (!error) {
            path_put(&old_path);
            goto retry;
        }
    }
    // done_path_create has already released the new side. old_path is put by hand, because the
    // jump back passes over out_putpath and the next lookup overwrites it.
    if (retry_estale(error, how)) {
        path_put(&old_path);
        how |= LOOKUP_REVAL;
        goto retry;
    }
out_putpath:
    path_put(&old_path);
out_putnames:
    putname(old);
    putname(new_name);
    return error;
}

SYSCALL_DEFINE5(linkat, int, olddfd, const char __user *, oldname, int, newdfd,
                const char __user *, newname, int, flags)
{
    return do_linkat(olddfd, getname_uflags(oldname, flags), newdfd, getname(newname), flags);
}

// Resolves both parents, locks them with lock_rename, looks up both last components under the
// locks and leaves the rename itself to vfs_rename. The exit labels undo these steps in reverse,
// and both names are used up.
int do_renameat2(int olddfd, filename *from, int newdfd, filename *to, unsigned int flags)
{
    rename_request rd;
    struct dentry *old_dentry, *new_dentry;
    struct dentry *trap;
    struct path old_path, new_path;
    qstr old_last, new_last;
    int old_type, new_type;
    struct inode *delegated_inode = nullptr;
    unsigned int lookup_flags = 0, target_flags = LOOKUP_RENAME_TARGET;
    bool should_retry = false;
    int error = -EINVAL;

    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
        goto put_names;
    // An exchange needs an existing target, which RENAME_NOREPLACE forbids, and leaves no vacated
    // source name for a whiteout to fill.
    if ((flags & (RENAME_NOREPLACE | RENAME_WHITEOUT)) && (flags & RENAME_EXCHANGE))
        goto put_names;
    // The target of an exchange has to exist already, so the lookup is not told that it may be a
    // name about to be created.
    if (flags & RENAME_EXCHANGE)
        target_flags = 0;
retry:
    error = __filename_parentat(olddfd, from, lookup_flags, &old_path, &old_last, &old_type, nullptr);
    if (error)
        goto put_names;
    error = __filename_parentat(newdfd, to, lookup_flags, &new_path, &new_last, &new_type, nullptr);
    if (error)
        goto exit1;

    error = -EXDEV;
    if (old_path.mnt != new_path.mnt)
        goto exit2;
    error = -EBUSY;
    if (old_type != COMP_NORMAL)
        goto exit2;
    // "/", "." and ".." always exist, so with RENAME_NOREPLACE the answer for such a target is
    // -EEXIST instead of -EBUSY.
    if (flags & RENAME_NOREPLACE)
        error = -EEXIST;
    if (new_type != COMP_NORMAL)
        goto exit2;

    // Both parents are on the same mount by now, so one write access covers the two.
    error = mnt_want_write(old_path.mnt);
    if (error)
        goto exit2;
retry_deleg:
    // The new parent goes first, which gives the target-side-first order for unrelated
    // directories. trap is the child that leads from the upper parent down to the lower one, or
    // null.
    trap = lock_rename(new_path.dentry, old_path.dentry);

    old_dentry = lookup_one_qstr_excl(&old_last, old_path.dentry, lookup_flags);
    error = (int)PTR_ERR_OR_ZERO(old_dentry);
    if (IS_ERR(old_dentry))
        goto exit3;
    error = -ENOENT;
    if (d_is_negative(old_dentry))
        goto exit4;
    new_dentry = lookup_one_qstr_excl(&new_last, new_path.dentry, lookup_flags | target_flags);
    error = (int)PTR_ERR_OR_ZERO(new_dentry);
    if (IS_ERR(new_dentry))
        goto exit4;
    error = -EEXIST;
    if ((flags & RENAME_NOREPLACE) && d_is_positive(new_dentry))
        goto exit5;
    if (flags & RENAME_EXCHANGE) {
        error = -ENOENT;
        if (d_is_negative(new_dentry))
            goto exit5;
        // In an exchange the object found under the new name keeps its type, so a slash after that
        // name is judged by the target itself.
        if (!d_is_dir(new_dentry)) {
            error = -ENOTDIR;
            if (new_last.name[new_last.len])
                goto exit5;
        }
    }
    // a trailing slash is only allowed on directories
    if (!d_is_dir(old_dentry)) {
        error = -ENOTDIR;
        if (old_last.name[old_last.len])
            goto exit5;
        // In a plain rename the new name will take on the source's type, so a file cannot be
        // renamed to "b/" even when b does not exist.
        if (!(flags & RENAME_EXCHANGE) && new_last.name[new_last.len])
            goto exit5;
    }
    // the source may not be an ancestor of the target
    error = -EINVAL;
    // Renaming /a to /a/b/c has the parents / and /a/b, so trap is /a, the source. The move would
    // cut the directory off from the tree in a loop.
    if (old_dentry == trap)
        goto exit5;
    // the target may not be an ancestor of the source
    if (!(flags & RENAME_EXCHANGE))
        error = -ENOTEMPTY;
    // Renaming /a/b/c to /a has trap /a, now the target. It holds b, so it is not empty and cannot
    // be replaced; an exchange keeps -EINVAL from above, as it would put /a below itself.
    if (new_dentry == trap)
        goto exit5;
    // FIXME: the security modules' path-rename hook is asked here once it exists.
    rd.old_dir = old_path.dentry->d_inode;
    rd.old_dentry = old_dentry;
    rd.old_mnt_userns = mnt_user_ns(old_path.mnt);
    rd.new_dir = new_path.dentry->d_inode;
    rd.new_dentry = new_dentry;
    rd.new_mnt_userns = mnt_user_ns(new_path.mnt);
    rd.delegated_inode = &delegated_inode;
    rd.flags = flags;
    error = vfs_rename(&rd);
exit5:
    dput(new_dentry);
exit4:
    dput(old_dentry);
exit3:
    unlock_rename(new_path.dentry, old_path.dentry);
    if (delegated_inode) {
        error = break_deleg_wait(&delegated_inode);
        if (!error)
            goto retry_deleg;
    }
    mnt_drop_write(old_path.mnt);
exit2:
    // The decision is only noted here, because both paths must be put first. When the second
    // parent lookup fails, the jump to exit1 leaves should_retry false.
    if (retry_estale(error, lookup_flags))
        should_retry = true;
    path_put(&new_path);
exit1:
    path_put(&old_path);
    if (should_retry) {
        should_retry = false;
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
put_names:
    putname(from);
    putname(to);
    return error;
}

SYSCALL_DEFINE5(renameat2, int, olddfd, const char __user *, oldname, int, newdfd,
                const char __user *, newname, unsigned int, flags)
{
    return do_renameat2(olddfd, getname(oldname), newdfd, getname(newname), flags);
}

SYSCALL_DEFINE4(renameat, int, olddfd, const char __user *, oldname, int, newdfd,
                const char __user *, newname)
{
    // With flags 0 an existing target may be replaced, and neither an exchange nor a whiteout
    // takes place.
    return do_renameat2(olddfd, getname(oldname), newdfd, getname(newname), 0);
}
