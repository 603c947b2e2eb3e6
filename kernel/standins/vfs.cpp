// Stand-ins of files, mounts and program execution (VFS).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"
#include <ovrel/seq_file.h>

// --- files, mounts and program execution (VFS) -----------------------------------
// No file system is registered yet: nothing exists, nothing can be created,
// opened, mounted or executed.
STANDIN file *filp_open(const char *filename, int flags, umode_t mode) { return (file *)ERR_PTR(-ENOENT); }
// no file is ever opened, so none has flags to read
STANDIN unsigned int file_flags(const file *f) { return 0; }
STANDIN void fput(file *f) {}
STANDIN int init_dup(file *f) { return -EBADF; }
STANDIN int init_eaccess(const char *filename) { return -ENOENT; }
STANDIN int init_mount(const char *dev_name, const char *dir_name, const char *type_page,
               unsigned long flags, void *data_page)
{
    return -ENODEV;
}
STANDIN int init_chdir(const char *filename) { return -ENOENT; }
STANDIN int init_chroot(const char *filename) { return -ENOENT; }
STANDIN int init_chown(const char *filename, uid_t user, gid_t group, int flags) { return -ENOENT; }
STANDIN int init_chmod(const char *filename, umode_t mode) { return -ENOENT; }
STANDIN int init_stat(const char *filename, kstat *stat, int flags) { return -ENOENT; }
STANDIN int init_mknod(const char *filename, umode_t mode, unsigned int dev) { return -ENOENT; }
STANDIN int init_link(const char *oldname, const char *newname) { return -ENOENT; }
STANDIN int init_symlink(const char *oldname, const char *newname) { return -ENOENT; }
STANDIN int init_unlink(const char *pathname) { return -ENOENT; }
STANDIN int init_mkdir(const char *pathname, umode_t mode) { return -ENOENT; }
STANDIN int init_rmdir(const char *pathname) { return -ENOENT; }
STANDIN int init_utimes(const char *filename, timespec64 *ts) { return -ENOENT; }
STANDIN ssize_t kernel_write(file *f, const void *buf, size_t count, loff_t *pos) { return -EBADF; }
STANDIN void flush_delayed_fput(void) {}
STANDIN int kernel_execve(const char *filename, const char *const *argv, const char *const *envp)
{
    return -ENOENT;
}

// --- file-table and buffer-head limits (VFS) -------------------------------------------
// Nothing derives limits from the amount of memory yet.
STANDIN void files_maxfiles_init(void) {}
STANDIN void buffer_init(void) {}

// --- sequence files ------------------------------------------------------------------
// No proc file exists yet, so no reader ever hands out a sequence file: a
// write to one reports overflow.
STANDIN int seq_write(seq_file *m, const void *data, size_t len) { return -1; }

// pipes: no pipe exists, so no iterator ever appends to one; the buffer
// operations are empty tables
#include <ovrel/pipe_fs_i.h>
STANDIN extern const pipe_buf_operations anon_pipe_buf_ops = {};
STANDIN extern const pipe_buf_operations page_cache_pipe_buf_ops = {};

// --- mount references (paths need them before their owner lands) ---
// Nothing is ever referenced before mounts exist.
#include <ovrel/path.h>
STANDIN vfsmount *mntget(vfsmount *m) { return m; }
STANDIN void mntput(vfsmount *m) {}

// --- mount table sequence (the dentry cache's path texts read it) ---
// No mount ever changes: the sequence stays 0 and readers never retry.
#include "../../fs/mount.h"
STANDIN unsigned int read_mount_seq(void) { return 0; }
STANDIN bool mount_seq_retry(unsigned int seq) { return false; }
STANDIN void read_seqlock_mount(void) __no_thread_safety_analysis {}
STANDIN void read_sequnlock_mount(void) __no_thread_safety_analysis {}

// --- neighbours the inode cache calls (ACLs, page cache, character devices) ---
// No inode has cached ACLs, pages or a character device yet.
#include <ovrel/fs.h>
STANDIN void posix_acl_release(posix_acl *acl) {}
STANDIN void truncate_inode_pages_final(address_space *mapping) {}
STANDIN void cd_forget(inode *inode) {}
