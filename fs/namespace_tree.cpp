// Mount trees: setting mounts on mount points, committing trees into a
// namespace (with the propagated copies), cloning single mounts and whole
// trees, bind mounts, moving trees and locking a mount point.
#include "mount.h"
#include <ovrel/fs.h>
#include <ovrel/fs_super.h>
#include <ovrel/dcache.h>
#include <ovrel/path.h>
#include <ovrel/namei.h>
#include <ovrel/mnt_namespace.h>
#include <ovrel/nsproxy.h>
#include <ovrel/user_namespace.h>
#include <ovrel/capability.h>
#include <ovrel/cred.h>
#include <ovrel/sched.h>
#include <ovrel/sched/task.h>
#include <ovrel/rculist.h>
#include <ovrel/bug.h>
#include <ovrel/init.h>
#include <ovrel/sysctl.h>

// Builds and rearranges mount trees in two stages: clones are linked up privately, then
// attach_recursive_mnt hangs them on a mount point and commit_tree hands them to a namespace. A
// tree is held together twice, by the parent and child links that next_mnt walks and by the
// mnt_list ring that commit_tree splices. The limit below is enforced by count_mounts, which
// reserves room in pending_mounts until the commit. Attaching runs with the inode lock and
// namespace_sem held, as lock_mount takes them, and the links that lookups follow change under
// mount_lock.
int sysctl_mount_max = 100000;

// ---- sysctl: fs.mount-max ----
static ctl_table fs_namespace_sysctls[] = {
    {.procname = "mount-max", .data = &sysctl_mount_max, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ONE},
    {},
};

// The SYSCTL_ONE bound makes proc_dointvec_minmax refuse values below 1; no upper bound is set.
static int __init init_fs_namespace_sysctls(void)
{
    register_sysctl_init("fs", fs_namespace_sysctls);
    return 0;
}
fs_initcall(init_fs_namespace_sysctls);
// ---- end sysctl ----

static mnt_namespace *current_mnt_ns(void) { return current->nsproxy->mnt_ns; }

// A mount without a namespace, or one marked MNT_NS_INTERNAL, fails this test too.
bool check_mnt(const mount *mnt) { return mnt->mnt_ns == current_mnt_ns(); }

// ---- setting and linking (mount_lock held) ----

void mnt_set_mountpoint(mount *mnt, mountpoint *mp, mount *child_mnt)
{
    // The child takes one reference on the mount point and one on the parent. It is not hashed
    // yet, so lookups cannot find it until __attach_mnt runs.
    mp->m_count++;
    mnt_add_count(mnt, 1); // the child holds its parent
    child_mnt->mnt_mountpoint = mp->m_dentry;
    child_mnt->mnt_parent = mnt;
    child_mnt->mnt_mp = mp;
    hlist_add_head(&child_mnt->mnt_mp_list, &mp->m_list);
}

hlist_head *mount_hash_chain(vfsmount *mnt, dentry *dentry);

static void __attach_mnt(mount *mnt, mount *parent)
{
    // The hash key is the parent plus the mount point dentry, so mnt_set_mountpoint must have run
    // before this.
    hlist_add_head_rcu(&mnt->mnt_hash, mount_hash_chain(&parent->mnt, mnt->mnt_mountpoint));
    list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
}

void attach_mnt(mount *mnt, mount *parent, mountpoint *mp)
{
    mnt_set_mountpoint(parent, mp, mnt);
    __attach_mnt(mnt, parent);
}

// Leaves the mount as its own parent, the same detached state clone_mnt sets up. The mount point
// reference passes to the caller, and the parent's count is not touched, so the caller has to
// settle both.
mountpoint *unhash_mnt(mount *mnt)
{
    mountpoint *mp;
    mnt->mnt_parent = mnt;
    mnt->mnt_mountpoint = mnt->mnt.mnt_root;
    list_del_init(&mnt->mnt_child);
    hlist_del_init_rcu(&mnt->mnt_hash);
    hlist_del_init(&mnt->mnt_mp_list);
    mp = mnt->mnt_mp;
    mnt->mnt_mp = nullptr;
    return mp;
}

