// Freezing and thawing a super block (three levels of writers held off one
// after the other), reconfiguring a mounted super block in place, and the
// emergency remount-read-only and thaw-everything work.
//
// Locking: the freezer drops s_umount while it waits for level-1 writers
// (they may wait for s_umount themselves) and re-checks after retaking it.
#include <ovrel/fs_pin.h>
#include <ovrel/fs.h>
#include <ovrel/fs_super.h>
#include <ovrel/fs_context.h>
#include <ovrel/dcache.h>
#include <ovrel/mount.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/err.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/workqueue.h>
#include "super_internal.h"

int super_sync(super_block *sb)
{
    // FIXME: writing back dirty inodes and pages comes with write-back; only
    // the file system's own sync runs until then
    if (sb->s_op->sync_fs)
        return sb->s_op->sync_fs(sb, 1);
    return 0;
}

static void sb_freeze_level(super_block *sb, int level) __no_thread_safety_analysis // held until thaw
{
    percpu_down_write(&sb->s_writers.rw_sem[level - 1]);
}

static void sb_thaw_level(super_block *sb, int level) __no_thread_safety_analysis // taken by the freeze
{
    percpu_up_write(&sb->s_writers.rw_sem[level - 1]);
}

// Releases the levels from level down to 1.
static void sb_thaw_levels(super_block *sb, int level)
{
    for (; level >= SB_FREEZE_WRITE; level--)
        sb_thaw_level(sb, level);
}

int freeze_super(super_block *sb) __no_thread_safety_analysis // s_umount is dropped and retaken
{
    atomic_inc(&sb->s_active);
    down_write(&sb->s_umount);
    if (sb->s_writers.frozen != SB_UNFROZEN) {
        deactivate_locked_super(sb);
        return -EBUSY;
    }
    if (!(sb->s_flags & SB_BORN)) {
        // nothing to freeze; the reference taken above must not outlive
        // the call, or the super block could never be shut down
        deactivate_locked_super(sb);
        return 0;
    }
    if (sb_rdonly(sb)) {
        // nothing is written: frozen at once, the active reference stays
        sb->s_writers.frozen = SB_FREEZE_COMPLETE;
        up_write(&sb->s_umount);
        return 0;
    }
    sb->s_writers.frozen = SB_FREEZE_WRITE;
    // writers may hold level 1 and wait for s_umount
    up_write(&sb->s_umount);
    sb_freeze_level(sb, SB_FREEZE_WRITE);
    down_write(&sb->s_umount);

    sb->s_writers.frozen = SB_FREEZE_PAGEFAULT;
    sb_freeze_level(sb, SB_FREEZE_PAGEFAULT);

    int ret = super_sync(sb);
    if (ret) {
        sb->s_writers.frozen = SB_UNFROZEN;
        sb_thaw_levels(sb, SB_FREEZE_PAGEFAULT);
        wake_up(&sb->s_writers.wait_unfrozen);
        deactivate_locked_super(sb);
        return ret;
    }

    sb->s_writers.frozen = SB_FREEZE_FS;
    sb_freeze_level(sb, SB_FREEZE_FS);
    if (sb->s_op->freeze_fs) {
        ret = sb->s_op->freeze_fs(sb);
        if (ret) {
            printk(KERN_ERR "VFS:Filesystem freeze failed\n");
            sb->s_writers.frozen = SB_UNFROZEN;
            sb_thaw_levels(sb, SB_FREEZE_FS);
            wake_up(&sb->s_writers.wait_unfrozen);
            deactivate_locked_super(sb);
            return ret;
        }
    }
    sb->s_writers.frozen = SB_FREEZE_COMPLETE;
    up_write(&sb->s_umount);
    return 0;
}

int thaw_super_locked(super_block *sb)
{
    if (sb->s_writers.frozen != SB_FREEZE_COMPLETE) {
        up_write(&sb->s_umount);
        return -EINVAL;
    }
    if (sb_rdonly(sb)) {
        sb->s_writers.frozen = SB_UNFROZEN;
        goto out;
    }
    if (sb->s_op->unfreeze_fs) {
        int error = sb->s_op->unfreeze_fs(sb);
        if (error) {
            printk(KERN_ERR "VFS:Filesystem thaw failed\n");
            up_write(&sb->s_umount);
            return error; // still frozen
        }
    }
    sb->s_writers.frozen = SB_UNFROZEN;
    sb_thaw_levels(sb, SB_FREEZE_FS);
out:
    wake_up(&sb->s_writers.wait_unfrozen);
    // drops the freeze's active reference and s_umount
    deactivate_locked_super(sb);
    return 0;
}

int thaw_super(super_block *sb) __no_thread_safety_analysis // thaw_super_locked releases it
{
    down_write(&sb->s_umount);
    return thaw_super_locked(sb);
}

