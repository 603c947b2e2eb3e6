#pragma once
// The dentry cache: one node per name looked up in a directory (the name, its
// parent and the inode it names, or none for a name known not to exist),
// indexed by (parent, name hash) for lock-free lookups, kept on the super
// block's LRU when unused, and moved or exchanged by renames.
#include <ovrel/list.h>
#include <ovrel/list_bl.h>
#include <ovrel/lockref.h>
#include <ovrel/rcupdate.h>
#include <ovrel/seqlock.h>
#include <ovrel/spinlock.h>
#include <ovrel/stringhash.h>
#include <ovrel/types.h>

struct path;
struct inode;
struct super_block;
struct vfsmount;
struct file;
struct wait_queue_head;

// One name component: hash and length (also read as one word, length in the
// high half) and the characters, not NUL-terminated at the component's end.
struct qstr {
    union {
        struct {
            u32 hash;
            u32 len;
        };
        u64 hash_len;
    };
    const unsigned char *name;
};
static_assert(sizeof(qstr) == 16 && offsetof(qstr, name) == 8);
#define QSTR_INIT(n, l) { { { .hash = 0, .len = (l) } }, (const unsigned char *)(n) }

extern const qstr empty_name;  // "", hash 0
extern const qstr slash_name;  // "/", hash 0: the name of dentries made without one
extern const qstr dotdot_name; // "..", hash 0

// Names of up to this many bytes (without the NUL) live inside the dentry.
#define DNAME_INLINE_LEN 32

struct dentry_operations;

struct dentry {
    unsigned int d_flags;          // DCACHE_*; written under d_lock
    seqcount_spinlock_t d_seq;     // odd while name, parent or inode change
    hlist_bl_node d_hash;          // hash chain (or the super block's root list)
    dentry *d_parent;              // a root points to itself
    qstr d_name;
    inode *d_inode;                // null: negative
    unsigned char d_iname[DNAME_INLINE_LEN]; // inline name; byte 31 is always 0
    lockref d_lockref;             // d_lock and the reference count (-128: dead)
    const dentry_operations *d_op;
    super_block *d_sb;
    unsigned long d_time;          // for the file system's revalidation
    void *d_fsdata;                // private to the file system
    union {
        list_head d_lru;           // super block's LRU or a shrink list
        wait_queue_head *d_wait;   // while DCACHE_PAR_LOOKUP: who waits for the lookup
    };
    list_head d_child;             // in the parent's d_subdirs
    list_head d_subdirs;           // children
    union {
        hlist_node d_alias;        // in the inode's i_dentry
        hlist_bl_node d_in_lookup_hash; // while DCACHE_PAR_LOOKUP
        rcu_head d_rcu;            // once freed
    } d_u;
};
#define d_lock d_lockref.lock
static_assert(offsetof(dentry, d_flags) == 0 && offsetof(dentry, d_seq) == 4);
static_assert(offsetof(dentry, d_hash) == 8 && offsetof(dentry, d_parent) == 24);
static_assert(offsetof(dentry, d_name) == 32 && offsetof(dentry, d_inode) == 48);
static_assert(offsetof(dentry, d_iname) == 56 && offsetof(dentry, d_lockref) == 88);

// Subclasses for nested dentry locks (parent before child).
enum dentry_d_lock_class { DENTRY_D_LOCK_NORMAL, DENTRY_D_LOCK_NESTED };

// Every slot may be null.
struct dentry_operations {
    int (*d_revalidate)(dentry *dentry, unsigned int flags);
    int (*d_weak_revalidate)(dentry *dentry, unsigned int flags);
    int (*d_hash)(const dentry *dentry, qstr *name);
    // 0 when name equals the len characters at str (the name of dentry).
    int (*d_compare)(const dentry *dentry, unsigned int len, const char *str, const qstr *name);
    // Non-zero: do not keep the dentry cached after its last reference.
    int (*d_delete)(const dentry *dentry);
    int (*d_init)(dentry *dentry);
    void (*d_release)(dentry *dentry);
    void (*d_prune)(dentry *dentry);
    void (*d_iput)(dentry *dentry, inode *inode);
    char *(*d_dname)(dentry *dentry, char *buffer, int buflen);
    vfsmount *(*d_automount)(path *path);
    int (*d_manage)(const path *path, bool rcu);
    dentry *(*d_real)(dentry *dentry, int type);
} __aligned(64);