void umount_mnt(mount *mnt) { put_mountpoint(unhash_mnt(mnt)); }

// Moves a mount that is already attached to another parent without a moment at zero references:
// the new ones are taken by attach_mnt before the old ones are dropped.
void mnt_change_mountpoint(mount *parent, mountpoint *mp, mount *mnt)
{
    mountpoint *old_mp = mnt->mnt_mp;
    mount *old_parent = mnt->mnt_parent;

    list_del_init(&mnt->mnt_child);
    hlist_del_init(&mnt->mnt_mp_list);
    hlist_del_init_rcu(&mnt->mnt_hash);

    attach_mnt(mnt, parent, mp);

    put_mountpoint(old_mp);
    // Undoes the increment mnt_set_mountpoint made on the old parent.
    mnt_add_count(old_parent, -1);
}

// ---- walking trees ----

mount *next_mnt(mount *p, mount *root)
{
    // Walks in preorder without recursion: down to the first child, else to the next sibling, else
    // up until an ancestor has one. With root R, children A and B, and C under A, the order is R,
    // A, C, B, then null.
    list_head *next = p->mnt_mounts.next;
    if (next == &p->mnt_mounts) {
        while (1) {
            // Tested before looking at siblings, so the walk never leaves the subtree of root.
            if (p == root)
                return nullptr;
            next = p->mnt_child.next;
            if (next != &p->mnt_parent->mnt_mounts)
                break;
            p = p->mnt_parent;
        }
    }
    return list_entry(next, mount, mnt_child);
}

mount *skip_mnt_tree(mount *p)
{
    // Follows the last child down to the final mount of the subtree in preorder. Passing the
    // result to next_mnt therefore continues just after the whole subtree.
    list_head *prev = p->mnt_mounts.prev;
    while (prev != &p->mnt_mounts) {
        p = list_entry(prev, mount, mnt_child);
        prev = p->mnt_mounts.prev;
    }
    return p;
}

// ---- committing into a namespace ----

// Appends the ring `list` (without a head of its own) before `head`.
static void splice_ring_tail(list_head *first, list_head *head)
{
    // Must be read before first->prev is overwritten. For a ring A, B, C and a list ending in T,
    // the result is T, A, B, C, head.
    list_head *last = first->prev;
    list_head *at = head->prev;
    first->prev = at;
    at->next = first;
    last->next = head;
    head->prev = last;
}

void commit_tree(mount *mnt)
{
    mount *parent = mnt->mnt_parent;
    mnt_namespace *n = parent->mnt_ns;
    // The parent must have been set with mnt_set_mountpoint beforehand; a mount that is its own
    // parent has no namespace to join.
    BUG_ON(parent == mnt);

    // The ring holds the top mount and its descendants with no separate list head, hence the
    // do-while that stops on coming back to the start.
    mount *m = mnt;
    do {
        m->mnt_ns = n;
        m = list_entry(m->mnt_list.next, mount, mnt_list);
    } while (m != mnt);
    splice_ring_tail(&mnt->mnt_list, &n->list);

    // The first commit into a namespace takes over its whole reservation; further trees committed
    // there by the same operation then add zero.
    n->mounts += n->pending_mounts;
    n->pending_mounts = 0;

    __attach_mnt(mnt, parent);
    touch_mnt_namespace(n);
}

int count_mounts(mnt_namespace *ns, mount *mnt)
{
    // Read once, since the sysctl can change at any time and all the checks must use the same
    // limit.
    unsigned int max = READ_ONCE(sysctl_mount_max);
    unsigned int mounts = 0;

    // Each comparison comes before its subtraction, so the unsigned remainder cannot wrap. With a
    // limit of 100000, 99990 mounts and 5 pending, 5 are left: a tree of 6 is refused, while a
    // tree of 5 raises pending_mounts to 10.
    if (ns->mounts >= max)
        return -ENOSPC;
    max -= ns->mounts;
    if (ns->pending_mounts >= max)
        return -ENOSPC;
    max -= ns->pending_mounts;

    for (mount *p = mnt; p; p = next_mnt(p, mnt))
        mounts++;
    if (mounts > max)
        return -ENOSPC;
    ns->pending_mounts += mounts;
    return 0;
}

