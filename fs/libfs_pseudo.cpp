// The simple file-system library, second half: super blocks filled from a
// table of files, internal pseudo file systems and their mount pins,
// anonymous inodes, always-empty directories, fsync and size checks.
#include <ovrel/fs.h>
#include <ovrel/libfs.h>
#include <ovrel/fs_context.h>
#include <ovrel/cred.h>
#include <ovrel/dcache.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/file.h>
#include <ovrel/kernel.h>
#include <ovrel/mm.h>
#include <ovrel/mount.h>
#include <ovrel/pagemap.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/spinlock.h>
#include <ovrel/stat.h>
#include <ovrel/statfs.h>
#include "libfs_ahead.h"

// The table a super block gets when its file system names none.
static const super_operations simple_super_operations = {
    .statfs = simple_statfs,
};

// Builds a root directory and one regular file per table entry. The table ends at an entry whose
// name is an empty string, while a null name marks a hole. s_root is assigned only after the last
// entry is in, so a failure in the loop tears the tree down through the local root.
int simple_fill_super(super_block *s, unsigned long magic, const tree_entry *files)
{
    s->s_blocksize = PAGE_SIZE;
    s->s_blocksize_bits = PAGE_SHIFT;
    s->s_magic = magic;
    s->s_op = &simple_super_operations;
    s->s_time_gran = 1;

    inode *inode = new_inode(s);
    if (!inode)
        return -ENOMEM;
    // inode number 1 is the root; table entries use their index
    inode->i_ino = 1;
    inode->i_mode = S_IFDIR | 0755;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
    inode->i_op = &simple_dir_inode_operations;
    inode->i_fop = &simple_dir_operations;
    set_nlink(inode, 2);
    dentry *root = d_make_root(inode);
    if (!root)
        return -ENOMEM;
    // The null test must come first, since a hole has no name to look into. With holes at indexes
    // 0 and 1 and "a" at index 2, the file "a" gets inode number 2.
    for (int i = 0; !files->name || files->name[0]; i++, files++) {
        if (!files->name)
            continue; // a hole: the index is still used up
        // The root already holds number 1, so a table should leave a hole at that index. A hole
        // never gets this far and does not warn.
        if (unlikely(i == 1))
            printk(KERN_WARNING "%s: %s passed in a files arraywith an index of 1!\n", __func__,
                   s->s_type->name);
        dentry *d = d_alloc_name(root, files->name);
        if (!d)
            goto out;
        inode = new_inode(s);
        if (!inode) {
            // d has not been attached to an inode yet, so its reference is dropped here, before
            // the cleanup of the entries already added.
            dput(d);
            goto out;
        }
        inode->i_mode = S_IFREG | files->mode;
        inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
        inode->i_fop = files->ops;
        inode->i_ino = i;
        // No dput follows: the reference from d_alloc_name stays as the pin that keeps the entry
        // in memory, as nothing on disk could bring it back.
        d_add(d, inode);
    }
    s->s_root = root;
    return 0;
out:
    // The pins of the names go first, because shrinking frees only unused dentries. The root goes
    // last, as both calls start from it.
    d_genocide(root);
    shrink_dcache_parent(root);
    dput(root);
    return -ENOMEM;
}

// --- internal pseudo file systems ------------------------------------------------------

static int pseudo_fs_fill_super(super_block *s, fs_context *fc)
{
    pseudo_fs_params *ctx = (pseudo_fs_params *)fc->fs_private;
    s->s_maxbytes = S64_MAX;
    s->s_blocksize = PAGE_SIZE;
    s->s_blocksize_bits = PAGE_SHIFT;
    s->s_magic = ctx->magic;
    // A file system that names no operations still answers statfs through the default table.
    s->s_op = ctx->ops ? ctx->ops : &simple_super_operations;
    s->s_xattr = ctx->xattr;
    s->s_time_gran = 1;
    inode *root = new_inode(s);
    if (!root)
        return -ENOMEM;
    // inodes made later on such a file system must not use number 1
    root->i_ino = 1;
    root->i_mode = S_IFDIR | S_IRUSR | S_IWUSR;
    root->i_atime = root->i_mtime = root->i_ctime = current_time(root);
    s->s_root = d_make_root(root);
    if (!s->s_root)
        return -ENOMEM;
    // Set after d_make_root, so the root dentry is made before these operations are in place.
    s->s_d_op = ctx->dops;
    return 0;
}

