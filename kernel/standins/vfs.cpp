// Stand-ins of files, mounts and program execution (VFS).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// --- files, mounts and program execution (VFS) -----------------------------------
// No file system is registered yet: nothing exists, nothing can be created,
// opened, mounted or executed.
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
STANDIN int kernel_execve(const char *filename, const char *const *argv, const char *const *envp)
{
    return -ENOENT;
}

// --- buffer-head limits (VFS) ---------------------------------------------------------
// Nothing derives limits from the amount of memory yet.
STANDIN void buffer_init(void) {}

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

// --- mount table sequence (the dentry cache's path texts read it) ---
// No mount ever changes: the sequence stays 0 and readers never retry.
#include "../../fs/mount.h"
STANDIN unsigned int read_mount_seq(void) { return 0; }
STANDIN bool mount_seq_retry(unsigned int seq) { return false; }
STANDIN void read_seqlock_mount(void) __no_thread_safety_analysis {}
STANDIN void read_sequnlock_mount(void) __no_thread_safety_analysis {}

// The inode layer reaches these before their areas land; each block is
// replaced by its area's own definitions.
#include <ovrel/fs.h>
#include <ovrel/cdev.h>
#include <ovrel/fdtable.h>
#include <ovrel/libfs.h>
#include <ovrel/mount.h>
#include <ovrel/namei.h>
#include <ovrel/pagemap.h>

// --- namei ---
// No path resolves yet.
STANDIN int user_path_at_empty(int dfd, const char __user *name, unsigned int flags, path *path, int *empty)
{
    return -ENOENT;
}
STANDIN int filename_lookup(int dfd, filename *name, unsigned int flags, struct path *path, const struct path *root)
{
    return -ENOENT;
}
STANDIN int kern_path(const char *name, unsigned int flags, struct path *path) { return -ENOENT; }
STANDIN dentry *kern_path_locked(const char *name, struct path *parent)
{
    return (dentry *)ERR_PTR(-ENOENT);
}
STANDIN int vfs_unlink(user_namespace *mnt_userns, inode *dir, dentry *dentry, inode **delegated_inode)
{
    return -ENOENT;
}
// no path resolves, so no link is ever read
STANDIN int vfs_readlink(dentry *dentry, char __user *buffer, int buflen) { return -EINVAL; }

// --- mount ---
// No mount exists to be written.
STANDIN int mnt_want_write(vfsmount *mnt) { return -EROFS; }
STANDIN int __mnt_want_write(vfsmount *mnt) { return -EROFS; }
STANDIN int __mnt_want_write_file(file *f) { return -EROFS; }
STANDIN void __mnt_drop_write_file(file *f) {}
STANDIN void mnt_drop_write(vfsmount *mnt) {}
STANDIN int mnt_want_write_file(file *f) { return -EROFS; }
STANDIN void mnt_drop_write_file(file *f) {}
STANDIN bool __mnt_is_readonly(vfsmount *mnt) { return true; }

// --- super ---
// No super block can be frozen yet.
STANDIN int freeze_super(super_block *sb) { return -EOPNOTSUPP; }
STANDIN int thaw_super(super_block *sb) { return -EINVAL; }
// The in-memory setattr without size changes (no page cache to cut yet).
STANDIN int simple_setattr(user_namespace *mnt_userns, dentry *dentry, iattr *iattr)
{
    int error = setattr_prepare(mnt_userns, dentry, iattr);
    if (error)
        return error;
    setattr_copy(mnt_userns, d_inode(dentry), iattr);
    return 0;
}

// --- splice transfer core -----------------------------------------------------------
// No splice engine yet: copies between files (sendfile, copy_file_range)
// are refused.
#include <ovrel/file.h>
STANDIN ssize_t do_splice_direct(file *in, loff_t *ppos, file *out, loff_t *opos, size_t len,
                                 unsigned int flags)
{
    return -EINVAL;
}

// --- mount (files need them before the mount code lands) ----------------------------
#include <ovrel/mount.h>
// no file ever holds write access on a mount yet
STANDIN void __mnt_drop_write(vfsmount *mnt) {}
// no file carries a detached mount tree yet
STANDIN void dissolve_on_fput(vfsmount *mnt) {}

// --- names (dcache) -------------------------------------------------------------------
#include <ovrel/filename.h>
STANDIN filename *getname_kernel(const char *name) { return (filename *)ERR_PTR(-ENOMEM); }
STANDIN filename *getname(const char __user *name) { return (filename *)ERR_PTR(-ENOMEM); }
STANDIN void putname(filename *name) {}

// --- namei -----------------------------------------------------------------------------
#include <ovrel/namei.h>
// no path resolves yet
STANDIN file *do_filp_open(int dfd, filename *pathname, const open_flags *op)
{
    return (file *)ERR_PTR(-ENOENT);
}