// Dentry flags; the entry type is a three-bit field at bits 20..22.
#define DCACHE_OP_HASH 0x1
#define DCACHE_OP_COMPARE 0x2
#define DCACHE_OP_REVALIDATE 0x4
#define DCACHE_OP_DELETE 0x8
#define DCACHE_OP_PRUNE 0x10
#define DCACHE_DISCONNECTED 0x20         // anonymous, not known to reach the root
#define DCACHE_REFERENCED 0x40           // on the LRU: one more pass before freeing
#define DCACHE_DONTCACHE 0x80            // kill at the last reference
#define DCACHE_CANT_MOUNT 0x100
#define DCACHE_GENOCIDE 0x200
#define DCACHE_SHRINK_LIST 0x400
#define DCACHE_OP_WEAK_REVALIDATE 0x800
#define DCACHE_PARENT_WATCHED 0x4000
#define DCACHE_DENTRY_KILLED 0x8000
#define DCACHE_MOUNTED 0x10000
#define DCACHE_NEED_AUTOMOUNT 0x20000
#define DCACHE_MANAGE_TRANSIT 0x40000
#define DCACHE_MANAGED_DENTRY (DCACHE_MOUNTED | DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT)
#define DCACHE_LRU_LIST 0x80000
#define DCACHE_ENTRY_TYPE 0x700000
#define DCACHE_MISS_TYPE 0x000000
#define DCACHE_WHITEOUT_TYPE 0x100000
#define DCACHE_DIRECTORY_TYPE 0x200000
#define DCACHE_AUTODIR_TYPE 0x300000     // directory without a lookup operation
#define DCACHE_REGULAR_TYPE 0x400000
#define DCACHE_SPECIAL_TYPE 0x500000     // device, FIFO or socket
#define DCACHE_SYMLINK_TYPE 0x600000
#define DCACHE_MAY_FREE 0x800000
#define DCACHE_FALLTHRU 0x1000000
#define DCACHE_NOKEY_NAME 0x2000000
#define DCACHE_OP_REAL 0x4000000
#define DCACHE_PAR_LOOKUP 0x10000000
#define DCACHE_DENTRY_CURSOR 0x20000000
#define DCACHE_NORCU 0x40000000

// Taken for writing by every move of a dentry; lookups that walk hash chains
// without locks retry when it moved.
extern seqlock_t rename_lock;

// A stable copy of a dentry's name (holds a reference on an external name).
struct name_snapshot {
    qstr name;
    unsigned char inline_name[DNAME_INLINE_LEN];
};

