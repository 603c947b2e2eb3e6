// The path walk: from a name to a (mount, dentry) location, first lock-free
// under RCU with sequence-count validation, then with references when the
// lock-free run cannot go on. Mount crossings, ".." and symbolic links are
// in namei_mount.cpp.
//
// Locking: no lock is held across components; the parent directory's
// i_rwsem is taken shared only around the file system's lookup.
#include "namei_internal.h"
#include "mount.h"
#include <ovrel/fdtable.h>
#include <ovrel/file.h>
#include <ovrel/fs_struct.h>
#include <ovrel/rcupdate.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/wait.h>

// ---- setting up and taking down a walk ----

void set_nameidata(nameidata *nd, int dfd, filename *name, const struct path *root)
{
    nameidata *old = current->nameidata;
    nd->links = nd->inline_links;
    nd->depth = 0;
    nd->start_fd = dfd;
    nd->name = name;
    nd->cur.mnt = nullptr;
    nd->cur.dentry = nullptr;
    nd->cur_inode = nullptr;
    nd->flags = 0;
    nd->cur_seq = nd->child_seq = 0;
    nd->links_followed = old ? old->links_followed : 0;
    nd->outer = old;
    nd->parent_mode = 0;
    nd->parent_owner = INVALID_UID;
    nd->component_type = COMP_ROOT;
    nd->state = 0;
    nd->root.mnt = nullptr;
    nd->root.dentry = nullptr;
    if (root) {
        nd->state = STATE_ROOT_GIVEN;
        nd->root = *root;
    }
    current->nameidata = nd;
}

void restore_nameidata(void)
{
    nameidata *now = current->nameidata, *old = now->outer;
    current->nameidata = old;
    if (old)
        old->links_followed = now->links_followed;
    if (now->links != now->inline_links)
        kfree(now->links);
}

// Puts whatever half of a path is held (a failed legitimization leaves one
// or both halves cleared).
static void nd_path_put(struct path *p)
{
    if (p->dentry)
        dput(p->dentry);
    if (p->mnt)
        mntput(p->mnt);
}

void leave_rcu(nameidata *nd)
{
    nd->flags &= ~LOOKUP_RCU;
    nd->cur_seq = nd->child_seq = 0;
    rcu_read_unlock();
}

void drop_links(nameidata *nd)
{
    int i = nd->depth;
    while (i--) {
        saved_link *last = nd->links + i;
        do_delayed_call(&last->done);
        clear_delayed_call(&last->done);
    }
}

void put_link(nameidata *nd)
{
    saved_link *last = nd->links + --nd->depth;
    do_delayed_call(&last->done);
    clear_delayed_call(&last->done);
    if (!(nd->flags & LOOKUP_RCU))
        nd_path_put(&last->link);
}

void terminate_walk(nameidata *nd)
{
    drop_links(nd);
    if (!(nd->flags & LOOKUP_RCU)) {
        nd_path_put(&nd->cur);
        for (int i = 0; i < nd->depth; i++)
            nd_path_put(&nd->links[i].link);
        if (nd->state & STATE_ROOT_HELD) {
            nd_path_put(&nd->root);
            nd->state &= ~STATE_ROOT_HELD;
        }
    } else {
        leave_rcu(nd);
    }
    nd->depth = 0;
    nd->cur.mnt = nullptr;
    nd->cur.dentry = nullptr;
}

// ---- leaving RCU mode ----

// References on path, validated against the dentry's seq and the mount
// sequence mseq; on failure the halves not held are cleared.
static bool legitimize_path_seq(struct path *path, unsigned int seq, unsigned int mseq)
{
    int res = __legitimize_mnt(path->mnt, mseq);
    if (res) {
        if (res > 0)
            path->mnt = nullptr; // not held
        path->dentry = nullptr;
        return false;
    }
    if (!lockref_get_not_dead(&path->dentry->d_lockref)) {
        path->dentry = nullptr;
        return false;
    }
    return !read_seqcount_retry(&path->dentry->d_seq, seq);
}

bool legitimize_path_seq_public(struct path *path, unsigned int seq, unsigned int mseq)
{
    return legitimize_path_seq(path, seq, mseq);
}

bool legitimize_path(nameidata *nd, struct path *path, unsigned int seq)
{
    return legitimize_path_seq(path, seq, nd->mount_seq);
}

