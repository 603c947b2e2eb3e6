// Lookup entry points: whole names by kernel string or user pointer, to the
// object or to its parent, the preparation of a creation, and lookups of
// one component below a known directory.
//
// Locking: filename_create and kern_path_locked return with the parent
// directory's i_rwsem held exclusively; the unlocked single-component forms
// take it shared around the file system's lookup only.
#include "namei_internal.h"
#include <ovrel/bug.h>
#include <ovrel/user_namespace.h>

// ---- whole names ----

int kern_path(const char *name, unsigned int flags, struct path *path)
{
    filename *fn = getname_kernel(name);
    int ret = filename_lookup(AT_FDCWD, fn, flags, path, nullptr);
    putname(fn);
    return ret;
}

// The flags serve twice, for copying the name in and for the walk; empty goes only to
// getname_flags, which sees the user string.
int user_path_at_empty(int dfd, const char __user *name, unsigned int flags, struct path *path,
                       int *empty)
{
    filename *fn = getname_flags(name, (int)flags, empty);
    int ret = filename_lookup(dfd, fn, flags, path, nullptr);
    putname(fn);
    return ret;
}

int vfs_path_lookup(struct dentry *dentry, vfsmount *mnt, const char *name, unsigned int flags,
                    struct path *path)
{
    struct path root = {mnt, dentry};
    filename *fn = getname_kernel(name);
    // the given (mount, dentry) is both the root and the start of relative names
    int ret = filename_lookup(AT_FDCWD, fn, flags, path, &root);
    putname(fn);
    return ret;
}

// The caller keeps ownership of name: unlike the wrappers that build their own filename, this one
// does not call putname. A successful result leaves a reference in parent, and last points into
// the string of name, so name must outlive it.
int vfs_path_parent_lookup(filename *name, unsigned int flags, struct path *parent, qstr *last,
                           int *type, const struct path *root)
{
    return __filename_parentat(AT_FDCWD, name, flags, parent, last, type, root);
}

// On success the caller owns the returned dentry, the reference in parent and the directory lock;
// on error none of them is held. The dentry may be negative, since nothing here tests for an
// inode.
struct dentry *kern_path_locked(const char *name, struct path *parent)
{
    filename *fn = getname_kernel(name);
    qstr last;
    int type;
    int error = __filename_parentat(AT_FDCWD, fn, 0, parent, &last, &type, nullptr);
    struct dentry *d;
    if (error) {
        d = (struct dentry *)ERR_PTR(error);
        goto out;
    }
    // A name ending in "..", such as "a/..", has no last component that could be looked up as an
    // entry of parent, so the reference is dropped and -EINVAL returned.
    if (type != COMP_NORMAL) {
        path_put(parent);
        d = (struct dentry *)ERR_PTR(-EINVAL);
        goto out;
    }
    inode_lock_nested(parent->dentry->d_inode, I_MUTEX_PARENT);
    d = lookup_one_qstr_excl(&last, parent->dentry, 0);
    if (IS_ERR(d)) {
        inode_unlock(parent->dentry->d_inode);
        path_put(parent);
    }
// last.name points into the string of fn, so the name can be released only after the lookup has
// used it.
out:
    putname(fn);
    return d;
}

// Differs from kern_path_locked in returning with no lock held, so the entry may change as soon as
// the caller has it. The walk fills the local p, copied out on success only, which leaves *parent
// untouched on every error.
struct dentry *kern_path_parent(const char *name, struct path *parent)
{
    filename *fn = getname_kernel(name);
    qstr last;
    int type;
    struct path p;
    struct dentry *d;
    int error = __filename_parentat(AT_FDCWD, fn, 0, &p, &last, &type, nullptr);
    if (error) {
        d = (struct dentry *)ERR_PTR(error);
        goto out;
    }
    if (type != COMP_NORMAL) {
        path_put(&p);
        d = (struct dentry *)ERR_PTR(-EINVAL);
        goto out;
    }
    d = lookup_one_unlocked(&init_user_ns, (const char *)last.name, p.dentry, (int)last.len);
    if (IS_ERR(d)) {
        path_put(&p);
        goto out;
    }
    *parent = p;
out:
    putname(fn);
    return d;
}

// ---- creation ----

