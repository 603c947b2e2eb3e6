// The steps of the path walk that leave a plain lookup: crossing into
// mounts (with file-system-managed transit and automount points), "..",
// choosing and jumping to the walk's root, and following symbolic links.
// Each works in both walk modes; in RCU mode a step that cannot go on
// leaves RCU mode or answers -ECHILD so that the walk restarts with
// references.
//
// Locking: RCU-mode crossings validate with mount_lock's sequence and the
// dentries' sequence counts; follow_up and the reference form of choosing
// a mount point read the mount tree under mount_lock (exclusive reader, or
// sequence retry) and take their references before releasing it.
#include "namei_internal.h"
#include "mount.h"
#include <ovrel/bug.h>
#include <ovrel/fs_struct.h>
#include <ovrel/mount.h>
#include <ovrel/rcupdate.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>

static void path_put_held(struct path *p)
{
    if (p->dentry)
        dput(p->dentry);
    if (p->mnt)
        mntput(p->mnt);
}

// ---- crossing mounts ----

static int follow_automount(struct path *path, int *count, unsigned int lookup_flags)
{
    struct dentry *dentry = path->dentry;

    // a plain lookup of an existing automount point (a stat of it, say)
    // stops here without mounting
    if (!(lookup_flags & (LOOKUP_PARENT | LOOKUP_DIRECTORY | LOOKUP_OPEN | LOOKUP_CREATE |
                          LOOKUP_AUTOMOUNT)) &&
        dentry->d_inode)
        return -EISDIR;
    if (lookup_flags & LOOKUP_NO_XDEV)
        return -EXDEV;
    if (count && (*count)++ >= LINK_LIMIT)
        return -ELOOP;
    return finish_automount(dentry->d_op->d_automount(path), path);
}

// Reference-mode crossing of everything managed at path; the caller keeps
// its reference on the starting mount.
static int __traverse_mounts(struct path *path, unsigned int flags, bool *jumped, int *count,
                             unsigned int lookup_flags)
{
    vfsmount *mnt = path->mnt;
    bool need_mntput = false;
    int ret = 0;

    while (flags & DCACHE_MANAGED_DENTRY) {
        if (flags & DCACHE_MANAGE_TRANSIT) {
            if (lookup_flags & LOOKUP_NO_XDEV) {
                ret = -EXDEV;
                break;
            }
            ret = path->dentry->d_op->d_manage(path, false);
            flags = smp_load_acquire(&path->dentry->d_flags);
            if (ret < 0)
                break;
        }
        if (flags & DCACHE_MOUNTED) {
            vfsmount *mounted = lookup_mnt(path);
            if (mounted) {
                dput(path->dentry);
                if (need_mntput)
                    mntput(path->mnt);
                path->mnt = mounted;
                path->dentry = dget(mounted->mnt_root);
                flags = smp_load_acquire(&path->dentry->d_flags);
                need_mntput = true;
                continue;
            }
        }
        if (!(flags & DCACHE_NEED_AUTOMOUNT))
            break;
        ret = follow_automount(path, count, lookup_flags);
        flags = smp_load_acquire(&path->dentry->d_flags);
        if (ret < 0)
            break;
    }

    if (ret == -EISDIR)
        ret = 0;
    // a concurrent mount move brought us back onto the starting mount
    if (need_mntput && path->mnt == mnt)
        mntput(path->mnt);
    if (!ret && d_flags_negative(flags))
        ret = -ENOENT;
    *jumped = need_mntput;
    return ret;
}

static int traverse_mounts(struct path *path, bool *jumped, int *count, unsigned int lookup_flags)
{
    unsigned int flags = smp_load_acquire(&path->dentry->d_flags);
    if (!(flags & DCACHE_MANAGED_DENTRY)) {
        *jumped = false;
        return d_flags_negative(flags) ? -ENOENT : 0;
    }
    return __traverse_mounts(path, flags, jumped, count, lookup_flags);
}

int follow_down(struct path *path)
{
    vfsmount *mnt = path->mnt;
    bool jumped;
    int ret = traverse_mounts(path, &jumped, nullptr, 0);
    if (path->mnt != mnt)
        mntput(mnt);
    return ret;
}