// Pins must let go before a super block turns read-only; their kill
// callbacks may need s_umount, so it is dropped around them.
static void reconfigure_kill_pins(super_block *sb)
    __no_thread_safety_analysis // the caller of reconfigure_super holds s_umount for writing
{
    up_write(&sb->s_umount);
    group_pin_kill(&sb->s_pins);
    down_write(&sb->s_umount);
}

int reconfigure_super(fs_context *fc)
{
    super_block *sb = fc->root->d_sb;
    bool remount_ro = false, remount_rw = false;
    bool force = fc->sb_flags & SB_FORCE;
    int retval;

    if (fc->sb_flags_mask & ~MS_RMT_MASK)
        return -EINVAL;
    if (sb->s_writers.frozen != SB_UNFROZEN)
        return -EBUSY;
    // FIXME: the security remount hook comes with the security framework

    if (fc->sb_flags_mask & SB_RDONLY) {
        // FIXME: a read-only block device refuses read-write (-EACCES) once
        // the block layer exists; no super block has a device yet
        remount_rw = !(fc->sb_flags & SB_RDONLY) && sb_rdonly(sb);
        remount_ro = (fc->sb_flags & SB_RDONLY) && !sb_rdonly(sb);
    }
    if (remount_ro && !hlist_empty(&sb->s_pins)) {
        reconfigure_kill_pins(sb);
        if (!sb->s_root)
            return 0;
        if (sb->s_writers.frozen != SB_UNFROZEN)
            return -EBUSY;
        remount_ro = !sb_rdonly(sb);
    }

    shrink_dcache_sb(sb);

    if (remount_ro) {
        if (force) {
            sb->s_readonly_remount = 1;
            smp_wmb();
        } else {
            retval = sb_prepare_remount_readonly(sb);
            if (retval)
                return retval;
        }
    } else if (remount_rw) {
        // writers must see the transition before the flag changes
        sb->s_readonly_remount = 1;
        smp_wmb();
    }

    if (fc->ops->reconfigure) {
        retval = fc->ops->reconfigure(fc);
        if (retval) {
            if (!force)
                goto cancel_readonly;
            WARN(1, "forced remount of a %s fs returned %i\n", sb->s_type->name, retval);
        }
    }

    WRITE_ONCE(sb->s_flags, (sb->s_flags & ~(unsigned long)fc->sb_flags_mask) |
                                (fc->sb_flags & fc->sb_flags_mask));
    smp_wmb();
    sb->s_readonly_remount = 0;
    return 0;

cancel_readonly:
    sb->s_readonly_remount = 0;
    return retval;
}

// --- emergency work -----------------------------------------------------------------------

static void do_emergency_remount_callback(super_block *sb, void *unused)
{
    down_write(&sb->s_umount);
    if (sb->s_root && sb->s_bdev && (sb->s_flags & SB_BORN) && !sb_rdonly(sb)) {
        fs_context *fc = fs_context_for_reconfigure(sb->s_root, SB_RDONLY | SB_FORCE, SB_RDONLY);
        if (!IS_ERR(fc)) {
            if (parse_monolithic_mount_data(fc, nullptr) == 0)
                (void)reconfigure_super(fc); // forced: the flags change whatever it answers
            put_fs_context(fc);
        }
    }
    up_write(&sb->s_umount);
}

static void do_emergency_remount(work_struct *work)
{
    __iterate_supers(do_emergency_remount_callback, nullptr);
    kfree(work);
    printk("Emergency Remount complete\n");
}

void emergency_remount(void)
{
    work_struct *work = (work_struct *)kmalloc(sizeof(*work), GFP_ATOMIC);
    if (work) {
        INIT_WORK(work, do_emergency_remount);
        schedule_work(work);
    }
}

static void do_thaw_all_callback(super_block *sb, void *unused) __no_thread_safety_analysis // thaw releases
{
    down_write(&sb->s_umount);
    if (sb->s_root && (sb->s_flags & SB_BORN) && super_active_inc_not_zero(&sb->s_active)) {
        up_write(&sb->s_umount);
        // FIXME: thawing the block device comes with the block layer
        down_write(&sb->s_umount);
        if (sb->s_root && (sb->s_flags & SB_BORN))
            (void)thaw_super_locked(sb); // an unfrozen super block just answers -EINVAL
        else
            up_write(&sb->s_umount);
        deactivate_super(sb);
        return;
    }
    up_write(&sb->s_umount);
}

static void do_thaw_all(work_struct *work)
{
    __iterate_supers(do_thaw_all_callback, nullptr);
    kfree(work);
    printk(KERN_WARNING "Emergency Thaw complete\n");
}

void emergency_thaw_all(void)
{
    work_struct *work = (work_struct *)kmalloc(sizeof(*work), GFP_ATOMIC);
    if (work) {
        INIT_WORK(work, do_thaw_all);
        schedule_work(work);
    }
}
