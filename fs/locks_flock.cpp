// Whole-file flock locks, owned by one open file and shared by every
// descriptor duplicated from it, and the clean-up of an open file's locks
// at its last close.
//
// Locking: lock_table_rwsem (shared) -> ctx_lock -> blocked_lock.
#include "locks_internal.h"
#include <ovrel/fs.h>
#include <ovrel/fs_super.h>
#include <ovrel/file.h>
#include <ovrel/fdtable.h>
#include <ovrel/guard.h>
#include <ovrel/stat.h>
#include <ovrel/printk.h>
#include <ovrel/syscalls.h>
#include <ovrel/errno.h>

// Sets, converts, tests and drops whole-file locks on an inode's ctx_flock list, matching a
// request to its own entry by fl_open_file. The flock call builds a request on its stack and hands
// it to the file's own flock operation or to locks_lock_inode_wait, which leads to
// flock_lock_inode_wait. Each pass of that loop is one attempt by flock_lock_inode under ctx_lock;
// LOCK_DEFERRED means the request is now queued and the caller must sleep and retry. At close,
// locks_remove_file drops POSIX locks, flock locks and leases in that order, then reports entries
// that still name the file.
int flock_lock_inode(inode *inode, file_lock *request)
{
    file_lock_context *ctx = locks_get_lock_context(inode, request->fl_type);
    if (!ctx) {
        if (request->fl_type != F_UNLCK)
            return -ENOMEM;
        return (request->fl_flags & FL_EXISTS) ? -ENOENT : 0;
    }
    file_lock *new_fl = nullptr;
    // Allocated up front, so nothing is allocated under the spinlock and running out of memory
    // leaves a held lock untouched.
    if (!(request->fl_flags & FL_ACCESS) && request->fl_type != F_UNLCK) {
        new_fl = locks_alloc_lock();
        if (!new_fl)
            return -ENOMEM;
    }
    LIST_HEAD(dispose);
    int error = 0;
    bool found = false;
    file_lock *fl;
    percpu_down_read(&lock_table_rwsem);
    spin_lock(&ctx->ctx_lock);
    if (request->fl_flags & FL_ACCESS)
        goto find_conflict;
    list_for_each_entry(fl, &ctx->ctx_flock, fl_ctx_link) {
        if (request->fl_open_file != fl->fl_open_file)
            continue;
        if (request->fl_type == fl->fl_type)
            goto out;
        // a conversion gives the old lock up before asking for the new one
        found = true;
        // Nothing restores the old lock: with two open files holding F_RDLCK, one that asks for
        // F_WRLCK without FL_SLEEP gets -EAGAIN and is left with no lock.
        locks_delete_lock_ctx(fl, &dispose);
        break;
    }
    if (request->fl_type == F_UNLCK) {
        if ((request->fl_flags & FL_EXISTS) && !found)
            error = -ENOENT;
        goto out;
    }
find_conflict:
    list_for_each_entry(fl, &ctx->ctx_flock, fl_ctx_link) {
        if (!flock_locks_conflict(request, fl))
            continue;
        error = -EAGAIN;
        if (!(request->fl_flags & FL_SLEEP))
            goto out;
        error = LOCK_DEFERRED;
        // The request itself is queued, not a copy, so it must stay in place until
        // locks_delete_block has taken it off.
        locks_insert_block(fl, request, flock_locks_conflict);
        goto out;
    }
    if (request->fl_flags & FL_ACCESS)
        goto out;
    locks_copy_lock(new_fl, request);
    locks_move_blocks(new_fl, request);
    locks_insert_lock_ctx(new_fl, &ctx->ctx_flock);
    // The list owns the copy now; left set, the pointer would have it freed below.
    new_fl = nullptr;
out:
    spin_unlock(&ctx->ctx_lock);
    percpu_up_read(&lock_table_rwsem);
    if (new_fl)
        locks_free_lock(new_fl);
    locks_dispose_list(&dispose);
    return error;
}

int flock_lock_inode_wait(inode *inode, file_lock *fl)
{
    int error;
    // A wake-up promises nothing, since another request may have got in first, so the whole
    // attempt is run again.
    for (;;) {
        error = flock_lock_inode(inode, fl);
        if (error != LOCK_DEFERRED)
            break;
        error = locks_wait_unblocked(fl);
        if (error)
            break;
    }
    (void)locks_delete_block(fl); // only ends the wait
    return error;
}

