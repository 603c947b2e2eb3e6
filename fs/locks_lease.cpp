// Leases: the holder of an open file is told by a signal before another
// open or a truncate of the file goes ahead, and gets "lease-break-time"
// seconds to give the lease up. Breakers sleep queued on the first lease
// and re-evaluate from scratch when a lease changes or a deadline passes;
// deadlines take effect lazily, at the next lease call.
//
// Locking: inode i_rwsem (only tried, for delegations) -> lock_table_rwsem
// (shared) -> ctx_lock -> blocked_lock. The notifier chain is called with
// no lease lock held.
#include "locks_internal.h"
#include <ovrel/fs.h>
#include <ovrel/file.h>
#include <ovrel/fasync.h>
#include <ovrel/mount.h>
#include <ovrel/cred.h>
#include <ovrel/capability.h>
#include <ovrel/pid.h>
#include <ovrel/sched.h>
#include <ovrel/jiffies.h>
#include <ovrel/notifier.h>
#include <ovrel/stat.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <uapi/ovrel/fcntl.h>
#include <uapi/ovrel/signal.h>

int leases_enable = 1;
int lease_break_time = 45;

// Called with (type, lease) before any lease other than an unlock is set.
static srcu_notifier_head lease_notifier_chain;

void lease_notifier_init(void) { srcu_init_notifier_head(&lease_notifier_chain); }

int lease_register_notifier(notifier_block *nb)
{
    return srcu_notifier_chain_register(&lease_notifier_chain, nb);
}

void lease_unregister_notifier(notifier_block *nb)
{
    (void)srcu_notifier_chain_unregister(&lease_notifier_chain, nb); // absent blocks are fine
}

// The holder hears of a break through its descriptor's notification entry;
// the lease stays until the holder acts or the deadline passes.
static bool lease_break_callback(file_lock *fl)
{
    kill_fasync(&fl->fl_async_queue, SIGIO, POLL_MSG);
    return false;
}

static void lease_setup(file_lock *fl, void **priv)
{
    file *filp = fl->fl_open_file;
    fasync_struct *fa = (fasync_struct *)*priv;
    // an entry already there only has its fd updated; a new one is consumed
    if (!fasync_insert_entry(fa->fa_fd, filp, &fl->fl_async_queue, fa))
        *priv = nullptr;
    pid *p = get_task_pid(current, PIDTYPE_TGID);
    __f_setown(filp, p, PIDTYPE_TGID, 0);
    put_pid(p);
}

static const lock_manager_ops lease_manager_ops = {
    .on_break = lease_break_callback,
    .on_change = lease_modify,
    .on_setup = lease_setup,
};

static bool leases_conflict_q(const file_lock *queued, const file_lock *waiter)
{
    // only the lease side's manager is consulted, never written
    return leases_conflict(const_cast<file_lock *>(queued), waiter);
}

static file_lock *lease_alloc(file *filp, int type)
{
    if ((unsigned int)type > F_UNLCK)
        return (file_lock *)ERR_PTR(-EINVAL);
    file_lock *fl = locks_alloc_lock();
    if (!fl)
        return (file_lock *)ERR_PTR(-ENOMEM);
    fl->fl_owner = filp;
    fl->fl_pid = locks_current_pid();
    fl->fl_open_file = filp;
    fl->fl_flags = FL_LEASE;
    fl->fl_type = (unsigned char)type;
    fl->fl_start = 0;
    fl->fl_end = LOCK_EOF;
    fl->fl_manager_ops = &lease_manager_ops;
    return fl;
}

int lease_modify(file_lock *fl, int type, list_head *dispose)
{
    if ((unsigned int)type > F_UNLCK)
        return -EINVAL;
    fl->fl_type = (unsigned char)type;
    if (type == F_UNLCK)
        fl->fl_flags &= ~(FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING);
    else if (type == F_RDLCK)
        fl->fl_flags &= ~FL_DOWNGRADE_PENDING;
    // breakers retry against the new state
    locks_wake_up_blocks(fl);
    if (type == F_UNLCK) {
        file *filp = fl->fl_open_file;
        f_delown(filp);
        WRITE_ONCE(filp->f_owner.signum, 0);
        (void)fasync_helper(0, filp, 0, &fl->fl_async_queue); // removal cannot fail
        if (fl->fl_async_queue) {
            pr_err("locks_delete_lock: fasync == %p\n", fl->fl_async_queue);
            fl->fl_async_queue = nullptr;
        }
        locks_delete_lock_ctx(fl, dispose);
    }
    return 0;
}

