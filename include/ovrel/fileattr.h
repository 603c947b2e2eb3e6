#pragma once
// The two user views of inode attribute flags (the flags word and the
// fsxattr record) as one kernel record for the inode's fileattr methods,
// and the extent-map helpers file systems call from their fiemap method.
#include <ovrel/types.h>
#include <ovrel/compiler.h>
#include <uapi/ovrel/fs_ioctl.h>

#ifndef EBADR
#define EBADR 53 // an extent-map request with flags the file system does not know
#endif

struct dentry;
struct inode;
struct user_namespace;

// The flags both views share, and their union per view.
#define FS_COMMON_FL                                                                               \
    (FS_SYNC_FL | FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL | FS_NOATIME_FL | FS_DAX_FL |        \
     FS_PROJINHERIT_FL)
#define FS_XFLAG_COMMON                                                                            \
    (FS_XFLAG_SYNC | FS_XFLAG_IMMUTABLE | FS_XFLAG_APPEND | FS_XFLAG_NODUMP | FS_XFLAG_NOATIME |    \
     FS_XFLAG_DAX | FS_XFLAG_PROJINHERIT)

struct fileattr {
    u32 flags;        // flags word
    u32 fsx_xflags;   // fsxattr xflags
    u32 fsx_extsize;  // extent size hint
    u32 fsx_nextents; // number of extents (get only)
    u32 fsx_projid;
    u32 fsx_cowextsize;
    bool flags_valid : 1; // the request came as a flags word
    bool fsx_valid : 1;   // the request came as an fsxattr
};

// Clear the record, set one view and derive the other's shared bits.
void fileattr_fill_flags(struct fileattr *fa, u32 flags);
void fileattr_fill_xflags(struct fileattr *fa, u32 xflags);
[[nodiscard]] int copy_fsxattr_to_user(const struct fileattr *fa, struct fsxattr __user *ufa);
// The inode's fileattr_get answer; -ENOIOCTLCMD (-515) without the method.
[[nodiscard]] int vfs_fileattr_get(struct dentry *dentry, struct fileattr *fa);
[[nodiscard]] int vfs_fileattr_set(struct user_namespace *mnt_userns, struct dentry *dentry,
                                   struct fileattr *fa);
// The object-free checks of a change from old to fa (completed from old
// first): 0 or -EPERM / -EINVAL. may_linux_immutable: the caller holds
// CAP_OVREL_IMMUTABLE; in_init_ns: the caller's user namespace is the
// initial one; mode: the inode's file type.
[[nodiscard]] int fileattr_set_prepare_rules(const struct fileattr *old, struct fileattr *fa,
                                             umode_t mode, bool may_linux_immutable, bool in_init_ns);

// One extent-map request in the kernel.
struct fiemap_extent_info {
    unsigned int fi_flags;          // request flags; on refusal the unsupported ones
    unsigned int fi_extents_mapped;
    unsigned int fi_extents_max;    // 0: count only
    struct fiemap_extent __user *fi_extents_start;
};
[[nodiscard]] int fiemap_prep(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start,
                              u64 *len, u32 supported_flags);
// 0: go on, 1: stop (last extent or array full), -EFAULT.
[[nodiscard]] int fiemap_fill_next_extent(struct fiemap_extent_info *info, u64 logical, u64 phys,
                                          u64 len, u32 flags);
// Adds the flags implied by others (delayed allocation is unknown, ...).
u32 fiemap_extent_flags(u32 flags);

struct file;
// The generic commands: a result, or -ENOIOCTLCMD (-515) for the file's
// own method.
[[nodiscard]] int do_vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg);
// The file's ioctl method; a missing one or -ENOIOCTLCMD give -ENOTTY (-25).
[[nodiscard]] long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
// A compat_ioctl for drivers whose commands all take pointers.
long compat_ptr_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