struct dentry *filename_create(int dfd, filename *name, struct path *path,
                               unsigned int lookup_flags)
{
    // Only LOOKUP_DIRECTORY and LOOKUP_REVAL are taken from lookup_flags; other bits have no
    // effect here.
    bool want_dir = lookup_flags & LOOKUP_DIRECTORY;
    unsigned int reval_flag = lookup_flags & LOOKUP_REVAL;
    unsigned int create_flags = LOOKUP_CREATE | LOOKUP_EXCL;
    qstr last;
    int type;
    struct dentry *dentry;

    int error = __filename_parentat(dfd, name, reval_flag, path, &last, &type, nullptr);
    if (error)
        return (struct dentry *)ERR_PTR(error);
    // creating "." or "/": the object exists
    if (type != COMP_NORMAL) {
        path_put(path);
        return (struct dentry *)ERR_PTR(-EEXIST);
    }
    // a refused write access is reported only if nothing else is wrong
    int err2 = mnt_want_write(path->mnt);
    // a trailing slash on a name that is not to be a directory gets no
    // creation intent: it can only name something existing
    if (last.name[last.len] && !want_dir)
        create_flags = 0;
    // Write access is requested before the directory lock is taken, and done_path_create releases
    // the two in the opposite order. Keep this order in both places.
    inode_lock_nested(path->dentry->d_inode, I_MUTEX_PARENT);
    // For "a/b/", last.len is 1 and last.name[1] is '/'. With want_dir the creation intent stays;
    // without it create_flags is 0, and the result is -EEXIST if b exists, -ENOENT if not.
    dentry = lookup_one_qstr_excl(&last, path->dentry, reval_flag | create_flags);
    if (IS_ERR(dentry))
        goto unlock;

    // The order of the tests decides which error wins: an existing name on a read-only mount gives
    // -EEXIST, not the write error.
    error = -EEXIST;
    if (d_is_positive(dentry))
        goto fail;
    if (!create_flags) {
        error = -ENOENT;
        goto fail;
    }
    if (err2) {
        error = err2;
        goto fail;
    }
    // Success leaves four things held: the dentry, the directory lock, write access to the mount
    // and the path. done_path_create gives back all four.
    return dentry;
fail:
    dput(dentry);
    dentry = (struct dentry *)ERR_PTR(error);
// A failed lookup enters here, past the dput, because dentry is then an error pointer.
unlock:
    inode_unlock(path->dentry->d_inode);
    if (!err2)
        mnt_drop_write(path->mnt);
    path_put(path);
    return dentry;
}

struct dentry *kern_path_create(int dfd, const char *name, struct path *path,
                                unsigned int lookup_flags)
{
    filename *fn = getname_kernel(name);
    struct dentry *res = IS_ERR(fn) ? (struct dentry *)fn : filename_create(dfd, fn, path, lookup_flags);
    // Also reached when fn is an error pointer, in which case res carries that same error.
    putname(fn);
    return res;
}

struct dentry *user_path_create(int dfd, const char __user *name, struct path *path,
                                unsigned int lookup_flags)
{
    filename *fn = getname(name);
    struct dentry *res = IS_ERR(fn) ? (struct dentry *)fn : filename_create(dfd, fn, path, lookup_flags);
    putname(fn);
    return res;
}

// The path goes last, because the unlock and the write release still reach the inode and the mount
// through it.
void done_path_create(struct path *path, struct dentry *dentry)
{
    dput(dentry);
    inode_unlock(path->dentry->d_inode);
    mnt_drop_write(path->mnt);
    path_put(path);
}

// ---- one component ----

struct dentry *lookup_dcache(const qstr *name, struct dentry *dir, unsigned int flags)
{
    struct dentry *dentry = d_lookup(dir, name);
    if (dentry) {
        // A positive result means the entry is still valid. 0 means stale: it is invalidated and
        // nullptr returned, as if never cached, so callers do a real lookup. A negative value such
        // as -EIO becomes an error pointer, and the entry is not invalidated.
        int error = d_revalidate(dentry, flags);
        if (error <= 0) {
            if (!error)
                d_invalidate(dentry);
            dput(dentry);
            return error ? (struct dentry *)ERR_PTR(error) : nullptr;
        }
    }
    return dentry;
}

// The caller must hold base's inode lock exclusively: nothing between the cache miss and d_alloc
// stops a second caller from adding the same name.
struct dentry *lookup_one_qstr_excl(const qstr *name, struct dentry *base, unsigned int flags)
{
    struct dentry *dentry = lookup_dcache(name, base, flags);
    if (dentry)
        return dentry;
    inode *dir = base->d_inode;
    // The directory may have been removed while the caller waited for its lock.
    if (IS_DEADDIR(dir))
        return (struct dentry *)ERR_PTR(-ENOENT);
    dentry = d_alloc(base, name);
    if (!dentry)
        return (struct dentry *)ERR_PTR(-ENOMEM);
    // The file system returns null when it used the dentry passed in. Anything else, another
    // dentry or an error pointer, replaces the new one, whose reference is dropped.
    struct dentry *old = dir->i_op->lookup(dir, dentry, flags);
    if (old) {
        dput(dentry);
        dentry = old;
    }
    return dentry;
}

