// The system calls that change or test attributes of a file named by a path
// or a descriptor: truncate, fallocate, faccessat, chmod and chown. Each
// resolves its target, makes the checks of its own and hands the change to
// notify_change (under the inode lock) or to the file's operations.
#include <ovrel/fs.h>
#include <ovrel/filelock.h>
#include <ovrel/file_attr.h>
#include <ovrel/file.h>
#include <ovrel/fdtable.h>
#include <ovrel/namei.h>
#include <ovrel/mount.h>
#include <ovrel/fs_super.h>
#include <ovrel/cred.h>
#include <ovrel/capability.h>
#include <ovrel/security.h>
#include <ovrel/syscalls.h>
#include <ovrel/errno.h>
#include <uapi/ovrel/fcntl.h>
#include "mount.h"

static bool attr_retry_estale(int error, unsigned int lookup_flags)
{
    return error == -ESTALE && !(lookup_flags & LOOKUP_REVAL);
}

// Write access on an inode: i_writecount is negative while the inode is
// mapped for execution, and a writer then gets -ETXTBSY.
[[nodiscard]] static int attr_get_write_access(struct inode *inode)
{
    int c = atomic_read(&inode->i_writecount);
    do {
        if (c < 0)
            return -ETXTBSY;
    } while (!atomic_try_cmpxchg(&inode->i_writecount, &c, c + 1));
    return 0;
}
static void attr_put_write_access(struct inode *inode) { atomic_dec(&inode->i_writecount); }

int do_truncate(struct user_namespace *mnt_userns, struct dentry *dentry, loff_t length,
                unsigned int time_attrs, struct file *filp)
{
    if (length < 0)
        return -EINVAL;
    struct iattr newattrs = {};
    newattrs.ia_size = length;
    newattrs.ia_valid = ATTR_SIZE | time_attrs;
    if (filp) {
        newattrs.ia_file = filp;
        newattrs.ia_valid |= ATTR_FILE;
    }
    // set-user-id, set-group-id and capabilities go with a truncation
    int ret = dentry_needs_remove_privs(mnt_userns, dentry);
    if (ret < 0)
        return ret;
    if (ret)
        newattrs.ia_valid |= (unsigned int)ret | ATTR_FORCE;
    struct inode *inode = dentry->d_inode;
    inode_lock(inode);
    // FIXME: delegations come with leases; none can be held yet.
    ret = notify_change(mnt_userns, dentry, &newattrs, nullptr);
    inode_unlock(inode);
    return ret;
}

int vfs_truncate(const struct path *path, loff_t length)
{
    struct inode *inode = path->dentry->d_inode;
    if (S_ISDIR(inode->i_mode))
        return -EISDIR;
    if (!S_ISREG(inode->i_mode))
        return -EINVAL;
    int error = mnt_want_write(path->mnt);
    if (error)
        return error;
    struct user_namespace *mnt_userns = mnt_user_ns(path->mnt);
    error = inode_permission(mnt_userns, inode, MAY_WRITE);
    if (error)
        goto mnt_drop;
    error = -EPERM;
    if (IS_APPEND(inode))
        goto mnt_drop;
    error = attr_get_write_access(inode);
    if (error)
        goto mnt_drop;
    error = break_lease(inode, O_WRONLY);
    if (error)
        goto put_write_and_out;
    error = security_path_truncate(path);
    if (!error)
        error = do_truncate(mnt_userns, path->dentry, length, 0, nullptr);
put_write_and_out:
    attr_put_write_access(inode);
mnt_drop:
    mnt_drop_write(path->mnt);
    return error;
}

