// Times in a file system's granularity, access-time updates under the
// noatime and relatime rules, modification and change times before a write,
// privilege stripping on write, owner and group of new objects, and the
// small inode helpers around them (direct-I/O wait, two-inode locking,
// atomic flag updates, block mapping).
#include "inode_internal.h"
#include "inode_rules.h"
#include <ovrel/bug.h>
#include <ovrel/cred.h>
#include <ovrel/mount.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/security.h>
#include <ovrel/timekeeping.h>

// --- times ---------------------------------------------------------------------------------

timespec64 timestamp_truncate_to(timespec64 t, time64_t min, time64_t max, u32 gran)
{
    // No initial value is needed, because the rule writes the flag on every path. After the
    // warning the clamped but unrounded time is still returned.
    bool bad;
    timespec64 r = time_truncate_rule(t, min, max, gran, &bad);
    WARN(bad, "invalid file time granularity: %u", gran);
    return r;
}

timespec64 timestamp_truncate(timespec64 t, inode *inode)
{
    super_block *sb = inode->i_sb;
    return timestamp_truncate_to(t, sb->s_time_min, sb->s_time_max, sb->s_time_gran);
}

timespec64 current_time(inode *inode)
{
    timespec64 now;
    // The coarse clock gives the time of the last tick, which is cheap to read. Calls within one
    // tick return the same value, so the equality tests further down can skip repeated updates.
    ktime_get_coarse_real_ts64(&now);
    // Must come before timestamp_truncate, which reads the limits through i_sb.
    if (unlikely(!inode->i_sb)) {
        WARN(1, "current_time() called with uninitialized super_block in the inode");
        return now;
    }
    return timestamp_truncate(now, inode);
}

timespec64 inode_set_ctime_current(inode *inode) { return inode_set_ctime_to_ts(inode, current_time(inode)); }

// Bit 0 of i_version: the value was read since its last increment.
#define I_VERSION_QUERIED 1ULL

// Increments the version only if somebody has read it since the last increment or if force is set,
// and returns whether it did. Changes that nobody could have noticed therefore cost no inode
// write.
bool inode_maybe_inc_iversion(inode *inode, bool force)
{
    s64 cur = atomic64_read(&inode->i_version);
    for (;;) {
        if (!force && !(cur & I_VERSION_QUERIED))
            return false;
        // The counter sits above bit 0, so adding 2 raises it by one while the flag is cleared. 7
        // (count 3, read) becomes 8 (count 4, not read).
        s64 next = (s64)(((u64)cur & ~I_VERSION_QUERIED) + 2);
        // A failed exchange loads the current value into cur, so the next round tests the flag
        // again on fresh data.
        if (atomic64_try_cmpxchg(&inode->i_version, &cur, next))
            return true;
    }
}

int generic_update_time(inode *inode, timespec64 *time, int flags)
{
    int dirty_flags = 0;

    if (flags & (S_ATIME | S_CTIME | S_MTIME)) {
        if (flags & S_ATIME)
            inode->i_atime = *time;
        if (flags & S_CTIME)
            inode_set_ctime_to_ts(inode, *time);
        if (flags & S_MTIME)
            inode->i_mtime = *time;
        // With lazytime a change of the times alone marks the inode with the weaker state, so its
        // write can be put off.
        dirty_flags = (inode->i_sb->s_flags & SB_LAZYTIME) ? I_DIRTY_TIME : I_DIRTY_SYNC;
    }
    // A version increment has to reach the disk, so it adds I_DIRTY_SYNC even under lazytime.
    if ((flags & S_VERSION) && inode_maybe_inc_iversion(inode, false))
        dirty_flags |= I_DIRTY_SYNC;
    __mark_inode_dirty(inode, dirty_flags);
    return 0;
}

int inode_update_time(inode *inode, timespec64 *time, int flags)
{
    // A file system's own method replaces the generic update completely, including the marking as
    // dirty.
    if (inode->i_op->update_time)
        return inode->i_op->update_time(inode, time, flags);
    return generic_update_time(inode, time, flags);
}

