#pragma once
// Super blocks (one per mounted file-system instance), the registry of
// file-system types and the write-freeze protection of a super block.
//
// Locking: s_umount before sb_lock; sb_lock (a spin lock, never held across a
// sleep) protects the global super_blocks list, every type's fs_supers list
// and every s_count. s_active changes atomically; its last drop needs
// s_umount held for writing. file_systems_lock protects the type registry.
#include <ovrel/types.h>
#include <ovrel/atomic.h>
#include <ovrel/list.h>
#include <ovrel/list_bl.h>
#include <ovrel/list_lru.h>
#include <ovrel/mutex.h>
#include <ovrel/percpu-rwsem.h>
#include <ovrel/rcupdate.h>
#include <ovrel/rwsem.h>
#include <ovrel/shrinker.h>
#include <ovrel/spinlock.h>
#include <ovrel/uuid.h>
#include <ovrel/wait.h>
#include <ovrel/workqueue.h>
#include <uapi/ovrel/mount.h>

struct block_device;
struct backing_dev_info;
struct dentry;
struct dentry_operations;
struct export_operations;
struct fs_context;
struct fs_parameter_spec;
struct fs_stats;
struct inode;
struct module;
struct seq_file;
struct user_namespace;
struct writeback_control;
struct xattr_handler;
struct dquot;

// --- super-block flags (s_flags) --------------------------------------------------
#define SB_RDONLY 0x1UL
#define SB_NOSUID 0x2UL
#define SB_NODEV 0x4UL
#define SB_NOEXEC 0x8UL
#define SB_SYNCHRONOUS 0x10UL
#define SB_MANDLOCK 0x40UL
#define SB_DIRSYNC 0x80UL
#define SB_NOATIME 0x400UL
#define SB_NODIRATIME 0x800UL
#define SB_SILENT 0x8000UL
#define SB_POSIXACL 0x10000UL
#define SB_INLINECRYPT 0x20000UL
#define SB_KERNMOUNT 0x400000UL
#define SB_I_VERSION 0x800000UL
#define SB_LAZYTIME 0x2000000UL
#define SB_SUBMOUNT 0x4000000UL
#define SB_FORCE 0x8000000UL
#define SB_NOSEC 0x10000000UL
#define SB_BORN 0x20000000UL
#define SB_ACTIVE 0x40000000UL
#define SB_NOUSER 0x80000000UL

// MS_RMT_MASK (uapi/ovrel/mount.h) is the set a remount may change: read-only,
// synchronous, mandatory locking, change-version counting and lazy time.
static_assert(MS_RMT_MASK == 0x2800051);

// --- internal super-block flags (s_iflags) -----------------------------------------
#define SB_I_NOEXEC 0x2UL         // programs on it are never executed
#define SB_I_NODEV 0x4UL          // device nodes on it are not honoured
#define SB_I_STABLE_WRITES 0x8UL  // pages must not change while written back
#define SB_I_PERSB_BDI 0x200UL    // s_bdi was made for this super block alone
#define SB_I_RETIRED 0x800UL      // no longer matched by the block-device test

// --- freeze levels (s_writers.frozen) ------------------------------------------------
enum {
    SB_UNFROZEN = 0,
    SB_FREEZE_WRITE = 1,     // ordinary writes blocked
    SB_FREEZE_PAGEFAULT = 2, // and page faults that dirty pages
    SB_FREEZE_FS = 3,        // and the file system's internal writes
    SB_FREEZE_COMPLETE = 4,  // frozen
};
#define SB_FREEZE_LEVELS (SB_FREEZE_COMPLETE - 1)

// Freeze state: level n (1..3) is held by taking rw_sem[n-1] for writing;
// writers of that kind take it for reading.
struct sb_writers {
    int frozen;
    wait_queue_head wait_unfrozen;
    percpu_rw_semaphore rw_sem[SB_FREEZE_LEVELS];
};

struct super_block;