long do_sys_truncate(const char __user *pathname, loff_t length)
{
    if (length < 0)
        return -EINVAL;
    unsigned int lookup_flags = LOOKUP_FOLLOW;
    struct path path;
    int error;
retry:
    error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
    if (!error) {
        error = vfs_truncate(&path, length);
        path_put(&path);
    }
    if (attr_retry_estale(error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

SYSCALL_DEFINE2(truncate, const char __user *, path, long, length)
{
    return do_sys_truncate(path, length);
}

long do_sys_ftruncate(unsigned int fd, loff_t length, int small)
{
    if (length < 0)
        return -EINVAL;
    struct fd f = fdget(fd);
    if (fd_empty(f))
        return -EBADF;
    struct file *file = fd_file(f);
    struct inode *inode = file_inode(file);
    int error;
    // a file opened with O_LARGEFILE is never small
    if (file->f_flags & O_LARGEFILE)
        small = 0;
    error = -EINVAL;
    if (!S_ISREG(inode->i_mode) || !(file->f_mode & FMODE_WRITE))
        goto out;
    if (small && length > 0x7fffffffLL)
        goto out;
    error = -EPERM;
    if (IS_APPEND(inode))
        goto out;
    sb_start_write(inode->i_sb);
    error = security_file_truncate(file);
    if (!error)
        error = do_truncate(mnt_user_ns(file->f_path.mnt), file->f_path.dentry, length,
                            ATTR_MTIME | ATTR_CTIME, file);
    sb_end_write(inode->i_sb);
out:
    fdput(f);
    return error;
}

SYSCALL_DEFINE2(ftruncate, unsigned int, fd, long, length)
{
    return do_sys_ftruncate(fd, length, 1);
}

int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
    struct inode *inode = file_inode(file);
    if (offset < 0 || len <= 0)
        return -EINVAL;
    if (mode & ~FALLOC_FL_SUPPORTED_MASK)
        return -EOPNOTSUPP;
    // punching a hole and zeroing a range exclude each other
    if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) ==
        (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))
        return -EOPNOTSUPP;
    if ((mode & FALLOC_FL_PUNCH_HOLE) && !(mode & FALLOC_FL_KEEP_SIZE))
        return -EOPNOTSUPP;
    if ((mode & FALLOC_FL_COLLAPSE_RANGE) && (mode & ~FALLOC_FL_COLLAPSE_RANGE))
        return -EINVAL;
    if ((mode & FALLOC_FL_INSERT_RANGE) && (mode & ~FALLOC_FL_INSERT_RANGE))
        return -EINVAL;
    if ((mode & FALLOC_FL_UNSHARE_RANGE) &&
        (mode & ~(FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE)))
        return -EINVAL;
    if (!(file->f_mode & FMODE_WRITE))
        return -EBADF;
    // only growing without changing the size is allowed on append-only files
    if ((mode & ~FALLOC_FL_KEEP_SIZE) && IS_APPEND(inode))
        return -EPERM;
    if (IS_IMMUTABLE(inode))
        return -EPERM;
    if (IS_SWAPFILE(inode))
        return -ETXTBSY;
    // FIXME: the security framework's file permission hook for writing.
    if (S_ISFIFO(inode->i_mode))
        return -ESPIPE;
    if (S_ISDIR(inode->i_mode))
        return -EISDIR;
    if (!S_ISREG(inode->i_mode) && !S_ISBLK(inode->i_mode))
        return -ENODEV;
    // beyond the largest file size, or wrapping
    loff_t end;
    if (__builtin_add_overflow(offset, len, &end) || end > inode->i_sb->s_maxbytes)
        return -EFBIG;
    if (!file->f_op->fallocate)
        return -EOPNOTSUPP;
    bool regular = S_ISREG(inode->i_mode);
    if (regular)
        sb_start_write(inode->i_sb);
    long ret = file->f_op->fallocate(file, mode, offset, len);
    // FIXME: modify notifications come with the notification subsystem.
    if (regular)
        sb_end_write(inode->i_sb);
    return (int)ret;
}

int ksys_fallocate(int fd, int mode, loff_t offset, loff_t len)
{
    struct fd f = fdget((unsigned int)fd);
    if (fd_empty(f))
        return -EBADF;
    int error = vfs_fallocate(fd_file(f), mode, offset, len);
    fdput(f);
    return error;
}

SYSCALL_DEFINE4(fallocate, int, fd, int, mode, loff_t, offset, loff_t, len)
{
    return ksys_fallocate(fd, mode, offset, len);
}

