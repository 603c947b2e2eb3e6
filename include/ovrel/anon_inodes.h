#pragma once
// Open files without a name in any directory (file-system contexts, event
// descriptors, ...): one shared inode on an internal pseudo file system.
#include <ovrel/types.h>

struct file;
struct file_operations;
struct inode;

// A new file named name (e.g. "[fscontext]") with the caller's operations
// and private data; flags keep only the access mode and O_NONBLOCK.
[[nodiscard]] file *anon_inode_getfile(const char *name, const file_operations *fops, void *priv, int flags);
// The same installed on a new descriptor (O_CLOEXEC applies to it): the
// descriptor or a negative error.
[[nodiscard]] int anon_inode_getfd(const char *name, const file_operations *fops, void *priv, int flags);
// The same with a fresh inode of their own (labelled by the security modules
// with context_inode, which may be null).
[[nodiscard]] file *anon_inode_getfile_secure(const char *name, const file_operations *fops, void *priv,
                                              int flags, const inode *context_inode);
[[nodiscard]] int anon_inode_getfd_secure(const char *name, const file_operations *fops, void *priv, int flags,
                                          const inode *context_inode);
