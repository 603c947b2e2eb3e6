// Stand-ins of files, mounts and program execution (VFS).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// --- files, mounts and program execution (VFS) -----------------------------------
// No file system is registered yet: nothing exists, nothing can be created,
// opened, mounted or executed.
STANDIN int vfs_fchown(file *f, uid_t user, gid_t group) { return -EBADF; }
STANDIN int vfs_fchmod(file *f, umode_t mode) { return -EBADF; }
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
// --- neighbours the inode cache calls (ACLs, page cache, character devices) ---
// No inode has cached ACLs, pages or a character device yet.
#include <ovrel/fs.h>
STANDIN void posix_acl_release(posix_acl *acl) {}
STANDIN void truncate_inode_pages_final(address_space *mapping) {}
STANDIN void cd_forget(inode *inode) {}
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

// --- files ---
// No descriptor is open and no character device is attached to an inode.
STANDIN unsigned long __fdget(unsigned int fd) { return 0; }

// --- super ---
// The in-memory setattr without size changes (no page cache to cut yet).
STANDIN int simple_setattr(user_namespace *mnt_userns, dentry *dentry, iattr *iattr)
{
    int error = setattr_prepare(mnt_userns, dentry, iattr);
    if (error)
        return error;
    setattr_copy(mnt_userns, d_inode(dentry), iattr);
    return 0;
}

// --- pagecache ---
// No page is ever cached, so there is nothing to drop.
// --- splice transfer core -----------------------------------------------------------
// No splice engine yet: copies between files (sendfile, copy_file_range)
// are refused.
#include <ovrel/file.h>
STANDIN ssize_t do_splice_direct(file *in, loff_t *ppos, file *out, loff_t *opos, size_t len,
                                 unsigned int flags)
{
    return -EINVAL;
}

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

// --- inode times ------------------------------------------------------------------------

// --- calls the mount code reaches before their owners merge ----------------------------
// Each block is replaced by its area's own definitions. Until then no
// file-system context can be made, so nothing can be mounted (the boot stops
// at the initial mount tree), and no name resolves.
#include <ovrel/fs_context.h>
#include <ovrel/fs_super.h>
#include <ovrel/ramfs.h>
#include <ovrel/namei.h>
#include <ovrel/stat.h>
#include <ovrel/module.h>
// super
STANDIN fs_context *fs_context_for_mount(file_system_type *fs_type, unsigned int sb_flags)
{
    return (fs_context *)ERR_PTR(-ENODEV);
}
STANDIN fs_context *fs_context_for_reconfigure(dentry *dentry, unsigned int sb_flags,
                                               unsigned int sb_flags_mask)
{
    return (fs_context *)ERR_PTR(-ENODEV);
}
STANDIN int vfs_parse_fs_string(fs_context *fc, const char *key, const char *value, size_t v_size) { return -EINVAL; }
STANDIN int parse_monolithic_mount_data(fs_context *fc, void *data) { return -EINVAL; }
STANDIN int vfs_get_tree(fs_context *fc) { return -EINVAL; }
STANDIN void put_fs_context(fs_context *fc) {}
STANDIN void fc_drop_locked(fs_context *fc) {}
STANDIN void vfs_clean_context(fs_context *fc) {}
STANDIN extern const file_operations fscontext_fops = {};
STANDIN bool mount_capable(fs_context *fc) { return false; }
STANDIN int reconfigure_super(fs_context *fc) { return -EINVAL; }
STANDIN void deactivate_super(super_block *sb) {}
STANDIN void kill_litter_super(super_block *sb) {}
STANDIN int ramfs_init_fs_context(fs_context *fc) { return -ENODEV; }
STANDIN bool is_empty_dir_inode(inode *inode) { return false; }
// namei
STANDIN int kern_path(const char *name, unsigned int flags, path *path) { return -ENOENT; }
STANDIN dentry *kern_path_create(int dfd, const char *pathname, path *path, unsigned int lookup_flags)
{
    return (dentry *)ERR_PTR(-ENOENT);
}
STANDIN void done_path_create(path *path, dentry *dentry) {}
STANDIN int vfs_mknod(user_namespace *mnt_userns, inode *dir, dentry *dentry, umode_t mode, dev_t dev) { return -EPERM; }
STANDIN int vfs_mkdir(user_namespace *mnt_userns, inode *dir, dentry *dentry, umode_t mode) { return -EPERM; }
STANDIN int vfs_symlink(user_namespace *mnt_userns, inode *dir, dentry *dentry, const char *oldname) { return -EPERM; }
STANDIN int vfs_link(dentry *old_dentry, user_namespace *mnt_userns, inode *dir, dentry *new_dentry,
                     inode **delegated_inode)
{
    return -EPERM;
}
STANDIN int do_unlinkat(int dfd, filename *name) { return -ENOENT; }
STANDIN int do_rmdir(int dfd, filename *name) { return -ENOENT; }
// filectl
STANDIN int vfs_getattr(const path *path, kstat *stat, u32 request_mask, unsigned int query_flags) { return -ENOENT; }
STANDIN int chown_common(const path *path, uid_t user, gid_t group) { return -EPERM; }
STANDIN int chmod_common(const path *path, umode_t mode) { return -EPERM; }
// the module loader (reached by the file-system type registry)
STANDIN int __request_module(bool wait, const char *fmt, ...) { return -ENOENT; }