// Super-block operations, in slot order. Any slot may be empty.
struct super_operations {
    inode *(*alloc_inode)(super_block *sb);
    void (*destroy_inode)(inode *inode);
    void (*free_inode)(inode *inode);
    void (*dirty_inode)(inode *inode, int flags);
    int (*write_inode)(inode *inode, writeback_control *wbc);
    int (*drop_inode)(inode *inode);
    void (*evict_inode)(inode *inode);
    void (*put_super)(super_block *sb);
    int (*sync_fs)(super_block *sb, int wait);
    int (*freeze_super)(super_block *sb);
    int (*freeze_fs)(super_block *sb);
    int (*thaw_super)(super_block *sb);
    int (*unfreeze_fs)(super_block *sb);
    int (*statfs)(dentry *dentry, fs_stats *buf);
    int (*remount_fs)(super_block *sb, int *flags, char *data);
    void (*umount_begin)(super_block *sb);
    int (*show_options)(seq_file *m, dentry *root);
    int (*show_devname)(seq_file *m, dentry *root);
    int (*show_path)(seq_file *m, dentry *root);
    int (*show_stats)(seq_file *m, dentry *root);
    ssize_t (*quota_read)(super_block *sb, int type, char *data, size_t len, loff_t off);
    ssize_t (*quota_write)(super_block *sb, int type, const char *data, size_t len, loff_t off);
    dquot **(*get_dquots)(inode *inode);
    long (*nr_cached_objects)(super_block *sb, shrink_control *sc);
    long (*free_cached_objects)(super_block *sb, shrink_control *sc);
};

// Disk-quota state; FIXME: quotas come with the file-system services.
struct quota_info {
    unsigned int flags;
    rw_semaphore dqio_sem;
};

// One mounted file-system instance. s_count (passive, under sb_lock) keeps the
// memory; s_active (atomic) keeps it mounted. A new one starts with both at 1
// and s_umount held for writing by its creator.
struct super_block {
    list_head s_list; // in super_blocks
    dev_t s_dev;      // anonymous number or the block device's
    unsigned char s_blocksize_bits;
    unsigned long s_blocksize;
    loff_t s_maxbytes; // largest file size
    struct file_system_type *s_type;
    const super_operations *s_op;
    const void *dq_op;      // quota operations (file-system services)
    const void *s_qcop;     // quota-control operations
    const export_operations *s_export_op;
    unsigned long s_flags;  // SB_*
    unsigned long s_iflags; // SB_I_*
    unsigned long s_magic;
    dentry *s_root; // null until filled, and again after shutdown
    rw_semaphore s_umount;
    int s_count; // protected by sb_lock
    atomic_t s_active;
    void *s_security;
    const xattr_handler *const *s_xattr;
    const void *s_cop;         // encryption operations
    void *s_master_keys;       // encryption keyring
    const void *s_vop;         // verity operations
    void *s_encoding;          // character-set encoding
    u16 s_encoding_flags;
    hlist_bl_head s_roots; // roots from d_obtain_root, bit-locked like the dentry hash
    list_head s_mounts;   // mounts of this super block
    block_device *s_bdev; // null without a device
    backing_dev_info *s_bdi;
    hlist_node s_instances; // in the type's fs_supers; unhashed = dying
    unsigned int s_quota_types;
    quota_info s_dquot;
    sb_writers s_writers;
    void *s_fs_info; // the file system's private data
    u32 s_time_gran; // nanoseconds
    s64 s_time_min;
    s64 s_time_max;
    u32 s_fsnotify_mask;
    void *s_fsnotify_marks;
    char s_id[32]; // informational name
    uuid_t s_uuid;
    unsigned int s_max_links;
    unsigned int s_mode; // open mode of the block device
    mutex s_vfs_rename_mutex; // serialises cross-directory renames
    const char *s_subtype;    // owned
    const dentry_operations *s_d_op; // default for new dentries
    shrinker s_shrink;
    atomic_long_t s_remove_count; // inodes pending removal
    atomic_long_t s_fsnotify_connectors;
    int s_readonly_remount; // 1 while a ro/rw transition runs
    u32 s_wb_err;           // write-back error sequence
    workqueue_struct *s_dio_done_wq;
    hlist_head s_pins;
    user_namespace *s_user_ns; // counted
    list_lru s_dentry_lru; // unused dentries
    list_lru s_inode_lru;  // unused inodes
    rcu_head rcu;
    work_struct destroy_work;
    mutex s_sync_lock;
    int s_stack_depth;
    spinlock s_inode_list_lock;
    list_head s_inodes; // all inodes (under s_inode_list_lock)
    spinlock s_inode_wblist_lock;
    list_head s_inodes_wb; // inodes under write-back
};