void lock_mnt_tree(mount *mnt)
{
    for (mount *p = mnt; p; p = next_mnt(p, mnt)) {
        // Freezes the restrictions the mount has now, so a less privileged user namespace cannot
        // lift them. A read-only, nosuid mount gains the atime, readonly and nosuid locks, but no
        // lock for nodev or noexec.
        int flags = p->mnt.mnt_flags;
        flags |= MNT_LOCK_ATIME;
        if (flags & MNT_READONLY)
            flags |= MNT_LOCK_READONLY;
        if (flags & MNT_NODEV)
            flags |= MNT_LOCK_NODEV;
        if (flags & MNT_NOSUID)
            flags |= MNT_LOCK_NOSUID;
        if (flags & MNT_NOEXEC)
            flags |= MNT_LOCK_NOEXEC;
        // automounts on an expiry list may go away on their own
        if (list_empty(&p->mnt_expire))
            flags |= MNT_LOCKED;
        p->mnt.mnt_flags = flags;
    }
}

// Steps that can fail, such as reserving room, group ids and making the propagated copies, come
// first; once they succeed, linking everything in has no error path. Returns 0 or a negative
// error, and on failure the source stays where it was.
int attach_recursive_mnt(mount *source_mnt, mount *dest_mnt, mountpoint *dest_mp, bool moving)
{
    user_namespace *user_ns = current_mnt_ns()->user_ns;
    hlist_head tree_list = HLIST_HEAD_INIT;
    mnt_namespace *ns = dest_mnt->mnt_ns;
    mountpoint *smp;
    mount *child, *p;
    int err;

    // a spare mount point for copies tucked under existing mounts
    smp = get_mountpoint(source_mnt->mnt.mnt_root);
    if (IS_ERR(smp))
        return (int)PTR_ERR(smp);

    // A moved tree is already counted in its namespace, so only new trees need a reservation.
    if (!moving) {
        err = count_mounts(ns, source_mnt);
        if (err)
            goto out;
    }

    if (IS_MNT_SHARED(dest_mnt)) {
        err = invent_group_ids(source_mnt, true);
        if (err)
            goto out;
        err = propagate_mnt(dest_mnt, dest_mp, source_mnt, &tree_list);
        // Taken before the error is tested because out_cleanup_ids expects mount_lock to be held.
        lock_mount_hash();
        if (err)
            goto out_cleanup_ids;
        for (p = source_mnt; p; p = next_mnt(p, source_mnt))
            set_mnt_shared(p);
    } else {
        lock_mount_hash();
    }
    if (moving) {
        // The returned mount point reference is not dropped here: do_move_mount saved old_mp
        // beforehand and puts it, along with the old parent's reference, after success.
        unhash_mnt(source_mnt);
        attach_mnt(source_mnt, dest_mnt, dest_mp);
        touch_mnt_namespace(source_mnt->mnt_ns);
    } else {
        // commit_tree treats every entry on mnt_list as a mount, so a namespace's list head must
        // not be left in the ring.
        if (source_mnt->mnt_ns) {
            // the tree came from an anonymous namespace: drop its list head
            list_del_init(&source_mnt->mnt_ns->list);
        }
        mnt_set_mountpoint(dest_mnt, dest_mp, source_mnt);
        commit_tree(source_mnt);
    }

    while (tree_list.first) {
        child = hlist_entry(tree_list.first, mount, mnt_hash);
        // Until now mnt_hash linked the copy into tree_list; it has to be free before commit_tree
        // puts the mount in the real hash.
        hlist_del_init(&child->mnt_hash);
        // A copy landing in a namespace owned by another user namespace is locked. This runs
        // before any tucking below, so a mount already there is not locked along with it.
        if (child->mnt_parent->mnt_ns->user_ns != user_ns)
            lock_mnt_tree(child);
        // Only the top of the copy is unlocked: the tree can be removed as a whole, but its inner
        // mounts cannot be peeled off.
        child->mnt.mnt_flags &= ~MNT_LOCKED;
        // The copy is not hashed yet, so this finds a mount that already occupied the spot. If Q
        // sits on the same point of a peer, the copy takes Q's place and Q moves onto the copy's
        // root, which is the dentry smp stands for.
        mount *q = __lookup_mnt(&child->mnt_parent->mnt, child->mnt_mountpoint);
        if (q)
            mnt_change_mountpoint(child, smp, q);
        commit_tree(child);
    }
    put_mountpoint(smp);
    unlock_mount_hash();
    return 0;

// The copies made so far are unmounted and the reservations of their namespaces cleared, then
// control falls through to release what the early failures release.
out_cleanup_ids:
    while (tree_list.first) {
        child = hlist_entry(tree_list.first, mount, mnt_hash);
        hlist_del_init(&child->mnt_hash);
        child->mnt_parent->mnt_ns->pending_mounts = 0;
        umount_tree(child, UMOUNT_SYNC);
    }
    unlock_mount_hash();
    cleanup_group_ids(source_mnt, nullptr);
out:
    ns->pending_mounts = 0;
    read_seqlock_excl(&mount_lock);
    put_mountpoint(smp);
    read_sequnlock_excl(&mount_lock);
    return err;
}