// Goes through the inode, super block and mount flags first and reads the clock only when none of
// them rules an update out. It changes nothing, and touch_atime relies on it before taking any
// write access.
bool atime_needs_update(const path *path, inode *inode)
{
    vfsmount *mnt = path->mnt;
    user_namespace *mnt_userns = mnt_user_ns(mnt);

    if (inode->i_flags & S_NOATIME)
        return false;
    // an inode whose ids cannot be represented through the mount is never written back
    if (!uid_valid(i_uid_into_mnt(mnt_userns, inode)) || !gid_valid(i_gid_into_mnt(mnt_userns, inode)))
        return false;
    if (IS_NOATIME(inode))
        return false;
    if ((inode->i_sb->s_flags & SB_NODIRATIME) && S_ISDIR(inode->i_mode))
        return false;
    if (inode->i_sb->s_flags & SB_RDONLY)
        return false;
    if (mnt->mnt_flags & MNT_NOATIME)
        return false;
    if ((mnt->mnt_flags & MNT_NODIRATIME) && S_ISDIR(inode->i_mode))
        return false;

    timespec64 now = current_time(inode);
    if (mnt->mnt_flags & MNT_RELATIME) {
        // Relatime skips the update only if the access time is strictly newer than both other
        // times and less than a day old. If a file was read at 10:00 and last changed at 09:00, a
        // read at 11:00 writes nothing, but one at 10:00 the next day does.
        if (timespec64_compare(&inode->i_mtime, &inode->i_atime) < 0 &&
            timespec64_compare(&inode->i_ctime, &inode->i_atime) < 0 &&
            now.tv_sec - inode->i_atime.tv_sec < 24 * 60 * 60)
            return false;
    }
    // Both values are in the file system's granularity, so with whole seconds a second read within
    // the same second stops here.
    if (timespec64_equal(&inode->i_atime, &now))
        return false;
    return true;
}

void touch_atime(const path *path)
{
    vfsmount *mnt = path->mnt;
    inode *inode = d_inode(path->dentry);

    if (!atime_needs_update(path, inode))
        return;
    // A read must not sleep until a frozen file system thaws, so this only tries. The freeze
    // protection is taken outside the mount's write access and released after it.
    if (!sb_start_write_trylock(inode->i_sb))
        return; // frozen: no access-time update
    if (__mnt_want_write(mnt) == 0) {
        // The clock is read again here because atime_needs_update returns only a verdict, not the
        // time it used.
        timespec64 now = current_time(inode);
        (void)inode_update_time(inode, &now, S_ATIME); // best effort
        __mnt_drop_write(mnt);
    }
    sb_end_write(inode->i_sb);
}

// Which of the modification, change and version stamps a write at `now` changes.
static int inode_needs_update_time(inode *inode, timespec64 *now)
{
    // Collects S_* bits, with zero meaning that nothing needs writing. The callers pass the result
    // on unchanged as the flags for inode_update_time.
    int sync_it = 0;
    if (IS_NOCMTIME(inode))
        return 0;
    if (!timespec64_equal(&inode->i_mtime, now))
        sync_it = S_MTIME;
    if (!timespec64_equal(&inode->i_ctime, now))
        sync_it |= S_CTIME;
    // An unread version needs no increment, so repeated writes within one clock tick can come out
    // as zero here.
    if ((inode->i_sb->s_flags & SB_I_VERSION) && (atomic64_read(&inode->i_version) & I_VERSION_QUERIED))
        sync_it |= S_VERSION;
    return sync_it;
}

static int __file_update_time(file *file, timespec64 *now, int sync_mode)
{
    inode *inode = file_inode(file);
    int ret = 0;
    // without write access to the mount the times simply stay
    if (__mnt_want_write_file(file) == 0) {
        // The result stays 0 when the mount refuses write access, so a write does not fail because
        // of its time stamps.
        ret = inode_update_time(inode, now, sync_mode);
        __mnt_drop_write_file(file);
    }
    return ret;
}

int file_update_time(file *file)
{
    inode *inode = file_inode(file);
    timespec64 now = current_time(inode);
    int ret = inode_needs_update_time(inode, &now);
    if (ret <= 0)
        return ret;
    return __file_update_time(file, &now, ret);
}

// --- privilege stripping ---------------------------------------------------------------------

int dentry_needs_remove_privs(user_namespace *mnt_userns, dentry *dentry)
{
    // Returns the ATTR_KILL bits to apply, zero if there is nothing to strip, or a negative error
    // from the security hook. Callers must test for the negative case before using the value as a
    // mask.
    inode *inode = d_inode(dentry);
    if (IS_NOSEC(inode))
        return 0;
    int mask = setattr_should_drop_suidgid(mnt_userns, inode);
    int ret = security_inode_need_killpriv(dentry);
    if (ret < 0)
        return ret;
    if (ret)
        mask |= ATTR_KILL_PRIV;
    return mask;
}

