// ramfs: files are page-cache pages that are never written anywhere and
// never reclaimed; no limits, no accounting. Everything but inode creation,
// the mount parameter and the super block comes from the simple file-system
// library and the generic page-cache paths. Also the initial root file system.
#include <ovrel/fs.h>
#include <ovrel/ramfs.h>
#include <ovrel/libfs.h>
#include <ovrel/fs_context.h>
#include <ovrel/fs_parser.h>
#include <ovrel/dcache.h>
#include <ovrel/errno.h>
#include <ovrel/file.h>
#include <ovrel/splice.h>
#include <ovrel/init.h>
#include <ovrel/kernel.h>
#include <ovrel/mm.h>
#include <ovrel/namei.h>
#include <ovrel/pagemap.h>
#include <ovrel/sched.h>
#include <ovrel/seq_file.h>
#include <ovrel/slab.h>
#include <ovrel/stat.h>
#include <ovrel/statfs.h>
#include <ovrel/string.h>
#include <ovrel/user_namespace.h>

// Builds an in-memory file system whose names live in the dentry cache and whose data lives in the
// page cache. A mount request starts in ramfs_init_fs_context, has its options parsed into a
// ramfs_fs_info, and ends in ramfs_fill_super, which creates the root directory from the parsed
// mode. Files, directories, links and device nodes then come from ramfs_get_inode, which picks the
// method tables by file type. Named objects are tied to their dentry with an extra reference that
// keeps them in memory, and ramfs_kill_sb releases those left at unmount.
#define RAMFS_DEFAULT_MODE 0755

// One per mount (and per mount request, where the context owns it until the
// super block takes it over).
struct ramfs_fs_info {
    umode_t mode; // permissions of the root directory
};

extern const inode_operations ramfs_dir_inode_operations;
extern const inode_operations ramfs_file_inode_operations;
extern const file_operations ramfs_file_operations;

inode *ramfs_get_inode(super_block *sb, const inode *dir, umode_t mode, dev_t dev)
{
    inode *inode = new_inode(sb);
    if (!inode)
        return nullptr;
    inode->i_ino = get_next_ino();
    // The owner comes from the calling task, and a set-group-ID parent passes on its group. dir is
    // null for the root directory, which has no parent.
    inode_init_owner(&init_user_ns, inode, dir, mode);
    inode->i_mapping->aops = &ram_aops;
    // Data pages may come from high memory, since the page-cache paths map them when needed.
    mapping_set_gfp_mask(inode->i_mapping, GFP_HIGHUSER);
    // reclaim never frees ramfs pages: there is nowhere to write them
    mapping_set_unevictable(inode->i_mapping);
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
    // The type bits of mode choose the method tables. Device nodes, pipes and sockets take the
    // default branch, the only one that uses dev.
    switch (mode & S_IFMT) {
    default:
        init_special_inode(inode, mode, dev);
        break;
    case S_IFREG:
        inode->i_op = &ramfs_file_inode_operations;
        inode->i_fop = &ramfs_file_operations;
        break;
    case S_IFDIR:
        inode->i_op = &ramfs_dir_inode_operations;
        inode->i_fop = &simple_dir_operations;
        // directory inodes start with a link count of 2 ("." and the name)
        inc_nlink(inode);
        break;
    case S_IFLNK:
        inode->i_op = &page_symlink_inode_operations;
        // The link's target is read through a direct kernel address, so this replaces the
        // high-memory mask set above.
        inode_nohighmem(inode);
        break;
    }
    return inode;
}

// Attaches the inode and pins the name (the extra reference goes at unlink).
static void ramfs_instantiate(inode *dir, dentry *dentry, inode *inode)
{
    d_instantiate(dentry, inode);
    // The dentry is the sole record of the name. Without this reference the dentry cache could
    // drop it under memory pressure, and the file would be lost.
    dget(dentry);
    dir->i_mtime = dir->i_ctime = current_time(dir);
}

