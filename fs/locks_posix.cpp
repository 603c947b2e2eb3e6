// POSIX record locks set through fcntl: classic locks owned by a process's
// descriptor table and open-file-description (OFD) locks owned by one open
// file. Test, set with merging and splitting, the sleeping form, the close
// race and the unlock at descriptor close.
//
// Locking: lock_table_rwsem (shared) -> ctx_lock -> blocked_lock. The test
// path takes ctx_lock only.
#include "locks_internal.h"
#include <ovrel/fs.h>
#include <ovrel/file.h>
#include <ovrel/fdtable.h>
#include <ovrel/module.h>
#include <ovrel/pid.h>
#include <ovrel/rcupdate.h>
#include <ovrel/sched.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <uapi/ovrel/fcntl.h>

// Tests, sets and removes byte-range locks on an inode's ctx_posix list. fcntl_setlk turns the
// user's record into a file_lock, and do_lock_file_wait passes it to vfs_lock_file, which prefers
// the file's own lock operation and otherwise ends in posix_lock_inode. There the request is
// applied through posix_apply_request, refused, or queued with LOCK_DEFERRED, after which the
// caller sleeps and tries again. fcntl_getlk takes a parallel path to posix_test_lock.
// locks_remove_posix sends a whole-range unlock through vfs_lock_file for one owner.
static void posix_walk_remove(file_lock *fl, list_head *dispose) { locks_delete_lock_ctx(fl, dispose); }

// posix_lock_inode hands these to posix_apply_request with ctx_lock held, so none of them may
// sleep.
static const posix_walk_ops ctx_walk_ops = {
    .insert = locks_insert_lock_ctx,
    .remove = posix_walk_remove,
    .copy = locks_copy_lock,
    .move_blocks = locks_move_blocks,
    .wake = locks_wake_up_blocks,
};

// A conflicting lock of a remote client that may be expired: its manager
// expires it with no lock held and the module pinned.
static bool locks_expirable(file_lock *fl)
{
    const lock_manager_ops *lm = fl->fl_manager_ops;
    // A lock with no manager, or whose manager lacks this hook, counts as a plain conflict. The
    // hook runs under ctx_lock.
    return lm && lm->lock_expirable && lm->lock_expirable(fl);
}

pid_t locks_translate_pid(const file_lock *fl, pid_namespace *ns)
{
    if (fl_is_ofd(fl))
        return -1;
    if (fl->fl_pid == 0)
        return 0;
    if (ns == &init_pid_ns)
        return (pid_t)fl->fl_pid;
    // find_pid_ns takes no reference, so the pid may be used only inside this read section.
    rcu_read_lock();
    pid_t vnr = pid_nr_ns(find_pid_ns((int)fl->fl_pid, &init_pid_ns), ns);
    rcu_read_unlock();
    return vnr;
}

void posix_test_lock(file *filp, file_lock *fl)
{
    file_lock_context *ctx = locks_inode_context(file_inode(filp));
    if (!ctx || list_empty(&ctx->ctx_posix)) {
        fl->fl_type = F_UNLCK;
        return;
    }
    // Goes round again only after an expiry. fl has not been overwritten in that case, so it still
    // holds the original request for the next scan.
    for (;;) {
        file_lock *cfl, *expire = nullptr;
        bool found = false;
        spin_lock(&ctx->ctx_lock);
        list_for_each_entry(cfl, &ctx->ctx_posix, fl_ctx_link) {
            if (!posix_locks_conflict(fl, cfl))
                continue;
            if (locks_expirable(cfl)) {
                expire = cfl;
                break;
            }
            // The answer replaces the request in fl, and only the first conflict in list order is
            // reported.
            locks_copy_conflock(fl, cfl);
            found = true;
            break;
        }
        const lock_manager_ops *lm = expire ? expire->fl_manager_ops : nullptr;
        if (!expire && !found)
            fl->fl_type = F_UNLCK;
        // Pinned before ctx_lock is dropped, while the record that names the manager is still on
        // the list.
        bool pinned = lm && try_module_get(lm->mod_owner);
        spin_unlock(&ctx->ctx_lock);
        if (!expire)
            return;
        // the record may go away once the lock is dropped: use the table
        if (lm->expire_lock)
            lm->expire_lock();
        if (pinned)
            module_put(lm->mod_owner);
    }
}

