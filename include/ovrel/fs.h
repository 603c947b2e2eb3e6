#pragma once
// Inodes: the in-memory record of every file-system object, its operation
// table, the attribute-change record, permission masks and the inode-level
// helpers (cache, lifetime, times, attribute changes, bad inodes).
//
// This is also the umbrella header of the file layer: it brings in the
// dentry cache, paths, super blocks, open files and the page cache.
//
// Lock order: inode_hash_lock and sb->s_inode_list_lock before inode->i_lock;
// i_lock before the spin locks of the inode's alias dentries.
#include <ovrel/types.h>
#include <ovrel/atomic.h>
#include <ovrel/list.h>
#include <ovrel/rcupdate.h>
#include <ovrel/rwsem.h>
#include <ovrel/spinlock.h>
#include <ovrel/time.h>
#include <ovrel/uidgid.h>
#include <ovrel/err.h>
#include <ovrel/address_space.h>
#include <ovrel/dcache.h>
#include <ovrel/path.h>
#include <ovrel/fs_super.h>
#include <ovrel/file.h>
#include <ovrel/fs_masks.h>

struct file;
struct file_operations;
struct dentry;
struct kiocb;
struct kstat;
struct fileattr;
struct fiemap_extent_info;
struct delayed_call;
struct posix_acl;
struct pipe_info;
struct cdev;
struct super_block;
struct user_namespace;
struct bdi_writeback;
struct file_lock_context;
struct fsnotify_mark_connector;
struct group_info;

extern user_namespace init_user_ns;

// --- inode flags (i_flags) ---------------------------------------------------------------
#define S_SYNC 0x1        // writes are synchronous
#define S_NOATIME 0x2
#define S_APPEND 0x4      // append only
#define S_IMMUTABLE 0x8
#define S_DEAD 0x10       // a removed directory
#define S_NOQUOTA 0x20
#define S_DIRSYNC 0x40
#define S_NOCMTIME 0x80   // the file system keeps modification and change times itself
#define S_SWAPFILE 0x100  // an active swap file
#define S_PRIVATE 0x200   // internal to the file system
#define S_IMA 0x400
#define S_AUTOMOUNT 0x800
#define S_NOSEC 0x1000    // no set-id bits nor security attributes: writes strip nothing
#define S_DAX 0x2000
#define S_ENCRYPTED 0x4000
#define S_CASEFOLD 0x8000
#define S_VERITY 0x10000
#define S_KERNEL_FILE 0x20000

// --- operation flags (i_opflags) -----------------------------------------------------------
#define IOP_FASTPERM 0x0001 // no permission operation: generic_permission directly
#define IOP_LOOKUP 0x0002
#define IOP_NOFOLLOW 0x0004
#define IOP_XATTR 0x0008
#define IOP_DEFAULT_READLINK 0x0010

// --- inode state bits (i_state) --------------------------------------------------------------
#define __I_NEW 3
#define __I_SYNC 7
#define __I_DIO_WAKE 9
#define __I_LRU_PINNED 19
#define I_DIRTY_SYNC (1UL << 0)
#define I_DIRTY_DATASYNC (1UL << 1)
#define I_DIRTY_PAGES (1UL << 2)
#define I_NEW (1UL << __I_NEW)    // hashed, not yet filled in: wait on bit 3
#define I_WILL_FREE (1UL << 4)    // last reference gone; written back before eviction
#define I_FREEING (1UL << 5)      // being evicted: no new references
#define I_CLEAR (1UL << 6)        // evicted and cleared
#define I_SYNC (1UL << __I_SYNC)  // writeback running on it
#define I_REFERENCED (1UL << 8)   // used again while on the LRU
#define I_DIO_WAKE (1UL << __I_DIO_WAKE)
#define I_RELINKABLE (1UL << 10)  // the link count may go from 0 to 1 again
#define I_DIRTY_TIME (1UL << 11)  // only timestamps are dirty
#define I_WB_SWITCH (1UL << 13)
#define I_OVL_INUSE (1UL << 14)
#define I_BEING_CREATED (1UL << 15)
#define I_NO_CACHE (1UL << 16)    // drop at the last reference
#define I_SYNC_QUEUED (1UL << 17)
#define I_PINNING_FSCACHE_WB (1UL << 18)
#define I_LRU_PINNED (1UL << __I_LRU_PINNED)
#define I_DIRTY_INODE (I_DIRTY_SYNC | I_DIRTY_DATASYNC)
#define I_DIRTY (I_DIRTY_INODE | I_DIRTY_PAGES)
#define I_DIRTY_ALL (I_DIRTY | I_DIRTY_TIME)
static_assert(I_DIRTY_ALL == 0x807);

