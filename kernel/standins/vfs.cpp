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

// --- mount references (paths need them before their owner lands) ---
// Nothing is ever referenced before mounts exist.
#include <ovrel/path.h>
STANDIN vfsmount *mntget(vfsmount *m) { return m; }
STANDIN void mntput(vfsmount *m) {}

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

// --- mount ---
// No mount exists to be written.
STANDIN int mnt_want_write(vfsmount *mnt) { return -EROFS; }
STANDIN int __mnt_want_write(vfsmount *mnt) { return -EROFS; }
STANDIN int __mnt_want_write_file(file *f) { return -EROFS; }
STANDIN void __mnt_drop_write_file(file *f) {}
STANDIN void mnt_drop_write(vfsmount *mnt) {}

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
// The page-based link table until the path-walk code defines its own.
STANDIN extern const inode_operations page_symlink_inode_operations = {
    .get_link = page_get_link,
};
// No link is ever stored (page_symlink above fails), so none is read.
STANDIN const char *page_get_link(dentry *dentry, inode *inode, delayed_call *done)
{
    return (const char *)ERR_PTR(-EIO);
}

// --- filectl (the simple getattr fills through it) ---
// FIXME: the file-status code fills the rest of the record.
#include <ovrel/stat.h>
STANDIN void generic_fillattr(user_namespace *mnt_userns, inode *inode, kstat *stat)
{
    stat->ino = inode->i_ino;
    stat->mode = inode->i_mode;
    stat->nlink = inode->i_nlink;
    stat->size = i_size_read(inode);
}