int follow_down_one(struct path *path)
{
    vfsmount *mounted = lookup_mnt(path);
    if (!mounted)
        return 0;
    dput(path->dentry);
    mntput(path->mnt);
    path->mnt = mounted;
    path->dentry = dget(mounted->mnt_root);
    return 1;
}

int follow_up(struct path *path)
{
    mount *mnt = real_mount(path->mnt);
    read_seqlock_mount();
    mount *parent = mnt->mnt_parent;
    if (parent == mnt) {
        read_sequnlock_mount();
        return 0;
    }
    mntget(&parent->mnt);
    struct dentry *mountpoint = dget(mnt->mnt_mountpoint);
    read_sequnlock_mount();
    dput(path->dentry);
    path->dentry = mountpoint;
    mntput(path->mnt);
    path->mnt = &parent->mnt;
    return 1;
}

// RCU-mode crossing; false means: fall back to reference mode.
static bool __follow_mount_rcu(nameidata *nd, struct path *path)
{
    struct dentry *dentry = path->dentry;
    unsigned int flags = READ_ONCE(dentry->d_flags);

    if (!(flags & DCACHE_MANAGED_DENTRY))
        return true;
    if (nd->flags & LOOKUP_NO_XDEV)
        return false;
    for (;;) {
        if (flags & DCACHE_MANAGE_TRANSIT) {
            int res = dentry->d_op->d_manage(path, true);
            if (res)
                return res == -EISDIR;
            flags = READ_ONCE(dentry->d_flags);
        }
        if (flags & DCACHE_MOUNTED) {
            mount *mounted = __lookup_mnt(path->mnt, dentry);
            if (mounted) {
                path->mnt = &mounted->mnt;
                dentry = path->dentry = mounted->mnt.mnt_root;
                nd->state |= STATE_JUMPED;
                nd->child_seq = read_seqcount_begin(&dentry->d_seq);
                flags = READ_ONCE(dentry->d_flags);
                if (mount_seq_retry(nd->mount_seq))
                    return false;
                continue;
            }
            if (mount_seq_retry(nd->mount_seq))
                return false;
        }
        return !(flags & DCACHE_NEED_AUTOMOUNT);
    }
}

static int handle_mounts(nameidata *nd, struct dentry *dentry, struct path *path)
{
    bool jumped;
    int ret;

    path->mnt = nd->cur.mnt;
    path->dentry = dentry;
    if (nd->flags & LOOKUP_RCU) {
        unsigned int seq = nd->child_seq;
        if (__follow_mount_rcu(nd, path))
            return 0;
        // fall back: from the looked-up dentry, with references
        path->mnt = nd->cur.mnt;
        path->dentry = dentry;
        nd->child_seq = seq;
        if (!try_to_unlazy_next(nd, dentry))
            return -ECHILD;
    }
    ret = traverse_mounts(path, &jumped, &nd->links_followed, nd->flags);
    if (jumped) {
        if (nd->flags & LOOKUP_NO_XDEV)
            ret = -EXDEV;
        else
            nd->state |= STATE_JUMPED;
    }
    if (ret) {
        dput(path->dentry);
        if (path->mnt != nd->cur.mnt)
            mntput(path->mnt);
    }
    return ret;
}

// ---- symbolic links ----

static bool nd_alloc_stack(nameidata *nd, gfp_t gfp)
{
    saved_link *p = (saved_link *)kmalloc_array(LINK_LIMIT, sizeof(saved_link), gfp);
    if (!p)
        return false;
    memcpy(p, nd->inline_links, sizeof(nd->inline_links));
    nd->links = p;
    return true;
}

// Room for one more saved link; counts the link against the budget.
static int reserve_stack(nameidata *nd, struct path *link)
{
    if (nd->links_followed++ >= LINK_LIMIT)
        return -ELOOP;
    if (nd->depth != EMBEDDED_LEVELS || nd->links != nd->inline_links)
        return 0;
    if (nd_alloc_stack(nd, GFP_ATOMIC | __GFP_NOWARN))
        return 0;
    if (nd->flags & LOOKUP_RCU) {
        // sleeping needs references on everything, the link included
        bool grabbed_link = legitimize_path(nd, link, nd->child_seq);
        if (!try_to_unlazy(nd) || !grabbed_link)
            return -ECHILD;
        if (nd_alloc_stack(nd, GFP_KERNEL))
            return 0;
    }
    return -ENOMEM;
}

