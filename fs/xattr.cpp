// Extended attributes: the generic layer with its permission rules and
// security-module calls, the raw dispatch to a super block's handlers, and
// the twelve system calls (by path following links, by path not following
// them, by descriptor).
//
// Locking: set and remove run under the inode lock; get and list take none
// (handlers protect their own storage).
#include <ovrel/xattr.h>
#include <ovrel/fs.h>
#include <ovrel/fs_super.h>
#include <ovrel/file.h>
#include <ovrel/fdtable.h>
#include <ovrel/namei.h>
#include <ovrel/mount.h>
#include <ovrel/posix_acl.h>
#include <ovrel/capability.h>
#include <ovrel/cred.h>
#include <ovrel/security.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/syscalls.h>
#include <ovrel/uaccess.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>

// The handler of name among the inode's super block's handlers.
static const struct xattr_handler *xattr_resolve_name(struct inode *inode, const char **name)
{
    // Without this flag the handler table is not consulted. A bad inode is told apart so that a
    // broken file reports an I/O error and not a missing feature.
    if (!(inode->i_opflags & IOP_XATTR)) {
        if (is_bad_inode(inode))
            return (const struct xattr_handler *)ERR_PTR(-EIO);
        return (const struct xattr_handler *)ERR_PTR(-EOPNOTSUPP);
    }
    // Gets the address of the name so it can change the pointer; callers that need the full name
    // afterwards must pass a copy of the pointer.
    return xattr_match_handler(inode->i_sb->s_xattr, name);
}

// Answers 0 when a handler's prefix begins with the given one, so "system." is supported by a
// handler for "system.posix_acl_access". It checks the table only, not whether this inode holds
// such an attribute.
int xattr_supported_namespace(struct inode *inode, const char *prefix)
{
    if (!(inode->i_opflags & IOP_XATTR)) {
        if (is_bad_inode(inode))
            return -EIO;
        return -EOPNOTSUPP;
    }
    size_t preflen = strlen(prefix);
    // Both a missing table and the null entry at its end stop the loop.
    for (const struct xattr_handler *const *h = inode->i_sb->s_xattr; h && *h; h++) {
        if (!strncmp(xattr_prefix(*h), prefix, preflen))
            return 0;
    }
    return -EOPNOTSUPP;
}

// May the caller read (MAY_READ) or write (MAY_WRITE) the attribute?
static int xattr_permission(struct user_namespace *mnt_userns, struct inode *inode,
                            const char *name, int mask)
{
    if (mask & MAY_WRITE) {
        // Stands before the namespace switch, so immutable and append-only inodes refuse writes in
        // every namespace, even to a privileged caller.
        if (IS_IMMUTABLE(inode) || IS_APPEND(inode))
            return -EPERM;
        // an owner the mount cannot show could not be written back
        if (!uid_valid(i_uid_into_mnt(mnt_userns, inode)) ||
            !gid_valid(i_gid_into_mnt(mnt_userns, inode)))
            return -EPERM;
    }
    switch (xattr_namespace(name)) {
    case XATTR_NS_SECURITY:
    case XATTR_NS_SYSTEM:
        // the security modules and the file system decide
        return 0;
    case XATTR_NS_TRUSTED:
        // A reader without the capability is told that the attribute does not exist, which hides
        // its presence; a writer gets a plain refusal.
        if (!capable(CAP_SYS_ADMIN))
            return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
        return 0;
    case XATTR_NS_USER:
        // user attributes belong to regular files and directories
        if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode))
            return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
        // In a sticky directory, such as a shared temporary one, write permission alone is not
        // enough: others could otherwise change attributes on a directory they do not own.
        if (S_ISDIR(inode->i_mode) && (inode->i_mode & S_ISVTX) && (mask & MAY_WRITE) &&
            !inode_owner_or_capable(mnt_userns, inode))
            return -EPERM;
        break;
    case XATTR_NS_OTHER:
        break;
    }
    // User and unclassified names follow the ordinary read and write permission of the file.
    return inode_permission(mnt_userns, inode, mask);
}

