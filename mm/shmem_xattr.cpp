// Extended attributes of tmpfs inodes: "security." and "trusted." names,
// kept in the inode's own list ("user." names are refused by the generic
// dispatcher, which finds no handler for them).
#include <ovrel/shmem_fs.h>
#include <ovrel/errno.h>
#include <ovrel/fs.h>

static int shmem_xattr_handler_get(const xattr_handler *handler, dentry *unused, inode *inode,
                                   const char *name, void *buffer, size_t size)
{
    return simple_xattr_get(&SHMEM_I(inode)->xattr_list, xattr_full_name(handler, name), buffer, size);
}

static int shmem_xattr_handler_set(const xattr_handler *handler, user_namespace *mnt_userns, dentry *unused,
                                   inode *inode, const char *name, const void *value, size_t size, int flags)
{
    int error = simple_xattr_set(&SHMEM_I(inode)->xattr_list, xattr_full_name(handler, name), value, size,
                                 flags, nullptr);
    if (!error) {
        inode->i_ctime = current_time(inode);
        inode_inc_iversion(inode);
    }
    return error;
}

static const xattr_handler shmem_security_xattr_handler = {
    .prefix = "security.",
    .get = shmem_xattr_handler_get,
    .set = shmem_xattr_handler_set,
};

static const xattr_handler shmem_trusted_xattr_handler = {
    .prefix = "trusted.",
    .get = shmem_xattr_handler_get,
    .set = shmem_xattr_handler_set,
};

// FIXME: the POSIX ACL attribute handlers join this table once the ACL
// code offers shared handlers
const xattr_handler *const shmem_xattr_handlers[] = {
    &shmem_security_xattr_handler,
    &shmem_trusted_xattr_handler,
    nullptr,
};

ssize_t shmem_listxattr(dentry *dentry, char *buffer, size_t size)
{
    inode *inode = d_inode(dentry);
    return simple_xattr_list(inode, &SHMEM_I(inode)->xattr_list, buffer, size);
}