static bool past_time(unsigned long then) { return then && time_before(then, jiffies); }

static void time_out_leases(file_lock_context *ctx, list_head *dispose) __requires(ctx->ctx_lock)
{
    file_lock *fl, *tmp;
    list_for_each_entry_safe(fl, tmp, &ctx->ctx_lease, fl_ctx_link) {
        if (past_time(fl->fl_downgrade_time))
            (void)lease_modify(fl, F_RDLCK, dispose); // a valid type cannot fail
        if (past_time(fl->fl_break_time))
            (void)lease_modify(fl, F_UNLCK, dispose);
    }
}

static bool any_leases_conflict(file_lock_context *ctx, const file_lock *breaker)
    __requires(ctx->ctx_lock)
{
    file_lock *fl;
    list_for_each_entry(fl, &ctx->ctx_lease, fl_ctx_link) {
        if (leases_conflict(fl, breaker))
            return true;
    }
    return false;
}

int __break_lease(inode *inode, unsigned int mode, unsigned int type)
{
    bool want_write = (mode & O_ACCMODE) != O_RDONLY;
    file_lock *new_fl = lease_alloc(nullptr, want_write ? F_WRLCK : F_RDLCK);
    if (IS_ERR(new_fl))
        return (int)PTR_ERR(new_fl);
    new_fl->fl_flags = type;
    new_fl->fl_manager_ops = nullptr;
    new_fl->fl_owner = nullptr;

    file_lock_context *ctx = locks_inode_context(inode);
    if (!ctx) {
        WARN_ON_ONCE(1);
        locks_free_lock(new_fl);
        return 0;
    }
    LIST_HEAD(dispose);
    int error = 0;
    file_lock *fl, *tmp;
    percpu_down_read(&lock_table_rwsem);
    spin_lock(&ctx->ctx_lock);
    time_out_leases(ctx, &dispose);
    if (!any_leases_conflict(ctx, new_fl))
        goto out;

    {
        unsigned long break_time = 0;
        if (lease_break_time > 0) {
            break_time = jiffies + (unsigned long)lease_break_time * HZ;
            if (break_time == 0)
                break_time++; // 0 means no deadline
        }
        list_for_each_entry_safe(fl, tmp, &ctx->ctx_lease, fl_ctx_link) {
            if (!leases_conflict(fl, new_fl))
                continue;
            if (want_write) {
                if (fl->fl_flags & FL_UNLOCK_PENDING)
                    continue;
                fl->fl_flags |= FL_UNLOCK_PENDING;
                fl->fl_break_time = break_time;
            } else {
                if (fl_is_breaking(fl))
                    continue;
                fl->fl_flags |= FL_DOWNGRADE_PENDING;
                fl->fl_downgrade_time = break_time;
            }
            if (fl->fl_manager_ops->on_break(fl))
                locks_delete_lock_ctx(fl, &dispose);
        }
    }
    if (list_empty(&ctx->ctx_lease))
        goto out;
    if (mode & O_NONBLOCK) {
        error = -EWOULDBLOCK;
        goto out;
    }
    for (;;) {
        fl = list_first_entry(&ctx->ctx_lease, file_lock, fl_ctx_link);
        long timeout = 1;
        // without a break deadline (a pending downgrade, or no deadlines
        // at all) the breaker looks again every tick
        if (fl->fl_break_time && time_before(jiffies, fl->fl_break_time))
            timeout = (long)(fl->fl_break_time - jiffies);
        locks_insert_block(fl, new_fl, leases_conflict_q);
        spin_unlock(&ctx->ctx_lock);
        percpu_up_read(&lock_table_rwsem);
        locks_dispose_list(&dispose);
        long ret = wait_event_interruptible_timeout(new_fl->fl_wait,
                                                    list_empty(&new_fl->fl_waiter_link), timeout);
        percpu_down_read(&lock_table_rwsem);
        spin_lock(&ctx->ctx_lock);
        (void)locks_delete_block(new_fl); // only ends the wait
        if (ret < 0) {
            error = -ERESTARTSYS;
            break;
        }
        if (ret == 0)
            time_out_leases(ctx, &dispose);
        if (!any_leases_conflict(ctx, new_fl))
            break;
    }
out:
    spin_unlock(&ctx->ctx_lock);
    percpu_up_read(&lock_table_rwsem);
    locks_dispose_list(&dispose);
    locks_free_lock(new_fl);
    return error;
}

