// kernfs inodes: the attribute record of a node (owner, times, extended
// attributes), inodes made from nodes and kept in step with them, and the
// permission, attribute and extended-attribute operations.
//
// Locking: attribute records are made under kernfs_iattr_mutex; changes
// run under the write side of the root's kernfs_rwsem, inode refreshes
// under its read side plus the inode's i_lock.
#include "kernfs-internal.h"
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/errno.h>
#include <ovrel/libfs.h>
#include <ovrel/stat.h>
#include <ovrel/pagemap.h>
#include <ovrel/timekeeping.h>
#include <ovrel/user_namespace.h>
#include <ovrel/bug.h>
#include <uapi/ovrel/xattr.h>

// Backs the node tree with VFS inodes, the node being the master copy. kernfs_get_inode ties an
// inode to its node through i_private and a node reference, which kernfs_evict_inode gives back.
// Changes go into the node or its lazily made attribute record, and kernfs_refresh_inode copies
// them to the inode before a stat or permission check is answered. Extended attributes live in
// that record too; the handler table at the end routes them by prefix, and those set under "user."
// are counted against limits. The mutex stops two callers from each making a record for one node.
static DEFINE_MUTEX(kernfs_iattr_mutex);

static const inode_operations kernfs_iops = {
    .permission = kernfs_iop_permission,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .listxattr = kernfs_iop_listxattr,
};

// Returns the record, or null when there is none and alloc is false or memory ran out. A failed
// allocation leaves kn->iattr null, so a later call can try again.
static kernfs_iattrs *__kernfs_iattrs(kernfs_node *kn, bool alloc)
{
    mutex_lock(&kernfs_iattr_mutex);
    kernfs_iattrs *ret = kn->iattr;
    if (!ret && alloc) {
        ret = (kernfs_iattrs *)kmem_cache_zalloc(kernfs_iattrs_cache, GFP_KERNEL);
        if (ret) {
            ret->ia_uid = GLOBAL_ROOT_UID;
            ret->ia_gid = GLOBAL_ROOT_GID;
            ktime_get_real_ts64(&ret->ia_atime);
            ret->ia_mtime = ret->ia_atime;
            ret->ia_ctime = ret->ia_atime;
            simple_xattrs_init(&ret->xattrs);
            atomic_set(&ret->nr_user_xattrs, 0);
            atomic_set(&ret->user_xattr_size, 0);
            // Stored only after the fields are set, because kernfs_refresh_inode and
            // kernfs_set_times_now read kn->iattr without this mutex.
            kn->iattr = ret;
        }
    }
    mutex_unlock(&kernfs_iattr_mutex);
    return ret;
}

kernfs_iattrs *kernfs_iattrs_get(kernfs_node *kn) { return __kernfs_iattrs(kn, true); }

void kernfs_iattrs_free(kernfs_iattrs *attrs)
{
    simple_xattrs_free(&attrs->xattrs);
    kmem_cache_free(kernfs_iattrs_cache, attrs);
}

void kernfs_set_times_now(kernfs_node *kn)
{
    kernfs_iattrs *attrs = kn->iattr;
    if (attrs) {
        ktime_get_real_ts64(&attrs->ia_ctime);
        attrs->ia_mtime = attrs->ia_ctime;
    }
}

// Stores the fields marked in ia_valid; the caller holds the write side of kernfs_rwsem. The
// record is made first, so even a change of mode alone can fail with -ENOMEM, and then nothing has
// been altered.
int __kernfs_setattr(kernfs_node *kn, const iattr *iattr)
{
    kernfs_iattrs *attrs = kernfs_iattrs_get(kn);
    if (!attrs)
        return -ENOMEM;
    unsigned int valid = iattr->ia_valid;
    if (valid & ATTR_UID)
        attrs->ia_uid = iattr->ia_uid;
    if (valid & ATTR_GID)
        attrs->ia_gid = iattr->ia_gid;
    if (valid & ATTR_ATIME)
        attrs->ia_atime = iattr->ia_atime;
    if (valid & ATTR_MTIME)
        attrs->ia_mtime = iattr->ia_mtime;
    if (valid & ATTR_CTIME)
        attrs->ia_ctime = iattr->ia_ctime;
    // The mode lives in the node, not the record, and is replaced whole. kernfs_refresh_inode
    // copies it to i_mode, so ia_mode has to include the file type bits.
    if (valid & ATTR_MODE)
        kn->mode = iattr->ia_mode;
    return 0;
}