// Raw dispatch without permission checks, security calls or locking; those belong to the callers
// above it. A null handler->set means the attribute cannot be written.
int __vfs_setxattr(struct user_namespace *mnt_userns, struct dentry *dentry, struct inode *inode,
                   const char *name, const void *value, size_t size, int flags)
{
    const struct xattr_handler *handler = xattr_resolve_name(inode, &name);
    if (IS_ERR(handler))
        return (int)PTR_ERR(handler);
    if (!handler->set)
        return -EOPNOTSUPP;
    // a zero-length value is an empty attribute, never a removal
    if (size == 0)
        value = "";
    return handler->set(handler, mnt_userns, dentry, inode, name, value, size, flags);
}

// Stores without asking for permission, for callers that have already decided;
// __vfs_setxattr_locked is one. The file system gets the first try, and a security module can keep
// a "security." value when the file system has no attribute support.
int __vfs_setxattr_noperm(struct user_namespace *mnt_userns, struct dentry *dentry,
                          const char *name, const void *value, size_t size, int flags)
{
    struct inode *inode = dentry->d_inode;
    bool is_security = xattr_namespace(name) == XATTR_NS_SECURITY;
    // Also the starting value for an inode without attribute support, so that case reaches the
    // fallback below in the same way as a handler that answers -EAGAIN.
    int error = -EAGAIN;
    // S_NOSEC caches that the file has no security attributes to strip on write. It must go before
    // a new one can appear, or later writes would skip that work.
    if (is_security)
        inode->i_flags &= ~S_NOSEC;
    if (inode->i_opflags & IOP_XATTR) {
        error = __vfs_setxattr(mnt_userns, dentry, inode, name, value, size, flags);
        if (!error) {
            // FIXME: attribute-change notifications come with the notification subsystem.
            security_inode_post_setxattr(dentry, name, value, size, flags);
        }
    } else {
        if (is_bad_inode(inode))
            return -EIO;
    }
    // Other errors from the handler are final. For names outside "security." the internal -EAGAIN
    // turns into -EOPNOTSUPP; for the rest the module's answer counts.
    if (error == -EAGAIN) {
        error = -EOPNOTSUPP;
        if (is_security) {
            // The module gets the name without its prefix: "security.foo" is passed as "foo".
            const char *suffix = name + XATTR_SECURITY_PREFIX_LEN;
            error = security_inode_setsecurity(inode, suffix, value, size, flags);
        }
    }
    return error;
}

// For callers that already hold the inode lock. The permission rules come first, then the security
// module's veto, and only then is anything changed.
int __vfs_setxattr_locked(struct user_namespace *mnt_userns, struct dentry *dentry,
                          const char *name, const void *value, size_t size, int flags,
                          struct inode **delegated_inode)
{
    struct inode *inode = dentry->d_inode;
    int error = xattr_permission(mnt_userns, inode, name, MAY_WRITE);
    if (error)
        return error;
    error = security_inode_setxattr(mnt_userns, dentry, name, value, size, flags);
    if (error)
        return error;
    // FIXME: write delegations come with leases; there is none to break.
    (void)delegated_inode;
    return __vfs_setxattr_noperm(mnt_userns, dentry, name, value, size, flags);
}

int vfs_setxattr(struct user_namespace *mnt_userns, struct dentry *dentry, const char *name,
                 const void *value, size_t size, int flags)
{
    struct inode *inode = dentry->d_inode;
    struct inode *delegated_inode = nullptr;
    // FIXME: capability values are converted for the caller's namespace
    // with the capability module's attribute support.
    inode_lock(inode);
    int error = __vfs_setxattr_locked(mnt_userns, dentry, name, value, size, flags, &delegated_inode);
    inode_unlock(inode);
    return error;
}

