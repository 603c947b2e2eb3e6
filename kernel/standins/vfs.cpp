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
STANDIN int vfs_fchown(file *f, uid_t user, gid_t group) { return -EBADF; }
STANDIN int vfs_fchmod(file *f, umode_t mode) { return -EBADF; }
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

// --- dentry and mount references (paths need them before their owners land) ---
// Nothing is ever referenced before the dentry cache and mounts exist.
#include <ovrel/path.h>
STANDIN void dput(dentry *d) {}
STANDIN vfsmount *mntget(vfsmount *m) { return m; }
STANDIN void mntput(vfsmount *m) {}

// --- simple file-system library (declared ahead by the page cache) -------------------
// The direct part counts first; a buffered part is written back and dropped
// from the cache so that later direct reads see the data.
#include <ovrel/libfs.h>
#include <ovrel/pagemap.h>
#include <ovrel/file.h>
STANDIN ssize_t direct_write_fallback(kiocb *iocb, iov_iter *iter, ssize_t direct_written, ssize_t buffered_written)
{
    address_space *mapping = iocb->ki_filp->f_mapping;
    loff_t pos = iocb->ki_pos - buffered_written;
    loff_t end = iocb->ki_pos - 1;
    if (buffered_written < 0)
        return direct_written ? direct_written : buffered_written;
    int err = filemap_write_and_wait_range(mapping, pos, end);
    if (err < 0) {
        iocb->ki_pos -= buffered_written;
        return direct_written ? direct_written : err;
    }
    (void)invalidate_mapping_pages(mapping, (unsigned long)pos >> PAGE_SHIFT, (unsigned long)end >> PAGE_SHIFT);
    return direct_written + buffered_written;
}

// --- inode times (declared by the inode layer) ----------------------------------------
// Access times are not kept yet: reading a file changes nothing.
#include <ovrel/fs.h>
STANDIN void touch_atime(const path *p) {}
STANDIN int file_update_time(file *f) { return 0; }

// --- descriptor tables (declared by the file layer) -------------------------------------
// No descriptor table holds a file yet.
#include <ovrel/fdtable.h>
STANDIN file *fget(unsigned int fd) { return nullptr; }