static int ramfs_mknod(user_namespace *mnt_userns, inode *dir, dentry *dentry, umode_t mode, dev_t dev)
{
    inode *inode = ramfs_get_inode(dir->i_sb, dir, mode, dev);
    if (!inode)
        return -ENOSPC;
    ramfs_instantiate(dir, dentry, inode);
    return 0;
}

static int ramfs_mkdir(user_namespace *mnt_userns, inode *dir, dentry *dentry, umode_t mode)
{
    // The type bit is added here, which makes ramfs_get_inode take its directory branch. On
    // success the parent gains a link for the child's "..": an empty directory has 2, and one with
    // a single subdirectory has 3.
    int retval = ramfs_mknod(mnt_userns, dir, dentry, mode | S_IFDIR, 0);
    if (!retval)
        inc_nlink(dir);
    return retval;
}

static int ramfs_create(user_namespace *mnt_userns, inode *dir, dentry *dentry, umode_t mode, bool excl)
{
    return ramfs_mknod(mnt_userns, dir, dentry, mode | S_IFREG, 0);
}

static int ramfs_symlink(user_namespace *mnt_userns, inode *dir, dentry *dentry, const char *symname)
{
    inode *inode = ramfs_get_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0);
    if (!inode)
        return -ENOSPC;
    // The terminating zero is stored with the target, so "abc" takes 4 bytes.
    int error = page_symlink(inode, symname, strlen(symname) + 1);
    if (error) {
        // The inode has not been attached to the dentry yet, so dropping this reference frees it
        // and leaves the name unused.
        iput(inode);
        return error;
    }
    // Attached only after the target is stored, so that a lookup cannot find a link without its
    // text.
    ramfs_instantiate(dir, dentry, inode);
    return 0;
}

static int ramfs_tmpfile(user_namespace *mnt_userns, inode *dir, file *file, umode_t mode)
{
    inode *inode = ramfs_get_inode(dir->i_sb, dir, mode, 0);
    if (!inode)
        return -ENOSPC;
    // The file has no name, so ramfs_instantiate and its extra reference are left out. The inode
    // goes away with the last close unless it is linked into a directory first.
    d_tmpfile(file, inode);
    return finish_open(file, file->f_path.dentry, nullptr);
}

const inode_operations ramfs_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = ramfs_create,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = ramfs_symlink,
    .mkdir = ramfs_mkdir,
    .rmdir = simple_rmdir,
    .mknod = ramfs_mknod,
    .rename = simple_rename,
    .tmpfile = ramfs_tmpfile,
};

// --- regular files -------------------------------------------------------------------------

// The address space's usual chooser, unchanged.
static unsigned long ramfs_mmu_get_unmapped_area(file *file, unsigned long addr, unsigned long len,
                                                 unsigned long pgoff, unsigned long flags)
{
    return current->mm->get_unmapped_area(file, addr, len, pgoff, flags);
}

// Reads, writes and mappings use the generic page-cache methods. fsync succeeds without doing
// anything, as there is no storage to bring up to date.
const file_operations ramfs_file_operations = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = generic_file_mmap,
    .fsync = noop_fsync,
    .get_unmapped_area = ramfs_mmu_get_unmapped_area,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
};

const inode_operations ramfs_file_inode_operations = {
    .setattr = simple_setattr,
    .getattr = simple_getattr,
};

// --- super block and mount parameters -------------------------------------------------------

static int ramfs_show_options(seq_file *m, dentry *root)
{
    ramfs_fs_info *fsi = (ramfs_fs_info *)root->d_sb->s_fs_info;
    // The default is left out, so a plain mount shows no mode option. A root mode of 01777 prints
    // as ",mode=1777", in octal as the option is read.
    if (fsi->mode != RAMFS_DEFAULT_MODE)
        seq_printf(m, ",mode=%o", fsi->mode);
    return 0;
}

// generic_delete_inode frees an inode as soon as its last reference and link are gone, since
// keeping it cached would serve no later lookup.
static const super_operations ramfs_ops = {
    .drop_inode = generic_delete_inode,
    .statfs = simple_statfs,
    .show_options = ramfs_show_options,
};