int vfs_test_lock(file *filp, file_lock *fl)
{
    WARN_ON_ONCE(fl->fl_owner_ops || fl->fl_manager_ops || fl->fl_open_file != filp);
    if (filp->f_op->lock)
        return filp->f_op->lock(filp, F_GETLK, fl);
    // The return value is 0 with or without a conflict; the answer is in fl_type, where F_UNLCK
    // means the range is free.
    posix_test_lock(filp, fl);
    return 0;
}

// The set algorithm over the inode's POSIX list; LOCK_DEFERRED when the
// request was queued behind a conflicting lock.
static int posix_lock_inode(inode *inode, file_lock *request, file_lock *conflock)
{
    file_lock_context *ctx = locks_get_lock_context(inode, request->fl_type);
    if (!ctx)
        return request->fl_type == F_UNLCK ? 0 : -ENOMEM;

    // an unlock of everything never splits, and a test installs nothing
    file_lock *new_fl = nullptr, *new_fl2 = nullptr;
    if (!(request->fl_flags & FL_ACCESS) &&
        (request->fl_type != F_UNLCK || request->fl_start != 0 || request->fl_end != LOCK_EOF)) {
        // Two spares cover the worst split: a read lock on 10-19 inside the owner's write lock on
        // 0-29 turns one record into three. They are allocated here because the work below runs
        // under a spinlock.
        new_fl = locks_alloc_lock();
        new_fl2 = locks_alloc_lock();
    }
    LIST_HEAD(dispose);
    int error;
    for (;;) {
        file_lock *fl, *expire = nullptr;
        const lock_manager_ops *lm = nullptr;
        bool pinned = false;
        percpu_down_read(&lock_table_rwsem);
        spin_lock(&ctx->ctx_lock);
        bool conflict = false;
        error = 0;
        // An unlock touches only its owner's locks, so it skips the conflict scan and can never be
        // queued.
        if (request->fl_type != F_UNLCK) {
            list_for_each_entry(fl, &ctx->ctx_posix, fl_ctx_link) {
                if (!posix_locks_conflict(request, fl))
                    continue;
                if (locks_expirable(fl)) {
                    expire = fl;
                    break;
                }
                conflict = true;
                if (conflock)
                    locks_copy_conflock(conflock, fl);
                error = -EAGAIN;
                if (!(request->fl_flags & FL_SLEEP))
                    break;
                // Stands as the result if a cycle is found; otherwise LOCK_DEFERRED replaces it
                // once the request is queued.
                error = -EDEADLK;
                // Held across both the cycle check and the queuing. If it were dropped between
                // them, two requests could each pass the check and then wait for each other.
                spin_lock(&blocked_lock);
                // our own waiters may not conflict with the new blocker
                __locks_wake_up_blocks(request);
                if (likely(!posix_locks_deadlock(request, fl))) {
                    error = LOCK_DEFERRED;
                    __locks_insert_block(fl, request, posix_locks_conflict);
                }
                spin_unlock(&blocked_lock);
                break;
            }
        }
        if (expire) {
            lm = expire->fl_manager_ops;
            pinned = try_module_get(lm->mod_owner);
        } else if (!conflict) {
            if (!(request->fl_flags & FL_ACCESS))
                error = posix_apply_request(&ctx->ctx_posix, request, &new_fl, &new_fl2, &dispose,
                                            &ctx_walk_ops);
        }
        spin_unlock(&ctx->ctx_lock);
        percpu_up_read(&lock_table_rwsem);
        if (!expire)
            break;
        if (lm->expire_lock)
            lm->expire_lock();
        if (pinned)
            module_put(lm->mod_owner);
    }
    // posix_apply_request gets the addresses of both pointers and must clear the ones it uses, or
    // an installed lock would be freed here.
    if (new_fl)
        locks_free_lock(new_fl);
    if (new_fl2)
        locks_free_lock(new_fl2);
    locks_dispose_list(&dispose);
    return error;
}