bool legitimize_links(nameidata *nd)
{
    if (nd->flags & LOOKUP_CACHED) {
        // a cached-only walk may not continue with references
        drop_links(nd);
        nd->depth = 0;
        return false;
    }
    for (int i = 0; i < nd->depth; i++) {
        saved_link *last = nd->links + i;
        if (!legitimize_path(nd, &last->link, last->seq)) {
            drop_links(nd);
            nd->depth = i + 1; // the end of the walk drops exactly what was taken
            return false;
        }
    }
    return true;
}

static bool legitimize_root(nameidata *nd)
{
    if (!nd->root.mnt || (nd->state & STATE_ROOT_GIVEN))
        return true;
    nd->state |= STATE_ROOT_HELD;
    return legitimize_path(nd, &nd->root, nd->root_dentry_seq);
}

bool try_to_unlazy(nameidata *nd)
{
    if (!legitimize_links(nd))
        goto out1;
    if (!legitimize_path(nd, &nd->cur, nd->cur_seq))
        goto out;
    if (!legitimize_root(nd))
        goto out;
    leave_rcu(nd);
    return true;
out1:
    nd->cur.mnt = nullptr;
    nd->cur.dentry = nullptr;
out:
    leave_rcu(nd);
    return false;
}

bool try_to_unlazy_next(nameidata *nd, struct dentry *dentry)
{
    int res;
    if (!legitimize_links(nd))
        goto out2;
    res = __legitimize_mnt(nd->cur.mnt, nd->mount_seq);
    if (res) {
        if (res > 0)
            goto out2;
        goto out1; // held but stale: released at the end of the walk
    }
    if (!lockref_get_not_dead(&nd->cur.dentry->d_lockref))
        goto out1;
    // cur is held now; the one check of the new dentry's seq covers cur too,
    // since child_seq was sampled after cur had been validated
    if (!lockref_get_not_dead(&dentry->d_lockref))
        goto out;
    if (read_seqcount_retry(&dentry->d_seq, nd->child_seq))
        goto out_dput;
    if (!legitimize_root(nd))
        goto out_dput;
    leave_rcu(nd);
    return true;
out2:
    nd->cur.mnt = nullptr;
out1:
    nd->cur.dentry = nullptr;
out:
    leave_rcu(nd);
    return false;
out_dput:
    leave_rcu(nd);
    dput(dentry);
    return false;
}

// ---- one component ----

int d_revalidate(struct dentry *dentry, unsigned int flags)
{
    if (dentry->d_flags & DCACHE_OP_REVALIDATE)
        return dentry->d_op->d_revalidate(dentry, flags);
    return 1;
}

struct dentry *lookup_fast(nameidata *nd)
{
    struct dentry *dentry, *parent = nd->cur.dentry;
    int status;

    if (nd->flags & LOOKUP_RCU) {
        dentry = __d_lookup_rcu(parent, &nd->component, &nd->child_seq);
        if (!dentry) {
            if (!try_to_unlazy(nd))
                return (struct dentry *)ERR_PTR(-ECHILD);
            return nullptr;
        }
        // the parent changed under the lookup
        if (read_seqcount_retry(&parent->d_seq, nd->cur_seq))
            return (struct dentry *)ERR_PTR(-ECHILD);
        status = d_revalidate(dentry, nd->flags);
        if (status > 0)
            return dentry;
        if (!try_to_unlazy_next(nd, dentry))
            return (struct dentry *)ERR_PTR(-ECHILD);
        if (status == -ECHILD)
            status = d_revalidate(dentry, nd->flags);
    } else {
        dentry = __d_lookup(parent, &nd->component);
        if (!dentry)
            return nullptr;
        status = d_revalidate(dentry, nd->flags);
    }
    if (status <= 0) {
        if (!status)
            d_invalidate(dentry);
        dput(dentry);
        return status ? (struct dentry *)ERR_PTR(status) : nullptr;
    }
    return dentry;
}

struct dentry *__lookup_slow(const qstr *name, struct dentry *dir, unsigned int flags)
{
    inode *inode = dir->d_inode;
    wait_queue_head wq;
    init_waitqueue_head(&wq);

