// Mount namespaces: allocation (also as the anonymous holder of a detached
// tree), copying at clone and unshare, references, the event counter that
// makes the /proc tables pollable, and the reachability and visibility
// tests used by the path walk and new mounts.
#include "mount.h"
#include <ovrel/fs.h>
#include <ovrel/fs_super.h>
#include <ovrel/dcache.h>
#include <ovrel/path.h>
#include <ovrel/namei.h>
#include <ovrel/fs_struct.h>
#include <ovrel/mnt_namespace.h>
#include <ovrel/nsproxy.h>
#include <ovrel/user_namespace.h>
#include <ovrel/cred.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/bug.h>
#include <ovrel/err.h>
#include <ovrel/proc_ns.h>
#include <ovrel/libfs.h>
#include <ovrel/sched/task.h>

// Sequence numbers of named namespaces: the initial one gets 2, every later
// one a larger number than any namespace made before it.
static u64 mnt_ns_seq = 1;

// The inode number every mount namespace shows until namespace files exist.
#define PROC_MNT_INIT_INO 0xEFFFFFF8U

static ucounts *inc_mnt_namespaces(user_namespace *ns)
{
    return inc_ucount(ns, current_euid(), UCOUNT_MNT_NAMESPACES);
}

static void dec_mnt_namespaces(ucounts *ucounts) { dec_ucount(ucounts, UCOUNT_MNT_NAMESPACES); }

mnt_namespace *alloc_mnt_ns(user_namespace *user_ns, bool anon)
{
    ucounts *ucounts = inc_mnt_namespaces(user_ns);
    if (!ucounts)
        return (mnt_namespace *)ERR_PTR(-ENOSPC);

    mnt_namespace *new_ns = (mnt_namespace *)kzalloc(sizeof(mnt_namespace), GFP_KERNEL_ACCOUNT);
    if (!new_ns) {
        dec_mnt_namespaces(ucounts);
        return (mnt_namespace *)ERR_PTR(-ENOMEM);
    }
    if (!anon) {
        // FIXME: a /proc inode number of its own comes with namespace files.
        new_ns->ns.inum = PROC_MNT_INIT_INO;
        new_ns->seq = __atomic_add_fetch(&mnt_ns_seq, 1, __ATOMIC_SEQ_CST);
    }
    new_ns->ns.ops = &mntns_operations;
    refcount_set(&new_ns->ns.count, 1);
    INIT_LIST_HEAD(&new_ns->list);
    init_waitqueue_head(&new_ns->poll);
    spin_lock_init(&new_ns->ns_lock);
    new_ns->user_ns = get_user_ns(user_ns);
    new_ns->ucounts = ucounts;
    return new_ns;
}

void free_mnt_ns(mnt_namespace *ns)
{
    dec_mnt_namespaces(ns->ucounts);
    put_user_ns(ns->user_ns);
    kfree(ns);
}

mnt_namespace *copy_mnt_ns(unsigned long flags, mnt_namespace *ns, user_namespace *user_ns,
                           fs_struct *new_fs)
{
    mnt_namespace *new_ns;
    vfsmount *rootmnt = nullptr, *pwdmnt = nullptr;
    mount *p, *q;
    mount *old;
    mount *new_root;
    int copy_flags;

    BUG_ON(!ns);

    if (likely(!(flags & CLONE_NEW_MOUNT))) {
        get_mnt_ns(ns);
        return ns;
    }

    old = ns->root;

    new_ns = alloc_mnt_ns(user_ns, false);
    if (IS_ERR(new_ns))
        return new_ns;

    namespace_lock();
    // first pass: copy the tree topology
    copy_flags = CL_COPY_UNBINDABLE | CL_EXPIRE;
    if (user_ns != ns->user_ns)
        copy_flags |= CL_SHARED_TO_SLAVE;
    new_root = copy_tree(old, old->mnt.mnt_root, copy_flags);
    if (IS_ERR(new_root)) {
        namespace_unlock();
        free_mnt_ns(new_ns);
        return (mnt_namespace *)new_root;
    }
    if (user_ns != ns->user_ns) {
        lock_mount_hash();
        lock_mnt_tree(new_root);
        unlock_mount_hash();
    }
    new_ns->root = new_root;
    list_add_tail(&new_ns->list, &new_root->mnt_list);

    // second pass: switch the task's root and cwd to the copies, and
    // mark the copies as belonging to the new namespace
    p = old;
    q = new_root;
    while (p) {
        q->mnt_ns = new_ns;
        new_ns->mounts++;
        if (new_fs) {
            vfsmount *fs_root = nullptr, *fs_pwd = nullptr;
            spin_lock(&new_fs->lock);
            if (&p->mnt == new_fs->root.mnt) {
                new_fs->root.mnt = mntget(&q->mnt);
                fs_root = &p->mnt;
            }
            if (&p->mnt == new_fs->pwd.mnt) {
                new_fs->pwd.mnt = mntget(&q->mnt);
                fs_pwd = &p->mnt;
            }
            spin_unlock(&new_fs->lock);
            if (fs_root)
                rootmnt = fs_root;
            if (fs_pwd)
                pwdmnt = fs_pwd;
        }
        p = next_mnt(p, old);
        q = next_mnt(q, new_root);
        if (!q)
            break;
        // skip the mounts the copy left out (namespace files)
        while (p->mnt.mnt_root != q->mnt.mnt_root)
            p = next_mnt(skip_mnt_tree(p), old);
    }
    namespace_unlock();

    if (rootmnt)
        mntput(rootmnt);
    if (pwdmnt)
        mntput(pwdmnt);

    return new_ns;
}