// Raw read without permission checks. A result of 0 or more is the value's length; with size 0
// callers use it to ask for that length alone.
ssize_t __vfs_getxattr(struct dentry *dentry, struct inode *inode, const char *name, void *value,
                       size_t size)
{
    const struct xattr_handler *handler = xattr_resolve_name(inode, &name);
    if (IS_ERR(handler))
        return PTR_ERR(handler);
    if (!handler->get)
        return -EOPNOTSUPP;
    return handler->get(handler, dentry, inode, name, value, size);
}

static bool is_posix_acl_xattr(const char *name)
{
    return !strcmp(name, XATTR_NAME_POSIX_ACL_ACCESS) || !strcmp(name, XATTR_NAME_POSIX_ACL_DEFAULT);
}

// Checks permission, asks the security module, then reads. For "security." names a module may
// supply the value itself; otherwise the handler does. ACL values are finally adjusted to the
// mount's id mapping.
ssize_t vfs_getxattr(struct user_namespace *mnt_userns, struct dentry *dentry, const char *name,
                     void *value, size_t size)
{
    struct inode *inode = dentry->d_inode;
    int error = xattr_permission(mnt_userns, inode, name, MAY_READ);
    if (error)
        return error;
    error = security_inode_getxattr(dentry, name);
    if (error)
        return error;
    if (xattr_namespace(name) == XATTR_NS_SECURITY) {
        const char *suffix = name + XATTR_SECURITY_PREFIX_LEN;
        void *buffer = nullptr;
        // Without a usable buffer the module is given null and asked for the length only;
        // otherwise it hands back its own buffer, which is freed here.
        int ret = security_inode_getsecurity(mnt_userns, inode, suffix, value && size ? &buffer : nullptr,
                                             value && size);
        // Any other answer, errors included, is final. Just -EOPNOTSUPP lets the file system's
        // handler try.
        if (ret != -EOPNOTSUPP) {
            // a module keeps this attribute
            if (ret >= 0 && value && size) {
                // A 20-byte label read into 10 bytes gives -ERANGE and copies nothing; it is never
                // cut short.
                if ((size_t)ret > size)
                    ret = -ERANGE;
                else
                    memcpy(value, buffer, (size_t)ret);
            }
            kfree(buffer);
            return ret;
        }
    }
    ssize_t res = __vfs_getxattr(dentry, inode, name, value, size);
    if (res > 0 && value && is_posix_acl_xattr(name))
        posix_acl_getxattr_idmapped_mnt(mnt_userns, inode, value, (size_t)res);
    return res;
}

// Permission to list is left to the security module. The file system's own listing is used alone
// when there is one; the module's list is only a replacement for it.
ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size)
{
    struct inode *inode = d_inode(dentry);
    int error = security_inode_listxattr(dentry);
    if (error)
        return error;
    if (inode->i_op->listxattr && (inode->i_opflags & IOP_XATTR))
        return inode->i_op->listxattr(dentry, list, size);
    ssize_t res = security_inode_listsecurity(inode, list, size);
    // With size 0 the needed length is returned as it is, so a caller can allocate and ask again.
    if (size && (size_t)res > size)
        res = -ERANGE;
    return res;
}

ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size)
{
    return xattr_list_handlers(dentry->d_sb->s_xattr, dentry, buffer, buffer_size);
}

// A null value is the removal signal to the handler, which is why __vfs_setxattr replaces an empty
// value by a non-null pointer. XATTR_REPLACE demands that the attribute exists.
int __vfs_removexattr(struct user_namespace *mnt_userns, struct dentry *dentry, const char *name)
{
    struct inode *inode = d_inode(dentry);
    const struct xattr_handler *handler = xattr_resolve_name(inode, &name);
    if (IS_ERR(handler))
        return (int)PTR_ERR(handler);
    if (!handler->set)
        return -EOPNOTSUPP;
    return handler->set(handler, mnt_userns, dentry, inode, name, nullptr, 0, XATTR_REPLACE);
}