    if (IS_DEADDIR(inode))
        return (struct dentry *)ERR_PTR(-ENOENT);
again:
    struct dentry *dentry = d_alloc_parallel(dir, name, &wq);
    if (IS_ERR(dentry))
        return dentry;
    if (!d_in_lookup(dentry)) {
        // another lookup completed the name meanwhile
        int error = d_revalidate(dentry, flags);
        if (error <= 0) {
            if (!error) {
                d_invalidate(dentry);
                dput(dentry);
                goto again;
            }
            dput(dentry);
            dentry = (struct dentry *)ERR_PTR(error);
        }
    } else {
        struct dentry *old = inode->i_op->lookup(inode, dentry, flags);
        d_lookup_done(dentry);
        if (old) {
            dput(dentry);
            dentry = old;
        }
    }
    return dentry;
}

const char *walk_component(nameidata *nd, int step_flags)
{
    if (nd->component_type != COMP_NORMAL) {
        if (!(step_flags & STEP_MORE) && nd->depth)
            put_link(nd);
        return handle_dots(nd, nd->component_type);
    }
    struct dentry *dentry = lookup_fast(nd);
    if (IS_ERR(dentry))
        return (const char *)dentry;
    if (!dentry) {
        inode *dir = nd->cur.dentry->d_inode;
        inode_lock_shared(dir);
        dentry = __lookup_slow(&nd->component, nd->cur.dentry, nd->flags);
        inode_unlock_shared(dir);
        if (IS_ERR(dentry))
            return (const char *)dentry;
    }
    // the last component of a link body: the link is done with
    if (!(step_flags & STEP_MORE) && nd->depth)
        put_link(nd);
    return step_into(nd, step_flags, dentry);
}

// ---- starting ----

const char *path_init(nameidata *nd, unsigned int flags)
{
    const char *s = nd->name->name;

    if ((flags & (LOOKUP_RCU | LOOKUP_CACHED)) == LOOKUP_CACHED)
        return (const char *)ERR_PTR(-EAGAIN);
    if (!*s)
        flags &= ~LOOKUP_RCU;
    if (flags & LOOKUP_RCU)
        rcu_read_lock();
    else
        nd->cur_seq = nd->child_seq = 0;

    nd->flags = flags;
    nd->state |= STATE_JUMPED;
    nd->mount_seq = read_mount_seq();
    nd->rename_seq = read_seqbegin(&rename_lock);
    smp_rmb();

    if (nd->state & STATE_ROOT_GIVEN) {
        struct dentry *root = nd->root.dentry;
        if (*s && !d_can_lookup(root))
            return (const char *)ERR_PTR(-ENOTDIR);
        nd->cur = nd->root;
        nd->cur_inode = root->d_inode;
        if (flags & LOOKUP_RCU) {
            nd->cur_seq = read_seqcount_begin(&root->d_seq);
            nd->root_dentry_seq = nd->cur_seq;
        } else {
            path_get(&nd->cur);
        }
        return s;
    }

    nd->root.mnt = nullptr;
    nd->root.dentry = nullptr;

    if (*s == '/' && !(flags & LOOKUP_IN_ROOT)) {
        int error = nd_jump_root(nd);
        if (error)
            return (const char *)ERR_PTR(error);
        return s;
    }

    if (nd->start_fd == AT_FDCWD) {
        fs_struct *fs = current->fs;
        // a task that runs before the root file system exists has nowhere to start
        if (!fs || !READ_ONCE(fs->pwd.dentry))
            return (const char *)ERR_PTR(-ENOENT);
        if (flags & LOOKUP_RCU) {
            unsigned int seq;
            do {
                seq = read_seqcount_begin(&fs->seq);
                nd->cur = fs->pwd;
                nd->cur_inode = nd->cur.dentry->d_inode;
                nd->cur_seq = read_seqcount_begin(&nd->cur.dentry->d_seq);
            } while (read_seqcount_retry(&fs->seq, seq));
        } else {
            get_fs_pwd(fs, &nd->cur);
            nd->cur_inode = nd->cur.dentry->d_inode;
        }
    } else {
        // no long-term reference: the walk takes its own below
        fd f = fdget_raw((unsigned int)nd->start_fd);
        if (fd_empty(f))
            return (const char *)ERR_PTR(-EBADF);
        struct dentry *dentry = fd_file(f)->f_path.dentry;
        if (*s && !d_can_lookup(dentry)) {
            fdput(f);
            return (const char *)ERR_PTR(-ENOTDIR);
        }
        nd->cur = fd_file(f)->f_path;
        if (flags & LOOKUP_RCU)
            nd->cur_seq = read_seqcount_begin(&dentry->d_seq);
        else
            path_get(&nd->cur);
        nd->cur_inode = dentry->d_inode;
        fdput(f);
    }

    if (flags & LOOKUP_IS_SCOPED) {
        nd->root = nd->cur;
        if (flags & LOOKUP_RCU) {
            nd->root_dentry_seq = nd->cur_seq;
        } else {
            path_get(&nd->root);
            nd->state |= STATE_ROOT_HELD;
        }
    }
    return s;
}