// --- time-update flags (update_time, inode_update_time) ----------------------------------
#define S_ATIME 0x1
#define S_MTIME 0x2
#define S_CTIME 0x4
#define S_VERSION 0x8

// An attribute change: ia_valid says which fields count. Owner and group are
// as seen through the mount (its id mapping applied).
struct iattr {
    unsigned int ia_valid;
    umode_t ia_mode;
    kuid_t ia_uid;
    kgid_t ia_gid;
    loff_t ia_size;
    timespec64 ia_atime;
    timespec64 ia_mtime;
    timespec64 ia_ctime;
    file *ia_file; // when ATTR_FILE
};

// --- inode operations, in slot order; every slot may be null --------------------------------
struct inode;
struct inode_operations {
    dentry *(*lookup)(inode *dir, dentry *dentry, unsigned int flags);
    // The link text; dentry is null in lock-free mode (answer -ECHILD to leave it).
    const char *(*get_link)(dentry *dentry, inode *inode, delayed_call *done);
    int (*permission)(user_namespace *mnt_userns, inode *inode, int mask);
    posix_acl *(*get_acl)(inode *inode, int type, bool rcu);
    int (*readlink)(dentry *dentry, char __user *buf, int buflen);
    int (*create)(user_namespace *mnt_userns, inode *dir, dentry *dentry, umode_t mode, bool excl);
    int (*link)(dentry *old_dentry, inode *dir, dentry *new_dentry);
    int (*unlink)(inode *dir, dentry *dentry);
    int (*symlink)(user_namespace *mnt_userns, inode *dir, dentry *dentry, const char *symname);
    int (*mkdir)(user_namespace *mnt_userns, inode *dir, dentry *dentry, umode_t mode);
    int (*rmdir)(inode *dir, dentry *dentry);
    int (*mknod)(user_namespace *mnt_userns, inode *dir, dentry *dentry, umode_t mode, dev_t rdev);
    int (*rename)(user_namespace *mnt_userns, inode *old_dir, dentry *old_dentry, inode *new_dir,
                  dentry *new_dentry, unsigned int flags);
    int (*setattr)(user_namespace *mnt_userns, dentry *dentry, iattr *attr);
    int (*getattr)(user_namespace *mnt_userns, const path *path, kstat *stat, u32 request_mask,
                   unsigned int query_flags);
    ssize_t (*listxattr)(dentry *dentry, char *list, size_t size);
    int (*fiemap)(inode *inode, fiemap_extent_info *fieinfo, u64 start, u64 len);
    int (*update_time)(inode *inode, timespec64 *time, int flags);
    int (*atomic_open)(inode *dir, dentry *dentry, file *file, unsigned int open_flag, umode_t create_mode);
    int (*tmpfile)(user_namespace *mnt_userns, inode *dir, file *file, umode_t mode);
    int (*set_acl)(user_namespace *mnt_userns, inode *inode, posix_acl *acl, int type);
    int (*fileattr_set)(user_namespace *mnt_userns, dentry *dentry, fileattr *fa);
    int (*fileattr_get)(dentry *dentry, fileattr *fa);
};

