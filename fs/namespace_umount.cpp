// Mounts leaving the tree: unhooking whole trees (with their propagated
// copies), the deferred reference drops of namespace_unlock, detaching
// mounts from removed dentries, dissolving detached trees, and expiry.
#include "mount.h"
#include <ovrel/fs.h>
#include <ovrel/fs_super.h>
#include <ovrel/dcache.h>
#include <ovrel/path.h>
#include <ovrel/mnt_namespace.h>
#include <ovrel/rculist.h>
#include <ovrel/wait.h>
#include <ovrel/bug.h>

void namespace_lock(void) { down_write(&namespace_sem); }

void namespace_unlock(void)
{
    hlist_head head = unmounted;
    LIST_HEAD(list);

    if (head.first)
        head.first->pprev = &head.first;
    unmounted.first = nullptr;
    list_splice_init(&ex_mountpoints, &list);

    up_write(&namespace_sem);

    shrink_dentry_list(&list);

    if (likely(hlist_empty(&head)))
        return;

    // lock-free walkers may still see these mounts until a grace period ends
    synchronize_rcu_expedited();

    while (head.first) {
        mount *m = hlist_entry(head.first, mount, mnt_umount);
        hlist_del_init(&m->mnt_umount);
        mntput(&m->mnt);
    }
}

static bool disconnect_mount(mount *mnt, int how)
{
    // always disconnect a synchronous unmount
    if (how & UMOUNT_SYNC)
        return true;
    // a mount without a parent is always disconnected
    if (!mnt_has_parent(mnt))
        return true;
    // keep children of unmounted parents connected only when asked, and
    // the connection only matters when the parent itself goes
    if (!(mnt->mnt_parent->mnt.mnt_flags & MNT_UMOUNT))
        return true;
    if (how & UMOUNT_CONNECTED)
        return false;
    // a locked mount keeps hiding what is under it
    if (IS_MNT_LOCKED(mnt))
        return false;
    return true;
}

void umount_tree(mount *mnt, int how)
{
    LIST_HEAD(tmp_list);
    mount *p;

    if (how & UMOUNT_PROPAGATE)
        propagate_mount_unlock(mnt);

    // gather the mounts to unmount
    for (p = mnt; p; p = next_mnt(p, mnt)) {
        p->mnt.mnt_flags |= MNT_UMOUNT;
        list_move(&p->mnt_list, &tmp_list);
    }

    // hide the mounts from their parents' children
    list_for_each_entry(p, &tmp_list, mnt_list)
        list_del_init(&p->mnt_child);

    // add the propagated copies
    if (how & UMOUNT_PROPAGATE)
        propagate_umount(&tmp_list);

    while (!list_empty(&tmp_list)) {
        mnt_namespace *ns;
        bool disconnect;
        p = list_first_entry(&tmp_list, mount, mnt_list);
        list_del_init(&p->mnt_expire);
        list_del_init(&p->mnt_list);
        ns = p->mnt_ns;
        if (ns) {
            ns->mounts--;
            // the quiet touch: wake pollers only for a new event
            if (ns->event != mount_event) {
                ns->event = mount_event;
                wake_up_interruptible(&ns->poll);
            }
        }
        p->mnt_ns = nullptr;
        if (how & UMOUNT_SYNC)
            p->mnt.mnt_flags |= MNT_SYNC_UMOUNT;

        disconnect = disconnect_mount(p, how);
        if (mnt_has_parent(p)) {
            mnt_add_count(p->mnt_parent, -1);
            if (!disconnect) {
                // keep the mount connected to its unmounted parent
                list_add_tail(&p->mnt_child, &p->mnt_parent->mnt_mounts);
            } else {
                umount_mnt(p);
            }
        }
        change_mnt_propagation(p, MS_PRIVATE);
        if (disconnect)
            hlist_add_head(&p->mnt_umount, &unmounted);
    }
}

void __detach_mounts(dentry *dentry)
{
    mountpoint *mp;
    mount *mnt;

    namespace_lock();
    lock_mount_hash();
    mp = lookup_mountpoint(dentry);
    if (!mp)
        goto out_unlock;

    mount_event++;
    while (!hlist_empty(&mp->m_list)) {
        mnt = hlist_entry(mp->m_list.first, mount, mnt_mp_list);
        if (mnt->mnt.mnt_flags & MNT_UMOUNT) {
            umount_mnt(mnt);
            hlist_add_head(&mnt->mnt_umount, &unmounted);
        } else {
            umount_tree(mnt, UMOUNT_CONNECTED);
        }
    }
    put_mountpoint(mp);
out_unlock:
    unlock_mount_hash();
    namespace_unlock();
}