int kernfs_setattr(kernfs_node *kn, const iattr *iattr)
{
    rw_semaphore *sem = kernfs_rwsem_of(kn);
    down_write(sem);
    int ret = __kernfs_setattr(kn, iattr);
    up_write(sem);
    return ret;
}

int kernfs_iop_setattr(user_namespace *mnt_userns, dentry *dentry, iattr *iattr)
{
    inode *inode = d_inode(dentry);
    kernfs_node *kn = (kernfs_node *)inode->i_private;
    if (!kn)
        return -EINVAL;
    rw_semaphore *sem = kernfs_rwsem_of(kn);
    down_write(sem);
    // The node is changed between the check and the inode: __kernfs_setattr can still fail for
    // lack of memory, and then the inode keeps its old values too.
    int error = setattr_prepare(&init_user_ns, dentry, iattr);
    if (!error)
        error = __kernfs_setattr(kn, iattr);
    if (!error)
        setattr_copy(&init_user_ns, inode, iattr);
    up_write(sem);
    return error;
}

// Copies one way, node to inode. Without a record the owner and times of the inode stay as they
// were.
static void kernfs_refresh_inode(kernfs_node *kn, inode *inode)
{
    kernfs_iattrs *attrs = kn->iattr;
    inode->i_mode = kn->mode;
    if (attrs) {
        inode->i_uid = attrs->ia_uid;
        inode->i_gid = attrs->ia_gid;
        inode->i_atime = attrs->ia_atime;
        inode->i_mtime = attrs->ia_mtime;
        inode->i_ctime = attrs->ia_ctime;
    }
    // Two links are the directory's name in its parent and its own "."; each subdirectory adds its
    // "..", so 3 subdirectories give 5.
    if (kernfs_type(kn) == KERNFS_DIR)
        set_nlink(inode, (unsigned int)kn->dir.subdirs + 2);
}

int kernfs_iop_getattr(user_namespace *mnt_userns, const path *path, kstat *stat, u32 request_mask,
                       unsigned int query_flags)
{
    inode *inode = d_inode(path->dentry);
    kernfs_node *kn = (kernfs_node *)inode->i_private;
    rw_semaphore *sem = kernfs_rwsem_of(kn);
    down_read(sem);
    // Readers share kernfs_rwsem, so i_lock keeps two refreshes of one inode apart; stat is filled
    // before it is dropped, to get one consistent set of values.
    spin_lock(&inode->i_lock);
    kernfs_refresh_inode(kn, inode);
    generic_fillattr(&init_user_ns, inode, stat);
    spin_unlock(&inode->i_lock);
    up_read(sem);
    return 0;
}

int kernfs_iop_permission(user_namespace *mnt_userns, inode *inode, int mask)
{
    // down_read may sleep, which a lookup under RCU must not; -ECHILD makes the VFS repeat the
    // check in blocking mode.
    if (mask & MAY_NOT_BLOCK)
        return -ECHILD;
    kernfs_node *kn = (kernfs_node *)inode->i_private;
    rw_semaphore *sem = kernfs_rwsem_of(kn);
    down_read(sem);
    spin_lock(&inode->i_lock);
    kernfs_refresh_inode(kn, inode);
    spin_unlock(&inode->i_lock);
    int ret = generic_permission(&init_user_ns, inode, mask);
    up_read(sem);
    return ret;
}