// --- the inode ------------------------------------------------------------------------------
// One file-system object in memory. i_lock protects i_state, i_opflags, the
// alias list and (for some file systems) the size and block counts; i_rwsem
// is the sleeping lock the directory and data operations take.
struct inode {
    umode_t i_mode;
    unsigned short i_opflags; // IOP_*
    kuid_t i_uid;             // kernel ids
    kgid_t i_gid;
    unsigned int i_flags; // S_*; changed with inode_set_flags
    posix_acl *i_acl;         // cached access ACL or a sentinel
    posix_acl *i_default_acl; // cached default ACL or a sentinel
    const inode_operations *i_op;
    super_block *i_sb;
    address_space *i_mapping; // normally &i_data
    void *i_security;
    unsigned long i_ino;
    // Read directly; changed only with set_nlink/inc_nlink/drop_nlink/clear_nlink.
    union {
        const unsigned int i_nlink;
        unsigned int __i_nlink;
    };
    dev_t i_rdev;
    loff_t i_size;
    timespec64 i_atime;
    timespec64 i_mtime;
    timespec64 i_ctime;
    spinlock i_lock;
    unsigned short i_bytes; // bytes used in the last partial 512-byte block
    u8 i_blkbits;
    u8 i_write_hint;
    blkcnt_t i_blocks;
    unsigned long i_state; // I_*, under i_lock
    rw_semaphore i_rwsem;
    unsigned long dirtied_when;      // jiffies of first dirtying
    unsigned long dirtied_time_when;
    hlist_node i_hash; // pprev null: unhashed
    list_head i_io_list; // writeback I/O list
    bdi_writeback *i_wb;
    int i_wb_frn_winner;
    u16 i_wb_frn_avg_time;
    u16 i_wb_frn_history;
    list_head i_lru;     // on sb->s_inode_lru or a private dispose list
    list_head i_sb_list; // on sb->s_inodes
    list_head i_wb_list;
    union {
        hlist_head i_dentry; // alias dentries
        rcu_head i_rcu;      // once being freed
    };
    atomic64_t i_version;  // change counter; bit 0: queried since the last increment
    atomic64_t i_sequence;
    atomic_t i_count;
    atomic_t i_dio_count;
    atomic_t i_writecount;
    atomic_t i_readcount;
    union {
        const file_operations *i_fop;
        void (*free_inode)(inode *inode); // while being freed
    };
    file_lock_context *i_lock_context;
    address_space i_data;
    list_head i_devices;
    union {
        pipe_info *i_pipe;
        cdev *i_cdev;
        char *i_link;
        unsigned int i_dir_seq;
    };
    u32 i_generation;
    u32 i_fsnotify_mask;
    fsnotify_mark_connector *i_fsnotify_marks;
    void *i_crypt_info;
    void *i_verity_info;
    void *i_private;
};

// --- inode lock helpers ----------------------------------------------------------------------
// Nesting classes of i_rwsem (lock-debugging annotations).
enum inode_i_mutex_lock_class {
    I_MUTEX_NORMAL,
    I_MUTEX_PARENT,
    I_MUTEX_CHILD,
    I_MUTEX_XATTR,
    I_MUTEX_NONDIR2,
    I_MUTEX_PARENT2,
};
// The semaphore carries the analysis; these only pick the member.
static inline void inode_lock(inode *inode) __no_thread_safety_analysis { down_write(&inode->i_rwsem); }
static inline void inode_unlock(inode *inode) __no_thread_safety_analysis { up_write(&inode->i_rwsem); }
static inline void inode_lock_shared(inode *inode) __no_thread_safety_analysis { down_read(&inode->i_rwsem); }
static inline void inode_unlock_shared(inode *inode) __no_thread_safety_analysis { up_read(&inode->i_rwsem); }
static inline void inode_lock_nested(inode *inode, unsigned subclass) __no_thread_safety_analysis
{
    down_write_nested(&inode->i_rwsem, subclass);
}
static inline void inode_lock_shared_nested(inode *inode, unsigned subclass) __no_thread_safety_analysis
{
    down_read_nested(&inode->i_rwsem, subclass);
}
[[nodiscard]] static inline bool inode_trylock(inode *inode) __no_thread_safety_analysis
{
    return down_write_trylock(&inode->i_rwsem);
}
[[nodiscard]] static inline bool inode_trylock_shared(inode *inode) __no_thread_safety_analysis
{
    return down_read_trylock(&inode->i_rwsem);
}
static inline bool inode_is_locked(inode *inode) { return rwsem_is_locked(&inode->i_rwsem); }

// Takes two non-directories (either may be null) in address order;
// directories and a repeated inode are skipped.
void lock_two_nondirectories(inode *a, inode *b) __no_thread_safety_analysis;
void unlock_two_nondirectories(inode *a, inode *b) __no_thread_safety_analysis;
// Takes both exclusively: a lone directory first, otherwise the lower address.
void lock_two_inodes(inode *a, inode *b, unsigned subclass_a, unsigned subclass_b) __no_thread_safety_analysis;

