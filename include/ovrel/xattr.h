#pragma once
// Extended attributes: the handler record a file system attaches per name
// or name prefix, the generic layer with its permission rules, and the
// in-memory store of memory file systems.
#include <ovrel/types.h>
#include <ovrel/list.h>
#include <ovrel/spinlock.h>
#include <ovrel/compiler.h>
#include <uapi/ovrel/xattr.h>

struct dentry;
struct inode;
struct user_namespace;

// One handler: exactly one of name (a full name served exactly) and prefix
// (a name prefix) is set. get and set receive the name with the prefix
// removed; set with a null value removes.
struct xattr_handler {
    const char *name;
    const char *prefix;
    int flags; // private to the handler (the ACL handlers keep their type here)
    bool (*list)(struct dentry *dentry);
    int (*get)(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
               const char *name, void *buffer, size_t size);
    int (*set)(const struct xattr_handler *handler, struct user_namespace *mnt_userns,
               struct dentry *dentry, struct inode *inode, const char *name, const void *buffer,
               size_t size, int flags);
};

// The prefix (or full name) the handler serves.
static inline const char *xattr_prefix(const struct xattr_handler *handler)
{
    return handler->prefix ? handler->prefix : handler->name;
}
// The full attribute name of a name that handler received with its prefix
// stepped over.
const char *xattr_full_name(const struct xattr_handler *handler, const char *name);

// The handler of name in a null-terminated table; *name is advanced past
// the prefix. Error pointer: -EOPNOTSUPP (-95) for no match, -EINVAL (-22)
// for a bare prefix.
const struct xattr_handler *xattr_match_handler(const struct xattr_handler *const *table,
                                                const char **name);

// Which namespace a name belongs to (for the permission rules).
enum xattr_ns {
    XATTR_NS_SECURITY,
    XATTR_NS_SYSTEM,
    XATTR_NS_TRUSTED,
    XATTR_NS_USER,
    XATTR_NS_OTHER,
};
enum xattr_ns xattr_namespace(const char *name);
// Lists the full names of a table's handlers into buffer (size 0: sizes
// only); -ERANGE (-34) when a name does not fit.
ssize_t xattr_list_handlers(const struct xattr_handler *const *table, struct dentry *dentry,
                            char *buffer, size_t size);

// ---- the generic layer ----
[[nodiscard]] int vfs_setxattr(struct user_namespace *mnt_userns, struct dentry *dentry,
                               const char *name, const void *value, size_t size, int flags);
[[nodiscard]] ssize_t vfs_getxattr(struct user_namespace *mnt_userns, struct dentry *dentry,
                                   const char *name, void *value, size_t size);
[[nodiscard]] ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size);
[[nodiscard]] int vfs_removexattr(struct user_namespace *mnt_userns, struct dentry *dentry,
                                  const char *name);
// With the inode lock held; *delegated_inode names an inode whose
// delegation must be waited for.
[[nodiscard]] int __vfs_setxattr_locked(struct user_namespace *mnt_userns, struct dentry *dentry,
                                        const char *name, const void *value, size_t size,
                                        int flags, struct inode **delegated_inode);
[[nodiscard]] int __vfs_removexattr_locked(struct user_namespace *mnt_userns,
                                           struct dentry *dentry, const char *name,
                                           struct inode **delegated_inode);
// Set without permission checks (integrity modules' own attributes).
[[nodiscard]] int __vfs_setxattr_noperm(struct user_namespace *mnt_userns, struct dentry *dentry,
                                        const char *name, const void *value, size_t size,
                                        int flags);
// Raw dispatch to the handler: no checks, no notification.
[[nodiscard]] int __vfs_setxattr(struct user_namespace *mnt_userns, struct dentry *dentry,
                                 struct inode *inode, const char *name, const void *value,
                                 size_t size, int flags);
[[nodiscard]] ssize_t __vfs_getxattr(struct dentry *dentry, struct inode *inode, const char *name,
                                     void *value, size_t size);
[[nodiscard]] int __vfs_removexattr(struct user_namespace *mnt_userns, struct dentry *dentry,
                                    const char *name);
// Reads a value into *xattr_value, growing the buffer as needed.
[[nodiscard]] ssize_t vfs_getxattr_alloc(struct user_namespace *mnt_userns, struct dentry *dentry,
                                         const char *name, char **xattr_value, size_t size,
                                         gfp_t flags);
// A file system's listing operation over its handler table.
ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size);
// 0 when one of the inode's handlers serves a name beginning with prefix,
// else -EOPNOTSUPP (-95); -EIO (-5) for a bad inode.
int xattr_supported_namespace(struct inode *inode, const char *prefix);

// ---- in-memory store (memory file systems) ----
struct simple_xattr_entry {
    struct list_head list;
    char *name;
    size_t size;
    char value[];
};

// Embedded in the inode of a memory file system.
struct simple_xattr_store {
    struct list_head head; // newest first; protected by lock
    spinlock_t lock;
};

static inline void simple_xattrs_init(struct simple_xattr_store *xattrs)
{
    INIT_LIST_HEAD(&xattrs->head);
    spin_lock_init(&xattrs->lock);
}
// Frees every attribute (the inode is going away).
void simple_xattrs_free(struct simple_xattr_store *xattrs);
[[nodiscard]] struct simple_xattr_entry *simple_xattr_alloc(const void *value, size_t size);
void simple_xattr_free(struct simple_xattr_entry *xattr);
[[nodiscard]] int simple_xattr_get(struct simple_xattr_store *xattrs, const char *name, void *buffer,
                                   size_t size);
// value null removes; *removed_size (when given) gets the old value's size
// or -1.
[[nodiscard]] int simple_xattr_set(struct simple_xattr_store *xattrs, const char *name,
                                   const void *value, size_t size, int flags,
                                   ssize_t *removed_size);
// Lists the stored names (without "trusted." ones unless privileged).
ssize_t simple_xattr_list(struct inode *inode, struct simple_xattr_store *xattrs, char *buffer,
                          size_t size);
// The part of the listing that does not look at the inode: the store's
// names, "trusted." ones only when trusted; appended after *used bytes.
[[nodiscard]] int simple_xattr_list_names(struct simple_xattr_store *xattrs, bool trusted,
                                          char *buffer, size_t size, size_t *used);
void simple_xattr_list_add(struct simple_xattr_store *xattrs, struct simple_xattr_entry *new_xattr);