int break_lease(inode *inode, unsigned int mode)
{
    // pairs with the barrier of the add path between insertion and its
    // second look at the opens
    smp_mb();
    file_lock_context *ctx = locks_inode_context(inode);
    if (ctx && !list_empty(&ctx->ctx_lease))
        return __break_lease(inode, mode, FL_LEASE);
    return 0;
}

int break_deleg(inode *inode, unsigned int mode)
{
    smp_mb();
    file_lock_context *ctx = locks_inode_context(inode);
    if (ctx && !list_empty(&ctx->ctx_lease))
        return __break_lease(inode, mode, FL_DELEG);
    return 0;
}

void lease_get_mtime(inode *inode, timespec64 *time)
{
    bool has_lease = false;
    file_lock_context *ctx = locks_inode_context(inode);
    if (ctx && !list_empty(&ctx->ctx_lease)) {
        guard<spinlock> g(&ctx->ctx_lock);
        if (!list_empty(&ctx->ctx_lease)) {
            file_lock *fl = list_first_entry(&ctx->ctx_lease, file_lock, fl_ctx_link);
            has_lease = fl->fl_type == F_WRLCK;
        }
    }
    if (has_lease)
        *time = current_time(inode);
}

// The type a lease is heading for while it is broken.
static int target_leasetype(const file_lock *fl)
{
    if (fl->fl_flags & FL_UNLOCK_PENDING)
        return F_UNLCK;
    if (fl->fl_flags & FL_DOWNGRADE_PENDING)
        return F_RDLCK;
    return fl->fl_type;
}

int fcntl_getlease(file *filp)
{
    int type = F_UNLCK;
    file_lock_context *ctx = locks_inode_context(file_inode(filp));
    if (ctx && !list_empty(&ctx->ctx_lease)) {
        LIST_HEAD(dispose);
        percpu_down_read(&lock_table_rwsem);
        spin_lock(&ctx->ctx_lock);
        time_out_leases(ctx, &dispose);
        file_lock *fl;
        list_for_each_entry(fl, &ctx->ctx_lease, fl_ctx_link) {
            if (fl->fl_open_file != filp)
                continue;
            type = target_leasetype(fl);
            break;
        }
        spin_unlock(&ctx->ctx_lock);
        percpu_up_read(&lock_table_rwsem);
        locks_dispose_list(&dispose);
    }
    return type;
}