enum ramfs_param {
    Opt_mode,
};

// The value of "mode" is read as octal, and the empty entry ends the table.
static const fs_parameter_spec ramfs_fs_parameters[] = {
    fsparam_u32oct("mode", Opt_mode),
    {},
};

static int ramfs_parse_param(fs_context *fc, fs_parameter *param)
{
    ramfs_fs_info *fsi = (ramfs_fs_info *)fc->s_fs_info;
    fs_parse_result result;
    int opt = fs_parse(fc, ramfs_fs_parameters, param, &result);
    // The key is not in the table. The generic handler takes it if it is "source", and returns its
    // result, success or failure.
    if (opt == -ENOPARAM) {
        opt = vfs_parse_fs_param_source(fc, param);
        if (opt != -ENOPARAM)
            return opt;
        // ramfs accepts and ignores any other option (such as "size")
        return 0;
    }
    // A known key with an unusable value, such as mode=9, makes the mount fail, unlike an unknown
    // key.
    if (opt < 0)
        return opt;
    switch (opt) {
    case Opt_mode:
        // Keeps the permission, set-ID and sticky bits (07777), so that the option cannot alter
        // the directory type added in ramfs_fill_super.
        fsi->mode = result.uint_32 & S_IALLUGO;
        break;
    }
    return 0;
}

static int ramfs_fill_super(super_block *sb, fs_context *fc)
{
    // The record has moved from the context to the super block by now, so ramfs_kill_sb frees it,
    // also when this function fails.
    ramfs_fs_info *fsi = (ramfs_fs_info *)sb->s_fs_info;
    sb->s_maxbytes = S64_MAX;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = RAMFS_MAGIC;
    sb->s_op = &ramfs_ops;
    // Timestamps keep full nanosecond resolution.
    sb->s_time_gran = 1;
    inode *inode = ramfs_get_inode(sb, nullptr, S_IFDIR | fsi->mode, 0);
    // d_make_root returns null for a null inode and drops the inode if its own allocation fails,
    // so the one check below covers both failures.
    sb->s_root = d_make_root(inode);
    if (!sb->s_root)
        return -ENOMEM;
    return 0;
}

static int ramfs_get_tree(fs_context *fc) { return get_tree_nodev(fc, ramfs_fill_super); }

// Once the super block has taken the record over, the context's pointer is null and the kfree does
// nothing. If the request ended earlier, this frees the record.
static void ramfs_free_fc(fs_context *fc) { kfree(fc->s_fs_info); }

static const fs_context_operations ramfs_context_ops = {
    .free = ramfs_free_fc,
    .parse_param = ramfs_parse_param,
    .get_tree = ramfs_get_tree,
};

int ramfs_init_fs_context(fs_context *fc)
{
    ramfs_fs_info *fsi = (ramfs_fs_info *)kzalloc(sizeof(*fsi), GFP_KERNEL);
    if (!fsi)
        return -ENOMEM;
    // Set before any option is parsed, so it stands when no mode is given.
    fsi->mode = RAMFS_DEFAULT_MODE;
    fc->s_fs_info = fsi;
    fc->ops = &ramfs_context_ops;
    return 0;
}

void ramfs_kill_sb(super_block *sb)
{
    kfree(sb->s_fs_info);
    // Drops the extra references that ramfs_instantiate took for names still present, which an
    // ordinary super block teardown would find as busy dentries.
    kill_litter_super(sb);
}

// FS_USERNS_MOUNT lets a user namespace's own administrator mount this type.
static file_system_type ramfs_fs_type = {
    .name = "ramfs",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = ramfs_init_fs_context,
    .parameters = ramfs_fs_parameters,
    .kill_sb = ramfs_kill_sb,
};

int __init init_ramfs_fs(void) { return register_filesystem(&ramfs_fs_type); }
fs_initcall(init_ramfs_fs);