// The file system must allow user mounts, and a directory can only be covered by a directory, a
// non-directory by a non-directory.
int graft_tree(mount *mnt, mount *p, mountpoint *mp)
{
    if (mnt->mnt.mnt_sb->s_flags & SB_NOUSER)
        return -EINVAL;
    if (d_is_dir(mp->m_dentry) != d_is_dir(mnt->mnt.mnt_root))
        return -ENOTDIR;
    return attach_recursive_mnt(mnt, p, mp, false);
}

int do_add_mount(mount *newmnt, mountpoint *mp, const path *path, int mnt_flags)
{
    mount *parent = real_mount(path->mnt);

    // finish_automount passes the parent mount's flags, whose internal state bits must not reach
    // the new mount.
    mnt_flags &= ~MNT_INTERNAL_FLAGS;

    if (unlikely(!check_mnt(parent))) {
        // automounts may land on a mount of another namespace
        if (!(mnt_flags & MNT_SHRINKABLE))
            return -EINVAL;
        if (!parent->mnt_ns)
            return -EINVAL;
    }
    // refuse the same file system on the same point
    if (path->mnt->mnt_sb == newmnt->mnt.mnt_sb && path->mnt->mnt_root == path->dentry)
        return -EBUSY;
    if (d_is_symlink(newmnt->mnt.mnt_root))
        return -EINVAL;

    // Replaces the mount's flags outright instead of adding to them.
    newmnt->mnt.mnt_flags = mnt_flags;
    return graft_tree(newmnt, parent, mp);
}

// ---- cloning ----

