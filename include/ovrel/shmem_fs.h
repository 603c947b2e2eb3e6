// tmpfs: files that live in swap-backed page-cache memory, with per-mount
// block and inode limits, and the unlinked memory files other subsystems
// (shared anonymous mappings, shared-memory segments) build on.
#pragma once
#include <ovrel/fs.h>
#include <ovrel/mm_types.h>
#include <ovrel/percpu_counter.h>
#include <ovrel/spinlock.h>
#include <ovrel/uidgid.h>
#include <ovrel/xattr.h>

#define TMPFS_MAGIC 0x01021994

// Size of one directory entry as counted in a directory's size.
#define BOGO_DIRENT_SIZE 20
// Targets shorter than this are kept inline in memory, longer ones in a page.
#define SHORT_SYMLINK_LEN 128

// Huge-folio policies of a mount (the values of "huge=").
enum : signed char {
    HUGE_NEVER = 0,
    HUGE_ALWAYS = 1,
    HUGE_WITHIN_SIZE = 2,
    HUGE_ADVISE = 3,
    HUGE_DENY = -1, // global only
    HUGE_FORCE = -2,
};

// One per tmpfs inode; the generic inode sits at its end.
struct shmem_inode {
    spinlock info_lock;            // pages_allocated, pages_swapped, i_blocks
    u32 seals;                     // memfd seal bits; new inodes refuse further seals
    unsigned long acct_flags;      // VM_NORESERVE and VM_LOCKED only
    unsigned long pages_allocated; // pages counted against the mount for this file
    unsigned long pages_swapped;   // of those, pages only on swap (always 0: no swap yet)
    unsigned long falloc_end;      // highest end index reached by fallocate
    simple_xattr_store xattr_list; // the file's extended attributes
    timespec64 creation_time;      // birth time, reported by statx
    u32 attr_flags;                // flags of the get/set-flags ioctls
    inode vfs_inode;
};

// One per tmpfs mount.
struct shmem_sb {
    unsigned long block_limit; // pages for all files; 0 = unlimited
    percpu_counter blocks_used;
    unsigned long inode_limit; // 0 = unlimited
    unsigned long inodes_free;
    spinlock limits_lock;      // inodes_free, next_inum, limits during remount
    umode_t root_mode;
    signed char huge_policy;
    kuid_t root_uid;
    kgid_t root_gid;
    bool wide_inums;
    unsigned long next_inum;
};

static inline shmem_inode *SHMEM_I(inode *inode) { return container_of(inode, shmem_inode, vfs_inode); }
static inline shmem_sb *SHMEM_SB(super_block *sb) { return (shmem_sb *)sb->s_fs_info; }

// How shmem_get_folio treats a missing or not-up-to-date folio.
enum shmem_get_mode {
    SHMEM_GET_READ,    // no allocation: a hole answers no folio
    SHMEM_GET_NOALLOC, // a hole answers -ENOENT
    SHMEM_GET_CACHE,   // allocate and clear; refused beyond end of file
    SHMEM_GET_WRITE,   // allocate, not cleared: the writer fills it
    SHMEM_GET_FALLOC,  // allocate for fallocate, left not up to date
};

extern const address_space_operations shmem_aops;
extern const file_operations shmem_file_operations;
extern const vm_operations_struct shmem_vm_ops;
extern vfsmount *shmem_internal_mount;
extern signed char shmem_huge_global;

[[nodiscard]] inode *shmem_get_inode(super_block *sb, const inode *dir, umode_t mode, dev_t dev,
                                     unsigned long flags);
[[nodiscard]] int shmem_reserve_inode(super_block *sb, ino_t *inop);
void shmem_free_inode(super_block *sb);
[[nodiscard]] bool shmem_charge(inode *inode, long pages);
void shmem_uncharge(inode *inode, long pages);
void shmem_recalc_inode(inode *inode);
// The locked folio at index (with a reference) in *foliop, or null for a hole
// with SHMEM_GET_READ. 0 or -EFBIG, -EINVAL, -ENOENT, -ENOSPC, -ENOMEM.
[[nodiscard]] int shmem_get_folio(inode *inode, unsigned long index, folio **foliop, enum shmem_get_mode sgp);
void shmem_truncate_range(inode *inode, loff_t lstart, loff_t lend);
[[nodiscard]] int shmem_setattr(user_namespace *mnt_userns, dentry *dentry, iattr *attr);
[[nodiscard]] int shmem_getattr(user_namespace *mnt_userns, const path *path, kstat *stat, u32 request_mask,
                                unsigned int query_flags);
void shmem_evict_inode(inode *inode);
inode *shmem_alloc_inode(super_block *sb);
void shmem_free_in_core_inode(inode *inode);

extern const inode_operations shmem_dir_inode_operations;
struct fileattr;
[[nodiscard]] int shmem_fileattr_get(dentry *dentry, fileattr *fa);
[[nodiscard]] int shmem_fileattr_set(user_namespace *mnt_userns, dentry *dentry, fileattr *fa);
// Applies the attribute flags (no-atime, append, immutable) to the inode.
void shmem_set_inode_flags(inode *inode, u32 fsflags);
extern const inode_operations shmem_special_inode_operations;
extern const inode_operations shmem_file_inode_operations;
// "security." and "trusted." attributes kept in the inode.
extern const xattr_handler *const shmem_xattr_handlers[];
ssize_t shmem_listxattr(dentry *dentry, char *buffer, size_t size);

struct fs_context;
// Sets up a tmpfs mount request (also for file-system types built on tmpfs).
[[nodiscard]] int shmem_init_fs_context(fs_context *fc);

// Unlinked files on the internal mount (or mnt): an open file or an error.
[[nodiscard]] file *shmem_file_setup(const char *name, loff_t size, unsigned long flags);
[[nodiscard]] file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags);
[[nodiscard]] file *shmem_file_setup_with_mnt(vfsmount *mnt, const char *name, loff_t size, unsigned long flags);
// Backs a shared anonymous area with an unlinked tmpfs file.
[[nodiscard]] int shmem_zero_setup(vm_area_struct *vma);
bool vma_is_shmem(const vm_area_struct *vma);
// The page at index of a tmpfs mapping, with a reference, or an error.
[[nodiscard]] page *shmem_read_mapping_page_gfp(address_space *mapping, unsigned long index, gfp_t gfp);
// Whether a huge folio may back index (area may be null).
[[nodiscard]] bool shmem_is_huge(const vm_area_struct *vma, inode *inode, unsigned long index, bool force);
// The global huge-folio knob's text and its writer. FIXME: it appears in
// sysfs once the transparent-huge-page directory exists.
ssize_t shmem_enabled_show(char *buf);
[[nodiscard]] ssize_t shmem_enabled_store(const char *buf, size_t count);