// --- small accessors --------------------------------------------------------------------------
static inline loff_t i_size_read(const inode *inode) { return __atomic_load_n(&inode->i_size, __ATOMIC_RELAXED); }
static inline void i_size_write(inode *inode, loff_t size) { __atomic_store_n(&inode->i_size, size, __ATOMIC_RELAXED); }
static inline unsigned int i_blocksize(const inode *inode) { return 1U << inode->i_blkbits; }
static inline bool inode_unhashed(const inode *inode) { return hlist_unhashed(&inode->i_hash); }
static inline bool is_sxid(umode_t mode) { return mode & (S_ISUID | S_ISGID); }
static inline bool IS_RDONLY_SB(const super_block *sb) { return sb->s_flags & SB_RDONLY; }
#define IS_RDONLY(inode) ((inode)->i_sb->s_flags & SB_RDONLY)
#define IS_SYNC(inode) (((inode)->i_sb->s_flags & SB_SYNCHRONOUS) || ((inode)->i_flags & S_SYNC))
#define IS_DIRSYNC(inode) \
    (((inode)->i_sb->s_flags & (SB_SYNCHRONOUS | SB_DIRSYNC)) || ((inode)->i_flags & (S_SYNC | S_DIRSYNC)))
#define IS_NOATIME(inode) (((inode)->i_sb->s_flags & SB_NOATIME) || ((inode)->i_flags & S_NOATIME))
#define IS_APPEND(inode) ((inode)->i_flags & S_APPEND)
#define IS_IMMUTABLE(inode) ((inode)->i_flags & S_IMMUTABLE)
#define IS_POSIXACL(inode) ((inode)->i_sb->s_flags & SB_POSIXACL)
#define IS_DEADDIR(inode) ((inode)->i_flags & S_DEAD)
#define IS_NOCMTIME(inode) ((inode)->i_flags & S_NOCMTIME)
#define IS_SWAPFILE(inode) ((inode)->i_flags & S_SWAPFILE)
#define IS_PRIVATE(inode) ((inode)->i_flags & S_PRIVATE)
#define IS_NOSEC(inode) ((inode)->i_flags & S_NOSEC)
#define IS_AUTOMOUNT(inode) ((inode)->i_flags & S_AUTOMOUNT)
#define IS_WHITEOUT(inode) (S_ISCHR((inode)->i_mode) && (inode)->i_rdev == 0)
static inline timespec64 inode_get_ctime(const inode *inode) { return inode->i_ctime; }
static inline timespec64 inode_set_ctime_to_ts(inode *inode, timespec64 ts)
{
    inode->i_ctime = ts;
    return ts;
}
static inline dev_t inode_rdev(const inode *inode) { return inode->i_rdev; }
static inline unsigned int imajor(const inode *inode) { return inode->i_rdev >> 20; }
static inline unsigned int iminor(const inode *inode) { return inode->i_rdev & 0xfffff; }