mount *clone_mnt(mount *old, dentry *root, int flag)
{
    super_block *sb = old->mnt.mnt_sb;
    mount *mnt;
    int err;

    mnt = alloc_vfsmnt(old->mnt_devname);
    if (!mnt)
        return (mount *)ERR_PTR(-ENOMEM);

    // Peers share a group id, so a copy that leaves the group starts at 0; CL_MAKE_SHARED then
    // gives it a fresh id.
    if (flag & (CL_SLAVE | CL_PRIVATE | CL_SHARED_TO_SLAVE))
        mnt->mnt_group_id = 0; // not a peer of the original
    else
        mnt->mnt_group_id = old->mnt_group_id;

    if ((flag & CL_MAKE_SHARED) && !mnt->mnt_group_id) {
        err = mnt_alloc_group_id(mnt);
        if (err)
            goto out_free;
    }

    mnt->mnt.mnt_flags = old->mnt.mnt_flags;
    mnt->mnt.mnt_flags &= ~(MNT_WRITE_HOLD | MNT_MARKED | MNT_INTERNAL);

    // Each mount keeps its super block active and holds its own reference on the root dentry.
    atomic_inc(&sb->s_active);
    {
        user_namespace *userns = mnt_user_ns(&old->mnt);
        // The initial user namespace is used without taking a reference.
        if (userns != &init_user_ns)
            userns = get_user_ns(userns);
        mnt->mnt.mnt_userns = userns;
    }
    mnt->mnt.mnt_sb = sb;
    mnt->mnt.mnt_root = dget(root);
    mnt->mnt_mountpoint = mnt->mnt.mnt_root;
    mnt->mnt_parent = mnt;
    lock_mount_hash();
    list_add_tail(&mnt->mnt_instance, &sb->s_mounts);
    unlock_mount_hash();

    // With CL_SHARED_TO_SLAVE, a shared original gets the copy as its slave. An original that is
    // not shared takes the next branch instead, so a slave's copy becomes another slave of the
    // same master and a private mount's copy stays private.
    if ((flag & CL_SLAVE) || ((flag & CL_SHARED_TO_SLAVE) && IS_MNT_SHARED(old))) {
        list_add(&mnt->mnt_slave, &old->mnt_slave_list);
        mnt->mnt_master = old;
        CLEAR_MNT_SHARED(mnt);
    } else if (!(flag & CL_PRIVATE)) {
        if ((flag & CL_MAKE_SHARED) || IS_MNT_SHARED(old))
            list_add(&mnt->mnt_share, &old->mnt_share);
        if (IS_MNT_SLAVE(old))
            list_add(&mnt->mnt_slave, &old->mnt_slave);
        mnt->mnt_master = old->mnt_master;
    } else {
        CLEAR_MNT_SHARED(mnt);
    }
    if (flag & CL_MAKE_SHARED)
        set_mnt_shared(mnt);

    // stick the duplicate mount on the same expiry list as the original
    if ((flag & CL_EXPIRE) && !list_empty(&old->mnt_expire))
        list_add(&mnt->mnt_expire, &old->mnt_expire);

    return mnt;

// Reached only before the super block, user namespace and dentry references are taken, so just the
// mount record has to be freed.
out_free:
    mnt_free_unused(mnt);
    return (mount *)ERR_PTR(err);
}

// A dentry of a mount-namespace file (such a mount may form a loop).
static bool is_mnt_ns_file(dentry *dentry)
{
    // FIXME: namespace files come with the namespace file system; until
    // then no dentry is one.
    (void)dentry;
    return false;
}

// Copies the part of the tree visible below dentry, keeping the source walk p and its copy q in
// step. The result is in no namespace; the copies hang on the mnt_list ring of the returned root.
// Returns an error pointer on failure.
mount *copy_tree(mount *mnt, dentry *dentry, int flag)
{
    mount *res, *p, *q, *r, *parent;

    if (!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(mnt))
        return (mount *)ERR_PTR(-EINVAL);
    if (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(dentry))
        return (mount *)ERR_PTR(-EINVAL);

    res = q = clone_mnt(mnt, dentry, flag);
    if (IS_ERR(q))
        return q;

    q->mnt_mountpoint = mnt->mnt_mountpoint;

    p = mnt;
    list_for_each_entry(r, &mnt->mnt_mounts, mnt_child) {
        mount *s;
        // Children mounted outside the copied directory would have no place in the copy.
        if (!is_subdir(r->mnt_mountpoint, dentry))
            continue;

        for (s = r; s; s = next_mnt(s, r)) {
            if (!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(s)) {
                // Leaving out a locked mount would expose what it covers, so the whole copy fails
                // with -EPERM.
                if (s->mnt.mnt_flags & MNT_LOCKED) {
                    // both unbindable and locked
                    q = (mount *)ERR_PTR(-EPERM);
                    goto out;
                }
                // Moves to the last mount of the subtree, so the loop's next step lands after it
                // and nothing below is copied.
                s = skip_mnt_tree(s);
                continue;
            }
            if (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(s->mnt.mnt_root)) {
                s = skip_mnt_tree(s);
                continue;
            }
            // Climbs both trees together until p is the parent of s. If A holds B and D, and C
            // sits under B, then after C the walk goes to D: p climbs C, B, A while q climbs
            // through their copies, ending at the copy of A.
            while (p != s->mnt_parent) {
                p = p->mnt_parent;
                q = q->mnt_parent;
            }
            p = s;
            // Kept because q is about to be overwritten, possibly with an error pointer.
            parent = q;
            q = clone_mnt(p, p->mnt.mnt_root, flag);
            if (IS_ERR(q))
                goto out;
            lock_mount_hash();
            list_add_tail(&q->mnt_list, &res->mnt_list);
            // The copy sits on the same mount point object as its source, which gains one more
            // reference.
            attach_mnt(q, parent, p->mnt_mp);
            unlock_mount_hash();
        }
    }
    return res;
// Here q holds the error to return, while res still owns the partial tree that has to be taken
// down.
out:
    if (res) {
        lock_mount_hash();
        umount_tree(res, UMOUNT_SYNC);
        unlock_mount_hash();
    }
    return q;
}