static int pseudo_fs_get_tree(fs_context *fc) { return get_tree_nodev(fc, pseudo_fs_fill_super); }

static void pseudo_fs_free(fs_context *fc) { kfree(fc->fs_private); }

static const fs_context_operations pseudo_fs_context_ops = {
    .free = pseudo_fs_free,
    .get_tree = pseudo_fs_get_tree,
};

// Hands a zeroed parameter block to the context, which owns it from then on and frees it through
// pseudo_fs_free. The caller may fill in ops, xattr and dops afterwards, since
// pseudo_fs_fill_super reads them only when the tree is made. On null the context is left
// unchanged.
pseudo_fs_params *init_pseudo(fs_context *fc, unsigned long magic)
{
    pseudo_fs_params *ctx = (pseudo_fs_params *)kzalloc(sizeof(pseudo_fs_params), GFP_KERNEL);
    if (likely(ctx)) {
        ctx->magic = magic;
        fc->fs_private = ctx;
        fc->ops = &pseudo_fs_context_ops;
        fc->sb_flags |= SB_NOUSER;
        fc->global = true;
    }
    return ctx;
}

// Protects every pin's mount pointer and count.
static DEFINE_SPINLOCK(pin_fs_lock);

// Mounts on first use and adds one pin. On failure neither the mount pointer nor the count has
// changed, so no release is due.
int simple_pin_fs(file_system_type *type, vfsmount **mount, int *count)
{
    vfsmount *mnt = nullptr;
    spin_lock(&pin_fs_lock);
    if (unlikely(!*mount)) {
        // never mount with the lock held
        spin_unlock(&pin_fs_lock);
        mnt = vfs_kern_mount(type, SB_KERNMOUNT, type->name, nullptr);
        if (IS_ERR(mnt))
            return PTR_ERR(mnt);
        spin_lock(&pin_fs_lock);
        // Looked at again because the lock was dropped for the mount, and another caller may have
        // filled the pointer in between.
        if (!*mount)
            *mount = mnt;
    }
    // Each pin owns one mount reference. A first caller goes from 1, given by vfs_kern_mount, to 2
    // here and back to 1 at the last mntput. A second caller has a null mnt and just raises it to
    // 2.
    mntget(*mount);
    ++*count;
    spin_unlock(&pin_fs_lock);
    // another caller installed one first: this one is not needed
    mntput(mnt);
    return 0;
}

void simple_release_fs(vfsmount **mount, int *count)
{
    spin_lock(&pin_fs_lock);
    vfsmount *mnt = *mount;
    // The last pin clears the pointer under the lock, so the next simple_pin_fs mounts afresh
    // instead of using a mount on its way out. The put itself waits until the lock is dropped, as
    // it may tear the mount down.
    if (!--*count)
        *mount = nullptr;
    spin_unlock(&pin_fs_lock);
    mntput(mnt);
}

// --- anonymous inodes ------------------------------------------------------------------

static const address_space_operations anon_aops = {
    .dirty_folio = noop_dirty_folio,
};

// Failure comes back as an error pointer, not null, so callers must test with IS_ERR.
inode *alloc_anon_inode(super_block *s)
{
    inode *inode = new_inode_pseudo(s);
    if (!inode)
        return (struct inode *)ERR_PTR(-ENOMEM);
    inode->i_ino = get_next_ino();
    inode->i_mapping->aops = &anon_aops;
    // dirty from the start, so that it never enters the write-back lists
    inode->i_state = I_DIRTY;
    inode->i_mode = S_IRUSR | S_IWUSR;
    inode->i_uid = current_fsuid();
    inode->i_gid = current_fsgid();
    inode->i_flags |= S_PRIVATE;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
    return inode;
}

// --- always-empty directories ------------------------------------------------------------

static dentry *empty_dir_lookup(inode *dir, dentry *dentry, unsigned int flags)
{
    // The parameter dentry hides the type of that name, so the cast needs the struct keyword.
    return (struct dentry *)ERR_PTR(-ENOENT);
}

static int empty_dir_getattr(user_namespace *mnt_userns, const path *path, kstat *stat, u32 request_mask,
                             unsigned int query_flags)
{
    generic_fillattr(mnt_userns, d_inode(path->dentry), stat);
    return 0;
}