// --- state tests ----------------------------------------------------------------
static inline unsigned int __d_entry_type(const dentry *d) { return READ_ONCE(d->d_flags) & DCACHE_ENTRY_TYPE; }
static inline bool d_is_miss(const dentry *d) { return __d_entry_type(d) == DCACHE_MISS_TYPE; }
static inline bool d_is_whiteout(const dentry *d) { return __d_entry_type(d) == DCACHE_WHITEOUT_TYPE; }
static inline bool d_can_lookup(const dentry *d) { return __d_entry_type(d) == DCACHE_DIRECTORY_TYPE; }
static inline bool d_is_autodir(const dentry *d) { return __d_entry_type(d) == DCACHE_AUTODIR_TYPE; }
static inline bool d_is_dir(const dentry *d) { return d_can_lookup(d) || d_is_autodir(d); }
static inline bool d_is_symlink(const dentry *d) { return __d_entry_type(d) == DCACHE_SYMLINK_TYPE; }
static inline bool d_is_reg(const dentry *d) { return __d_entry_type(d) == DCACHE_REGULAR_TYPE; }
static inline bool d_is_special(const dentry *d) { return __d_entry_type(d) == DCACHE_SPECIAL_TYPE; }
static inline bool d_is_file(const dentry *d) { return d_is_reg(d) || d_is_special(d); }
static inline bool d_is_negative(const dentry *d) { return d_is_miss(d); }
static inline bool d_flags_negative(unsigned int flags) { return (flags & DCACHE_ENTRY_TYPE) == DCACHE_MISS_TYPE; }
static inline bool d_is_positive(const dentry *d) { return !d_is_negative(d); }
static inline bool d_really_is_negative(const dentry *d) { return d->d_inode == nullptr; }
static inline bool d_really_is_positive(const dentry *d) { return d->d_inode != nullptr; }
static inline inode *d_inode(const dentry *d) { return d->d_inode; }
static inline inode *d_inode_rcu(const dentry *d) { return __atomic_load_n(&d->d_inode, __ATOMIC_RELAXED); }
static inline inode *d_backing_inode(const dentry *d) { return d->d_inode; }
static inline bool d_unhashed(const dentry *d) { return hlist_bl_unhashed(&d->d_hash); }
#define IS_ROOT(x) ((x) == (x)->d_parent)
static inline bool d_unlinked(const dentry *d) { return d_unhashed(d) && !IS_ROOT(d); }
static inline bool d_mountpoint(const dentry *d) { return READ_ONCE(d->d_flags) & DCACHE_MOUNTED; }
static inline bool d_managed(const dentry *d) { return READ_ONCE(d->d_flags) & DCACHE_MANAGED_DENTRY; }
static inline bool d_in_lookup(const dentry *d) { return READ_ONCE(d->d_flags) & DCACHE_PAR_LOOKUP; }
static inline bool cant_mount(const dentry *d) { return READ_ONCE(d->d_flags) & DCACHE_CANT_MOUNT; }
// Positive and hashed: a name that currently exists.
static inline bool simple_positive(const dentry *d) { return d_really_is_positive(d) && !d_unhashed(d); }
static inline unsigned int d_count(const dentry *d) { return d->d_lockref.count; }

// --- references -------------------------------------------------------------------
static inline dentry *dget_dlock(dentry *d) __requires(d->d_lock)
{
    if (d)
        d->d_lockref.count++;
    return d;
}
static inline dentry *dget(dentry *d)
{
    if (d)
        lockref_get(&d->d_lockref);
    return d;
}
// Drops a reference; the last may kill the dentry and then its ancestors.
void dput(dentry *dentry);
// The parent, with a new reference.
[[nodiscard]] dentry *dget_parent(dentry *dentry);
// As dput, but a dentry to be killed goes on the caller's list, which the
// caller later hands to shrink_dentry_list.
void dput_to_list(dentry *dentry, list_head *list);

// --- allocation ---------------------------------------------------------------------
// All answer a dentry with one reference, or null.
[[nodiscard]] dentry *d_alloc(dentry *parent, const qstr *name);
[[nodiscard]] dentry *d_alloc_name(dentry *parent, const char *name);
[[nodiscard]] dentry *d_alloc_anon(super_block *sb);
[[nodiscard]] dentry *d_alloc_pseudo(super_block *sb, const qstr *name);
// A directory-reading cursor: refers to dir but is not among its children.
[[nodiscard]] dentry *d_alloc_cursor(dentry *dir);
// A hashed dentry for the name (referenced), or a new one in lookup that the
// caller must complete (d_add, d_splice_alias or d_lookup_done); -ENOMEM.
[[nodiscard]] dentry *d_alloc_parallel(dentry *parent, const qstr *name, wait_queue_head *wq);
void d_set_d_op(dentry *dentry, const dentry_operations *op);
// The entry-type (and automount) flags that inode (or none) gives a dentry.
[[nodiscard]] unsigned int d_flags_for_inode(inode *inode);

// --- hash and lookup ----------------------------------------------------------------
void d_rehash(dentry *dentry);
void __d_drop(dentry *dentry) __requires(dentry->d_lock);
void d_drop(dentry *dentry);
// For RCU-mode walkers: no lock, no reference; *seq is the dentry's sequence
// to validate before trusting what was read.
[[nodiscard]] dentry *__d_lookup_rcu(const dentry *parent, const qstr *name, unsigned int *seq);
[[nodiscard]] dentry *__d_lookup(const dentry *parent, const qstr *name);
[[nodiscard]] dentry *d_lookup(const dentry *parent, const qstr *name);
// Hashes name for dir (its d_hash may change or refuse it) and looks it up.
[[nodiscard]] dentry *d_hash_and_lookup(dentry *dir, qstr *name);
[[nodiscard]] bool d_same_name(const dentry *d, const dentry *parent, const qstr *name);
// Ends the in-lookup state of a dentry that d_alloc_parallel returned (the
// file system's lookup is over, whatever its result) and wakes its waiters.
void __d_lookup_unhash_wake(dentry *dentry);
static inline void d_lookup_done(dentry *dentry)
{
    if (d_in_lookup(dentry))
        __d_lookup_unhash_wake(dentry);
}

