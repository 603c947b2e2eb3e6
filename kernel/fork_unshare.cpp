// unshare: the calling thread stops sharing parts of its context (its
// descriptor table, its root and working directory) or enters new
// namespaces, all or nothing: every copy is made first, then installed.
#include <ovrel/cred.h>
#include <ovrel/capability.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/fdtable.h>
#include <ovrel/fs_struct.h>
#include <ovrel/nsproxy.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/sched/task.h>
#include <ovrel/syscalls.h>
#include <ovrel/user_namespace.h>

extern int unprivileged_userns_clone;

// Every flag unshare knows; in unshare a sharing flag asks to stop sharing.
#define UNSHARE_VALID_FLAGS                                                                           \
    (CLONE_SAME_GROUP | CLONE_SHARE_FS | CLONE_NEW_MOUNT | CLONE_SHARE_SIGHAND | CLONE_SHARE_VM |     \
     CLONE_SHARE_FILES | CLONE_SHARE_SEMUNDO | CLONE_NEW_UTS | CLONE_NEW_IPC | CLONE_NEW_NET |        \
     CLONE_NEW_USER | CLONE_NEW_PID | CLONE_NEW_CGROUP | CLONE_NEW_TIME)
static_assert((~UNSHARE_VALID_FLAGS & 0xffffffffffffffffULL) == 0xffffffff81f8f07fULL);

// The thread-group, handler-table and address-space flags change nothing:
// they succeed only where nothing is shared.
static int check_unshare_flags(u64 unshare_flags)
{
    if (unshare_flags & ~UNSHARE_VALID_FLAGS)
        return -EINVAL;
    if (unshare_flags & (CLONE_SAME_GROUP | CLONE_SHARE_SIGHAND | CLONE_SHARE_VM)) {
        if (!thread_group_empty(current))
            return -EINVAL;
    }
    if (unshare_flags & (CLONE_SHARE_SIGHAND | CLONE_SHARE_VM)) {
        if (refcount_read(&current->sighand->count) > 1)
            return -EINVAL;
    }
    if (unshare_flags & CLONE_SHARE_VM) {
        if (!current_is_single_threaded())
            return -EINVAL;
    }
    return 0;
}

// A private copy of the root/working-directory record when asked for and
// needed (a new mount namespace, or the record is shared).
static int unshare_fs(u64 unshare_flags, fs_struct **new_fsp)
{
    fs_struct *fs = current->fs;
    if (!(unshare_flags & CLONE_SHARE_FS) || !fs)
        return 0;
    // an unshared record that stays outside a new mount namespace
    if (fs->users == 1 && !(unshare_flags & CLONE_NEW_MOUNT))
        return 0;
    *new_fsp = copy_fs_struct(fs);
    return *new_fsp ? 0 : -ENOMEM;
}

int unshare_fd(u64 unshare_flags, files_struct **new_fdp)
{
    files_struct *fd = current->files;
    if ((unshare_flags & CLONE_SHARE_FILES) && fd && atomic_read(&fd->count) > 1) {
        files_struct *copy = dup_fd(fd, ~0U, 0);
        if (IS_ERR(copy))
            return (int)PTR_ERR(copy);
        *new_fdp = copy;
    }
    return 0;
}

int unshare_files(void)
{
    files_struct *copy = nullptr;
    int error = unshare_fd(CLONE_SHARE_FILES, &copy);
    if (error || !copy)
        return error;
    task_struct *task = current;
    files_struct *old = task->files;
    task_lock(task);
    task->files = copy;
    task_unlock(task);
    put_files_struct(old);
    return 0;
}

int ksys_unshare(u64 unshare_flags)
{
    fs_struct *fs, *new_fs = nullptr;
    files_struct *new_fd = nullptr;
    cred *new_cred = nullptr;
    nsproxy *new_nsproxy = nullptr;
    int err;

    // the flags a request implies
    if (unshare_flags & CLONE_NEW_USER)
        unshare_flags |= CLONE_SAME_GROUP | CLONE_SHARE_FS;
    if (unshare_flags & CLONE_SHARE_VM)
        unshare_flags |= CLONE_SHARE_SIGHAND;
    if (unshare_flags & CLONE_SHARE_SIGHAND)
        unshare_flags |= CLONE_SAME_GROUP;
    if (unshare_flags & CLONE_NEW_MOUNT)
        unshare_flags |= CLONE_SHARE_FS;

    if ((unshare_flags & CLONE_NEW_USER) && !unprivileged_userns_clone && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    err = check_unshare_flags(unshare_flags);
    if (err)
        return err;
    // FIXME: System V semaphore undo state is detached (CLONE_NEW_IPC,
    // CLONE_SHARE_SEMUNDO) once System V IPC exists; there is none to leave.

    err = unshare_fs(unshare_flags, &new_fs);
    if (err)
        return err;
    err = unshare_fd(unshare_flags, &new_fd);
    if (err)
        goto bad_unshare_cleanup_fs;
    err = unshare_userns((unsigned long)unshare_flags, &new_cred);
    if (err)
        goto bad_unshare_cleanup_fd;
    err = unshare_nsproxy_namespaces((unsigned long)unshare_flags, &new_nsproxy, new_cred, new_fs);
    if (err)
        goto bad_unshare_cleanup_cred;
    if (new_cred) {
        err = set_cred_ucounts(new_cred);
        if (err)
            goto bad_unshare_cleanup_nsproxy;
    }

    if (new_fs || new_fd || new_nsproxy || new_cred) {
        if (new_nsproxy) {
            switch_task_namespaces(current, new_nsproxy);
            new_nsproxy = nullptr;
        }
        task_lock(current);
        if (new_fs) {
            fs = current->fs;
            spin_lock(&fs->lock);
            current->fs = new_fs;
            new_fs = --fs->users ? nullptr : fs; // the old record is freed below when unused
            spin_unlock(&fs->lock);
        }
        if (new_fd) {
            files_struct *old = current->files;
            current->files = new_fd;
            new_fd = old; // dropped below
        }
        task_unlock(current);
        if (new_cred) {
            (void)commit_creds(new_cred); // always succeeds for the caller's own copy
            new_cred = nullptr;
        }
    }
    // FIXME: performance events are told of the namespace change here.

bad_unshare_cleanup_nsproxy:
    if (new_nsproxy)
        put_nsproxy(new_nsproxy);
bad_unshare_cleanup_cred:
    if (new_cred)
        put_cred(new_cred);
bad_unshare_cleanup_fd:
    if (new_fd)
        put_files_struct(new_fd);
bad_unshare_cleanup_fs:
    if (new_fs)
        free_fs_struct(new_fs);
    return err;
}

SYSCALL_DEFINE1(unshare, unsigned long, unshare_flags) { return ksys_unshare(unshare_flags); }
