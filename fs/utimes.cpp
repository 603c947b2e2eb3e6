// Setting a file's access and modification times (utimensat): validate the
// request, turn it into an attribute change and apply it under the inode lock.
#include <ovrel/fs.h>
#include <ovrel/fdtable.h>
#include <ovrel/mount.h>
#include <ovrel/namei.h>
#include <ovrel/syscalls.h>
#include <ovrel/uaccess.h>

// Changes file times by turning two timespecs into an iattr for notify_change. do_utimes picks the
// descriptor or the path route, and both end in vfs_utimes with a resolved path. A null times
// pointer means "set both to now" at every level. The nanosecond field doubles as a command:
// UTIME_NOW and UTIME_OMIT lie above 999999999, so they are tested before the range.
static bool nsec_valid(long nsec)
{
    if (nsec == UTIME_OMIT || nsec == UTIME_NOW)
        return true;
    return nsec >= 0 && nsec <= 999999999;
}

int vfs_utimes(const path *path, timespec64 *times)
{
    inode *inode = path->dentry->d_inode;
    struct inode *delegated_inode = nullptr;
    iattr newattrs = {};
    int error;

    if (times) {
        if (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec))
            return -EINVAL;
        // Two "now" values are the same request as no times at all, so they take the ATTR_TOUCH
        // branch and not the stricter one for explicit times.
        if (times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW)
            times = nullptr;
    }

    // Write access to the mount is taken before the inode lock and dropped after it; a read-only
    // mount fails here.
    error = mnt_want_write(path->mnt);
    if (error)
        return error;

    // Starts from "everything changes now"; the branches then remove or fix single times. With an
    // access time of 100 s and UTIME_OMIT for the other, ATTR_MTIME goes, ATTR_ATIME_SET comes in
    // with 100 s, and ATTR_CTIME stays.
    newattrs.ia_valid = ATTR_CTIME | ATTR_MTIME | ATTR_ATIME;
    if (times) {
        if (times[0].tv_nsec == UTIME_OMIT) {
            newattrs.ia_valid &= ~ATTR_ATIME;
        } else if (times[0].tv_nsec != UTIME_NOW) {
            newattrs.ia_atime = times[0];
            newattrs.ia_valid |= ATTR_ATIME_SET;
        }
        if (times[1].tv_nsec == UTIME_OMIT) {
            newattrs.ia_valid &= ~ATTR_MTIME;
        } else if (times[1].tv_nsec != UTIME_NOW) {
            newattrs.ia_mtime = times[1];
            newattrs.ia_valid |= ATTR_MTIME_SET;
        }
        // explicit times need ownership, even when one of them is "now"
        newattrs.ia_valid |= ATTR_TIMES_SET;
    } else {
        newattrs.ia_valid |= ATTR_TOUCH;
    }

    // FIXME: waiting for a broken delegation comes with file leases; until
    // then notify_change never asks for it and this runs once.
    inode_lock(inode);
    error = notify_change(mnt_user_ns(path->mnt), path->dentry, &newattrs, &delegated_inode);
    inode_unlock(inode);

    mnt_drop_write(path->mnt);
    return error;
}

static int do_utimes_path(int dfd, const char __user *filename, timespec64 *times, int flags)
{
    path path;
    unsigned int lookup_flags = 0;
    int error;

    if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
        return -EINVAL;
    if (!(flags & AT_SYMLINK_NOFOLLOW))
        lookup_flags |= LOOKUP_FOLLOW;
    if (flags & AT_EMPTY_PATH)
        lookup_flags |= LOOKUP_EMPTY;
retry:
    error = user_path_at(dfd, filename, lookup_flags, &path);
    if (error)
        return error;
    error = vfs_utimes(&path, times);
    path_put(&path);
    // A stale handle is retried once with revalidation forced; the flag set here stops a second
    // round. The path was already released, so the new lookup starts fresh.
    if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

static int do_utimes_fd(int fd, timespec64 *times, int flags)
{
    // Flags steer a path lookup, so with a descriptor any of them is an error, even before the
    // descriptor is checked.
    if (flags)
        return -EINVAL;
    struct fd f = fdget(fd);
    if (fd_empty(f))
        return -EBADF;
    int error = vfs_utimes(&fd_file(f)->f_path, times);
    fdput(f);
    return error;
}

int do_utimes(int dfd, const char __user *filename, timespec64 *times, int flags)
{
    // A null name with AT_FDCWD is no descriptor and goes to the path lookup.
    if (filename == nullptr && dfd != AT_FDCWD)
        return do_utimes_fd(dfd, times, flags);
    return do_utimes_path(dfd, filename, times, flags);
}

SYSCALL_DEFINE4(utimensat, int, dfd, const char __user *, filename, __kernel_timespec __user *, utimes, int,
                flags)
{
    timespec64 tstimes[2];

    if (utimes) {
        __kernel_timespec kts[2];
        // The copy comes before the check for two UTIME_OMIT values, so a bad pointer still gives
        // -EFAULT.
        if (copy_from_user(kts, utimes, sizeof(kts)))
            return -EFAULT;
        for (int i = 0; i < 2; i++) {
            tstimes[i].tv_sec = kts[i].tv_sec;
            tstimes[i].tv_nsec = (long)kts[i].tv_nsec;
        }
        // nothing to change: not even the path is looked at
        if (tstimes[0].tv_nsec == UTIME_OMIT && tstimes[1].tv_nsec == UTIME_OMIT)
            return 0;
    }
    return do_utimes(dfd, filename, utimes ? tstimes : nullptr, flags);
}