// --- ids seen through a mount ------------------------------------------------------------------
// A mount's id mapping is a user namespace (the initial one: not id-mapped).
// A kernel id of the file system's view (sb->s_user_ns) becomes the id the
// mount shows: unchanged when the mount is not id-mapped or shares the file
// system's namespace, else the id's number in the file system's namespace
// looked up in the mount's; unmapped gives the invalid id.
static inline kuid_t mapped_kuid_fs(user_namespace *mnt_userns, user_namespace *fs_userns, kuid_t kuid)
{
    if (mnt_userns == &init_user_ns || mnt_userns == fs_userns)
        return kuid;
    uid_t uid = fs_userns == &init_user_ns ? __kuid_val(kuid) : from_kuid(fs_userns, kuid);
    if (uid == (uid_t)-1)
        return INVALID_UID;
    return make_kuid(mnt_userns, uid);
}
static inline kgid_t mapped_kgid_fs(user_namespace *mnt_userns, user_namespace *fs_userns, kgid_t kgid)
{
    if (mnt_userns == &init_user_ns || mnt_userns == fs_userns)
        return kgid;
    gid_t gid = fs_userns == &init_user_ns ? __kgid_val(kgid) : from_kgid(fs_userns, kgid);
    if (gid == (gid_t)-1)
        return INVALID_GID;
    return make_kgid(mnt_userns, gid);
}
// The reverse: an id as the mount shows it, in the file system's view.
static inline kuid_t mapped_kuid_user(user_namespace *mnt_userns, user_namespace *fs_userns, kuid_t kuid)
{
    if (mnt_userns == &init_user_ns || mnt_userns == fs_userns)
        return kuid;
    uid_t uid = from_kuid(mnt_userns, kuid);
    if (uid == (uid_t)-1)
        return INVALID_UID;
    if (fs_userns == &init_user_ns)
        return KUIDT_INIT(uid);
    return make_kuid(fs_userns, uid);
}
static inline kgid_t mapped_kgid_user(user_namespace *mnt_userns, user_namespace *fs_userns, kgid_t kgid)
{
    if (mnt_userns == &init_user_ns || mnt_userns == fs_userns)
        return kgid;
    gid_t gid = from_kgid(mnt_userns, kgid);
    if (gid == (gid_t)-1)
        return INVALID_GID;
    if (fs_userns == &init_user_ns)
        return KGIDT_INIT(gid);
    return make_kgid(fs_userns, gid);
}
// The inode's owner and group as the mount shows them.
static inline kuid_t i_uid_into_mnt(user_namespace *mnt_userns, const inode *inode)
{
    return mapped_kuid_fs(mnt_userns, inode->i_sb->s_user_ns, inode->i_uid);
}
static inline kgid_t i_gid_into_mnt(user_namespace *mnt_userns, const inode *inode)
{
    return mapped_kgid_fs(mnt_userns, inode->i_sb->s_user_ns, inode->i_gid);
}
// The caller's file-system ids in the file system's view.
kuid_t mapped_fsuid(user_namespace *mnt_userns, user_namespace *fs_userns);
kgid_t mapped_fsgid(user_namespace *mnt_userns, user_namespace *fs_userns);
// Whether the current file-system ids can be stored through this mount.
bool fsuidgid_has_mapping(super_block *sb, user_namespace *mnt_userns);

// --- inode cache --------------------------------------------------------------------------------
// Boot: the hash table ("ihash_entries=") and the "inode_cache" slab.
void inode_init_early(void);
void inode_init(void);
// Zeroes the record and prepares its lists and page cache (slab constructor work).
void inode_init_once(inode *inode);
void address_space_init_once(address_space *mapping);
// Sets every field of a fresh inode for sb: 0 or -ENOMEM (security blob).
[[nodiscard]] int inode_init_always(super_block *sb, inode *inode);
// An inode on no list (pipes, sockets, anonymous inodes); null on failure.
[[nodiscard]] inode *new_inode_pseudo(super_block *sb);
// The same, on the super block's inode list.
[[nodiscard]] inode *new_inode(super_block *sb);
void inode_sb_list_add(inode *inode);
// Mode and, for device nodes, FIFOs and sockets, the file operations.
void init_special_inode(inode *inode, umode_t mode, dev_t rdev);
void inode_nohighmem(inode *inode);
void dump_mapping(const address_space *mapping);

void __insert_inode_hash(inode *inode, unsigned long hashval);
static inline void insert_inode_hash(inode *inode) { __insert_inode_hash(inode, inode->i_ino); }
void __remove_inode_hash(inode *inode);
static inline void remove_inode_hash(inode *inode)
{
    if (!inode_unhashed(inode))
        __remove_inode_hash(inode);
}

// Lookups answer a referenced inode (drop with iput) or null.
// The live inode (sb, ino), or a new hashed one with I_NEW for the caller to
// fill in and publish with unlock_new_inode (or give up with iget_failed).
[[nodiscard]] inode *iget_locked(super_block *sb, unsigned long ino);
[[nodiscard]] inode *iget5_locked(super_block *sb, unsigned long hashval, int (*test)(inode *, void *),
                                  int (*set)(inode *, void *), void *data);
[[nodiscard]] inode *inode_insert5(inode *new_inode, unsigned long hashval, int (*test)(inode *, void *),
                                   int (*set)(inode *, void *), void *data);
[[nodiscard]] inode *ilookup(super_block *sb, unsigned long ino);
[[nodiscard]] inode *ilookup5(super_block *sb, unsigned long hashval, int (*test)(inode *, void *), void *data);
[[nodiscard]] inode *ilookup5_nowait(super_block *sb, unsigned long hashval, int (*test)(inode *, void *),
                                     void *data);