// The credentials an access test runs with: file-system ids = real ids,
// and (unless the task keeps its set-user-id fix-up off) capabilities as a
// root or non-root real user would have them.
static const struct cred *access_override_creds(void)
{
    struct cred *override_cred = prepare_creds();
    if (!override_cred)
        return nullptr;
    override_cred->fsuid = override_cred->uid;
    override_cred->fsgid = override_cred->gid;
    if (!issecure(override_cred, SECURE_NO_SETUID_FIXUP)) {
        kuid_t root_uid = make_kuid(override_cred->user_ns, 0);
        if (!uid_eq(override_cred->uid, root_uid))
            override_cred->cap_effective = CAP_EMPTY_SET;
        else
            override_cred->cap_effective = override_cred->cap_permitted;
    }
    // local to this task: no grace period needed before freeing it
    override_cred->non_rcu = 1;
    const struct cred *old_cred = override_creds(override_cred);
    // the task holds the override now; drop the local reference
    put_cred(override_cred);
    return old_cred;
}

// A mount that forbids execution. FIXME: file systems marked as never
// executable (pseudo file systems) come with their super-block flag.
static bool attr_path_noexec(const struct path *path) { return path->mnt->mnt_flags & MNT_NOEXEC; }

// Device nodes, FIFOs and sockets: writing them changes no file system.
static bool attr_special_file(umode_t mode)
{
    return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

long do_faccessat(int dfd, const char __user *filename, int mode, int flags)
{
    if (mode & ~7) // R_OK 4, W_OK 2, X_OK 1
        return -EINVAL;
    if (flags & ~(AT_EACCESS | AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
        return -EINVAL;
    unsigned int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
    if (flags & AT_EMPTY_PATH)
        lookup_flags |= LOOKUP_EMPTY;
    const struct cred *old_cred = nullptr;
    if (!(flags & AT_EACCESS)) {
        old_cred = access_override_creds();
        if (!old_cred)
            return -ENOMEM;
    }
    struct path path;
    int res;
retry:
    res = user_path_at(dfd, filename, lookup_flags, &path);
    if (res)
        goto out;
    {
        struct inode *inode = d_backing_inode(path.dentry);
        if ((mode & MAY_EXEC) && S_ISREG(inode->i_mode)) {
            res = -EACCES;
            if (attr_path_noexec(&path))
                goto out_path_release;
        }
        res = inode_permission(mnt_user_ns(path.mnt), inode, mode | MAY_ACCESS);
        // a read-only mount refuses writing, except to device nodes and the like
        if (!res && (mode & MAY_WRITE) && !attr_special_file(inode->i_mode) && __mnt_is_readonly(path.mnt))
            res = -EROFS;
    }
out_path_release:
    path_put(&path);
    if (attr_retry_estale(res, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
out:
    if (old_cred)
        revert_creds(old_cred);
    return res;
}

SYSCALL_DEFINE3(faccessat, int, dfd, const char __user *, filename, int, mode)
{
    return do_faccessat(dfd, filename, mode, 0);
}

SYSCALL_DEFINE4(faccessat2, int, dfd, const char __user *, filename, int, mode, int, flags)
{
    return do_faccessat(dfd, filename, mode, flags);
}

int chmod_common(const struct path *path, umode_t mode)
{
    struct inode *inode = path->dentry->d_inode;
    int error = mnt_want_write(path->mnt);
    if (error)
        return error;
    struct iattr newattrs = {};
    // FIXME: delegations come with leases; the retry after breaking one
    // has nothing to wait for yet.
    inode_lock(inode);
    error = security_path_chmod(path, mode);
    if (!error) {
        newattrs.ia_mode = (umode_t)((mode & S_IALLUGO) | (inode->i_mode & ~S_IALLUGO));
        newattrs.ia_valid = ATTR_MODE | ATTR_CTIME;
        error = notify_change(mnt_user_ns(path->mnt), path->dentry, &newattrs, nullptr);
    }
    inode_unlock(inode);
    mnt_drop_write(path->mnt);
    return error;
}

int vfs_fchmod(struct file *file, umode_t mode)
{
    // FIXME: the audit record of the file comes with audit.
    return chmod_common(&file->f_path, mode);
}

SYSCALL_DEFINE2(fchmod, unsigned int, fd, umode_t, mode)
{
    struct fd f = fdget(fd);
    if (fd_empty(f))
        return -EBADF;
    int err = vfs_fchmod(fd_file(f), mode);
    fdput(f);
    return err;
}

long do_fchmodat(int dfd, const char __user *filename, umode_t mode)
{
    unsigned int lookup_flags = LOOKUP_FOLLOW;
    struct path path;
    int error;
retry:
    error = user_path_at(dfd, filename, lookup_flags, &path);
    if (!error) {
        error = chmod_common(&path, mode);
        path_put(&path);
        if (attr_retry_estale(error, lookup_flags)) {
            lookup_flags |= LOOKUP_REVAL;
            goto retry;
        }
    }
    return error;
}

SYSCALL_DEFINE3(fchmodat, int, dfd, const char __user *, filename, umode_t, mode)
{
    return do_fchmodat(dfd, filename, mode);
}

int chown_common(const struct path *path, uid_t user, gid_t group)
{
    struct user_namespace *mnt_userns = mnt_user_ns(path->mnt);
    struct inode *inode = path->dentry->d_inode;
    struct user_namespace *fs_userns = inode->i_sb->s_user_ns;
    kuid_t uid = make_kuid(current_user_ns(), user);
    kgid_t gid = make_kgid(current_user_ns(), group);
    // from the caller's view through the mount into the file system's
    uid = mapped_kuid_user(mnt_userns, fs_userns, uid);
    gid = mapped_kgid_user(mnt_userns, fs_userns, gid);

    struct iattr newattrs = {};
    newattrs.ia_valid = ATTR_CTIME;
    if (user != (uid_t)-1) {
        if (!uid_valid(uid))
            return -EINVAL;
        newattrs.ia_valid |= ATTR_UID;
        newattrs.ia_uid = uid;
    }
    if (group != (gid_t)-1) {
        if (!gid_valid(gid))
            return -EINVAL;
        newattrs.ia_valid |= ATTR_GID;
        newattrs.ia_gid = gid;
    }
    if (!S_ISDIR(inode->i_mode))
        newattrs.ia_valid |= ATTR_KILL_SUID | ATTR_KILL_PRIV |
                             (setattr_should_drop_sgid(mnt_userns, inode) ? ATTR_KILL_SGID : 0);
    // FIXME: delegations come with leases; nothing to break and retry yet.
    inode_lock(inode);
    int error = security_path_chown(path, uid, gid);
    if (!error)
        error = notify_change(mnt_userns, path->dentry, &newattrs, nullptr);
    inode_unlock(inode);
    return error;
}

long do_fchownat(int dfd, const char __user *filename, uid_t user, gid_t group, int flag)
{
    if ((flag & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0)
        return -EINVAL;
    unsigned int lookup_flags = (flag & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
    if (flag & AT_EMPTY_PATH)
        lookup_flags |= LOOKUP_EMPTY;
    struct path path;
    int error;
retry:
    error = user_path_at(dfd, filename, lookup_flags, &path);
    if (error)
        return error;
    error = mnt_want_write(path.mnt);
    if (!error) {
        error = chown_common(&path, user, group);
        mnt_drop_write(path.mnt);
    }
    path_put(&path);
    if (attr_retry_estale(error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

SYSCALL_DEFINE5(fchownat, int, dfd, const char __user *, filename, uid_t, user, gid_t, group, int,
                flag)
{
    return do_fchownat(dfd, filename, user, group, flag);
}

int vfs_fchown(struct file *file, uid_t user, gid_t group)
{
    int error = mnt_want_write_file(file);
    if (error)
        return error;
    // FIXME: the audit record of the file comes with audit.
    error = chown_common(&file->f_path, user, group);
    mnt_drop_write_file(file);
    return error;
}

int ksys_fchown(unsigned int fd, uid_t user, gid_t group)
{
    struct fd f = fdget(fd);
    if (fd_empty(f))
        return -EBADF;
    int error = vfs_fchown(fd_file(f), user, group);
    fdput(f);
    return error;
}

SYSCALL_DEFINE3(fchown, unsigned int, fd, uid_t, user, gid_t, group)
{
    return ksys_fchown(fd, user, group);
}