void drop_collected_mounts(vfsmount *mnt)
{
    namespace_lock();
    lock_mount_hash();
    umount_tree(real_mount(mnt), 0);
    unlock_mount_hash();
    namespace_unlock();
}

void dissolve_on_fput(vfsmount *mnt)
{
    mnt_namespace *ns;
    namespace_lock();
    lock_mount_hash();
    ns = real_mount(mnt)->mnt_ns;
    if (ns) {
        if (is_anon_ns(ns))
            umount_tree(real_mount(mnt), UMOUNT_CONNECTED);
        else
            ns = nullptr; // attached meanwhile by move_mount
    }
    unlock_mount_hash();
    namespace_unlock();
    if (ns)
        free_mnt_ns(ns);
}

// ---- expiry ----

void mnt_set_expiry(vfsmount *mnt, list_head *expiry_list)
{
    namespace_lock();
    list_add_tail(&real_mount(mnt)->mnt_expire, expiry_list);
    namespace_unlock();
}

void mark_mounts_for_expiry(list_head *mounts)
{
    mount *mnt, *next;
    LIST_HEAD(graveyard);

    if (list_empty(mounts))
        return;

    namespace_lock();
    lock_mount_hash();

    // a mount expires on the second pass without use in between, when only
    // its parent holds it
    list_for_each_entry_safe(mnt, next, mounts, mnt_expire) {
        if (!__atomic_exchange_n(&mnt->mnt_expiry_mark, 1, __ATOMIC_SEQ_CST) ||
            propagate_mount_busy(mnt, 1))
            continue;
        list_move(&mnt->mnt_expire, &graveyard);
    }
    while (!list_empty(&graveyard)) {
        mnt = list_first_entry(&graveyard, mount, mnt_expire);
        touch_mnt_namespace(mnt->mnt_ns);
        umount_tree(mnt, UMOUNT_PROPAGATE | UMOUNT_SYNC);
    }
    unlock_mount_hash();
    namespace_unlock();
}

// Moves the shrinkable, unused leaves below `parent` to `graveyard`; the
// answer is how many were found.
static int select_submounts(mount *parent, list_head *graveyard)
{
    mount *this_parent = parent;
    list_head *next;
    int found = 0;

repeat:
    next = this_parent->mnt_mounts.next;
resume:
    while (next != &this_parent->mnt_mounts) {
        list_head *tmp = next;
        mount *mnt = list_entry(tmp, mount, mnt_child);

        next = tmp->next;
        if (!(mnt->mnt.mnt_flags & MNT_SHRINKABLE))
            continue;
        // descend first into a shrinkable mount that has children
        if (!list_empty(&mnt->mnt_mounts)) {
            this_parent = mnt;
            goto repeat;
        }
        if (!propagate_mount_busy(mnt, 1)) {
            list_move_tail(&mnt->mnt_expire, graveyard);
            found++;
        }
    }
    // all done at this level: go on with the parent's next sibling
    if (this_parent != parent) {
        next = this_parent->mnt_child.next;
        this_parent = this_parent->mnt_parent;
        goto resume;
    }
    return found;
}

void shrink_submounts(mount *mnt)
{
    LIST_HEAD(graveyard);
    mount *m;

    // extract submounts of 'mountpoint' from the expiration list
    while (select_submounts(mnt, &graveyard)) {
        while (!list_empty(&graveyard)) {
            m = list_first_entry(&graveyard, mount, mnt_expire);
            touch_mnt_namespace(m->mnt_ns);
            umount_tree(m, UMOUNT_PROPAGATE | UMOUNT_SYNC);
        }
    }
}

int may_umount_tree(vfsmount *m)
{
    mount *mnt = real_mount(m);
    int actual_refs = 0;
    int minimum_refs = 0;

    // each mount of the tree may be held by its parent link and the caller
    read_seqlock_excl(&mount_lock);
    for (mount *p = mnt; p; p = next_mnt(p, mnt)) {
        actual_refs += mnt_get_count(p);
        minimum_refs += 2;
    }
    read_sequnlock_excl(&mount_lock);
    return actual_refs > minimum_refs ? 0 : 1;
}

int may_umount(vfsmount *mnt)
{
    int ret = 1;
    down_read(&namespace_sem);
    read_seqlock_excl(&mount_lock);
    if (propagate_mount_busy(real_mount(mnt), 2))
        ret = 0;
    read_sequnlock_excl(&mount_lock);
    up_read(&namespace_sem);
    return ret;
}