// The protected-symlink rule for the final link of the name.
static int may_follow_link(nameidata *nd, inode *link_inode)
{
    bool rcu = nd->flags & LOOKUP_RCU;
    int err = may_follow_link_rule(mnt_user_ns(nd->cur.mnt), link_inode, nd->parent_mode,
                                   nd->parent_owner, rcu);
    // FIXME: the refusal is audited (record 1702, "follow_link") once the
    // audit subsystem exists.
    if (err && rcu)
        return -ECHILD;
    return err;
}

static const char *pick_link(nameidata *nd, struct path *link, inode *inode, int flags)
{
    int error = reserve_stack(nd, link);
    if (error) {
        if (!(nd->flags & LOOKUP_RCU))
            path_put_held(link);
        return (const char *)ERR_PTR(error);
    }
    saved_link *last = nd->links + nd->depth++;
    last->link = *link;
    clear_delayed_call(&last->done);
    last->seq = nd->child_seq;

    if (flags & STEP_TRAILING) {
        error = may_follow_link(nd, inode);
        if (error)
            return (const char *)ERR_PTR(error);
    }
    if ((nd->flags & LOOKUP_NO_SYMLINKS) || (link->mnt->mnt_flags & MNT_NOSYMFOLLOW))
        return (const char *)ERR_PTR(-ELOOP);

    if (!(nd->flags & LOOKUP_RCU)) {
        touch_atime(&last->link);
        __cond_resched();
    } else if (atime_needs_update(&last->link, inode)) {
        if (!try_to_unlazy(nd))
            return (const char *)ERR_PTR(-ECHILD);
        touch_atime(&last->link);
    }
    // FIXME: the security modules' follow-link hook is asked here once the
    // security framework has inode hooks.

    const char *res = READ_ONCE(inode->i_link);
    if (!res) {
        const char *(*get)(struct dentry *, struct inode *, delayed_call *) = inode->i_op->get_link;
        if (!get)
            return (const char *)ERR_PTR(-EINVAL);
        if (nd->flags & LOOKUP_RCU) {
            res = get(nullptr, inode, &last->done);
            if (res == (const char *)ERR_PTR(-ECHILD) && try_to_unlazy(nd))
                res = get(link->dentry, inode, &last->done);
        } else {
            res = get(link->dentry, inode, &last->done);
        }
        if (!res)
            goto all_done; // the operation jumped (nd_jump_link)
        if (IS_ERR(res))
            return res;
    }
    if (*res == '/') {
        error = nd_jump_root(nd);
        if (error)
            return (const char *)ERR_PTR(error);
        while (*++res == '/')
            ;
    }
    if (*res)
        return res;
all_done:
    // nothing left to walk in the body: the step ends where cur is
    put_link(nd);
    return nullptr;
}

const char *step_into(nameidata *nd, int flags, struct dentry *dentry)
{
    struct path path;
    int err = handle_mounts(nd, dentry, &path);
    if (err < 0)
        return (const char *)ERR_PTR(err);
    inode *inode = READ_ONCE(path.dentry->d_inode);
    if (!d_is_symlink(path.dentry) || ((flags & STEP_TRAILING) && !(nd->flags & LOOKUP_FOLLOW)) ||
        (flags & STEP_NOFOLLOW)) {
        // not a link to follow: move there
        if (nd->flags & LOOKUP_RCU) {
            if (read_seqcount_retry(&path.dentry->d_seq, nd->child_seq))
                return (const char *)ERR_PTR(-ECHILD);
            if (!inode)
                return (const char *)ERR_PTR(-ENOENT);
        } else {
            dput(nd->cur.dentry);
            if (nd->cur.mnt != path.mnt)
                mntput(nd->cur.mnt);
        }
        nd->cur = path;
        nd->cur_inode = inode;
        nd->cur_seq = nd->child_seq;
        return nullptr;
    }
    if (nd->flags & LOOKUP_RCU) {
        if (read_seqcount_retry(&path.dentry->d_seq, nd->child_seq))
            return (const char *)ERR_PTR(-ECHILD);
        if (!inode)
            return (const char *)ERR_PTR(-ECHILD);
    } else if (path.mnt == nd->cur.mnt) {
        mntget(path.mnt); // the saved link holds its own
    }
    return pick_link(nd, &path, inode, flags);
}