static int __remove_privs(user_namespace *mnt_userns, dentry *dentry, int kill)
{
    // The zeroed structure carries no new mode, ids or times, so the kill bits are the only change
    // requested.
    iattr newattrs = {};
    newattrs.ia_valid = ATTR_FORCE | kill;
    // the caller holds i_rwsem: no delegation wait possible here
    return notify_change(mnt_userns, dentry, &newattrs, nullptr);
}

static int __file_remove_privs(file *file, unsigned int flags)
{
    dentry *dentry = file_dentry(file);
    inode *inode = file_inode(file);
    int error = 0;

    if (IS_NOSEC(inode) || !S_ISREG(inode->i_mode))
        return 0;

    // For a stacked file system the privileges are examined and removed on the dentry that d_real
    // returns, while the inode tests here stay with the file's own inode.
    if (dentry->d_flags & DCACHE_OP_REAL)
        dentry = dentry->d_op->d_real(dentry, 0);

    int kill = dentry_needs_remove_privs(mnt_user_ns(file->f_path.mnt), dentry);
    if (kill < 0)
        return kill;
    if (kill) {
        // Changing attributes can sleep, so a non-blocking caller is turned away before anything
        // has been modified.
        if (flags & IOCB_NOWAIT)
            return -EAGAIN;
        error = __remove_privs(mnt_user_ns(file->f_path.mnt), dentry, kill);
    }
    // Setting S_NOSEC lets later writes return at the top of this function. The mode is tested
    // again because kill is also zero when a writer with CAP_FSETID keeps the bits. Caching that
    // outcome would let the next, unprivileged writer keep them too.
    if (!error && !is_sxid(inode->i_mode) && (inode->i_sb->s_flags & SB_NOSEC))
        inode_set_flags(inode, S_NOSEC, S_NOSEC);
    return error;
}

int file_remove_privs(file *file) { return __file_remove_privs(file, 0); }

static int file_modified_flags(file *file, int flags)
{
    inode *inode = file_inode(file);
    timespec64 now = current_time(inode);

    // Stripping comes before the time update, so a failure or -EAGAIN ends the call with the times
    // untouched.
    int ret = __file_remove_privs(file, flags);
    if (ret)
        return ret;
    // Files opened with this mode keep their times, but their privileges have already been
    // stripped above.
    if (unlikely(file->f_mode & FMODE_NOCMTIME))
        return 0;
    ret = inode_needs_update_time(inode, &now);
    if (ret <= 0)
        return ret;
    // Reached only if a stamp really has to change, so most non-blocking writes within one tick do
    // not see -EAGAIN.
    if (flags & IOCB_NOWAIT)
        return -EAGAIN;
    return __file_update_time(file, &now, ret);
}

int file_modified(file *file) { return file_modified_flags(file, 0); }

int kiocb_modified(kiocb *iocb) { return file_modified_flags(iocb->ki_filp, iocb->ki_flags); }

// --- owners of new objects ----------------------------------------------------------------------

void inode_init_owner(user_namespace *mnt_userns, inode *new_inode, const inode *dir, umode_t mode)
{
    user_namespace *fs_userns = new_inode->i_sb->s_user_ns;
    new_inode->i_uid = mapped_fsuid(mnt_userns, fs_userns);
    // A set-group-id directory hands its group to everything created in it, and the bit itself
    // only to subdirectories. In a 02775 directory a new directory of mode 0755 becomes 02755,
    // while a file keeps its mode.
    if (dir && (dir->i_mode & S_ISGID)) {
        new_inode->i_gid = dir->i_gid;
        if (S_ISDIR(mode))
            mode |= S_ISGID;
    } else {
        new_inode->i_gid = mapped_fsgid(mnt_userns, fs_userns);
    }
    new_inode->i_mode = mode;
}

bool in_group_or_capable(user_namespace *mnt_userns, const inode *inode, kgid_t gid)
{
    if (in_group_p(gid))
        return true;
    return capable_wrt_inode_uidgid(mnt_userns, inode, CAP_FSETID);
}

umode_t mode_strip_sgid(user_namespace *mnt_userns, const inode *dir, umode_t mode)
{
    if ((mode & (S_ISGID | S_IXGRP)) != (S_ISGID | S_IXGRP))
        return mode;
    if (S_ISDIR(mode) || !dir || !(dir->i_mode & S_ISGID))
        return mode;
    if (in_group_or_capable(mnt_userns, dir, i_gid_into_mnt(mnt_userns, dir)))
        return mode;
    // The new file would take the directory's group, to which the creator does not belong. Keeping
    // the bit would let it run with that group's rights, so 02775 becomes 0775.
    return mode & ~S_ISGID;
}