// ---- the components ----

// Search permission on the current directory.
static int may_lookup(user_namespace *ns, nameidata *nd)
{
    if (nd->flags & LOOKUP_RCU) {
        int err = inode_permission(ns, nd->cur_inode, MAY_EXEC | MAY_NOT_BLOCK);
        if (err != -ECHILD || !try_to_unlazy(nd))
            return err;
    }
    return inode_permission(ns, nd->cur_inode, MAY_EXEC);
}

int link_path_walk(const char *name, nameidata *nd)
{
    int depth = 0; // entries of nd->links whose rest-of-name is pending
    if (IS_ERR(name))
        return (int)PTR_ERR(name);
    nd->component_type = COMP_ROOT;
    nd->flags |= LOOKUP_PARENT;
    while (*name == '/')
        name++;
    if (!*name) {
        nd->parent_mode = 0;
        return 0;
    }

    for (;;) {
        user_namespace *ns = nd_userns(nd);
        int err = may_lookup(ns, nd);
        if (err)
            return err;

        u64 hash_len = hash_name(nd->cur.dentry, name);
        int type = COMP_NORMAL;
        if (name[0] == '.') {
            if (hashlen_len(hash_len) == 2 && name[1] == '.') {
                type = COMP_DOTDOT;
                nd->state |= STATE_JUMPED;
            } else if (hashlen_len(hash_len) == 1) {
                type = COMP_DOT;
            }
        }
        if (type == COMP_NORMAL) {
            struct dentry *parent = nd->cur.dentry;
            nd->state &= ~STATE_JUMPED;
            if (parent->d_flags & DCACHE_OP_HASH) {
                qstr this_name;
                this_name.hash_len = hash_len;
                this_name.name = (const unsigned char *)name;
                err = parent->d_op->d_hash(parent, &this_name);
                if (err < 0)
                    return err;
                hash_len = this_name.hash_len;
                name = (const char *)this_name.name;
            }
        }

        nd->component.hash_len = hash_len;
        nd->component.name = (const unsigned char *)name;
        nd->component_type = type;

        name += hashlen_len(hash_len);
        const char *link;
        bool last = !*name;
        if (!last) {
            while (*name == '/')
                name++;
            last = !*name;
        }
        if (last) {
            if (!depth) {
                nd->parent_owner = i_uid_into_mnt(ns, nd->cur_inode);
                nd->parent_mode = nd->cur_inode->i_mode;
                nd->flags &= ~LOOKUP_PARENT;
                return 0;
            }
            // the last component of a link body: continue after the link
            name = nd->links[--depth].name;
            link = walk_component(nd, 0);
        } else {
            link = walk_component(nd, STEP_MORE);
        }
        if (link) {
            if (IS_ERR(link))
                return (int)PTR_ERR(link);
            nd->links[depth++].name = name;
            name = link;
            continue;
        }
        if (!d_can_lookup(nd->cur.dentry)) {
            if ((nd->flags & LOOKUP_RCU) && !try_to_unlazy(nd))
                return -ECHILD;
            return -ENOTDIR;
        }
    }
}

// ---- finishing ----

