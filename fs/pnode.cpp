// Mount propagation: peer groups and master/slave relations, the walk over
// every mount that receives a mount event, the copies made when a tree is
// attached under a shared mount, and propagated unmounts.
#include "mount.h"
#include <ovrel/fs.h>
#include <ovrel/dcache.h>
#include <ovrel/path.h>
#include <ovrel/bug.h>

static inline mount *next_peer(mount *p) { return list_entry(p->mnt_share.next, mount, mnt_share); }
static inline mount *first_slave(mount *p)
{
    return list_entry(p->mnt_slave_list.next, mount, mnt_slave);
}
static inline mount *last_slave(mount *p)
{
    return list_entry(p->mnt_slave_list.prev, mount, mnt_slave);
}
static inline mount *next_slave(mount *p) { return list_entry(p->mnt_slave.next, mount, mnt_slave); }

static inline bool peers(const mount *m1, const mount *m2)
{
    return m1->mnt_group_id == m2->mnt_group_id && m1->mnt_group_id;
}

// ---- group ids ----

void cleanup_group_ids(mount *mnt, mount *end)
{
    for (mount *p = mnt; p != end; p = next_mnt(p, mnt)) {
        if (p->mnt_group_id && !IS_MNT_SHARED(p))
            mnt_release_group_id(p);
    }
}

int invent_group_ids(mount *mnt, bool recurse)
{
    for (mount *p = mnt; p; p = recurse ? next_mnt(p, mnt) : nullptr) {
        if (!p->mnt_group_id && !IS_MNT_SHARED(p)) {
            int err = mnt_alloc_group_id(p);
            if (err) {
                cleanup_group_ids(mnt, p);
                return err;
            }
        }
    }
    return 0;
}

// ---- changing the propagation state ----


static int do_make_slave(mount *mnt)
{
    mount *master, *slave_mnt;

    if (list_empty(&mnt->mnt_share)) {
        if (IS_MNT_SHARED(mnt)) {
            mnt_release_group_id(mnt);
            CLEAR_MNT_SHARED(mnt);
        }
        master = mnt->mnt_master;
        if (!master) {
            list_head *p = &mnt->mnt_slave_list;
            while (!list_empty(p)) {
                slave_mnt = list_first_entry(p, mount, mnt_slave);
                list_del_init(&slave_mnt->mnt_slave);
                slave_mnt->mnt_master = nullptr;
            }
            return 0;
        }
    } else {
        // slave of the peer with the same root if there is one, else of
        // the next peer
        master = next_peer(mnt);
        mount *m;
        for (m = master; m != mnt; m = next_peer(m)) {
            if (m->mnt.mnt_root == mnt->mnt.mnt_root) {
                master = m;
                break;
            }
        }
        list_del_init(&mnt->mnt_share);
        mnt->mnt_group_id = 0;
        CLEAR_MNT_SHARED(mnt);
    }
    list_for_each_entry(slave_mnt, &mnt->mnt_slave_list, mnt_slave)
        slave_mnt->mnt_master = master;
    list_move(&mnt->mnt_slave, &master->mnt_slave_list);
    // append mnt's own slaves to the master's list
    if (!list_empty(&mnt->mnt_slave_list)) {
        list_head *first = mnt->mnt_slave_list.next;
        list_head *last = mnt->mnt_slave_list.prev;
        list_head *at = master->mnt_slave_list.prev;
        at->next = first;
        first->prev = at;
        last->next = &master->mnt_slave_list;
        master->mnt_slave_list.prev = last;
        INIT_LIST_HEAD(&mnt->mnt_slave_list);
    }
    mnt->mnt_master = master;
    return 0;
}

void change_mnt_propagation(mount *mnt, int type)
{
    if (type == MS_SHARED) {
        set_mnt_shared(mnt);
        return;
    }
    do_make_slave(mnt);
    if (type != MS_SLAVE) {
        list_del_init(&mnt->mnt_slave);
        mnt->mnt_master = nullptr;
        if (type == MS_UNBINDABLE)
            mnt->mnt.mnt_flags |= MNT_UNBINDABLE;
        else
            mnt->mnt.mnt_flags &= ~MNT_UNBINDABLE;
    }
}