// Whether other opens of the file stand against a lease of this type.
static int check_conflicting_open(file *filp, int type, unsigned int flags)
{
    if (flags & (FL_LAYOUT_LEASE | FL_DELEG))
        return 0;
    inode *inode = file_inode(filp);
    if (type == F_RDLCK)
        return atomic_read(&inode->i_writecount) > 0 ? -EAGAIN : 0;
    if (type != F_WRLCK)
        return 0;
    // a write lease needs this file to be the only open of the inode
    int self_wcount = (filp->f_mode & FMODE_WRITE) ? 1 : 0;
    int self_rcount = (filp->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ ? 1 : 0;
    if (atomic_read(&inode->i_writecount) != self_wcount ||
        atomic_read(&inode->i_readcount) != self_rcount)
        return -EAGAIN;
    return 0;
}

static int generic_add_lease(file *filp, int type, file_lock **flp, void **priv)
    __no_thread_safety_analysis // i_rwsem is taken only for delegations
{
    inode *inode = file_inode(filp);
    file_lock *lease = *flp;
    file_lock_context *ctx = locks_get_lock_context(inode, type);
    if (!ctx)
        return -ENOMEM;
    bool is_deleg = lease->fl_flags & FL_DELEG;
    if (is_deleg) {
        if (!inode_trylock(inode))
            return -EAGAIN;
        if (type == F_WRLCK) {
            inode_unlock(inode);
            WARN_ON_ONCE(1);
            return -EINVAL;
        }
    }
    LIST_HEAD(dispose);
    file_lock *fl, *my_fl = nullptr;
    percpu_down_read(&lock_table_rwsem);
    spin_lock(&ctx->ctx_lock);
    time_out_leases(ctx, &dispose);
    int error = check_conflicting_open(filp, type, lease->fl_flags);
    if (error)
        goto out;
    error = -EAGAIN;
    list_for_each_entry(fl, &ctx->ctx_lease, fl_ctx_link) {
        if (fl->fl_open_file == filp && fl->fl_owner == lease->fl_owner) {
            my_fl = fl;
            continue;
        }
        // a write lease must be alone; an unlock break means someone is
        // opening for writing
        if (type == F_WRLCK || (fl->fl_flags & FL_UNLOCK_PENDING))
            goto out;
    }
    if (my_fl) {
        lease = my_fl;
        error = lease->fl_manager_ops->on_change(lease, type, &dispose);
        if (error)
            goto out;
        goto out_setup;
    }
    error = -EINVAL;
    if (!READ_ONCE(leases_enable))
        goto out;
    locks_insert_lock_ctx(lease, &ctx->ctx_lease);
    // an opener that looked at ctx_lease before the insertion did not see
    // the lease: look at the opens once more
    smp_mb();
    error = check_conflicting_open(filp, type, lease->fl_flags);
    if (error) {
        locks_unlink_lock_ctx(lease);
        goto out;
    }
out_setup:
    if (lease->fl_manager_ops->on_setup)
        lease->fl_manager_ops->on_setup(lease, priv);
out:
    spin_unlock(&ctx->ctx_lock);
    percpu_up_read(&lock_table_rwsem);
    locks_dispose_list(&dispose);
    if (is_deleg)
        inode_unlock(inode);
    if (!error && !my_fl)
        *flp = nullptr;
    return error;
}

static int generic_delete_lease(file *filp, void *owner)
{
    file_lock_context *ctx = locks_inode_context(file_inode(filp));
    if (!ctx)
        return -EAGAIN;
    LIST_HEAD(dispose);
    int error = -EAGAIN;
    percpu_down_read(&lock_table_rwsem);
    spin_lock(&ctx->ctx_lock);
    file_lock *fl;
    list_for_each_entry(fl, &ctx->ctx_lease, fl_ctx_link) {
        if (fl->fl_open_file == filp && fl->fl_owner == owner) {
            error = fl->fl_manager_ops->on_change(fl, F_UNLCK, &dispose);
            break;
        }
    }
    spin_unlock(&ctx->ctx_lock);
    percpu_up_read(&lock_table_rwsem);
    locks_dispose_list(&dispose);
    return error;
}

int generic_setlease(file *filp, int type, file_lock **flp, void **priv)
{
    inode *inode = file_inode(filp);
    if (!uid_eq(current_fsuid(), i_uid_into_mnt(mnt_user_ns(filp->f_path.mnt), inode)) &&
        !capable(CAP_LEASE))
        return -EACCES;
    if (!S_ISREG(inode->i_mode))
        return -EINVAL;
    // FIXME: the security framework's file-lock hook is asked here once it exists.
    switch (type) {
    case F_UNLCK:
        return generic_delete_lease(filp, *priv);
    case F_RDLCK:
    case F_WRLCK:
        if (!(*flp)->fl_manager_ops || !(*flp)->fl_manager_ops->on_break) {
            WARN_ON_ONCE(1);
            return -ENOLCK;
        }
        return generic_add_lease(filp, type, flp, priv);
    default:
        return -EINVAL;
    }
}

int vfs_setlease(file *filp, int type, file_lock **lease, void **priv)
{
    if (lease && type != F_UNLCK)
        (void)srcu_notifier_call_chain(&lease_notifier_chain, (unsigned long)type, *lease);
    if (filp->f_op->setlease)
        return filp->f_op->setlease(filp, type, lease, priv);
    return generic_setlease(filp, type, lease, priv);
}

int fcntl_setlease(unsigned int fd, file *filp, int type)
{
    if (type == F_UNLCK) {
        void *owner = filp;
        return vfs_setlease(filp, F_UNLCK, nullptr, &owner);
    }
    file_lock *fl = lease_alloc(filp, type);
    if (IS_ERR(fl))
        return (int)PTR_ERR(fl);
    fasync_struct *fa = fasync_alloc();
    if (!fa) {
        locks_free_lock(fl);
        return -ENOMEM;
    }
    fa->fa_fd = (int)fd;
    void *priv = fa;
    int error = vfs_setlease(filp, type, &fl, &priv);
    if (fl)
        locks_free_lock(fl);
    if (priv)
        fasync_free((fasync_struct *)priv);
    return error;
}

void locks_remove_lease(file *filp, file_lock_context *ctx)
{
    if (list_empty(&ctx->ctx_lease))
        return;
    LIST_HEAD(dispose);
    percpu_down_read(&lock_table_rwsem);
    spin_lock(&ctx->ctx_lock);
    file_lock *fl, *tmp;
    list_for_each_entry_safe(fl, tmp, &ctx->ctx_lease, fl_ctx_link) {
        if (fl->fl_open_file == filp)
            (void)lease_modify(fl, F_UNLCK, &dispose); // removal cannot fail
    }
    spin_unlock(&ctx->ctx_lock);
    percpu_up_read(&lock_table_rwsem);
    locks_dispose_list(&dispose);
}
