// tmpfs names: a directory is nothing but its pinned dentries. Creation,
// hard links (which use up an inode slot of a limited mount), removal,
// rename with exchange and whiteout, temporary files and symbolic links
// (short targets inline, longer ones in a page of the link).
#include <ovrel/shmem_fs.h>
#include <ovrel/dcache.h>
#include <ovrel/errno.h>
#include <ovrel/file.h>
#include <ovrel/fs_super.h>
#include <ovrel/kernel.h>
#include <ovrel/libfs.h>
#include <ovrel/namei.h>
#include <ovrel/pagemap.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>

// The mode and device number of a whiteout.
#define WHITEOUT_MODE 0
#define WHITEOUT_DEV 0

// Counts the entry in the directory, attaches the inode and pins the name.
static void shmem_add_name(inode *dir, dentry *dentry, inode *inode)
{
    dir->i_size += BOGO_DIRENT_SIZE;
    dir->i_mtime = dir->i_ctime = current_time(dir);
    inode_inc_iversion(dir);
    d_instantiate(dentry, inode);
    dget(dentry);
}

static int shmem_mknod(user_namespace *mnt_userns, inode *dir, dentry *dentry, umode_t mode, dev_t dev)
{
    inode *inode = shmem_get_inode(dir->i_sb, dir, mode, dev, VM_NORESERVE);
    if (!inode)
        return -ENOSPC;
    shmem_add_name(dir, dentry, inode);
    return 0;
}

static int shmem_create(user_namespace *mnt_userns, inode *dir, dentry *dentry, umode_t mode, bool excl)
{
    return shmem_mknod(mnt_userns, dir, dentry, mode | S_IFREG, 0);
}

static int shmem_mkdir(user_namespace *mnt_userns, inode *dir, dentry *dentry, umode_t mode)
{
    int error = shmem_mknod(mnt_userns, dir, dentry, mode | S_IFDIR, 0);
    if (error)
        return error;
    inc_nlink(dir);
    return 0;
}

static int shmem_tmpfile(user_namespace *mnt_userns, inode *dir, file *file, umode_t mode)
{
    inode *inode = shmem_get_inode(dir->i_sb, dir, mode, 0, VM_NORESERVE);
    if (!inode)
        return -ENOSPC;
    d_tmpfile(file, inode);
    return finish_open(file, file->f_path.dentry, nullptr);
}

static int shmem_link(dentry *old_dentry, inode *dir, dentry *dentry)
{
    inode *inode = d_inode(old_dentry);
    // every extra name of a limited mount uses an inode slot; a temporary
    // file linked in for the first time already holds one
    if (inode->i_nlink) {
        int error = shmem_reserve_inode(inode->i_sb, nullptr);
        if (error)
            return error;
    }
    dir->i_size += BOGO_DIRENT_SIZE;
    inode->i_ctime = dir->i_ctime = dir->i_mtime = current_time(inode);
    inode_inc_iversion(dir);
    inc_nlink(inode);
    ihold(inode);
    dget(dentry);
    d_instantiate(dentry, inode);
    return 0;
}

static int shmem_unlink(inode *dir, dentry *dentry)
{
    inode *inode = d_inode(dentry);
    if (inode->i_nlink > 1 && !S_ISDIR(inode->i_mode))
        shmem_free_inode(inode->i_sb);
    dir->i_size -= BOGO_DIRENT_SIZE;
    inode->i_ctime = dir->i_ctime = dir->i_mtime = current_time(inode);
    inode_inc_iversion(dir);
    drop_nlink(inode);
    dput(dentry); // the pin taken at creation
    return 0;
}

static int shmem_rmdir(inode *dir, dentry *dentry)
{
    if (!simple_empty(dentry))
        return -ENOTEMPTY;
    drop_nlink(d_inode(dentry));
    drop_nlink(dir);
    return shmem_unlink(dir, dentry);
}

