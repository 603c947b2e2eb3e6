#pragma once
// File-system calls that start-up code (process 1 before the first program,
// the initial RAM file system unpacker, the root mount) makes by kernel path.
// Each answers 0 or a negative error.
#include <ovrel/types.h>
#include <ovrel/stat.h>
#include <uapi/ovrel/mount.h>

struct file;

int init_eaccess(const char *filename);
[[nodiscard]] int init_dup(struct file *file);

int init_mount(const char *dev_name, const char *dir_name, const char *type_page,
               unsigned long flags, void *data_page);
// flags: the umount2 flags (MNT_FORCE, MNT_DETACH, MNT_EXPIRE, UMOUNT_NOFOLLOW)
int init_umount(const char *name, int flags);
int init_chdir(const char *filename);
int init_chroot(const char *filename);
// flags may hold AT_SYMLINK_NOFOLLOW: change a final symbolic link itself
int init_chown(const char *filename, uid_t user, gid_t group, int flags);
int init_chmod(const char *filename, umode_t mode);
int init_stat(const char *filename, struct kstat *stat, int flags);
// dev: the device number of a device node in the old 32-bit encoding
// (new_encode_dev)
int init_mknod(const char *filename, umode_t mode, unsigned int dev);
int init_link(const char *oldname, const char *newname);
int init_symlink(const char *oldname, const char *newname);
int init_unlink(const char *pathname);
int init_mkdir(const char *pathname, umode_t mode);
int init_rmdir(const char *pathname);
// ts[0] access time, ts[1] modification time
int init_utimes(const char *filename, struct timespec64 *ts);

// Calls on a file opened with filp_open.
ssize_t kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos);
int vfs_fchown(struct file *file, uid_t user, gid_t group);
int vfs_fchmod(struct file *file, umode_t mode);
void flush_delayed_fput(void);

