// File-system statistics: the file system's statfs operation with the
// defaults and the flag word derived from the mount and the super block,
// and the statfs, fstatfs and ustat entry points.
#include <ovrel/fs.h>
#include <ovrel/statfs.h>
#include <ovrel/dcache.h>
#include <ovrel/errno.h>
#include <ovrel/fdtable.h>
#include <ovrel/file.h>
#include <ovrel/mount.h>
#include <ovrel/namei.h>
#include <ovrel/path.h>
#include <ovrel/string.h>
#include <ovrel/syscalls.h>
#include <ovrel/uaccess.h>
#include <uapi/ovrel/fcntl.h>

// The statistics of the super block a dentry belongs to (no flag word).
static int statfs_by_dentry(dentry *dentry, fs_stats *buf)
{
    if (!dentry->d_sb->s_op->statfs)
        return -ENOSYS;
    memset(buf, 0, sizeof(*buf));
    // FIXME: the security modules' statfs check comes with the security framework
    int retval = dentry->d_sb->s_op->statfs(dentry, buf);
    if (retval == 0 && buf->f_frsize == 0)
        buf->f_frsize = buf->f_bsize;
    return retval;
}

int vfs_get_fsid(dentry *dentry, fs_fsid *fsid)
{
    fs_stats st;
    int error = statfs_by_dentry(dentry, &st);
    if (error)
        return error;
    *fsid = st.f_fsid;
    return 0;
}

int vfs_statfs(const path *path, fs_stats *buf)
{
    int error = statfs_by_dentry(path->dentry, buf);
    if (!error)
        buf->f_flags = statfs_flags(path->mnt->mnt_flags, path->mnt->mnt_sb->s_flags);
    return error;
}

int user_statfs(const char __user *pathname, fs_stats *st)
{
    unsigned int lookup_flags = LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT;
    for (;;) {
        path path;
        int error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
        if (error)
            return error;
        error = vfs_statfs(&path, st);
        path_put(&path);
        // a stale handle: once more, trusting nothing cached
        if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
            lookup_flags |= LOOKUP_REVAL;
            continue;
        }
        return error;
    }
}

int fd_statfs(int fd, fs_stats *st)
{
    // a descriptor opened only as a path reference works too
    struct fd f = fdget_raw(fd);
    if (!fd_file(f))
        return -EBADF;
    int error = vfs_statfs(&fd_file(f)->f_path, st);
    fdput(f);
    return error;
}

int vfs_ustat(dev_t dev, fs_stats *sbuf) __no_thread_safety_analysis // user_get_super returns it read-locked
{
    super_block *s = user_get_super(dev, false);
    if (!s)
        return -EINVAL;
    int err = statfs_by_dentry(s->s_root, sbuf);
    drop_super(s);
    return err;
}

SYSCALL_DEFINE2(statfs, const char __user *, pathname, fs_stats __user *, buf)
{
    fs_stats st;
    int error = user_statfs(pathname, &st);
    if (!error && copy_to_user(buf, &st, sizeof(st)))
        error = -EFAULT;
    return error;
}

SYSCALL_DEFINE2(fstatfs, unsigned int, fd, fs_stats __user *, buf)
{
    fs_stats st;
    int error = fd_statfs(fd, &st);
    if (!error && copy_to_user(buf, &st, sizeof(st)))
        error = -EFAULT;
    return error;
}

// FIXME: the 32-bit statfs, fstatfs, statfs64, fstatfs64 and ustat entries
// come with the 32-bit system-call table; their conversions
// (statfs_to_compat, statfs_to_compat64) are in statfs_compat.cpp.
