// Stand-ins of files, mounts and program execution (VFS).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// --- files, mounts and program execution (VFS) -----------------------------------
// No file system is registered yet: nothing exists, nothing can be created,
// opened, mounted or executed.
STANDIN int vfs_fchown(file *f, uid_t user, gid_t group) { return -EBADF; }
STANDIN int vfs_fchmod(file *f, umode_t mode) { return -EBADF; }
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

// --- truncation at open (namei needs it before the file-attribute calls land) ---
// The plain form: a size change with the given time bits under the inode lock.
#include <ovrel/fs.h>
STANDIN int do_truncate(user_namespace *mnt_userns, dentry *dentry, loff_t length,
                        unsigned int time_attrs, file *filp)
{
    if (length < 0)
        return -EINVAL;
    iattr newattrs = {};
    newattrs.ia_size = length;
    newattrs.ia_valid = ATTR_SIZE | time_attrs;
    if (filp) {
        newattrs.ia_file = filp;
        newattrs.ia_valid |= ATTR_FILE;
    }
    inode_lock(dentry->d_inode);
    int ret = notify_change(mnt_userns, dentry, &newattrs, nullptr);
    inode_unlock(dentry->d_inode);
    return ret;
}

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
// --- mount table sequence (the dentry cache's path texts read it) ---
// No mount ever changes: the sequence stays 0 and readers never retry.
#include "../../fs/mount.h"
STANDIN unsigned int read_mount_seq(void) { return 0; }
STANDIN bool mount_seq_retry(unsigned int seq) { return false; }
STANDIN void read_seqlock_mount(void) __no_thread_safety_analysis {}
STANDIN void read_sequnlock_mount(void) __no_thread_safety_analysis {}

// --- neighbours the inode cache calls (ACLs, character devices) ---
// No inode has cached ACLs or a character device yet.
#include <ovrel/fs.h>
STANDIN void posix_acl_release(posix_acl *acl) {}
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

// --- files ---
// No descriptor is open and no character device is attached to an inode.
STANDIN unsigned long __fdget(unsigned int fd) { return 0; }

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

// --- mount (files need them before the mount code lands) ----------------------------
#include <ovrel/mount.h>
// no file ever holds write access on a mount yet
STANDIN void __mnt_drop_write(vfsmount *mnt) {}
// no file carries a detached mount tree yet
STANDIN void dissolve_on_fput(vfsmount *mnt) {}

// --- namei -----------------------------------------------------------------------------
#include <ovrel/namei.h>
// no path resolves yet
STANDIN file *do_filp_open(int dfd, filename *pathname, const open_flags *op)
{
    return (file *)ERR_PTR(-ENOENT);
}

// --- inode times ------------------------------------------------------------------------

// --- VFS boot set-up (mount) ---
// Until the mount code's set-up lands, only the dentry cache and the
// path-name buffers are made.
#include <ovrel/dcache.h>
STANDIN void vfs_caches_init_early(void) { dcache_init_early(); }
STANDIN void vfs_caches_init(void) { dcache_init(); }
// --- mount (the super-block code calls them) ---
// No mount exists yet: nothing to make read-only, no internal mounts.
STANDIN int sb_prepare_remount_readonly(super_block *sb) { return 0; }
STANDIN bool may_mount(void) { return false; }
// An internal mount is only its public part: the root and the super block,
// never attached to any tree and never released.
#include <ovrel/fs_context.h>
#include <ovrel/user_namespace.h>
STANDIN vfsmount *kern_mount(file_system_type *type) __no_thread_safety_analysis // vfs_get_tree's lock
{
    fs_context *fc = fs_context_for_mount(type, SB_KERNMOUNT);
    if (IS_ERR(fc))
        return (vfsmount *)fc;
    vfsmount *mnt = (vfsmount *)kzalloc(sizeof(*mnt), GFP_KERNEL);
    int err = mnt ? vfs_get_tree(fc) : -ENOMEM;
    if (err) {
        kfree(mnt);
        put_fs_context(fc);
        return (vfsmount *)ERR_PTR(err);
    }
    mnt->mnt_root = dget(fc->root);
    mnt->mnt_sb = fc->root->d_sb;
    mnt->mnt_userns = &init_user_ns;
    atomic_inc(&mnt->mnt_sb->s_active); // the mount's own active reference
    up_write(&mnt->mnt_sb->s_umount);
    put_fs_context(fc);
    return mnt;
}

// --- namei (ramfs links need them) ---
// No symbolic link can be stored yet.
STANDIN int page_symlink(inode *inode, const char *symname, int len) { return -ENOSPC; }
STANDIN extern const inode_operations page_symlink_inode_operations = {};