// Looks at direct children only, and only at those mounted at or below dentry.
bool has_locked_children(mount *mnt, dentry *dentry)
{
    mount *child;
    list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
        if (!is_subdir(child->mnt_mountpoint, dentry))
            continue;
        if (child->mnt.mnt_flags & MNT_LOCKED)
            return true;
    }
    return false;
}

mount *__do_loopback(const path *old_path, int recurse)
{
    mount *mnt = (mount *)ERR_PTR(-EINVAL), *old = real_mount(old_path->mnt);

    if (IS_MNT_UNBINDABLE(old))
        return mnt;
    if (!check_mnt(old) && !is_mnt_ns_file(old_path->dentry))
        return mnt;
    // A bind without recursion leaves child mounts behind, which would reveal the directories that
    // locked ones cover. A recursive bind brings them along.
    if (!recurse && has_locked_children(old, old_path->dentry))
        return mnt;

    if (recurse)
        mnt = copy_tree(old, old_path->dentry, CL_COPY_MNT_NS_FILE);
    else
        mnt = clone_mnt(old, old_path->dentry, 0);

    // The lock tied the original to its parent; the new top mount is placed by the caller, who may
    // remove it again.
    if (!IS_ERR(mnt))
        mnt->mnt.mnt_flags &= ~MNT_LOCKED;
    return mnt;
}

// Takes a private snapshot of the tree that belongs to no namespace, suited to iterate_mounts.
// Fails with -EINVAL when the path is outside the caller's namespace.
vfsmount *collect_mounts(const path *path)
{
    mount *tree;
    namespace_lock();
    if (!check_mnt(real_mount(path->mnt)))
        tree = (mount *)ERR_PTR(-EINVAL);
    else
        tree = copy_tree(real_mount(path->mnt), path->dentry,
                         CL_COPY_ALL | CL_PRIVATE);
    namespace_unlock();
    if (IS_ERR(tree))
        return (vfsmount *)tree;
    return &tree->mnt;
}

int iterate_mounts(int (*f)(vfsmount *, void *), void *arg, vfsmount *root)
{
    mount *mnt;
    int res = f(root, arg);
    if (res)
        return res;
    // The root serves as the list head here, so it is not visited again after the first call. A
    // nonzero result from f stops the walk and is returned.
    list_for_each_entry(mnt, &real_mount(root)->mnt_list, mnt_list) {
        res = f(&mnt->mnt, arg);
        if (res)
            return res;
    }
    return 0;
}

vfsmount *clone_private_mount(const path *path)
{
    mount *old_mnt = real_mount(path->mnt);
    mount *new_mnt;

    down_read(&namespace_sem);
    if (IS_MNT_UNBINDABLE(old_mnt))
        goto invalid;
    if (!check_mnt(old_mnt))
        goto invalid;
    // Comes after check_mnt, which ensures mnt_ns is the caller's own namespace and can be
    // followed to its user namespace.
    if (!ns_capable(old_mnt->mnt_ns->user_ns, CAP_SYS_ADMIN)) {
        up_read(&namespace_sem);
        return (vfsmount *)ERR_PTR(-EPERM);
    }
    if (has_locked_children(old_mnt, path->dentry))
        goto invalid;

    new_mnt = clone_mnt(old_mnt, path->dentry, CL_PRIVATE);
    up_read(&namespace_sem);
    if (IS_ERR(new_mnt))
        return (vfsmount *)new_mnt;
    // long-term: released with kern_unmount
    new_mnt->mnt_ns = MNT_NS_INTERNAL;
    return &new_mnt->mnt;

invalid:
    up_read(&namespace_sem);
    return (vfsmount *)ERR_PTR(-EINVAL);
}