static void kernfs_init_inode(kernfs_node *kn, inode *inode)
{
    // This reference belongs to i_private; kernfs_evict_inode drops it.
    kernfs_get(kn);
    inode->i_private = kn;
    inode->i_mapping->aops = &ram_aops;
    inode->i_op = &kernfs_iops;
    inode->i_generation = 1;
    inode->i_mode = kn->mode;
    // Set before the refresh, which overwrites the times only if the node has a record.
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
    kernfs_refresh_inode(kn, inode);
    switch (kernfs_type(kn)) {
    case KERNFS_DIR:
        inode->i_op = &kernfs_dir_iops;
        inode->i_fop = &kernfs_dir_fops;
        if (kn->flags & KERNFS_EMPTY_DIR)
            make_empty_dir_inode(inode);
        break;
    case KERNFS_FILE:
        inode->i_size = kn->attr.size;
        inode->i_fop = &kernfs_file_fops;
        break;
    case KERNFS_LINK:
        inode->i_op = &kernfs_symlink_iops;
        break;
    default:
        BUG();
    }
    // Last step: it clears I_NEW and wakes those waiting in iget_locked for the same inode, who
    // must find it complete.
    unlock_new_inode(inode);
}

inode *kernfs_get_inode(super_block *sb, kernfs_node *kn)
{
    inode *inode = iget_locked(sb, kernfs_ino(kn));
    if (inode && (inode->i_state & I_NEW))
        kernfs_init_inode(kn, inode);
    return inode;
}

void kernfs_evict_inode(inode *inode)
{
    kernfs_node *kn = (kernfs_node *)inode->i_private;
    truncate_inode_pages_final(&inode->i_data);
    clear_inode(inode);
    // Last, since it may free the node; no use of kn may follow.
    kernfs_put(kn);
}

// ---- extended attributes ------------------------------------------------------------------

int kernfs_xattr_get(kernfs_node *kn, const char *name, void *value, size_t size)
{
    // Reading does not make a record; having none is answered like a missing attribute.
    kernfs_iattrs *attrs = __kernfs_iattrs(kn, false);
    if (!attrs)
        return -ENODATA;
    return simple_xattr_get(&attrs->xattrs, name, value, size);
}

int kernfs_xattr_set(kernfs_node *kn, const char *name, const void *value, size_t size, int flags)
{
    kernfs_iattrs *attrs = kernfs_iattrs_get(kn);
    if (!attrs)
        return -ENOMEM;
    return simple_xattr_set(&attrs->xattrs, name, value, size, flags, nullptr);
}

static int kernfs_vfs_xattr_get(const xattr_handler *handler, dentry *unused, inode *inode,
                                const char *suffix, void *value, size_t size)
{
    // The VFS passes the name without its prefix, but the store is keyed by the whole one: "foo"
    // under the user handler is looked up as "user.foo".
    const char *name = xattr_full_name(handler, suffix);
    return kernfs_xattr_get((kernfs_node *)inode->i_private, name, value, size);
}

static int kernfs_vfs_xattr_set(const xattr_handler *handler, user_namespace *mnt_userns,
                                dentry *unused, inode *inode, const char *suffix, const void *value,
                                size_t size, int flags)
{
    const char *name = xattr_full_name(handler, suffix);
    return kernfs_xattr_set((kernfs_node *)inode->i_private, name, value, size, flags);
}