int handle_lookup_down(nameidata *nd)
{
    if (!(nd->flags & LOOKUP_RCU))
        dget(nd->cur.dentry);
    nd->child_seq = nd->cur_seq;
    return (int)PTR_ERR(step_into(nd, STEP_NOFOLLOW, nd->cur.dentry));
}

// ---- the root ----

int set_root(nameidata *nd)
{
    fs_struct *fs = current->fs;

    if (WARN_ON(nd->flags & LOOKUP_IS_SCOPED))
        return -ENOTRECOVERABLE;
    if (!fs || !READ_ONCE(fs->root.dentry))
        return -ENOENT; // no root file system yet
    if (nd->flags & LOOKUP_RCU) {
        unsigned int seq;
        do {
            seq = read_seqcount_begin(&fs->seq);
            nd->root = fs->root;
            nd->root_dentry_seq = read_seqcount_begin(&nd->root.dentry->d_seq);
        } while (read_seqcount_retry(&fs->seq, seq));
    } else {
        get_fs_root(fs, &nd->root);
        nd->state |= STATE_ROOT_HELD;
    }
    return 0;
}

int nd_jump_root(nameidata *nd)
{
    if (nd->flags & LOOKUP_BENEATH)
        return -EXDEV;
    // an absolute name at the very start passes: cur is not set then
    if ((nd->flags & LOOKUP_NO_XDEV) && nd->cur.mnt && nd->cur.mnt != nd->root.mnt)
        return -EXDEV;
    if (!nd->root.mnt) {
        int error = set_root(nd);
        if (error)
            return error;
    }
    if (nd->flags & LOOKUP_RCU) {
        nd->cur = nd->root;
        struct dentry *d = nd->cur.dentry;
        nd->cur_inode = d->d_inode;
        nd->cur_seq = nd->root_dentry_seq;
        if (read_seqcount_retry(&d->d_seq, nd->cur_seq))
            return -ECHILD;
    } else {
        path_put_held(&nd->cur);
        nd->cur = nd->root;
        path_get(&nd->cur);
        nd->cur_inode = nd->cur.dentry->d_inode;
    }
    nd->state |= STATE_JUMPED;
    return 0;
}

int nd_jump_link(const struct path *path)
{
    nameidata *nd = current->nameidata;
    int error = -ELOOP;

    if (nd->flags & LOOKUP_NO_MAGICLINKS)
        goto err;
    error = -EXDEV;
    if ((nd->flags & LOOKUP_NO_XDEV) && nd->cur.mnt != path->mnt)
        goto err;
    if (nd->flags & LOOKUP_IS_SCOPED)
        goto err;
    path_put_held(&nd->cur);
    nd->cur = *path;
    nd->cur_inode = nd->cur.dentry->d_inode;
    nd->state |= STATE_JUMPED;
    return 0;
err:
    path_put(path);
    return error;
}

// ---- ".." ----

// Whether ".." may step from mnt into dentry: always on a mount of the
// whole file system, else only inside the bind mount's subtree.
static bool path_connected(vfsmount *mnt, struct dentry *dentry)
{
    super_block *sb = mnt->mnt_sb;
    if (mnt->mnt_root == sb->s_root)
        return true;
    return is_subdir(dentry, mnt->mnt_root);
}

// The mount point to climb to from the root of m: skips mounts stacked on
// the root of their parent; false at the walk's root or the top of the tree.
static bool choose_mountpoint_rcu(mount *m, const struct path *root, struct path *path,
                                  unsigned int *seqp)
{
    while (mnt_has_parent(m)) {
        struct dentry *mountpoint = m->mnt_mountpoint;
        m = m->mnt_parent;
        if (root->dentry == mountpoint && root->mnt == &m->mnt)
            break;
        if (mountpoint != m->mnt.mnt_root) {
            path->mnt = &m->mnt;
            path->dentry = mountpoint;
            *seqp = read_seqcount_begin(&mountpoint->d_seq);
            return true;
        }
    }
    return false;
}

