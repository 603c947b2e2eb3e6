// File calls of the start-up code (the initramfs unpacker, the root mount,
// process 1 before its first program): each resolves names from the
// calling task's working directory and root, as the system calls would,
// and answers 0 or a negative error.
#include "mount.h"
#include <ovrel/init_syscalls.h>
#include <ovrel/fs.h>
#include <ovrel/fs_super.h>
#include <ovrel/dcache.h>
#include <ovrel/namei.h>
#include <ovrel/path.h>
#include <ovrel/fs_struct.h>
#include <ovrel/filename.h>
#include <ovrel/file.h>
#include <ovrel/fdtable.h>
#include <ovrel/stat.h>
#include <ovrel/capability.h>
#include <ovrel/cred.h>
#include <ovrel/sched.h>
#include <uapi/ovrel/fcntl.h>

#ifndef STATX_BASIC_STATS
#define STATX_BASIC_STATS 0x7ffU // every field of the old stat record
#endif

// FIXME: the security hooks of these calls (security_path_mknod and
// friends) come with the security framework.

int __init init_mount(const char *dev_name, const char *dir_name, const char *type_page,
                      unsigned long flags, void *data_page)
{
    path path;
    // On success the path holds references to the mount and the dentry. They keep the mount point
    // alive across path_mount and are dropped whatever it answers.
    int ret = kern_path(dir_name, LOOKUP_FOLLOW, &path);
    if (ret)
        return ret;
    ret = path_mount(dev_name, &path, type_page, flags, data_page);
    path_put(&path);
    return ret;
}

int __init init_umount(const char *name, int flags)
{
    int lookup_flags = LOOKUP_MOUNTPOINT;
    path path;
    // A final symbolic link is followed unless the caller passes UMOUNT_NOFOLLOW, which turns the
    // default of init_mount into a choice.
    if (!(flags & UMOUNT_NOFOLLOW))
        lookup_flags |= LOOKUP_FOLLOW;
    int ret = kern_path(name, lookup_flags, &path);
    if (ret)
        return ret;
    // The path goes to path_umount with the references kern_path took; this function does not put
    // it.
    return path_umount(&path, flags);
}

int __init init_chdir(const char *filename)
{
    path path;
    int error = kern_path(filename, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &path);
    if (error)
        return error;
    // Search permission on the directory is required, checked through the user namespace of the
    // mount it was reached by.
    error = inode_permission(mnt_user_ns(path.mnt), path.dentry->d_inode, MAY_EXEC | MAY_CHDIR);
    // set_fs_pwd takes its own references, so the lookup's are put below on success and failure
    // alike.
    if (!error)
        set_fs_pwd(current->fs, &path);
    path_put(&path);
    return error;
}

int __init init_chroot(const char *filename)
{
    path path;
    int error = kern_path(filename, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &path);
    if (error)
        return error;
    error = inode_permission(mnt_user_ns(path.mnt), path.dentry->d_inode, MAY_EXEC | MAY_CHDIR);
    if (error)
        goto dput_and_out;
    // Set ahead of the capability test so that the jump answers -EPERM. The directory permission
    // was checked first, so its error wins when both would fail.
    error = -EPERM;
    if (!ns_capable(current_user_ns(), CAP_SYS_CHROOT))
        goto dput_and_out;
    // Only the root changes. The working directory stays where it was, even if that lies outside
    // the new root.
    set_fs_root(current->fs, &path);
    error = 0;
dput_and_out:
    path_put(&path);
    return error;
}

int __init init_chown(const char *filename, uid_t user, gid_t group, int flags)
{
    int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
    path path;
    int error = kern_path(filename, lookup_flags, &path);
    if (error)
        return error;
    // Write access to the mount is held around the ownership change and given back only if it was
    // granted; a read-only mount answers its error without reaching chown_common.
    error = mnt_want_write(path.mnt);
    if (!error) {
        error = chown_common(&path, user, group);
        mnt_drop_write(path.mnt);
    }
    path_put(&path);
    return error;
}

int __init init_chmod(const char *filename, umode_t mode)
{
    path path;
    int error = kern_path(filename, LOOKUP_FOLLOW, &path);
    if (error)
        return error;
    error = chmod_common(&path, mode);
    path_put(&path);
    return error;
}

int __init init_eaccess(const char *filename)
{
    path path;
    int error = kern_path(filename, LOOKUP_FOLLOW, &path);
    if (error)
        return error;
    // No read, write or execute bit is asked for here, only MAY_ACCESS.
    error = inode_permission(mnt_user_ns(path.mnt), path.dentry->d_inode, MAY_ACCESS);
    path_put(&path);
    return error;
}