// The removing twin of __vfs_setxattr_locked: the caller holds the inode lock, and both checks
// come before the handler is touched.
int __vfs_removexattr_locked(struct user_namespace *mnt_userns, struct dentry *dentry,
                             const char *name, struct inode **delegated_inode)
{
    struct inode *inode = dentry->d_inode;
    int error = xattr_permission(mnt_userns, inode, name, MAY_WRITE);
    if (error)
        return error;
    error = security_inode_removexattr(mnt_userns, dentry, name);
    if (error)
        return error;
    // FIXME: write delegations come with leases; there is none to break.
    (void)delegated_inode;
    // FIXME: notifications and the integrity module's record come later.
    return __vfs_removexattr(mnt_userns, dentry, name);
}

int vfs_removexattr(struct user_namespace *mnt_userns, struct dentry *dentry, const char *name)
{
    struct inode *inode = dentry->d_inode;
    struct inode *delegated_inode = nullptr;
    inode_lock(inode);
    int error = __vfs_removexattr_locked(mnt_userns, dentry, name, &delegated_inode);
    inode_unlock(inode);
    return error;
}

// Reads an attribute into a buffer that is reused or grown: *xattr_value and xattr_size describe
// what the caller already has, and null is allowed. Returns the value's length; the caller owns
// the buffer and frees it. It goes straight to the handler, so no security module is asked.
ssize_t vfs_getxattr_alloc(struct user_namespace *mnt_userns, struct dentry *dentry,
                           const char *name, char **xattr_value, size_t xattr_size, gfp_t flags)
{
    struct inode *inode = dentry->d_inode;
    int error = xattr_permission(mnt_userns, inode, name, MAY_READ);
    if (error)
        return error;
    // The lookup works on this copy of the pointer and leaves name itself unchanged.
    const char *suffix = name;
    const struct xattr_handler *handler = xattr_resolve_name(inode, &suffix);
    if (IS_ERR(handler))
        return PTR_ERR(handler);
    if (!handler->get)
        return -EOPNOTSUPP;
    // The first call passes no buffer and only learns the length; the second one below fetches the
    // bytes.
    error = handler->get(handler, dentry, inode, suffix, nullptr, 0);
    if (error < 0)
        return error;
    char *value = *xattr_value;
    // With 64 bytes on hand, a 40-byte value reuses the buffer and a 100-byte value makes it grow
    // to 101.
    if (!value || (size_t)error > xattr_size) {
        value = (char *)krealloc(*xattr_value, (size_t)error + 1, flags | __GFP_ZERO);
        // A failed krealloc leaves the old block untouched, and *xattr_value still points to it,
        // so the caller can free it as usual.
        if (!value)
            return -ENOMEM;
    }
    // The limit is the length just measured, not the size of the buffer.
    error = handler->get(handler, dentry, inode, suffix, value, (size_t)error);
    *xattr_value = value;
    return error;
}

// Writes the names one after another, each with its terminator, ACL names first and then those of
// the store. With a null buffer nothing is written and only the total length is returned.
ssize_t simple_xattr_list(struct inode *inode, struct simple_xattr_store *xattrs, char *buffer,
                          size_t size)
{
    // Decides whether trusted names are listed. The variant without audit is used because lacking
    // the capability is normal here and not an access attempt to log.
    bool trusted = ns_capable_noaudit(&init_user_ns, CAP_SYS_ADMIN);
    size_t used = 0;
    if (IS_POSIXACL(inode)) {
        const char *names[2] = {nullptr, nullptr};
        if (inode->i_acl)
            names[0] = XATTR_NAME_POSIX_ACL_ACCESS;
        if (inode->i_default_acl)
            names[1] = XATTR_NAME_POSIX_ACL_DEFAULT;
        for (const char *n : names) {
            if (!n)
                continue;
            size_t len = strlen(n) + 1;
            if (buffer) {
                // used never exceeds size, so the subtraction cannot wrap. With 40 bytes, the
                // access ACL name takes 24 and leaves 16; the default ACL name needs 25 and ends
                // in -ERANGE.
                if (size - used < len)
                    return -ERANGE;
                memcpy(buffer + used, n, len);
            }
            used += len;
        }
    }
    // When only counting, the limit is the largest value a signed size can hold, so the total
    // still fits the return type. used goes in with the ACL names' bytes and comes back with the
    // sum.
    int err = simple_xattr_list_names(xattrs, trusted, buffer, buffer ? size : ~(size_t)0 >> 1, &used);
    if (err)
        return err;
    return (ssize_t)used;
}