static bool choose_mountpoint(mount *m, const struct path *root, struct path *path)
{
    bool found;
    rcu_read_lock();
    for (;;) {
        unsigned int seq, mseq = read_mount_seq();
        found = choose_mountpoint_rcu(m, root, path, &seq);
        if (!found) {
            if (!mount_seq_retry(mseq))
                break;
            continue;
        }
        if (legitimize_path_seq_public(path, seq, mseq))
            break;
        rcu_read_unlock();
        path_put_held(path);
        rcu_read_lock();
    }
    rcu_read_unlock();
    return found;
}

static struct dentry *follow_dotdot_rcu(nameidata *nd)
{
    if (path_equal(&nd->cur, &nd->root))
        goto in_root;
    if (nd->cur.dentry == nd->cur.mnt->mnt_root) {
        struct path path;
        unsigned int seq;
        if (!choose_mountpoint_rcu(real_mount(nd->cur.mnt), &nd->root, &path, &seq))
            goto in_root;
        if (nd->flags & LOOKUP_NO_XDEV)
            return (struct dentry *)ERR_PTR(-ECHILD); // the reference-mode rerun says -EXDEV
        nd->cur = path;
        nd->cur_inode = path.dentry->d_inode;
        nd->cur_seq = seq;
        if (mount_seq_retry(nd->mount_seq))
            return (struct dentry *)ERR_PTR(-ECHILD);
    }
    {
        struct dentry *old = nd->cur.dentry;
        struct dentry *parent = READ_ONCE(old->d_parent);
        nd->child_seq = read_seqcount_begin(&parent->d_seq);
        if (read_seqcount_retry(&old->d_seq, nd->cur_seq))
            return (struct dentry *)ERR_PTR(-ECHILD);
        if (!path_connected(nd->cur.mnt, parent))
            return (struct dentry *)ERR_PTR(-ECHILD);
        return parent;
    }
in_root:
    if (mount_seq_retry(nd->mount_seq))
        return (struct dentry *)ERR_PTR(-ECHILD);
    if (nd->flags & LOOKUP_BENEATH)
        return (struct dentry *)ERR_PTR(-ECHILD);
    nd->child_seq = nd->cur_seq;
    return nd->cur.dentry;
}

static struct dentry *follow_dotdot(nameidata *nd)
{
    if (path_equal(&nd->cur, &nd->root))
        goto in_root;
    if (nd->cur.dentry == nd->cur.mnt->mnt_root) {
        struct path path;
        if (!choose_mountpoint(real_mount(nd->cur.mnt), &nd->root, &path))
            goto in_root;
        path_put_held(&nd->cur);
        nd->cur = path;
        nd->cur_inode = path.dentry->d_inode;
        if (nd->flags & LOOKUP_NO_XDEV)
            return (struct dentry *)ERR_PTR(-EXDEV);
    }
    {
        struct dentry *parent = dget_parent(nd->cur.dentry);
        if (!path_connected(nd->cur.mnt, parent)) {
            dput(parent);
            return (struct dentry *)ERR_PTR(-ENOENT);
        }
        return parent;
    }
in_root:
    if (nd->flags & LOOKUP_BENEATH)
        return (struct dentry *)ERR_PTR(-EXDEV);
    return dget(nd->cur.dentry); // ".." of the root is the root
}

const char *handle_dots(nameidata *nd, int type)
{
    if (type != COMP_DOTDOT)
        return nullptr;
    if (!nd->root.mnt) {
        int error = set_root(nd);
        if (error)
            return (const char *)ERR_PTR(error);
    }
    struct dentry *parent = (nd->flags & LOOKUP_RCU) ? follow_dotdot_rcu(nd) : follow_dotdot(nd);
    if (IS_ERR(parent))
        return (const char *)parent;
    // STEP_NOFOLLOW crosses mounts on the parent, back down into stacked ones
    const char *error = step_into(nd, STEP_NOFOLLOW, parent);
    if (error)
        return error;
    if (nd->flags & LOOKUP_IS_SCOPED) {
        // a rename or mount change may have let ".." climb above the root
        smp_rmb();
        if (mount_seq_retry(nd->mount_seq) || read_seqretry(&rename_lock, nd->rename_seq))
            return (const char *)ERR_PTR(-EAGAIN);
    }
    return nullptr;
}