int complete_walk(nameidata *nd)
{
    if (nd->flags & LOOKUP_RCU) {
        // the root was never referenced: forget it unless it is needed
        if (!(nd->state & STATE_ROOT_GIVEN) && !(nd->flags & LOOKUP_IS_SCOPED)) {
            nd->root.mnt = nullptr;
            nd->root.dentry = nullptr;
        }
        nd->flags &= ~LOOKUP_CACHED;
        if (!try_to_unlazy(nd))
            return -ECHILD;
    }
    // a rename or a mount move may have carried a scoped walk outside
    if ((nd->flags & LOOKUP_IS_SCOPED) && !path_is_under(&nd->cur, &nd->root))
        return -EXDEV;

    if (!(nd->state & STATE_JUMPED))
        return 0;
    struct dentry *dentry = nd->cur.dentry;
    if (!(dentry->d_flags & DCACHE_OP_WEAK_REVALIDATE))
        return 0;
    int status = dentry->d_op->d_weak_revalidate(dentry, nd->flags);
    if (status > 0)
        return 0;
    return status ? status : -ESTALE;
}

// The last component of a whole-name walk.
static const char *lookup_last(nameidata *nd)
{
    // a trailing slash: follow a link and insist on a directory
    if (nd->component_type == COMP_NORMAL && nd->component.name[nd->component.len])
        nd->flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
    return walk_component(nd, STEP_TRAILING);
}

int path_lookupat(nameidata *nd, unsigned int flags, struct path *path)
{
    const char *s = path_init(nd, flags);
    int err;

    if ((flags & LOOKUP_DOWN) && !IS_ERR(s)) {
        err = handle_lookup_down(nd);
        if (err < 0)
            s = (const char *)ERR_PTR(err);
    }
    while (!(err = link_path_walk(s, nd)) && (s = lookup_last(nd)) != nullptr)
        ;
    if (!err && (nd->flags & LOOKUP_MOUNTPOINT)) {
        err = handle_lookup_down(nd);
        nd->state &= ~STATE_JUMPED; // no weak revalidation for this case
    }
    if (!err)
        err = complete_walk(nd);
    if (!err && (nd->flags & LOOKUP_DIRECTORY) && !d_can_lookup(nd->cur.dentry))
        err = -ENOTDIR;
    if (!err) {
        *path = nd->cur;
        nd->cur.mnt = nullptr;
        nd->cur.dentry = nullptr;
    }
    terminate_walk(nd);
    return err;
}

static int path_parentat(nameidata *nd, unsigned int flags, struct path *parent)
{
    const char *s = path_init(nd, flags);
    int err = link_path_walk(s, nd);
    if (!err)
        err = complete_walk(nd);
    if (!err) {
        *parent = nd->cur;
        nd->cur.mnt = nullptr;
        nd->cur.dentry = nullptr;
    }
    terminate_walk(nd);
    return err;
}

// The retries: lock-free first, then with references, then once more
// trusting no cached state. Each run starts from the link budget the walk
// was entered with, so a failed run's links are not counted twice.
int filename_lookup(int dfd, filename *name, unsigned int flags, struct path *path,
                    const struct path *root)
{
    if (IS_ERR(name))
        return (int)PTR_ERR(name);
    nameidata nd;
    set_nameidata(&nd, dfd, name, root);
    int base = nd.links_followed;
    int retval = path_lookupat(&nd, flags | LOOKUP_RCU, path);
    if (retval == -ECHILD) {
        nd.links_followed = base;
        retval = path_lookupat(&nd, flags, path);
    }
    if (retval == -ESTALE) {
        nd.links_followed = base;
        retval = path_lookupat(&nd, flags | LOOKUP_REVAL, path);
    }
    // FIXME: record the name with the audit subsystem once it exists.
    restore_nameidata();
    return retval;
}

int __filename_parentat(int dfd, filename *name, unsigned int flags, struct path *parent,
                        qstr *last, int *type, const struct path *root)
{
    if (IS_ERR(name))
        return (int)PTR_ERR(name);
    nameidata nd;
    set_nameidata(&nd, dfd, name, root);
    int base = nd.links_followed;
    int retval = path_parentat(&nd, flags | LOOKUP_RCU, parent);
    if (retval == -ECHILD) {
        nd.links_followed = base;
        retval = path_parentat(&nd, flags, parent);
    }
    if (retval == -ESTALE) {
        nd.links_followed = base;
        retval = path_parentat(&nd, flags | LOOKUP_REVAL, parent);
    }
    if (!retval) {
        *last = nd.component;
        *type = nd.component_type;
        // FIXME: record the parent with the audit subsystem once it exists.
    }
    restore_nameidata();
    return retval;
}