// match answers 0 (go on), 1 (this one) or anything else (stop: null). No reference taken.
inode *find_inode_nowait(super_block *sb, unsigned long hashval,
                         int (*match)(inode *, unsigned long, void *), void *data);
// Inside an RCU read-side section; no reference taken.
inode *find_inode_rcu(super_block *sb, unsigned long hashval, int (*test)(inode *, void *), void *data);
inode *find_inode_by_ino_rcu(super_block *sb, unsigned long ino);
// Hash a freshly created inode with I_NEW | I_BEING_CREATED: 0 or -EBUSY.
[[nodiscard]] int insert_inode_locked(inode *inode);
[[nodiscard]] int insert_inode_locked4(inode *new_inode, unsigned long hashval, int (*test)(inode *, void *),
                                       void *data);
// A reference unless the inode is being freed (null then).
[[nodiscard]] inode *igrab(inode *inode);
void ihold(inode *inode);
void __iget(inode *inode);
void unlock_new_inode(inode *inode);
void discard_new_inode(inode *inode);
// A pseudo-file inode number: never 0.
unsigned int get_next_ino(void);
ino_t iunique(super_block *sb, ino_t max_reserved);
// Inode-hash bucket count and contents, for tests.
unsigned long inode_hash_size(void);

// --- inode lifetime -------------------------------------------------------------------------
void iput(inode *inode);
// drop_inode for file systems that never cache unused inodes.
int generic_delete_inode(inode *inode);
int generic_drop_inode(inode *inode);
void inode_add_lru(inode *inode);
void __inode_add_lru(inode *inode, bool rotate);
void evict_inodes(super_block *sb);
// 1 when some inode was busy.
int invalidate_inodes(super_block *sb, bool kill_dirty);
struct shrink_control;
long prune_icache_sb(super_block *sb, shrink_control *sc);
// For evict_inode operations: asserts and marks the inode cleared.
void clear_inode(inode *inode);
void __destroy_inode(inode *inode);
void free_inode_nonrcu(inode *inode);
// The grace-period callback that frees an inode (free_inode or the slab).
void i_callback(rcu_head *head);
unsigned long get_nr_inodes(void);
unsigned long get_nr_dirty_inodes(void);
void inc_nlink(inode *inode);
void drop_nlink(inode *inode);
void clear_nlink(inode *inode);
void set_nlink(inode *inode, unsigned int nlink);
// Marks the inode dirty with flags (I_DIRTY_*); the write-back code's.
void __mark_inode_dirty(inode *inode, int flags);
static inline void mark_inode_dirty(inode *inode) { __mark_inode_dirty(inode, I_DIRTY); }
static inline void mark_inode_dirty_sync(inode *inode) { __mark_inode_dirty(inode, I_DIRTY_SYNC); }
// Writes the inode out now; the write-back code's.
int write_inode_now(inode *inode, int sync);
// Takes the inode off the write-back I/O lists; waits for write-back running on it.
void inode_io_list_del(inode *inode);
void inode_wait_for_writeback(inode *inode);
// Writes back and syncs bytes [start, end] of the file (data only with
// datasync); the sync code's. Declared ahead of its implementation.
int vfs_fsync_range(file *file, loff_t start, loff_t end, int datasync);
// Drops one reference of the direct-I/O count, waking inode_dio_wait at 0.
void inode_dio_end(inode *inode);
static inline void inode_dio_begin(inode *inode) { atomic_inc(&inode->i_dio_count); }