bool inode_owner_or_capable(user_namespace *mnt_userns, const inode *inode)
{
    kuid_t owner = i_uid_into_mnt(mnt_userns, inode);
    if (uid_eq(current_fsuid(), owner))
        return true;
    user_namespace *ns = current_user_ns();
    // CAP_FOWNER counts only if the owner has a mapping in the caller's namespace. Otherwise a
    // namespace's administrator would have power over files of users outside it.
    return kuid_has_mapping(ns, owner) && ns_capable(ns, CAP_FOWNER);
}

// --- small helpers ------------------------------------------------------------------------------------

void inode_dio_wait(inode *inode)
{
    if (!atomic_read(&inode->i_dio_count))
        return;
    wait_bit_queue_entry w;
    inode_bit_waiter_init(&w, inode, __I_DIO_WAKE);
    wait_queue_head *wq = inode_bit_waitqueue(inode, __I_DIO_WAKE);
    do {
        // The task state is set before the count is read again. If the last I/O ends between the
        // test and schedule(), its wake-up makes the task runnable again and is not lost.
        prepare_to_wait(wq, &w.wq_entry, TASK_UNINTERRUPTIBLE);
        if (atomic_read(&inode->i_dio_count))
            schedule();
    } while (atomic_read(&inode->i_dio_count));
    finish_wait(wq, &w.wq_entry);
}

void inode_dio_end(inode *inode)
{
    // Only the request that brings the count to zero wakes the waiters, matching the condition
    // inode_dio_wait loops on.
    if (atomic_dec_and_test(&inode->i_dio_count))
        wake_up_bit(&inode->i_state, __I_DIO_WAKE);
}

void lock_two_nondirectories(inode *a, inode *b)
{
    // Ordering by address makes two tasks with the same pair lock in the same order, so they
    // cannot deadlock. A null pointer sorts first and is skipped below.
    if (a > b) {
        inode *t = a;
        a = b;
        b = t;
    }
    if (a && !S_ISDIR(a->i_mode))
        inode_lock(a);
    // The last test keeps the same inode, passed twice, from being locked twice.
    if (b && !S_ISDIR(b->i_mode) && b != a)
        inode_lock_nested(b, I_MUTEX_NONDIR2);
}

void unlock_two_nondirectories(inode *a, inode *b)
{
    // Repeats the tests used when locking so that exactly the same inodes are released. The order
    // does not matter for unlocking.
    if (a && !S_ISDIR(a->i_mode))
        inode_unlock(a);
    if (b && !S_ISDIR(b->i_mode) && b != a)
        inode_unlock(b);
}

void lock_two_inodes(inode *a, inode *b, unsigned subclass_a, unsigned subclass_b)
{
    if (!a || !b) {
        if (a || b)
            inode_lock_nested(a ? a : b, subclass_a);
        return;
    }
    bool a_dir = S_ISDIR(a->i_mode), b_dir = S_ISDIR(b->i_mode);
    // a lone directory goes first; otherwise the lower address
    if ((a_dir && !b_dir) || (a_dir == b_dir && a < b)) {
        // The subclass follows the order of locking, not the order of the arguments: whichever
        // inode is locked first gets subclass_a.
        inode_lock_nested(a, subclass_a);
        if (b != a)
            inode_lock_nested(b, subclass_b);
    } else {
        inode_lock_nested(b, subclass_a);
        // Equal arguments end up in this branch, since neither address is lower, and the test
        // leaves them locked once.
        if (a != b)
            inode_lock_nested(a, subclass_b);
    }
}

void inode_set_flags(inode *inode, unsigned int flags, unsigned int mask)
{
    WARN_ON_ONCE(flags & ~mask);
    unsigned int old = __atomic_load_n(&inode->i_flags, __ATOMIC_RELAXED);
    // A failed exchange reloads old, so bits that others change outside mask at the same time
    // survive. With old 5, mask 4 and flags 0 the result is 1.
    while (!__atomic_compare_exchange_n(&inode->i_flags, &old, (old & ~mask) | flags, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_RELAXED)) {
    }
}

int bmap(inode *inode, sector_t *block)
{
    // block is both input and output: the file's block number goes in and the mapped one comes
    // out. It is left untouched when there is no method.
    if (!inode->i_mapping->aops->bmap)
        return -EINVAL;
    *block = inode->i_mapping->aops->bmap(inode->i_mapping, *block);
    return 0;
}

int inode_needs_sync(inode *inode)
{
    if (IS_SYNC(inode))
        return 1;
    // The directory-only sync setting has no effect on other types of inode.
    if (S_ISDIR(inode->i_mode) && IS_DIRSYNC(inode))
        return 1;
    return 0;
}