// Adds or replaces a "user." attribute within the per-node limits; the
// counters are raised first and taken back on failure, so concurrent
// adders cannot pass the limits together.
static int kernfs_vfs_user_xattr_add(kernfs_node *kn, const char *full_name,
                                     simple_xattr_store *xattrs, const void *value, size_t size,
                                     int flags)
{
    atomic_t *sz = &kn->iattr->user_xattr_size;
    atomic_t *nr = &kn->iattr->nr_user_xattrs;
    int ret = -ENOSPC;
    // -1 means nothing was replaced; 0 is a real result, an empty old value.
    ssize_t removed_size = -1;
    if (atomic_inc_return(nr) > KERNFS_MAX_USER_XATTRS)
        goto dec_count_out;
    if (atomic_add_return((int)size, sz) > KERNFS_USER_XATTR_SIZE_LIMIT)
        goto dec_size_out;
    ret = simple_xattr_set(xattrs, full_name, value, size, flags, &removed_size);
    // Replacing 40 bytes by 100 with 3 attributes and 200 bytes counted: the counters rise to 4
    // and 300, then size becomes 40 and the fall-through takes them to 3 and 260.
    if (!ret && removed_size >= 0)
        size = (size_t)removed_size; // replaced: take back the old value's share
    else if (!ret)
        return 0;
// A failed add arrives with size still the new value's, undoing exactly what was added. Over the
// count limit the bytes were never added, so that jump goes past this step.
dec_size_out:
    atomic_sub((int)size, sz);
dec_count_out:
    atomic_dec(nr);
    return ret;
}

static int kernfs_vfs_user_xattr_rm(kernfs_node *kn, const char *full_name, simple_xattr_store *xattrs,
                                    const void *value, size_t size, int flags)
{
    ssize_t removed_size = -1;
    int ret = simple_xattr_set(xattrs, full_name, value, size, flags, &removed_size);
    // The counters drop only by what was truly removed, so a name that was not there leaves them
    // alone.
    if (removed_size >= 0) {
        atomic_sub((int)removed_size, &kn->iattr->user_xattr_size);
        atomic_dec(&kn->iattr->nr_user_xattrs);
    }
    return ret;
}

static int kernfs_vfs_user_xattr_set(const xattr_handler *handler, user_namespace *mnt_userns,
                                     dentry *unused, inode *inode, const char *suffix,
                                     const void *value, size_t size, int flags)
{
    const char *full_name = xattr_full_name(handler, suffix);
    kernfs_node *kn = (kernfs_node *)inode->i_private;
    if (!(kernfs_root_of(kn)->flags & KERNFS_ROOT_SUPPORT_USER_XATTR))
        return -EOPNOTSUPP;
    kernfs_iattrs *attrs = kernfs_iattrs_get(kn);
    if (!attrs)
        return -ENOMEM;
    if (value)
        return kernfs_vfs_user_xattr_add(kn, full_name, &attrs->xattrs, value, size, flags);
    return kernfs_vfs_user_xattr_rm(kn, full_name, &attrs->xattrs, value, size, flags);
}

ssize_t kernfs_iop_listxattr(dentry *dentry, char *buf, size_t size)
{
    kernfs_node *kn = kernfs_dentry_node(dentry);
    kernfs_iattrs *attrs = kernfs_iattrs_get(kn);
    if (!attrs)
        return -ENOMEM;
    return simple_xattr_list(d_inode(dentry), &attrs->xattrs, buf, size);
}

static const xattr_handler kernfs_trusted_xattr_handler = {
    .prefix = XATTR_TRUSTED_PREFIX,
    .get = kernfs_vfs_xattr_get,
    .set = kernfs_vfs_xattr_set,
};
static const xattr_handler kernfs_security_xattr_handler = {
    .prefix = XATTR_SECURITY_PREFIX,
    .get = kernfs_vfs_xattr_get,
    .set = kernfs_vfs_xattr_set,
};
static const xattr_handler kernfs_user_xattr_handler = {
    .prefix = XATTR_USER_PREFIX,
    .get = kernfs_vfs_xattr_get,
    .set = kernfs_vfs_user_xattr_set,
};
// The VFS picks the handler by prefix and stops at the null entry, which must stay last;
// kernfs_fill_super installs the table.
const xattr_handler *const kernfs_xattr_handlers[] = {
    &kernfs_trusted_xattr_handler,
    &kernfs_security_xattr_handler,
    &kernfs_user_xattr_handler,
    nullptr,
};