// --- file-system types -----------------------------------------------------------------
#define FS_REQUIRES_DEV 0x1
#define FS_BINARY_MOUNTDATA 0x2
#define FS_HAS_SUBTYPE 0x4
#define FS_USERNS_MOUNT 0x8
#define FS_DISALLOW_NOTIFY_PERM 0x10

// One kind of file system, registered once (a static record).
struct file_system_type {
    const char *name; // without a '.'
    int fs_flags;
    // Sets up a mount context; absent: the legacy adapter is used.
    int (*init_fs_context)(fs_context *fc);
    const fs_parameter_spec *parameters;
    // Legacy: root dentry (super block write-locked) or an error pointer.
    dentry *(*mount)(file_system_type *type, int flags, const char *dev_name, void *data);
    void (*kill_sb)(super_block *sb);
    module *owner;
    file_system_type *next; // null when registered
    hlist_head fs_supers;   // under sb_lock
};

// 0, or -EBUSY when the name is taken or the record's next link is set.
[[nodiscard]] int register_filesystem(file_system_type *fs);
// 0, or -EINVAL when it is not registered; waits for lock-free readers.
int unregister_filesystem(file_system_type *fs);
// The type with a module reference, or null (may load "fs-<name>").
[[nodiscard]] file_system_type *get_fs_type(const char *name);
void get_filesystem(file_system_type *fs);
void put_filesystem(file_system_type *fs);
// Names of the registered types that need a block device, each followed by
// a NUL; answers the count.
int list_bdev_fs_names(char *buf, size_t size);
// Show function of /proc/filesystems.
int filesystems_proc_show(seq_file *m, void *v);

// --- super-block life ---------------------------------------------------------------------
extern list_head super_blocks;
extern spinlock sb_lock;

// Find or create: the answer is write-locked and actively referenced.
[[nodiscard]] super_block *sget_fc(fs_context *fc, int (*test)(super_block *, fs_context *),
                                   int (*set)(super_block *, fs_context *));
[[nodiscard]] super_block *sget(file_system_type *type, int (*test)(super_block *, void *),
                                int (*set)(super_block *, void *), int flags, void *data);

// How vfs_get_super finds an existing super block.
enum vfs_get_super_keying {
    vfs_get_single_super = 0,       // one for the whole type
    vfs_get_single_reconf_super = 1, // the same, reconfigured by each mount
    vfs_get_keyed_super = 2,        // one per key (the context's s_fs_info)
    vfs_get_independent_super = 3,  // a new one every time
};
[[nodiscard]] int vfs_get_super(fs_context *fc, vfs_get_super_keying keying,
                                int (*fill_super)(super_block *sb, fs_context *fc));
[[nodiscard]] int get_tree_nodev(fs_context *fc, int (*fill_super)(super_block *sb, fs_context *fc));
[[nodiscard]] int get_tree_single(fs_context *fc, int (*fill_super)(super_block *sb, fs_context *fc));
[[nodiscard]] int get_tree_single_reconf(fs_context *fc, int (*fill_super)(super_block *sb, fs_context *fc));
[[nodiscard]] int get_tree_keyed(fs_context *fc, int (*fill_super)(super_block *sb, fs_context *fc), void *key);
[[nodiscard]] int get_tree_bdev(fs_context *fc, int (*fill_super)(super_block *sb, fs_context *fc));
// 0 with fc->root set (super block active, born and write-locked), or an error.
[[nodiscard]] int vfs_get_tree(fs_context *fc);

// Legacy helpers: root dentry with a reference (super block write-locked) or
// an error pointer.
[[nodiscard]] dentry *mount_nodev(file_system_type *type, int flags, void *data,
                                  int (*fill_super)(super_block *, void *, int));
[[nodiscard]] dentry *mount_single(file_system_type *type, int flags, void *data,
                                   int (*fill_super)(super_block *, void *, int));
[[nodiscard]] dentry *mount_bdev(file_system_type *type, int flags, const char *dev_name, void *data,
                                 int (*fill_super)(super_block *, void *, int));

int test_single_super(super_block *sb, fs_context *fc);
int compare_single(super_block *sb, void *data);
int test_keyed_super(super_block *sb, fs_context *fc);
int test_bdev_super_fc(super_block *sb, fs_context *fc);
int test_bdev_super(super_block *sb, void *data);
int set_anon_super_fc(super_block *sb, fs_context *fc);
int set_anon_super(super_block *sb, void *data);
int set_bdev_super_fc(super_block *sb, fs_context *fc);
int set_bdev_super(super_block *sb, void *data);

