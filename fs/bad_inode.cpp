// Bad inodes: an inode a file system could not read or found corrupt turns
// into an unhashed regular file with no permission bits whose every
// operation fails with -EIO, so that holders fail cleanly and the next
// lookup reads the object afresh.
#include "inode_internal.h"
#include <ovrel/posix_acl.h>

// Answers operations with -EIO from two tables and makes an inode unusable by pointing it at them.
// make_bad_inode does the switch, and is_bad_inode later recognises the inode by its table's
// address, so no separate flag is kept. iget_failed is the way out for a new inode that could not
// be filled in: it marks it bad, releases those waiting for it and gives up the reference.
static int bad_file_open(inode *inode, file *filp) { return -EIO; }

static const file_operations bad_file_ops = {.open = bad_file_open};

// The error has to travel as a pointer, because a null result from lookup would count as success.
static dentry *bad_inode_lookup(inode *dir, dentry *dentry, unsigned int flags) { return (struct dentry *)ERR_PTR(-EIO); }
static const char *bad_inode_get_link(dentry *dentry, inode *inode, delayed_call *done)
{
    return (const char *)ERR_PTR(-EIO);
}
// The mask is ignored, so the answer is -EIO whatever rights the caller has.
static int bad_inode_permission(user_namespace *mnt_userns, inode *inode, int mask) { return -EIO; }
// Null would mean that the inode has no ACL, and permission checking would carry on.
static posix_acl *bad_inode_get_acl(inode *inode, int type, bool rcu) { return (posix_acl *)ERR_PTR(-EIO); }
static int bad_inode_readlink(dentry *dentry, char __user *buffer, int buflen) { return -EIO; }
static int bad_inode_create(user_namespace *mnt_userns, inode *dir, dentry *dentry, umode_t mode, bool excl)
{
    return -EIO;
}
static int bad_inode_link(dentry *old_dentry, inode *dir, dentry *dentry) { return -EIO; }
static int bad_inode_unlink(inode *dir, dentry *dentry) { return -EIO; }
static int bad_inode_symlink(user_namespace *mnt_userns, inode *dir, dentry *dentry, const char *symname)
{
    return -EIO;
}
static int bad_inode_mkdir(user_namespace *mnt_userns, inode *dir, dentry *dentry, umode_t mode) { return -EIO; }
static int bad_inode_rmdir(inode *dir, dentry *dentry) { return -EIO; }
static int bad_inode_mknod(user_namespace *mnt_userns, inode *dir, dentry *dentry, umode_t mode, dev_t rdev)
{
    return -EIO;
}
static int bad_inode_rename2(user_namespace *mnt_userns, inode *old_dir, dentry *old_dentry, inode *new_dir,
                             dentry *new_dentry, unsigned int flags)
{
    return -EIO;
}
static int bad_inode_setattr(user_namespace *mnt_userns, dentry *direntry, iattr *attrs) { return -EIO; }
static int bad_inode_getattr(user_namespace *mnt_userns, const path *path, kstat *stat, u32 request_mask,
                             unsigned int query_flags)
{
    return -EIO;
}
static ssize_t bad_inode_listxattr(dentry *dentry, char *buffer, size_t buffer_size) { return -EIO; }
static int bad_inode_fiemap(inode *inode, fiemap_extent_info *fieinfo, u64 start, u64 len) { return -EIO; }
static int bad_inode_update_time(inode *inode, timespec64 *time, int flags) { return -EIO; }
static int bad_inode_atomic_open(inode *inode, dentry *dentry, file *file, unsigned int open_flag,
                                 umode_t create_mode)
{
    return -EIO;
}
static int bad_inode_tmpfile(user_namespace *mnt_userns, inode *inode, file *file, umode_t mode) { return -EIO; }
static int bad_inode_set_acl(user_namespace *mnt_userns, inode *inode, posix_acl *acl, int type) { return -EIO; }

// A missing entry can mean a default instead of a failure: without setattr, notify_change would
// fall back to simple_setattr and change the inode.
const inode_operations bad_inode_ops = {
    .lookup = bad_inode_lookup,
    .get_link = bad_inode_get_link,
    .permission = bad_inode_permission,
    .get_acl = bad_inode_get_acl,
    .readlink = bad_inode_readlink,
    .create = bad_inode_create,
    .link = bad_inode_link,
    .unlink = bad_inode_unlink,
    .symlink = bad_inode_symlink,
    .mkdir = bad_inode_mkdir,
    .rmdir = bad_inode_rmdir,
    .mknod = bad_inode_mknod,
    .rename = bad_inode_rename2,
    .setattr = bad_inode_setattr,
    .getattr = bad_inode_getattr,
    .listxattr = bad_inode_listxattr,
    .fiemap = bad_inode_fiemap,
    .update_time = bad_inode_update_time,
    .atomic_open = bad_inode_atomic_open,
    .tmpfile = bad_inode_tmpfile,
    .set_acl = bad_inode_set_acl,
};

void make_bad_inode(inode *inode)
{
    // Unhashed first, so that new lookups stop finding the inode while it is being changed.
    // Existing references stay valid.
    remove_inode_hash(inode);
    // Plain assignment drops the old type as well as the permissions: a directory with 0040755
    // becomes 0100000.
    inode->i_mode = S_IFREG;
    inode->i_atime = inode->i_mtime = inode_set_ctime_current(inode);
    inode->i_op = &bad_inode_ops;
    // The table covers only the listing of extended attributes, so getting and setting them is
    // switched off by this flag.
    inode->i_opflags &= ~IOP_XATTR;
    inode->i_fop = &bad_file_ops;
}

bool is_bad_inode(inode *inode) { return inode->i_op == &bad_inode_ops; }

// For an inode still locked as new. It uses up the caller's reference, so the caller must not
// touch the inode afterwards.
void iget_failed(inode *inode)
{
    // Must precede the unlock, or a woken waiter could take the half-read inode for a good one.
    make_bad_inode(inode);
    unlock_new_inode(inode);
    iput(inode);
}