vfsmount *mnt_clone_internal(const path *path)
{
    mount *p = clone_mnt(real_mount(path->mnt), path->dentry, CL_PRIVATE);
    if (IS_ERR(p))
        return (vfsmount *)p;
    // Set on this copy alone: clone_mnt clears the bit, so later clones of it do not inherit it.
    p->mnt.mnt_flags |= MNT_INTERNAL;
    return &p->mnt;
}

// ---- locking a mount point ----

// On success returns holding the inode lock and namespace_sem (conditional)
mountpoint *lock_mount(path *path) __no_thread_safety_analysis
{
    // Each retry steps onto the mount covering the current dentry. If A is mounted on a directory
    // and B on A's root, path ends at B's root, and the new mount goes on top of B. On failure no
    // lock is held, but path may already have advanced.
    vfsmount *mnt;
    dentry *dentry = path->dentry;
retry:
    // The inode lock is taken before namespace_sem; unlock_mount releases them in reverse.
    inode_lock(dentry->d_inode);
    // Tested under the inode lock, since the directory may have been removed before the lock was
    // obtained.
    if (unlikely(cant_mount(dentry))) {
        inode_unlock(dentry->d_inode);
        return (mountpoint *)ERR_PTR(-ENOENT);
    }
    namespace_lock();
    mnt = lookup_mnt(path);
    if (likely(!mnt)) {
        mountpoint *mp = get_mountpoint(dentry);
        if (IS_ERR(mp)) {
            namespace_unlock();
            inode_unlock(dentry->d_inode);
            return mp;
        }
        return mp;
    }
    // something is mounted there: go on top of the topmost mount
    namespace_unlock();
    inode_unlock(path->dentry->d_inode);
    // Drops the old pair; path then takes over the reference returned by lookup_mnt, while the
    // root dentry needs one of its own.
    path_put(path);
    path->mnt = mnt;
    dentry = path->dentry = dget(mnt->mnt_root);
    goto retry;
}

// Releases what lock_mount took
void unlock_mount(mountpoint *where) __no_thread_safety_analysis
{
    // Saved first, because the put below may release the last reference to the mount point.
    dentry *dentry = where->m_dentry;

    read_seqlock_excl(&mount_lock);
    put_mountpoint(where);
    read_sequnlock_excl(&mount_lock);

    namespace_unlock();
    inode_unlock(dentry->d_inode);
}

// ---- moving ----

static bool tree_contains_unbindable(mount *mnt)
{
    for (mount *p = mnt; p; p = next_mnt(p, mnt))
        if (IS_MNT_UNBINDABLE(p))
            return true;
    return false;
}

// A namespace file of a namespace not younger than the caller's would make
// a reference loop when mounted into the caller's namespace.
static bool check_for_nsfs_mounts(mount *subtree)
{
    // FIXME: namespace files come with the namespace file system; until
    // then no tree can hold one.
    (void)subtree;
    return true;
}