// ---- system calls ----

// The 256-byte name rule: 1..255 bytes, else -ERANGE.
static int import_xattr_name(char *kname, const char __user *name)
{
    long error = strncpy_from_user(kname, name, XATTR_NAME_MAX + 1);
    // The copy returns the length without the terminator: 255 characters give 255 and pass, while
    // a longer name fills the buffer without a terminator and gives 256. An empty name gives 0 and
    // is refused too.
    if (error == 0 || error == XATTR_NAME_MAX + 1)
        return -ERANGE;
    if (error < 0)
        return (int)error;
    return 0;
}

// Brings name and value into kernel memory before vfs_setxattr takes the inode lock, so no user
// page fault happens under it. Callers already hold write access to the mount.
static long setxattr(struct user_namespace *mnt_userns, struct dentry *d, const char __user *name,
                     const void __user *value, size_t size, int flags)
{
    char kname[XATTR_NAME_MAX + 1];
    if (flags & ~(XATTR_CREATE | XATTR_REPLACE))
        return -EINVAL;
    int error = import_xattr_name(kname, name);
    if (error)
        return error;
    void *kvalue = nullptr;
    if (size) {
        // Checked before allocating, so a caller cannot demand an arbitrarily large kernel buffer.
        if (size > XATTR_SIZE_MAX)
            return -E2BIG;
        kvalue = kvmalloc(size, GFP_KERNEL);
        if (!kvalue)
            return -ENOMEM;
        if (copy_from_user(kvalue, value, size)) {
            kvfree(kvalue);
            return -EFAULT;
        }
        if (is_posix_acl_xattr(kname))
            posix_acl_fix_xattr_from_user(kvalue, size);
    }
    error = vfs_setxattr(mnt_userns, d, kname, kvalue, size, flags);
    // Runs after success and failure alike; with size 0 the pointer is still null, which kvfree
    // accepts.
    kvfree(kvalue);
    return error;
}

// True at most once for each call: the retry sets LOOKUP_REVAL, and a second -ESTALE is then
// handed to the caller.
static bool xattr_retry_estale(int error, unsigned int lookup_flags)
{
    return error == -ESTALE && !(lookup_flags & LOOKUP_REVAL);
}