void take_dentry_name_snapshot(name_snapshot *name, dentry *dentry);
void release_dentry_name_snapshot(name_snapshot *name);
void d_set_fallthru(dentry *dentry);

// --- lifetime -------------------------------------------------------------------------
// Makes a removed object's dentry negative if the caller holds the only
// reference, else unhashes it.
void d_delete(dentry *dentry);
// Frees unused dentries of sb from its LRU (the shrinker's half): the number freed.
long prune_dcache_sb(super_block *sb, unsigned long nr_to_scan);
void shrink_dcache_sb(super_block *sb);
void shrink_dcache_parent(dentry *parent);
void shrink_dentry_list(list_head *list);
void d_invalidate(dentry *dentry);
void d_genocide(dentry *root);
void shrink_dcache_for_umount(super_block *sb);
// 0, -ENOENT (removed) or -EBUSY (already a mount point).
[[nodiscard]] int d_set_mounted(dentry *dentry);
[[nodiscard]] int path_has_submounts(const path *parent);
void d_mark_dontcache(inode *inode);
void d_prune_aliases(inode *inode);

// --- instantiation, aliases and renames ------------------------------------------------
void d_instantiate(dentry *dentry, inode *inode);
void d_instantiate_new(dentry *dentry, inode *inode);
void d_add(dentry *dentry, inode *inode);
[[nodiscard]] dentry *d_make_root(inode *root_inode);
void d_tmpfile(file *file, inode *inode);
[[nodiscard]] dentry *d_instantiate_anon(dentry *root, inode *inode);
[[nodiscard]] dentry *d_obtain_alias(inode *inode);
[[nodiscard]] dentry *d_obtain_root(inode *inode);
// Null when dentry itself was used, an existing directory alias moved into
// its place, or an error pointer.
[[nodiscard]] dentry *d_splice_alias(inode *inode, dentry *dentry);
[[nodiscard]] dentry *d_add_ci(dentry *dentry, inode *inode, qstr *name);
[[nodiscard]] dentry *d_exact_alias(dentry *entry, inode *inode);
[[nodiscard]] dentry *d_find_alias(inode *inode);
[[nodiscard]] dentry *d_find_any_alias(inode *inode);
[[nodiscard]] dentry *d_find_alias_rcu(inode *inode);
void d_move(dentry *d, dentry *target);
void d_exchange(dentry *dentry1, dentry *dentry2);
// Whether old is new_dentry or one of its ancestors.
[[nodiscard]] bool is_subdir(dentry *new_dentry, dentry *old_dentry);
// The child of p1 on the way up from p2, or null when p1 is not a proper ancestor.
[[nodiscard]] dentry *d_ancestor(dentry *p1, dentry *p2);

// --- path texts -------------------------------------------------------------------------
// Render into the end of buf: a pointer into buf or an error pointer.
char *d_path(const path *p, char *buf, int buflen);
// null when path is not below root.
char *__d_path(const path *p, const path *root, char *buf, int buflen);
char *d_absolute_path(const path *p, char *buf, int buflen);
char *dentry_path_raw(const dentry *dentry, char *buf, int buflen);
char *dentry_path(const dentry *dentry, char *buf, int buflen);
char *dynamic_dname(char *buffer, int buflen, const char *fmt, ...) __printf(3, 4);
char *simple_dname(dentry *dentry, char *buffer, int buflen);

// --- boot -------------------------------------------------------------------------------
// The dentry parts of vfs_caches_init_early (in-lookup heads; the hash table
// unless hash tables are spread over nodes) and of vfs_caches_init
// ("names_cache", "dentry", the hash table otherwise).
void dcache_init_early(void);
void dcache_init(void);
// "dhash_entries=": dentry hash buckets (0: sized from memory).
extern unsigned long dhash_entries;