int __init init_stat(const char *filename, kstat *stat, int flags)
{
    int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
    path path;
    int error = kern_path(filename, lookup_flags, &path);
    if (error)
        return error;
    // AT_NO_AUTOMOUNT is added to whatever the caller passed, so asking for attributes does not
    // trigger an automount.
    error = vfs_getattr(&path, stat, STATX_BASIC_STATS, flags | AT_NO_AUTOMOUNT);
    path_put(&path);
    return error;
}

int __init init_mknod(const char *filename, umode_t mode, unsigned int dev)
{
    dentry *dentry;
    path path;
    int error;

    // FIFOs and sockets have no device number, so dev is forced to 0. Modes other than these two
    // and the device types answer -EINVAL, regular files included.
    if (S_ISFIFO(mode) || S_ISSOCK(mode))
        dev = 0;
    else if (!(S_ISBLK(mode) || S_ISCHR(mode)))
        return -EINVAL;

    dentry = kern_path_create(AT_FDCWD, filename, &path, 0);
    if (IS_ERR(dentry))
        return (int)PTR_ERR(dentry);

    // On a directory without POSIX ACL support the umask is applied here: mode 0666 with umask
    // 0022 becomes 0644. With ACL support the mode is passed on unmasked, because a default ACL
    // may take the place of the umask.
    if (!IS_POSIXACL(path.dentry->d_inode))
        mode &= ~current_umask();
    error = vfs_mknod(mnt_user_ns(path.mnt), path.dentry->d_inode, dentry, mode,
                      new_decode_dev(dev));
    // Ends what kern_path_create began, so it must run after every successful create, whether or
    // not the operation itself worked.
    done_path_create(&path, dentry);
    return error;
}

int __init init_link(const char *oldname, const char *newname)
{
    dentry *new_dentry;
    path old_path, new_path;
    int error;

    // With no lookup flags a final symbolic link is not followed, so the new name refers to the
    // link itself.
    error = kern_path(oldname, 0, &old_path);
    if (error)
        return error;

    new_dentry = kern_path_create(AT_FDCWD, newname, &new_path, 0);
    // The value is meaningful only if the pointer is an error; otherwise it is overwritten below.
    error = (int)PTR_ERR(new_dentry);
    if (IS_ERR(new_dentry))
        goto out;

    error = -EXDEV;
    // Both names must lie on the same mount. Two mounts of one file system still answer -EXDEV.
    if (old_path.mnt != new_path.mnt)
        goto out_dput;
    error = may_linkat(mnt_user_ns(new_path.mnt), &old_path);
    if (unlikely(error))
        goto out_dput;
    error = vfs_link(old_path.dentry, mnt_user_ns(new_path.mnt), new_path.dentry->d_inode,
                     new_dentry, nullptr);
out_dput:
    done_path_create(&new_path, new_dentry);
out:
    path_put(&old_path);
    return error;
}

int __init init_symlink(const char *oldname, const char *newname)
{
    dentry *dentry;
    path path;
    int error;

    dentry = kern_path_create(AT_FDCWD, newname, &path, 0);
    if (IS_ERR(dentry))
        return (int)PTR_ERR(dentry);
    // oldname is stored as the link's text and is not looked up, so it may name something that
    // does not exist.
    error = vfs_symlink(mnt_user_ns(path.mnt), path.dentry->d_inode, dentry, oldname);
    done_path_create(&path, dentry);
    return error;
}

int __init init_unlink(const char *pathname)
{
    return do_unlinkat(AT_FDCWD, getname_kernel(pathname));
}

int __init init_mkdir(const char *pathname, umode_t mode)
{
    dentry *dentry;
    path path;
    int error;

    // LOOKUP_DIRECTORY allows the new name to end in a slash, which the other creating calls here
    // do not ask for.
    dentry = kern_path_create(AT_FDCWD, pathname, &path, LOOKUP_DIRECTORY);
    if (IS_ERR(dentry))
        return (int)PTR_ERR(dentry);
    if (!IS_POSIXACL(path.dentry->d_inode))
        mode &= ~current_umask();
    error = vfs_mkdir(mnt_user_ns(path.mnt), path.dentry->d_inode, dentry, mode);
    done_path_create(&path, dentry);
    return error;
}

int __init init_rmdir(const char *pathname)
{
    return do_rmdir(AT_FDCWD, getname_kernel(pathname));
}

int __init init_utimes(const char *filename, timespec64 *ts)
{
    path path;
    // A final symbolic link is not followed, so the times set are those of the link itself.
    int error = kern_path(filename, 0, &path);
    if (error)
        return error;
    error = vfs_utimes(&path, ts);
    path_put(&path);
    return error;
}

int __init init_dup(file *file)
{
    int fd = get_unused_fd_flags(0);
    if (fd < 0)
        return fd;
    // The descriptor table keeps a reference of its own and the caller's stays with the caller.
    // The answer is 0 rather than the descriptor number, which is the lowest free one.
    fd_install(fd, get_file(file));
    return 0;
}