// ---- walking the receivers ----

mount *propagation_next(mount *m, mount *origin)
{
    // are there any slaves of this mount?
    if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
        return first_slave(m);

    while (1) {
        mount *master = m->mnt_master;

        if (master == origin->mnt_master) {
            mount *next = next_peer(m);
            return (next == origin) ? nullptr : next;
        } else if (m->mnt_slave.next != &master->mnt_slave_list) {
            return next_slave(m);
        }
        // back at the master
        m = master;
    }
}

static mount *skip_propagation_subtree(mount *m, mount *origin)
{
    // advance m so that propagation_next continues after m's slaves
    if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
        m = last_slave(m);
    (void)origin;
    return m;
}

static mount *next_group(mount *m, mount *origin)
{
    while (1) {
        while (1) {
            mount *next;
            if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
                return first_slave(m);
            next = next_peer(m);
            if (m->mnt_group_id == origin->mnt_group_id) {
                if (next == origin)
                    return nullptr;
            } else if (m->mnt_slave.next != &next->mnt_slave) {
                break;
            }
            m = next;
        }
        // m is the last peer
        while (1) {
            mount *master = m->mnt_master;
            if (m->mnt_slave.next != &master->mnt_slave_list)
                return next_slave(m);
            m = next_peer(master);
            if (master->mnt_group_id == origin->mnt_group_id)
                break;
            if (master->mnt_slave.next == &m->mnt_slave)
                break;
            m = master;
        }
        if (m == origin)
            return nullptr;
    }
}

// ---- propagating a new tree ----

// State of one propagate_mnt pass; every pass holds namespace_sem.
static mount *last_dest, *first_source, *last_source, *dest_master;
static mountpoint *mp;
static hlist_head *list;

static inline bool peers_with(const mount *m1, const mount *m2) { return peers(m1, m2); }

static int propagate_one(mount *m)
{
    mount *child;
    int type;
    // skip ones added by this propagate_mnt()
    if (IS_MNT_NEW(m))
        return 0;
    // skip if mountpoint isn't covered by it
    if (!is_subdir(mp->m_dentry, m->mnt.mnt_root))
        return 0;
    if (peers_with(m, last_dest)) {
        type = CL_MAKE_SHARED;
    } else {
        mount *n, *p;
        bool done;
        for (n = m;; n = p) {
            p = n->mnt_master;
            if (p == dest_master || IS_MNT_MARKED(p))
                break;
        }
        do {
            mount *parent = last_source->mnt_parent;
            if (peers_with(last_source, first_source))
                break;
            done = parent->mnt_master == p;
            if (done && peers_with(n, parent))
                break;
            last_source = last_source->mnt_master;
        } while (!done);

        type = CL_SLAVE;
        // beginning of a peer group among the slaves?
        if (IS_MNT_SHARED(m))
            type |= CL_MAKE_SHARED;
    }

    child = copy_tree(last_source, last_source->mnt.mnt_root, type);
    if (IS_ERR(child))
        return (int)PTR_ERR(child);
    read_seqlock_excl(&mount_lock);
    mnt_set_mountpoint(m, mp, child);
    if (m->mnt_master != dest_master)
        SET_MNT_MARK(m->mnt_master);
    read_sequnlock_excl(&mount_lock);
    last_dest = m;
    last_source = child;
    hlist_add_head(&child->mnt_hash, list);
    return count_mounts(m->mnt_ns, child);
}