SYSCALL_DEFINE2(flock, unsigned int, fd, unsigned int, cmd)
{
    if (cmd & LOCK_MAND) {
        pr_warn_once("Attempt to set a LOCK_MAND lock via flock(2). This support has been removed "
                     "and the request ignored.\n");
        return 0;
    }
    int type = flock_translate_cmd(cmd & ~LOCK_NB);
    if (type < 0)
        return type;
    struct fd f = fdget(fd);
    if (fd_empty(f))
        return -EBADF;
    file *filp = fd_file(f);
    int error = -EBADF;
    // Read or write access is enough for either lock type, and an unlock needs neither.
    if (type != F_UNLCK && !(filp->f_mode & (FMODE_READ | FMODE_WRITE)))
        goto out_put;
    {
        // A stack variable will do, because flock_lock_inode installs a copy and the wait loop
        // dequeues the request before returning.
        file_lock fl;
        locks_init_lock(&fl);
        fl.fl_owner = filp;
        fl.fl_open_file = filp;
        fl.fl_pid = locks_current_pid();
        fl.fl_flags = FL_FLOCK;
        fl.fl_type = (unsigned char)type;
        fl.fl_start = 0;
        fl.fl_end = LOCK_EOF;
        // FIXME: the security framework's file-lock hook is asked here once it exists.
        if (!(cmd & LOCK_NB))
            fl.fl_flags |= FL_SLEEP;
        if (filp->f_op->flock)
            error = filp->f_op->flock(filp, (cmd & LOCK_NB) ? F_SETLK : F_SETLKW, &fl);
        else
            error = locks_lock_inode_wait(file_inode(filp), &fl);
        locks_release_private(&fl);
    }
out_put:
    fdput(f);
    return error;
}

static void locks_remove_flock(file *filp, file_lock_context *ctx)
{
    if (list_empty(&ctx->ctx_flock))
        return;
    file_lock fl;
    locks_init_lock(&fl);
    fl.fl_owner = filp;
    fl.fl_open_file = filp;
    fl.fl_pid = locks_current_pid();
    fl.fl_flags = FL_FLOCK | FL_CLOSE;
    // An F_UNLCK request leaves flock_lock_inode before the conflict scan, so this stack variable
    // is never queued there.
    fl.fl_type = F_UNLCK;
    fl.fl_start = 0;
    fl.fl_end = LOCK_EOF;
    if (filp->f_op->flock)
        (void)filp->f_op->flock(filp, F_SETLKW, &fl); // the file is going: nobody to tell
    else
        (void)flock_lock_inode(file_inode(filp), &fl); // an unlock cannot wait or fail usefully
    if (fl.fl_owner_ops && fl.fl_owner_ops->release_private)
        fl.fl_owner_ops->release_private(&fl);
}

// Only reports: the entries stay on the list. The caller holds ctx_lock for the walk.
static void locks_check_leaked(file *filp, list_head *list, const char *name)
{
    inode *inode = file_inode(filp);
    file_lock *fl;
    list_for_each_entry(fl, list, fl_ctx_link) {
        if (fl->fl_open_file != filp)
            continue;
        pr_warn("Leaked %s lock on dev=0x%x:0x%x ino=0x%lx  fl_owner=%p fl_flags=0x%x fl_type=0x%x "
                "fl_pid=%u\n",
                name, MAJOR(inode->i_sb->s_dev), MINOR(inode->i_sb->s_dev), inode->i_ino,
                fl->fl_owner, fl->fl_flags, (unsigned int)fl->fl_type, fl->fl_pid);
    }
}

void locks_remove_file(file *filp)
{
    file_lock_context *ctx = locks_inode_context(file_inode(filp));
    if (!ctx)
        return;
    // OFD locks are owned by the file itself
    locks_remove_posix(filp, filp);
    locks_remove_flock(filp, ctx);
    locks_remove_lease(filp, ctx);
    // Taken only now, because the removals above take ctx_lock themselves and it is a spinlock.
    guard<spinlock> g(&ctx->ctx_lock);
    locks_check_leaked(filp, &ctx->ctx_posix, "POSIX");
    locks_check_leaked(filp, &ctx->ctx_flock, "FLOCK");
    locks_check_leaked(filp, &ctx->ctx_lease, "LEASE");
}