static int empty_dir_setattr(user_namespace *mnt_userns, dentry *dentry, iattr *attr) { return -EPERM; }

static ssize_t empty_dir_listxattr(dentry *dentry, char *list, size_t size) { return -EOPNOTSUPP; }

static const inode_operations empty_dir_inode_operations = {
    .lookup = empty_dir_lookup,
    .permission = generic_permission,
    .setattr = empty_dir_setattr,
    .getattr = empty_dir_getattr,
    .listxattr = empty_dir_listxattr,
};

// Both the limit and the end are 2, the position empty_dir_readdir reaches after "..", so seeking
// to the end with offset 0 leaves nothing to read.
static loff_t empty_dir_llseek(file *file, loff_t offset, int whence)
{
    // an empty directory has only "." and ".."
    return generic_file_llseek_size(file, offset, whence, 2, 2);
}

// The position advances only after an entry was accepted, so a reader whose buffer was full gets
// the same entry again next time.
static int empty_dir_readdir(file *file, dir_context *ctx)
{
    dentry *dentry = file->f_path.dentry;
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, d_inode(dentry)->i_ino, DT_DIR))
            return 0;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        // The parent is pinned while its inode number is read, because a rename could change it
        // meanwhile.
        struct dentry *parent = dget_parent(dentry);
        u64 ino = d_inode(parent)->i_ino;
        dput(parent);
        if (!dir_emit(ctx, "..", 2, ino, DT_DIR))
            return 0;
        ctx->pos = 2;
    }
    return 0;
}

static const file_operations empty_dir_operations = {
    .llseek = empty_dir_llseek,
    .read = generic_read_dir,
    .iterate_shared = empty_dir_readdir,
    .fsync = noop_fsync,
};

// Turns an inode into a read-only directory, mode 0555. Both operation tables must stay as set
// here, since is_empty_dir_inode recognises the inode by them alone.
void make_empty_dir_inode(inode *inode)
{
    set_nlink(inode, 2);
    inode->i_mode = S_IFDIR | S_IRUGO | S_IXUGO;
    inode->i_uid = GLOBAL_ROOT_UID;
    inode->i_gid = GLOBAL_ROOT_GID;
    inode->i_rdev = 0;
    inode->i_size = 0;
    inode->i_blkbits = PAGE_SHIFT;
    inode->i_blocks = 0;
    inode->i_op = &empty_dir_inode_operations;
    inode->i_opflags &= ~IOP_XATTR;
    inode->i_fop = &empty_dir_operations;
}

bool is_empty_dir_inode(inode *inode)
{
    return inode->i_fop == &empty_dir_operations && inode->i_op == &empty_dir_inode_operations;
}

// --- fsync and size checks -----------------------------------------------------------------

int __generic_file_fsync(file *file, loff_t start, loff_t end, int datasync)
{
    inode *inode = file->f_mapping->host;
    int err = file_write_and_wait_range(file, start, end);
    if (err)
        return err;
    inode_lock(inode);
    // FIXME: associated buffers and synchronous inode writing come with
    // write-back; an in-memory inode has nothing more to write
    inode_unlock(inode);
    // err is zero by now, so this result alone decides what the caller sees.
    int err2 = file_check_and_advance_wb_err(file);
    return err ? err : err2;
}

int generic_file_fsync(file *file, loff_t start, loff_t end, int datasync)
{
    // FIXME: flushing the block device's write cache comes with the block layer
    return __generic_file_fsync(file, start, end, datasync);
}

int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks)
{
    // Answered first, because num_blocks - 1 would wrap around for zero.
    if (unlikely(num_blocks == 0))
        return 0;
    // These bounds also keep both shift counts below from wrapping, as they are unsigned
    // subtractions.
    if (blocksize_bits < 9 || blocksize_bits > PAGE_SHIFT)
        return -EINVAL;
    u64 last_fs_block = num_blocks - 1;
    u64 last_fs_page = last_fs_block >> (PAGE_SHIFT - blocksize_bits);
    // The first test keeps the last block's 512-byte sector number within 64 bits. With 4096-byte
    // blocks the shift is 3, so block 2^61 fails, being sector 2^64. The second keeps the page
    // index within an unsigned long.
    if (unlikely(last_fs_block > (~0ULL >> (blocksize_bits - 9))) || unlikely(last_fs_page > ~0UL))
        return -EFBIG;
    return 0;
}
