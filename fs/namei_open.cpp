// Open-time resolution: the path walk plus the last stretch of an open,
// which may create the file, hand the whole step to a file system that
// opens atomically, check and truncate, or make an unnamed temporary file.
//
// Locking: the directory's i_rwsem is held (exclusively with O_CREAT,
// shared otherwise) only across the lookup-or-create, never across the
// opening or the truncation. Mount write access is taken before it and
// dropped after it.
#include "namei_internal.h"
#include <ovrel/bug.h>
#include <ovrel/cred.h>
#include <ovrel/file.h>
#include <ovrel/fs_struct.h>
#include <ovrel/sched.h>

// The not-set marker an atomic open leaves in the file's dentry until the
// file system fills it in.
#define DENTRY_NOT_SET ((struct dentry *)~0UL)

// Write access to an inode (refused while it is being executed).
static int namei_get_write_access(inode *inode)
{
    int v = atomic_read(&inode->i_writecount);
    do {
        if (v < 0)
            return -ETXTBSY;
    } while (!__atomic_compare_exchange_n(&inode->i_writecount.counter, &v, v + 1, false,
                                          __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
    return 0;
}
static void namei_put_write_access(inode *inode) { atomic_dec(&inode->i_writecount); }

// Creation check of an open: the ids must be storable and the directory writable.
static int may_o_create(user_namespace *mnt_userns, const struct path *dir, struct dentry *dentry,
                        umode_t mode)
{
    // FIXME: the security modules' path-create-node and inode-create hooks
    // are asked here once the security framework has them.
    (void)dentry;
    (void)mode;
    if (!fsuidgid_has_mapping(dir->dentry->d_sb, mnt_userns))
        return -EOVERFLOW;
    return inode_permission(mnt_userns, dir->dentry->d_inode, MAY_WRITE | MAY_EXEC);
}

// Hands the lookup-or-create to the file system's atomic_open.
static struct dentry *atomic_open(nameidata *nd, struct dentry *dentry, file *file, int open_flag,
                                  umode_t mode)
{
    inode *dir = nd->cur.dentry->d_inode;
    if (nd->flags & LOOKUP_DIRECTORY)
        open_flag |= O_DIRECTORY;
    file->f_path.dentry = DENTRY_NOT_SET;
    file->f_path.mnt = nd->cur.mnt;
    int acc = open_flag & O_ACCMODE;
    int error = dir->i_op->atomic_open(dir, dentry, file,
                                       (unsigned int)(acc == 3 ? (open_flag & ~O_ACCMODE) | O_RDWR
                                                               : open_flag),
                                       mode);
    d_lookup_done(dentry);
    if (!error) {
        if (file->f_mode & FMODE_OPENED) {
            if (file->f_path.dentry != dentry) {
                dput(dentry);
                dentry = dget(file->f_path.dentry);
            }
        } else if (WARN_ON(file->f_path.dentry == DENTRY_NOT_SET)) {
            error = -EIO;
        } else {
            if (file->f_path.dentry) {
                dput(dentry);
                dentry = file->f_path.dentry;
            }
            if (d_is_negative(dentry))
                error = -ENOENT;
        }
    }
    if (error) {
        dput(dentry);
        dentry = (struct dentry *)ERR_PTR(error);
    }
    return dentry;
}

// The lookup-or-create of the last component with the directory locked.
static struct dentry *lookup_open(nameidata *nd, file *file, const open_flags *op, bool got_write)
{
    user_namespace *mnt_userns = mnt_user_ns(nd->cur.mnt);
    struct dentry *dir = nd->cur.dentry;
    inode *dir_inode = dir->d_inode;
    int open_flag = op->open_flag;
    struct dentry *dentry;
    int error, create_error = 0;
    umode_t mode = op->mode;
    wait_queue_head wq;
    init_waitqueue_head(&wq);

    if (IS_DEADDIR(dir_inode))
        return (struct dentry *)ERR_PTR(-ENOENT);

    file->f_mode &= ~FMODE_CREATED;
    dentry = d_lookup(dir, &nd->component);
    for (;;) {
        if (!dentry) {
            dentry = d_alloc_parallel(dir, &nd->component, &wq);
            if (IS_ERR(dentry))
                return dentry;
        }
        if (d_in_lookup(dentry))
            break;
        error = d_revalidate(dentry, nd->flags);
        if (error > 0)
            break;
        if (error)
            goto out_dput;
        d_invalidate(dentry);
        dput(dentry);
        dentry = nullptr;
    }
    if (dentry->d_inode)
        return dentry; // an existing file: the open step opens it

    // without write access O_TRUNC cannot apply to a file created here
    if (!got_write)
        open_flag &= ~O_TRUNC;
    if (open_flag & O_CREAT) {
        if (open_flag & O_EXCL)
            open_flag &= ~O_TRUNC;
        mode = vfs_prepare_mode(mnt_userns, dir_inode, mode, mode, mode);
        if (got_write)
            create_error = may_o_create(mnt_userns, &nd->cur, dentry, mode);
        else
            create_error = -EROFS;
    }
    if (create_error)
        open_flag &= ~O_CREAT;

    if (dir_inode->i_op->atomic_open) {
        dentry = atomic_open(nd, dentry, file, open_flag, mode);
        if (create_error && dentry == (struct dentry *)ERR_PTR(-ENOENT))
            dentry = (struct dentry *)ERR_PTR(create_error);
        return dentry;
    }

    if (d_in_lookup(dentry)) {
        struct dentry *res = dir_inode->i_op->lookup(dir_inode, dentry, nd->flags);
        d_lookup_done(dentry);
        if (res) {
            if (IS_ERR(res)) {
                error = (int)PTR_ERR(res);
                goto out_dput;
            }
            dput(dentry);
            dentry = res;
        }
    }

    if (!dentry->d_inode && (open_flag & O_CREAT)) {
        file->f_mode |= FMODE_CREATED;
        // FIXME: the child is recorded for audit as created once audit exists.
        if (!dir_inode->i_op->create) {
            error = -EACCES;
            goto out_dput;
        }
        error = dir_inode->i_op->create(mnt_userns, dir_inode, dentry, mode, open_flag & O_EXCL);
        if (error)
            goto out_dput;
    }
    // a missing file the caller may not create reports why, not -ENOENT
    if (create_error && !dentry->d_inode) {
        error = create_error;
        goto out_dput;
    }
    return dentry;

out_dput:
    dput(dentry);
    return (struct dentry *)ERR_PTR(error);
}

// The last component of an open: null when done, or a link text to walk.
static const char *open_last_lookups(nameidata *nd, file *file, const open_flags *op)
{
    struct dentry *dir = nd->cur.dentry;
    int open_flag = op->open_flag;
    bool got_write = false;
    struct dentry *dentry;
    const char *res;

    nd->flags |= (unsigned int)op->intent;

    if (nd->component_type != COMP_NORMAL) {
        if (nd->depth)
            put_link(nd);
        return handle_dots(nd, nd->component_type);
    }

    if (!(open_flag & O_CREAT)) {
        if (nd->component.name[nd->component.len])
            nd->flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
        dentry = lookup_fast(nd);
        if (IS_ERR(dentry))
            return (const char *)dentry;
        if (dentry)
            goto finish_lookup;
        // lookup_fast left RCU mode: the walk holds references now
    } else {
        if ((nd->flags & LOOKUP_RCU) && !try_to_unlazy(nd))
            return (const char *)ERR_PTR(-ECHILD);
        // FIXME: the directory is recorded for audit as a parent once audit exists.
        if (nd->component.name[nd->component.len])
            return (const char *)ERR_PTR(-EISDIR);
    }

    if (open_flag & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR))
        got_write = !mnt_want_write(nd->cur.mnt);
    if (open_flag & O_CREAT)
        inode_lock(dir->d_inode);
    else
        inode_lock_shared(dir->d_inode);
    dentry = lookup_open(nd, file, op, got_write);
    // FIXME: a created file is announced to the notification subsystem here
    // once it exists.
    if (open_flag & O_CREAT)
        inode_unlock(dir->d_inode);
    else
        inode_unlock_shared(dir->d_inode);
    if (got_write)
        mnt_drop_write(nd->cur.mnt);
    if (IS_ERR(dentry))
        return (const char *)dentry;

    if (file->f_mode & (FMODE_OPENED | FMODE_CREATED)) {
        dput(nd->cur.dentry);
        nd->cur.dentry = dentry;
        return nullptr;
    }

finish_lookup:
    if (nd->depth)
        put_link(nd);
    res = step_into(nd, STEP_TRAILING, dentry);
    if (res)
        nd->flags &= ~(LOOKUP_OPEN | LOOKUP_CREATE | LOOKUP_EXCL);
    return res;
}

// Truncation at open: the caller holds mount write access.
static int handle_truncate(user_namespace *mnt_userns, file *filp)
{
    const struct path *path = &filp->f_path;
    inode *inode = path->dentry->d_inode;
    int error = namei_get_write_access(inode);
    if (error)
        return error;
    // FIXME: the security modules' path-truncate hook is asked here once it exists.
    error = do_truncate(mnt_userns, path->dentry, 0, ATTR_MTIME | ATTR_CTIME | ATTR_OPEN, filp);
    namei_put_write_access(inode);
    return error;
}

// The open step, with the walk at the final object.
static int do_open(nameidata *nd, file *file, const open_flags *op)
{
    user_namespace *mnt_userns;
    int open_flag = op->open_flag;
    bool do_truncate_it;
    int acc_mode;
    int error;

    if (!(file->f_mode & (FMODE_OPENED | FMODE_CREATED))) {
        error = complete_walk(nd);
        if (error)
            return error;
    }
    // FIXME: the object is recorded for audit once audit exists.
    mnt_userns = mnt_user_ns(nd->cur.mnt);
    if (open_flag & O_CREAT) {
        if ((open_flag & O_EXCL) && !(file->f_mode & FMODE_CREATED))
            return -EEXIST;
        if (d_is_dir(nd->cur.dentry))
            return -EISDIR;
        error = may_create_in_sticky(mnt_userns, nd->parent_mode, nd->parent_owner,
                                     nd->cur.dentry->d_inode);
        if (error)
            return error;
    }
    if ((nd->flags & LOOKUP_DIRECTORY) && !d_can_lookup(nd->cur.dentry))
        return -ENOTDIR;

    do_truncate_it = false;
    acc_mode = op->acc_mode;
    if (file->f_mode & FMODE_CREATED) {
        // a file this open created needs no write check and no truncation
        open_flag &= ~O_TRUNC;
        acc_mode = 0;
    } else if (d_is_reg(nd->cur.dentry) && (open_flag & O_TRUNC)) {
        error = mnt_want_write(nd->cur.mnt);
        if (error)
            return error;
        do_truncate_it = true;
    }
    error = may_open(mnt_userns, &nd->cur, acc_mode, open_flag);
    if (!error && !(file->f_mode & FMODE_OPENED))
        error = vfs_open(&nd->cur, file);
    // FIXME: the integrity-measurement file check runs here once it exists.
    if (!error && do_truncate_it)
        error = handle_truncate(mnt_userns, file);
    if (WARN_ON(error > 0))
        error = -EINVAL;
    if (do_truncate_it)
        mnt_drop_write(nd->cur.mnt);
    return error;
}

int vfs_tmpfile(user_namespace *mnt_userns, const struct path *parentpath, file *file, umode_t mode)
{
    struct dentry *dir = parentpath->dentry;
    inode *dir_inode = dir->d_inode;
    int error = inode_permission(mnt_userns, dir_inode, MAY_WRITE | MAY_EXEC);
    if (error)
        return error;
    if (!dir_inode->i_op->tmpfile)
        return -EOPNOTSUPP;
    struct dentry *child = d_alloc(dir, &slash_name);
    if (!child)
        return -ENOMEM;
    file->f_path.mnt = parentpath->mnt;
    file->f_path.dentry = child;
    mode = vfs_prepare_mode(mnt_userns, dir_inode, mode, mode, mode);
    error = dir_inode->i_op->tmpfile(mnt_userns, dir_inode, file, mode);
    dput(child);
    if (error)
        return error;
    // the new inode needs no other permission check
    error = may_open(mnt_userns, &file->f_path, 0, (int)file->f_flags);
    if (error)
        return error;
    inode *inode = file_inode(file);
    if (!(file->f_flags & O_EXCL)) {
        // it may be given a name later with a hard link
        spin_lock(&inode->i_lock);
        inode->i_state |= I_RELINKABLE;
        spin_unlock(&inode->i_lock);
    }
    // FIXME: the integrity-measurement subsystem is told of the new file once it exists.
    return 0;
}

file *vfs_tmpfile_open(user_namespace *mnt_userns, const struct path *parentpath, umode_t mode,
                       int open_flag, const cred *cred)
{
    file *file = alloc_empty_file_noaccount(open_flag, cred);
    if (IS_ERR(file))
        return file;
    int error = vfs_tmpfile(mnt_userns, parentpath, file, mode);
    if (error) {
        fput(file);
        file = (struct file *)ERR_PTR(error);
    }
    return file;
}

static int do_tmpfile(nameidata *nd, unsigned int flags, const open_flags *op, file *file)
{
    struct path path;
    int error = path_lookupat(nd, flags | LOOKUP_DIRECTORY, &path);
    if (error)
        return error;
    error = mnt_want_write(path.mnt);
    if (!error) {
        error = vfs_tmpfile(mnt_user_ns(path.mnt), &path, file, op->mode);
        // FIXME: the new dentry is recorded for audit once audit exists.
        mnt_drop_write(path.mnt);
    }
    path_put(&path);
    return error;
}

static int do_o_path(nameidata *nd, unsigned int flags, file *file)
{
    struct path path;
    int error = path_lookupat(nd, flags, &path);
    if (!error) {
        // FIXME: the object is recorded for audit once audit exists.
        error = vfs_open(&path, file);
        path_put(&path);
    }
    return error;
}

static file *path_openat(nameidata *nd, const open_flags *op, unsigned int flags)
{
    file *file = alloc_empty_file(op->open_flag, current_cred());
    int error;

    if (IS_ERR(file))
        return file;
    if (file->f_flags & __O_TMPFILE) {
        error = do_tmpfile(nd, flags, op, file);
    } else if (file->f_flags & O_PATH) {
        error = do_o_path(nd, flags, file);
    } else {
        const char *s = path_init(nd, flags);
        while (!(error = link_path_walk(s, nd)) && (s = open_last_lookups(nd, file, op)) != nullptr)
            ;
        if (!error)
            error = do_open(nd, file, op);
        terminate_walk(nd);
    }
    if (!error) {
        if (file->f_mode & FMODE_OPENED)
            return file;
        WARN_ON(1);
        error = -EINVAL;
    }
    fput(file);
    if (error == -EOPENSTALE)
        error = (flags & LOOKUP_RCU) ? -ECHILD : -ESTALE;
    return (struct file *)ERR_PTR(error);
}

file *do_filp_open(int dfd, filename *pathname, const open_flags *op)
{
    nameidata nd;
    unsigned int flags = (unsigned int)op->lookup_flags;
    set_nameidata(&nd, dfd, pathname, nullptr);
    int base = nd.links_followed;
    file *filp = path_openat(&nd, op, flags | LOOKUP_RCU);
    if (filp == (file *)ERR_PTR(-ECHILD)) {
        nd.links_followed = base;
        filp = path_openat(&nd, op, flags);
    }
    if (filp == (file *)ERR_PTR(-ESTALE)) {
        nd.links_followed = base;
        filp = path_openat(&nd, op, flags | LOOKUP_REVAL);
    }
    restore_nameidata();
    return filp;
}

file *do_file_open_root(const struct path *root, const char *name, const open_flags *op)
{
    nameidata nd;
    unsigned int flags = (unsigned int)op->lookup_flags;

    if (d_is_symlink(root->dentry) && (op->intent & LOOKUP_OPEN))
        return (file *)ERR_PTR(-ELOOP);
    filename *fn = getname_kernel(name);
    if (IS_ERR(fn))
        return (file *)fn;
    set_nameidata(&nd, -1, fn, root);
    int base = nd.links_followed;
    file *filp = path_openat(&nd, op, flags | LOOKUP_RCU);
    if (filp == (file *)ERR_PTR(-ECHILD)) {
        nd.links_followed = base;
        filp = path_openat(&nd, op, flags);
    }
    if (filp == (file *)ERR_PTR(-ESTALE)) {
        nd.links_followed = base;
        filp = path_openat(&nd, op, flags | LOOKUP_REVAL);
    }
    restore_nameidata();
    putname(fn);
    return filp;
}
