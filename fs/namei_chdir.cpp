// The system calls of the per-task file-system state: working directory,
// root directory and file-creation mask.
#include "namei_internal.h"
#include <ovrel/capability.h>
#include <ovrel/cred.h>
#include <ovrel/fdtable.h>
#include <ovrel/file.h>
#include <ovrel/fs_struct.h>
#include <ovrel/sched.h>
#include <ovrel/syscalls.h>

// Resolves a directory the caller may enter (search permission plus the
// change-directory mark), retrying once without trusting the cache.
static int lookup_dir_to_enter(const char __user *filename, struct path *path)
{
    unsigned int lookup_flags = LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
    int error;
retry:
    error = user_path_at(AT_FDCWD, filename, lookup_flags, path);
    if (error)
        return error;
    error = inode_permission(mnt_user_ns(path->mnt), path->dentry->d_inode, MAY_EXEC | MAY_CHDIR);
    if (error) {
        path_put(path);
        if (retry_estale(error, lookup_flags)) {
            lookup_flags |= LOOKUP_REVAL;
            goto retry;
        }
    }
    return error;
}

SYSCALL_DEFINE1(chdir, const char __user *, filename)
{
    struct path path;
    int error = lookup_dir_to_enter(filename, &path);
    if (error)
        return error;
    set_fs_pwd(current->fs, &path);
    path_put(&path);
    return 0;
}

SYSCALL_DEFINE1(fchdir, unsigned int, fd)
{
    struct fd f = fdget_raw(fd);
    if (fd_empty(f))
        return -EBADF;
    file *filp = fd_file(f);
    int error = -ENOTDIR;
    if (d_can_lookup(filp->f_path.dentry)) {
        error = inode_permission(mnt_user_ns(filp->f_path.mnt), file_inode(filp), MAY_EXEC | MAY_CHDIR);
        if (!error)
            set_fs_pwd(current->fs, &filp->f_path);
    }
    fdput(f);
    return error;
}

SYSCALL_DEFINE1(chroot, const char __user *, filename)
{
    struct path path;
    int error = lookup_dir_to_enter(filename, &path);
    if (error)
        return error;
    error = -EPERM;
    if (ns_capable(current_user_ns(), CAP_SYS_CHROOT)) {
        // FIXME: the security modules' chroot hook is asked here once it exists.
        set_fs_root(current->fs, &path);
        error = 0;
    }
    path_put(&path);
    return error;
}

SYSCALL_DEFINE1(umask, int, mask)
{
    return __atomic_exchange_n(&current->fs->umask, mask & S_IRWXUGO, __ATOMIC_RELAXED);
}