void put_mnt_ns(mnt_namespace *ns)
{
    if (!refcount_dec_and_test(&ns->ns.count))
        return;
    drop_collected_mounts(&ns->root->mnt);
    free_mnt_ns(ns);
}

ns_common *from_mnt_ns(mnt_namespace *mnt) { return &mnt->ns; }

void touch_mnt_namespace(mnt_namespace *ns)
{
    if (ns) {
        ns->event = ++mount_event;
        wake_up_interruptible(&ns->poll);
    }
}

// ---- the namespace-file table ----

static ns_common *mntns_get(task_struct *task)
{
    ns_common *ns = nullptr;
    task_lock(task);
    nsproxy *nsproxy = task->nsproxy;
    if (nsproxy) {
        ns = &nsproxy->mnt_ns->ns;
        get_mnt_ns(nsproxy->mnt_ns);
    }
    task_unlock(task);
    return ns;
}

static mnt_namespace *to_mnt_ns(ns_common *ns) { return container_of(ns, mnt_namespace, ns); }

static void mntns_put(ns_common *ns) { put_mnt_ns(to_mnt_ns(ns)); }

static user_namespace *mntns_owner(ns_common *ns) { return to_mnt_ns(ns)->user_ns; }

// The table of the namespace files; entering a mount namespace by setns
// (mntns_install) comes with setns.
const struct proc_ns_operations mntns_operations = {
    .name = "mnt",
    .real_ns_name = nullptr,
    .type = CLONE_NEW_MOUNT,
    .get = mntns_get,
    .put = mntns_put,
    .install = nullptr, // FIXME: setns comes with namespace files
    .owner = mntns_owner,
    .get_parent = nullptr,
};

// ---- reachability ----

bool is_path_reachable(mount *mnt, dentry *dentry, const path *root)
{
    while (&mnt->mnt != root->mnt && mnt_has_parent(mnt)) {
        dentry = mnt->mnt_mountpoint;
        mnt = mnt->mnt_parent;
    }
    return &mnt->mnt == root->mnt && is_subdir(dentry, root->dentry);
}

bool path_is_under(const path *path1, const path *path2)
{
    bool res;
    read_seqlock_excl(&mount_lock);
    res = is_path_reachable(real_mount(path1->mnt), path1->dentry, path2);
    read_sequnlock_excl(&mount_lock);
    return res;
}

bool our_mnt(vfsmount *mnt) { return check_mnt(real_mount(mnt)); }

bool current_chrooted(void)
{
    // does the current process have a non-standard root?
    path ns_root;
    path fs_root;
    bool chrooted;

    // find the namespace root
    ns_root.mnt = &current->nsproxy->mnt_ns->root->mnt;
    ns_root.dentry = ns_root.mnt->mnt_root;
    path_get(&ns_root);
    while (d_mountpoint(ns_root.dentry) && follow_down_one(&ns_root))
        ;

    get_fs_root(current->fs, &fs_root);
    chrooted = !path_equal(&fs_root, &ns_root);
    path_put(&fs_root);
    path_put(&ns_root);
    return chrooted;
}