int do_move_mount(path *old_path, path *new_path)
{
    mnt_namespace *ns;
    mount *p, *old, *parent;
    mountpoint *mp, *old_mp;
    int err;
    bool attached;

    // Resolves stacked mounts, so new_path may change here; the destination is read from it only
    // afterwards.
    mp = lock_mount(new_path);
    if (IS_ERR(mp))
        return (int)PTR_ERR(mp);

    old = real_mount(old_path->mnt);
    p = real_mount(new_path->mnt);
    // Parent and mount point are saved before the attach overwrites them, since their references
    // are dropped at the end.
    parent = old->mnt_parent;
    attached = mnt_has_parent(old);
    old_mp = old->mnt_mp;
    ns = old->mnt_ns;

    err = -EINVAL;
    // the mountpoint must be in our namespace
    if (!check_mnt(p))
        goto out;
    // the caller's namespace or a detached tree
    if (!is_mounted(&old->mnt))
        goto out;
    // An attached mount must be in the caller's namespace; a detached one must be the root of an
    // anonymous namespace.
    if (attached ? !check_mnt(old) : !is_anon_ns(ns))
        goto out;
    if (old->mnt.mnt_flags & MNT_LOCKED)
        goto out;
    // Only a whole mount can be moved, so the source path must name its root.
    if (old_path->dentry != old_path->mnt->mnt_root)
        goto out;
    if (d_is_dir(new_path->dentry) != d_is_dir(old_path->dentry))
        goto out;
    // don't move a mount residing in a shared parent
    if (attached && IS_MNT_SHARED(parent))
        goto out;
    // don't move a tree holding unbindable mounts to a shared destination
    if (IS_MNT_SHARED(p) && tree_contains_unbindable(old))
        goto out;
    err = -ELOOP;
    if (!check_for_nsfs_mounts(old))
        goto out;
    // Walks up from the destination: moving a mount at /a to /a/b/c would put it beneath itself.
    // The loop ends at the topmost mount without testing it, hence the extra comparison after it.
    for (; mnt_has_parent(p); p = p->mnt_parent)
        if (p == old)
            goto out;
    if (p == old)
        goto out;

    err = attach_recursive_mnt(old, real_mount(new_path->mnt), mp, attached);
    if (err)
        goto out;

    // if the mount is moved, it should no longer be expired automatically
    list_del_init(&old->mnt_expire);
    if (attached) {
        lock_mount_hash();
        // This is the reference unhash_mnt returned unused during the move.
        put_mountpoint(old_mp);
        unlock_mount_hash();
    }
    unlock_mount(mp);
    // A moved mount no longer pins its old parent. A detached tree has left its anonymous
    // namespace empty, so only the namespace structure is freed, not its mounts.
    if (attached)
        mntput_no_expire(parent);
    else
        free_mnt_ns(ns);
    return 0;
out:
    unlock_mount(mp);
    return err;
}

// ---- automounts ----

// The discard paths release locks taken on some paths only
int finish_automount(vfsmount *m, const path *path) __no_thread_safety_analysis
{
    dentry *dentry = path->dentry;
    mountpoint *mp;
    mount *mnt;
    int err;

    // Null means there is nothing to mount and counts as success; an error pointer is passed on as
    // its code.
    if (!m)
        return 0;
    if (IS_ERR(m))
        return (int)PTR_ERR(m);

    mnt = real_mount(m);
    // the new mount record should have at least 2 refs to prevent it being
    // expired before we get a chance to add it
    BUG_ON(mnt_get_count(mnt) < 2);

    if (m->mnt_sb == path->mnt->mnt_sb && m->mnt_root == dentry) {
        err = -ELOOP;
        goto discard;
    }

    // lock_mount is not used because it would stack on top of an existing mount. Here a mount
    // already in place means another task finished the same automount first, so this one is
    // discarded with 0.
    inode_lock(dentry->d_inode);
    namespace_lock();
    if (unlikely(cant_mount(dentry))) {
        err = -ENOENT;
        goto discard_locked;
    }
    rcu_read_lock();
    if (unlikely(__lookup_mnt(path->mnt, dentry))) {
        rcu_read_unlock();
        err = 0;
        goto discard_locked;
    }
    rcu_read_unlock();
    mp = get_mountpoint(dentry);
    if (IS_ERR(mp)) {
        err = (int)PTR_ERR(mp);
        goto discard_locked;
    }

    // The new mount inherits the parent's flags, and MNT_SHRINKABLE lets do_add_mount accept a
    // parent in another namespace.
    err = do_add_mount(mnt, mp, path, path->mnt->mnt_flags | MNT_SHRINKABLE);
    // Releases the mount point and both locks, so a failure after this goes to discard and not to
    // discard_locked.
    unlock_mount(mp);
    if (unlikely(err))
        goto discard;
    // Gives up one of the two references; the other stays with the mounted tree.
    mntput(m);
    return 0;

discard_locked:
    namespace_unlock();
    inode_unlock(dentry->d_inode);
discard:
    // remove m from any expiration list it may be on
    if (!list_empty(&mnt->mnt_expire)) {
        namespace_lock();
        list_del_init(&mnt->mnt_expire);
        namespace_unlock();
    }
    // The mount never joined a tree, so both references are dropped.
    mntput(m);
    mntput(m);
    return err;
}