// Shared by the two path calls, which differ only in whether a final symbolic link is followed.
// Each round releases the mount's write access and the path before a retry, and the retry copies
// name and value from user space again.
static long path_setxattr(const char __user *pathname, const char __user *name,
                          const void __user *value, size_t size, int flags, unsigned int lookup_flags)
{
    struct path path;
    int error;
retry:
    error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
    if (error)
        return error;
    error = mnt_want_write(path.mnt);
    if (!error) {
        error = (int)setxattr(mnt_user_ns(path.mnt), path.dentry, name, value, size, flags);
        mnt_drop_write(path.mnt);
    }
    path_put(&path);
    if (xattr_retry_estale(error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

SYSCALL_DEFINE5(setxattr, const char __user *, pathname, const char __user *, name,
                const void __user *, value, size_t, size, int, flags)
{
    return path_setxattr(pathname, name, value, size, flags, LOOKUP_FOLLOW);
}

SYSCALL_DEFINE5(lsetxattr, const char __user *, pathname, const char __user *, name,
                const void __user *, value, size_t, size, int, flags)
{
    // Without LOOKUP_FOLLOW the attribute goes to the link itself.
    return path_setxattr(pathname, name, value, size, flags, 0);
}

// A descriptor names an open file, so there is no lookup and no stale-handle retry. Write access
// is taken on the mount even though the file is already open.
SYSCALL_DEFINE5(fsetxattr, int, fd, const char __user *, name, const void __user *, value, size_t,
                size, int, flags)
{
    struct fd f = fdget((unsigned int)fd);
    if (fd_empty(f))
        return -EBADF;
    struct file *file = fd_file(f);
    // FIXME: the audit record of the file comes with audit.
    long error = mnt_want_write_file(file);
    if (!error) {
        error = setxattr(mnt_user_ns(file->f_path.mnt), file->f_path.dentry, name, value, size, flags);
        mnt_drop_write_file(file);
    }
    fdput(f);
    return error;
}

// Size 0 asks for the length: nothing is allocated or copied, and a 20-byte value answers 20. A
// buffer of 10 would give -ERANGE for the same value.
static ssize_t getxattr(struct user_namespace *mnt_userns, struct dentry *d, const char __user *name,
                        void __user *value, size_t size)
{
    char kname[XATTR_NAME_MAX + 1];
    int error = import_xattr_name(kname, name);
    if (error)
        return error;
    // Reading cuts an oversized buffer to the limit where setxattr refuses one, since a large
    // buffer for a small value is harmless.
    if (size > XATTR_SIZE_MAX)
        size = XATTR_SIZE_MAX;
    void *kvalue = nullptr;
    if (size) {
        // Zeroed, so a byte that a handler counts but does not write reaches user space as zero
        // and not as old kernel memory.
        kvalue = kvzalloc(size, GFP_KERNEL);
        if (!kvalue)
            return -ENOMEM;
    }
    ssize_t ret = vfs_getxattr(mnt_userns, d, kname, kvalue, size);
    if (ret > 0) {
        // Done before the copy, because the ids inside an ACL must be in the form the calling
        // process understands.
        if (is_posix_acl_xattr(kname))
            posix_acl_fix_xattr_to_user(kvalue, (size_t)ret);
        if (size && copy_to_user(value, kvalue, (size_t)ret))
            ret = -EFAULT;
    } else if (ret == -ERANGE && size >= XATTR_SIZE_MAX) {
        // the value is larger than any buffer could be
        ret = -E2BIG;
    }
    kvfree(kvalue);
    return ret;
}

// No write access to the mount is needed for reading, so this works on read-only mounts; otherwise
// it follows the same retry scheme as path_setxattr.
static ssize_t path_getxattr(const char __user *pathname, const char __user *name,
                             void __user *value, size_t size, unsigned int lookup_flags)
{
    struct path path;
    ssize_t error;
retry:
    error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
    if (error)
        return error;
    error = getxattr(mnt_user_ns(path.mnt), path.dentry, name, value, size);
    path_put(&path);
    if (xattr_retry_estale((int)error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

SYSCALL_DEFINE4(getxattr, const char __user *, pathname, const char __user *, name,
                void __user *, value, size_t, size)
{
    return path_getxattr(pathname, name, value, size, LOOKUP_FOLLOW);
}

SYSCALL_DEFINE4(lgetxattr, const char __user *, pathname, const char __user *, name,
                void __user *, value, size_t, size)
{
    return path_getxattr(pathname, name, value, size, 0);
}

SYSCALL_DEFINE4(fgetxattr, int, fd, const char __user *, name, void __user *, value, size_t, size)
{
    struct fd f = fdget((unsigned int)fd);
    if (fd_empty(f))
        return -EBADF;
    struct file *file = fd_file(f);
    ssize_t error = getxattr(mnt_user_ns(file->f_path.mnt), file->f_path.dentry, name, value, size);
    fdput(f);
    return error;
}

// Returns names separated by terminators, or only their total length for size 0. No mount user
// namespace is passed on, as vfs_listxattr takes none.
static ssize_t listxattr(struct dentry *d, char __user *list, size_t size)
{
    if (size > XATTR_LIST_MAX)
        size = XATTR_LIST_MAX;
    char *klist = nullptr;
    if (size) {
        klist = (char *)kvmalloc(size, GFP_KERNEL);
        if (!klist)
            return -ENOMEM;
    }
    ssize_t error = vfs_listxattr(d, klist, size);
    if (error > 0) {
        // Only the bytes reported as used are copied; the rest of the buffer was never initialised
        // and stays in the kernel.
        if (size && copy_to_user(list, klist, (size_t)error))
            error = -EFAULT;
    } else if (error == -ERANGE && size >= XATTR_LIST_MAX) {
        // the list is larger than any buffer could be
        error = -E2BIG;
    }
    kvfree(klist);
    return error;
}

// Each round takes a new path reference and drops it before deciding on a retry, so the loop holds
// none between rounds.
static ssize_t path_listxattr(const char __user *pathname, char __user *list, size_t size,
                              unsigned int lookup_flags)
{
    struct path path;
    ssize_t error;
retry:
    error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
    if (error)
        return error;
    error = listxattr(path.dentry, list, size);
    path_put(&path);
    if (xattr_retry_estale((int)error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

SYSCALL_DEFINE3(listxattr, const char __user *, pathname, char __user *, list, size_t, size)
{
    return path_listxattr(pathname, list, size, LOOKUP_FOLLOW);
}

SYSCALL_DEFINE3(llistxattr, const char __user *, pathname, char __user *, list, size_t, size)
{
    return path_listxattr(pathname, list, size, 0);
}

SYSCALL_DEFINE3(flistxattr, int, fd, char __user *, list, size_t, size)
{
    struct fd f = fdget((unsigned int)fd);
    if (fd_empty(f))
        return -EBADF;
    // The descriptor reference is held across the call, which keeps the dentry valid until the
    // list is copied out.
    ssize_t error = listxattr(fd_file(f)->f_path.dentry, list, size);
    fdput(f);
    return error;
}

// The name is copied in before vfs_removexattr locks the inode. As with setxattr, the caller holds
// write access to the mount.
static long removexattr(struct user_namespace *mnt_userns, struct dentry *d, const char __user *name)
{
    char kname[XATTR_NAME_MAX + 1];
    int error = import_xattr_name(kname, name);
    if (error)
        return error;
    return vfs_removexattr(mnt_userns, d, kname);
}

static long path_removexattr(const char __user *pathname, const char __user *name,
                             unsigned int lookup_flags)
{
    struct path path;
    int error;
retry:
    error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
    if (error)
        return error;
    // Removing is a change to the file system, so a read-only mount stops it here; the path is
    // still released below.
    error = mnt_want_write(path.mnt);
    if (!error) {
        error = (int)removexattr(mnt_user_ns(path.mnt), path.dentry, name);
        mnt_drop_write(path.mnt);
    }
    path_put(&path);
    if (xattr_retry_estale(error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

SYSCALL_DEFINE2(removexattr, const char __user *, pathname, const char __user *, name)
{
    return path_removexattr(pathname, name, LOOKUP_FOLLOW);
}

SYSCALL_DEFINE2(lremovexattr, const char __user *, pathname, const char __user *, name)
{
    return path_removexattr(pathname, name, 0);
}

// Acts on the open file's own dentry. Write access is released before the descriptor reference,
// because the file must still exist for that call.
SYSCALL_DEFINE2(fremovexattr, int, fd, const char __user *, name)
{
    struct fd f = fdget((unsigned int)fd);
    if (fd_empty(f))
        return -EBADF;
    struct file *file = fd_file(f);
    // FIXME: the audit record of the file comes with audit.
    long error = mnt_want_write_file(file);
    if (!error) {
        error = removexattr(mnt_user_ns(file->f_path.mnt), file->f_path.dentry, name);
        mnt_drop_write_file(file);
    }
    fdput(f);
    return error;
}