static bool mnt_already_visible(mnt_namespace *ns, const super_block *sb, int *new_mnt_flags)
{
    int new_flags = *new_mnt_flags;
    mount *mnt;
    bool visible = false;

    down_read(&namespace_sem);
    spin_lock(&ns->ns_lock);
    list_for_each_entry(mnt, &ns->list, mnt_list) {
        mount *child;
        int mnt_flags;

        if (mnt->mnt.mnt_flags & MNT_CURSOR)
            continue;
        if (mnt->mnt.mnt_sb->s_type != sb->s_type)
            continue;
        // this mount must show the whole file system
        if (mnt->mnt.mnt_root != mnt->mnt.mnt_sb->s_root)
            continue;

        // a local view of the mount flags
        mnt_flags = mnt->mnt.mnt_flags;
        // don't miss readonly hidden in the superblock flags
        if (sb_rdonly(mnt->mnt.mnt_sb))
            mnt_flags |= MNT_LOCK_READONLY;

        // verify the mount flags are equal to or more permissive than the
        // proposed new mount
        if ((mnt_flags & MNT_LOCK_READONLY) && !(new_flags & MNT_READONLY))
            continue;
        if ((mnt_flags & MNT_LOCK_ATIME) &&
            ((mnt_flags & MNT_ATIME_MASK) != (new_flags & MNT_ATIME_MASK)))
            continue;

        // this mount may not hide anything: only locked mounts on
        // permanently empty directories are allowed
        bool hides = false;
        list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
            inode *inode = child->mnt_mountpoint->d_inode;
            if (!(child->mnt.mnt_flags & MNT_LOCKED))
                continue;
            if (!is_empty_dir_inode(inode)) {
                hides = true;
                break;
            }
        }
        if (hides)
            continue;
        // preserve the locked attributes
        *new_mnt_flags |= mnt_flags & (MNT_LOCK_READONLY | MNT_LOCK_ATIME);
        visible = true;
        break;
    }
    spin_unlock(&ns->ns_lock);
    up_read(&namespace_sem);
    return visible;
}

bool mount_too_revealing(const super_block *sb, int *new_mnt_flags)
{
    const unsigned long required_iflags = SB_I_NOEXEC | SB_I_NODEV;
    mnt_namespace *ns = current->nsproxy->mnt_ns;
    unsigned long s_iflags;

    if (ns->user_ns == &init_user_ns)
        return false;

    // can this file system be too revealing?
    s_iflags = sb->s_iflags;
    if (!(s_iflags & SB_I_USERNS_VISIBLE))
        return false;

    if ((s_iflags & required_iflags) != required_iflags) {
        WARN_ONCE(1, "Expected s_iflags to contain 0x%lx\n", required_iflags);
        return true;
    }
    return !mnt_already_visible(ns, sb, new_mnt_flags);
}

bool __is_local_mountpoint(dentry *dentry)
{
    mnt_namespace *ns = current->nsproxy->mnt_ns;
    mount *mnt;
    bool is_covered = false;

    down_read(&namespace_sem);
    spin_lock(&ns->ns_lock);
    list_for_each_entry(mnt, &ns->list, mnt_list) {
        if (mnt->mnt.mnt_flags & MNT_CURSOR)
            continue;
        is_covered = (mnt->mnt_mountpoint == dentry);
        if (is_covered)
            break;
    }
    spin_unlock(&ns->ns_lock);
    up_read(&namespace_sem);
    return is_covered;
}

// Returns holding the found super block's s_umount for writing
dentry *mount_subtree(vfsmount *m, const char *name) __no_thread_safety_analysis
{
    mount *mnt = real_mount(m);
    mnt_namespace *ns;
    super_block *s;
    path path;
    int err;

    ns = alloc_mnt_ns(&init_user_ns, true);
    if (IS_ERR(ns)) {
        mntput(m);
        return (dentry *)ns;
    }
    mnt->mnt_ns = ns;
    ns->root = mnt;
    ns->mounts++;
    list_add(&mnt->mnt_list, &ns->list);

    err = vfs_path_lookup(m->mnt_root, m, name, LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, &path);

    put_mnt_ns(ns);

    if (err)
        return (dentry *)ERR_PTR(err);

    // trade a vfsmount reference for an active super block reference
    s = path.mnt->mnt_sb;
    atomic_inc(&s->s_active);
    mntput(path.mnt);
    // lock the super block
    down_write(&s->s_umount);
    // return the dentry that was found
    return path.dentry;
}