// Fills this_name for a component below base and checks search permission.
static int lookup_one_common(user_namespace *mnt_userns, const char *name, struct dentry *base,
                             int len, qstr *this_name)
{
    this_name->name = (const unsigned char *)name;
    this_name->len = (u32)len;
    this_name->hash = full_name_hash(base, name, (unsigned int)len);
    if (!len)
        return -EACCES;
    // Only a single real component passes: "." and ".." are refused, "..." has length 3 and goes
    // on, and "a/b" fails in the loop at i = 1.
    if (name[0] == '.' && (len == 1 || (len == 2 && name[1] == '.')))
        return -EACCES;
    for (int i = 0; i < len; i++) {
        char c = name[i];
        if (c == '/' || c == '\0')
            return -EACCES;
    }
    // A file system with its own hash replaces the default one, which must happen before any cache
    // search with this_name.
    if (base->d_flags & DCACHE_OP_HASH) {
        int err = base->d_op->d_hash(base, this_name);
        if (err < 0)
            return err;
    }
    return inode_permission(mnt_userns, base->d_inode, MAY_EXEC);
}

static void check_parent_locked(struct dentry *base)
{
    WARN_ON_ONCE(!inode_is_locked(base->d_inode));
}

// Returns nullptr when no usable entry is cached; the directory's lookup operation is not called.
struct dentry *try_lookup_one_len(const char *name, struct dentry *base, int len)
{
    qstr this_name;
    check_parent_locked(base);
    int err = lookup_one_common(&init_user_ns, name, base, len, &this_name);
    if (err)
        return (struct dentry *)ERR_PTR(err);
    return lookup_dcache(&this_name, base, 0);
}

struct dentry *lookup_one(user_namespace *mnt_userns, const char *name, struct dentry *base, int len)
{
    qstr this_name;
    check_parent_locked(base);
    int err = lookup_one_common(mnt_userns, name, base, len, &this_name);
    if (err)
        return (struct dentry *)ERR_PTR(err);
    struct dentry *dentry = lookup_dcache(&this_name, base, 0);
    // Only a miss goes on to the file system; an error pointer from lookup_dcache is not null and
    // is returned as it is.
    return dentry ? dentry : __lookup_slow(&this_name, base, 0);
}

struct dentry *lookup_one_len(const char *name, struct dentry *base, int len)
{
    return lookup_one(&init_user_ns, name, base, len);
}

struct dentry *lookup_one_unlocked(user_namespace *mnt_userns, const char *name,
                                   struct dentry *base, int len)
{
    qstr this_name;
    int err = lookup_one_common(mnt_userns, name, base, len, &this_name);
    if (err)
        return (struct dentry *)ERR_PTR(err);
    struct dentry *ret = lookup_dcache(&this_name, base, 0);
    if (!ret) {
        inode *dir = base->d_inode;
        inode_lock_shared(dir);
        ret = __lookup_slow(&this_name, base, 0);
        inode_unlock_shared(dir);
    }
    return ret;
}

struct dentry *lookup_one_len_unlocked(const char *name, struct dentry *base, int len)
{
    return lookup_one_unlocked(&init_user_ns, name, base, len);
}

struct dentry *lookup_one_positive_unlocked(user_namespace *mnt_userns, const char *name,
                                            struct dentry *base, int len)
{
    struct dentry *ret = lookup_one_unlocked(mnt_userns, name, base, len);
    // The acquire load makes d_inode visible to a caller once the flags say positive. Without the
    // directory lock a negative entry could turn positive at any moment, so it is reported as
    // -ENOENT instead.
    if (!IS_ERR(ret) && d_flags_negative(smp_load_acquire(&ret->d_flags))) {
        dput(ret);
        ret = (struct dentry *)ERR_PTR(-ENOENT);
    }
    return ret;
}

struct dentry *lookup_positive_unlocked(const char *name, struct dentry *base, int len)
{
    return lookup_one_positive_unlocked(&init_user_ns, name, base, len);
}

int path_pts(struct path *path)
{
    struct dentry *parent = dget_parent(path->dentry);
    vfsmount *mnt = path->mnt;
    // ".." may not leave a bind mount through a disconnected path
    if (mnt->mnt_root != mnt->mnt_sb->s_root && !is_subdir(parent, mnt->mnt_root)) {
        dput(parent);
        return -ENOENT;
    }
    // From here path owns parent in place of its old dentry. A later -ENOENT therefore leaves path
    // on the parent directory, still holding a reference the caller must put.
    dput(path->dentry);
    path->dentry = parent;
    qstr this_name = QSTR_INIT("pts", 3);
    // This searches the dentry cache only, so a "pts" entry that is not cached counts as absent.
    struct dentry *child = d_hash_and_lookup(parent, &this_name);
    if (IS_ERR_OR_NULL(child))
        return -ENOENT;
    path->dentry = child;
    dput(parent);
    // whatever is mounted on "pts" (an error leaves the path at the entry)
    (void)follow_down(path);
    return 0;
}
