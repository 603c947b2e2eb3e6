#pragma once
// Kernel entry points of the calls that change or test file attributes:
// truncation, space allocation, access tests, mode and owner changes.
#include <ovrel/types.h>
#include <ovrel/compiler.h>

struct dentry;
struct file;
struct path;
struct user_namespace;

// Allocation modes of fallocate.
#define FALLOC_FL_KEEP_SIZE 0x01
#define FALLOC_FL_PUNCH_HOLE 0x02
#define FALLOC_FL_COLLAPSE_RANGE 0x08
#define FALLOC_FL_ZERO_RANGE 0x10
#define FALLOC_FL_INSERT_RANGE 0x20
#define FALLOC_FL_UNSHARE_RANGE 0x40
#define FALLOC_FL_SUPPORTED_MASK 0x7b

// Sets the size under the inode lock (time_attrs: ATTR_MTIME | ATTR_CTIME
// for descriptor truncation; filp when the change comes through a file).
[[nodiscard]] int do_truncate(struct user_namespace *mnt_userns, struct dentry *dentry, loff_t length,
                              unsigned int time_attrs, struct file *filp);
[[nodiscard]] int vfs_truncate(const struct path *path, loff_t length);
[[nodiscard]] long do_sys_truncate(const char __user *pathname, loff_t length);
// small: a 32-bit length limit unless the file was opened with O_LARGEFILE.
[[nodiscard]] long do_sys_ftruncate(unsigned int fd, loff_t length, int small);
[[nodiscard]] int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
[[nodiscard]] int ksys_fallocate(int fd, int mode, loff_t offset, loff_t len);
// mode: R 4, W 2, X 1; flags: AT_EACCESS, AT_SYMLINK_NOFOLLOW, AT_EMPTY_PATH.
[[nodiscard]] long do_faccessat(int dfd, const char __user *filename, int mode, int flags);
[[nodiscard]] int chmod_common(const struct path *path, umode_t mode);
[[nodiscard]] int vfs_fchmod(struct file *file, umode_t mode);
[[nodiscard]] long do_fchmodat(int dfd, const char __user *filename, umode_t mode);
// user and group as the caller's namespace sees them; -1 keeps one.
[[nodiscard]] int chown_common(const struct path *path, uid_t user, gid_t group);
[[nodiscard]] int vfs_fchown(struct file *file, uid_t user, gid_t group);
[[nodiscard]] int ksys_fchown(unsigned int fd, uid_t user, gid_t group);
[[nodiscard]] long do_fchownat(int dfd, const char __user *filename, uid_t user, gid_t group,
                               int flag);