// --- times, access time and privilege stripping ------------------------------------------
// The coarse wall clock in the inode's file-system granularity.
timespec64 current_time(inode *inode);
// t clamped to [min, max] seconds and cut to gran nanoseconds.
timespec64 timestamp_truncate_to(timespec64 t, time64_t min, time64_t max, u32 gran);
timespec64 timestamp_truncate(timespec64 t, inode *inode);
timespec64 inode_set_ctime_current(inode *inode);
int inode_update_time(inode *inode, timespec64 *time, int flags);
int generic_update_time(inode *inode, timespec64 *time, int flags);
bool atime_needs_update(const path *path, inode *inode);
void touch_atime(const path *path);
int file_update_time(file *file);
int file_modified(file *file);
int kiocb_modified(kiocb *iocb);
int dentry_needs_remove_privs(user_namespace *mnt_userns, dentry *dentry);
int file_remove_privs(file *file);
void inode_init_owner(user_namespace *mnt_userns, inode *new_inode, const inode *dir, umode_t mode);
umode_t mode_strip_sgid(user_namespace *mnt_userns, const inode *dir, umode_t mode);
bool in_group_or_capable(user_namespace *mnt_userns, const inode *inode, kgid_t gid);
bool inode_owner_or_capable(user_namespace *mnt_userns, const inode *inode);
void inode_dio_wait(inode *inode);
void inode_set_flags(inode *inode, unsigned int flags, unsigned int mask);
int bmap(inode *inode, sector_t *block);
int inode_needs_sync(inode *inode);
// Whether the change counter was read since its last increment, and the
// counter increments (forced: even when nobody read it).
bool inode_maybe_inc_iversion(inode *inode, bool force);
static inline void inode_inc_iversion(inode *inode) { (void)inode_maybe_inc_iversion(inode, true); }

// --- attribute changes -------------------------------------------------------------------------
// The caller holds inode->i_rwsem for writing.
int notify_change(user_namespace *mnt_userns, dentry *dentry, iattr *attr, inode **delegated_inode);
int may_setattr(user_namespace *mnt_userns, inode *inode, unsigned int ia_valid);
int setattr_prepare(user_namespace *mnt_userns, dentry *dentry, iattr *attr);
void setattr_copy(user_namespace *mnt_userns, inode *inode, const iattr *attr);
int inode_newsize_ok(const inode *inode, loff_t offset);
int setattr_should_drop_sgid(user_namespace *mnt_userns, const inode *inode);
int setattr_should_drop_suidgid(user_namespace *mnt_userns, inode *inode);

// --- permission checks ---------------------------------------------------------------------------
int generic_permission(user_namespace *mnt_userns, inode *inode, int mask);
int inode_permission(user_namespace *mnt_userns, inode *inode, int mask);
// Open-time checks for the object at path (acc_mode MAY_*, flag the open flags).
int may_open(user_namespace *mnt_userns, const path *path, int acc_mode, int flag);
bool may_open_dev(const path *path);
// Non-zero when the sticky rule forbids removing or renaming inode from dir
// (dir assumed sticky).
bool __check_sticky(user_namespace *mnt_userns, inode *dir, inode *inode);
static inline bool check_sticky(user_namespace *mnt_userns, inode *dir, inode *inode)
{
    if (!(dir->i_mode & S_ISVTX))
        return false;
    return __check_sticky(mnt_userns, dir, inode);
}
int may_delete(user_namespace *mnt_userns, inode *dir, dentry *victim, bool isdir);
int may_linkat(user_namespace *mnt_userns, const path *link);
// The protected-symlink rule for the final link of a walk: the link's owner
// as the walk's mount shows it, and the containing directory's mode and
// (mount-mapped) owner. rcu: answer -ECHILD instead of deciding against.
int may_follow_link_rule(user_namespace *mnt_userns, inode *link_inode, umode_t parent_mode,
                         kuid_t parent_owner, bool rcu);
// The protected-creation rule for an open with create that found inode.
int may_create_in_sticky(user_namespace *mnt_userns, umode_t parent_mode, kuid_t parent_owner, inode *inode);
// The four protected-file switches (/proc/sys/fs/protected_*).
extern int sysctl_protected_symlinks;
extern int sysctl_protected_hardlinks;
extern int sysctl_protected_fifos;
extern int sysctl_protected_regular;

// --- bad inodes -----------------------------------------------------------------------------------
extern const inode_operations bad_inode_ops;
void make_bad_inode(inode *inode);
bool is_bad_inode(inode *inode);
void iget_failed(inode *inode);

// --- file times (utimensat) ----------------------------------------------------------------------
#ifndef UTIME_NOW
#define UTIME_NOW ((1L << 30) - 1L)
#define UTIME_OMIT ((1L << 30) - 2L)
#endif
int vfs_utimes(const path *path, timespec64 *times);
int do_utimes(int dfd, const char __user *filename, timespec64 *times, int flags);

// --- empty tables -----------------------------------------------------------------------------------
// The operations of a new inode: every slot empty; its files open with -ENXIO.
extern const inode_operations empty_iops;
extern const file_operations no_open_fops;