int propagate_mnt(mount *dest_mnt, mountpoint *dest_mp, mount *source_mnt, hlist_head *tree_list)
{
    mount *m, *n;
    int ret = 0;

    last_dest = dest_mnt;
    first_source = source_mnt;
    last_source = source_mnt;
    mp = dest_mp;
    list = tree_list;
    dest_master = dest_mnt->mnt_master;

    // all peers of dest_mnt, except dest_mnt itself
    for (n = next_peer(dest_mnt); n != dest_mnt; n = next_peer(n)) {
        ret = propagate_one(n);
        if (ret)
            goto out;
    }

    // all slave groups
    for (m = next_group(dest_mnt, dest_mnt); m; m = next_group(m, dest_mnt)) {
        // everything in that slave group
        n = m;
        do {
            ret = propagate_one(n);
            if (ret)
                goto out;
            n = next_peer(n);
        } while (n != m);
    }
out:
    read_seqlock_excl(&mount_lock);
    hlist_node *node;
    for (node = tree_list->first; node; node = node->next) {
        m = hlist_entry(node, mount, mnt_hash);
        if (m->mnt_parent->mnt_master != dest_master)
            CLEAR_MNT_MARK(m->mnt_parent->mnt_master);
    }
    read_sequnlock_excl(&mount_lock);
    return ret;
}

// ---- the dominating peer group of /proc ----

// The proc readers hold namespace_sem, which keeps the tree still
static mount *get_peer_under_root(mount *mnt, mnt_namespace *ns, const path *root)
    __no_thread_safety_analysis
{
    mount *m = mnt;
    do {
        // check the namespace first for optimisation
        if (m->mnt_ns == ns && is_path_reachable(m, m->mnt.mnt_root, root))
            return m;
        m = next_peer(m);
    } while (m != mnt);
    return nullptr;
}

int get_dominating_id(mount *mnt, const path *root)
{
    for (mount *m = mnt->mnt_master; m != nullptr; m = m->mnt_master) {
        mount *d = get_peer_under_root(m, mnt->mnt_ns, root);
        if (d)
            return d->mnt_group_id;
    }
    return 0;
}

// ---- busy checks and unmount propagation ----

static mount *find_topper(mount *mnt)
{
    // if there is exactly one mount covering mnt completely return it
    mount *child;
    if (list_empty(&mnt->mnt_mounts) || mnt->mnt_mounts.next != mnt->mnt_mounts.prev)
        return nullptr;
    child = list_first_entry(&mnt->mnt_mounts, mount, mnt_child);
    if (child->mnt_mountpoint != mnt->mnt.mnt_root)
        return nullptr;
    return child;
}

static inline int do_refcount_check(mount *mnt, int count) { return mnt_get_count(mnt) > count; }

int propagate_mount_busy(mount *mnt, int refcnt)
{
    mount *m, *child, *topper;
    mount *parent = mnt->mnt_parent;

    if (mnt == parent)
        return do_refcount_check(mnt, refcnt);

    // quickly check if the current mount can be unmounted: if not,
    // propagation will not change that
    if (!list_empty(&mnt->mnt_mounts) || do_refcount_check(mnt, refcnt))
        return 1;

    for (m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
        int count = 1;
        child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);
        if (!child)
            continue;
        // is there exactly one mount on the child that covers it completely?
        topper = find_topper(child);
        if (topper)
            count += 1;
        else if (!list_empty(&child->mnt_mounts))
            continue;
        if (do_refcount_check(child, count))
            return 1;
    }
    return 0;
}

void propagate_mount_unlock(mount *mnt)
{
    mount *parent = mnt->mnt_parent;
    mount *m, *child;

    BUG_ON(parent == mnt);

    for (m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
        child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);
        if (child)
            child->mnt.mnt_flags &= ~MNT_LOCKED;
    }
}

static void umount_one(mount *mnt, list_head *to_umount)
{
    CLEAR_MNT_MARK(mnt);
    mnt->mnt.mnt_flags |= MNT_UMOUNT;
    list_del_init(&mnt->mnt_child);
    list_del_init(&mnt->mnt_umounting);
    list_move_tail(&mnt->mnt_list, to_umount);
}