int posix_lock_file(file *filp, file_lock *fl, file_lock *conflock)
{
    return posix_lock_inode(file_inode(filp), fl, conflock);
}

int vfs_lock_file(file *filp, unsigned int cmd, file_lock *fl, file_lock *conflock)
{
    // The file's own operation is not given conflock, so on this path the caller's record is not
    // filled in.
    if (filp->f_op->lock)
        return filp->f_op->lock(filp, (int)cmd, fl);
    return posix_lock_file(filp, fl, conflock);
}

int vfs_cancel_lock(file *filp, file_lock *fl)
{
    if (filp->f_op->lock)
        return filp->f_op->lock(filp, F_CANCELLK, fl);
    return 0;
}

// Works on the inode list directly and, unlike do_lock_file_wait, never calls the file's lock
// operation. LOCK_DEFERRED comes back only for requests with FL_SLEEP.
static int posix_lock_inode_wait(inode *inode, file_lock *fl)
{
    int error;
    for (;;) {
        error = posix_lock_inode(inode, fl, nullptr);
        if (error != LOCK_DEFERRED)
            break;
        error = locks_wait_unblocked(fl);
        if (error)
            break;
    }
    (void)locks_delete_block(fl); // only ends the wait; whether it was queued does not matter
    return error;
}

int locks_lock_inode_wait(inode *inode, file_lock *fl)
{
    // Exactly one of the two flags must be set; both or neither ends in BUG.
    switch (fl->fl_flags & (FL_POSIX | FL_FLOCK)) {
    case FL_POSIX:
        return posix_lock_inode_wait(inode, fl);
    case FL_FLOCK:
        return flock_lock_inode_wait(inode, fl);
    default:
        BUG();
    }
}

// Fills a request from the user's record: range, owner, type.
static int flock_to_posix_lock(file *filp, file_lock *fl, const struct flock *l)
{
    // The base is read once, so a later seek or change of file size does not move the requested
    // range.
    loff_t base;
    switch (l->l_whence) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = filp->f_pos;
        break;
    case SEEK_END:
        base = i_size_read(file_inode(filp));
        break;
    default:
        return -EINVAL;
    }
    int error = flock_range_to_posix(base, l->l_start, l->l_len, &fl->fl_start, &fl->fl_end);
    if (error)
        return error;
    // The descriptor table is the owner of a classic lock; the OFD commands replace it with the
    // open file after this returns.
    fl->fl_owner = current->files;
    fl->fl_pid = locks_current_pid();
    fl->fl_open_file = filp;
    fl->fl_flags = FL_POSIX;
    fl->fl_owner_ops = nullptr;
    fl->fl_manager_ops = nullptr;
    // Checked before the cast below, which would cut a value such as 256 down to 0 and let it pass
    // as a valid type.
    if (l->l_type < 0 || l->l_type > F_UNLCK)
        return -EINVAL;
    fl->fl_type = (unsigned char)l->l_type;
    return 0;
}

int fcntl_getlk(file *filp, unsigned int cmd, struct flock *l)
{
    file_lock *fl = locks_alloc_lock();
    if (!fl)
        return -ENOMEM;
    int error = -EINVAL;
    if (l->l_type != F_RDLCK && l->l_type != F_WRLCK)
        goto out;
    error = flock_to_posix_lock(filp, fl, l);
    if (error)
        goto out;
    if (cmd == F_OFD_GETLK) {
        error = -EINVAL;
        if (l->l_pid != 0)
            goto out;
        // With the open file as owner, the request no longer shares an owner with the process's
        // own classic locks, so those can conflict with it.
        fl->fl_flags |= FL_OFDLCK;
        fl->fl_owner = filp;
    }
    error = vfs_test_lock(filp, fl);
    if (error)
        goto out;
    l->l_type = fl->fl_type;
    // Without a conflict only l_type changes, and the rest of the user's record stays as it was
    // passed in.
    if (fl->fl_type != F_UNLCK) {
        l->l_pid = locks_translate_pid(fl, task_active_pid_ns(current));
        l->l_start = fl->fl_start;
        // fl_end is inclusive: 100 to 149 gives a length of 50. A lock that runs to LOCK_EOF is
        // reported as length 0.
        l->l_len = fl->fl_end == LOCK_EOF ? 0 : fl->fl_end - fl->fl_start + 1;
        l->l_whence = SEEK_SET;
    }
out:
    locks_free_lock(fl);
    return error;
}