// Leaves a whiteout under the old name. It is hashed while the old dentry
// is still in place; a lookup finds one of the two until the move ends.
static int shmem_whiteout(user_namespace *mnt_userns, inode *old_dir, dentry *old_dentry)
{
    dentry *whiteout = d_alloc(old_dentry->d_parent, &old_dentry->d_name);
    if (!whiteout)
        return -ENOMEM;
    int error = shmem_mknod(mnt_userns, old_dir, whiteout, S_IFCHR | WHITEOUT_MODE, WHITEOUT_DEV);
    dput(whiteout);
    if (error)
        return error;
    d_rehash(whiteout);
    return 0;
}

static int shmem_rename2(user_namespace *mnt_userns, inode *old_dir, dentry *old_dentry, inode *new_dir,
                         dentry *new_dentry, unsigned int flags)
{
    inode *inode = d_inode(old_dentry);
    int they_are_dirs = S_ISDIR(inode->i_mode);
    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
        return -EINVAL;
    if (flags & RENAME_EXCHANGE)
        return simple_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
    if (!simple_empty(new_dentry))
        return -ENOTEMPTY;
    if (flags & RENAME_WHITEOUT) {
        int error = shmem_whiteout(mnt_userns, old_dir, old_dentry);
        if (error)
            return error;
    }
    if (d_really_is_positive(new_dentry)) {
        (void)shmem_unlink(new_dir, new_dentry); // cannot fail
        if (they_are_dirs) {
            drop_nlink(d_inode(new_dentry));
            drop_nlink(old_dir);
        }
    } else if (they_are_dirs) {
        drop_nlink(old_dir);
        inc_nlink(new_dir);
    }
    old_dir->i_size -= BOGO_DIRENT_SIZE;
    new_dir->i_size += BOGO_DIRENT_SIZE;
    timespec64 now = current_time(old_dir);
    old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = inode->i_ctime = now;
    inode_inc_iversion(old_dir);
    inode_inc_iversion(new_dir);
    return 0;
}

// --- symbolic links ------------------------------------------------------------------------

static const inode_operations shmem_short_symlink_operations = {
    .get_link = simple_get_link,
    .getattr = shmem_getattr,
    .listxattr = shmem_listxattr,
};

static int shmem_symlink(user_namespace *mnt_userns, inode *dir, dentry *dentry, const char *symname)
{
    size_t len = strlen(symname) + 1;
    if (len > PAGE_SIZE)
        return -ENAMETOOLONG;
    inode *inode = shmem_get_inode(dir->i_sb, dir, S_IFLNK | 0777, 0, VM_NORESERVE);
    if (!inode)
        return -ENOSPC;
    inode->i_size = (loff_t)(len - 1);
    if (len <= SHORT_SYMLINK_LEN) {
        inode->i_link = (char *)kmemdup(symname, len, GFP_KERNEL);
        if (!inode->i_link) {
            iput(inode);
            return -ENOMEM;
        }
        inode->i_op = &shmem_short_symlink_operations;
    } else {
        inode_nohighmem(inode);
        inode->i_op = &page_symlink_inode_operations;
        int error = page_symlink(inode, symname, (int)len);
        if (error) {
            iput(inode);
            return error;
        }
        inode->i_size = (loff_t)(len - 1);
    }
    shmem_add_name(dir, dentry, inode);
    return 0;
}

const inode_operations shmem_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = shmem_create,
    .link = shmem_link,
    .unlink = shmem_unlink,
    .symlink = shmem_symlink,
    .mkdir = shmem_mkdir,
    .rmdir = shmem_rmdir,
    .mknod = shmem_mknod,
    .rename = shmem_rename2,
    .setattr = shmem_setattr,
    .getattr = shmem_getattr,
    .listxattr = shmem_listxattr,
    .tmpfile = shmem_tmpfile,
    .fileattr_set = shmem_fileattr_set,
    .fileattr_get = shmem_fileattr_get,
};

const inode_operations shmem_special_inode_operations = {
    .setattr = shmem_setattr,
    .getattr = shmem_getattr,
    .listxattr = shmem_listxattr,
};