// Anonymous device numbers (major 0, minors 1..0xfffff): 0 or -EMFILE.
[[nodiscard]] int get_anon_bdev(dev_t *p);
void free_anon_bdev(dev_t dev);

// Drops an active reference.
void deactivate_super(super_block *sb);
// The same with s_umount held for writing; always releases it.
void deactivate_locked_super(super_block *sb) __releases(&sb->s_umount) __no_thread_safety_analysis;
// Drops a passive reference.
void put_super(super_block *sb);
// Releases a read-locked (or write-locked) s_umount and the passive reference.
void drop_super(super_block *sb) __releases_shared(&sb->s_umount) __no_thread_safety_analysis;
void drop_super_exclusive(super_block *sb) __releases(&sb->s_umount) __no_thread_safety_analysis;
// s_umount for reading, only of a live, born super block with a root.
[[nodiscard]] bool trylock_super(super_block *sb) __try_acquires_shared(true, &sb->s_umount);

// Building blocks of kill_sb methods.
void generic_shutdown_super(super_block *sb);
void kill_anon_super(super_block *sb);
void kill_litter_super(super_block *sb);
void kill_block_super(super_block *sb);

// f(sb, arg) on each live, born super block with s_umount held for reading.
void iterate_supers(void (*f)(super_block *, void *), void *arg);
void iterate_supers_type(file_system_type *type, void (*f)(super_block *, void *), void *arg);
[[nodiscard]] super_block *get_super(block_device *bdev);
[[nodiscard]] super_block *get_active_super(block_device *bdev);
[[nodiscard]] super_block *user_get_super(dev_t dev, bool excl);

// FIXME: per-super-block backing devices (super_setup_bdi_name,
// super_setup_bdi, retire_super) come with write-back's backing-device records.
// Whether the caller may create a super block for this context.
bool mount_capable(fs_context *fc);

// --- freezing and reconfiguring ---------------------------------------------------------
[[nodiscard]] int freeze_super(super_block *sb);
[[nodiscard]] int thaw_super(super_block *sb);
// The body of thaw_super with s_umount held for writing; always releases it.
int thaw_super_locked(super_block *sb) __releases(&sb->s_umount) __no_thread_safety_analysis;
// Caller holds the root's s_umount for writing.
[[nodiscard]] int reconfigure_super(fs_context *fc);
void emergency_remount(void);
void emergency_thaw_all(void);

// --- write protection against freezing ----------------------------------------------------
// Every change to a file system is bracketed by these (through mnt_want_write
// for most callers): level 1 ordinary writes, 2 page faults, 3 internal writes.
static inline void __sb_start_write(super_block *sb, int level) __no_thread_safety_analysis
{
    percpu_down_read(&sb->s_writers.rw_sem[level - 1]);
}
[[nodiscard]] static inline bool __sb_start_write_trylock(super_block *sb, int level) __no_thread_safety_analysis
{
    return percpu_down_read_trylock(&sb->s_writers.rw_sem[level - 1]);
}
static inline void __sb_end_write(super_block *sb, int level) __no_thread_safety_analysis
{
    percpu_up_read(&sb->s_writers.rw_sem[level - 1]);
}
static inline void sb_start_write(super_block *sb) { __sb_start_write(sb, SB_FREEZE_WRITE); }
[[nodiscard]] static inline bool sb_start_write_trylock(super_block *sb)
{
    return __sb_start_write_trylock(sb, SB_FREEZE_WRITE);
}
static inline void sb_end_write(super_block *sb) { __sb_end_write(sb, SB_FREEZE_WRITE); }
static inline void sb_start_pagefault(super_block *sb) { __sb_start_write(sb, SB_FREEZE_PAGEFAULT); }
static inline void sb_end_pagefault(super_block *sb) { __sb_end_write(sb, SB_FREEZE_PAGEFAULT); }
static inline void sb_start_intwrite(super_block *sb) { __sb_start_write(sb, SB_FREEZE_FS); }
[[nodiscard]] static inline bool sb_start_intwrite_trylock(super_block *sb)
{
    return __sb_start_write_trylock(sb, SB_FREEZE_FS);
}
static inline void sb_end_intwrite(super_block *sb) { __sb_end_write(sb, SB_FREEZE_FS); }

static inline bool sb_rdonly(const super_block *sb) { return READ_ONCE(sb->s_flags) & SB_RDONLY; }