// The sleeping set of fcntl: retries while the request is queued.
static int do_lock_file_wait(file *filp, unsigned int cmd, file_lock *fl)
{
    // FIXME: the security framework's file-lock hook is asked here once it exists.
    int error;
    for (;;) {
        error = vfs_lock_file(filp, cmd, fl, nullptr);
        if (error != LOCK_DEFERRED)
            break;
        error = locks_wait_unblocked(fl);
        if (error)
            break;
    }
    (void)locks_delete_block(fl); // only ends the wait
    return error;
}

int fcntl_setlk(unsigned int fd, file *filp, unsigned int cmd, struct flock *l)
{
    file_lock *fl = locks_alloc_lock();
    if (!fl)
        return -ENOLCK;
    int error = flock_to_posix_lock(filp, fl, l);
    if (error)
        goto out;
    error = -EBADF;
    // Each lock type needs its own access mode, unlike flock, where either mode will do. An unlock
    // needs neither.
    if (fl->fl_type == F_RDLCK && !(filp->f_mode & FMODE_READ))
        goto out;
    if (fl->fl_type == F_WRLCK && !(filp->f_mode & FMODE_WRITE))
        goto out;
    switch (cmd) {
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
        error = -EINVAL;
        if (l->l_pid != 0)
            goto out;
        fl->fl_flags |= FL_OFDLCK;
        fl->fl_owner = filp;
        if (cmd == F_OFD_SETLKW) {
            fl->fl_flags |= FL_SLEEP;
            // The OFD commands are folded into the plain ones; from here on the flag and the owner
            // tell them apart.
            cmd = F_SETLKW;
        } else {
            cmd = F_SETLK;
        }
        break;
    case F_SETLKW:
        fl->fl_flags |= FL_SLEEP;
        break;
    default:
        break;
    }
    error = do_lock_file_wait(filp, cmd, fl);

    // a close that raced with the request must not leave a lock behind
    if (!error && fl->fl_type != F_UNLCK && !fl_is_ofd(fl)) {
        // Another thread sharing the table may have closed fd, and run its unlock, before this
        // lock went in. The slot then no longer holds filp, so the table's locks on the inode are
        // removed and the caller gets -EBADF. OFD locks are exempt because they belong to the open
        // file, not to the descriptor table.
        files_struct *files = current->files;
        spin_lock(&files->file_lock);
        // The result is only compared, never dereferenced, so no reference is needed after
        // file_lock is dropped.
        file *f = files_lookup_fd_raw(files, fd);
        spin_unlock(&files->file_lock);
        if (f != filp) {
            locks_remove_posix(filp, files);
            error = -EBADF;
        }
    }
out:
    locks_free_lock(fl);
    return error;
}

void locks_remove_posix(file *filp, fl_owner_t owner)
{
    file_lock_context *ctx = locks_inode_context(file_inode(filp));
    if (!ctx || list_empty(&ctx->ctx_posix))
        return;
    file_lock lock;
    locks_init_lock(&lock);
    lock.fl_type = F_UNLCK;
    lock.fl_flags = FL_POSIX | FL_CLOSE;
    // The full range matters: for 0 to LOCK_EOF posix_lock_inode allocates no spare records, so
    // this unlock does not depend on free memory.
    lock.fl_start = 0;
    lock.fl_end = LOCK_EOF;
    lock.fl_owner = owner;
    lock.fl_pid = locks_current_pid();
    lock.fl_open_file = filp;
    (void)vfs_lock_file(filp, F_SETLK, &lock, nullptr); // an unlock at close has nobody to tell
    if (lock.fl_owner_ops && lock.fl_owner_ops->release_private)
        lock.fl_owner_ops->release_private(&lock);
}
