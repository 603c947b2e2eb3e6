#pragma once
// The simple file-system library: ready-made directory, inode, dentry,
// super-block and file operations for file systems whose whole state lives
// in the dentry and inode caches (ramfs and the pseudo file systems).
#include <ovrel/types.h>

struct address_space;
struct address_space_operations;
struct dentry;
struct dentry_operations;
struct dir_context;
struct file;
struct file_operations;
struct file_system_type;
struct folio;
struct fs_context;
struct fs_stats;
struct iattr;
struct inode;
struct inode_operations;
struct kiocb;
struct iov_iter;
struct kstat;
struct user_namespace;
struct delayed_call;
struct page;
struct path;
struct super_block;
struct super_operations;
struct vfsmount;
struct xattr_handler;

// One file of a simple_fill_super table; the table ends with an entry whose
// name is an empty string, a null name is a hole that still uses an index.
struct tree_entry {
    const char *name;
    const file_operations *ops;
    int mode; // permission bits; the file is always regular
};

// Private data of an internal (never user-mounted) pseudo file system's
// mount context.
struct pseudo_fs_params {
    const super_operations *ops;
    const xattr_handler *const *xattr;
    const dentry_operations *dops;
    unsigned long magic;
};

extern const file_operations simple_dir_operations;
extern const inode_operations simple_dir_inode_operations;
extern const dentry_operations simple_dentry_operations;
extern const inode_operations simple_symlink_inode_operations;
// Address-space operations of files that live only in the page cache.
extern const address_space_operations ram_aops;

// Trivial operations.
int simple_statfs(dentry *dentry, fs_stats *buf);
int always_delete_dentry(const dentry *dentry);
ssize_t generic_read_dir(file *filp, char __user *buf, size_t siz, loff_t *ppos);
int simple_open(inode *inode, file *file);
int noop_fsync(file *file, loff_t start, loff_t end, int datasync);
ssize_t noop_direct_IO(kiocb *iocb, iov_iter *iter);
const char *simple_get_link(dentry *dentry, inode *inode, delayed_call *done);
void kfree_link(void *p);

// Attributes, names and links of in-memory directories.
int simple_getattr(user_namespace *mnt_userns, const path *path, kstat *stat, u32 request_mask, unsigned int query_flags);
int simple_setattr(user_namespace *mnt_userns, dentry *dentry, iattr *iattr);
dentry *simple_lookup(inode *dir, dentry *dentry, unsigned int flags);
int simple_unlink(inode *dir, dentry *dentry);
int simple_link(dentry *old_dentry, inode *dir, dentry *dentry);
int simple_rmdir(inode *dir, dentry *dentry);
// Whether no child of the directory is positive.
bool simple_empty(dentry *dentry);
int simple_rename(user_namespace *mnt_userns, inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry,
                  unsigned int flags);
int simple_rename_exchange(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry);

// Directory reading through a cursor dentry kept in the child list.
int dcache_dir_open(inode *inode, file *file);
int dcache_dir_close(inode *inode, file *file);
loff_t dcache_dir_lseek(file *file, loff_t offset, int whence);
int dcache_readdir(file *file, dir_context *ctx);

// The RAM address-space operations' pieces.
int simple_read_folio(file *file, folio *folio);
int simple_write_begin(file *file, address_space *mapping, loff_t pos, unsigned len, page **pagep,
                       void **fsdata);
int simple_write_end(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *page,
                     void *fsdata);

// Completes a direct write that left bytes to buffered writing: combines
// the direct count with the buffered result, writing the buffered part back
// and dropping it from the cache. Declared ahead of its implementation.
ssize_t direct_write_fallback(kiocb *iocb, iov_iter *iter, ssize_t direct_written, ssize_t buffered_written);

// Fills a super block with a root directory and the files of the table.
[[nodiscard]] int simple_fill_super(super_block *s, unsigned long magic, const tree_entry *files);
// Sets up a pseudo file system's mount context: its parameters, or null.
pseudo_fs_params *init_pseudo(fs_context *fc, unsigned long magic);
[[nodiscard]] int simple_pin_fs(file_system_type *type, vfsmount **mount, int *count);
void simple_release_fs(vfsmount **mount, int *count);

// A new inode on sb that is not on its inode list: internal (S_PRIVATE),
// mode 0600 without a file type, never written back; or -ENOMEM.
[[nodiscard]] inode *alloc_anon_inode(super_block *sb);
// Turns inode into an always-empty, read-only directory.
void make_empty_dir_inode(inode *inode);
bool is_empty_dir_inode(inode *inode);
// fsync of files whose only state is the page cache and the inode.
int __generic_file_fsync(file *file, loff_t start, loff_t end, int datasync);
int generic_file_fsync(file *file, loff_t start, loff_t end, int datasync);
// 0, -EINVAL (block size outside 512..4096) or -EFBIG (too many blocks).
[[nodiscard]] int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks);

struct file_lock;
// Refuses leases (-EINVAL).
int simple_nosetlease(file *filp, int arg, file_lock **flp, void **priv);
// Removes a whole tree below (and with) dentry, calling callback on each
// positive victim before its pin goes.
void simple_recursive_removal(dentry *top, void (*callback)(dentry *));

// An export handle in 32-bit words: {inode number, generation, parent inode
// number, parent generation}.
struct fid {
    union {
        struct {
            u32 ino;
            u32 gen;
            u32 parent_ino;
            u32 parent_gen;
        } i32;
        u32 raw[4];
    };
};
#define FILEID_INO32_GEN 1
#define FILEID_INO32_GEN_PARENT 2
// The object (or its parent) a handle names: null for a handle too short,
// an error pointer (-ESTALE) when the inode is gone.
dentry *generic_fh_to_dentry(super_block *sb, fid *fid, int fh_len, int fh_type,
                             inode *(*get_inode)(super_block *sb, u64 ino, u32 gen));
dentry *generic_fh_to_parent(super_block *sb, fid *fid, int fh_len, int fh_type,
                             inode *(*get_inode)(super_block *sb, u64 ino, u32 gen));
// Completes a direct write whose tail went through the page cache.
ssize_t direct_write_fallback(kiocb *iocb, iov_iter *iter, ssize_t direct_written, ssize_t buffered_written);