// NOTE: unmounting 'mnt' naturally propagates to all other mounts its
// parent propagates to.
static bool __propagate_umount(mount *mnt, list_head *to_umount, list_head *to_restore)
{
    bool progress = false;
    mount *child;

    // the state of the parent won't change if this mount is already
    // unmounted or marked as without children
    if (mnt->mnt.mnt_flags & (MNT_UMOUNT | MNT_MARKED))
        goto out;

    // verify that all of the mount's children are going away (or are
    // toppers), else the mount has to stay
    list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
        if (child->mnt_mountpoint == mnt->mnt.mnt_root)
            continue;
        if (!list_empty(&child->mnt_umounting) && IS_MNT_MARKED(child))
            continue;
        // the mount has uncovered children
        list_move_tail(&mnt->mnt_umounting, to_restore);
        goto out;
    }

    // the mount is being unmounted
    SET_MNT_MARK(mnt);
    progress = true;

    // a locked mount stays where it is
    if (!IS_MNT_LOCKED(mnt))
        umount_one(mnt, to_umount);
    else
        list_move_tail(&mnt->mnt_umounting, to_restore);
out:
    return progress;
}

static void umount_list(list_head *to_umount, list_head *to_restore)
{
    mount *mnt, *child, *tmp;
    list_for_each_entry(mnt, to_umount, mnt_list) {
        list_for_each_entry_safe(child, tmp, &mnt->mnt_mounts, mnt_child) {
            // a topper?
            if (child->mnt_mountpoint == mnt->mnt.mnt_root)
                list_move_tail(&child->mnt_umounting, to_restore);
            else
                umount_one(child, to_umount);
        }
    }
}

static void restore_mounts(list_head *to_restore) __requires(mount_lock.lock)
{
    // restore mounts to a clean working state
    while (!list_empty(to_restore)) {
        mount *mnt, *parent;
        mountpoint *mp;

        mnt = list_first_entry(to_restore, mount, mnt_umounting);
        CLEAR_MNT_MARK(mnt);
        list_del_init(&mnt->mnt_umounting);

        // should this mount be reparented?
        mp = mnt->mnt_mp;
        parent = mnt->mnt_parent;
        while (parent->mnt.mnt_flags & MNT_UMOUNT) {
            mp = parent->mnt_mp;
            parent = parent->mnt_parent;
        }
        if (parent != mnt->mnt_parent)
            mnt_change_mountpoint(parent, mp, mnt);
    }
}

static void cleanup_umount_visitations(list_head *visited)
{
    while (!list_empty(visited)) {
        mount *mnt = list_first_entry(visited, mount, mnt_umounting);
        list_del_init(&mnt->mnt_umounting);
    }
}

int propagate_umount(list_head *list)
{
    mount *mnt;
    LIST_HEAD(to_restore);
    LIST_HEAD(to_umount);
    LIST_HEAD(visited);

    // find candidates for unmounting
    for (mnt = list_last_entry(list, mount, mnt_list); &mnt->mnt_list != list;
         mnt = list_entry(mnt->mnt_list.prev, mount, mnt_list)) {
        mount *parent = mnt->mnt_parent;
        mount *m;

        // if this mount has already been visited it is known that its
        // entire peer group and all of their slaves in the propagation
        // tree for the mountpoint have already been visited
        if (!list_empty(&mnt->mnt_umounting))
            continue;

        list_add_tail(&mnt->mnt_umounting, &visited);
        for (m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
            mount *child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);
            if (!child)
                continue;

            if (!list_empty(&child->mnt_umounting)) {
                // if the child has already been visited it is known that
                // its entire peer group and all of their slaves have been
                // visited too
                m = skip_propagation_subtree(m, parent);
                continue;
            } else if (child->mnt.mnt_flags & MNT_UMOUNT) {
                // we have come across a partially unmounted mount in the
                // list that has not been visited yet
                list_add_tail(&child->mnt_umounting, &visited);
                continue;
            }

            // check the child and its parents while progress is made
            while (__propagate_umount(child, &to_umount, &to_restore)) {
                // is the parent a umount candidate?
                child = child->mnt_parent;
                if (list_empty(&child->mnt_umounting))
                    break;
            }
        }
    }

    umount_list(&to_umount, &to_restore);
    restore_mounts(&to_restore);
    cleanup_umount_visitations(&visited);
    // append to_umount at the end of list
    if (!list_empty(&to_umount)) {
        list_head *first = to_umount.next, *last = to_umount.prev, *at = list->prev;
        at->next = first;
        first->prev = at;
        last->next = list;
        list->prev = last;
    }
    return 0;
}