// --- filectl (the simple getattr fills through it) ---
// FIXME: the file-status code fills the rest of the record.
#include <ovrel/stat.h>
STANDIN void generic_fillattr(user_namespace *mnt_userns, inode *inode, kstat *stat)
{
    stat->ino = inode->i_ino;
    stat->mode = inode->i_mode;
    stat->nlink = inode->i_nlink;
    stat->size = i_size_read(inode);
// --- names (dcache) -------------------------------------------------------------------
#include <ovrel/filename.h>
STANDIN filename *getname_kernel(const char *name) { return (filename *)ERR_PTR(-ENOMEM); }
STANDIN filename *getname(const char __user *name) { return (filename *)ERR_PTR(-ENOMEM); }
STANDIN void putname(filename *name) {}

// --- inode times ------------------------------------------------------------------------

// --- mount (the path walk calls them before the mount code lands) -----------------------
// Nothing is ever mounted on a dentry, so there is nothing to find, cross or detach.
#include "../../fs/mount.h"
#include <ovrel/dcache.h>
#include <ovrel/mount.h>
#include <ovrel/path.h>
STANDIN vfsmount *lookup_mnt(const path *p) { return nullptr; }
STANDIN mount *__lookup_mnt(vfsmount *mnt, dentry *dentry) { return nullptr; }
STANDIN int __legitimize_mnt(vfsmount *bastard, unsigned int seq) { return 0; }
STANDIN bool __is_local_mountpoint(dentry *dentry) { return false; }
STANDIN void __detach_mounts(dentry *dentry) {}
STANDIN int finish_automount(vfsmount *m, const path *p) { return IS_ERR(m) ? (int)PTR_ERR(m) : 0; }
// One mount: under means inside the subtree of the same mount.
STANDIN bool path_is_under(const path *p1, const path *p2)
{
    return p1->mnt == p2->mnt && is_subdir(p1->dentry, p2->dentry);
}
STANDIN int init_umount(const char *name, int flags) { return -EINVAL; }

// --- super blocks, contexts, ramfs, file status, modules (the mount code calls
// them before their areas land; each area's own definitions replace these) ---
// No file-system type can be set up yet: every mount attempt fails with -ENODEV.
#include <ovrel/fs_context.h>
#include <ovrel/fs_super.h>
#include <ovrel/libfs.h>
#include <ovrel/module.h>
#include <ovrel/ramfs.h>
#include <ovrel/slab.h>
#include <ovrel/stat.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>
STANDIN fs_context *fs_context_for_mount(file_system_type *fs_type, unsigned int sb_flags)
{
    return (fs_context *)ERR_PTR(-ENODEV);
}
STANDIN fs_context *fs_context_for_reconfigure(dentry *dentry, unsigned int sb_flags,
                                               unsigned int sb_flags_mask)
{
    return (fs_context *)ERR_PTR(-ENODEV);
}
STANDIN int vfs_parse_fs_string(fs_context *fc, const char *key, const char *value, size_t v_size)
{
    return -ENODEV;
}
STANDIN int parse_monolithic_mount_data(fs_context *fc, void *data) { return -ENODEV; }
STANDIN void put_fs_context(fs_context *fc) {}
STANDIN void fc_drop_locked(fs_context *fc) {}
STANDIN void vfs_clean_context(fs_context *fc) {}
STANDIN int vfs_get_tree(fs_context *fc) { return -ENODEV; }
STANDIN void deactivate_super(super_block *sb) {}
STANDIN void kill_litter_super(super_block *sb) {}
STANDIN bool mount_capable(fs_context *fc) { return false; }
STANDIN int reconfigure_super(fs_context *fc) { return -ENODEV; }
STANDIN bool is_empty_dir_inode(inode *inode) { return false; }
STANDIN int ramfs_init_fs_context(fs_context *fc) { return -ENODEV; }
STANDIN extern const file_operations fscontext_fops = {};
// no module can be loaded
STANDIN int __request_module(bool wait, const char *fmt, ...) { return -ENOSYS; }
// no attribute calls yet
STANDIN int chown_common(const path *p, uid_t user, gid_t group) { return -EOPNOTSUPP; }
STANDIN int chmod_common(const path *p, umode_t mode) { return -EOPNOTSUPP; }
STANDIN int vfs_getattr(const path *p, kstat *stat, u32 request_mask, unsigned int query_flags)
{
    return -EOPNOTSUPP;
}
// the plain form: a NUL-terminated kernel copy of user bytes
STANDIN void *memdup_user_nul(const void __user *src, size_t len)
{
    char *p = (char *)kmalloc(len + 1, GFP_KERNEL);
    if (!p)
        return ERR_PTR(-ENOMEM);
    if (copy_from_user(p, src, len)) {
        kfree(p);
        return ERR_PTR(-EFAULT);
    }
    p[len] = '\0';
    return p;
}
